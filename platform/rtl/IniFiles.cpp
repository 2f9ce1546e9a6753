#include "platform/rtl/IniFiles.h"

#include <cstdint>

#include "platform/rtl/Profile.h"

bool TryStrToInt(std::string_view S, int& Value) {
    std::size_t i = 0;
    while (i < S.size() && (S[i] == ' ' || S[i] == '\t')) ++i;
    bool negative = false;
    if (i < S.size() && (S[i] == '+' || S[i] == '-')) negative = S[i++] == '-';
    bool hex = false;
    if (i < S.size() && S[i] == '$') {
        hex = true;
        ++i;
    }
    if (i == S.size()) return false;
    std::uint64_t v = 0;
    for (; i < S.size(); ++i) {
        char c = S[i];
        int d;
        if (c >= '0' && c <= '9') d = c - '0';
        else if (hex && c >= 'a' && c <= 'f') d = c - 'a' + 10;
        else if (hex && c >= 'A' && c <= 'F') d = c - 'A' + 10;
        else return false;
        v = v * (hex ? 16 : 10) + static_cast<std::uint64_t>(d);
        if (v > 0xFFFFFFFFull) return false;
    }
    std::int64_t r;
    if (hex) {
        // Hexadecimal spells the 32-bit pattern, so $FFFFFFFF is -1.
        r = static_cast<std::int32_t>(static_cast<std::uint32_t>(v));
        if (negative) r = static_cast<std::int32_t>(0u - static_cast<std::uint32_t>(r));
    } else {
        r = negative ? -static_cast<std::int64_t>(v) : static_cast<std::int64_t>(v);
        if (r < INT32_MIN || r > INT32_MAX) return false;
    }
    Value = static_cast<int>(r);
    return true;
}

int StrToIntDef(std::string_view S, int Default) {
    int v;
    return TryStrToInt(S, v) ? v : Default;
}

int StrToInt(std::string_view S) {
    int v;
    if (!TryStrToInt(S, v)) throw EConvertError(Format(SInvalidInteger, {std::string(S)}));
    return v;
}

std::string TIniFile::ReadString(const std::string& Section, const std::string& Ident, const std::string& Default) {
    char buffer[2048];
    DWORD n = GetPrivateProfileStringA(Section.c_str(), Ident.c_str(), Default.c_str(), buffer, sizeof buffer,
                                       FFileName.c_str());
    return std::string(buffer, n);
}

int TIniFile::ReadInteger(const std::string& Section, const std::string& Ident, int Default) {
    std::string text = ReadString(Section, Ident, "");
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) text.replace(0, 2, "$");
    return StrToIntDef(text, Default);
}

void TIniFile::WriteString(const std::string& Section, const std::string& Ident, const std::string& Value) {
    if (!WritePrivateProfileStringA(Section.c_str(), Ident.c_str(), Value.c_str(), FFileName.c_str()))
        throw EIniFileException(Format(SIniFileWriteError, {FFileName}));
}

void TIniFile::WriteInteger(const std::string& Section, const std::string& Ident, int Value) {
    WriteString(Section, Ident, std::to_string(Value));
}
