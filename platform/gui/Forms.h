// The class library's application object, forms and message boxes over Qt Widgets.
#pragma once

#include <QWidget>
#include <exception>
#include <functional>
#include <string>
#include <utility>

#include "platform/core/Types.h"
#include "platform/rtl/SysUtils.h"

// What a message box shows. Tests may take boxes through a hook instead of showing them.
enum class TMsgDlgType { mtWarning, mtError, mtInformation, mtConfirmation, mtCustom };
inline constexpr int mrOk = 1;
struct TMessageBoxInfo {
    std::string Caption;
    std::string Text;
    TMsgDlgType Type = TMsgDlgType::mtError;
    int Buttons = 1;  // every box of this program has the one button OK
};
using TMessageBoxHook = std::function<int(const TMessageBoxInfo&)>;
// While a hook is set, every box goes to it instead of the screen; the hook's result is the
// box's result. An empty hook shows boxes again.
void SetMessageBoxHook(TMessageBoxHook Hook);

// The error box: caption "Error", the error icon, the text and one OK button.
enum class TMsgDlgBtn { mbOK };
int MessageDlg(const std::string& Msg, TMsgDlgType DlgType, TMsgDlgBtn Buttons, int HelpCtx);

class TForm;

// The application's title for an executable's path: the file name without folder, cut at its
// first full stop, letters after the first in lower case.
std::string TitleFromFileName(const std::string& Path);

class TApplication {
public:
    // Makes the GUI thread's message queue and lets posts to it wake Qt's event loop, which
    // drains the queue with PeekMessage/DispatchMessage; the device layer's "Application Error"
    // box becomes a message box. Needs a QApplication.
    void Initialize();
    // The executable's name without folder, cut at its first full stop, letters after the
    // first in lower case ("PLIMO" gives "Plimo").
    const std::string& Title() const { return FTitle; }
    void SetTitle(std::string Title) { FTitle = std::move(Title); }

    // Runs Qt's pending events, then the messages waiting in the GUI thread's queue.
    void ProcessMessages();
    // Shows the exception in flight in the default exception box: its message, with a full
    // stop appended when the last character sorts after one, captioned with the title.
    void HandleException();
    void ShowException(const std::string& Message);

    // The first form created becomes the main form; closing it ends Run.
    template <class T>
    void CreateForm(T*& Reference);
    TForm* MainForm() const { return FMainForm; }
    // Shows the main form (centred on the desktop) and runs the loop until it closes.
    int Run();

    // Ends the program from inside a handler: CreateForm gives up the form it was building,
    // and Run does not start.
    [[noreturn]] void Halt();
    bool Terminated() const { return FTerminated; }

private:
    struct HaltSignal {};
    std::string FTitle;
    TForm* FMainForm = nullptr;
    bool FTerminated = false;
};
extern TApplication* Application;

// Runs a handler the way the class library's event dispatch does: whatever escapes it goes
// to the default exception box, and the program goes on.
template <class F>
void Guarded(F&& f) {
    try {
        std::forward<F>(f)();
    } catch (...) {
        if (Application) Application->HandleException();
    }
}

// A top-level window. Closing it asks OnClose (with caFree as the class library's default
// for the main form), then ends the application's loop when it is the main form.
class TForm : public QWidget {
public:
    explicit TForm(QWidget* parent = nullptr);

    // The create handler, once every component has been built.
    virtual void DoCreate() {}

protected:
    // The close handler, before the window goes.
    virtual void DoClose() {}
    void closeEvent(QCloseEvent* event) override;
};

template <class T>
void TApplication::CreateForm(T*& Reference) {
    // The reference is valid before the form's create handler runs.
    T* form = new T();
    Reference = form;
    if (!FMainForm) FMainForm = form;
    try {
        form->DoCreate();
    } catch (const HaltSignal&) {
        if (FMainForm == form) FMainForm = nullptr;
        Reference = nullptr;
        delete form;
        FTerminated = true;
    }
}
