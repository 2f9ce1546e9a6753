#include "wave/WaveStorage.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <exception>
#include <limits>
#include <utility>

#include "platform/rtl/Finally.h"
#include "wave/WaveACM.h"
#include "wave/WaveConvert.h"
#include "wave/WaveUtils.h"

namespace {

constexpr std::int64_t kMaxLong = std::numeric_limits<LONG>::max();

BYTE* Bytes(void* p) { return static_cast<BYTE*>(p); }

// A millisecond value whose byte count the duration arithmetic can hold. That arithmetic is
// signed 32-bit, so a byte rate beyond it (a damaged header) makes no value representable.
bool Representable(const WAVEFORMATEX* Format, DWORD Milliseconds) {
    if (Milliseconds >= 0x80000000u || Format->nAvgBytesPerSec > static_cast<DWORD>(kMaxLong))
        return false;
    const std::uint64_t bytes =
        (std::uint64_t{Format->nAvgBytesPerSec} * Milliseconds + 500) / 1000;
    return bytes <= static_cast<std::uint64_t>(kMaxLong);
}

TCustomMemoryStream* AsMemoryStream(TStream* Stream) {
    return dynamic_cast<TCustomMemoryStream*>(Stream);
}

DWORD BlockAlign(const WAVEFORMATEX* Format) { return std::max<DWORD>(1, Format->nBlockAlign); }

// Frames one block of a non-PCM format holds: the coders that pack many frames into a block
// name the count in their first extra word; any other format holds one frame per block.
DWORD SamplesPerBlock(const WAVEFORMATEX* Format) {
    const bool named = Format->wFormatTag == 0x0002 || Format->wFormatTag == 0x0011 ||
                       Format->wFormatTag == 0x0031;
    if (named && Format->cbSize >= 2 && RecordWithinBlock(Format)) {
        WORD spb;
        std::memcpy(&spb, reinterpret_cast<const BYTE*>(Format) + 18, 2);
        if (spb > 0) return spb;
    }
    return 1;
}

// Peers decode every block but the last whole; only a "fact" count can shorten that last one.
std::uint64_t FramesFor(const WAVEFORMATEX* Format, DWORD Size, DWORD Deficit) {
    const DWORD align = BlockAlign(Format);
    const std::uint64_t frames = (std::uint64_t{Size} + align - 1) / align * SamplesPerBlock(Format);
    return frames >= Deficit ? frames - Deficit : 0;
}

void PutLE32(BYTE* b, DWORD v) {
    for (int i = 0; i < 4; ++i) b[i] = static_cast<BYTE>(v >> (8 * i));
}

}  // namespace

TWaveStreamAdapter::TWaveStreamAdapter(TStream* AStream, BYTE AOwnership)
    : Stream(AStream), Ownership(AOwnership) {}

TWaveStreamAdapter::~TWaveStreamAdapter() {
    // A destructor cannot pass a stream failure on; the image is completed as far as the
    // stream lets us and the adapter is freed all the same.
    try {
        if (State == wssReading)
            FinishReading();
        else if (State == wssWriting)
            FinishWriting();
    } catch (...) {
    }
    if (MmioHandle) {
        mmioClose(MmioHandle, 0);
        MmioHandle = nullptr;
    }
    if (WaveFormat) FreeMem(WaveFormat);
    WaveFormat = nullptr;
    if (Ownership == soOwned) delete Stream;
}

// ---- header cache ---------------------------------------------------------------------------

bool TWaveStreamAdapter::RefreshInfo() {
    if (!Stale || State == wssWriting) return Valid;
    Stale = false;
    if (WaveFormat) FreeMem(WaveFormat);
    WaveFormat = nullptr;
    // Not valid until the read says so: a read that raises must not leave a valid cache
    // without a format record.
    Valid = false;
    Valid = ReadStreamWaveHeader(Stream, WaveFormat, DataSize, DataOffset);
    NotifyChanged();
    return Valid;
}

void TWaveStreamAdapter::NotifyChanging() {
    if (Stale) return;
    Valid = false;
    Stale = true;
    if (!OnChanging) return;
    OnChanging(this);
    // A handler that asked a getter read the header from before the change.
    Valid = false;
    Stale = true;
}

void TWaveStreamAdapter::NotifyChanged() {
    if (OnChange) OnChange(this);
}

