// The class library's ini-file object over the system's profile functions.
#pragma once

#include <string>
#include <string_view>

#include "platform/rtl/SysUtils.h"

PLIMO_EXCEPTION(EIniFileException, Exception);
inline constexpr const char* SIniFileWriteError = "Unable to write to %s";

class TIniFile : public TObject {
public:
    explicit TIniFile(std::string FileName) : FFileName(std::move(FileName)) {}
    const std::string& FileName() const { return FFileName; }

    // At most 2047 characters of the value.
    std::string ReadString(const std::string& Section, const std::string& Ident, const std::string& Default);
    // "0x"/"0X" followed by at least one character reads as hexadecimal; anything that is no
    // integer gives Default.
    int ReadInteger(const std::string& Section, const std::string& Ident, int Default);
    // EIniFileException "Unable to write to <file>" when the system refuses the write.
    void WriteString(const std::string& Section, const std::string& Ident, const std::string& Value);
    void WriteInteger(const std::string& Section, const std::string& Ident, int Value);

private:
    std::string FFileName;
};
