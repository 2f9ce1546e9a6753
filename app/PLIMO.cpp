// The program: the application object, the main form, the message loop.
#include <QApplication>
#include <QIcon>
#include <csignal>

#include "app/Unit_Main.h"
#include "platform/gui/Forms.h"

int main(int argc, char** argv) {
    // A recording that reaches the file-size limit fails its write and says so, instead of the
    // program being ended by the signal.
    std::signal(SIGXFSZ, SIG_IGN);
    QApplication qtApp(argc, argv);
    QApplication::setWindowIcon(QIcon(":/PLIMO.ico"));
    LoadFormatSettingsFromLocale();

    TApplication application;
    Application = &application;
    Application->Initialize();
    Application->CreateForm(Main);
    int result = Application->Run();
    delete Main;
    Application = nullptr;
    return result;
}
