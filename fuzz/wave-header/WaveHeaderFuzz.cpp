// Arbitrary bytes as a wave image: the header reader must not crash, must read nothing outside
// the bytes it was given, must allocate no more than those bytes can justify, and must give back
// everything it took except the record it hands out.
#include <sanitizer/allocator_interface.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "wave/WaveUtils.h"

namespace {

// A stream straight over the fuzzer's buffer, without a copy, so that the address sanitizer sees
// any access past its ends; it cannot be written.
class BytesStream : public TStream {
public:
    BytesStream(const std::uint8_t* Data, std::size_t Size) : FData(Data), FSize(static_cast<std::int64_t>(Size)) {}
    std::int64_t Read(void* Buffer, std::int64_t Count) override
    {
        if (FPosition < 0 || Count <= 0 || FPosition >= FSize)
            return 0;
        const std::int64_t n = std::min(Count, FSize - FPosition);
        std::memcpy(Buffer, FData + FPosition, static_cast<std::size_t>(n));
        FPosition += n;
        return n;
    }
    std::int64_t Write(const void*, std::int64_t) override { return 0; }
    std::int64_t Seek(std::int64_t Offset, TSeekOrigin Origin) override
    {
        switch (Origin) {
        case TSeekOrigin::soBeginning: FPosition = Offset; break;
        case TSeekOrigin::soCurrent: FPosition += Offset; break;
        case TSeekOrigin::soEnd: FPosition = FSize + Offset; break;
        }
        return FPosition;
    }
    std::int64_t Size() override { return FSize; }

private:
    const std::uint8_t* FData;
    std::int64_t FSize;
    std::int64_t FPosition = 0;
};

std::atomic<bool> gWatching{false};
std::atomic<std::size_t> gLargest{0};

void OnMalloc(const volatile void*, std::size_t size)
{
    if (!gWatching.load(std::memory_order_relaxed))
        return;
    std::size_t seen = gLargest.load(std::memory_order_relaxed);
    while (size > seen && !gLargest.compare_exchange_weak(seen, size)) {
    }
}

void OnFree(const volatile void*) {}

const bool gHooked = __sanitizer_install_malloc_and_free_hooks(OnMalloc, OnFree) != 0;

void Check(bool condition)
{
    if (!condition)
        std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* Data, std::size_t Size)
{
    Check(gHooked);
    BytesStream stream(Data, Size);
    PWaveFormatEx format = nullptr;
    DWORD dataSize = 0x12345678, dataOffset = 0x9ABCDEF0;
    const std::size_t blocks = HeapBlockCount();

    gLargest = 0;
    gWatching = true;
    const bool ok = ReadStreamWaveHeader(&stream, format, dataSize, dataOffset);
    gWatching = false;

    // The record is max(18, chunk size) bytes of a chunk that lies in the input; the handle and
    // its bookkeeping need a few hundred bytes at most.
    Check(gLargest <= std::max<std::size_t>(Size, sizeof(WAVEFORMATEX)) + 1024);
    Check(stream.Position() == 0 || Size == 0);
    if (ok) {
        Check(format != nullptr);
        const std::size_t block = MemSize(format);
        Check(block >= sizeof(WAVEFORMATEX) && block <= std::max<std::size_t>(Size, sizeof(WAVEFORMATEX)));
        Check(HeapBlockCount() == blocks + 1);
        Check(dataOffset >= 20 && dataOffset <= Size);
        // Use the record as a reader would: 18 + cbSize bounded by the block.
        const std::size_t used = std::min<std::size_t>(sizeof(WAVEFORMATEX) + format->cbSize, block);
        volatile std::uint8_t sum = 0;
        for (std::size_t i = 0; i < used; ++i)
            sum = static_cast<std::uint8_t>(sum + reinterpret_cast<const std::uint8_t*>(format)[i]);
        (void)sum;
        (void)DescribeWaveFormat(format);
        (void)BytesToDuration(format, static_cast<LONG>(dataSize));
        // Written into another stream only when the record holds what its cbSize claims.
        TMemoryStream out;
        MMCKINFO riff{}, data{};
        HMMIO h = StartStreamWaveWriting(&out, format, riff, data);
        Check((h != nullptr) == (sizeof(WAVEFORMATEX) + format->cbSize <= block));
        if (h)
            mmioClose(h, 0);
        FreeMem(format);
    } else {
        Check(format == nullptr);
        Check(dataSize == 0x12345678 && dataOffset == 0x9ABCDEF0);
        Check(HeapBlockCount() == blocks);
    }
    return 0;
}
