/*
 * Builds the main window and joins a metronome and an audio monitor and recorder to it. The
 * constructor makes the widgets and the redirector and connects the signals last; FormCreate then
 * sets the paths, loads the lamps and settings and fills the format list, and FormClose writes the
 * settings back. The beat timer fires twice a beat and drives the lamp, the counter and the click,
 * while a second timer drives the clock. For recording, the "Active" box is the switch: its
 * handler attaches a file stream and starts or stops the redirector, whose callbacks bring the box
 * and the locked controls back into step.
 */
#include "app/Unit_Main.h"

#include <QApplication>
#include <QFont>
#include <QTextBlock>
#include <QTextCursor>
#include <cstdlib>
#include <filesystem>
#include <pwd.h>
#include <unistd.h>

#include "platform/rtl/IniFiles.h"
#include "platform/winmm/WaveExtensions.h"
#include "platform/winmm/WaveAudio.h"
#include "wave/WaveUtils.h"

TMain* Main = nullptr;

namespace {

const char* const SFailedInit = "Failde to initialize application!";
const char* const SFailedTerminate = "Error raised while terminating application.";
const char* const SOperationRaised = "Operation raised an error!";
const char* const SOperationFailed = "Operation failed.";

// The size is in pixels, not points, so the text keeps fitting the fixed pixel bounds whatever the
// screen's resolution setting.
QFont VerdanaFont(int pixelHeight, bool bold = false) {
    QFont f("Verdana");
    f.setPixelSize(pixelHeight);
    f.setBold(bold);
    return f;
}

// Works on a copy of the widget's own palette, so the colours of the other roles stay as they
// were.
void SetFontColour(QWidget* w, const QColor& c) {
    QPalette p = w->palette();
    p.setColor(QPalette::WindowText, c);
    p.setColor(QPalette::Text, c);
    w->setPalette(p);
}

// The parent owns the label, so nothing here deletes it, and the bounds count from the parent's
// top left corner.
QLabel* MakeLabel(QWidget* parent, const char* name, QRect bounds, const QString& caption) {
    auto* l = new QLabel(caption, parent);
    l->setObjectName(name);
    l->setGeometry(bounds);
    l->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    return l;
}

// Returns the pointer with its own type, so a widget can be made, named and placed in one
// expression and still be stored in its typed member.
template <class W>
W* Named(W* w, const char* name, QRect bounds) {
    w->setObjectName(name);
    w->setGeometry(bounds);
    return w;
}

// Where the settings live: beside the data where that folder can be written (a build tree),
// otherwise (an installed copy, whose data folder belongs to root) in the user's own
// configuration folder, $XDG_CONFIG_HOME/PLIMO/ or ~/.config/PLIMO/.
std::string SettingsFolder(const std::string& DataPath) {
    // DataPath must already end in a slash, because the caller appends the file name directly to
    // whichever folder comes back. A folder that does not exist fails this test too and leads to
    // the user's folder.
    if (::access(DataPath.c_str(), W_OK) == 0) return DataPath;
    std::string base;
    const char* config = std::getenv("XDG_CONFIG_HOME");
    // Only an absolute path counts, as the XDG convention asks: a value such as "conf" is passed
    // over and the home folder is used.
    if (config && config[0] == '/') {
        base = config;
    } else {
        const char* home = std::getenv("HOME");
        // An unset or empty HOME falls back to the user's password entry. Without an entry the
        // base stays empty and the result is "/.config/PLIMO/".
        if (!home || !*home) {
            const passwd* user = ::getpwuid(::getuid());
            home = user ? user->pw_dir : "";
        }
        base = std::string(home) + "/.config";
    }
    return base + "/PLIMO/";
}

// The folder of the executable file, without a final separator: the caller adds it.
std::string ExecutableFolder() {
    std::error_code ec;
    // With the error code passed in, a failed read gives an empty path instead of an exception.
    // The folder is then empty and the caller turns it into "/".
    std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    std::string folder = exe.parent_path().string();
    return folder;
}

}  // namespace

// The order matters: the tab order and the pictures need widgets that exist, and the events are
// bound last so that the starting values set by the builders run no handler.
TMain::TMain() {
    BuildWindow();
    BuildMetronomePanel();
    BuildRecordPanel();
    BuildRedirector();
    BuildAbout();
    SetTabOrder();
    LoadPictures();
    BindEvents();
}

