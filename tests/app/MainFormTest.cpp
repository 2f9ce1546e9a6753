/*
 * Drives the program's main form through its own widgets and handlers on the virtual wave devices,
 * then checks labels, message boxes, settings, open devices and the wave files written. The
 * fixture gives a test a newly filled data folder and an empty work folder, and its hooks answer
 * message boxes and save dialogs without a user. A test prepares files and failures first, then
 * calls Create, acts on the global Main, and uses Run where device time has to pass and its
 * notifications have to be handled. Close runs the close handler but leaves the form alive;
 * Destroy deletes it. PLIMO_SOURCE_DIR must name the source tree, whose resources are copied.
 */
#include <gtest/gtest.h>

#include <QEventLoop>
#include <QTimer>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include "QtEnvironment.h"
#include "app/Unit_Main.h"
#include "platform/winmm/WaveExtensions.h"
#include "platform/winmm/virtual/VirtualBackend.h"
#include "wave/WaveUtils.h"

namespace fs = std::filesystem;

namespace {

// Registered while statics are initialised, before the tests run. GoogleTest owns the environment
// and deletes it; the pointer exists only so that the call can be made here.
const auto* const g_env = ::testing::AddGlobalTestEnvironment(new QtEnvironment);

// A file that cannot be opened reads as an empty string, which ParseWave then reports as
// incomplete. Binary mode keeps the bytes as they are.
std::string ReadFile(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Reads four bytes, lowest first: 10 27 00 00 in hex gives 10000. The casts to BYTE stop a
// negative char from spreading its sign, and the top byte is widened to DWORD so that its shift
// cannot overflow an int. The caller makes sure that at + 4 is within the string.
DWORD Le32(const std::string& s, std::size_t at) {
    return static_cast<BYTE>(s[at]) | static_cast<BYTE>(s[at + 1]) << 8 | static_cast<BYTE>(s[at + 2]) << 16 |
           static_cast<DWORD>(static_cast<BYTE>(s[at + 3])) << 24;
}

// A RIFF/WAVE file as the redirector writes it: header, "fmt " with the whole record, "data".
struct WaveFile {
    // True only if a data chunk was found and both the RIFF size and the data size agree with the
    // length of the file.
    bool complete = false;
    WAVEFORMATEX format{};
    DWORD dataSize = 0;
};
// Walks the chunks up to "data" and stops there. A string that is no wave file, or has no data
// chunk, comes back with `complete` false.
WaveFile ParseWave(const std::string& s) {
    WaveFile w;
    if (s.size() < 12 || s.compare(0, 4, "RIFF") != 0 || s.compare(8, 4, "WAVE") != 0) return w;
    // The RIFF size leaves out its own 8-byte head: a 146-byte file (12 + 26 for an 18-byte "fmt "
    // + 8 + 100 samples' bytes) must say 138.
    const bool riffFits = Le32(s, 4) + 8 == s.size();
    std::size_t at = 12;
    // A chunk head must fit as a whole, which keeps the reads of its name and size inside the
    // string.
    while (at + 8 <= s.size()) {
        DWORD size = Le32(s, at + 4);
        // 18 bytes reach to the end of cbSize. A plain 16-byte record is taken as well and leaves
        // cbSize at 0.
        if (s.compare(at, 4, "fmt ") == 0) std::memcpy(&w.format, s.data() + at + 8, std::min<DWORD>(size, 18));
        if (s.compare(at, 4, "data") == 0) {
            w.dataSize = size;
            // The data and its padding byte must end exactly at the end of the file, so leftovers
            // of an older, longer file count as incomplete.
            w.complete = riffFits && at + 8 + size + (size & 1) == s.size();
            return w;
        }
        // Chunks start at even offsets: a chunk of 5 bytes takes 8 + 5 + 1 = 14.
        at += 8 + size + (size & 1);
    }
    return w;
}

class MainFormTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(SelectAudioBackend(AudioBackendKind::Virtual));
        virtualaudio::Reset();
        std::error_code ec;
        fs::path exe = fs::read_symlink("/proc/self/exe", ec);
        // The data folder lies beside the executable, so two runs of the same executable at once
        // would clear each other's files. The work folder carries the process id and has no such
        // clash.
        data = exe.parent_path() / "Application Data";
        // Nothing that an earlier test changed or deleted there, settings included, may reach this
        // one.
        fs::remove_all(data);
        fs::create_directories(data);
        const char* src = std::getenv("PLIMO_SOURCE_DIR");
        // A fatal failure in SetUp skips the test's body, while TearDown still runs.
        ASSERT_NE(src, nullptr);
        for (const auto& f : fs::directory_iterator(fs::path(src) / "resources" / "data"))
            fs::copy_file(f.path(), data / f.path().filename());
        ini = data / "Configurations.ini";
        work = fs::temp_directory_path() / ("app_test_" + std::to_string(::getpid()));
        fs::create_directories(work);

        // Answers at once, as no user is there to close a box, and keeps the box for the test to
        // compare.
        SetMessageBoxHook([this](const TMessageBoxInfo& box) {
            boxes.push_back(box);
            return mrOk;
        });
        // An empty `dialogAnswer` stands for a cancelled dialog. The proposed name is noted before
        // the answer replaces it.
        SetSaveDialogHook([this](TSaveDialog& d) {
            ++dialogs;
            dialogStart = d.FileName;
            if (dialogAnswer.empty()) return false;
            d.FileName = dialogAnswer;
            return true;
        });
        Application = &app;
        app.Initialize();
    }
    void TearDown() override {
        // The form goes first, while the hooks and Application are still set: deleting it may stop
        // a recording, and a box shown then must still reach the hook.
        Destroy();
        SetMessageBoxHook(nullptr);
        SetSaveDialogHook(nullptr);
        Application = nullptr;
        virtualaudio::UseRealTime(false);
        std::error_code ec;
        // A test that made the settings read-only may have ended early. The error code swallows
        // the case of no file.
        fs::permissions(ini, fs::perms::owner_all, ec);
        fs::remove_all(work, ec);
    }
    void Create() { app.CreateForm(Main); }
    // Safe to call twice: deleting null does nothing, so TearDown can follow a test that destroyed
    // the form itself.
    void Destroy() {
        delete Main;
        Main = nullptr;
    }
    // Closing runs the close handler, as the close box does.
    void Close() { Main->close(); }
    // Lets a test compare the whole list at once, which checks the number and the order of the
    // boxes along with their texts.
    std::vector<std::string> BoxTexts() const {
        std::vector<std::string> t;
        for (const auto& b : boxes) t.push_back(b.Text);
        return t;
    }
    // Device time passes and its notifications are handled.
    void Run(DWORD ms) {
        // Small steps let the program answer one step's notifications before the next step needs
        // its buffers. The time is rounded up to whole steps: 60 gives 12 of them, 7 would give 2.
        for (DWORD i = 0; i < ms; i += 5) {
            virtualaudio::Advance(5);
            app.ProcessMessages();
        }
        // Handles what the handlers of the last step may have posted themselves.
        app.ProcessMessages();
    }