void TWaveStreamAdapter::MarkStale() { Stale = true; }

bool TWaveStreamAdapter::GetIsValid() { return RefreshInfo(); }

DWORD TWaveStreamAdapter::GetDataSize() { return RefreshInfo() ? DataSize : 0; }

DWORD TWaveStreamAdapter::GetDataOffset() { return RefreshInfo() ? DataOffset : 0; }

PWaveFormatEx TWaveStreamAdapter::GetWaveFormat() { return RefreshInfo() ? WaveFormat : nullptr; }

LONG TWaveStreamAdapter::GetDurationMs() {
    if (!RefreshInfo() || !WaveFormat) return 0;
    return BytesToDuration(WaveFormat, static_cast<LONG>(DataSize));
}

DWORD TWaveStreamAdapter::DurationToBytes(LONG Milliseconds) {
    // Without a format record there is no byte rate to scale by.
    if (!WaveFormat) return 0;
    return DurationToDataSize(WaveFormat, Milliseconds);
}

// ---- writing session ------------------------------------------------------------------------

bool TWaveStreamAdapter::StartWriting(const WAVEFORMATEX* pWaveFormat) {
    const bool withFact = std::exchange(FFactPending, false);
    if (State != wssIdle || !pWaveFormat) return false;
    MmioHandle = StartStreamWaveWriting(Stream, pWaveFormat, RiffChunk, DataChunk,
                                        withFact ? &FFactSamples : nullptr);
    if (!MmioHandle) {
        // The writer empties the stream before it writes the header: what the cache
        // describes may be gone.
        NotifyChanging();
        return false;
    }
    State = wssWriting;
    DataOffset = static_cast<DWORD>(mmioSeek(MmioHandle, 0, SEEK_CUR));
    FWritten = FSizesAt = 0;
    FSizesWritten = false;
    FBlockAlign = BlockAlign(pWaveFormat);
    FSizesEvery = std::max<DWORD>(1, pWaveFormat->nAvgBytesPerSec);
    NotifyChanging();
    return true;
}

LONG TWaveStreamAdapter::WriteBytes(const void* Buffer, LONG BufferSize) {
    if (State != wssWriting || BufferSize < 0) return -1;
    const LONG written = mmioWrite(MmioHandle, Buffer, BufferSize);
    if (written != BufferSize) return RecoverShortWrite(written);
    FWritten += static_cast<DWORD>(written);
    // The sizes follow the first block and then every second of audio, so that a recording
    // cut off at any moment (a crash, a kill, a power loss) is a file of nearly all it holds.
    // Once a second keeps the cost of the two small writes out of the block path.
    if (written > 0 && (!FSizesWritten || FWritten - FSizesAt >= FSizesEvery)) {
        // A stream that refuses the update is asked again a second later, not at every block.
        const std::uint64_t whole = FWritten - FWritten % FBlockAlign;
        WriteSizes(whole);
        FSizesAt = whole;
        FSizesWritten = true;
    }
    return written;
}

bool TWaveStreamAdapter::WriteSizes(std::uint64_t Payload, DWORD Pad) {
    const std::uint64_t end = DataOffset + Payload + Pad;
    if (end > static_cast<std::uint64_t>(kMaxLong)) return false;
    BYTE riff[4], data[4];
    PutLE32(riff, static_cast<DWORD>(end - RiffChunk.dwDataOffset));
    PutLE32(data, static_cast<DWORD>(Payload));
    // The data size goes first: a rewrite cut short between the two (a full file system that
    // cannot even overwrite in place) leaves a RIFF size that lags, which readers forgive,
    // and never a data size behind what an earlier update recorded.
    return WriteField(data, std::int64_t{DataChunk.dwDataOffset} - 4) &&
           WriteField(riff, std::int64_t{RiffChunk.dwDataOffset} - 4);
}

bool TWaveStreamAdapter::WriteField(const BYTE* Field, std::int64_t At) {
    // Straight to the stream: the handle keeps its own position and goes back to it at its
    // next write. A file is written in place, its position staying where the next block goes.
    if (auto* file = dynamic_cast<THandleStream*>(Stream))
        if (file->WriteAt(Field, 4, At) == 4) return true;
    try {
        return Stream->Seek(At, TSeekOrigin::soBeginning) == At && Stream->Write(Field, 4) == 4;
    } catch (...) {
        return false;
    }
}