// Tool-window border, fixed size, white, the form's font; the frame first, so that everything
// else lies above it.
void TMain::BuildWindow() {
    setObjectName("Main");
    setWindowTitle("Plimovar (PLIMO)");
    setWindowFlags(Qt::Window | Qt::Tool | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                   Qt::WindowCloseButtonHint);
    setFixedSize(718, 263);
    setAutoFillBackground(true);
    QPalette pal = palette();
    pal.setColor(QPalette::Window, clWhite);
    pal.setColor(QPalette::WindowText, clBlack);
    setPalette(pal);
    setFont(VerdanaFont(11));

    Shape_Frame = Named(new TShape(this, clBlue, true), "Shape_Frame", {0, 0, 718, 263});
}

// The metronome's panel on the left, with its two timers.
void TMain::BuildMetronomePanel() {
    Panel_PLIMO = Named(new TPanel(this), "Panel_PLIMO", {20, 26, 233, 185});
    Label_Tittle_PLIMO = MakeLabel(Panel_PLIMO, "Label_Tittle_PLIMO", {2, 2, 229, 14}, "*PLIMO*");
    Label_Tittle_PLIMO->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
    Label_Tittle_PLIMO->setFont(VerdanaFont(12, true));
    SetFontColour(Label_Tittle_PLIMO, clBlue);
    Label_PLIMO = MakeLabel(Panel_PLIMO, "Label_PLIMO", {24, 48, 120, 13}, "Enter the plimo here: ");
    SpinEdit_PLIMO = Named(new TSpinEdit(Panel_PLIMO), "SpinEdit_PLIMO", {144, 46, 65, 22});
    SpinEdit_PLIMO->SetValue(80);
    Timer_PLIMO.SetEnabled(false);
    // Only a starting value: ActivateMetronome works out the real interval from the tempo before
    // it enables the timer.
    Timer_PLIMO.SetInterval(60000);
    Image_PLIMO = Named(new TImage(Panel_PLIMO), "Image_PLIMO", {32, 137, 15, 16});
    // The tag is the lamp's phase. At -1 the lamp is dark and the next tick lights it and sounds
    // the click; at 1 it is lit and the next tick only darkens it.
    Image_PLIMO->Tag = -1;
    SpeedBtn_PLIMO_Play = Named(new QToolButton(Panel_PLIMO), "SpeedBtn_PLIMO_Play", {24, 70, 33, 33});
    SpeedBtn_PLIMO_Play->setAutoRaise(true);
    SpeedBtn_PLIMO_Play->setIconSize({16, 16});
    SpeedBtn_PLIMO_Play->setFocusPolicy(Qt::NoFocus);
    Label_PLIMO_Status = MakeLabel(Panel_PLIMO, "Label_PLIMO_Status", {53, 123, 76, 13}, "Not Activated");
    Label_PLIMO_Counter = MakeLabel(Panel_PLIMO, "Label_PLIMO_Counter", {53, 140, 55, 13}, "Counter: ");
    Shape_PLIMO_Splitter = Named(new TShape(Panel_PLIMO, clGray, false), "Shape_PLIMO_Splitter", {16, 112, 210, 1});
    Label_PLIMO_Counter_Number = MakeLabel(Panel_PLIMO, "Label_PLIMO_Counter_Number", {107, 140, 7, 13}, "0");
    Label_PLIMO_Timer = MakeLabel(Panel_PLIMO, "Label_PLIMO_Timer", {53, 158, 39, 13}, "0:0':0\"");
    for (QLabel* l : {Label_PLIMO_Status, Label_PLIMO_Counter, Label_PLIMO_Counter_Number, Label_PLIMO_Timer}) {
        l->setFont(VerdanaFont(11));
        SetFontColour(l, clGray);
    }
    // Comes after the font is set, because the label's width is taken from its size hint.
    SetCounterText("0");
    Timer_PLIMO_Timer.SetEnabled(false);
    Timer_PLIMO_Timer.SetInterval(1000);
    Image_PLIMO_Timer = Named(new TImage(Panel_PLIMO), "Image_PLIMO_Timer", {32, 156, 16, 16});
    Image_PLIMO_Status = Named(new TImage(Panel_PLIMO), "Image_PLIMO_Status", {32, 122, 15, 16});
}

