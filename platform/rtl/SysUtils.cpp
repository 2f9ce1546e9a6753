#include "platform/rtl/SysUtils.h"

#include <cxxabi.h>

#include <atomic>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <langinfo.h>
#include <locale.h>
#include <memory>
#include <mutex>
#include <unordered_set>
#include <typeinfo>

std::string TObject::ClassName() const
{
    const char* mangled = typeid(*this).name();
    int status = 0;
    std::unique_ptr<char, decltype(&std::free)> name(abi::__cxa_demangle(mangled, nullptr, nullptr, &status),
                                                     &std::free);
    std::string result = status == 0 && name ? name.get() : mangled;
    // Only the class's own name, as the class library shows it.
    if (auto pos = result.rfind("::"); pos != std::string::npos)
        result.erase(0, pos + 2);
    return result;
}

TFormatSettings FormatSettings;

void LoadFormatSettingsFromLocale()
{
    const char* name = std::getenv("LC_ALL");
    if (!name || !*name)
        name = std::getenv("LC_NUMERIC");
    if (!name || !*name)
        name = std::getenv("LANG");
    if (!name || !*name)
        return;
    locale_t loc = newlocale(LC_NUMERIC_MASK, name, static_cast<locale_t>(0));
    if (loc == static_cast<locale_t>(0))
        return;
    const char* sep = nl_langinfo_l(RADIXCHAR, loc);
    if (sep && sep[0] && !sep[1])
        FormatSettings.DecimalSeparator = sep[0];
    freelocale(loc);
}

namespace {

// The C formatter's own numeric locale, whatever the process has set (a GUI library sets it
// from the environment): the decimal separator is FormatSettings' alone.
locale_t ClassicLocale()
{
    static const locale_t classic = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
    return classic;
}

[[noreturn]] void BadFormat(std::string_view fmt)
{
    throw EConvertError("Format '" + std::string(fmt) + "' invalid or incompatible with argument");
}

}  // namespace

std::string Format(std::string_view fmt, std::initializer_list<FormatArg> args)
{
    std::string out;
    auto arg = args.begin();
    for (std::size_t i = 0; i < fmt.size(); ++i) {
        char c = fmt[i];
        if (c != '%') {
            out += c;
            continue;
        }
        if (++i >= fmt.size())
            BadFormat(fmt);
        if (fmt[i] == '%') {
            out += '%';
            continue;
        }
        // Flags, width and precision are passed on to the C formatter as given.
        std::string directive = "%";
        while (i < fmt.size() && std::strchr("-+ 0#.123456789", fmt[i]))
            directive += fmt[i++];
        if (i >= fmt.size())
            BadFormat(fmt);
        const char conv = fmt[i];
        if (arg == args.end())
            BadFormat(fmt);
        const TVarRec& v = (arg++)->Value;
        char buf[512];
        switch (conv) {
        case 'd':
        case 'u':
        case 'x':
        case 'X': {
            auto p = std::get_if<std::int64_t>(&v);
            if (!p)
                BadFormat(fmt);
            directive += conv == 'd' ? "lld" : conv == 'u' ? "llu" : conv == 'x' ? "llx" : "llX";
            std::snprintf(buf, sizeof buf, directive.c_str(), static_cast<long long>(*p));
            out += buf;
            break;
        }
        case 'f':
        case 'e':
        case 'g': {
            double d;
            if (auto p = std::get_if<double>(&v))
                d = *p;
            else
                BadFormat(fmt);
            directive += conv;
            // Formatted in the "C" locale, so that the only separator to replace is '.'.
            const locale_t previous = uselocale(ClassicLocale());
            std::snprintf(buf, sizeof buf, directive.c_str(), d);
            uselocale(previous);
            for (char* q = buf; *q; ++q)
                if (*q == '.')
                    *q = FormatSettings.DecimalSeparator;
            out += buf;
            break;
        }
        case 's': {
            auto p = std::get_if<std::string>(&v);
            if (!p)
                BadFormat(fmt);
            out += *p;
            break;
        }
        case 'p': {
            const void* ptr = nullptr;
            if (auto p = std::get_if<const void*>(&v))
                ptr = *p;
            else if (auto n = std::get_if<std::int64_t>(&v))
                ptr = reinterpret_cast<const void*>(static_cast<std::uintptr_t>(*n));
            else
                BadFormat(fmt);
            // Fixed width upper-case hex, as the class library prints addresses.
            std::snprintf(buf, sizeof buf, "%0*llX", static_cast<int>(sizeof(void*) * 2),
                          static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(ptr)));
            out += buf;
            break;
        }
        default:
            BadFormat(fmt);
        }
    }
    return out;
}

