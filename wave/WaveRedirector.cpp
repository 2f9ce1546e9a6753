#include "wave/WaveRedirector.h"

#include <algorithm>
#include <cstring>

#include "platform/rtl/ExceptionBox.h"
#include "platform/rtl/Finally.h"

// TAudioInput -----------------------------------------------------------------------------------

TAudioInput::TAudioInput(TAudioRedirector* Redirector) : TWaveAudioIn(Redirector), OwningRedirector(Redirector) {}

void TAudioInput::ObtainFormat(PWaveFormatEx& pWaveFormat, bool& FreeIt)
{
    TAudioRedirector* r = OwningRedirector;
    if (r->FInputFormat) {
        FreeMem(r->FInputFormat);
        r->FInputFormat = nullptr;
    }
    TWaveAudioIn::ObtainFormat(pWaveFormat, FreeIt);
    if (!pWaveFormat) return;
    if (FreeIt) {
        r->FInputFormat = pWaveFormat;
        FreeIt = false;
    } else {
        // A handler's heap record is copied no further than its block; one that claims more is
        // then refused by the writer.
        std::size_t size = sizeof(WAVEFORMATEX) + pWaveFormat->cbSize;
        if (IsHeapBlock(pWaveFormat)) size = std::min(size, std::max(MemSize(pWaveFormat), sizeof(WAVEFORMATEX)));
        r->FInputFormat = static_cast<PWaveFormatEx>(GetMem(size));
        std::memcpy(r->FInputFormat, pWaveFormat, size);
    }
    if (r->FAdapter) {
        // A recording left writing by an activation whose format was refused is finished
        // first, so that the new header describes the data that follow it.
        r->FAdapter->FinishWriting();
        r->FAdapter->StartWriting(r->FInputFormat);
        r->FRecordingFailed = false;
    }
}

void TAudioInput::BlockCaptured(void* Buffer, DWORD BufferSize, bool& FreeIt)
{
    TAudioRedirector* r = OwningRedirector;
    if (r->FAdapter && !r->FRecordingFailed && r->FAdapter->GetState() == wssWriting &&
        r->FAdapter->WriteBytes(Buffer, static_cast<LONG>(BufferSize)) != static_cast<LONG>(BufferSize)) {
        // The adapter has cut the file back to whole blocks with sizes to match; nothing more
        // goes to that stream, and the monitoring goes on.
        r->FRecordingFailed = true;
        r->RecordingFailed();
    }
    TAudioOutput* out = r->FAudioOut;
    TLock lock(*out);
    // The block changes hands only when the output took it; otherwise it stays ours.
    if (out->HasHandle() && !out->ClosePending() && out->PlayBlock(Buffer, BufferSize, 0, true)) FreeIt = false;
}

void TAudioInput::WimClose()
{
    TAudioRedirector* r = OwningRedirector;
    try {
        if (r->FAdapter) r->FAdapter->FinishWriting();
    } catch (...) {
        TWaveAudioIn::WimClose();
        throw;
    }
    TWaveAudioIn::WimClose();
}

// TAudioOutput ----------------------------------------------------------------------------------

TAudioOutput::TAudioOutput(TAudioRedirector* Redirector) : TWaveAudioOut(Redirector), OwningRedirector(Redirector) {}

void TAudioOutput::ObtainFormat(PWaveFormatEx& pWaveFormat, bool& FreeIt)
{
    FreeIt = true;
    pWaveFormat = OwningRedirector->FInputFormat;
    OwningRedirector->FInputFormat = nullptr;
}

void TAudioOutput::PrimeHeaders() {}

void TAudioOutput::WomDone(PWaveHdr Header)
{
    // The header is freed on every path before the close is looked at, so that a failure
    // here cannot keep the output from closing.
    Finally closeWhenDrained([this] { CloseWhenDrained(); });
    Finally freeHeader([&] { ResizeHeader(Header, 0, nullptr); });
    if (Header) CheckResult(Unprepare(Header));
}

// TAudioRedirector ------------------------------------------------------------------------------

TAudioRedirector::TAudioRedirector(TComponent* Owner) : TComponent(Owner)
{
    FAudioIn = new TAudioInput(this);
    FAudioIn->SetSubComponent(true);
    FAudioIn->SetName("AudioIn");
    FAudioIn->SetBufferLength(50);
    FAudioIn->SetBufferCount(5);
    FAudioIn->OnError = [this](TObject* Sender) { DeviceError(Sender); };

    FAudioOut = new TAudioOutput(this);
    FAudioOut->SetSubComponent(true);
    FAudioOut->SetName("AudioOut");
    FAudioOut->SetBufferCount(0);
    FAudioOut->OnActivate = [this](TObject* Sender) { OutputActivated(Sender); };
    FAudioOut->OnDeactivate = [this](TObject* Sender) { OutputDeactivated(Sender); };
    FAudioOut->OnError = [this](TObject* Sender) { DeviceError(Sender); };
}

