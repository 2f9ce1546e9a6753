#include "platform/gui/Forms.h"

#include <QApplication>
#include <QCloseEvent>
#include <QMessageBox>
#include <QScreen>
#include <QSocketNotifier>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <unistd.h>

#include "platform/core/Kernel.h"
#include "platform/core/Messages.h"
#include "platform/rtl/ExceptionBox.h"

TApplication* Application = nullptr;

namespace {

TMessageBoxHook g_boxHook;
std::atomic<DWORD> g_guiThread{0};
std::atomic<bool> g_wakePending{false};

void DrainQueue() {
    MSG msg;
    while (PeekMessage(&msg, nullptr, 0, 0, PM_REMOVE)) {
        if (msg.message == WM_QUIT) {
            QCoreApplication::quit();
            break;
        }
        TranslateMessage(&msg);
        DispatchMessage(&msg);
    }
}

// Called from any thread that posts to the GUI thread's queue: one queued call at a time is
// enough, since the call drains everything present when it runs.
void WakeGuiThread(DWORD threadId) {
    if (threadId != g_guiThread || !qApp) return;
    if (g_wakePending.exchange(true)) return;
    QMetaObject::invokeMethod(
        qApp,
        [] {
            g_wakePending = false;
            DrainQueue();
        },
        Qt::QueuedConnection);
}

int ShowBox(const TMessageBoxInfo& info) {
    if (ExceptionBoxesClosing()) {
        // Nobody waits for a box any more: the program is closing.
        std::fprintf(stderr, "%s\n", ExceptionBoxLine({info.Caption, info.Text, "", ""}).c_str());
        return mrOk;
    }
    if (g_boxHook) return g_boxHook(info);
    QMessageBox box;
    box.setWindowTitle(QString::fromStdString(info.Caption));
    box.setText(QString::fromStdString(info.Text));
    box.setIcon(info.Type == TMsgDlgType::mtError ? QMessageBox::Critical : QMessageBox::Information);
    box.setStandardButtons(QMessageBox::Ok);
    box.exec();
    return mrOk;
}

std::string TitleOfExecutable() {
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::string() : TitleFromFileName(exe.string());
}

// The device layer's "Application Error" box. It may come from a notification thread: a box
// belongs to the GUI thread, so one from elsewhere is shown there once its loop runs.
void ApplicationErrorBox(const TExceptionBoxInfo& info) {
    TMessageBoxInfo box{info.Caption, info.Text, TMsgDlgType::mtError, 1};
    if ((GetCurrentThreadId() == g_guiThread && !info.Later) || !qApp) {
        ShowBox(box);
        return;
    }
    QMetaObject::invokeMethod(qApp, [box] { ShowBox(box); }, Qt::QueuedConnection);
}

// The signals that end a session (Ctrl+C, a log-out, a closed terminal) close the main form the
// way its close box does. The handler only writes to a pipe that the loop watches; a second
// signal while the program is already shutting down ends it at once.
const int kClosingSignals[] = {SIGINT, SIGTERM, SIGHUP};
int g_signalPipe[2] = {-1, -1};
volatile std::sig_atomic_t g_shuttingDown = 0;

void OnClosingSignal(int sig) {
    if (g_shuttingDown) {
        std::signal(sig, SIG_DFL);
        std::raise(sig);
        return;
    }
    g_shuttingDown = 1;
    SetExceptionBoxesClosing();  // an atomic store: safe in a handler
    const int saved = errno;
    const char byte = static_cast<char>(sig);
    [[maybe_unused]] ssize_t n = ::write(g_signalPipe[1], &byte, 1);
    errno = saved;
}

void CloseOnSignals() {
    if (g_signalPipe[0] >= 0) return;
    if (::pipe2(g_signalPipe, O_CLOEXEC | O_NONBLOCK) != 0) return;
    auto* notifier = new QSocketNotifier(g_signalPipe[0], QSocketNotifier::Read, qApp);
    QObject::connect(notifier, &QSocketNotifier::activated, qApp, [] {
        char bytes[16];
        while (::read(g_signalPipe[0], bytes, sizeof bytes) > 0) {
        }
        TForm* form = Application ? Application->MainForm() : nullptr;
        if (form && form->isVisible()) form->close();
        else QCoreApplication::quit();
    });
    struct sigaction sa {};
    sa.sa_handler = &OnClosingSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    for (int sig : kClosingSignals) sigaction(sig, &sa, nullptr);
}

}  // namespace