bool TryStrToInt(std::string_view S, int& Value)
{
    std::size_t i = 0;
    while (i < S.size() && (S[i] == ' ' || S[i] == '\t'))
        ++i;
    bool negative = false;
    if (i < S.size() && (S[i] == '+' || S[i] == '-'))
        negative = S[i++] == '-';
    bool hex = false;
    if (i < S.size() && S[i] == '$') {
        hex = true;
        ++i;
    }
    if (i == S.size())
        return false;
    std::uint64_t v = 0;
    for (; i < S.size(); ++i) {
        char c = S[i];
        int d;
        if (c >= '0' && c <= '9')
            d = c - '0';
        else if (hex && c >= 'a' && c <= 'f')
            d = c - 'a' + 10;
        else if (hex && c >= 'A' && c <= 'F')
            d = c - 'A' + 10;
        else
            return false;
        v = v * (hex ? 16 : 10) + static_cast<std::uint64_t>(d);
        if (v > 0xFFFFFFFFull)
            return false;
    }
    std::int64_t r;
    if (hex) {
        // Hexadecimal spells the 32-bit pattern, so $FFFFFFFF is -1.
        r = static_cast<std::int32_t>(static_cast<std::uint32_t>(v));
        if (negative)
            r = static_cast<std::int32_t>(0u - static_cast<std::uint32_t>(r));
    } else {
        r = negative ? -static_cast<std::int64_t>(v) : static_cast<std::int64_t>(v);
        if (r < INT32_MIN || r > INT32_MAX)
            return false;
    }
    Value = static_cast<int>(r);
    return true;
}

int StrToIntDef(std::string_view S, int Default)
{
    int v;
    return TryStrToInt(S, v) ? v : Default;
}

int StrToInt(std::string_view S)
{
    int v;
    if (!TryStrToInt(S, v))
        throw EConvertError(Format(SInvalidInteger, {std::string(S)}));
    return v;
}

std::string SysErrorMessage(int ErrorCode)
{
    char buf[256];
    // The GNU strerror_r may return a static string instead of filling buf.
    const char* text = strerror_r(ErrorCode, buf, sizeof buf);
    return text ? text : "";
}

namespace {

// Each block is preceded by its size, rounded to keep the payload aligned for any type.
struct alignas(std::max_align_t) BlockHeader {
    std::size_t size;
};
std::atomic<std::size_t> g_blocks{0};

// The live blocks: only these may be asked for their size, so a record that may or may not
// come from here (a caller's own variable) can be bounded without reading before it.
std::mutex g_liveLock;
std::unordered_set<const void*>& Live()
{
    static auto* live = new std::unordered_set<const void*>;
    return *live;
}
void Track(const void* p)
{
    std::lock_guard<std::mutex> guard(g_liveLock);
    Live().insert(p);
}
void Untrack(const void* p)
{
    std::lock_guard<std::mutex> guard(g_liveLock);
    Live().erase(p);
}

BlockHeader* HeaderOf(const void* p)
{
    return const_cast<BlockHeader*>(static_cast<const BlockHeader*>(p) - 1);
}

}  // namespace

void* GetMem(std::size_t Size)
{
    if (Size == 0)
        return nullptr;
    if (Size > SIZE_MAX - sizeof(BlockHeader))
        throw EOutOfMemory(SOutOfMemory);
    auto* h = static_cast<BlockHeader*>(std::malloc(sizeof(BlockHeader) + Size));
    if (!h)
        throw EOutOfMemory(SOutOfMemory);
    h->size = Size;
    ++g_blocks;
    Track(h + 1);
    return h + 1;
}

void* AllocMem(std::size_t Size)
{
    void* p = GetMem(Size);
    if (p)
        std::memset(p, 0, Size);
    return p;
}

void ReallocMem(void*& P, std::size_t Size)
{
    if (!P) {
        P = GetMem(Size);
        return;
    }
    if (Size == 0) {
        FreeMem(P);
        P = nullptr;
        return;
    }
    if (Size > SIZE_MAX - sizeof(BlockHeader))
        throw EOutOfMemory(SOutOfMemory);
    // Out of the set before realloc frees it: another thread may be given that address at once.
    Untrack(P);
    auto* h = static_cast<BlockHeader*>(std::realloc(HeaderOf(P), sizeof(BlockHeader) + Size));
    if (!h) {
        Track(P);
        throw EOutOfMemory(SOutOfMemory);
    }
    h->size = Size;
    Track(h + 1);
    P = h + 1;
}

void FreeMem(void* P)
{
    if (!P)
        return;
    --g_blocks;
    Untrack(P);
    std::free(HeaderOf(P));
}

std::size_t MemSize(const void* P)
{
    return P ? HeaderOf(P)->size : 0;
}

bool IsHeapBlock(const void* P)
{
    if (!P)
        return false;
    std::lock_guard<std::mutex> guard(g_liveLock);
    return Live().count(P) != 0;
}

std::size_t HeapBlockCount()
{
    return g_blocks.load();
}