// The monitor and recorder's panel on the right.
void TMain::BuildRecordPanel() {
    Panel_Record = Named(new TPanel(this), "Panel_Record", {260, 26, 433, 185});
    Label_Record_Tittle = MakeLabel(Panel_Record, "Label_Record_Tittle", {2, 2, 429, 14}, "*RECORD*");
    Label_Record_Tittle->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
    Label_Record_Tittle->setFont(VerdanaFont(12, true));
    SetFontColour(Label_Record_Tittle, clBlue);
    Label_Record_AudioFormat =
        MakeLabel(Panel_Record, "Label_Record_AudioFormat", {24, 48, 159, 13}, "Choose your audio format: ");
    ComboBox_Record_AudioFormat =
        Named(new QComboBox(Panel_Record), "ComboBox_Record_AudioFormat", {184, 46, 201, 21});
    ComboBox_Record_AudioFormat->setEditable(true);
    // Typed text must not become a new row: the row number plus one is used as the format number,
    // so an added row would have no format behind it.
    ComboBox_Record_AudioFormat->setInsertPolicy(QComboBox::NoInsert);
    ComboBox_Record_AudioFormat->setMaxVisibleItems(8);
    ProgressBar_Record_AudioLevel =
        Named(new QProgressBar(Panel_Record), "ProgressBar_Record_AudioLevel", {401, 44, 17, 115});
    ProgressBar_Record_AudioLevel->setOrientation(Qt::Vertical);
    ProgressBar_Record_AudioLevel->setRange(0, 100);
    ProgressBar_Record_AudioLevel->setValue(0);
    ProgressBar_Record_AudioLevel->setTextVisible(false);
    CheckBox_Record_Activation =
        Named(new QCheckBox("Active", Panel_Record), "CheckBox_Record_Activation", {24, 96, 65, 17});
    Label_Record_Filename = MakeLabel(Panel_Record, "Label_Record_Filename", {24, 120, 103, 13}, "Output File Name:");
    Edit_Record_Filename = Named(new QLineEdit(Panel_Record), "Edit_Record_Filename", {24, 136, 333, 21});
    CheckBox_Record_FileSave =
        Named(new QCheckBox("Save Audio", Panel_Record), "CheckBox_Record_FileSave", {24, 160, 97, 17});
    BTN_Record_Filename = Named(new QPushButton("...", Panel_Record), "BTN_Record_Filename", {362, 133, 25, 25});
    TrackBar_Record = Named(new QSlider(Qt::Horizontal, Panel_Record), "TrackBar_Record", {180, 72, 209, 33});
    // The upper end has to fit the WORD that TrackBar_RecordChange passes to the redirector.
    TrackBar_Record->setRange(10, 5000);
    TrackBar_Record->setValue(10);
    TrackBar_Record->setTickInterval(100);
    TrackBar_Record->setTickPosition(QSlider::TicksBelow);
    Label_Record_Delay = MakeLabel(Panel_Record, "Label_Record_Delay", {113, 78, 66, 13}, "Delay (10):");
    Label_Record_Delay->setAlignment(Qt::AlignRight | Qt::AlignTop);
    SetDelayText("Delay (10):");
}

void TMain::BuildRedirector() {
    Redirector = new TAudioRedirector(nullptr);
    Redirector->SetName("Redirector");
    // The same as the slider's starting value. The slider's handler is not connected yet, so the
    // two agree only because both are set to 10 by hand.
    Redirector->SetBufferLength(10);
    Redirector->SetBufferCount(1);
    Redirector->OnActivate = [this](TObject* Sender) { RedirectorActivate(Sender); };
    Redirector->OnDeactivate = [this](TObject* Sender) { RedirectorDeactivate(Sender); };
    Redirector->AudioIn()->OnLevel = [this](TObject* Sender, LONG Level) { RedirectorAudioInLevel(Sender, Level); };

    SaveDialog.Title = "Record Sound To";
    SaveDialog.Filter = "Wave Files (*.wav)|*.wav|All Files (*.*)|*.*";
    SaveDialog.DefaultExt = "wav";
    SaveDialog.FileName = "Sample";
}

