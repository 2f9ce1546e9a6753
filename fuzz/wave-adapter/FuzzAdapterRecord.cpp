// A recording of arbitrary blocks in an arbitrary format onto a stream that fills at an
// arbitrary size: after every block the stream must read as a wave file of whole blocks that
// lags the samples written by less than a second, and a write that falls short must leave the
// file ending on a whole block with sizes to match; at the end the header matches the stream,
// also when the stream refused part of the closing update.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "FuzzStreams.h"
#include "wave/WaveStorage.h"
#include "wave/WaveUtils.h"

namespace {

// Takes what fits below its limit, as a full disk does.
class FillingStream : public TPlainStream {
public:
    explicit FillingStream(std::int64_t Limit) : FLimit(Limit) {}
    std::int64_t Write(const void* Buffer, std::int64_t Count) override
    {
        const std::int64_t room = FLimit - Position();
        if (room <= 0) return Count > 0 ? -1 : 0;
        return TPlainStream::Write(Buffer, std::min(Count, room));
    }

private:
    std::int64_t FLimit;
};

std::uint32_t Take(const std::uint8_t*& p, std::size_t& n, int bytes)
{
    std::uint32_t v = 0;
    for (int i = 0; i < bytes; ++i) {
        v = (v << 8) | (n ? *p : 0);
        if (n) {
            ++p;
            --n;
        }
    }
    return v;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::uint8_t* p = data;
    std::size_t n = size;
    WAVEFORMATEX w{};
    w.wFormatTag = (Take(p, n, 1) & 1) ? WAVE_FORMAT_PCM : 0x0011;
    w.nChannels = static_cast<WORD>(1 + Take(p, n, 1) % 8);
    w.nSamplesPerSec = 1 + Take(p, n, 2) * 3;
    w.nBlockAlign = static_cast<WORD>(Take(p, n, 1) % 40);
    w.nAvgBytesPerSec = Take(p, n, 3) % 400000;
    w.wBitsPerSample = 16;
    const std::int64_t limit = 46 + Take(p, n, 2) * 3;
    const DWORD align = w.nBlockAlign ? w.nBlockAlign : 1;
    const std::uint64_t second = w.nAvgBytesPerSec ? w.nAvgBytesPerSec : 1;
    {
        FillingStream s(limit);
        TWaveStreamAdapter a(&s);
        if (!a.StartWriting(&w)) {
            Require(limit < 46);
            return 0;
        }
        std::vector<std::uint8_t> block(4096, 0x5A);
        bool failed = false;
        std::uint64_t written = 0;
        while (n > 0 && !failed) {
            const LONG len = static_cast<LONG>(Take(p, n, 2) % block.size());
            const LONG got = a.WriteBytes(block.data(), len);
            failed = got != len;
            if (!failed) written += static_cast<std::uint64_t>(len);
            TWaveStreamAdapter reader(&s);
            const std::int64_t held = s.Size() - 46;
            if (failed) {
                // Cut back to whole blocks, the header saying so.
                Require(reader.GetIsValid());
                Require(held % align == 0);
                Require(std::int64_t{reader.GetDataSize()} == held);
            } else if (written > 0) {
                // Valid from the first block on, lagging less than a second and a block.
                Require(reader.GetIsValid());
                Require(reader.GetDataSize() % align == 0);
                Require(std::int64_t{reader.GetDataSize()} <= held);
                Require(static_cast<std::uint64_t>(held) - reader.GetDataSize() < second + std::uint64_t(len) + align);
            }
        }
        // Finished or not, the header describes what the stream holds: a refused pad byte is
        // no pad byte, a refused end is whole blocks, and the RIFF size covers the rest.
        const bool finished = a.FinishWriting();
        Require(a.GetIsValid());
        const std::int64_t end = std::int64_t{a.GetDataOffset()} + a.GetDataSize();
        if (finished)
            Require(s.Size() == end + (a.GetDataSize() & 1));
        else
            Require(a.GetDataSize() % align == 0 && (s.Size() == end || s.Size() == end + (a.GetDataSize() & 1)));
        std::uint8_t riff[4] = {};
        s.Seek(4, TSeekOrigin::soBeginning);
        s.Read(riff, 4);
        Require(riff[0] + (riff[1] << 8) + (riff[2] << 16) + (std::int64_t{riff[3]} << 24) + 8 == s.Size());
    }
    Require(HeapBlockCount() == 0);
    return 0;
}
