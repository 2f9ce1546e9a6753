/*
 * Exercises the GUI layer against a live Qt event loop: posted window messages, timers, message
 * boxes, bitmaps, a spin edit and the save dialog. A QtEnvironment registered during static
 * initialisation supplies the QApplication underneath. Tests on the GuiTest fixture get a fresh
 * TApplication and collect message boxes through a hook, so nothing waits for a user. Results that
 * arrive asynchronously are awaited with RunLoopUntil, while the bitmap tests work on files in a
 * temporary folder.
 */
#include <gtest/gtest.h>

#include <QEventLoop>
#include <QTimer>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "platform/core/Messages.h"
#include "platform/gui/Dialogs.h"
#include "platform/gui/ExtCtrls.h"
#include "platform/gui/Forms.h"
#include "platform/gui/Graphics.h"
#include "platform/gui/Spin.h"
#include "platform/rtl/Classes.h"
#include "platform/rtl/ExceptionBox.h"
#include "QtEnvironment.h"

namespace fs = std::filesystem;

namespace {

// The environment has to be registered before RUN_ALL_TESTS, which a namespace-scope initialiser
// achieves. GoogleTest takes ownership of the object, so it must not be deleted here.
const auto* const g_env = ::testing::AddGlobalTestEnvironment(new QtEnvironment);

// Runs Qt's loop until done() or a generous limit; the limit only guards against a hang.
template <class F>
bool RunLoopUntil(F done, int limitMs = 5000) {
    // Declared before the timers, so that the timers, whose handlers refer to the loop, are
    // destroyed first.
    QEventLoop loop;
    QTimer poll, limit;
    QObject::connect(&poll, &QTimer::timeout, [&] {
        if (done()) loop.quit();
    });
    QObject::connect(&limit, &QTimer::timeout, [&] { loop.quit(); });
    poll.start(1);
    limit.setSingleShot(true);
    limit.start(limitMs);
    // A condition that already holds needs no loop. Afterwards done() is asked once more because
    // the limit timer also ends the loop, and a timeout has to come back as false.
    if (!done()) loop.exec();
    return done();
}

class GuiTest : public ::testing::Test {
protected:
    void SetUp() override {
        Application = &app;
        app.Initialize();
        // The hook keeps a pointer to this fixture, so TearDown must clear it before the fixture
        // is destroyed. Answering mrOk lets the code that opened the box carry on at once.
        SetMessageBoxHook([this](const TMessageBoxInfo& box) {
            boxes.push_back(box);
            return mrOk;
        });
    }
    void TearDown() override {
        SetMessageBoxHook(nullptr);
        Application = nullptr;
    }
    TApplication app;
    std::vector<TMessageBoxInfo> boxes;
};

TEST_F(GuiTest, PostsFromAnotherThreadWakeQtsLoop) {
    std::vector<UINT> got;
    HWND wnd = AllocateHWnd([&](TMessage& m) { got.push_back(m.Msg); });
    std::thread poster([wnd] {
        for (UINT i = 0; i < 50; ++i) PostMessage(wnd, WM_USER + i, 0, 0);
    });
    // With the poster joined, all fifty messages are posted before the loop first runs. The loop
    // must therefore pick up work left by another thread, and in posting order.
    poster.join();
    EXPECT_TRUE(RunLoopUntil([&] { return got.size() == 50; }));
    ASSERT_EQ(got.size(), 50u);
    for (UINT i = 0; i < 50; ++i) EXPECT_EQ(got[i], WM_USER + i);
    DeallocateHWnd(wnd);
}

TEST_F(GuiTest, ProcessMessagesDrainsTheQueueAtOnce) {
    int got = 0;
    HWND wnd = AllocateHWnd([&](TMessage&) { ++got; });
    PostMessage(wnd, WM_USER, 0, 0);
    PostMessage(wnd, WM_USER + 1, 0, 0);
    app.ProcessMessages();
    EXPECT_EQ(got, 2);
    DeallocateHWnd(wnd);
}

TEST_F(GuiTest, TimerRunsOnlyWithAnIntervalTheSystemTimerTakes) {
    // The interval has to lie between 1 and 2147483647, the largest signed 32-bit value; one more
    // and the timer stays off. The last case is 2^32 - 375, which is what -375 becomes when stored
    // in a DWORD.
    struct Case {
        DWORD interval;
        bool runs;
    } cases[] = {{0, false}, {1, true}, {375, true}, {2147483647u, true}, {2147483648u, false},
                 {4294966921u, false}};
    for (const Case& c : cases) {
        TTimer t;
        t.SetOnTimer([] {});
        t.SetInterval(c.interval);
        t.SetEnabled(true);
        EXPECT_EQ(t.Running(), c.runs) << c.interval;
        t.SetEnabled(false);
        EXPECT_FALSE(t.Running());
    }
    // An interval alone is not enough: without a handler the timer stays off.
    TTimer noHandler;
    noHandler.SetInterval(10);
    EXPECT_FALSE(noHandler.Running());
}

TEST_F(GuiTest, TimerTicksAndItsFailuresGoToTheExceptionBox) {
    TTimer t;
    int ticks = 0;
    t.SetInterval(2);
    // Waiting for a third tick shows that the exception from the second neither stops the timer
    // nor escapes into Qt's loop. SetEnabled(true) is not called, so the test also relies on a new
    // timer being enabled.
    t.SetOnTimer([&] {
        if (++ticks == 2) throw EConvertError("bad tick");
    });
    EXPECT_TRUE(RunLoopUntil([&] { return ticks >= 3; }));
    t.SetEnabled(false);
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].Text, "bad tick.");
    EXPECT_EQ(boxes[0].Caption, app.Title());
}

