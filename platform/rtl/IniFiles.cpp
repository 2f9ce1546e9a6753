#include "platform/rtl/IniFiles.h"

#include "platform/rtl/Profile.h"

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