LONG TWaveStreamAdapter::RecoverShortWrite(LONG Written) {
    // Where the stream stopped, as the handle saw it after the write.
    const LONG at = mmioSeek(MmioHandle, 0, SEEK_CUR);
    const std::int64_t stopped = at >= 0 ? at : std::int64_t{DataOffset} + static_cast<std::int64_t>(FWritten);
    const std::uint64_t held =
        stopped > std::int64_t{DataOffset} ? static_cast<std::uint64_t>(stopped - DataOffset) : 0;
    const std::uint64_t kept = held - held % FBlockAlign;
    const std::int64_t keptEnd = std::int64_t{DataOffset} + static_cast<std::int64_t>(kept);
    // A half block at the end would play as noise, and a full disk lets a file shrink.
    try {
        if (Stream->Size() > keptEnd) Stream->SetSize(keptEnd);
    } catch (...) {
    }
    // The next block follows the last whole one.
    mmioSeek(MmioHandle, static_cast<LONG>(keptEnd), SEEK_SET);
    WriteSizes(kept);
    FSizesAt = kept;
    FSizesWritten = true;
    const std::uint64_t before = FWritten;
    FWritten = kept;
    if (Written < 0) return -1;
    return kept > before ? static_cast<LONG>(kept - before) : 0;
}

bool TWaveStreamAdapter::FinishWriting() {
    if (State != wssWriting) return false;
    const bool dataDone = mmioAscend(MmioHandle, &DataChunk, 0) == 0;
    const bool riffDone = dataDone && mmioAscend(MmioHandle, &RiffChunk, 0) == 0;
    if (!riffDone) SettleRefusedEnd();
    mmioClose(MmioHandle, 0);
    MmioHandle = nullptr;
    State = wssIdle;
    RefreshInfo();
    if (!riffDone) return false;
    Stream->SetSize(std::int64_t{8} + RiffChunk.cksize);
    return true;
}

void TWaveStreamAdapter::SettleRefusedEnd() {
    // The stream refused part of the closing update (the pad byte of a stream that is just
    // full, a size field): the header is made to describe the whole blocks held, with the pad
    // byte only where it could be written, and nothing follows them.
    const std::uint64_t whole = FWritten - FWritten % FBlockAlign;
    const std::int64_t end = std::int64_t{DataOffset} + static_cast<std::int64_t>(whole);
    try {
        if (Stream->Size() > end) Stream->SetSize(end);
    } catch (...) {
    }
    DWORD pad = 0;
    const BYTE zero = 0;
    if (whole % 2 && mmioSeek(MmioHandle, static_cast<LONG>(end), SEEK_SET) == end &&
        mmioWrite(MmioHandle, &zero, 1) == 1)
        pad = 1;
    WriteSizes(whole, pad);
}

// ---- reading session ------------------------------------------------------------------------

bool TWaveStreamAdapter::StartReading() {
    if (!GetIsValid() || State != wssIdle) return false;
    HMMIO handle = OpenStreamMMIO(Stream);
    if (!handle) return false;
    if (mmioSeek(handle, static_cast<LONG>(DataOffset), SEEK_SET) != static_cast<LONG>(DataOffset)) {
        // A session that does not stand at the payload would hand out the header as samples.
        mmioClose(handle, 0);
        return false;
    }
    MmioHandle = handle;
    State = wssReading;
    return true;
}

LONG TWaveStreamAdapter::ReadBytes(void* Buffer, LONG BufferSize) {
    if (State != wssReading || BufferSize < 0) return -1;
    return mmioRead(MmioHandle, Buffer, BufferSize);
}

bool TWaveStreamAdapter::FinishReading() {
    if (State != wssReading) return false;
    mmioClose(MmioHandle, 0);
    MmioHandle = nullptr;
    State = wssIdle;
    return true;
}

void TWaveStreamAdapter::AbandonSession() {
    if (MmioHandle) mmioClose(MmioHandle, 0);
    MmioHandle = nullptr;
    State = wssIdle;
}

// ---- data access ----------------------------------------------------------------------------

