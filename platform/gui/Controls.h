// Panels and shapes of the class library, drawn the way it draws them.
#pragma once

#include <QColor>
#include <QWidget>

// A panel with a raised outer and a lowered inner bevel.
class TPanel : public QWidget {
public:
    explicit TPanel(QWidget* parent = nullptr);

protected:
    void paintEvent(QPaintEvent*) override;
};

// A rectangle outline: solid or dotted pen, no fill. It takes no mouse input.
class TShape : public QWidget {
public:
    TShape(QWidget* parent, QColor pen, bool dotted);

protected:
    void paintEvent(QPaintEvent*) override;

private:
    QColor FPen;
    bool FDotted;
};
