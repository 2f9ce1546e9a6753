/*
 * Fills and describes wave format records, edits raw 8 and 16-bit PCM blocks in memory, and reads
 * or writes RIFF/WAVE headers on a TStream. The header code uses the multimedia I/O routines:
 * OpenStreamMMIO stores the stream in a handle's adwInfo[0], and those routines call back
 * StreamMMIOProc, which turns their messages into stream reads, writes and seeks. The stream-level
 * readers open and close a handle within one call. StartStreamWaveWriting instead returns an open
 * handle with the "RIFF" and "data" chunks unfinished; the caller writes the payload, completes
 * "data" before "RIFF", and closes the handle.
 */
#include "wave/WaveUtils.h"

#include <algorithm>
#include <cstring>
#include <limits>

// ---------------------------------------------------------------------------------------------
// Formats

void FillPCMFormat(PWaveFormatEx pWaveFormat, TPCMFormat PCMFormat)
{
    // A value outside the enumerated formats leaves the record exactly as it came, and there is no
    // result to tell the caller so.
    if (PCMFormat < Mono8Bit8000Hz || PCMFormat > Stereo16bit48000Hz)
        return;
    // The arithmetic relies on the order of the enumeration: channels change fastest, then sample
    // width, then rate. Value 12 gives i = 11, so 11 % 2 = 1 (stereo), (11 / 2) % 2 = 1 (16 bits)
    // and 11 / 4 = 2 (22050 Hz). Reordering the enumerators would silently select other formats.
    const unsigned i = static_cast<unsigned>(PCMFormat) - 1;
    FillPCMFormatFields(pWaveFormat, static_cast<BYTE>(i % 2), static_cast<BYTE>(i / 4), static_cast<BYTE>((i / 2) % 2));
}

// An index out of range keeps the field's present value, and the derived fields below are then
// worked out from that value. A caller passing such an index must therefore hand in a record that
// is already filled.
void FillPCMFormatFields(PWaveFormatEx pWaveFormat, BYTE ChannelIndex, BYTE RateIndex, BYTE BitsIndex)
{
    static constexpr DWORD Rates[5] = {8000, 11025, 22050, 44100, 48000};
    pWaveFormat->wFormatTag = WAVE_FORMAT_PCM;
    if (ChannelIndex <= 1)
        pWaveFormat->nChannels = static_cast<WORD>(ChannelIndex + 1);
    if (RateIndex < 5)
        pWaveFormat->nSamplesPerSec = Rates[RateIndex];
    if (BitsIndex <= 1)
        pWaveFormat->wBitsPerSample = BitsIndex == 0 ? 8 : 16;
    // Derived last, from the fields set above: stereo at 16 bits gives 2 * 16 / 8 = 4 bytes a
    // block, and at 44100 Hz 4 * 44100 = 176400 bytes a second.
    pWaveFormat->nBlockAlign = static_cast<WORD>(MulDiv(pWaveFormat->nChannels, pWaveFormat->wBitsPerSample, 8));
    pWaveFormat->nAvgBytesPerSec = DWORD{pWaveFormat->nBlockAlign} * pWaveFormat->nSamplesPerSec;
    pWaveFormat->cbSize = 0;
}

std::string FormatTagName(WORD FormatTag)
{
    switch (FormatTag) {
    case 1: return "PCM";
    case 2: return "Microsoft ADPCM";
    case 3: return "PCM IEEE";
    case 4: return "VSELP";
    case 5: return "CSVD";
    case 6: return "A-Law";
    case 7: return "u-Law";
    case 8: return "DTS";
    case 0x11: return "IMA ADPCM";
    case 0x31: return "GSM 6.10";
    case 0x43: return "Microsoft G.723.1";
    case 0x50: return "MPEG";
    case 0x55: return "MPEG Layer-3";
    // DescribeWaveFormat tests for the empty name and then leaves out the "name: " prefix.
    default: return "";
    }
}

