// Arbitrary bytes as a wave image: the header cache and the whole reading session.
#include <cstddef>
#include <cstdint>

#include "FuzzStreams.h"
#include "wave/WaveStorage.h"

namespace {

void ReadAll(TStream* s, std::size_t size)
{
    const std::size_t baseline = HeapBlockCount();  // the memory stream's own block
    TWaveStreamAdapter a(s);
    const bool valid = a.GetIsValid();
    const DWORD offset = a.GetDataOffset();
    a.GetDataSize();
    a.GetDurationMs();
    a.DurationToBytes(1000);
    if (PWaveFormatEx w = a.GetWaveFormat())
        Require(MemSize(w) >= 18 && MemSize(w) <= size);  // the record is never larger than the file
    Require(HeapBlockCount() <= baseline + (valid ? 1u : 0u));
    if (valid) {
        // A payload is handed out only where the stream holds all of it; a size of unknown
        // length has already been brought down to what is there.
        void* payload = nullptr;
        const bool held = std::uint64_t{offset} + a.GetDataSize() <= size;
        Require(a.AcquireData(payload, true) == (held && a.GetDataSize() > 0));
        a.ReleaseData(payload, false);
    }
    if (!a.StartReading()) {
        Require(!valid);
        return;
    }
    Require(offset <= size);
    std::uint8_t buf[997];
    std::size_t total = 0;
    for (;;) {
        const LONG n = a.ReadBytes(buf, sizeof buf);
        Require(n >= 0);
        if (n == 0)
            break;
        total += static_cast<std::size_t>(n);
        Require(total <= size - offset);  // nothing beyond the stream's end
    }
    Require(total == size - offset);
    Require(a.FinishReading());
    Require(a.ReadBytes(buf, 1) == -1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    {
        TMemoryStream s;
        if (size)
            s.WriteBuffer(data, static_cast<std::int64_t>(size));
        ReadAll(&s, size);
    }
    {
        TPlainStream s;
        if (size)
            s.WriteBuffer(data, static_cast<std::int64_t>(size));
        ReadAll(&s, size);
        Require(s.Held() == size);  // reading never writes
    }
    {
        // Trimming never lengthens the stream beyond a missing pad byte, whatever the header says.
        TMemoryStream s;
        if (size)
            s.WriteBuffer(data, static_cast<std::int64_t>(size));
        TWaveStreamAdapter a(&s);
        a.TrimTrailingBytes();
        Require(s.Size() <= static_cast<std::int64_t>(size) + 1);
    }
    Require(HeapBlockCount() == 0);
    return 0;
}