// The About button and the panel it shows over the other two.
void TMain::BuildAbout() {
    BTN_About = Named(new QPushButton("About...", this), "BTN_About", {596, 218, 99, 25});
    BTN_About->setIconSize({18, 18});

    Panel_About = Named(new TPanel(this), "Panel_About", {30, 37, 653, 167});
    // Starts hidden while the other two panels start shown. BTN_AboutClick only flips each panel's
    // state, so it depends on this opposite start.
    Panel_About->hide();
    RichEdit_About = Named(new QTextEdit(Panel_About), "RichEdit_About", {2, 2, 649, 163});
    RichEdit_About->setReadOnly(true);
    RichEdit_About->setPlainText(
        "\nProgram: PLIMO\n\nAuthor: The PLIMO developers\n\nEMail: plimo@example.org\n\n");
    {
        // Selects the whole document so that every paragraph is centred; the merge changes the
        // alignment and leaves the other block settings alone.
        QTextCursor c(RichEdit_About->document());
        c.select(QTextCursor::Document);
        QTextBlockFormat centred;
        centred.setAlignment(Qt::AlignHCenter);
        c.mergeBlockFormat(centred);
    }
}

// Tab order within each parent, as the form description sets it.
void TMain::SetTabOrder() {
    // Each call places its second widget directly after its first, so the calls form a chain and
    // must run from front to back. The play button is left out because it takes no focus.
    setTabOrder(SpinEdit_PLIMO, ComboBox_Record_AudioFormat);
    setTabOrder(ComboBox_Record_AudioFormat, CheckBox_Record_Activation);
    setTabOrder(CheckBox_Record_Activation, Edit_Record_Filename);
    setTabOrder(Edit_Record_Filename, CheckBox_Record_FileSave);
    setTabOrder(CheckBox_Record_FileSave, BTN_Record_Filename);
    setTabOrder(BTN_Record_Filename, TrackBar_Record);
    setTabOrder(TrackBar_Record, BTN_About);
}

// The built-in pictures.
void TMain::LoadPictures() {
    // One bitmap serves for all the pictures: each widget is given its own pixmap or icon before
    // the next load replaces the contents.
    TBitmap picture;
    picture.LoadFromResource(":/builtin/Image_PLIMO.bmp");
    Image_PLIMO->Show(picture);
    picture.LoadFromResource(":/builtin/Image_PLIMO_Timer.bmp");
    Image_PLIMO_Timer->Show(picture);
    picture.LoadFromResource(":/builtin/Image_PLIMO_Status.bmp");
    Image_PLIMO_Status->Show(picture);
    picture.LoadFromResource(":/builtin/SpeedBtn_PLIMO_Play.bmp");
    SpeedBtn_PLIMO_Play->setIcon(GlyphIcon(picture, 2));
    picture.LoadFromResource(":/builtin/BTN_About.bmp");
    BTN_About->setIcon(GlyphIcon(picture, 2));
}

// What the user does runs through the class library's dispatch, whose exception box catches
// what a handler lets escape.
void TMain::BindEvents() {
    Timer_PLIMO.SetOnTimer([this] { Timer_PLIMOTimer(nullptr); });
    Timer_PLIMO_Timer.SetOnTimer([this] { Timer_PLIMO_TimerTimer(nullptr); });
    QObject::connect(SpeedBtn_PLIMO_Play, &QToolButton::clicked,
                     [this] { Guarded([this] { SpeedBtn_PLIMO_PlayClick(nullptr); }); });
    // This signal also fires when code changes the box, which is why SetChecked blocks it and
    // calls the handler itself. The same holds for the slider and SetPosition.
    QObject::connect(CheckBox_Record_Activation, &QCheckBox::toggled,
                     [this] { Guarded([this] { CheckBox_Record_ActivationClick(nullptr); }); });
    QObject::connect(CheckBox_Record_FileSave, &QCheckBox::toggled,
                     [this] { Guarded([this] { CheckBox_Record_FileSaveClick(nullptr); }); });
    // Qt sends this signal, and textEdited below, only for what the user does. Between them they
    // cover picking a row and typing a text.
    QObject::connect(ComboBox_Record_AudioFormat, &QComboBox::activated,
                     [this] { Guarded([this] { ComboBox_Record_AudioFormatChange(nullptr); }); });
    QObject::connect(ComboBox_Record_AudioFormat->lineEdit(), &QLineEdit::textEdited,
                     [this] { Guarded([this] { ComboBox_Record_AudioFormatChange(nullptr); }); });
    QObject::connect(BTN_Record_Filename, &QPushButton::clicked,
                     [this] { Guarded([this] { BTN_Record_FilenameClick(nullptr); }); });
    QObject::connect(TrackBar_Record, &QSlider::valueChanged,
                     [this] { Guarded([this] { TrackBar_RecordChange(nullptr); }); });
    QObject::connect(BTN_About, &QPushButton::clicked, [this] { Guarded([this] { BTN_AboutClick(nullptr); }); });
}