std::string DescribeWaveFormat(const WAVEFORMATEX* pWaveFormat)
{
    const double rate = pWaveFormat->nSamplesPerSec / 1000.0;
    const unsigned bits = pWaveFormat->wBitsPerSample;
    const unsigned channels = pWaveFormat->nChannels;
    // ChannelNames is indexed for one or two channels only; other counts, 0 included, are printed
    // as a number.
    const bool named = channels == 1 || channels == 2;
    std::string text;
    // Compressed formats such as MPEG Layer-3 commonly carry 0 bits per sample, so the width is
    // left out instead of being shown as "0 Bit".
    if (bits != 0)
        text = named ? Format("%.3f kHz, %d Bit, %s", {rate, bits, ChannelNames[channels]})
                     : Format("%.3f kHz, %d Bit, %d Ch", {rate, bits, channels});
    else
        text = named ? Format("%.3f kHz, %s", {rate, ChannelNames[channels]}) : Format("%.3f kHz, %d Ch", {rate, channels});
    const std::string name = FormatTagName(pWaveFormat->wFormatTag);
    return name.empty() ? text : name + ": " + text;
}

// Rounds up to whole blocks, so the buffer has room for the full duration. At 44100 bytes a second
// with 4-byte blocks, 15 ms is 661.5 bytes; MulDiv rounds that to 662, and the block rounding
// makes it 664.
DWORD DurationToBufferSize(const WAVEFORMATEX* pWaveFormat, LONG Milliseconds)
{
    DWORD n = static_cast<DWORD>(MulDiv(Milliseconds, static_cast<int>(pWaveFormat->nAvgBytesPerSec), 1000));
    const DWORD align = pWaveFormat->nBlockAlign;
    // Testing for more than 1 first also keeps a block size of 0 out of the modulo.
    if (align > 1 && n % align != 0)
        n += align - n % align;
    return n;
}

// The counterpart of DurationToBufferSize that rounds down, so an offset or length never reaches
// into a block beyond the duration's last whole one: the same 15 ms give 662 and then 660 bytes.
DWORD DurationToDataSize(const WAVEFORMATEX* pWaveFormat, LONG Milliseconds)
{
    DWORD n = static_cast<DWORD>(MulDiv(static_cast<int>(pWaveFormat->nAvgBytesPerSec), Milliseconds, 1000));
    const DWORD align = pWaveFormat->nBlockAlign;
    if (align > 1)
        n = (n / align) * align;
    return n;
}

LONG BytesToDuration(const WAVEFORMATEX* pWaveFormat, LONG ByteCount)
{
    // A format without a byte rate has no measurable duration. It is reported as 0, where MulDiv
    // would return -1 for a zero divisor.
    if (pWaveFormat->nAvgBytesPerSec == 0)
        return 0;
    return MulDiv(1000, ByteCount, static_cast<int>(pWaveFormat->nAvgBytesPerSec));
}

// ---------------------------------------------------------------------------------------------
// PCM sample operations

namespace {

enum class Layout { Refused, Bits8, Bits16 };

// The gate for the sample operations below: plain PCM with 8 or 16 bits. Other widths and tags,
// such as 24-bit or extensible records, are refused, and each caller turns that into its own
// failure result before touching a sample.
Layout LayoutOf(const WAVEFORMATEX* pWaveFormat)
{
    if (pWaveFormat->wFormatTag != WAVE_FORMAT_PCM)
        return Layout::Refused;
    switch (pWaveFormat->wBitsPerSample) {
    case 8: return Layout::Bits8;
    case 16: return Layout::Bits16;
    default: return Layout::Refused;
    }
}

// Blocks need not be aligned: 16-bit values are moved through memcpy.
inline std::int16_t Load16(const BYTE* p)
{
    std::int16_t v;
    std::memcpy(&v, p, 2);
    return v;
}

inline void Store16(BYTE* p, std::int16_t v)
{
    std::memcpy(p, &v, 2);
}

// The block is taken in fixed-size pieces so that the compiler can replace each inner loop by
// vector code as it stands; the rest is done one value at a time.
constexpr std::size_t Piece = 64;

BYTE PeakByte(const BYTE* p, std::size_t n)
{
    BYTE m = 0;
    std::size_t i = 0;
    // Full pieces of 64 bytes go through a maximum of their own; the loop after this one takes the
    // 0 to 63 bytes left over. An empty block gives 0.
    for (; i + Piece <= n; i += Piece) {
        BYTE pm = 0;
        for (std::size_t k = 0; k < Piece; ++k)
            pm = std::max(pm, p[i + k]);
        m = std::max(m, pm);
    }
    for (; i < n; ++i)
        m = std::max(m, p[i]);
    return m;
}

std::int16_t PeakValue(const BYTE* p, std::size_t count)
{
    // Starting at 0 means that only the positive half of the wave counts: a block holding nothing
    // above zero gives 0.
    std::int16_t m = 0;
    std::size_t i = 0;
    constexpr std::size_t Values = Piece / 2;
    for (; i + Values <= count; i += Values) {
        std::int16_t v[Values];
        // Copied into a local array because p need not be aligned for 16-bit access; the inner
        // loop can then work on proper values.
        std::memcpy(v, p + 2 * i, sizeof v);
        std::int16_t pm = 0;
        for (std::size_t k = 0; k < Values; ++k)
            pm = std::max(pm, v[k]);
        m = std::max(m, pm);
    }
    for (; i < count; ++i)
        m = std::max(m, Load16(p + 2 * i));
    return m;
}

}  // namespace

