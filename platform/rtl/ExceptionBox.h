// The class library's standard exception box, captioned "Application Error". The program
// shows it as a message box; until a hook is installed the box goes to standard error, and
// tests install a hook to capture it.
#pragma once

#include <exception>
#include <functional>
#include <string>

struct TExceptionBoxInfo {
    std::string Caption;    // "Application Error"
    std::string Text;       // the box's whole text
    std::string ClassName;  // of the exception
    std::string Message;    // of the exception
    bool Later = false;     // shown once the caller has returned (PostExceptionBox)
};
using TExceptionBoxHook = std::function<void(const TExceptionBoxInfo&)>;

// Replaces the hook; an empty one brings back the default (standard error). The hook may be
// called on any thread and must return.
void SetExceptionBoxHook(TExceptionBoxHook Hook);

// "Exception %s in module %s at %p." line break "%s%s" line break: the class name, the module's
// file name, the code address, the message, and "." when the message is neither empty nor ends
// with one.
std::string ExceptionBoxText(const std::string& ClassName, const std::string& Module, const void* Address,
                             const std::string& Message);

// Once the program is closing nobody is there to click a box: from then on every box is one
// line on standard error instead, whatever the hook.
void SetExceptionBoxesClosing(bool Closing = true);
bool ExceptionBoxesClosing();
// The box's text as that one line.
std::string ExceptionBoxLine(const TExceptionBoxInfo& Info);

// Shows E in the box; never raises.
void ShowExceptionBox(std::exception_ptr E, const void* Address = nullptr);
// The same, shown only after the caller has returned and let go of what it holds (a program
// with a message loop shows it from there), so that the box holds up nothing.
void PostExceptionBox(std::exception_ptr E);
// The same for the exception being handled (inside a catch block).
void ShowCurrentExceptionBox();