void TAudioRedirector::BeforeDestruction()
{
    TComponent::BeforeDestruction();
    try {
        FAudioIn->SetActive(false);
    } catch (...) {
        ShowCurrentExceptionBox();
    }
    try {
        FAudioOut->SetActive(false);
    } catch (...) {
        ShowCurrentExceptionBox();
    }
    // The input goes first: its last buffers still pass through BlockCaptured, which looks
    // at the output and the adapter.
    // Each stays reachable while it is freed (its error reports read both devices' results).
    FAudioIn->Free();
    FAudioIn = nullptr;
    FAudioOut->Free();
    FAudioOut = nullptr;
    if (FInputFormat) {
        FreeMem(FInputFormat);
        FInputFormat = nullptr;
    }
    try {
        delete FAdapter;
    } catch (...) {
        ShowCurrentExceptionBox();
    }
    FAdapter = nullptr;
}

TAudioRedirector::~TAudioRedirector() = default;

WORD TAudioRedirector::GetBufferLength() const { return FAudioIn->BufferLength(); }
void TAudioRedirector::SetBufferLength(WORD Value) { FAudioIn->SetBufferLength(Value); }
WORD TAudioRedirector::GetBufferCount() const { return FAudioIn->BufferCount(); }
void TAudioRedirector::SetBufferCount(WORD Value) { FAudioIn->SetBufferCount(Value); }
bool TAudioRedirector::GetAsync() const { return FAudioIn->Async(); }

void TAudioRedirector::SetAsync(bool Value)
{
    FAudioIn->SetAsync(Value);
    FAudioOut->SetAsync(Value);
}

void TAudioRedirector::SetActive(bool Value)
{
    FAudioIn->SetActive(Value);
    FAudioOut->SetActive(Value);
}

TStream* TAudioRedirector::GetStream()
{
    TAudioInput::TLock lock(*FAudioIn);
    return FAdapter ? FAdapter->Stream : nullptr;
}

void TAudioRedirector::SetStream(TStream* Value)
{
    bool recording = false;
    {
        TAudioInput::TLock lock(*FAudioIn);
        if (Value == (FAdapter ? FAdapter->Stream : nullptr)) return;
        recording = FAdapter && FAdapter->GetState() == wssWriting;
    }
    if (recording) AwaitInputClose();
    // Under the input's lock: in thread mode its notification thread records through the
    // adapter.
    TAudioInput::TLock lock(*FAudioIn);
    TStream* current = FAdapter ? FAdapter->Stream : nullptr;
    if (Value == current) return;
    TWaveStreamAdapter* old = FAdapter;
    FAdapter = nullptr;
    FRecordingFailed = false;
    delete old;
    if (Value) FAdapter = new TWaveStreamAdapter(Value, soReference);
}

void TAudioRedirector::AwaitInputClose()
{
    // Detached while the input closes: the buffers its reset returned are still on their way
    // as notifications, and the caller may free the stream once we return, so they are
    // written and the file completed at the input's close first. Without the input's lock,
    // which its thread takes to handle them. In the thread mode that thread hands blocks over
    // under the output's lock, which a caller inside the output's handler holds: from there
    // the file ends at the last block written.
    if (FAudioIn->NotifyMode() == CALLBACK_THREAD && FAudioOut->HandlingOnThisThread()) return;
    FAudioIn->AwaitPendingClose(TWaveAudioIO::kPendingCloseLimitMs);
}

std::string TAudioRedirector::LastResultText()
{
    if (FAudioIn && FAudioIn->LastResult() != 0) return FAudioIn->LastResultText();
    if (FAudioOut && FAudioOut->LastResult() != 0) return FAudioOut->LastResultText();
    return FRecordingFailed ? SWriteError : "";
}

void TAudioRedirector::RecordingFailed()
{
    // Once per recording, through the path the device failures take; a box instead of an
    // exception, since the block must still reach the output.
    if (OnError) {
        try {
            OnError(this);
        } catch (...) {
            ShowCurrentExceptionBox();
        }
        return;
    }
    // The file and the system's reason; the box comes once this handler has let the devices go.
    std::string text = SWriteError;
    if (auto* file = dynamic_cast<THandleStream*>(GetStream()); file && file->LastError())
        text = file->FailureText(file->LastError());
    PostExceptionBox(std::make_exception_ptr(EWriteError(text)));
}

void TAudioRedirector::OutputActivated(TObject*)
{
    if (OnActivate) OnActivate(this);
}

void TAudioRedirector::OutputDeactivated(TObject*)
{
    if (OnDeactivate && !IsDestroying()) OnDeactivate(this);
}

void TAudioRedirector::DeviceError(TObject*)
{
    if (OnError) {
        OnError(this);
        return;
    }
    throw EWaveAudioSysError(LastResultText());
}
