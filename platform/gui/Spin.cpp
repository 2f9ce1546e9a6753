/*
 * Reads and writes an integer through the spin box's text field, which may hold text that is no
 * number.
 */
#include "platform/gui/Spin.h"

#include <QLineEdit>
#include <climits>

#include "platform/rtl/SysUtils.h"

TSpinEdit::TSpinEdit(QWidget* parent) : QSpinBox(parent) {
    setRange(INT_MIN, INT_MAX);
    setSingleStep(1);
    setValue(0);
}

int TSpinEdit::Value() const {
    int v;
    return TryStrToInt(lineEdit()->text().toStdString(), v) ? v : FMinValue;
}

void TSpinEdit::SetValue(int NewValue) {
    setValue(NewValue);
    // Replaces leftover text even when the number itself did not change.
    lineEdit()->setText(QString::number(NewValue));
}

std::string TSpinEdit::Text() const { return lineEdit()->text().toStdString(); }

void TSpinEdit::SetText(const std::string& Text) { lineEdit()->setText(QString::fromStdString(Text)); }
