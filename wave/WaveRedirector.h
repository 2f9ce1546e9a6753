// Joins a wave input and a wave output: every captured block is played from the same memory
// and, while a stream is attached, recorded to it as RIFF/WAVE.
#pragma once

#include "wave/WaveIn.h"
#include "wave/WaveOut.h"
#include "wave/WaveStorage.h"

class TAudioRedirector;

class TAudioInput : public TWaveAudioIn {
public:
    explicit TAudioInput(TAudioRedirector* Redirector);
    void WimClose() override;
    void ObtainFormat(PWaveFormatEx& pWaveFormat, bool& FreeIt) override;
    void BlockCaptured(void* Buffer, DWORD BufferSize, bool& FreeIt) override;

    TAudioRedirector* const OwningRedirector;

protected:
    ~TAudioInput() override = default;
};

class TAudioOutput : public TWaveAudioOut {
public:
    explicit TAudioOutput(TAudioRedirector* Redirector);
    void WomDone(PWaveHdr Header) override;
    void ObtainFormat(PWaveFormatEx& pWaveFormat, bool& FreeIt) override;
    void PrimeHeaders() override;

    TAudioRedirector* const OwningRedirector;

protected:
    ~TAudioOutput() override = default;
};

class TAudioRedirector : public TComponent {
    friend class TAudioInput;
    friend class TAudioOutput;

public:
    explicit TAudioRedirector(TComponent* Owner);

    TWaveAudioEvent OnActivate;
    TWaveAudioEvent OnDeactivate;
    TWaveAudioEvent OnError;

    TAudioInput* AudioIn() const { return FAudioIn; }
    TAudioOutput* AudioOut() const { return FAudioOut; }
    WORD GetBufferLength() const;
    void SetBufferLength(WORD Value);
    WORD GetBufferCount() const;
    void SetBufferCount(WORD Value);
    bool GetAsync() const;
    void SetAsync(bool Value);
    void SetActive(bool Value);
    TStream* GetStream();
    void SetStream(TStream* Value);
    // With both devices' results 0, the text of a failed recording write, if any.
    std::string LastResultText();

    void OutputActivated(TObject* Sender);
    void OutputDeactivated(TObject* Sender);
    void DeviceError(TObject* Sender);

    // Not owned by anyone outside: for tests that check what is held.
    PWaveFormatEx InputFormat() const { return FInputFormat; }
    TWaveStreamAdapter* Adapter() const { return FAdapter; }

protected:
    void BeforeDestruction() override;
    ~TAudioRedirector() override;

private:
    TAudioInput* FAudioIn = nullptr;
    TAudioOutput* FAudioOut = nullptr;
    PWaveFormatEx FInputFormat = nullptr;
    TWaveStreamAdapter* FAdapter = nullptr;
    // A write to the attached stream failed: reported once, nothing more written to it.
    bool FRecordingFailed = false;
    void RecordingFailed();
    // Lets a pending close of the input record what its reset returned.
    void AwaitInputClose();
};