    TApplication app;
    fs::path data, ini, work;
    std::vector<TMessageBoxInfo> boxes;
    int dialogs = 0;
    std::string dialogStart, dialogAnswer;
};

// ---------------------------------------------------------------------------------------------
// Start-up, settings and shut-down

TEST_F(MainFormTest, SettingsAreReadByTheirRules) {
    // The cases show that 0x and $ both mark hexadecimal (78 is 120), that a negative tempo is
    // taken as it is, that text, nothing or the wrong section gives the defaults 80 and 10, and
    // that the delay is held between 10 and 5000.
    struct Case {
        const char* file;  // nullptr: no settings file
        int tempo;
        int delay;
    } cases[] = {
        {nullptr, 80, 10},
        {"[General]\nPLIMO_PLIMO=0x78\n", 120, 10},
        {"[General]\nPLIMO_PLIMO=$78\n", 120, 10},
        {"[General]\nPLIMO_PLIMO=-40\n", -40, 10},
        {"[General]\nPLIMO_PLIMO=fast\nRecord_Delay=\n", 80, 10},
        {"[General]\nRecord_Delay=20000\n", 80, 5000},
        {"[General]\nRecord_Delay=3\n", 80, 10},
        {"[General]\nRecord_Delay=250\n", 80, 250},
        {"[Other]\nPLIMO_PLIMO=5\n", 80, 10},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file ? c.file : "(no file)");
        fs::remove(ini);
        // The temporary stream closes at the end of the statement, so the text is on disk before
        // Create reads it.
        if (c.file) std::ofstream(ini) << c.file;
        Create();
        ASSERT_NE(Main, nullptr);
        EXPECT_EQ(Main->SpinEdit_PLIMO->Value(), c.tempo);
        EXPECT_EQ(Main->TrackBar_Record->value(), c.delay);
        EXPECT_EQ(Main->Label_Record_Delay->text().toStdString(), "Delay (" + std::to_string(c.delay) + "):");
        EXPECT_EQ(Main->Redirector->GetBufferLength(), c.delay);
        Destroy();
    }
    EXPECT_TRUE(boxes.empty());
}

TEST_F(MainFormTest, SettingsAreWrittenBackAtCloseAndOtherEntriesKept) {
    std::ofstream(ini) << "; mine\n[General]\nPLIMO_PLIMO=0x78\nColour=blue\n[Window]\nLeft=3\n";
    Create();
    Main->SpinEdit_PLIMO->SetText("95");
    Main->TrackBar_Record->setValue(250);
    Close();
    // The tempo is replaced in its place, and the delay, which the file lacked, goes to the end of
    // [General], before the next section. The comment line and the foreign entries come through
    // unchanged.
    EXPECT_EQ(ReadFile(ini), "; mine\n[General]\nPLIMO_PLIMO=95\nColour=blue\nRecord_Delay=250\n[Window]\nLeft=3\n");
    Destroy();

    // No file at all: it is created; a tempo that is no integer is written as 0.
    fs::remove(ini);
    Create();
    Main->SpinEdit_PLIMO->SetText("-");
    Close();
    EXPECT_EQ(ReadFile(ini), "[General]\nPLIMO_PLIMO=0\nRecord_Delay=10\n");
    EXPECT_TRUE(boxes.empty());
}

TEST_F(MainFormTest, AReadOnlySettingsFileGivesTheTerminationError) {
    std::ofstream(ini) << "[General]\nPLIMO_PLIMO=100\n";
    // This needs an ordinary user: root may write to the file in spite of its mode, and then no
    // box would appear.
    fs::permissions(ini, fs::perms::owner_read);
    Create();
    Main->SpinEdit_PLIMO->SetValue(60);
    Close();
    // The failed write shows one box, and the check of the file below shows that the old text
    // survives it.
    EXPECT_EQ(BoxTexts(), std::vector<std::string>{"Error raised while terminating application."});
    EXPECT_EQ(boxes[0].Caption, "Error");
    fs::permissions(ini, fs::perms::owner_all);
    EXPECT_EQ(ReadFile(ini), "[General]\nPLIMO_PLIMO=100\n");
}

TEST_F(MainFormTest, ClosingTheShownWindowEndsTheLoopAndClosesOnce) {
    // A read-only settings file makes every run of the close handler show a box.
    std::ofstream(ini) << "[General]\nPLIMO_PLIMO=100\n";
    fs::permissions(ini, fs::perms::owner_read);
    Create();
    // Queued, so the close happens once app.Run() has the event loop going and not before it.
    QTimer::singleShot(0, Main, [] { Main->close(); });
    // A guard only against a loop that never ends.
    QTimer guard;
    guard.setSingleShot(true);
    bool guardFired = false;
    QObject::connect(&guard, &QTimer::timeout, [&] {
        guardFired = true;
        QCoreApplication::quit();
    });
    guard.start(10000);
    // Returns once the window has closed. The single box after it shows that the close handler ran
    // once.
    EXPECT_EQ(app.Run(), 0);
    EXPECT_FALSE(guardFired);
    EXPECT_EQ(BoxTexts(), std::vector<std::string>{"Error raised while terminating application."});
}

