// The class library's ini-file object over the system's profile functions.
#pragma once

#include <string>
#include <string_view>

#include "platform/rtl/SysUtils.h"

PLIMO_EXCEPTION(EIniFileException, Exception);
inline constexpr const char* SIniFileWriteError = "Unable to write to %s";
inline constexpr const char* SInvalidInteger = "'%s' is not a valid integer value";

// The class library's integer conversion: leading blanks, a sign, decimal digits or "$" with
// hexadecimal digits (up to 32 bits, which wrap to the signed value); nothing may follow.
bool TryStrToInt(std::string_view S, int& Value);
int StrToIntDef(std::string_view S, int Default);
int StrToInt(std::string_view S);  // EConvertError "'%s' is not a valid integer value"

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
