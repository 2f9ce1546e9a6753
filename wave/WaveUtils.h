// The vocabulary of the audio layers: PCM formats, format descriptions, duration arithmetic,
// the shared event and exception types, PCM sample operations, and RIFF/WAVE headers on a stream.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>

#include "platform/core/MulDiv.h"
#include "platform/core/Types.h"
#include "platform/mmio/MultimediaIO.h"
#include "platform/rtl/Classes.h"
#include "platform/rtl/SysUtils.h"
#include "platform/winmm/WaveFormat.h"

// One header for users of the wave layer.
#include "wave/WaveConvert.h"
#include "wave/WaveWait.h"

// ---------------------------------------------------------------------------------------------
// Formats

enum TPCMFormat : std::uint8_t {
    nonePCM,
    Mono8Bit8000Hz,
    Stereo8bit8000Hz,
    Mono16bit8000Hz,
    Stereo16bit8000Hz,
    Mono8bit11025Hz,
    Stereo8bit11025Hz,
    Mono16bit11025Hz,
    Stereo16bit11025Hz,
    Mono8bit22050Hz,
    Stereo8bit22050Hz,
    Mono16bit22050Hz,
    Stereo16bit22050Hz,
    Mono8bit44100Hz,
    Stereo8bit44100Hz,
    Mono16bit44100Hz,
    Stereo16bit44100Hz,
    Mono8bit48000Hz,
    Stereo8bit48000Hz,
    Mono16bit48000Hz,
    Stereo16bit48000Hz,
};
static_assert(sizeof(TPCMFormat) == 1);

// Which of the output's volume, pitch and playback-rate settings are sent to the device.
enum TWaveOutOption : std::uint8_t { woSetVolume, woSetPitch, woSetPlaybackRate };

// A set of TWaveOutOption, one bit per value in value order.
class TWaveOutOptions {
public:
    constexpr TWaveOutOptions() = default;
    constexpr TWaveOutOptions(std::initializer_list<TWaveOutOption> Options)
    {
        for (TWaveOutOption o : Options)
            Include(o);
    }
    constexpr bool Contains(TWaveOutOption Option) const { return (FBits & Bit(Option)) != 0; }
    constexpr void Include(TWaveOutOption Option) { FBits = static_cast<std::uint8_t>(FBits | Bit(Option)); }
    constexpr void Exclude(TWaveOutOption Option) { FBits = static_cast<std::uint8_t>(FBits & ~Bit(Option)); }
    constexpr bool Empty() const { return FBits == 0; }
    constexpr std::uint8_t Bits() const { return FBits; }
    constexpr bool operator==(const TWaveOutOptions&) const = default;
    constexpr TWaveOutOptions operator+(TWaveOutOptions Other) const { return FromBits(FBits | Other.FBits); }
    constexpr TWaveOutOptions operator-(TWaveOutOptions Other) const { return FromBits(FBits & ~Other.FBits); }
    constexpr TWaveOutOptions operator*(TWaveOutOptions Other) const { return FromBits(FBits & Other.FBits); }

private:
    static constexpr std::uint8_t Bit(TWaveOutOption o) { return static_cast<std::uint8_t>(1u << o); }
    static constexpr TWaveOutOptions FromBits(unsigned Bits)
    {
        TWaveOutOptions s;
        s.FBits = static_cast<std::uint8_t>(Bits & 0x07u);
        return s;
    }
    std::uint8_t FBits = 0;
};

// ---------------------------------------------------------------------------------------------
// Events and exceptions shared by the device components

using TWaveAudioEvent = std::function<void(TObject* Sender)>;
// The handler sets pWaveFormat, and FreeIt when the device is to free that record.
using TWaveAudioGetFormatEvent = std::function<void(TObject* Sender, PWaveFormatEx& pWaveFormat, bool& FreeIt)>;
using TWaveAudioLevelEvent = std::function<void(TObject* Sender, LONG Level)>;
// The block is the handler's to change in place: what it leaves there is what goes on.
using TWaveAudioFilterEvent = std::function<void(TObject* Sender, void* Buffer, DWORD BufferSize)>;

// Only the base of the other two; never raised itself.
class EWaveAudioError : public Exception {
public:
    using Exception::Exception;
};
// A multimedia call failed; the message is the system's text for its result.
class EWaveAudioSysError : public EWaveAudioError {
public:
    using EWaveAudioError::EWaveAudioError;
};
// The device's present state forbids the operation.
class EWaveAudioInvalidOperation : public EWaveAudioError {
public:
    using EWaveAudioError::EWaveAudioError;
};

// Indexed by channel count: ChannelNames[1] is "Mono", ChannelNames[2] "Stereo".
inline constexpr const char* ChannelNames[3] = {"", "Mono", "Stereo"};

// ---------------------------------------------------------------------------------------------
// Format records and duration arithmetic (none of these checks pWaveFormat for null)