TEST_F(MainFormTest, AMissingLampPictureEndsTheProgramBeforeTheWindow) {
    for (const char* picture : {"GreenLight_On.bmp", "GreenLight_Off.bmp"}) {
        SCOPED_TRACE(picture);
        boxes.clear();
        // Overwriting first means that there is a file to remove, and a missing resource throws
        // here instead of passing unnoticed.
        fs::copy_file(fs::path(std::getenv("PLIMO_SOURCE_DIR")) / "resources/data" / picture, data / picture,
                      fs::copy_options::overwrite_existing);
        fs::remove(data / picture);
        // A new application for each picture, since the failed CreateForm leaves this one
        // terminated.
        TApplication fresh;
        Application = &fresh;
        fresh.Initialize();
        fresh.CreateForm(Main);
        EXPECT_EQ(Main, nullptr);
        EXPECT_TRUE(fresh.Terminated());
        EXPECT_EQ(fresh.Run(), 0);
        EXPECT_EQ(BoxTexts(), std::vector<std::string>{"Failde to initialize application!"});
        // No form, so no settings are written at the end. This also relies on resources/data
        // holding no settings file, because SetUp would have copied it.
        EXPECT_FALSE(fs::exists(ini));
        fs::copy_file(fs::path(std::getenv("PLIMO_SOURCE_DIR")) / "resources/data" / picture, data / picture);
        // Set back before `fresh` goes out of scope, so that the pointer does not outlive its
        // object.
        Application = &app;
    }
}

TEST_F(MainFormTest, FormHoldsItsComponentsAndTheFormatList) {
    Create();
    EXPECT_EQ(Main->windowTitle().toStdString(), "Plimovar (PLIMO)");
    EXPECT_EQ(Main->size(), QSize(718, 263));
    EXPECT_TRUE(Main->windowFlags() & Qt::Tool);
    EXPECT_EQ(Main->Panel_PLIMO->geometry(), QRect(20, 26, 233, 185));
    EXPECT_EQ(Main->Panel_Record->geometry(), QRect(260, 26, 433, 185));
    EXPECT_EQ(Main->TrackBar_Record->geometry(), QRect(180, 72, 209, 33));
    // Finds the widget by its object name, which has to be the same as the member's name.
    EXPECT_EQ(Main->findChild<QWidget*>("Edit_Record_Filename"), Main->Edit_Record_Filename);
    EXPECT_EQ(Main->Label_PLIMO_Status->text().toStdString(), "Not Activated");
    EXPECT_EQ(Main->Label_PLIMO_Status->palette().color(QPalette::WindowText), clGray);
    EXPECT_EQ(Main->Label_PLIMO_Timer->text().toStdString(), "0:0':0\"");
    EXPECT_EQ(Main->Image_PLIMO->Tag, -1);
    EXPECT_FALSE(Main->Timer_PLIMO.Enabled());
    EXPECT_EQ(Main->Timer_PLIMO.Interval(), 60000u);
    EXPECT_TRUE(Main->Panel_About->isHidden());
    EXPECT_FALSE(Main->CheckBox_Record_Activation->isChecked());
    EXPECT_FALSE(Main->CheckBox_Record_FileSave->isChecked());
    EXPECT_EQ(Main->RichEdit_About->toPlainText().split('\n').size(), 8);
    EXPECT_TRUE(Main->RichEdit_About->toPlainText().contains("Program: PLIMO"));

    QComboBox* list = Main->ComboBox_Record_AudioFormat;
    ASSERT_EQ(list->count(), 20);
    // Item k of the list stands for the TPCMFormat value k + 1, so index 2 is value 3,
    // Mono16bit8000Hz; the loop below checks this for the 20 items.
    EXPECT_EQ(list->currentIndex(), 2);
    EXPECT_EQ(Main->Redirector->AudioIn()->PCMFormat(), Mono16bit8000Hz);
    for (int k = 0; k < 20; ++k) {
        WAVEFORMATEX f{};
        FillPCMFormat(&f, static_cast<TPCMFormat>(k + 1));
        EXPECT_EQ(list->itemText(k).toStdString(), DescribeWaveFormat(&f));
    }
    EXPECT_EQ(list->itemText(2).toStdString(), "PCM: 8.000 kHz, 16 Bit, Mono");
}

// ---------------------------------------------------------------------------------------------
// Metronome

TEST_F(MainFormTest, TempoGivesTheBeatInterval) {
    // The interval is 30000 / tempo in whole milliseconds, half a beat, as one tick lights the
    // lamp and the next darkens it: 80 gives 375 and 7 gives 4285. At 30001 it is 0. A negative
    // tempo wraps round in the unsigned interval: -80 gives -375, which is 4294966921.
    struct Case {
        const char* tempo;
        DWORD interval;
        bool ticks;
    } cases[] = {{"80", 375, true},        {"7", 4285, true},          {"1", 30000, true},
                 {"30000", 1, true},       {"30001", 0, false},        {"-80", 4294966921u, false},
                 {"-30000", 4294967295u, false}, {"-30001", 0, false}};
    Create();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.tempo);
        Main->SpinEdit_PLIMO->SetText(c.tempo);
        Main->SpeedBtn_PLIMO_PlayClick(nullptr);
        EXPECT_EQ(Main->Timer_PLIMO.Interval(), c.interval);
        EXPECT_TRUE(Main->Timer_PLIMO.Enabled());
        // Enabled and running are two things: with an interval of 0 or a wrapped one the timer
        // counts as enabled but does not tick.
        EXPECT_EQ(Main->Timer_PLIMO.Running(), c.ticks);
        EXPECT_TRUE(Main->Timer_PLIMO_Timer.Running());
        EXPECT_EQ(Main->Label_PLIMO_Status->text().toStdString(), "Activated");
        EXPECT_EQ(Main->Label_PLIMO_Status->palette().color(QPalette::WindowText), clGreen);
        // The same button stops the metronome, so the next case starts from a stopped one.
        Main->SpeedBtn_PLIMO_PlayClick(nullptr);
        EXPECT_FALSE(Main->Timer_PLIMO.Enabled());
        EXPECT_FALSE(Main->Timer_PLIMO_Timer.Enabled());
        EXPECT_EQ(Main->Label_PLIMO_Status->text().toStdString(), "Not Activated");
    }
    EXPECT_TRUE(boxes.empty());
}

