// A RIFF/WAVE image kept on a stream that somebody else provides.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/core/Types.h"
#include "platform/mmio/MultimediaIO.h"
#include "platform/rtl/Classes.h"
#include "platform/winmm/WaveFormat.h"

// 0: the adapter only refers to the stream; 1: it frees the stream when it is destroyed.
inline constexpr BYTE soReference = 0;
inline constexpr BYTE soOwned = 1;

enum TWaveStreamState : BYTE { wssIdle = 0, wssReading = 1, wssWriting = 2 };

class TWaveStreamAdapter : public TPersistent {
public:
    // Reads nothing: the header is read at the first getter or RefreshInfo.
    TWaveStreamAdapter(TStream* AStream, BYTE AOwnership = soReference);
    // Ends a session that is still open (a recording is completed) before anything is freed.
    ~TWaveStreamAdapter() override;
    TWaveStreamAdapter(const TWaveStreamAdapter&) = delete;
    TWaveStreamAdapter& operator=(const TWaveStreamAdapter&) = delete;

    // The wrapped stream; never replaced.
    TStream* const Stream;

    TNotifyEvent OnChanging;
    TNotifyEvent OnChange;

    // From another adapter: its stream's contents; anything else raises EConvertError.
    void Assign(TPersistent* Source) override;
    virtual bool RefreshInfo();
    // Without ForceCopy a memory stream's payload is handed out where it lies; otherwise a
    // heap copy, refused before allocating when the stream holds less than the header claims.
    virtual bool AcquireData(void*& Data, bool ForceCopy);
    // Frees only the copies AcquireData made; a pointer into the memory stream stays untouched.
    virtual bool ReleaseData(void* Data, bool WriteBack);
    virtual DWORD DurationToBytes(LONG Milliseconds);
    virtual void NotifyChanging();
    virtual void NotifyChanged();
    virtual bool HasSameContent(TWaveStreamAdapter* Other);
    virtual bool HasSameFormatAs(TWaveStreamAdapter* Other);
    virtual bool HasFormat(const WAVEFORMATEX* pWaveFormat);
    // The own stream as Source keeps the contents, ends a session and reads the header again.
    virtual void LoadFromStream(TStream* Source);
    // The own stream as Dest: nothing to do.
    virtual void SaveToStream(TStream* Dest);
    virtual void LoadFromFile(const std::string& FileName);
    virtual void SaveToFile(const std::string& FileName);
    virtual void Clear();
    virtual void MarkStale();
    virtual void TrimTrailingBytes();
    virtual bool ReverseSamples();
    virtual bool ScaleVolume(LONG Percent);
    virtual bool ConvertFormat(const WAVEFORMATEX* pWaveFormat);
    virtual bool CopyRangeFrom(TWaveStreamAdapter* Source, DWORD StartMs, DWORD LengthMs);
    virtual bool KeepRange(DWORD StartMs, DWORD LengthMs);
    virtual bool DeleteRange(DWORD StartMs, DWORD LengthMs);
    virtual bool InsertAdapter(DWORD PosMs, TWaveStreamAdapter* Source);
    virtual bool InsertSilenceAt(DWORD PosMs, DWORD LengthMs);
    virtual bool DeleteHead(DWORD LengthMs);
    virtual bool DeleteTail(DWORD LengthMs);
    // Refused before anything changes when a source is this adapter or lives on its stream.
    virtual bool JoinAdapters(const std::vector<TWaveStreamAdapter*>& Sources, DWORD GapMs);
    virtual bool MixAdapters(const std::vector<TWaveStreamAdapter*>& Sources);
    virtual bool StartWriting(const WAVEFORMATEX* pWaveFormat);
    // False when the stream refused part of the closing update: the header then describes the
    // whole blocks held (without the pad byte when it did not fit) and the stream ends there.
    virtual bool FinishWriting();
    // Brings the header's sizes up to date after the first block and every second of audio. A
    // write that falls short cuts the payload back to whole blocks, sizes to match, and gives
    // the bytes of this block that stayed (-1 when the stream wrote nothing).
    virtual LONG WriteBytes(const void* Buffer, LONG BufferSize);
    virtual bool StartReading();
    virtual bool FinishReading();
    virtual LONG ReadBytes(void* Buffer, LONG BufferSize);

    // For a holder that must tell a write that failed from one refused outside a recording.
    TWaveStreamState GetState() const { return State; }

    LONG GetDurationMs();
    DWORD GetDataSize();
    DWORD GetDataOffset();
    bool GetIsValid();
    // Stays the adapter's; lives until the next header read or the destructor.
    PWaveFormatEx GetWaveFormat();

protected:
    BYTE Ownership;
    bool Stale = true;
    bool Valid = false;
    DWORD DataSize = 0;
    DWORD DataOffset = 0;
    // A heap block: MemSize tells how much of it a reader may touch, whatever cbSize claims.
    PWaveFormatEx WaveFormat = nullptr;
    TWaveStreamState State = wssIdle;
    MMCKINFO RiffChunk{};
    MMCKINFO DataChunk{};
    HMMIO MmioHandle = nullptr;

private:
    // Closes an open session's handle without completing any chunk.
    void AbandonSession();
    // Grows a copy made by AcquireData, keeping track of where it went.
    void ResizeCopy(void*& Copy, std::size_t NewSize);
    // StartWriting, one WriteBytes, FinishWriting; False when the rewrite never started.
    // Deficit: what FactDeficit gives for the block that ends the new data.
    bool Rewrite(const WAVEFORMATEX* pWaveFormat, const void* Data, DWORD Size, LONG& Written, DWORD Deficit = 0);
    // Milliseconds to a payload offset in the own format, limited to DataSize.
    DWORD BytePosition(DWORD Milliseconds);
    // A range within a valid payload, as byte offsets; False when there is none to take.
    bool ByteRange(DWORD StartMs, DWORD LengthMs, DWORD& s, DWORD& e);

    // Writes both sizes into the header for Payload bytes and Pad bytes after them, the data
    // size first; the handle's position stays.
    bool WriteSizes(std::uint64_t Payload, DWORD Pad = 0);
    // One 4-byte size field at a stream offset.
    bool WriteField(const BYTE* Field, std::int64_t At);
    // After a closing update the stream refused: the header made to match the whole blocks held.
    void SettleRefusedEnd();
    // After a write that fell short: the payload cut back to whole blocks, the header to match.
    LONG RecoverShortWrite(LONG Written);
    // Frames the last block of the payload lacks, as its "fact" chunk says.
    DWORD FactDeficit();
    // A rewrite's result: everything written and the header read back saying so.
    bool Rewritten(DWORD Size, LONG Written);

    // The copies AcquireData handed out and ReleaseData has not yet taken back.
    std::vector<void*> FCopies;
    // The writing session: payload bytes written, and how many the header's sizes cover.
    std::uint64_t FWritten = 0;
    std::uint64_t FSizesAt = 0;
    bool FSizesWritten = false;
    DWORD FBlockAlign = 1;
    DWORD FSizesEvery = 1;
    // The "fact" count the next StartWriting writes, when set.
    bool FFactPending = false;
    DWORD FFactSamples = 0;
};