// Gives 0 to 100, or -1 for a format LayoutOf refuses, so a caller must test for -1 before using
// the result as a level.
LONG MeasurePeakPercent(const void* Buffer, DWORD BufferSize, const WAVEFORMATEX* pWaveFormat)
{
    const auto* p = static_cast<const BYTE*>(Buffer);
    switch (LayoutOf(pWaveFormat)) {
    case Layout::Bits8: {
        const int m = PeakByte(p, BufferSize);
        // 8-bit samples are unsigned around 128. A peak of 192 gives 64 * 100 / 127 = 50 and 255
        // gives 100; anything below the midpoint, or an empty block, gives 0.
        return m >= 128 ? (m - 128) * 100 / 127 : 0;
    }
    // Halving the size drops an odd trailing byte. A peak of 16384 gives 1638400 / 32767 = 50.
    case Layout::Bits16: return PeakValue(p, BufferSize / 2) * 100 / 32767;
    default: return -1;
    }
}

bool ReversePCMSamples(void* Buffer, DWORD BufferSize, const WAVEFORMATEX* pWaveFormat)
{
    auto* p = static_cast<BYTE*>(Buffer);
    switch (LayoutOf(pWaveFormat)) {
    case Layout::Bits8:
        if (BufferSize > 1)
            std::reverse(p, p + BufferSize);
        return true;
    case Layout::Bits16: {
        const std::size_t count = BufferSize / 2;
        // With no values, count - 1 would wrap round to a huge index, so the loop must not be
        // entered. An odd trailing byte stays where it is.
        if (count < 2)
            return true;
        for (std::size_t front = 0, back = count - 1; front < back; ++front, --back) {
            const std::int16_t a = Load16(p + 2 * front);
            Store16(p + 2 * front, Load16(p + 2 * back));
            Store16(p + 2 * back, a);
        }
        return true;
    }
    default: return false;
    }
}

bool FillPCMSilence(void* Buffer, DWORD BufferSize, const WAVEFORMATEX* pWaveFormat)
{
    switch (LayoutOf(pWaveFormat)) {
    case Layout::Bits8:
        if (BufferSize > 0)
            std::memset(Buffer, 0x7F, BufferSize);
        return true;
    case Layout::Bits16:
        // The mask clears whole values only: 7 bytes become 6 and the last byte keeps its
        // contents. Below 2 bytes the buffer is not touched at all.
        if (BufferSize > 1)
            std::memset(Buffer, 0, BufferSize & ~DWORD{1});
        return true;
    default: return false;
    }
}

