/*
 * Paints a bevelled panel and an outline shape on plain Qt widgets. The constructors fix colours,
 * pen style and mouse behaviour once; each paintEvent then redraws from the widget's current size,
 * so no geometry is kept between paints.
 */
#include "platform/gui/Controls.h"

#include <QPainter>

TPanel::TPanel(QWidget* parent) : QWidget(parent) {
    // Qt fills the interior with the Window colour before paintEvent, which draws only the bevel
    // lines.
    setAutoFillBackground(true);
    QPalette p = palette();
    p.setColor(QPalette::Window, QColor(240, 240, 240));
    setPalette(p);
}

void TPanel::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    const QColor light(255, 255, 255), shadow(160, 160, 160);
    auto bevel = [&](QRect r, QColor topLeft, QColor bottomRight) {
        painter.setPen(topLeft);
        painter.drawLine(r.topLeft(), r.topRight());
        painter.drawLine(r.topLeft(), r.bottomLeft());
        // Drawn second, so the two corners shared with the first pair of lines take this colour.
        painter.setPen(bottomRight);
        painter.drawLine(r.bottomLeft(), r.bottomRight());
        painter.drawLine(r.topRight(), r.bottomRight());
    };
    QRect r = rect().adjusted(0, 0, -1, -1);
    bevel(r, light, shadow);                         // outer, raised
    bevel(r.adjusted(1, 1, -1, -1), shadow, light);  // inner, lowered
}

TShape::TShape(QWidget* parent, QColor pen, bool dotted) : QWidget(parent), FPen(pen), FDotted(dotted) {
    setAttribute(Qt::WA_TransparentForMouseEvents);
}

void TShape::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    QPen pen(FPen);
    pen.setStyle(FDotted ? Qt::DotLine : Qt::SolidLine);
    painter.setPen(pen);
    painter.setBrush(Qt::NoBrush);
    // A one-pixel-high shape becomes a line. An outline reaches one pixel beyond the size given to
    // drawRect, so a width of 10 is passed as 9 to cover columns 0 to 9.
    if (height() <= 1) painter.drawLine(0, 0, width() - 1, 0);
    else painter.drawRect(rect().adjusted(0, 0, -1, -1));
}