bool TWaveStreamAdapter::AcquireData(void*& Data, bool ForceCopy) {
    Data = nullptr;
    if (!RefreshInfo()) return false;
    if (DataSize == 0) return false;
    const std::int64_t end = std::int64_t{DataOffset} + DataSize;
    TCustomMemoryStream* memory = AsMemoryStream(Stream);
    if (!ForceCopy && memory) {
        if (memory->Size() < end) return false;
        Data = Bytes(memory->Memory()) + DataOffset;
        return true;
    }
    // A "data" chunk may claim far more than the stream holds; allocate only for what is there.
    if (Stream->Size() < end) return false;
    void* block = GetMem(DataSize);
    std::int64_t got = 0;
    try {
        Stream->Seek(DataOffset, TSeekOrigin::soBeginning);
        got = Stream->Read(block, DataSize);
    } catch (...) {
        FreeMem(block);
        throw;
    }
    if (got != std::int64_t{DataSize}) {
        FreeMem(block);
        return false;
    }
    FCopies.push_back(block);
    Data = block;
    return true;
}

bool TWaveStreamAdapter::ReleaseData(void* Data, bool WriteBack) {
    if (!Data) return false;
    const auto it = std::find(FCopies.begin(), FCopies.end(), Data);
    if (it == FCopies.end()) {
        // Not a copy of ours: a pointer into the memory stream is already in place; anything
        // else is not ours to free.
        TCustomMemoryStream* memory = AsMemoryStream(Stream);
        return memory && memory->Memory() && Data == Bytes(memory->Memory()) + DataOffset;
    }
    FCopies.erase(it);
    Finally release([Data] { FreeMem(Data); });
    if (!WriteBack) return true;
    // The copy is written back only as far as it reaches.
    const std::int64_t count = std::min<std::int64_t>(DataSize, MemSize(Data));
    Stream->Seek(DataOffset, TSeekOrigin::soBeginning);
    const std::int64_t written = Stream->Write(Data, count);
    return count == std::int64_t{DataSize} && written == count;
}

void TWaveStreamAdapter::ResizeCopy(void*& Copy, std::size_t NewSize) {
    const auto it = std::find(FCopies.begin(), FCopies.end(), Copy);
    ReallocMem(Copy, NewSize);
    if (it != FCopies.end()) *it = Copy;
}

// ---- loading, saving, clearing --------------------------------------------------------------

void TWaveStreamAdapter::Assign(TPersistent* Source) {
    if (auto* other = dynamic_cast<TWaveStreamAdapter*>(Source)) {
        other->Stream->SetPosition(0);
        LoadFromStream(other->Stream);
        return;
    }
    TPersistent::Assign(Source);
}

void TWaveStreamAdapter::LoadFromStream(TStream* Source) {
    NotifyChanging();
    // Copying the own stream onto itself would read what it has just overwritten; its
    // contents already are what a load would leave.
    if (Source != Stream) {
        Stream->SetPosition(0);
        const std::int64_t size = Source->Size();
        Stream->CopyFrom(Source, size);
        Stream->SetSize(size);
    }
    AbandonSession();
    RefreshInfo();
}

void TWaveStreamAdapter::SaveToStream(TStream* Dest) {
    if (Dest == Stream) return;
    Stream->SetPosition(0);
    Dest->CopyFrom(Stream, Stream->Size());
}

void TWaveStreamAdapter::LoadFromFile(const std::string& FileName) {
    TFileStream file(FileName, fmOpenRead | fmShareDenyWrite);
    LoadFromStream(&file);
}

void TWaveStreamAdapter::SaveToFile(const std::string& FileName) {
    TFileStream file(FileName, fmCreate | fmShareExclusive);
    SaveToStream(&file);
}

void TWaveStreamAdapter::Clear() {
    NotifyChanging();
    Stream->SetSize(0);
    AbandonSession();
    NotifyChanged();
}

void TWaveStreamAdapter::TrimTrailingBytes() {
    if (State == wssWriting) return;
    if (!GetIsValid()) return;
    const std::int64_t payloadEnd = std::int64_t{DataOffset} + DataSize;
    const std::int64_t size = Stream->Size();
    // A header's claim never lengthens the stream: at most the pad byte is added.
    if (payloadEnd + (DataSize & 1) <= size || payloadEnd == size)
        Stream->SetSize(payloadEnd + (DataSize & 1));
}

// ---- comparing ------------------------------------------------------------------------------

