// The class library's save dialog.
#pragma once

#include <functional>
#include <string>

class TSaveDialog {
public:
    std::string Title;
    // "Description|pattern|Description|pattern..."
    std::string Filter;
    // Added to a chosen name that has no extension.
    std::string DefaultExt;
    // The name the dialog starts with, and the full path chosen.
    std::string FileName;
    // True when the user chose a name; FileName then holds it.
    bool Execute();
};

// While a hook is set, Execute asks it instead of showing a dialog; the hook may set FileName.
using TSaveDialogHook = std::function<bool(TSaveDialog&)>;
void SetSaveDialogHook(TSaveDialogHook Hook);
