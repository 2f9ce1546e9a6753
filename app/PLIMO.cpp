// The program: the application object, the main form, the message loop.
#include <QApplication>
#include <QIcon>

#include "app/Unit_Main.h"
#include "platform/gui/Forms.h"

int main(int argc, char** argv) {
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