TEST_F(MainFormTest, TempoZeroOrNoIntegerFailsTheStart) {
    Create();
    // 0 cannot divide 30000, and the other two are no integers. In these cases the start has to
    // fail before either timer is on.
    for (const char* tempo : {"0", "", "abc"}) {
        SCOPED_TRACE(tempo);
        boxes.clear();
        Main->SpinEdit_PLIMO->SetText(tempo);
        Main->SpeedBtn_PLIMO_PlayClick(nullptr);
        EXPECT_EQ(BoxTexts(), std::vector<std::string>{"Operation raised an error!"});
        EXPECT_FALSE(Main->Timer_PLIMO.Enabled());
        EXPECT_FALSE(Main->Timer_PLIMO_Timer.Enabled());
        EXPECT_EQ(Main->Label_PLIMO_Status->text().toStdString(), "Not Activated");
    }
}

TEST_F(MainFormTest, BeatTicksAlternateLampClickAndCount) {
    virtualaudio::UseRealTime(true);  // the click plays to its end
    Create();
    // A text the clock would not show by itself makes it visible that the start leaves the label
    // alone.
    Main->Label_PLIMO_Timer->setText("7:7':7\"");
    Main->SpeedBtn_PLIMO_PlayClick(nullptr);
    EXPECT_EQ(Main->Label_PLIMO_Counter_Number->text().toStdString(), "0");
    EXPECT_EQ(Main->Label_PLIMO_Timer->text().toStdString(), "7:7':7\"");  // until the first second
    Main->Timer_PLIMO.SetEnabled(false);  // the test ticks by hand

    std::string click = ReadFile(data / "PLIMO_Beep.wav");
    Main->Timer_PLIMOTimer(nullptr);
    EXPECT_EQ(Main->Image_PLIMO->Tag, 1);
    EXPECT_EQ(Main->Label_PLIMO_Counter_Number->text().toStdString(), "1");
    EXPECT_EQ(Main->Image_PLIMO->pixmap().toImage(), Main->LampOn().TransparentPixmap().toImage());
    // Read straight after the tick, without Run: the handler returns only when the click has been
    // played.
    std::vector<BYTE> played = virtualaudio::Played();
    // 44 bytes come before the samples: 12 for RIFF/WAVE, 8 + 16 for "fmt " and 8 for the head of
    // "data".
    EXPECT_EQ(played.size(), click.size() - 44);  // the samples of the one data chunk
    EXPECT_TRUE(std::equal(played.begin(), played.end(), reinterpret_cast<const BYTE*>(click.data() + 44)));

    Main->Timer_PLIMOTimer(nullptr);
    EXPECT_EQ(Main->Image_PLIMO->Tag, -1);
    EXPECT_EQ(Main->Label_PLIMO_Counter_Number->text().toStdString(), "1");
    EXPECT_EQ(Main->Image_PLIMO->pixmap().toImage(), Main->LampOff().TransparentPixmap().toImage());
    // The dark tick plays nothing, so the recording has not grown.
    EXPECT_EQ(virtualaudio::Played().size(), played.size());

    // A stop right after a lighting tick keeps the phase: the next run starts with a dark tick.
    Main->Timer_PLIMOTimer(nullptr);
    // Switched on again so that the button press below is taken as a stop and not as a start.
    Main->Timer_PLIMO.SetEnabled(true);
    Main->SpeedBtn_PLIMO_PlayClick(nullptr);
    // The stop shows the dark lamp but leaves Tag at 1. The next tick turns Tag over, so it is a
    // dark one and does not count.
    EXPECT_EQ(Main->Image_PLIMO->Tag, 1);
    EXPECT_EQ(Main->Image_PLIMO->pixmap().toImage(), Main->LampOff().TransparentPixmap().toImage());
    EXPECT_EQ(Main->Label_PLIMO_Counter_Number->text().toStdString(), "2");
    Main->SpeedBtn_PLIMO_PlayClick(nullptr);
    EXPECT_EQ(Main->Label_PLIMO_Counter_Number->text().toStdString(), "0");
    Main->Timer_PLIMOTimer(nullptr);
    // Still 0 after the first tick of the new run, which was dark; the second one lights and
    // counts.
    EXPECT_EQ(Main->Label_PLIMO_Counter_Number->text().toStdString(), "0");
    Main->Timer_PLIMOTimer(nullptr);
    EXPECT_EQ(Main->Label_PLIMO_Counter_Number->text().toStdString(), "1");
    EXPECT_TRUE(boxes.empty());
}

TEST_F(MainFormTest, RunningTimerTicksThroughTheLoop) {
    virtualaudio::UseRealTime(true);
    Create();
    // 30000 / 30000 gives an interval of 1 ms, the shortest that ticks, which keeps the test
    // brief.
    Main->SpinEdit_PLIMO->SetText("30000");
    Main->SpeedBtn_PLIMO_PlayClick(nullptr);
    QEventLoop loop;
    QTimer poll;
    // Watches the label from inside the same loop. A count of 3 takes five ticks: three lit ones
    // with two dark ones between them.
    QObject::connect(&poll, &QTimer::timeout, [&] {
        if (Main->Label_PLIMO_Counter_Number->text().toInt() >= 3) loop.quit();
    });
    poll.start(1);
    // Ends the loop after 10 seconds if the count never gets there, so the check below fails
    // instead of the test hanging.
    QTimer::singleShot(10000, &loop, &QEventLoop::quit);
    loop.exec();
    EXPECT_GE(Main->Label_PLIMO_Counter_Number->text().toInt(), 3);
    Main->SpeedBtn_PLIMO_PlayClick(nullptr);
    EXPECT_TRUE(boxes.empty());
}