// Percent is a change, not a target level: 0 keeps the volume, 100 doubles it and -100 leaves
// silence. The block is changed in place, and False means that it was not touched.
bool ScalePCMVolume(void* Buffer, DWORD BufferSize, const WAVEFORMATEX* pWaveFormat, LONG Percent)
{
    auto* p = static_cast<BYTE*>(Buffer);
    // In 64 bits, so no Percent can overflow the product before the clamp.
    const std::int64_t pc = Percent;
    switch (LayoutOf(pWaveFormat)) {
    case Layout::Bits8: {
        // A byte has 256 values: work each one out once and look the block up, three times
        // as fast as dividing for every byte.
        BYTE scaled[256];
        for (int v = 0; v < 256; ++v) {
            const std::int64_t x = v;
            // The distance from the midpoint 128 is scaled, not the byte itself. At 50 percent 192
            // becomes 192 + 64 * 50 / 100 = 224; at 100 percent it would be 256 and is held at
            // 255.
            scaled[v] = static_cast<BYTE>(std::clamp<std::int64_t>(x + (x - 128) * pc / 100, 0, 255));
        }
        for (DWORD i = 0; i < BufferSize; ++i)
            p[i] = scaled[p[i]];
        return true;
    }
    case Layout::Bits16: {
        const std::size_t count = BufferSize / 2;
        for (std::size_t i = 0; i < count; ++i) {
            const std::int64_t x = Load16(p + 2 * i);
            const std::int64_t y = x + x * pc / 100;
            // The limits are symmetrical, so -32768 becomes -32767 even when Percent is 0. A value
            // of 20000 raised by 100 percent would be 40000 and is held at 32767.
            Store16(p + 2 * i, static_cast<std::int16_t>(std::clamp<std::int64_t>(y, -32767, 32767)));
        }
        return true;
    }
    default: return false;
    }
}

// Writes the average of the sources at every position. A source that has ended goes on as silence
// and still counts in the divisor, so the remaining ones do not grow louder. All sources are read
// at a position before the result is stored there, so OutBuffer may begin at the same address as a
// source.
bool MixPCMBuffers(const TMixBuffer* Buffers, int Count, const WAVEFORMATEX* pWaveFormat, void* OutBuffer,
                   DWORD OutSize)
{
    const Layout layout = LayoutOf(pWaveFormat);
    // Refusing a Count of 0 or less also protects the division by Count below.
    if (layout == Layout::Refused || Count <= 0)
        return false;
    const std::size_t n = static_cast<std::size_t>(Count);
    auto* pos = static_cast<const BYTE**>(GetMem(n * sizeof(const BYTE*)));
    const BYTE** end = nullptr;
    try {
        // If this second allocation raises, the first block has to be freed here. Nothing after it
        // raises, so the two FreeMem calls at the end are enough.
        end = static_cast<const BYTE**>(GetMem(n * sizeof(const BYTE*)));
    } catch (...) {
        FreeMem(pos);
        throw;
    }
    for (std::size_t k = 0; k < n; ++k) {
        pos[k] = static_cast<const BYTE*>(Buffers[k].Data);
        end[k] = pos[k] + Buffers[k].Size;
    }
    auto* out = static_cast<BYTE*>(OutBuffer);
    if (layout == Layout::Bits8) {
        for (DWORD i = 0; i < OutSize; ++i) {
            std::int64_t sum = 0;
            for (std::size_t k = 0; k < n; ++k) {
                // Silence in 8 bits is 128, not 0, so an ended source has to be added explicitly:
                // 200 mixed with an ended one gives (200 + 128) / 2 = 164.
                if (pos[k] < end[k])
                    sum += *pos[k]++;
                else
                    sum += 128;
            }
            out[i] = static_cast<BYTE>(sum / Count);
        }
    } else {
        const DWORD values = OutSize / 2;
        for (DWORD i = 0; i < values; ++i) {
            std::int64_t sum = 0;
            for (std::size_t k = 0; k < n; ++k) {
                // Only whole values count: an odd trailing byte is never read.
                if (end[k] - pos[k] >= 2) {
                    sum += Load16(pos[k]);
                    pos[k] += 2;
                }
            }
            // An average of 16-bit values is itself within 16 bits, so no clamp is needed. Sources
            // that have ended added nothing to the sum, which is their silence.
            Store16(out + 2 * i, static_cast<std::int16_t>(sum / Count));
        }
    }
    FreeMem(end);
    FreeMem(pos);
    return true;
}

// ---------------------------------------------------------------------------------------------
// RIFF/WAVE headers on a stream