// nonePCM writes nothing; 1 to 20 write all seven fields.
void FillPCMFormat(PWaveFormatEx pWaveFormat, TPCMFormat PCMFormat);
// Out-of-range indices leave their field as it was.
void FillPCMFormatFields(PWaveFormatEx pWaveFormat, BYTE ChannelIndex, BYTE RateIndex, BYTE BitsIndex);
// Empty for a tag without a name.
std::string FormatTagName(WORD FormatTag);
// For example "PCM: 44.100 kHz, 16 Bit, Stereo", with the user's decimal separator.
std::string DescribeWaveFormat(const WAVEFORMATEX* pWaveFormat);
// Rounded up to whole blocks: the size of a device buffer.
DWORD DurationToBufferSize(const WAVEFORMATEX* pWaveFormat, LONG Milliseconds);
// Rounded down to whole blocks: positions and lengths within a payload.
DWORD DurationToDataSize(const WAVEFORMATEX* pWaveFormat, LONG Milliseconds);
// To the nearest millisecond; 0 when the byte rate is 0.
LONG BytesToDuration(const WAVEFORMATEX* pWaveFormat, LONG ByteCount);

// ---------------------------------------------------------------------------------------------
// PCM sample operations: 8-bit unsigned and 16-bit signed little-endian PCM only. Any other
// format gives False (-1 for the level) and touches nothing. A 16-bit block with an odd
// trailing byte is worked over its whole values; that byte is left alone.

// Peak of the positive half-wave in percent, 0 to 100; -1 for a refused format.
LONG MeasurePeakPercent(const void* Buffer, DWORD BufferSize, const WAVEFORMATEX* pWaveFormat);
// Value by value, so interleaved channels are exchanged too.
bool ReversePCMSamples(void* Buffer, DWORD BufferSize, const WAVEFORMATEX* pWaveFormat);
// 8-bit: 0x7F bytes; 16-bit: zeros.
bool FillPCMSilence(void* Buffer, DWORD BufferSize, const WAVEFORMATEX* pWaveFormat);
// Percent is the change: 0 keeps, 100 doubles, -100 silences.
bool ScalePCMVolume(void* Buffer, DWORD BufferSize, const WAVEFORMATEX* pWaveFormat, LONG Percent);

struct TMixBuffer {
    const void* Data;
    DWORD Size;
};
// Averages Count inputs into OutBuffer; a shorter input counts as silence once it runs out.
// Count 0 (or less) gives False.
bool MixPCMBuffers(const TMixBuffer* Buffers, int Count, const WAVEFORMATEX* pWaveFormat, void* OutBuffer,
                   DWORD OutSize);

// ---------------------------------------------------------------------------------------------
// RIFF/WAVE headers on a class-library stream

// Serves a handle whose adwInfo[0] is a TStream (stored as TObject*), keeping the handle's own
// position in lDiskOffset whatever else moves the stream.
LRESULT StreamMMIOProc(LPMMIOINFO lpmmioinfo, UINT uMsg, LPARAM lParam1, LPARAM lParam2);
// A handle on Stream, which then stands at 0; null when Stream is null.
HMMIO OpenStreamMMIO(TStream* Stream);
// Finds the format record (a program-heap block of max(18, chunk size) bytes that the caller
// frees), the payload size and the payload's stream position. The handle's position is kept.
// pWaveFormat is overwritten, not freed. On False, DataSize and DataOffset keep their values.
// A "data" size of 0xFFFFFFFF or 0x7FFFF000 (a writer on a pipe) that the stream does not hold
// is read as the whole blocks up to the stream's end; every other size is given as stored.
bool ReadWaveHeader(HMMIO hmmio, PWaveFormatEx& pWaveFormat, DWORD& DataSize, DWORD& DataOffset);
// The same through a handle of its own; False at once for an empty stream.
bool ReadStreamWaveHeader(TStream* Stream, PWaveFormatEx& pWaveFormat, DWORD& DataSize, DWORD& DataOffset);
// Writes the RIFF, "fmt " (18 + cbSize bytes of the record) and "data" headers from position 0
// and leaves the handle at the first payload byte; ckRIFF and ckData stay open for the ascents.
// With FactSamples a "fact" chunk holding that count stands between "fmt " and "data". A
// program-heap record whose cbSize claims more than its block is refused (False).
bool WriteWaveHeader(HMMIO hmmio, const WAVEFORMATEX* pWaveFormat, MMCKINFO& ckRIFF, MMCKINFO& ckData,
                     const DWORD* FactSamples = nullptr);
// Empties Stream, writes the header and hands over the handle at the first payload byte; the
// caller writes the payload, ascends ckData then ckRIFF and closes the handle. Null on failure.
HMMIO StartStreamWaveWriting(TStream* Stream, const WAVEFORMATEX* pWaveFormat, MMCKINFO& ckRIFF,
                             MMCKINFO& ckData, const DWORD* FactSamples = nullptr);
// 18 + cbSize bytes of the record may be read: always for a caller's own record, and for a
// program-heap block when it holds them.
bool RecordWithinBlock(const WAVEFORMATEX* pWaveFormat);
// The frame count of a "fact" chunk anywhere in the RIFF chunk.
bool ReadStreamFactChunk(TStream* Stream, DWORD& Samples);