TEST_F(MainFormTest, ClockShowsHoursMinutesAndSeconds) {
    Create();
    struct Case {
        int seconds;
        const char* text;
    } cases[] = {{1, "0:0':1\""}, {59, "0:0':59\""}, {60, "0:1':0\""}, {3725, "1:2':5\""}, {90000, "25:0':0\""}};
    // Runs on through the cases, as the clock is not reset between them; the seconds therefore
    // have to rise. 3725 is 1 hour, 2 minutes and 5 seconds, and 90000 shows that the hours go
    // past 24.
    int at = 0;
    for (const Case& c : cases) {
        while (at < c.seconds) {
            Main->Timer_PLIMO_TimerTimer(nullptr);
            ++at;
        }
        EXPECT_EQ(Main->Label_PLIMO_Timer->text().toStdString(), c.text);
        // The label grows with its text rather than cutting it.
        EXPECT_GE(Main->Label_PLIMO_Timer->width(), Main->Label_PLIMO_Timer->sizeHint().width()) << c.text;
        // The label grows to the right, with its corner staying where it was.
        EXPECT_EQ(Main->Label_PLIMO_Timer->pos(), QPoint(53, 158));
    }
}

TEST_F(MainFormTest, MetronomeFailuresShowTheirBoxes) {
    Create();
    // No "Stop.bmp": the start fails and the metronome stays stopped.
    fs::rename(data / "Stop.bmp", work / "Stop.bmp");
    Main->SpeedBtn_PLIMO_PlayClick(nullptr);
    EXPECT_EQ(BoxTexts(), std::vector<std::string>{"Operation raised an error!"});
    EXPECT_FALSE(Main->Timer_PLIMO.Enabled());
    EXPECT_EQ(Main->Label_PLIMO_Status->text().toStdString(), "Not Activated");
    fs::rename(work / "Stop.bmp", data / "Stop.bmp");

    // No "Play.bmp": the stop only halts the beat; the clock and "Activated" stay.
    boxes.clear();
    Main->SpeedBtn_PLIMO_PlayClick(nullptr);
    ASSERT_TRUE(Main->Timer_PLIMO.Enabled());
    fs::rename(data / "Play.bmp", work / "Play.bmp");
    Main->SpeedBtn_PLIMO_PlayClick(nullptr);
    EXPECT_EQ(BoxTexts(), std::vector<std::string>{"Operation raised an error!"});
    // The stop switches the beat off before it needs the picture, and the clock and the status
    // only after it. The failure between the two leaves this mixed state.
    EXPECT_FALSE(Main->Timer_PLIMO.Enabled());
    EXPECT_TRUE(Main->Timer_PLIMO_Timer.Enabled());
    EXPECT_EQ(Main->Label_PLIMO_Status->text().toStdString(), "Activated");
    fs::rename(work / "Play.bmp", data / "Play.bmp");

    // No click file: the lighting tick lights, counts, then stops the metronome.
    boxes.clear();
    // The beat timer is off, so this press starts the metronome again although the label still
    // says "Activated".
    Main->SpeedBtn_PLIMO_PlayClick(nullptr);
    ASSERT_TRUE(Main->Timer_PLIMO.Enabled());
    // Makes sure that the next tick is a lighting one; a dark tick would not need the click file.
    ASSERT_EQ(Main->Image_PLIMO->Tag, -1);
    fs::remove(data / "PLIMO_Beep.wav");
    Main->Timer_PLIMOTimer(nullptr);
    EXPECT_EQ(BoxTexts(), std::vector<std::string>{"Operation failed."});
    EXPECT_EQ(Main->Image_PLIMO->Tag, 1);
    EXPECT_EQ(Main->Label_PLIMO_Counter_Number->text().toStdString(), "1");
    EXPECT_EQ(Main->Image_PLIMO->pixmap().toImage(), Main->LampOn().TransparentPixmap().toImage());
    EXPECT_FALSE(Main->Timer_PLIMO.Enabled());
    EXPECT_EQ(Main->Label_PLIMO_Status->text().toStdString(), "Not Activated");

    // Failing again leaves no buffer behind: the one left by the last failure goes first.
    boxes.clear();
    Main->SpeedBtn_PLIMO_PlayClick(nullptr);
    // The failed tick left Tag at 1, so the new run begins dark and the second tick is the one
    // that fails.
    Main->Timer_PLIMOTimer(nullptr);  // dark tick
    Main->Timer_PLIMOTimer(nullptr);
    EXPECT_EQ(BoxTexts(), std::vector<std::string>{"Operation failed."});
    // The start set the count back to 0, and the tick counts before it tries the click.
    EXPECT_EQ(Main->Label_PLIMO_Counter_Number->text().toStdString(), "1");
    // With the click file back, the bad count text is the only thing left that can fail the next
    // tick.
    fs::copy_file(fs::path(std::getenv("PLIMO_SOURCE_DIR")) / "resources/data/PLIMO_Beep.wav", data / "PLIMO_Beep.wav");

    // A count text that is no integer fails the tick the same way.
    boxes.clear();
    Main->SpeedBtn_PLIMO_PlayClick(nullptr);
    Main->Timer_PLIMOTimer(nullptr);  // dark tick
    Main->Label_PLIMO_Counter_Number->setText("x");
    Main->Timer_PLIMOTimer(nullptr);
    EXPECT_EQ(BoxTexts(), std::vector<std::string>{"Operation failed."});
}

