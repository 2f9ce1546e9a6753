#include "wave/WaveIn.h"

#include "platform/rtl/Finally.h"

namespace {

const TWaveDeviceCalls kInputCalls =
    MakeWaveDeviceCalls<HWAVEIN, WAVEINCAPSA, waveInGetNumDevs, waveInGetDevCapsA, waveInGetErrorTextA, waveInOpen,
                        waveInReset, waveInClose, waveInPrepareHeader, waveInUnprepareHeader, waveInAddBuffer,
                        waveInStart, waveInStop, waveInGetPosition>();

}  // namespace

TWaveAudioIn::TWaveAudioIn(TComponent* Owner) : TWaveAudioIO(Owner, kInputCalls) {}

void TWaveAudioIn::SetPCMFormat(TPCMFormat Value)
{
    // Comes before the handle test, so that storing the current value again is accepted even while
    // the device is open.
    if (Value == FPCMFormat.load()) return;
    if (HasHandle()) throw EWaveAudioInvalidOperation("Audio format cannot be changed while device is open");
    FPCMFormat.store(Value);
}

void TWaveAudioIn::ObtainFormat(PWaveFormatEx& pWaveFormat, bool& FreeIt)
{
    // A preset format wins over OnFormat. FreeIt tells OpenDevice whether to release the structure
    // with FreeMem; it starts out true there, so a handler that supplies memory of its own has to
    // set it to false.
    const TPCMFormat format = FPCMFormat.load();
    if (format != nonePCM) {
        FreeIt = true;
        pWaveFormat = static_cast<PWaveFormatEx>(AllocMem(sizeof(WAVEFORMATEX)));
        FillPCMFormat(pWaveFormat, format);
    } else if (OnFormat) {
        OnFormat(this, pWaveFormat, FreeIt);
    }
}

void TWaveAudioIn::PrimeHeaders()
{
    // Counted once and then kept by hand: with a BufferCount of 2 and nothing pending, two blocks
    // are queued. The close flag is read again on each round, since a close can begin meanwhile.
    int count = PendingHeaders();
    PWaveHdr header = nullptr;
    try {
        while (count < BufferCount() && HasHandle() && !FClosePending.load()) {
            const DWORD bytes = BlockBytes();
            if (bytes == 0) break;
            header = nullptr;
            if (!ResizeHeader(header, bytes, nullptr)) break;
            if (!SubmitHeader(header)) {
                ResizeHeader(header, 0, nullptr);
                break;
            }
            // The device holds the block now; forgetting it keeps the handler below from freeing
            // memory that is being recorded into.
            header = nullptr;
            ++count;
        }
    } catch (...) {
        ResizeHeader(header, 0, nullptr);
    }
}

bool TWaveAudioIn::SubmitHeader(PWaveHdr Header) { return QueueHeader(Header); }

bool TWaveAudioIn::SubmitBlock(void* Buffer, DWORD BufferSize, bool TakeOwnership)
{
    PWaveHdr header = nullptr;
    if (!ResizeHeader(header, BufferSize, Buffer)) return false;
    // A dwUser holding this component marks the data as its own; WimData sets it to 0 when a
    // receiver keeps the block.
    if (TakeOwnership) header->dwUser = reinterpret_cast<DWORD_PTR>(this);
    try {
        if (SubmitHeader(header)) return true;
    } catch (...) {
    }
    ResizeHeader(header, 0, nullptr);
    return false;
}

// By default the data are ignored and FreeIt stays true, so the component keeps the block and can
// record into it again.
void TWaveAudioIn::BlockCaptured(void*, DWORD, bool&) {}

void TWaveAudioIn::WimOpen()
{
    TWaveAudioIO::WimOpen();
    // A close that came before this notification (or from OnActivate) has reset the device,
    // and may have closed its handle already: starting it now would fail, or leave a device
    // that is going away running, and mark the input paused for its next open.
    if (!GetPaused() && !FClosePending.load()) {
        const bool started = CheckResult(waveInStart(Handle()));
        FPaused.store(!started);
    }
}

void TWaveAudioIn::WimClose()
{
    FDeviceHandle.store(nullptr);
    TWaveAudioIO::WimClose();
}

void TWaveAudioIn::WimData(PWaveHdr Header)
{
    Finally closeWhenDrained([this] { CloseWhenDrained(); });
    PWaveHdr header = Header;
    // A failure frees the header still in hand; otherwise it is queued again or freed below.
    Finally freeInHand([&] { FreeHeader(header); });
    if (CheckResult(Unprepare(header)) && header->dwBytesRecorded > 0) {
        bool FreeIt = true;
        FireLevel(header->lpData, header->dwBytesRecorded);
        FireFilter(header->lpData, header->dwBytesRecorded);
        BlockCaptured(header->lpData, header->dwBytesRecorded, FreeIt);
        if (!FreeIt) header->dwUser = 0;
    }
    bool queued = false;
    const DWORD bytes = BlockBytes();
    if (!FClosePending.load() && PendingHeaders() <= BufferCount() && bytes > 0 &&
        ResizeHeader(header, bytes, nullptr))
        queued = SubmitHeader(header);
    if (!queued) ResizeHeader(header, 0, nullptr);
    header = nullptr;
}