TMain::~TMain() {
    // The redirector's destruction switches the devices off and completes a recording; the
    // stream that was still attached is ours to release afterwards.
    TStream* attached = Redirector->GetStream();
    // Goes before the widgets, which live until the base class is destroyed, so a callback made
    // while the devices are switched off still finds them. The stream pointer has to be fetched
    // before this line.
    TComponent::FreeAndNil(Redirector);
    delete attached;
    delete FBeepStream;
    delete FLampOn;
    delete FLampOff;
    if (Main == this) Main = nullptr;
}

void TMain::DoCreate() { FormCreate(nullptr); }
void TMain::DoClose() { FormClose(nullptr); }

// Returning when nothing changes is what ends the circle between box and redirector: the click
// handler starts the redirector, RedirectorActivate asks for a checked box, and the box is checked
// already. The handler is called directly, outside Guarded, so an exception from it reaches the
// caller.
void TMain::SetChecked(QCheckBox* Box, bool Checked) {
    if (Box->isChecked() == Checked) return;
    {
        QSignalBlocker block(Box);
        Box->setChecked(Checked);
    }
    if (Box == CheckBox_Record_Activation) CheckBox_Record_ActivationClick(nullptr);
    else if (Box == CheckBox_Record_FileSave) CheckBox_Record_FileSaveClick(nullptr);
}

void TMain::SetPosition(QSlider* Slider, int Position) {
    int old = Slider->value();
    {
        QSignalBlocker block(Slider);
        Slider->setValue(Position);  // clamps to the range
    }
    // Compares the value after clamping. With the slider at 10, a request for 3 is clamped to 10
    // and runs nothing, while 6000 becomes 5000 and runs the handler.
    if (Slider->value() != old) TrackBar_RecordChange(nullptr);
}

int TMain::ItemIndex() const {
    QComboBox* list = ComboBox_Record_AudioFormat;
    int index = list->currentIndex();
    // While the user types in an editable box, the current index can still be that of the row
    // chosen before, so it counts only if its text matches. Otherwise the whole text is looked up
    // without regard to case, and -1 means no row has it.
    if (index >= 0 && list->itemText(index) == list->currentText()) return index;
    return list->findText(list->currentText(), Qt::MatchFixedString);
}

void TMain::SetCounterText(const QString& Text) {
    Label_PLIMO_Counter_Number->setText(Text);
    // The label grows with its text.
    Label_PLIMO_Counter_Number->resize(std::max(7, Label_PLIMO_Counter_Number->sizeHint().width()), 13);
}

void TMain::SetClockText(const QString& Text) {
    // Grows with its text too: a clock past the first hour would be cut otherwise.
    Label_PLIMO_Timer->setText(Text);
    Label_PLIMO_Timer->resize(std::max(39, Label_PLIMO_Timer->sizeHint().width()), 13);
}

void TMain::SetDelayText(const QString& Text) {
    // Right-aligned and sized to its text, so it grows to the left.
    const int right = 113 + 66;
    Label_Record_Delay->setText(Text);
    // The right edge stays at 179: a text 80 pixels wide gives x = 99 and a width of 80, and a
    // text narrower than 66 keeps the original bounds.
    int w = std::max(66, Label_Record_Delay->sizeHint().width());
    Label_Record_Delay->setGeometry(right - w, 78, w, 13);
}

// ---------------------------------------------------------------------------------------------
// Start-up, settings and shut-down

void TMain::FormCreate(TObject*) {
    // Must come before the messages are processed, because a click handled there may already need
    // the data path and the lamp pictures.
    InitializeApplication();
    Application->ProcessMessages();
    FillAudioFormats();
}

void TMain::FormClose(TObject*) { FinalizeApplication(); }

