// Helpers shared by the adapter tests: wave images built byte by byte, streams that fail on cue.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <unistd.h>

#include "platform/rtl/Classes.h"
#include "tests/support/WavePcm.h"
#include "wave/WaveStorage.h"
#include "wave/WaveUtils.h"

namespace storage_test {

using Bytes = std::vector<std::uint8_t>;

using test_support::Pcm;

inline void Put32(Bytes& b, std::uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
inline void PutId(Bytes& b, const char* id)
{
    for (int i = 0; i < 4; ++i)
        b.push_back(static_cast<std::uint8_t>(id[i]));
}
inline std::uint32_t Get32(const Bytes& b, std::size_t at)
{
    return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (std::uint32_t(b[at + 3]) << 24);
}

// A chunk with its pad byte.
inline void PutChunk(Bytes& b, const char* id, const Bytes& body)
{
    PutId(b, id);
    Put32(b, static_cast<std::uint32_t>(body.size()));
    b.insert(b.end(), body.begin(), body.end());
    if (body.size() & 1)
        b.push_back(0);
}

inline Bytes RecordBytes(const WAVEFORMATEX& w, const Bytes& extra = {})
{
    Bytes r(reinterpret_cast<const std::uint8_t*>(&w), reinterpret_cast<const std::uint8_t*>(&w) + 18);
    r.insert(r.end(), extra.begin(), extra.end());
    return r;
}

// A complete image as the adapter writes it, with optional chunks after the data.
inline Bytes WaveImage(const WAVEFORMATEX& w, const Bytes& payload, const Bytes& trailing = {},
                       const Bytes& fmtBody = {})
{
    Bytes inner;
    PutId(inner, "WAVE");
    PutChunk(inner, "fmt ", fmtBody.empty() ? RecordBytes(w) : fmtBody);
    PutChunk(inner, "data", payload);
    inner.insert(inner.end(), trailing.begin(), trailing.end());
    Bytes b;
    PutId(b, "RIFF");
    Put32(b, static_cast<std::uint32_t>(inner.size()));
    b.insert(b.end(), inner.begin(), inner.end());
    return b;
}

// An image whose "data" chunk claims Claimed bytes but holds only Payload.
inline Bytes ShortImage(const WAVEFORMATEX& w, const Bytes& payload, std::uint32_t claimed)
{
    Bytes b = WaveImage(w, payload);
    const std::size_t sizeAt = b.size() - payload.size() - (payload.size() & 1) - 4;
    b[sizeAt] = claimed & 0xFF;
    b[sizeAt + 1] = (claimed >> 8) & 0xFF;
    b[sizeAt + 2] = (claimed >> 16) & 0xFF;
    b[sizeAt + 3] = (claimed >> 24) & 0xFF;
    return b;
}

inline Bytes Ramp(std::size_t n, std::uint8_t seed = 0)
{
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i)
        b[i] = static_cast<std::uint8_t>(seed + i * 7 + (i >> 8));
    return b;
}

inline Bytes Contents(TStream* s)
{
    const std::int64_t keep = s->Position();
    Bytes b(static_cast<std::size_t>(s->Size()));
    s->SetPosition(0);
    if (!b.empty())
        s->ReadBuffer(b.data(), static_cast<std::int64_t>(b.size()));
    s->SetPosition(keep);
    return b;
}

inline void Fill(TStream* s, const Bytes& b)
{
    s->SetSize(0);
    s->SetPosition(0);
    if (!b.empty())
        s->WriteBuffer(b.data(), static_cast<std::int64_t>(b.size()));
    s->SetPosition(0);
}

inline Bytes Payload(TWaveStreamAdapter& a)
{
    Bytes all = Contents(a.Stream);
    const std::size_t off = a.GetDataOffset();
    const std::size_t size = a.GetDataSize();
    if (!a.GetIsValid() || off + size > all.size())
        return {};
    return Bytes(all.begin() + off, all.begin() + off + size);
}

// A memory stream with switches: plain writes that move nothing, a write budget, resizes that raise.
class FaultyStream : public TMemoryStream {
public:
    bool FailWrites = false;
    std::int64_t WriteBudget = -1;  // bytes accepted before writes move nothing; -1 unlimited
    std::int64_t SizeLimit = -1;    // no byte is written from here on, as on a full disk; -1 none
    int WriteCalls = 0;
    bool ThrowOnSetSize = false;
    int ReadCalls = 0;
    bool* DestroyedFlag = nullptr;
    Bytes* LastWords = nullptr;  // what the stream held when it was freed

    ~FaultyStream() override
    {
        if (LastWords)
            *LastWords = Bytes(static_cast<std::uint8_t*>(Memory()), static_cast<std::uint8_t*>(Memory()) + Size());
        if (DestroyedFlag)
            *DestroyedFlag = true;
    }
    std::int64_t Read(void* Buffer, std::int64_t Count) override
    {
        ++ReadCalls;
        return TMemoryStream::Read(Buffer, Count);
    }
    std::int64_t Write(const void* Buffer, std::int64_t Count) override
    {
        ++WriteCalls;
        if (FailWrites)
            return 0;
        if (SizeLimit >= 0) {
            const std::int64_t room = SizeLimit - Position();
            if (room <= 0)
                return Count > 0 ? -1 : 0;
            if (Count > room)
                Count = room;
        }
        if (WriteBudget >= 0) {
            const std::int64_t n = Count < WriteBudget ? Count : WriteBudget;
            WriteBudget -= n;
            return n ? TMemoryStream::Write(Buffer, n) : 0;
        }
        return TMemoryStream::Write(Buffer, Count);
    }
    void SetSize(std::int64_t NewSize) override
    {
        if (ThrowOnSetSize)
            throw EStreamError("resize refused");
        TMemoryStream::SetSize(NewSize);
    }
};

// Opens the adapter's protected state to the tests.
class ProbeAdapter : public TWaveStreamAdapter {
public:
    using TWaveStreamAdapter::TWaveStreamAdapter;
    TWaveStreamState SessionState() const { return State; }
    bool IsStale() const { return Stale; }
    DWORD RawDataOffset() const { return DataOffset; }
};

// A file in a fresh temporary folder, removed with the object.
class TempFile {
public:
    explicit TempFile(const std::string& name = "adapter.wav")
    {
        char tmpl[] = "/tmp/wave-storage-XXXXXX";
        FDir = mkdtemp(tmpl);
        FPath = FDir + "/" + name;
    }
    ~TempFile()
    {
        std::error_code ec;
        std::filesystem::remove_all(FDir, ec);
    }
    const std::string& Path() const { return FPath; }
    const std::string& Dir() const { return FDir; }

private:
    std::string FDir;
    std::string FPath;
};

// The kinds of stream every adapter operation must serve alike.
enum class StreamKind { Memory, File };
inline const char* KindName(StreamKind k) { return k == StreamKind::Memory ? "Memory" : "File"; }

class StreamHolder {
public:
    explicit StreamHolder(StreamKind kind, const std::string& name = "s.wav") : FFile(name)
    {
        if (kind == StreamKind::Memory)
            FStream = std::make_unique<TMemoryStream>();
        else
            FStream = std::make_unique<TFileStream>(FFile.Path(), fmCreate);
    }
    TStream* Get() { return FStream.get(); }

private:
    TempFile FFile;
    std::unique_ptr<TStream> FStream;
};

}  // namespace storage_test