bool TWaveStreamAdapter::HasFormat(const WAVEFORMATEX* pWaveFormat) {
    if (!GetIsValid() || !RecordWithinBlock(pWaveFormat)) return false;
    if (WaveFormat->cbSize != pWaveFormat->cbSize) return false;
    if (!RecordWithinBlock(WaveFormat)) return false;
    return std::memcmp(WaveFormat, pWaveFormat, 18u + WaveFormat->cbSize) == 0;
}

bool TWaveStreamAdapter::HasSameFormatAs(TWaveStreamAdapter* Other) {
    if (!Other) return false;
    const PWaveFormatEx format = Other->GetWaveFormat();
    if (!RecordWithinBlock(format)) return false;
    return HasFormat(format);
}

bool TWaveStreamAdapter::HasSameContent(TWaveStreamAdapter* Other) {
    if (!HasSameFormatAs(Other)) return false;
    if (DataSize != Other->DataSize) return false;
    if (DataSize == 0) return true;
    void* own = nullptr;
    if (!AcquireData(own, false)) return false;
    Finally releaseOwn([&] { ReleaseData(own, false); });
    void* theirs = nullptr;
    if (!Other->AcquireData(theirs, false)) return false;
    Finally releaseTheirs([&] { Other->ReleaseData(theirs, false); });
    return std::memcmp(own, theirs, DataSize) == 0;
}

// ---- editing --------------------------------------------------------------------------------

bool TWaveStreamAdapter::Rewrite(const WAVEFORMATEX* pWaveFormat, const void* Data, DWORD Size,
                                 LONG& Written, DWORD Deficit) {
    Written = -1;
    // One WriteBytes takes at most a signed 32-bit count.
    if (Size > static_cast<DWORD>(kMaxLong)) return false;
    if (pWaveFormat->wFormatTag != WAVE_FORMAT_PCM) {
        // A coded file that loses all its blocks cannot be told from a broken one: refused
        // while the old data are still there.
        if (Size == 0) return false;
        // Peers take the frame count of a coded file from its "fact" chunk.
        const std::uint64_t frames = FramesFor(pWaveFormat, Size, Deficit);
        FFactSamples = static_cast<DWORD>(std::min<std::uint64_t>(frames, 0xFFFFFFFFu));
        FFactPending = true;
    }
    if (!StartWriting(pWaveFormat)) return false;
    Finally finish([this] { FinishWriting(); });
    Written = WriteBytes(Data, static_cast<LONG>(Size));
    return true;
}

bool TWaveStreamAdapter::Rewritten(DWORD Size, LONG Written) {
    return Written >= 0 && static_cast<DWORD>(Written) == Size && GetIsValid() && DataSize == Size;
}

DWORD TWaveStreamAdapter::FactDeficit() {
    if (!WaveFormat || WaveFormat->wFormatTag == WAVE_FORMAT_PCM) return 0;
    DWORD fact = 0;
    if (!ReadStreamFactChunk(Stream, fact)) return 0;
    const std::uint64_t frames = FramesFor(WaveFormat, DataSize, 0);
    // Only a count that shortens the last block, never one that would cut whole blocks.
    const std::uint64_t lack = frames > fact ? frames - fact : 0;
    return lack < SamplesPerBlock(WaveFormat) ? static_cast<DWORD>(lack) : 0;
}

bool TWaveStreamAdapter::ReverseSamples() {
    void* block = nullptr;
    if (!AcquireData(block, false)) return false;
    Finally release([&] { ReleaseData(block, false); });
    const bool reversed = ReversePCMSamples(block, DataSize, WaveFormat);
    release.Dismiss();
    // A copy that cannot be written back (a read-only file) changed nothing.
    return ReleaseData(block, reversed) && reversed;
}

bool TWaveStreamAdapter::ScaleVolume(LONG Percent) {
    void* block = nullptr;
    if (!AcquireData(block, false)) return false;
    Finally release([&] { ReleaseData(block, false); });
    const bool scaled = ScalePCMVolume(block, DataSize, WaveFormat, Percent);
    release.Dismiss();
    return ReleaseData(block, scaled) && scaled;
}

