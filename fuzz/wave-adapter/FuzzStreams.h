// Streams for the fuzz targets: one that is no memory stream, so the adapter must copy.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/rtl/Classes.h"

// Keeps its bytes in a vector, with one position shared by reading, writing and seeking, as a file
// open for both has. Reads stop at the end, writes grow the vector, and the position may stand
// beyond the end.
class TPlainStream : public TStream {
public:
    std::int64_t Read(void* Buffer, std::int64_t Count) override
    {
        if (Count <= 0 || FPos >= static_cast<std::int64_t>(FBytes.size()))
            return 0;
        const std::int64_t n = std::min<std::int64_t>(Count, FBytes.size() - FPos);
        std::memcpy(Buffer, FBytes.data() + FPos, n);
        FPos += n;
        return n;
    }
    std::int64_t Write(const void* Buffer, std::int64_t Count) override
    {
        if (Count <= 0)
            return 0;
        // Three bytes written at position 10 of a 4-byte stream resize it to 13; the gap, bytes 4
        // to 9, is filled with zeros.
        if (FPos + Count > static_cast<std::int64_t>(FBytes.size()))
            FBytes.resize(FPos + Count);
        std::memcpy(FBytes.data() + FPos, Buffer, Count);
        FPos += Count;
        return Count;
    }
    std::int64_t Seek(std::int64_t Offset, TSeekOrigin Origin) override
    {
        const std::int64_t base = Origin == TSeekOrigin::soBeginning ? 0
                                  : Origin == TSeekOrigin::soCurrent ? FPos
                                                                     : static_cast<std::int64_t>(FBytes.size());
        // A target before the start lands on 0 instead of failing; one past the end is kept, and
        // Read there returns 0.
        FPos = std::max<std::int64_t>(0, base + Offset);
        return FPos;
    }
    void SetSize(std::int64_t NewSize) override
    {
        FBytes.resize(NewSize);
        // Shrinking pulls a position beyond the cut back to the new end.
        FPos = std::min<std::int64_t>(FPos, NewSize);
    }
    std::size_t Held() const { return FBytes.size(); }

private:
    std::vector<std::uint8_t> FBytes;
    std::int64_t FPos = 0;
};

// The fuzzer's own checks: a failure is a crash it reports.
inline void Require(bool condition)
{
    if (!condition)
        std::abort();
}