TEST_F(MainFormTest, AnEmptyClickFileIsNoFailure) {
    virtualaudio::UseRealTime(true);
    Create();
    // Truncating leaves a file of 0 bytes, which is there but holds no sound. The tick still
    // counts and the beat goes on.
    std::ofstream(data / "PLIMO_Beep.wav", std::ios::trunc);
    Main->SpeedBtn_PLIMO_PlayClick(nullptr);
    Main->Timer_PLIMOTimer(nullptr);
    EXPECT_TRUE(boxes.empty());
    EXPECT_TRUE(Main->Timer_PLIMO.Enabled());
    EXPECT_EQ(Main->Label_PLIMO_Counter_Number->text().toStdString(), "1");
}

// ---------------------------------------------------------------------------------------------
// Monitor and record panel

bool Locked() {
    // Not simply the opposite of Unlocked: both ask for the same five controls, so a set that is
    // only partly locked fails both. The Active box is left out, as it has to stay usable to stop
    // the run.
    return !Main->ComboBox_Record_AudioFormat->isEnabled() && Main->Edit_Record_Filename->isReadOnly() &&
           !Main->BTN_Record_Filename->isEnabled() && !Main->CheckBox_Record_FileSave->isEnabled() &&
           !Main->TrackBar_Record->isEnabled();
}
bool Unlocked() {
    return Main->ComboBox_Record_AudioFormat->isEnabled() && !Main->Edit_Record_Filename->isReadOnly() &&
           Main->BTN_Record_Filename->isEnabled() && Main->CheckBox_Record_FileSave->isEnabled() &&
           Main->TrackBar_Record->isEnabled();
}

TEST_F(MainFormTest, ActiveWithoutSaveAudioMonitorsAndLocks) {
    // A full-scale square wave: the meter reads 100.
    virtualaudio::SetCaptureSignal([](const WAVEFORMATEX&, std::uint64_t pos, BYTE* d, std::size_t n) {
        // In 16-bit mono, samples of 0x7F7F (32639) and 0 take turns, two bytes each. Counting
        // from `pos` keeps the wave in step across buffers.
        for (std::size_t i = 0; i < n; ++i) d[i] = ((pos + i) / 2) % 2 ? 0x00 : 0x7F;
    });
    Create();
    Main->CheckBox_Record_Activation->setChecked(true);
    Run(60);
    EXPECT_TRUE(Locked());
    EXPECT_TRUE(Main->CheckBox_Record_Activation->isEnabled());
    EXPECT_EQ(virtualaudio::OpenInputs(), 1);
    EXPECT_EQ(virtualaudio::OpenOutputs(), 1);
    // The unary plus hands over the value, where EXPECT_EQ would otherwise bind a reference to the
    // record's field.
    EXPECT_EQ(+virtualaudio::LastOpenFormat(true).nSamplesPerSec, 8000u);
    EXPECT_GT(Main->ProgressBar_Record_AudioLevel->value(), 90);
    EXPECT_FALSE(virtualaudio::Played().empty());

    Main->CheckBox_Record_Activation->setChecked(false);
    // The devices close only as time passes and their notifications are handled, so the controls
    // are checked after this and not right after the click.
    Run(60);
    EXPECT_TRUE(Unlocked());
    EXPECT_EQ(Main->ProgressBar_Record_AudioLevel->value(), 0);
    EXPECT_EQ(virtualaudio::OpenInputs(), 0);
    EXPECT_EQ(virtualaudio::OpenOutputs(), 0);
    EXPECT_TRUE(boxes.empty());
}

TEST_F(MainFormTest, SaveAudioAsksForANameOnlyWhenTheFieldIsEmpty) {
    Create();
    Main->CheckBox_Record_FileSave->setChecked(true);  // cancelled
    EXPECT_EQ(dialogs, 1);
    EXPECT_EQ(dialogStart, "Sample");
    EXPECT_FALSE(Main->CheckBox_Record_FileSave->isChecked());
    // Taking the check mark off again after the cancel must not ask a second time.
    EXPECT_EQ(dialogs, 1);

    dialogAnswer = (work / "take.wav").string();
    Main->CheckBox_Record_FileSave->setChecked(true);
    EXPECT_EQ(dialogs, 2);
    EXPECT_TRUE(Main->CheckBox_Record_FileSave->isChecked());
    EXPECT_EQ(Main->Edit_Record_Filename->text().toStdString(), dialogAnswer);

    // A name in the field: no dialog.
    Main->CheckBox_Record_FileSave->setChecked(false);
    Main->CheckBox_Record_FileSave->setChecked(true);
    EXPECT_EQ(dialogs, 2);

    // A cancelled "..." leaves the name and the box as they are.
    dialogAnswer.clear();
    Main->BTN_Record_Filename->click();
    EXPECT_EQ(dialogs, 3);
    EXPECT_EQ(dialogStart, (work / "take.wav").string());
    EXPECT_TRUE(Main->CheckBox_Record_FileSave->isChecked());
    EXPECT_EQ(Main->Edit_Record_Filename->text().toStdString(), (work / "take.wav").string());
}

TEST_F(MainFormTest, RecordingWritesACompleteWaveFileInTheChosenFormat) {
    fs::path take = work / "take.wav";
    // If the old file were not cut, its leftover bytes would follow the data chunk and ParseWave
    // would call the recording incomplete.
    std::ofstream(take) << std::string(5000, 'x');  // an existing file is cut
    Create();
    Main->ComboBox_Record_AudioFormat->setCurrentIndex(19);
    Main->ComboBox_Record_AudioFormatChange(nullptr);
    Main->Edit_Record_Filename->setText(QString::fromStdString(take.string()));
    Main->CheckBox_Record_FileSave->setChecked(true);
    Main->CheckBox_Record_Activation->setChecked(true);
    EXPECT_EQ(dialogs, 0);
    // Read before any device time has passed: the format is in the file as soon as the recording
    // is on.
    WaveFile w = ParseWave(ReadFile(take));
    EXPECT_EQ(+w.format.nSamplesPerSec, 48000u);
    EXPECT_EQ(+w.format.nChannels, 2);
    EXPECT_EQ(+w.format.wBitsPerSample, 16);
    Run(100);
    EXPECT_TRUE(Locked());
    Main->CheckBox_Record_Activation->setChecked(false);
    // Complete at once, before the devices have closed.
    w = ParseWave(ReadFile(take));
    EXPECT_TRUE(w.complete);
    EXPECT_GT(w.dataSize, 0u);
    // A frame of 16-bit stereo takes 4 bytes, and only whole frames may be in the file.
    EXPECT_EQ(w.dataSize % 4, 0u);
    EXPECT_EQ(Main->Redirector->GetStream(), nullptr);
    Run(60);
    EXPECT_TRUE(Unlocked());
    // The devices close during the Run above, and nothing they still deliver may reach the
    // finished file.
    EXPECT_EQ(ParseWave(ReadFile(take)).dataSize, w.dataSize);
    EXPECT_TRUE(boxes.empty());
}