bool TWaveStreamAdapter::ConvertFormat(const WAVEFORMATEX* pWaveFormat) {
    // The converter reads 18 + cbSize bytes of the wanted record too.
    if (!RecordWithinBlock(pWaveFormat)) return false;
    if (HasFormat(pWaveFormat)) return true;
    void* block = nullptr;
    if (!AcquireData(block, false)) return false;
    // The converter hands 18 + cbSize bytes of the source record to the drivers.
    if (!RecordWithinBlock(WaveFormat)) {
        ReleaseData(block, false);
        return false;
    }
    void* converted = nullptr;
    DWORD convertedSize = 0;
    Finally freeConverted([&] {
        if (converted) FreeMem(converted);
    });
    bool done = false;
    {
        Finally release([&] { ReleaseData(block, false); });
        done = ConvertAudioData(WaveFormat, block, DataSize, pWaveFormat, converted, convertedSize);
        if (!done) {
            if (converted) FreeMem(converted);
            converted = nullptr;
            convertedSize = 0;
            WAVEFORMATEX pcm{};
            pcm.wFormatTag = WAVE_FORMAT_PCM;
            pcm.nChannels = WaveFormat->nChannels;
            pcm.nSamplesPerSec = WaveFormat->nSamplesPerSec;
            if (acmFormatSuggest(nullptr, WaveFormat, &pcm, sizeof(pcm),
                                 ACM_FORMATSUGGESTF_WFORMATTAG | ACM_FORMATSUGGESTF_NCHANNELS |
                                     ACM_FORMATSUGGESTF_NSAMPLESPERSEC) == 0) {
                void* middle = nullptr;
                DWORD middleSize = 0;
                Finally freeMiddle([&] {
                    if (middle) FreeMem(middle);
                });
                if (ConvertAudioData(WaveFormat, block, DataSize, &pcm, middle, middleSize))
                    done = ConvertAudioData(&pcm, middle, middleSize, pWaveFormat, converted,
                                            convertedSize);
            }
        }
    }
    if (!done) return false;
    LONG written = 0;
    return Rewrite(pWaveFormat, converted, convertedSize, written) && Rewritten(convertedSize, written);
}

bool TWaveStreamAdapter::CopyRangeFrom(TWaveStreamAdapter* Source, DWORD StartMs, DWORD LengthMs) {
    DWORD s, e;
    if (!Source || !Source->ByteRange(StartMs, LengthMs, s, e)) return false;
    // The block is used while the own stream is rewritten: it must not lie in that stream.
    const bool force = Source == this || Source->Stream == Stream;
    void* block = nullptr;
    if (!Source->AcquireData(block, force)) return false;
    Finally release([&] { Source->ReleaseData(block, false); });
    const DWORD deficit = e == Source->DataSize ? Source->FactDeficit() : 0;
    LONG written = 0;
    return Rewrite(Source->WaveFormat, Bytes(block) + s, e - s, written, deficit) && written > 0 &&
           Rewritten(e - s, written);
}

DWORD TWaveStreamAdapter::BytePosition(DWORD Milliseconds) {
    if (!Representable(WaveFormat, Milliseconds)) return DataSize;
    return std::min(DurationToBytes(static_cast<LONG>(Milliseconds)), DataSize);
}

bool TWaveStreamAdapter::ByteRange(DWORD StartMs, DWORD LengthMs, DWORD& s, DWORD& e) {
    if (!GetIsValid() || LengthMs == 0 || StartMs >= static_cast<DWORD>(GetDurationMs()))
        return false;
    if (!RecordWithinBlock(WaveFormat)) return false;
    s = BytePosition(StartMs);
    e = DataSize;
    if (Representable(WaveFormat, LengthMs))
        e = static_cast<DWORD>(std::min<std::uint64_t>(
            std::uint64_t{s} + DurationToBytes(static_cast<LONG>(LengthMs)), DataSize));
    return true;
}

bool TWaveStreamAdapter::KeepRange(DWORD StartMs, DWORD LengthMs) {
    DWORD s, e;
    if (!ByteRange(StartMs, LengthMs, s, e)) return false;
    void* block = nullptr;
    if (!AcquireData(block, true)) return false;
    Finally release([&] { ReleaseData(block, false); });
    const DWORD deficit = e == DataSize ? FactDeficit() : 0;
    LONG written = 0;
    return Rewrite(WaveFormat, Bytes(block) + s, e - s, written, deficit) && written > 0 &&
           Rewritten(e - s, written);
}

