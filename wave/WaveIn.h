// The wave input device component.
#pragma once

#include "wave/WaveIO.h"

// Adds recording to the base component: it holds the input handle, the paused state and the chosen
// format, and implements the base's device operations with them. A derived class receives the
// recorded data by overriding BlockCaptured, and can queue buffers of its own through SubmitBlock,
// which wraps them in a header and passes it to SubmitHeader.
class TWaveAudioIn : public TWaveAudioIO {
public:
    explicit TWaveAudioIn(TComponent* Owner);

    TWaveAudioGetFormatEvent OnFormat;

    TPCMFormat PCMFormat() const { return FPCMFormat.load(); }
    void SetPCMFormat(TPCMFormat Value);
    HWAVEIN Handle() const { return FHandle.load(); }

    void WimOpen() override;
    void WimClose() override;
    void WimData(PWaveHdr Header) override;
    DWORD DeviceCount() override;
    bool GetPaused() override;
    std::string ProductName() override;
    TPCMFormats SupportedFormats() override;
    DWORD PositionMs() override;
    void ResultText(MMRESULT Code, std::string& Text) override;
    void ObtainFormat(PWaveFormatEx& pWaveFormat, bool& FreeIt) override;
    MMRESULT ProbeDevice(UINT DeviceID) override;
    bool OpenDevice() override;
    bool CloseDevice() override;
    bool PauseDevice() override;
    bool RestartDevice() override;
    bool HasHandle() override;
    void PrimeHeaders() override;
    bool QueryFormat(PWaveFormatEx pWaveFormat) override;
    bool AbandonDevice() override;
    virtual bool SubmitHeader(PWaveHdr Header);
    virtual bool SubmitBlock(void* Buffer, DWORD BufferSize, bool TakeOwnership);
    virtual void BlockCaptured(void* Buffer, DWORD BufferSize, bool& FreeIt);

protected:
    ~TWaveAudioIn() override = default;

    // Null whenever no device is open; set by OpenDevice, cleared by WimClose or AbandonDevice.
    std::atomic<HWAVEIN> FHandle{nullptr};
    // Outlives the handle, so a pause made while closed applies to the next open.
    std::atomic<bool> FPaused{false};
    std::atomic<TPCMFormat> FPCMFormat{Mono16bit8000Hz};

private:
    void DeferredClose();
};

// The bit of dwFormats that stands for each format from 11025 Hz to 44100 Hz: format k + 5 for
// bit k; the four 8000 Hz formats are always there.
TPCMFormats FormatsFromCaps(DWORD dwFormats);
