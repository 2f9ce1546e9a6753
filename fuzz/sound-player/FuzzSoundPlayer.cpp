// Arbitrary bytes as a sound image in a memory stream, as the metronome hands the click over:
// the samples found lie within the stream's bytes, and every one of them is read, while the rest
// of the stream's block is poisoned for the address sanitizer.
#include <sanitizer/asan_interface.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "platform/rtl/Classes.h"
#include "platform/winmm/SoundImage.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    TMemoryStream stream;
    stream.WriteBuffer(data, static_cast<std::int64_t>(size));
    auto* bytes = static_cast<const BYTE*>(stream.Memory());
    const auto tail = static_cast<std::size_t>(stream.Capacity()) - size;
    if (bytes)
        ASAN_POISON_MEMORY_REGION(bytes + size, tail);
    winmm_detail::SoundImage image;
    if (winmm_detail::ReadSoundImage(reinterpret_cast<LPCSTR>(bytes), image)) {
        if (image.data < bytes || image.data + image.size > bytes + size)
            std::abort();
        volatile unsigned sum = 0;
        for (DWORD i = 0; i < image.size; ++i)
            sum = sum + image.data[i];
    }
    if (bytes)
        ASAN_UNPOISON_MEMORY_REGION(bytes + size, tail);
    return 0;
}