void TMain::InitializeApplication() {
    try {
        FDataPath = ExecutableFolder();
        // The rest of the code relies on this path ending in a slash. Adding one only where it is
        // missing keeps a program in the root folder from getting two.
        if (FDataPath.empty() || FDataPath.back() != '/') FDataPath += '/';
        FDataPath += "Application Data/";
        // Needs the finished FDataPath, since SettingsFolder tests that very folder for write
        // access.
        FIniFile = SettingsFolder(FDataPath) + "Configurations.ini";
        FBeepFile = FDataPath + "PLIMO_Beep.wav";
        FSeconds = 0;
        // Stored in the member before the file is loaded, so the destructor still frees the bitmap
        // if loading throws.
        FLampOn = new TBitmap;
        FLampOn->LoadFromFile(FDataPath + "GreenLight_On.bmp");
        FLampOff = new TBitmap;
        FLampOff->LoadFromFile(FDataPath + "GreenLight_Off.bmp");
        TIniFile ini(FIniFile);
        SpinEdit_PLIMO->SetValue(ini.ReadInteger("General", "PLIMO_PLIMO", 80));
        // A stored delay other than 10 runs the change handler, which updates the label and hands
        // the length to the redirector. A stored 10 runs nothing, and nothing is needed, as both
        // already hold 10.
        SetPosition(TrackBar_Record, ini.ReadInteger("General", "Record_Delay", 10));
    } catch (...) {
        MessageDlg(SFailedInit, TMsgDlgType::mtError, TMsgDlgBtn::mbOK, 0);
        Application->Halt();
    }
}

void TMain::FillAudioFormats() {
    // The rows must follow the enum's order without gaps, because the selection below and the
    // change handler both take the row to be the format number minus one.
    for (int i = Mono8Bit8000Hz; i <= Stereo16bit48000Hz; ++i) {
        WAVEFORMATEX format{};
        FillPCMFormat(&format, static_cast<TPCMFormat>(i));
        ComboBox_Record_AudioFormat->addItem(QString::fromStdString(DescribeWaveFormat(&format)));
    }
    {
        // Selecting from code runs no change handler.
        QSignalBlocker block(ComboBox_Record_AudioFormat);
        // A format number of 0 would give -1 here, which Qt treats as no selection.
        ComboBox_Record_AudioFormat->setCurrentIndex(static_cast<int>(Redirector->AudioIn()->PCMFormat()) - 1);
    }
    Redirector->AudioIn()->OnLevel = [this](TObject* Sender, LONG Level) { RedirectorAudioInLevel(Sender, Level); };
}

void TMain::FinalizeApplication() {
    try {
        // Set only if a tick failed before it released its buffer. The pointer is cleared because
        // the destructor deletes it again.
        if (FBeepStream) {
            delete FBeepStream;
            FBeepStream = nullptr;
        }
        // The user's configuration folder may not exist yet; the data folder is never made.
        const std::filesystem::path settings(FIniFile);
        // Both sides drop what follows the last slash: ".../Application Data/" and
        // ".../Application Data/Configurations.ini" both give ".../Application Data". They are
        // equal when the settings lie beside the data, and then no folder is made.
        if (settings.parent_path() != std::filesystem::path(FDataPath).parent_path())
            std::filesystem::create_directories(settings.parent_path());
        TIniFile ini(FIniFile);
        ini.WriteInteger("General", "PLIMO_PLIMO", SpinEdit_PLIMO->Value());
        ini.WriteInteger("General", "Record_Delay", TrackBar_Record->value());
    } catch (...) {
        MessageDlg(SFailedTerminate, TMsgDlgType::mtError, TMsgDlgBtn::mbOK, 0);
    }
}

// ---------------------------------------------------------------------------------------------
// Metronome

void TMain::LoadPlayGlyph(const std::string& FileName) {
    // The file is loaded before the button is touched, so the old icon stays if loading throws.
    TBitmap glyph;
    glyph.LoadFromFile(FileName);
    SpeedBtn_PLIMO_Play->setIcon(GlyphIcon(glyph, 2));
}

void TMain::SpeedBtn_PLIMO_PlayClick(TObject*) {
    // The beat timer's enabled state is the only record of whether the metronome runs, so this
    // button and the failure paths cannot disagree about it.
    if (!Timer_PLIMO.Enabled()) {
        ActivateMetronome();
    } else {
        DeactivateMetronome();
        Image_PLIMO->Show(*FLampOff);
    }
}

