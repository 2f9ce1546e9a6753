/*
 * Checks Format's directives and argument errors, the decimal separator loaded from the
 * environment, and the class names that Assign and exceptions report. The separator lives in the
 * global FormatSettings, so each test that changes it does so under a scope guard that puts the
 * old one back. The locale tests choose a locale through LC_ALL, load the settings and then read
 * the separator. The German ones share a locale directory built before the first of them, and are
 * skipped where it cannot be built.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <clocale>
#include <locale.h>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "platform/rtl/Classes.h"
#include "platform/rtl/SysUtils.h"

// glibc keeps the LOCPATH search list of a locale it loaded through it (the German locale
// below); that block is the C library's, not a leak of ours.
extern "C" const char* __lsan_default_suppressions()
{
    // LeakSanitizer calls this hook by name and drops a leak whose allocation stack has a function
    // matching the pattern.
    return "leak:__argz_add_sep\n";
}

namespace {

// Guards nest: the inner comma in the first test gives way to the dot again when its block ends.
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
    // With 8-byte pointers the text has 16 digits, so substr(13) leaves the last three, which must
    // be upper case.
    EXPECT_EQ(Format("%p", {reinterpret_cast<const void*>(std::uintptr_t{0xABC})}).substr(sizeof(void*) * 2 - 3), "ABC");
}

TEST(Format, MissingOrWrongArgumentRaises)
{
    EXPECT_THROW(Format("%d %d", {1}), EConvertError);
    EXPECT_THROW(Format("%d", {"text"}), EConvertError);
    EXPECT_THROW(Format("%s", {3}), EConvertError);
    // The percent sign ends the string with no directive letter after it, which is an error and
    // not literal text.
    EXPECT_THROW(Format("trailing %", {}), EConvertError);
}

TEST(Locale, DecimalSeparatorFollowsEnvironment)
{
    // The guard also undoes what the loads below write, since its destructor stores the old
    // separator whatever happened in between.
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

// A German locale built once for these tests (the machine need not have one installed),
// found through LOCPATH while they run.
class GermanLocale : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // The process id keeps test runs going on at the same time out of each other's directory.
        Dir() = std::filesystem::temp_directory_path() / ("plimo-locale-" + std::to_string(::getpid()));
        std::filesystem::create_directories(Dir());
        const std::string cmd = "localedef -i de_DE -f UTF-8 '" + Dir() + "/de_DE.UTF-8' >/dev/null 2>&1";
        Made() = std::system(cmd.c_str()) == 0;
        // This must be set before a test asks for de_DE.UTF-8, because glibc looks for the locale
        // files there.
        setenv("LOCPATH", Dir().c_str(), 1);
    }
    static void TearDownTestSuite()
    {
        unsetenv("LOCPATH");
        std::filesystem::remove_all(Dir());
    }
    void SetUp() override
    {
        if (!Made())
            GTEST_SKIP() << "localedef cannot build de_DE here";
    }
    // The suite set-up is static, so its state must be too; returning a reference lets the set-up
    // assign it and the tests read it.
    static std::string& Dir()
    {
        static std::string dir;
        return dir;
    }
    static bool& Made()
    {
        static bool made = false;
        return made;
    }
};

TEST_F(GermanLocale, GivesACommaSeparator)
{
    DecimalSeparator keep('.');
    setenv("LC_ALL", "de_DE.UTF-8", 1);
    LoadFormatSettingsFromLocale();
    unsetenv("LC_ALL");
    EXPECT_EQ(FormatSettings.DecimalSeparator, ',');
}

// The process's own numeric locale (which a GUI library sets from the environment) does not
// reach Format: only FormatSettings decides the separator.
TEST_F(GermanLocale, AsTheProcessLocaleDoesNotReachFormat)
{
    const locale_t german = newlocale(LC_NUMERIC_MASK, "de_DE.UTF-8", static_cast<locale_t>(0));
    ASSERT_NE(german, static_cast<locale_t>(0));
    // uselocale switches the calling thread only. A Format that took the separator from the C
    // library would now print 44,100 in the first block.
    const locale_t previous = uselocale(german);
    {
        DecimalSeparator dot('.');
        EXPECT_EQ(Format("%.3f kHz", {44.1}), "44.100 kHz");
    }
    {
        DecimalSeparator comma(',');
        EXPECT_EQ(Format("%.1f", {2.5}), "2,5");
    }
    // The old locale goes back first, since a locale must not be freed while a thread still uses
    // it.
    uselocale(previous);
    freelocale(german);
}

class Shape : public TPersistent {};
class Colour : public TPersistent {};

TEST(Persistent, AssignWithoutSupportNamesBothClasses)
{
    Shape shape;
    Colour colour;
    try {
        shape.Assign(&colour);
        // Reached only if Assign returns without throwing; other exception types escape the
        // handler and fail the test too.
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
    // Going through the base reference shows that the name comes from the object's dynamic type.
    const Exception& base = e;
    EXPECT_EQ(base.ClassName(), "EFCreateError");
    EXPECT_EQ(TMemoryStream().ClassName(), "TMemoryStream");
}

}  // namespace
