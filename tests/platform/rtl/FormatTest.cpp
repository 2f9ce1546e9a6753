#include <gtest/gtest.h>

#include "platform/rtl/Classes.h"
#include "platform/rtl/SysUtils.h"

namespace {

class DecimalSeparator {
public:
    explicit DecimalSeparator(char c) : saved_(FormatSettings.DecimalSeparator) { FormatSettings.DecimalSeparator = c; }
    ~DecimalSeparator() { FormatSettings.DecimalSeparator = saved_; }

private:
    char saved_;
};

TEST(Format, DirectivesAndSeparator)
{
    DecimalSeparator dot('.');
    EXPECT_EQ(Format("%.3f kHz, %d Bit, %s", {44.1, 16, "Stereo"}), "44.100 kHz, 16 Bit, Stereo");
    EXPECT_EQ(Format("%.3f", {4294967.295}), "4294967.295");
    EXPECT_EQ(Format("100%% %u", {7u}), "100% 7");
    EXPECT_EQ(Format("%d", {-40}), "-40");
    {
        DecimalSeparator comma(',');
        EXPECT_EQ(Format("%.3f kHz", {44.1}), "44,100 kHz");
    }
}

TEST(Format, PointerIsFixedWidthHex)
{
    EXPECT_EQ(Format("%p", {static_cast<const void*>(nullptr)}), std::string(sizeof(void*) * 2, '0'));
    EXPECT_EQ(Format("%p", {reinterpret_cast<const void*>(std::uintptr_t{0xABC})}).substr(sizeof(void*) * 2 - 3), "ABC");
}

TEST(Format, MissingOrWrongArgumentRaises)
{
    EXPECT_THROW(Format("%d %d", {1}), EConvertError);
    EXPECT_THROW(Format("%d", {"text"}), EConvertError);
    EXPECT_THROW(Format("%s", {3}), EConvertError);
    EXPECT_THROW(Format("trailing %", {}), EConvertError);
}

TEST(Locale, DecimalSeparatorFollowsEnvironment)
{
    DecimalSeparator keep('.');
    // A locale that the machine lacks leaves the separator as it was.
    setenv("LC_ALL", "xx_NOT_A_LOCALE", 1);
    LoadFormatSettingsFromLocale();
    EXPECT_EQ(FormatSettings.DecimalSeparator, '.');
    setenv("LC_ALL", "C", 1);
    LoadFormatSettingsFromLocale();
    EXPECT_EQ(FormatSettings.DecimalSeparator, '.');
    unsetenv("LC_ALL");
}

class Shape : public TPersistent {};
class Colour : public TPersistent {};

TEST(Persistent, AssignWithoutSupportNamesBothClasses)
{
    Shape shape;
    Colour colour;
    try {
        shape.Assign(&colour);
        FAIL();
    } catch (const EConvertError& e) {
        EXPECT_EQ(e.Message(), "Cannot assign a Colour to a Shape");
    }
    try {
        shape.Assign(nullptr);
        FAIL();
    } catch (const EConvertError& e) {
        EXPECT_EQ(e.Message(), "Cannot assign a nil to a Shape");
    }
}

TEST(Exceptions, ClassNameIsTheClassOwnName)
{
    EFCreateError e("x");
    const Exception& base = e;
    EXPECT_EQ(base.ClassName(), "EFCreateError");
    EXPECT_EQ(TMemoryStream().ClassName(), "TMemoryStream");
}

}  // namespace