TEST_F(MainFormTest, AFileThatCannotBeCreatedLeavesActiveCheckedAndNothingRunning) {
    Create();
    // The folder "no-folder" is never made, so creating the file fails.
    Main->Edit_Record_Filename->setText(QString::fromStdString((work / "no-folder" / "x.wav").string()));
    Main->CheckBox_Record_FileSave->setChecked(true);
    Main->CheckBox_Record_Activation->setChecked(true);
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].Caption, "app_test");
    EXPECT_NE(boxes[0].Text.find("x.wav"), std::string::npos);
    // The box stays checked although nothing runs; unchecking it below must then be possible
    // without a second message.
    EXPECT_TRUE(Main->CheckBox_Record_Activation->isChecked());
    EXPECT_EQ(virtualaudio::OpenInputs(), 0);
    EXPECT_EQ(Main->Redirector->GetStream(), nullptr);
    Main->CheckBox_Record_Activation->setChecked(false);
    EXPECT_EQ(boxes.size(), 1u);
}

TEST_F(MainFormTest, NoFormatSelectedFailsTheStartWithTheSystemsText) {
    Create();
    // Text that is no item of the list selects no format, which the handler turns into nonePCM.
    Main->ComboBox_Record_AudioFormat->setEditText("not a format");
    Main->ComboBox_Record_AudioFormatChange(nullptr);
    EXPECT_EQ(Main->Redirector->AudioIn()->PCMFormat(), nonePCM);
    Main->CheckBox_Record_Activation->setChecked(true);
    char text[MAXERRORLENGTH];
    waveInGetErrorTextA(MMSYSERR_INVALPARAM, text, sizeof text);
    ASSERT_EQ(boxes.size(), 1u);
    // Only the beginning is compared, as the box may carry more text after the system's own.
    EXPECT_EQ(boxes[0].Text.substr(0, std::strlen(text)), text);
    EXPECT_TRUE(Main->CheckBox_Record_Activation->isChecked());
    EXPECT_EQ(virtualaudio::OpenInputs(), 0);
    Main->CheckBox_Record_Activation->setChecked(false);
    EXPECT_EQ(boxes.size(), 1u);
}

TEST_F(MainFormTest, AnOutputThatRefusesTheFormatLeavesTheInputRecordingAndTheSetUnlocked) {
    fs::path take = work / "quiet.wav";
    // Without a count the failure lasts until ClearFailures.
    virtualaudio::FailCall("waveOutOpen", WAVERR_BADFORMAT);
    Create();
    Main->Edit_Record_Filename->setText(QString::fromStdString(take.string()));
    Main->CheckBox_Record_FileSave->setChecked(true);
    Main->CheckBox_Record_Activation->setChecked(true);
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].Caption, "app_test");
    Run(60);
    // The input is opened before the output and is not taken back when the output refuses, so a
    // recording goes on without playback.
    EXPECT_EQ(virtualaudio::OpenInputs(), 1);
    EXPECT_EQ(virtualaudio::OpenOutputs(), 0);
    EXPECT_TRUE(Unlocked());
    EXPECT_TRUE(virtualaudio::Played().empty());

    // The input is open: it keeps its format while the list shows the new item.
    Main->ComboBox_Record_AudioFormat->setCurrentIndex(0);
    // The handler is called directly here, not from a widget's event, and Guarded turns the error
    // it raises into the box that is checked next.
    Guarded([] { Main->ComboBox_Record_AudioFormatChange(nullptr); });
    ASSERT_EQ(boxes.size(), 2u);
    EXPECT_EQ(boxes[1].Text, "Audio format cannot be changed while device is open.");
    EXPECT_EQ(Main->Redirector->AudioIn()->PCMFormat(), Mono16bit8000Hz);

    virtualaudio::ClearFailures();
    Main->CheckBox_Record_Activation->setChecked(false);
    Run(60);
    EXPECT_EQ(virtualaudio::OpenInputs(), 0);
    WaveFile w = ParseWave(ReadFile(take));
    EXPECT_TRUE(w.complete);
    EXPECT_GT(w.dataSize, 0u);
    EXPECT_EQ(boxes.size(), 2u);
}

