// The main window: metronome panel, monitor and record panel, about panel, settings file.
#pragma once

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QSlider>
#include <QTextEdit>
#include <QToolButton>
#include <string>

#include "platform/gui/Controls.h"
#include "platform/gui/Dialogs.h"
#include "platform/gui/ExtCtrls.h"
#include "platform/gui/Forms.h"
#include "platform/gui/Graphics.h"
#include "platform/gui/Spin.h"
#include "platform/rtl/Classes.h"
#include "wave/WaveRedirector.h"

// The lamp image: a picture and the integer tag that holds the lamp phase.
class TImage : public QLabel {
public:
    explicit TImage(QWidget* parent) : QLabel(parent) { setAlignment(Qt::AlignLeft | Qt::AlignTop); }
    int Tag = 0;
    // Shows a copy of the bitmap, unstretched, see-through in its bottom-left colour.
    void Show(const TBitmap& Bitmap) { setPixmap(Bitmap.TransparentPixmap()); }
};

class TMain : public TForm {
public:
    TMain();
    ~TMain() override;
    void DoCreate() override;

    // Components, in the order of the form description.
    TPanel* Panel_PLIMO;
    QLabel* Label_Tittle_PLIMO;
    QLabel* Label_PLIMO;
    TSpinEdit* SpinEdit_PLIMO;
    TTimer Timer_PLIMO;
    TImage* Image_PLIMO;
    QToolButton* SpeedBtn_PLIMO_Play;
    QLabel* Label_PLIMO_Status;
    QLabel* Label_PLIMO_Counter;
    TShape* Shape_PLIMO_Splitter;
    QLabel* Label_PLIMO_Counter_Number;
    QLabel* Label_PLIMO_Timer;
    TTimer Timer_PLIMO_Timer;
    TImage* Image_PLIMO_Timer;
    TImage* Image_PLIMO_Status;
    TPanel* Panel_Record;
    QLabel* Label_Record_Tittle;
    QLabel* Label_Record_AudioFormat;
    QComboBox* ComboBox_Record_AudioFormat;
    QProgressBar* ProgressBar_Record_AudioLevel;
    QCheckBox* CheckBox_Record_Activation;
    QLabel* Label_Record_Filename;
    QLineEdit* Edit_Record_Filename;
    QCheckBox* CheckBox_Record_FileSave;
    QPushButton* BTN_Record_Filename;
    TAudioRedirector* Redirector;
    TSaveDialog SaveDialog;
    QSlider* TrackBar_Record;
    QLabel* Label_Record_Delay;
    QPushButton* BTN_About;
    TShape* Shape_Frame;
    TPanel* Panel_About;
    QTextEdit* RichEdit_About;

    // Event handlers bound by the form description.
    void FormCreate(TObject* Sender);
    void FormClose(TObject* Sender);
    void SpeedBtn_PLIMO_PlayClick(TObject* Sender);
    void Timer_PLIMOTimer(TObject* Sender);
    void Timer_PLIMO_TimerTimer(TObject* Sender);
    void CheckBox_Record_ActivationClick(TObject* Sender);
    void RedirectorActivate(TObject* Sender);
    void RedirectorDeactivate(TObject* Sender);
    void RedirectorAudioInLevel(TObject* Sender, LONG Level);
    void ComboBox_Record_AudioFormatChange(TObject* Sender);
    void CheckBox_Record_FileSaveClick(TObject* Sender);
    void BTN_Record_FilenameClick(TObject* Sender);
    void TrackBar_RecordChange(TObject* Sender);
    void BTN_AboutClick(TObject* Sender);

    // What the program sets as the class library would: check boxes run their click handler
    // on every change of state, the slider its change handler on every change of position.
    void SetChecked(QCheckBox* Box, bool Checked);
    void SetPosition(QSlider* Slider, int Position);
    // The list's item index as the class library reports it: the selected item, or the item
    // whose text was typed, or -1.
    int ItemIndex() const;

    const std::string& DataPath() const { return FDataPath; }
    const TBitmap& LampOn() const { return *FLampOn; }
    const TBitmap& LampOff() const { return *FLampOff; }

protected:
    void DoClose() override;

private:
    // The constructor's parts, in the order that gives the widgets their stacking and focus order.
    void BuildWindow();
    void BuildMetronomePanel();
    void BuildRecordPanel();
    void BuildRedirector();
    void BuildAbout();
    void SetTabOrder();
    void LoadPictures();
    void BindEvents();

    void InitializeApplication();
    void FillAudioFormats();
    void FinalizeApplication();
    void ActivateMetronome();
    void ReadyClick();
    void DeactivateMetronome();
    void LoadPlayGlyph(const std::string& FileName);
    void SetCounterText(const QString& Text);
    void SetClockText(const QString& Text);
    void SetDelayText(const QString& Text);

    std::string FDataPath;
    std::string FBeepFile;
    std::string FIniFile;
    TBitmap* FLampOn = nullptr;
    TBitmap* FLampOff = nullptr;
    int FSeconds = 0;
    TMemoryStream* FBeepStream = nullptr;
};

extern TMain* Main;