namespace {

// adwInfo[1] and [2] of the handle's own record keep the stream found at the open and the
// object it was found from: the type test is not repeated for every block of a recording.
TStream* StreamOf(MMIOINFO* info)
{
    if (info->adwInfo[2] == info->adwInfo[0] && info->adwInfo[1] != 0)
        return reinterpret_cast<TStream*>(info->adwInfo[1]);
    // The number is turned back into the TObject pointer that OpenStreamMMIO stored; an object
    // that is no TStream gives null, and adwInfo[2] is then cleared so that a later call does not
    // take the cached entry.
    TStream* stream = dynamic_cast<TStream*>(reinterpret_cast<TObject*>(info->adwInfo[0]));
    info->adwInfo[1] = reinterpret_cast<DWORD_PTR>(stream);
    info->adwInfo[2] = stream ? info->adwInfo[0] : 0;
    return stream;
}

// The stream's position as the handle's, when it fits the handle's 32-bit field.
bool TakePosition(MMIOINFO* info, std::int64_t pos)
{
    if (pos < 0 || pos > std::numeric_limits<LONG>::max())
        return false;
    info->lDiskOffset = static_cast<LONG>(pos);
    return true;
}

LRESULT Transfer(MMIOINFO* info, TStream* stream, UINT msg, LPARAM block, LPARAM count)
{
    if (count < 0 || count > std::numeric_limits<LONG>::max())
        return -1;
    // The handle's position, not the stream's, decides where the transfer goes: other code may
    // have moved the shared stream since the last message.
    if (stream->Seek(info->lDiskOffset, TSeekOrigin::soBeginning) != info->lDiskOffset)
        return -1;
    const std::int64_t n = msg == MMIOM_READ ? stream->Read(reinterpret_cast<void*>(block), count)
                                             : stream->Write(reinterpret_cast<const void*>(block), count);
    // The new position is taken from the stream afterwards, so a short transfer moves the handle
    // by just the bytes that went through.
    if (n < 0 || !TakePosition(info, stream->Position()))
        return -1;
    return static_cast<LRESULT>(n);
}

constexpr FOURCC ckidWAVE = mmioFOURCC('W', 'A', 'V', 'E');
constexpr FOURCC ckidFmt = mmioFOURCC('f', 'm', 't', ' ');  // "fmt" padded with a blank
constexpr FOURCC ckidData = mmioFOURCC('d', 'a', 't', 'a');
constexpr FOURCC ckidFact = mmioFOURCC('f', 'a', 'c', 't');

}  // namespace

// The handle's link to its stream. It returns -1 for failure, and lDiskOffset is the position it
// keeps for the handle between messages.
LRESULT StreamMMIOProc(LPMMIOINFO lpmmioinfo, UINT uMsg, LPARAM lParam1, LPARAM lParam2)
{
    if (!lpmmioinfo || lpmmioinfo->adwInfo[0] == 0)
        return -1;
    TStream* stream = StreamOf(lpmmioinfo);
    try {
        switch (uMsg) {
        case MMIOM_READ:
        case MMIOM_WRITE:
        case MMIOM_WRITEFLUSH:
            if (!stream)
                return -1;
            return Transfer(lpmmioinfo, stream, uMsg == MMIOM_READ ? MMIOM_READ : MMIOM_WRITE, lParam1, lParam2);
        case MMIOM_SEEK: {
            if (!stream || lParam2 < SEEK_SET || lParam2 > SEEK_END)
                return -1;
            // A relative seek counts from the stream's position, so the stream is first brought
            // back to where the handle believes it is.
            if (lParam2 == SEEK_CUR &&
                stream->Seek(lpmmioinfo->lDiskOffset, TSeekOrigin::soBeginning) != lpmmioinfo->lDiskOffset)
                return -1;
            const std::int64_t pos = stream->Seek(static_cast<LONG>(lParam1), static_cast<TSeekOrigin>(lParam2));
            if (!TakePosition(lpmmioinfo, pos))
                return -1;
            return static_cast<LRESULT>(pos);
        }
        case MMIOM_OPEN:
            if (!stream)
                return -1;
            // A new handle starts at offset 0, so opening one moves the stream's own position to
            // the beginning.
            if (stream->Seek(0, TSeekOrigin::soBeginning) != 0)
                return -1;
            lpmmioinfo->lDiskOffset = 0;
            return 0;
        // The stream belongs to the caller and stays open when the handle is closed.
        case MMIOM_CLOSE: return 0;
        default: return 0;
        }
    } catch (...) {
        // Nothing of the stream's failures may reach the multimedia routines.
        return -1;
    }
}