TEST_F(MainFormTest, UncheckingActiveDetachesTheStreamEvenAfterSaveAudioWasUnchecked) {
    // The output refuses: the set stays unlocked while the input records, so "Save Audio" can
    // be unchecked before "Active" is.
    fs::path take = work / "left.wav";
    virtualaudio::FailCall("waveOutOpen", WAVERR_BADFORMAT);
    Create();
    Main->Edit_Record_Filename->setText(QString::fromStdString(take.string()));
    Main->CheckBox_Record_FileSave->setChecked(true);
    Main->CheckBox_Record_Activation->setChecked(true);
    Run(60);
    ASSERT_TRUE(Unlocked());
    ASSERT_NE(Main->Redirector->GetStream(), nullptr);
    Main->CheckBox_Record_FileSave->setChecked(false);
    virtualaudio::ClearFailures();
    Main->CheckBox_Record_Activation->setChecked(false);
    // Whether a stream has to be let go depends on the redirector still having one, not on the
    // state of "Save Audio".
    EXPECT_EQ(Main->Redirector->GetStream(), nullptr);
    WaveFile w = ParseWave(ReadFile(take));
    EXPECT_TRUE(w.complete);
    EXPECT_GT(w.dataSize, 0u);

    // The next run without "Save Audio" leaves that file alone.
    Run(60);
    // Taken after the devices have closed, to be compared byte for byte once another run has
    // ended.
    const std::string kept = ReadFile(take);
    EXPECT_EQ(boxes.size(), 1u);
    Main->CheckBox_Record_Activation->setChecked(true);
    EXPECT_EQ(boxes.size(), 1u);
    Run(60);
    EXPECT_TRUE(Locked());
    Run(60);
    Main->CheckBox_Record_Activation->setChecked(false);
    Run(60);
    EXPECT_EQ(ReadFile(take), kept);
    EXPECT_EQ(boxes.size(), 1u) << (boxes.empty() ? "" : boxes.back().Text);  // the output's refusal only
}

// How many of this process's open files are the given one.
int OpenHandlesOn(const fs::path& file) {
    int n = 0;
    std::error_code ec;
    for (const auto& fd : fs::directory_iterator("/proc/self/fd", ec)) {
        fs::path target = fs::read_symlink(fd.path(), ec);
        // A descriptor whose link cannot be read, for instance one closed in the meantime, is
        // passed over.
        if (!ec && target == fs::absolute(file)) ++n;
    }
    return n;
}

TEST_F(MainFormTest, AStreamLeftByAFailedStopIsClosedWhenTheNextRecordingReplacesIt) {
    fs::path first = work / "first.wav", second = work / "second.wav";
    Create();
    Main->Edit_Record_Filename->setText(QString::fromStdString(first.string()));
    Main->CheckBox_Record_FileSave->setChecked(true);
    Main->CheckBox_Record_Activation->setChecked(true);
    Run(60);
    ASSERT_TRUE(Locked());
    // The output's reset fails: the switching off raises before the stream is taken back.
    virtualaudio::FailCall("waveOutReset", MMSYSERR_ERROR);
    Main->CheckBox_Record_Activation->setChecked(false);
    // Cleared at once, so that the rest of the closing and the next recording work normally.
    virtualaudio::ClearFailures();
    Run(100);
    ASSERT_EQ(boxes.size(), 1u);
    ASSERT_NE(Main->Redirector->GetStream(), nullptr);
    // Shows the starting point of the test: the stop failed and the first file is still held open.
    ASSERT_EQ(OpenHandlesOn(first), 1);

    Main->Edit_Record_Filename->setText(QString::fromStdString(second.string()));
    Main->CheckBox_Record_Activation->setChecked(true);
    // Checked straight after the start: putting the new stream in place closes the old one, which
    // also completes the first file.
    EXPECT_EQ(OpenHandlesOn(first), 0);
    EXPECT_TRUE(ParseWave(ReadFile(first)).complete);
    Run(60);
    Main->CheckBox_Record_Activation->setChecked(false);
    Run(60);
    EXPECT_TRUE(ParseWave(ReadFile(second)).complete);
    EXPECT_EQ(OpenHandlesOn(second), 0);
    EXPECT_EQ(boxes.size(), 1u);
}

TEST_F(MainFormTest, SliderSetsTheDelayLabelAndBufferLength) {
    Create();
    Main->TrackBar_Record->setValue(250);
    EXPECT_EQ(Main->Label_Record_Delay->text().toStdString(), "Delay (250):");
    EXPECT_EQ(Main->Redirector->GetBufferLength(), 250);
    // The label keeps its right edge as it grows.
    Main->TrackBar_Record->setValue(5000);
    // 113 is the label's left edge in the design and 66 its width. QRect::right() is left + width
    // - 1, here 178, so a longer text has to move the left edge.
    EXPECT_EQ(Main->Label_Record_Delay->geometry().right(), 113 + 66 - 1);
}

TEST_F(MainFormTest, AboutSwapsThePanels) {
    Create();
    Main->BTN_About->click();
    EXPECT_TRUE(Main->Panel_PLIMO->isHidden());
    EXPECT_TRUE(Main->Panel_Record->isHidden());
    EXPECT_FALSE(Main->Panel_About->isHidden());
    // The same button brings the two panels back.
    Main->BTN_About->click();
    EXPECT_FALSE(Main->Panel_PLIMO->isHidden());
    EXPECT_FALSE(Main->Panel_Record->isHidden());
    EXPECT_TRUE(Main->Panel_About->isHidden());
}

TEST_F(MainFormTest, ClosingWhileRecordingWritesSettingsThenCompletesTheFile) {
    fs::path take = work / "exit.wav";
    Create();
    Main->Edit_Record_Filename->setText(QString::fromStdString(take.string()));
    Main->CheckBox_Record_FileSave->setChecked(true);
    Main->CheckBox_Record_Activation->setChecked(true);
    Run(100);
    ASSERT_TRUE(Locked());
    Main->SpinEdit_PLIMO->SetValue(66);
    Close();
    EXPECT_EQ(ReadFile(ini), "[General]\nPLIMO_PLIMO=66\nRecord_Delay=10\n");
    // The close handler writes the settings but does not end the recording, so the sizes in the
    // file's header do not fit yet.
    EXPECT_FALSE(ParseWave(ReadFile(take)).complete);  // still recording until the form goes
    // Deleting the form stops the devices and completes the file by itself; no Run follows, so
    // nothing may be left to later notifications.
    Destroy();
    WaveFile w = ParseWave(ReadFile(take));
    EXPECT_TRUE(w.complete);
    EXPECT_GT(w.dataSize, 0u);
    EXPECT_EQ(virtualaudio::OpenInputs(), 0);
    EXPECT_EQ(virtualaudio::OpenOutputs(), 0);
    EXPECT_TRUE(boxes.empty());
}

}  // namespace