bool TWaveStreamAdapter::DeleteRange(DWORD StartMs, DWORD LengthMs) {
    DWORD s, e;
    if (!ByteRange(StartMs, LengthMs, s, e)) return false;
    void* block = nullptr;
    if (!AcquireData(block, true)) return false;
    Finally release([&] { ReleaseData(block, false); });
    const DWORD size = DataSize;
    const DWORD deficit = e < size ? FactDeficit() : 0;
    std::memmove(Bytes(block) + s, Bytes(block) + e, size - e);
    LONG written = 0;
    return Rewrite(WaveFormat, block, size - (e - s), written, deficit) && written > 0 &&
           Rewritten(size - (e - s), written);
}

bool TWaveStreamAdapter::InsertAdapter(DWORD PosMs, TWaveStreamAdapter* Source) {
    if (!HasSameFormatAs(Source)) return false;
    const DWORD size = DataSize;
    const DWORD p = BytePosition(PosMs);
    const DWORD added = Source->DataSize;
    // The new data goes out in one WriteBytes, whose count is signed 32-bit.
    if (std::uint64_t{size} + added > static_cast<std::uint64_t>(kMaxLong)) return false;
    void* block = nullptr;
    if (!AcquireData(block, true)) return false;
    Finally release([&] { ReleaseData(block, false); });
    // The block that ends the new data: the own last one, or the source's when appended.
    const DWORD deficit = p < size ? FactDeficit() : Source->FactDeficit();
    void* theirs = nullptr;
    {
        if (!Source->AcquireData(theirs, false)) return false;
        Finally releaseTheirs([&] { Source->ReleaseData(theirs, false); });
        ResizeCopy(block, std::size_t{size} + added);
        std::memmove(Bytes(block) + p + added, Bytes(block) + p, size - p);
        std::memcpy(Bytes(block) + p, theirs, added);
    }
    LONG written = 0;
    return Rewrite(WaveFormat, block, size + added, written, deficit) && written > 0 &&
           Rewritten(size + added, written);
}

bool TWaveStreamAdapter::InsertSilenceAt(DWORD PosMs, DWORD LengthMs) {
    if (!GetIsValid() || LengthMs == 0) return false;
    if (!RecordWithinBlock(WaveFormat)) return false;
    const DWORD size = DataSize;
    const DWORD p = BytePosition(PosMs);
    if (!Representable(WaveFormat, LengthMs)) return false;
    const DWORD n = DurationToBytes(static_cast<LONG>(LengthMs));
    if (std::uint64_t{size} + n > static_cast<std::uint64_t>(kMaxLong)) return false;
    void* block = nullptr;
    if (!AcquireData(block, true)) return false;
    Finally release([&] { ReleaseData(block, false); });
    ResizeCopy(block, std::size_t{size} + n);
    std::memmove(Bytes(block) + p + n, Bytes(block) + p, size - p);
    if (!FillPCMSilence(Bytes(block) + p, n, WaveFormat)) return false;
    LONG written = 0;
    return Rewrite(WaveFormat, block, size + n, written) && written > 0 && Rewritten(size + n, written);
}

bool TWaveStreamAdapter::DeleteHead(DWORD LengthMs) { return DeleteRange(0, LengthMs); }

bool TWaveStreamAdapter::DeleteTail(DWORD LengthMs) {
    const DWORD duration = static_cast<DWORD>(GetDurationMs());
    LengthMs = std::min(LengthMs, duration);
    return DeleteRange(static_cast<DWORD>(GetDurationMs()) - LengthMs, LengthMs);
}

// ---- joining and mixing ---------------------------------------------------------------------