HMMIO OpenStreamMMIO(TStream* Stream)
{
    MMIOINFO info{};
    info.pIOProc = StreamMMIOProc;
    // The cast to TObject comes before the number is made because StreamOf reads it back as a
    // TObject pointer; storing the address of another base could give a wrong object. A null
    // Stream is stored as 0, which StreamMMIOProc refuses, so the open fails.
    info.adwInfo[0] = reinterpret_cast<DWORD_PTR>(static_cast<TObject*>(Stream));
    return mmioOpenA(nullptr, &info, MMIO_WRITE);
}

namespace {

// Reads the "fmt " chunk into a new heap block stored in pWaveFormat.
bool ReadFormatChunk(HMMIO hmmio, const MMCKINFO& ckRIFF, PWaveFormatEx& pWaveFormat)
{
    MMCKINFO ck{};
    ck.ckid = ckidFmt;
    // 14 bytes reach up to and including nBlockAlign, the least a format record can hold.
    if (mmioDescend(hmmio, &ck, &ckRIFF, MMIO_FINDCHUNK) != 0 || ck.cksize < 14)
        return false;
    // A size the stream cannot hold would only end in a short read: refuse it before
    // allocating, so that a few header bytes cannot ask for gigabytes. A stream whose end lies
    // beyond what a handle's position can hold (over 2 GiB) holds any chunk a read can take.
    if (ck.cksize > static_cast<DWORD>(std::numeric_limits<LONG>::max()))
        return false;
    const LONG end = mmioSeek(hmmio, 0, SEEK_END);
    if (mmioSeek(hmmio, static_cast<LONG>(ck.dwDataOffset), SEEK_SET) < 0)
        return false;
    if (end >= 0 && std::int64_t{ck.dwDataOffset} + ck.cksize > end)
        return false;
    // A 16-byte PCM chunk has no cbSize. The block is still made large enough for a whole
    // WAVEFORMATEX and cleared, so cbSize reads as 0 there.
    const std::size_t size = std::max<std::size_t>(sizeof(WAVEFORMATEX), ck.cksize);
    pWaveFormat = static_cast<PWaveFormatEx>(ck.cksize < sizeof(WAVEFORMATEX) ? AllocMem(size) : GetMem(size));
    // On a short read the block stays in pWaveFormat for ReadWaveHeader to free.
    if (mmioRead(hmmio, pWaveFormat, static_cast<LONG>(ck.cksize)) != static_cast<LONG>(ck.cksize))
        return false;
    // Our own files carry an odd chunk only for an odd cbSize; its pad byte comes before "data".
    if ((ck.cksize & 1) && mmioSeek(hmmio, 1, SEEK_CUR) < 0)
        return false;
    return true;
}

// What writers that cannot seek back (a pipe) leave as the "data" size: ffmpeg's and sox's.
constexpr DWORD kUnknownLength = 0xFFFFFFFF;
constexpr DWORD kSoxUnknownLength = 0x7FFFF000;

bool LocateDataChunk(HMMIO hmmio, const MMCKINFO& ckRIFF, const WAVEFORMATEX* pWaveFormat, DWORD& DataSize,
                     DWORD& DataOffset)
{
    MMCKINFO ck{};
    ck.ckid = ckidData;
    if (mmioDescend(hmmio, &ck, &ckRIFF, MMIO_FINDCHUNK) != 0)
        return false;
    DWORD size = ck.cksize;
    if (size == kUnknownLength || size == kSoxUnknownLength) {
        // A stream written without knowing its length runs to its end, in whole blocks: a
        // writer cut off mid-block leaves no half frame to play.
        const LONG end = mmioSeek(hmmio, 0, SEEK_END);
        if (end < 0)
            return false;
        const std::int64_t held = std::int64_t{end} - ck.dwDataOffset;
        // When the stream does hold that many bytes after the chunk header, the number is kept as
        // a real size; 0x7FFFF000 can be one.
        if (held < std::int64_t{size}) {
            // With 4-byte blocks and 1002 bytes present, 1002 % 4 = 2 are dropped and the size
            // becomes 1000. A block size of 0 counts as 1.
            const DWORD align = std::max<DWORD>(1, pWaveFormat->nBlockAlign);
            const DWORD present = held > 0 ? static_cast<DWORD>(held) : 0;
            size = present - present % align;
        }
    }
    DataSize = size;
    DataOffset = ck.dwDataOffset;
    return true;
}

}  // namespace