std::string TitleFromFileName(const std::string& Path) {
    std::string name = std::filesystem::path(Path).filename().string();
    name = name.substr(0, name.find('.'));
    for (std::size_t i = 1; i < name.size(); ++i)
        if (name[i] >= 'A' && name[i] <= 'Z') name[i] = static_cast<char>(name[i] - 'A' + 'a');
    return name;
}

void SetMessageBoxHook(TMessageBoxHook Hook) { g_boxHook = std::move(Hook); }

int MessageDlg(const std::string& Msg, TMsgDlgType DlgType, TMsgDlgBtn, int) {
    return ShowBox({"Error", Msg, DlgType, 1});
}

void TApplication::Initialize() {
    FTitle = TitleOfExecutable();
    g_guiThread = GetCurrentThreadId();
    SetExceptionBoxesClosing(false);
    MSG msg;
    PeekMessage(&msg, nullptr, 0, 0, PM_NOREMOVE);  // makes the queue
    SetQueueWakeHook(&WakeGuiThread);
    SetExceptionBoxHook(&ApplicationErrorBox);
    // Messages posted before the hook was there wait for no wake.
    if (PeekMessage(&msg, nullptr, 0, 0, PM_NOREMOVE)) WakeGuiThread(g_guiThread);
}

void TApplication::ProcessMessages() {
    QCoreApplication::processEvents(QEventLoop::AllEvents);
    DrainQueue();
}

void TApplication::ShowException(const std::string& Message) {
    std::string text = Message;
    if (!text.empty() && static_cast<unsigned char>(text.back()) > '.') text += '.';
    ShowBox({FTitle, text, TMsgDlgType::mtError, 1});
}

void TApplication::HandleException() {
    try {
        throw;
    } catch (const HaltSignal&) {
        throw;
    } catch (const Exception& e) {
        ShowException(e.Message());
    } catch (const std::exception& e) {
        ShowException(e.what());
    } catch (...) {
        ShowException("Unknown exception");
    }
}

int TApplication::Run() {
    if (FTerminated || !FMainForm) return 0;
    if (QScreen* screen = QGuiApplication::primaryScreen()) {
        QRect r = FMainForm->frameGeometry();
        r.moveCenter(screen->availableGeometry().center());
        FMainForm->move(r.topLeft());
    }
    // Only the main form's close ends the loop: a box or dialog closing must not, and Qt does
    // not count the tool-window main form as a window that keeps it running.
    QApplication::setQuitOnLastWindowClosed(false);
    CloseOnSignals();
    FMainForm->show();
    return QApplication::exec();
}

void TApplication::Halt() {
    FTerminated = true;
    throw HaltSignal{};
}

TForm::TForm(QWidget* parent) : QWidget(parent) {}

void TForm::closeEvent(QCloseEvent* event) {
    const bool main = Application && Application->MainForm() == this;
    if (main) g_shuttingDown = 1;
    Guarded([this] { DoClose(); });
    event->accept();
    if (main) {
        // The close handler has had its say; what the teardown finds goes to standard error,
        // and a box still open goes, so that nothing holds the end.
        SetExceptionBoxesClosing();
        for (QWidget* w : QApplication::topLevelWidgets())
            if (auto* box = qobject_cast<QMessageBox*>(w)) box->done(QMessageBox::Ok);
        QCoreApplication::quit();
    }
}
