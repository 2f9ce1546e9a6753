// The class library's spin edit: an integer field with up and down buttons.
#pragma once

#include <QSpinBox>
#include <string>

class TSpinEdit : public QSpinBox {
public:
    explicit TSpinEdit(QWidget* parent = nullptr);
    // MinValue and MaxValue both 0 apply no limit.
    int MinValue() const { return FMinValue; }
    int MaxValue() const { return FMaxValue; }
    // The field's text read as an integer; text that is no integer gives MinValue.
    int Value() const;
    void SetValue(int NewValue);
    std::string Text() const;
    void SetText(const std::string& Text);

private:
    int FMinValue = 0;
    int FMaxValue = 0;
};