void TMain::ActivateMetronome() {
    try {
        int tempo = SpinEdit_PLIMO->Value();
        // Integer division by zero is a catchable error here, as on the original platform.
        if (tempo == 0) throw EDivByZero(SDivByZero);
        // The interval is half a beat, because one tick lights the lamp and the next darkens it.
        // Tempo 80 gives 60000 / 80 = 750 and then 375 ms, so a click falls every 750 ms. Both
        // divisions drop the remainder: tempo 7 gives 8571 and then 4285.
        Timer_PLIMO.SetInterval(static_cast<DWORD>((60000 / tempo) / 2));
        LoadPlayGlyph(FDataPath + "Stop.bmp");
        SetFontColour(Label_PLIMO_Status, clGreen);
        Label_PLIMO_Status->setText("Activated");
        FSeconds = 0;
        SetCounterText("0");
        // The clicks are beats two ticks apart; a half-beat beyond tempo 1's never ticks.
        sndSetSoundPeriod(Timer_PLIMO.Interval() <= 30000 ? Timer_PLIMO.Interval() * 2000 : 0);
        ReadyClick();
        // The timers start last, so the interval, the counter and the click are in place before
        // the first tick, which comes half a beat later.
        Timer_PLIMO.SetEnabled(true);
        Timer_PLIMO_Timer.SetEnabled(true);
    } catch (...) {
        // Stops the timers before the message appears, so that no beat goes on behind it.
        DeactivateMetronome();
        MessageDlg(SOperationRaised, TMsgDlgType::mtError, TMsgDlgBtn::mbOK, 0);
    }
}

// The sound server gets the click's stream going before the first beat, so that the first click
// falls on the beat like the ones after it. A click that cannot be read fails on its own tick.
void TMain::ReadyClick() {
    try {
        TMemoryStream click;
        TFileStream file(FBeepFile, fmOpenRead | fmShareDenyWrite);
        click.LoadFromStream(&file);
        sndReadySound(static_cast<LPCSTR>(click.Memory()), SND_MEMORY);
    } catch (...) {
    }
}

void TMain::DeactivateMetronome() {
    // Stands outside the try block so that the period is cleared even when the picture below
    // cannot be loaded.
    sndSetSoundPeriod(0);
    try {
        LoadPlayGlyph(FDataPath + "Play.bmp");
        SetFontColour(Label_PLIMO_Status, clGray);
        Label_PLIMO_Status->setText("Not Activated");
        Timer_PLIMO.SetEnabled(false);
        Timer_PLIMO_Timer.SetEnabled(false);
    } catch (...) {
        // A failed stop still halts the beat; the clock goes on.
        Timer_PLIMO.SetEnabled(false);
        MessageDlg(SOperationRaised, TMsgDlgType::mtError, TMsgDlgBtn::mbOK, 0);
    }
}

void TMain::Timer_PLIMOTimer(TObject*) {
    try {
        if (Image_PLIMO->Tag == -1) {
            // Changed before the messages are processed below: if the next tick is delivered in
            // there, it takes the dark branch instead of starting a second click inside this one.
            Image_PLIMO->Tag = 1;
            Image_PLIMO->Show(*FLampOn);
            // The lit lamp is painted before the click holds the thread.
            Image_PLIMO->repaint();
            Application->ProcessMessages();
            // The label itself holds the count: its text is read back, raised by one and written
            // again. It must therefore contain nothing but a number, or the conversion throws and
            // the metronome stops.
            SetCounterText(QString::number(StrToInt(Label_PLIMO_Counter_Number->text().toStdString()) + 1));
            // A buffer left by a failed tick goes before the next takes its place.
            delete FBeepStream;
            // Cleared before the allocation, so that if it throws, the member does not keep the
            // address of the deleted buffer.
            FBeepStream = nullptr;
            FBeepStream = new TMemoryStream;
            {
                TFileStream file(FBeepFile, fmOpenRead | fmShareDenyWrite);
                FBeepStream->LoadFromStream(&file);
            }
            // Without the asynchronous flag the call returns only when the sound has finished, so
            // the buffer can be deleted on the next line. Playing in the background would need the
            // buffer to live on.
            sndPlaySoundA(static_cast<LPCSTR>(FBeepStream->Memory()), SND_MEMORY);
            delete FBeepStream;
            FBeepStream = nullptr;
        } else {
            Image_PLIMO->Tag = -1;
            Image_PLIMO->Show(*FLampOff);
        }
    } catch (...) {
        DeactivateMetronome();
        MessageDlg(SOperationFailed, TMsgDlgType::mtError, TMsgDlgBtn::mbOK, 0);
    }
}

void TMain::Timer_PLIMO_TimerTimer(TObject*) {
    ++FSeconds;
    // The parts are not padded with zeros: 3725 seconds give 1 hour, 125 / 60 = 2 minutes and 5
    // seconds, shown as 1:2':5".
    SetClockText(QString("%1:%2':%3\"").arg(FSeconds / 3600).arg((FSeconds % 3600) / 60).arg(FSeconds % 60));
}

