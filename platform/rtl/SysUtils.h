// The class library's non-visual basics: exceptions, formatting, the program heap.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <initializer_list>
#include <string>
#include <string_view>
#include <variant>

#include "platform/core/Types.h"

// The root of every class-library object. ClassName is the class's own name, as the
// exception box and the "Cannot assign" message show it.
class TObject {
public:
    virtual ~TObject() = default;
    std::string ClassName() const;
};

// Format's arguments, as the class library's array of const.
using TVarRec = std::variant<std::int64_t, double, std::string, const void*>;
struct FormatArg {
    TVarRec Value;
    FormatArg(int v) : Value(std::int64_t{v}) {}
    FormatArg(unsigned v) : Value(std::int64_t{v}) {}
    FormatArg(long v) : Value(std::int64_t{v}) {}
    FormatArg(unsigned long v) : Value(static_cast<std::int64_t>(v)) {}
    FormatArg(long long v) : Value(std::int64_t{v}) {}
    FormatArg(unsigned long long v) : Value(static_cast<std::int64_t>(v)) {}
    FormatArg(double v) : Value(v) {}
    FormatArg(const char* v) : Value(std::string(v ? v : "")) {}
    FormatArg(std::string v) : Value(std::move(v)) {}
    FormatArg(std::string_view v) : Value(std::string(v)) {}
    FormatArg(const void* v) : Value(v) {}
};

struct TFormatSettings {
    char DecimalSeparator = '.';
};
// Read once from the process locale (LC_ALL, LC_NUMERIC, LANG) at start; tests may set it.
extern TFormatSettings FormatSettings;
void LoadFormatSettingsFromLocale();

// %s, %d, %u, %x, %p, %f/%.Nf and %%, with the user's decimal separator. A directive whose
// argument is missing or of the wrong kind raises EConvertError, as the class library does.
std::string Format(std::string_view fmt, std::initializer_list<FormatArg> args);

class Exception : public TObject, public std::exception {
public:
    explicit Exception(std::string Msg) : FMessage(std::move(Msg)) {}
    const std::string& Message() const noexcept { return FMessage; }
    void SetMessage(std::string Msg) { FMessage = std::move(Msg); }
    const char* what() const noexcept override { return FMessage.c_str(); }

private:
    std::string FMessage;
};

#define PLIMO_EXCEPTION(Name, Base) \
    class Name : public Base {      \
    public:                         \
        using Base::Base;           \
    }

PLIMO_EXCEPTION(EConvertError, Exception);
PLIMO_EXCEPTION(EOutOfMemory, Exception);
PLIMO_EXCEPTION(EIntError, Exception);
PLIMO_EXCEPTION(EDivByZero, EIntError);
PLIMO_EXCEPTION(EMathError, Exception);
PLIMO_EXCEPTION(EZeroDivide, EMathError);
PLIMO_EXCEPTION(EOSError, Exception);
PLIMO_EXCEPTION(EStreamError, Exception);
PLIMO_EXCEPTION(EFileStreamError, EStreamError);
PLIMO_EXCEPTION(EFCreateError, EFileStreamError);
PLIMO_EXCEPTION(EFOpenError, EFileStreamError);
PLIMO_EXCEPTION(EReadError, EStreamError);
PLIMO_EXCEPTION(EWriteError, EStreamError);

inline constexpr const char* SReadError = "Stream read error";
inline constexpr const char* SWriteError = "Stream write error";
inline constexpr const char* SFOpenErrorEx = "Cannot open file \"%s\". %s";
inline constexpr const char* SFCreateErrorEx = "Cannot create file \"%s\". %s";
inline constexpr const char* SFWriteErrorEx = "Cannot write file \"%s\". %s";
inline constexpr const char* SAssignError = "Cannot assign a %s to a %s";
inline constexpr const char* SOutOfMemory = "Out of memory";
inline constexpr const char* SDivByZero = "Division by zero";
inline constexpr const char* SInvalidInteger = "'%s' is not a valid integer value";

// The class library's integer conversion: leading blanks, a sign, decimal digits or "$" with
// hexadecimal digits (up to 32 bits, which wrap to the signed value); nothing may follow.
bool TryStrToInt(std::string_view S, int& Value);
int StrToIntDef(std::string_view S, int Default);
int StrToInt(std::string_view S);  // EConvertError "'%s' is not a valid integer value"

// The text of an operating-system error code.
std::string SysErrorMessage(int ErrorCode);

// The program heap: every block that passes between operations comes from here. A block
// knows its size, so a reader can bound what it takes from it. A failed allocation raises
// EOutOfMemory; GetMem(0) and ReallocMem(p, 0) give null.
void* GetMem(std::size_t Size);
void* AllocMem(std::size_t Size);  // zero-filled
void ReallocMem(void*& P, std::size_t Size);
void FreeMem(void* P);
std::size_t MemSize(const void* P);  // 0 for null
// Whether P is a live block of this heap, so that its MemSize may be asked; safe for any P.
bool IsHeapBlock(const void* P);
// Blocks currently allocated, for tests that check every block is given back.
std::size_t HeapBlockCount();