// On success the caller owns the new block in pWaveFormat and frees it with FreeMem. Any earlier
// pointer there is overwritten without being freed, so it must be released or kept elsewhere
// first. DataSize and DataOffset change on success only.
bool ReadWaveHeader(HMMIO hmmio, PWaveFormatEx& pWaveFormat, DWORD& DataSize, DWORD& DataOffset)
{
    const LONG saved = mmioSeek(hmmio, 0, SEEK_CUR);
    if (saved < 0)
        return false;
    // Puts the handle back on every way out, exceptions included, so a header can be read in the
    // middle of other work on the handle.
    struct Restore {
        HMMIO h;
        LONG pos;
        ~Restore() { mmioSeek(h, pos, SEEK_SET); }
    } restore{hmmio, saved};

    if (mmioSeek(hmmio, 0, SEEK_SET) != 0)
        return false;
    MMCKINFO ckRIFF{};
    ckRIFF.fccType = ckidWAVE;
    if (mmioDescend(hmmio, &ckRIFF, nullptr, MMIO_FINDRIFF) != 0)
        return false;
    // Cleared before the chunks are read, so that the clean-up below cannot free a block the
    // caller passed in. A failure before this point leaves the caller's pointer as it was.
    pWaveFormat = nullptr;
    bool ok = false;
    try {
        // The order matters: "data" is searched for from where the "fmt " chunk ended, and the
        // block size just read is needed for data of unknown length.
        ok = ReadFormatChunk(hmmio, ckRIFF, pWaveFormat) &&
             LocateDataChunk(hmmio, ckRIFF, pWaveFormat, DataSize, DataOffset);
    } catch (...) {
        FreeMem(pWaveFormat);
        pWaveFormat = nullptr;
        throw;
    }
    if (!ok) {
        FreeMem(pWaveFormat);
        pWaveFormat = nullptr;
    }
    return ok;
}

namespace {

// Read through a handle of its own, closed on every way out; False at once for an empty stream.
template <class Reader>
bool ReadThroughOwnHandle(TStream* Stream, Reader Read)
{
    if (!Stream || Stream->Size() == 0)
        return false;
    HMMIO h = OpenStreamMMIO(Stream);
    if (!h)
        return false;
    struct Close {
        HMMIO h;
        ~Close() { mmioClose(h, MMIO_FHOPEN); }
    } close{h};
    return Read(h);
}

}  // namespace

bool ReadStreamWaveHeader(TStream* Stream, PWaveFormatEx& pWaveFormat, DWORD& DataSize, DWORD& DataOffset)
{
    return ReadThroughOwnHandle(Stream, [&](HMMIO h) { return ReadWaveHeader(h, pWaveFormat, DataSize, DataOffset); });
}

