/*
 * Checks INI reading and writing through TIniFile and the profile functions, plus the integer
 * conversion they share a behaviour with. Each fixture test gets its own folder, puts exact bytes
 * into a settings file with Put, and compares the whole file through Get after a write. Reads must
 * fall back to the default when nothing usable is stored. Writes must change just the addressed
 * key, and a failed write must leave the old contents intact.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/rtl/IniFiles.h"
#include "platform/rtl/Profile.h"

namespace fs = std::filesystem;

namespace {

class IniFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Process id and test name together keep parallel runs and neighbouring tests out of each
        // other's folder.
        dir = fs::temp_directory_path() / ("ini_test_" + std::to_string(::getpid()) + "_" +
                                           ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::create_directories(dir);
        path = (dir / "Configurations.ini").string();
    }
    void TearDown() override {
        // The error_code overloads keep cleanup from throwing. Access is restored first because a
        // test may have left the file read-only.
        std::error_code ec;
        fs::permissions(path, fs::perms::owner_all, ec);
        fs::remove_all(dir, ec);
    }
    // Binary mode stores line breaks exactly as given, and the temporary stream is closed before
    // Put returns, so a reader sees the full text.
    void Put(const std::string& text) { std::ofstream(path, std::ios::binary) << text; }
    std::string Get() {
        std::ifstream in(path, std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    fs::path dir;
    std::string path;
};

// Surrounding blanks and quotes are dropped, and 0x or $ marks hexadecimal. Hexadecimal may fill
// all 32 bits, so $FFFFFFFF reads as -1, whereas decimal 2147483648 is out of range and gives the
// default. A sign goes before the prefix: -$10 is -16, but 0x-5 is refused.
TEST_F(IniFileTest, ReadIntegerFollowsTheConversionRules) {
    struct Case {
        const char* stored;  // nullptr: key missing
        int expected;
    } cases[] = {
        {nullptr, 80}, {"", 80},          {"120", 120},     {"0x78", 120},   {"0X78", 120},   {"$78", 120},
        {"-40", -40},  {"  +7", 7},       {"  20000  ", 20000}, {"abc", 80}, {"12abc", 80},   {"0x", 80},
        {"0xZZ", 80},  {"-", 80},         {"1.5", 80},      {"0x-5", 80},    {"-$10", -16},   {"$FFFFFFFF", -1},
        {"2147483647", 2147483647},       {"2147483648", 80}, {"-2147483648", INT32_MIN}, {"\"42\"", 42},
    };
    for (const Case& c : cases) {
        if (c.stored) Put(std::string("[General]\nPLIMO_PLIMO=") + c.stored + "\n");
        else Put("[General]\nOther=1\n");
        TIniFile ini(path);
        EXPECT_EQ(ini.ReadInteger("General", "PLIMO_PLIMO", 80), c.expected) << (c.stored ? c.stored : "(missing)");
    }
}

TEST_F(IniFileTest, MissingFileOrSectionGivesDefaults) {
    TIniFile ini((dir / "none.ini").string());
    EXPECT_EQ(ini.ReadInteger("General", "Record_Delay", 10), 10);
    Put("[Other]\nRecord_Delay=99\n");
    TIniFile ini2(path);
    EXPECT_EQ(ini2.ReadInteger("General", "Record_Delay", 10), 10);
}

TEST_F(IniFileTest, SectionAndKeyMatchWithoutCaseAndStopAtTheNextSection) {
    Put("; comment\n[general]\n record_delay = 250 \n[Next]\nPLIMO_PLIMO=5\n");
    TIniFile ini(path);
    EXPECT_EQ(ini.ReadInteger("General", "Record_Delay", 10), 250);
    // The key does exist, but under [Next]; a search that ran past its section would return 5.
    EXPECT_EQ(ini.ReadInteger("General", "PLIMO_PLIMO", 80), 80);
}

TEST_F(IniFileTest, ReadStringTakesAtMost2047Characters) {
    std::string longValue(3000, '7');
    Put("[General]\nK=" + longValue + "\n");
    TIniFile ini(path);
    EXPECT_EQ(ini.ReadString("General", "K", "").size(), 2047u);
    // 2047 sevens are no 32-bit integer.
    EXPECT_EQ(ini.ReadInteger("General", "K", 3), 3);
}

// A four-byte buffer holds three characters and the terminator, and the returned count leaves the
// terminator out. The default is treated likewise after losing its leading blanks, so "  dflt  "
// arrives as "dfl".
TEST_F(IniFileTest, GetPrivateProfileStringTruncatesToTheBuffer) {
    Put("[S]\nK=abcdef\n");
    char buf[4];
    EXPECT_EQ(GetPrivateProfileStringA("S", "K", "", buf, sizeof buf, path.c_str()), 3u);
    EXPECT_STREQ(buf, "abc");
    EXPECT_EQ(GetPrivateProfileStringA("S", "Missing", "  dflt  ", buf, sizeof buf, path.c_str()), 3u);
    EXPECT_STREQ(buf, "dfl");
}

TEST_F(IniFileTest, WritingCreatesTheFileAndReadsBack) {
    {
        TIniFile ini(path);
        ini.WriteInteger("General", "PLIMO_PLIMO", 80);
        ini.WriteInteger("General", "Record_Delay", 10);
    }
    // The first write has to create both file and section; the second appends to that section
    // instead of starting another.
    EXPECT_EQ(Get(), "[General]\nPLIMO_PLIMO=80\nRecord_Delay=10\n");
    TIniFile ini(path);
    ini.WriteInteger("General", "PLIMO_PLIMO", -40);
    EXPECT_EQ(ini.ReadInteger("General", "PLIMO_PLIMO", 80), -40);
    EXPECT_EQ(ini.ReadInteger("General", "Record_Delay", 0), 10);
}

// A replaced value keeps its line's place, and a new key goes after the section's last filled
// line. Record_Delay therefore lands before the blank line that separates [Tail], not after it.
TEST_F(IniFileTest, WritingLeavesOtherSectionsKeysAndCommentsAlone) {
    Put("; my settings\n[Window]\nLeft=5\n\n[General]\n; tempo below\nPLIMO_PLIMO=0x78\nExtra = keep me\n\n"
        "[Tail]\nX=1\n");
    TIniFile ini(path);
    ini.WriteInteger("General", "PLIMO_PLIMO", 90);
    ini.WriteInteger("General", "Record_Delay", 250);
    EXPECT_EQ(Get(),
              "; my settings\n[Window]\nLeft=5\n\n[General]\n; tempo below\nPLIMO_PLIMO=90\nExtra = keep me\n"
              "Record_Delay=250\n\n[Tail]\nX=1\n");
}

// The added line takes over the \r\n endings already used in the file.
TEST_F(IniFileTest, WritingKeepsWindowsLineBreaks) {
    Put("[General]\r\nA=1\r\n");
    TIniFile ini(path);
    ini.WriteInteger("General", "B", 2);
    EXPECT_EQ(Get(), "[General]\r\nA=1\r\nB=2\r\n");
}

TEST_F(IniFileTest, RefusedWritesRaiseUnableToWrite) {
    Put("[General]\nPLIMO_PLIMO=100\n");
    // The folder itself stays writable, so an implementation that swaps in a new file must still
    // respect the old file's missing write permission.
    fs::permissions(path, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    TIniFile ro(path);
    try {
        ro.WriteInteger("General", "PLIMO_PLIMO", 5);
        FAIL() << "no exception";
    } catch (const EIniFileException& e) {
        EXPECT_EQ(e.Message(), "Unable to write to " + path);
    }
    fs::permissions(path, fs::perms::owner_all);
    EXPECT_EQ(Get(), "[General]\nPLIMO_PLIMO=100\n");

    std::string nowhere = (dir / "missing-folder" / "Configurations.ini").string();
    TIniFile ini(nowhere);
    EXPECT_THROW(ini.WriteInteger("General", "PLIMO_PLIMO", 5), EIniFileException);
    EXPECT_FALSE(fs::exists(dir / "missing-folder"));
}

// A write that fails halfway (here: the file size limit, as a full disk would) leaves the
// settings as they were, with nothing left beside them.
TEST_F(IniFileTest, AFailedWriteLeavesTheFileWhole) {
    const std::string before = "[General]\nPLIMO_PLIMO=100\nRecord_Delay=10\n";
    Put(before);
    // The size limit is set in a child process so that it cannot affect the test program. The
    // child leaves through _exit, which skips the parent's exit handlers and buffered output, and
    // reports 0 when the write was refused.
    const pid_t child = ::fork();
    if (child == 0) {
        ::signal(SIGXFSZ, SIG_IGN);
        // The file has 42 bytes, so the limit is 50: enough to begin writing, but far too little
        // for 200 more characters. With SIGXFSZ ignored, the write call fails instead of the
        // signal killing the child.
        rlimit lim{before.size() + 8, before.size() + 8};
        ::setrlimit(RLIMIT_FSIZE, &lim);
        const std::string big(200, 'x');
        ::_exit(WritePrivateProfileStringA("General", "Comment", big.c_str(), path.c_str()) ? 1 : 0);
    }
    int status = -1;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the write was reported done";
    EXPECT_EQ(Get(), before);
    // One directory entry means that no temporary file was left behind.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);
}

TEST_F(IniFileTest, WritingKeepsTheFilesPermissionsAndLinks) {
    Put("[General]\nA=1\n");
    fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write);
    // Writing through the link must change the target and keep the link; replacing the link's own
    // path with a new file would turn it into a regular file.
    const fs::path link = dir / "link.ini";
    fs::create_symlink(path, link);
    ASSERT_TRUE(WritePrivateProfileStringA("General", "B", "2", link.c_str()));
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(Get(), "[General]\nA=1\nB=2\n");
    EXPECT_EQ(fs::status(path).permissions(), fs::perms::owner_read | fs::perms::owner_write);
}

// Unlike ReadInteger, StrToInt has no default to fall back on, so bad text raises an error that
// quotes it.
TEST(StrToIntTest, RaisesForNoInteger) {
    EXPECT_EQ(StrToInt(" -12"), -12);
    try {
        StrToInt("1x");
        FAIL();
    } catch (const EConvertError& e) {
        EXPECT_EQ(e.Message(), "'1x' is not a valid integer value");
    }
}

}  // namespace
