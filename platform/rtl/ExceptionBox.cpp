#include "platform/rtl/ExceptionBox.h"

#include <cxxabi.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <typeinfo>

#include "platform/rtl/SysUtils.h"

namespace {

// Built on first use, so a hook can be set even while other files' globals are still being
// initialised.
std::mutex& HookMutex()
{
    static std::mutex m;
    return m;
}
TExceptionBoxHook& Hook()
{
    static TExceptionBoxHook h;
    return h;
}

std::string ModuleName()
{
    char path[PATH_MAX];
    // readlink writes no terminating zero, so the string is built from the returned length; a
    // failure gives an empty module name.
    const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0) return "";
    std::string p(path, static_cast<std::size_t>(n));
    const auto slash = p.rfind('/');
    return slash == std::string::npos ? p : p.substr(slash + 1);
}

std::string Demangle(const char* Name)
{
    int status = 0;
    std::unique_ptr<char, void (*)(void*)> d(abi::__cxa_demangle(Name, nullptr, nullptr, &status), std::free);
    std::string s = (status == 0 && d) ? d.get() : Name;
    // Keeps what follows the last "::", so "std::runtime_error" shows as "runtime_error".
    const auto colon = s.rfind("::");
    return colon == std::string::npos ? s : s.substr(colon + 2);
}

std::atomic<bool> closing{false};

}  // namespace

void SetExceptionBoxesClosing(bool Closing) { closing = Closing; }
bool ExceptionBoxesClosing() { return closing.load(); }

std::string ExceptionBoxLine(const TExceptionBoxInfo& Info)
{
    std::string line = Info.Caption + ": " + Info.Text;
    for (char& c : line)
        if (c == '\n' || c == '\r') c = ' ';
    while (!line.empty() && line.back() == ' ') line.pop_back();
    return line;
}

void SetExceptionBoxHook(TExceptionBoxHook NewHook)
{
    std::lock_guard<std::mutex> lk(HookMutex());
    Hook() = std::move(NewHook);
}

std::string ExceptionBoxText(const std::string& ClassName, const std::string& Module, const void* Address,
                             const std::string& Message)
{
    const std::string dot = (!Message.empty() && Message.back() != '.') ? "." : "";
    return Format("Exception %s in module %s at %p.", {ClassName, Module, Address}) + "\n" + Message + dot + "\n";
}

namespace {

void Show(std::exception_ptr E, const void* Address, bool Later)
{
    try {
        TExceptionBoxInfo info;
        info.Later = Later;
        info.Caption = "Application Error";
        try {
            if (E) std::rethrow_exception(E);
        } catch (const Exception& ex) {
            info.ClassName = ex.ClassName();
            info.Message = ex.Message();
        } catch (const std::exception& ex) {
            info.ClassName = Demangle(typeid(ex).name());
            info.Message = ex.what();
        } catch (...) {
            info.ClassName = "Exception";
        }
        info.Text = ExceptionBoxText(info.ClassName, ModuleName(), Address, info.Message);
        TExceptionBoxHook h;
        {
            std::lock_guard<std::mutex> lk(HookMutex());
            h = Hook();
        }
        if (ExceptionBoxesClosing())
            std::fprintf(stderr, "%s\n", ExceptionBoxLine(info).c_str());
        else if (h)
            h(info);
        else
            std::fprintf(stderr, "%s\n%s", info.Caption.c_str(), info.Text.c_str());
    } catch (...) {
        // The box is the last resort; nothing may leave it.
    }
}

}  // namespace

void ShowExceptionBox(std::exception_ptr E, const void* Address) { Show(E, Address, false); }

void PostExceptionBox(std::exception_ptr E) { Show(E, nullptr, true); }

void ShowCurrentExceptionBox()
{
    ShowExceptionBox(std::current_exception(), __builtin_return_address(0));
}