bool TWaveStreamAdapter::JoinAdapters(const std::vector<TWaveStreamAdapter*>& Sources, DWORD GapMs) {
    if (Sources.empty()) return false;
    // The rewrite empties the own stream before the sources are read: a source on it would
    // have lost its data by the time its turn comes.
    for (TWaveStreamAdapter* source : Sources)
        if (source == this || (source && source->Stream == Stream)) return false;
    TWaveStreamAdapter* first = Sources.front();
    const PWaveFormatEx format = first ? first->GetWaveFormat() : nullptr;
    if (!RecordWithinBlock(format)) return false;

    void* gap = nullptr;
    DWORD gapSize = 0;
    Finally freeGap([&] {
        if (gap) FreeMem(gap);
    });
    if (GapMs != 0 && Sources.size() >= 2) {
        if (!Representable(format, GapMs)) return false;
        gapSize = DurationToDataSize(format, static_cast<LONG>(GapMs));
        if (gapSize != 0) {
            gap = GetMem(gapSize);
            if (!FillPCMSilence(gap, gapSize, format)) return false;
        }
    }

    std::uint64_t total = std::uint64_t{gapSize} * (Sources.size() - 1);
    for (TWaveStreamAdapter* source : Sources) {
        const DWORD size = source ? source->GetDataSize() : 0;
        // A coded file is only written once every source is known to be there in full.
        if (format->wFormatTag != WAVE_FORMAT_PCM &&
            (size == 0 || source->Stream->Size() < std::int64_t{source->DataOffset} + size))
            return false;
        total += size;
    }
    if (format->wFormatTag != WAVE_FORMAT_PCM) {
        if (total > 0xFFFFFFFFu) return false;
        FFactSamples = static_cast<DWORD>(std::min<std::uint64_t>(
            FramesFor(format, static_cast<DWORD>(total), Sources.back()->FactDeficit()), 0xFFFFFFFFu));
        FFactPending = true;
    }

    if (!StartWriting(format)) return false;
    Finally finish([this] { FinishWriting(); });
    bool complete = true;
    std::uint64_t written = 0;
    auto put = [&](const void* data, DWORD size) {
        const LONG n = WriteBytes(data, static_cast<LONG>(size));
        complete = complete && n == static_cast<LONG>(size);
        written += n > 0 ? static_cast<DWORD>(n) : 0;
    };
    for (std::size_t i = 0; i < Sources.size(); ++i) {
        TWaveStreamAdapter* source = Sources[i];
        if (i > 0 && gap) put(gap, gapSize);
        void* block = nullptr;
        if (!source || !source->AcquireData(block, false)) return false;
        Finally release([&] { source->ReleaseData(block, false); });
        const DWORD size = source->GetDataSize();
        if (size > static_cast<DWORD>(kMaxLong)) return false;
        put(block, size);
    }
    finish.Dismiss();
    FinishWriting();
    // A full disk or a refusing stream is no join.
    return complete && written <= 0xFFFFFFFFu && GetIsValid() && DataSize == written;
}

bool TWaveStreamAdapter::MixAdapters(const std::vector<TWaveStreamAdapter*>& Sources) {
    if (Sources.empty()) return false;
    const PWaveFormatEx format = Sources.front() ? Sources.front()->GetWaveFormat() : nullptr;

    struct Entry {
        TWaveStreamAdapter* Source;
        void* Data;
    };
    std::vector<TMixBuffer> table(Sources.size());
    std::vector<Entry> taken;
    taken.reserve(Sources.size());
    auto giveBack = [&] {
        while (!taken.empty()) {
            const Entry entry = taken.back();
            taken.pop_back();
            entry.Source->ReleaseData(entry.Data, false);
        }
    };
    Finally releaseAll(giveBack);

    DWORD largest = 0;
    for (std::size_t i = 0; i < Sources.size(); ++i) {
        TWaveStreamAdapter* source = Sources[i];
        table[i] = TMixBuffer{};
        if (!source || !source->HasFormat(format)) return false;
        void* data = nullptr;
        if (source->AcquireData(data, false)) {
            taken.push_back({source, data});
            table[i].Data = data;
            table[i].Size = source->GetDataSize();
            // Only data that is really there sets the length: a damaged header claiming
            // gigabytes must not make us allocate gigabytes of silence.
            largest = std::max(largest, table[i].Size);
        } else if (source->GetDataSize() != 0) {
            // Samples that are there but cannot be read are not silence: no mix.
            return false;
        }
    }
    if (largest > static_cast<DWORD>(kMaxLong)) return false;

    void* output = largest ? GetMem(largest) : nullptr;
    Finally freeOutput([&] {
        if (output) FreeMem(output);
    });
    const bool mixed =
        MixPCMBuffers(table.data(), static_cast<int>(table.size()), format, output, largest);
    // Everything read is given back before the own stream is rewritten: a source may be the
    // adapter itself.
    giveBack();
    if (!mixed) return false;
    LONG written = 0;
    return Rewrite(format, output, largest, written) && Rewritten(largest, written);
}