// The full stop is added when the last character's code is above that of '.', which is 46. So '?'
// (63) and '2' (50) get one, while '!' (33), ')' (41) and '.' itself do not, and an empty message
// stays empty.
TEST_F(GuiTest, ExceptionBoxAddsAFullStopOnlyAfterCharactersThatSortAfterIt) {
    struct Case {
        const char* message;
        const char* shown;
    } cases[] = {{"abc", "abc."}, {"abc.", "abc."}, {"Error!", "Error!"}, {"why?", "why?."}, {"", ""},
                 {"a)", "a)"}, {"1/2", "1/2."}};
    for (const Case& c : cases) {
        boxes.clear();
        Guarded([&] { throw Exception(c.message); });
        ASSERT_EQ(boxes.size(), 1u);
        EXPECT_EQ(boxes[0].Text, c.shown);
        EXPECT_EQ(boxes[0].Type, TMsgDlgType::mtError);
    }
}

// The folder is removed before the cut, otherwise "/opt/my.app/PLIMO.Tool.exe" would stop inside
// "my.app". Of the remaining "PLIMO" the first letter is kept and the others become lower case.
TEST_F(GuiTest, TitleIsTheExecutableNameCutAtItsFirstStop) {
    EXPECT_EQ(app.Title(), "gui_test");  // this program
    EXPECT_EQ(TitleFromFileName("/opt/x/PLIMO"), "Plimo");
    EXPECT_EQ(TitleFromFileName("/opt/my.app/PLIMO.Tool.exe"), "Plimo");
    EXPECT_EQ(TitleFromFileName("ABC"), "Abc");
}

TEST_F(GuiTest, MessageDlgIsCaptionedError) {
    EXPECT_EQ(MessageDlg("Operation failed.", TMsgDlgType::mtError, TMsgDlgBtn::mbOK, 0), mrOk);
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].Caption, "Error");
    EXPECT_EQ(boxes[0].Text, "Operation failed.");
    EXPECT_EQ(boxes[0].Buttons, 1);
}

TEST_F(GuiTest, ApplicationErrorBoxIsAMessageBoxOnTheGuiThread) {
    ShowExceptionBox(std::make_exception_ptr(EConvertError("in a handler")));
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].Caption, "Application Error");
    EXPECT_NE(boxes[0].Text.find("EConvertError"), std::string::npos);
    EXPECT_NE(boxes[0].Text.find("in a handler."), std::string::npos);

    // From another thread the box waits for the GUI thread's loop.
    std::thread other([] { ShowExceptionBox(std::make_exception_ptr(Exception("elsewhere"))); });
    // The join must return although no loop is running, so the calling thread is not held until
    // its box is shown. The count of one confirms that the box is still pending.
    other.join();
    EXPECT_EQ(boxes.size(), 1u);
    EXPECT_TRUE(RunLoopUntil([&] { return boxes.size() == 2; }));
    EXPECT_NE(boxes.back().Text.find("elsewhere."), std::string::npos);
}

class HaltingForm : public TForm {
public:
    void DoCreate() override {
        created = true;
        Application->Halt();
    }
    static inline bool created = false;
};

