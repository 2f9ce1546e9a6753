// Arbitrary bytes loaded into an adapter, then every editing operation on the result.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "FuzzStreams.h"
#include "wave/WaveStorage.h"
#include "wave/WaveUtils.h"

namespace {

// The first bytes steer the operations; the rest is the file.
struct Steering {
    const std::uint8_t* p;
    std::size_t n;
    std::uint32_t Next()
    {
        std::uint32_t v = 0;
        for (int i = 0; i < 4; ++i) {
            v = (v << 8) | (n ? *p : 0);
            if (n) {
                ++p;
                --n;
            }
        }
        return v;
    }
};

// Milliseconds that reach the interesting edges: 0, small, near the duration, huge.
DWORD Ms(std::uint32_t v)
{
    switch (v & 3) {
    case 0: return v >> 24;
    case 1: return (v >> 8) & 0x3FF;
    case 2: return 0xFFFFFFFFu - (v >> 28);
    default: return 0x80000000u + (v >> 20);
    }
}

void Edit(TStream* own, TStream* source, const std::uint8_t* file, std::size_t fileSize, Steering& st)
{
    if (fileSize)
        source->WriteBuffer(file, static_cast<std::int64_t>(fileSize));
    source->SetPosition(0);
    TWaveStreamAdapter a(own);
    a.LoadFromStream(source);
    Require(own->Size() == static_cast<std::int64_t>(fileSize));
    TWaveStreamAdapter other(source);
    WAVEFORMATEX target{};
    FillPCMFormat(&target, static_cast<TPCMFormat>(1 + st.Next() % 20));
    for (int round = 0; round < 6; ++round) {
        const std::uint32_t op = st.Next();
        const DWORD x = Ms(st.Next()), y = Ms(st.Next());
        switch (op % 17) {
        case 0: a.ReverseSamples(); break;
        case 1: a.ScaleVolume(static_cast<LONG>(st.Next() % 401) - 200); break;
        case 2: a.ConvertFormat(&target); break;
        case 3: a.ConvertFormat(a.GetWaveFormat()); break;
        case 4: a.CopyRangeFrom(&other, x, y); break;
        case 5: a.CopyRangeFrom(&a, x, y); break;
        case 6: a.KeepRange(x, y); break;
        case 7: a.DeleteRange(x, y); break;
        case 8: a.InsertAdapter(x, &a); break;
        case 9: a.InsertAdapter(x, &other); break;
        case 10:
            // A damaged byte rate may turn a few milliseconds into gigabytes, which the adapter
            // would rightly allocate; keep the fuzzer to lengths a caller would ask for.
            if (a.GetIsValid() && a.DurationToBytes(static_cast<LONG>(y & 0xFFF)) <= (1u << 24))
                a.InsertSilenceAt(x, y & 0xFFF);
            break;
        case 11: a.DeleteHead(x); break;
        case 12: a.DeleteTail(x); break;
        case 13:
            // The same for the gap, which comes in the source's format.
            if (other.GetIsValid() && other.DurationToBytes(static_cast<LONG>(y & 0xFF)) <= (1u << 24))
                a.JoinAdapters({&other, &other}, y & 0xFF);
            break;
        case 14: a.MixAdapters({&a, &other}); break;
        case 15: {
            const std::int64_t before = own->Size();
            a.TrimTrailingBytes();
            Require(own->Size() <= before + 1);
            break;
        }
        default: {
            // A record read from the file written into another: only within its block.
            TMemoryStream copy;
            TWaveStreamAdapter b(&copy);
            const PWaveFormatEx format = other.GetWaveFormat();
            if (b.StartWriting(format)) {
                Require(18u + format->cbSize <= MemSize(format));
                b.FinishWriting();
            }
            break;
        }
        }
        // A claimed size is only a claim: the stream grows by real data alone.
        Require(own->Size() < (std::int64_t{1} << 30));
        a.HasSameContent(&other);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::size_t steer = size < 32 ? size : 32;
    {
        Steering st{data, steer};
        TMemoryStream own, source;
        Edit(&own, &source, data + steer, size - steer, st);
    }
    {
        Steering st{data, steer};
        TPlainStream own, source;
        Edit(&own, &source, data + steer, size - steer, st);
    }
    Require(HeapBlockCount() == 0);
    return 0;
}