// Leaves the handle at the first payload byte with ckRIFF and ckData still open; their sizes are
// settled when the caller ascends from them. With cbSize 0 the payload starts at 12 + 26 + 8 = 46,
// or at 58 with a "fact" chunk. FactSamples may be null for no such chunk.
bool WriteWaveHeader(HMMIO hmmio, const WAVEFORMATEX* pWaveFormat, MMCKINFO& ckRIFF, MMCKINFO& ckData,
                     const DWORD* FactSamples)
{
    const LONG n = static_cast<LONG>(sizeof(WAVEFORMATEX)) + pWaveFormat->cbSize;
    // A record read from a stream may claim more extra bytes than its block holds: writing it
    // would copy whatever lies beyond into the file.
    if (!RecordWithinBlock(pWaveFormat))
        return false;
    if (mmioSeek(hmmio, 0, SEEK_SET) != 0)
        return false;
    ckRIFF = MMCKINFO{};
    ckRIFF.fccType = ckidWAVE;
    if (mmioCreateChunk(hmmio, &ckRIFF, MMIO_CREATERIFF) != 0)
        return false;
    MMCKINFO ckFmt{};
    ckFmt.ckid = ckidFmt;
    if (mmioCreateChunk(hmmio, &ckFmt, 0) != 0)
        return false;
    if (mmioWrite(hmmio, pWaveFormat, n) != n)
        return false;
    // Ascending fills in the chunk's size and adds the pad byte after an odd one, so the next
    // chunk starts at an even offset.
    if (mmioAscend(hmmio, &ckFmt, 0) != 0)
        return false;
    if (FactSamples) {
        MMCKINFO ckFact{};
        ckFact.ckid = ckidFact;
        BYTE count[4];
        // Written low byte first whatever the machine's order, as RIFF wants it: 0x00012345
        // becomes 45 23 01 00.
        for (int i = 0; i < 4; ++i)
            count[i] = static_cast<BYTE>(*FactSamples >> (8 * i));
        if (mmioCreateChunk(hmmio, &ckFact, 0) != 0 || mmioWrite(hmmio, count, 4) != 4 ||
            mmioAscend(hmmio, &ckFact, 0) != 0)
            return false;
    }
    ckData = MMCKINFO{};
    ckData.ckid = ckidData;
    return mmioCreateChunk(hmmio, &ckData, 0) == 0;
}

HMMIO StartStreamWaveWriting(TStream* Stream, const WAVEFORMATEX* pWaveFormat, MMCKINFO& ckRIFF, MMCKINFO& ckData,
                             const DWORD* FactSamples)
{
    // Refused before the stream is emptied: what it holds is kept.
    if (!RecordWithinBlock(pWaveFormat))
        return nullptr;
    // Opened before the stream is emptied, so a failed open keeps the old contents as well. From
    // SetSize on they are gone, even if the header then cannot be written.
    HMMIO h = OpenStreamMMIO(Stream);
    if (!h)
        return nullptr;
    try {
        Stream->SetSize(0);
        if (WriteWaveHeader(h, pWaveFormat, ckRIFF, ckData, FactSamples))
            return h;
    } catch (...) {
        // A stream that cannot be emptied: its exception goes on, the handle does not leak.
        mmioClose(h, MMIO_FHOPEN);
        throw;
    }
    mmioClose(h, MMIO_FHOPEN);
    return nullptr;
}

// Tells whether the record and the cbSize extra bytes it claims fit into its heap block. An
// 18-byte block claiming 22 extra bytes would need 40 and is refused.
bool RecordWithinBlock(const WAVEFORMATEX* pWaveFormat)
{
    if (!pWaveFormat)
        return false;
    // A record outside the heap, on the stack for example, has no block size to compare with and
    // passes with whatever cbSize it carries.
    return !IsHeapBlock(pWaveFormat) || sizeof(WAVEFORMATEX) + pWaveFormat->cbSize <= MemSize(pWaveFormat);
}

// False when the stream has no "fact" chunk or a truncated one; Samples then keeps its value.
// Bytes after the first four of the chunk are ignored.
bool ReadStreamFactChunk(TStream* Stream, DWORD& Samples)
{
    return ReadThroughOwnHandle(Stream, [&](HMMIO h) {
        MMCKINFO ckRIFF{};
        ckRIFF.fccType = ckidWAVE;
        if (mmioDescend(h, &ckRIFF, nullptr, MMIO_FINDRIFF) != 0)
            return false;
        MMCKINFO ck{};
        ck.ckid = ckidFact;
        BYTE count[4];
        if (mmioDescend(h, &ck, &ckRIFF, MMIO_FINDCHUNK) != 0 || ck.cksize < 4 || mmioRead(h, count, 4) != 4)
            return false;
        // The inverse of the byte order WriteWaveHeader uses. Widening to DWORD before the shift
        // keeps a high last byte from running into the sign bit of an int.
        Samples = DWORD{count[0]} | (DWORD{count[1]} << 8) | (DWORD{count[2]} << 16) | (DWORD{count[3]} << 24);
        return true;
    });
}