TEST_F(GuiTest, HaltInACreateHandlerGivesUpTheFormAndTheLoop) {
    // A non-null start value, never dereferenced, proves that CreateForm itself resets the pointer
    // to null.
    HaltingForm* form = reinterpret_cast<HaltingForm*>(1);
    app.CreateForm(form);
    EXPECT_TRUE(HaltingForm::created);
    EXPECT_EQ(form, nullptr);
    EXPECT_TRUE(app.Terminated());
    EXPECT_EQ(app.MainForm(), nullptr);
    EXPECT_EQ(app.Run(), 0);
}

class BitmapTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir = fs::temp_directory_path() / ("gui_bitmap_" + std::to_string(::getpid()));
        fs::create_directories(dir);
    }
    void TearDown() override { fs::remove_all(dir); }
    fs::path dir;
};

TEST_F(BitmapTest, LoadFailuresRaiseTheirErrors) {
    TBitmap b;
    EXPECT_THROW(b.LoadFromFile((dir / "missing.bmp").string()), EFOpenError);
    // The temporary stream closes at the end of the statement, so the text is on disk before the
    // load.
    std::ofstream((dir / "text.bmp").string()) << "not a bitmap";
    EXPECT_THROW(b.LoadFromFile((dir / "text.bmp").string()), EInvalidGraphic);
    std::ofstream((dir / "empty.bmp").string());
    EXPECT_THROW(b.LoadFromFile((dir / "empty.bmp").string()), EInvalidGraphic);
    EXPECT_TRUE(b.Empty());
}

// The 32 by 16 picture holds two 16 by 16 glyphs side by side, the left for the normal state and
// the right for the disabled one. Magenta, found at the bottom left pixel, must turn transparent
// wherever it appears in the normal glyph, as (0,15) and (1,1) check.
TEST_F(BitmapTest, GlyphSplitsTwoImagesAndHidesTheBottomLeftColour) {
    QImage image(32, 16, QImage::Format_RGB32);
    image.fill(Qt::magenta);
    image.fill(Qt::magenta);
    for (int y = 4; y < 12; ++y)
        for (int x = 4; x < 12; ++x) {
            image.setPixelColor(x, y, Qt::red);
            image.setPixelColor(x + 16, y, Qt::gray);
        }
    std::string path = (dir / "glyph.bmp").string();
    ASSERT_TRUE(image.save(QString::fromStdString(path), "BMP"));
    TBitmap glyph;
    glyph.LoadFromFile(path);
    EXPECT_EQ(glyph.Width(), 32);
    QIcon icon = GlyphIcon(glyph, 2);
    QImage normal = icon.pixmap(16, 16, QIcon::Normal).toImage();
    QImage disabled = icon.pixmap(16, 16, QIcon::Disabled).toImage();
    ASSERT_EQ(normal.size(), QSize(16, 16));
    EXPECT_EQ(normal.pixelColor(8, 8), QColor(Qt::red));
    EXPECT_EQ(disabled.pixelColor(8, 8), QColor(Qt::gray));
    EXPECT_EQ(normal.pixelColor(0, 15).alpha(), 0);
    EXPECT_EQ(normal.pixelColor(1, 1).alpha(), 0);
}

// Text is taken as a whole or not at all: "1.5" gives 0, not 1.
TEST(SpinEditTest, TextThatIsNoIntegerReadsAsTheMinimumAndNoLimitApplies) {
    TSpinEdit spin;
    struct Case {
        const char* text;
        int value;
    } cases[] = {{"80", 80}, {"-40", -40}, {"", 0}, {"-", 0}, {"1.5", 0}, {"abc", 0}, {"2000000", 2000000}};
    for (const Case& c : cases) {
        spin.SetText(c.text);
        EXPECT_EQ(spin.Value(), c.value) << c.text;
    }
    spin.SetValue(30001);
    EXPECT_EQ(spin.Text(), "30001");
}

TEST(SaveDialogTest, AHookAnswersInsteadOfTheDialog) {
    TSaveDialog dialog;
    dialog.FileName = "Sample";
    SetSaveDialogHook([](TSaveDialog& d) {
        EXPECT_EQ(d.FileName, "Sample");
        d.FileName = "/tmp/x.wav";
        return true;
    });
    EXPECT_TRUE(dialog.Execute());
    EXPECT_EQ(dialog.FileName, "/tmp/x.wav");
    // The hook is global, so it is removed to keep it from answering for later dialogs.
    SetSaveDialogHook(nullptr);
}

}  // namespace