// ---------------------------------------------------------------------------------------------
// Monitor and record panel

void TMain::CheckBox_Record_ActivationClick(TObject*) {
    if (CheckBox_Record_Activation->isChecked() && CheckBox_Record_FileSave->isChecked()) {
        // Creating the file empties one that already has this name. If it cannot be created, the
        // exception leaves the handler before the redirector is started.
        auto* file = new TFileStream(Edit_Record_Filename->text().toStdString(), fmCreate);
        // One still attached (a switching off that raised kept it) is completed by the
        // replacement and is ours to close.
        TStream* previous = Redirector->GetStream();
        try {
            Redirector->SetStream(file);
        } catch (...) {
            delete file;
            throw;
        }
        delete previous;
    }
    // Comes after the stream is attached, so a recording has its file from the start, and before
    // the release below, so the devices are off when the file goes.
    Redirector->SetActive(CheckBox_Record_Activation->isChecked());
    if (!CheckBox_Record_Activation->isChecked()) {
        // Whatever "Save Audio" says now: a stream left attached would be emptied and written
        // over by the next start.
        if (TStream* stream = Redirector->GetStream()) {
            // Detached before it is deleted, so the redirector never holds a pointer to a freed
            // stream.
            Redirector->SetStream(nullptr);
            delete stream;
        }
    }
}

void TMain::RedirectorActivate(TObject*) {
    SetChecked(CheckBox_Record_Activation, true);
    // The format, the file, the save option and the delay stay fixed while the devices run. Each
    // control locked here has to be released in RedirectorDeactivate.
    ComboBox_Record_AudioFormat->setEnabled(false);
    // Read-only instead of disabled, so the name can still be selected and copied during a
    // recording.
    Edit_Record_Filename->setReadOnly(true);
    BTN_Record_Filename->setEnabled(false);
    CheckBox_Record_FileSave->setEnabled(false);
    TrackBar_Record->setEnabled(false);
}

void TMain::RedirectorDeactivate(TObject*) {
    // If the redirector stopped by itself, the box is still checked, and clearing it runs the
    // click handler, which also detaches and closes the recording's stream.
    SetChecked(CheckBox_Record_Activation, false);
    ComboBox_Record_AudioFormat->setEnabled(true);
    Edit_Record_Filename->setReadOnly(false);
    BTN_Record_Filename->setEnabled(true);
    CheckBox_Record_FileSave->setEnabled(true);
    TrackBar_Record->setEnabled(true);
}

// The bar runs from 0 to 100, and Qt ignores a value outside that range and leaves the bar where
// it was.
void TMain::RedirectorAudioInLevel(TObject*, LONG Level) { ProgressBar_Record_AudioLevel->setValue(Level); }

void TMain::ComboBox_Record_AudioFormatChange(TObject*) {
    // Row 3 selects format 4. A typed text that matches no row gives -1 and so format number 0.
    Redirector->AudioIn()->SetPCMFormat(static_cast<TPCMFormat>(static_cast<BYTE>(ItemIndex() + 1)));
}

void TMain::CheckBox_Record_FileSaveClick(TObject*) {
    // If the user cancels the dialog, the button's handler unchecks this box and so runs this
    // handler once more, which then does nothing.
    if (CheckBox_Record_FileSave->isChecked() && Edit_Record_Filename->text().isEmpty())
        BTN_Record_FilenameClick(nullptr);
}

void TMain::BTN_Record_FilenameClick(TObject*) {
    if (SaveDialog.Execute()) {
        Edit_Record_Filename->setText(QString::fromStdString(SaveDialog.FileName));
    } else if (Edit_Record_Filename->text().isEmpty()) {
        // Cancelling takes the check away only when there is no name to record to; an earlier name
        // stays usable.
        SetChecked(CheckBox_Record_FileSave, false);
    }
}

void TMain::TrackBar_RecordChange(TObject*) {
    SetDelayText("Delay (" + QString::number(TrackBar_Record->value()) + "):");
    Redirector->SetBufferLength(static_cast<WORD>(TrackBar_Record->value()));
}

void TMain::BTN_AboutClick(TObject*) {
    // isHidden reports the panel's own setting, not whether it can be seen on the screen, so the
    // flip is right even while the whole window is not shown.
    Panel_PLIMO->setVisible(Panel_PLIMO->isHidden());
    Panel_Record->setVisible(Panel_Record->isHidden());
    Panel_About->setVisible(Panel_About->isHidden());
}
