// Building and inspecting RIFF images byte by byte.
#pragma once

#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "platform/core/Types.h"
#include "platform/rtl/Classes.h"

using Bytes = std::vector<BYTE>;

inline Bytes Le16(WORD v)
{
    // Low byte first, as RIFF stores numbers; each cast keeps the lowest eight bits. Le32(260)
    // below gives 4, 1, 0, 0.
    return {BYTE(v), BYTE(v >> 8)};
}

inline Bytes Le32(DWORD v)
{
    return {BYTE(v), BYTE(v >> 8), BYTE(v >> 16), BYTE(v >> 24)};
}

inline Bytes Text(const char* s)
{
    // The terminating zero is left out, so an identifier must be exactly four characters long to
    // fill its field.
    return Bytes(s, s + std::strlen(s));
}

inline Bytes Cat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const auto& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Identifier, stated size, then the data as given: a wrong size is the caller's to make.
inline Bytes ChunkWithSize(const char* id, DWORD size, const Bytes& data)
{
    return Cat({Text(id), Le32(size), data});
}

// A well-formed chunk, pad byte included.
inline Bytes Chunk(const char* id, const Bytes& data)
{
    // The stated size leaves out the pad byte: three data bytes state 3 but the chunk takes 8 + 3
    // + 1 = 12.
    Bytes out = ChunkWithSize(id, static_cast<DWORD>(data.size()), data);
    if (data.size() & 1)
        out.push_back(0);
    return out;
}

inline Bytes Riff(const char* formType, const Bytes& body)
{
    // The form type counts towards the size: a 42-byte body states 46.
    return Chunk("RIFF", Cat({Text(formType), body}));
}

inline DWORD At32(const Bytes& b, std::size_t pos)
{
    // Positions are not checked; pos + 4 must lie within b.
    return DWORD{b[pos]} | DWORD{b[pos + 1]} << 8 | DWORD{b[pos + 2]} << 16 | DWORD{b[pos + 3]} << 24;
}

inline WORD At16(const Bytes& b, std::size_t pos)
{
    return static_cast<WORD>(b[pos] | b[pos + 1] << 8);
}

inline std::string At4(const Bytes& b, std::size_t pos)
{
    return std::string(b.begin() + pos, b.begin() + pos + 4);
}

inline Bytes Contents(TCustomMemoryStream& s)
{
    const auto* p = static_cast<const BYTE*>(s.Memory());
    // Copies straight from memory, so the stream's position stays.
    return Bytes(p, p + s.Size());
}

inline void Fill(TMemoryStream& s, const Bytes& b)
{
    s.Clear();
    if (!b.empty())
        s.WriteBuffer(b.data(), static_cast<std::int64_t>(b.size()));
    s.SetPosition(0);
}
