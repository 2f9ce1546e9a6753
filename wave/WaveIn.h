// The wave input device component.
#pragma once

#include "wave/WaveIO.h"

class TWaveAudioIn : public TWaveAudioIO {
public:
    explicit TWaveAudioIn(TComponent* Owner);

    TWaveAudioGetFormatEvent OnFormat;

    TPCMFormat PCMFormat() const { return FPCMFormat.load(); }
    void SetPCMFormat(TPCMFormat Value);
    HWAVEIN Handle() const { return static_cast<HWAVEIN>(FDeviceHandle.load()); }

    void WimOpen() override;
    void WimClose() override;
    void WimData(PWaveHdr Header) override;
    void ObtainFormat(PWaveFormatEx& pWaveFormat, bool& FreeIt) override;
    void PrimeHeaders() override;
    virtual bool SubmitHeader(PWaveHdr Header);
    virtual bool SubmitBlock(void* Buffer, DWORD BufferSize, bool TakeOwnership);
    virtual void BlockCaptured(void* Buffer, DWORD BufferSize, bool& FreeIt);

protected:
    ~TWaveAudioIn() override = default;

    // Its close is pending only until the reset buffers are back, so an open waits for it.
    bool OpenWaitsForPendingClose() const override { return true; }
    // Every capture buffer is an own block of BlockBytes: without one nothing could be captured.
    bool RefusesFormatWithoutBlocks() const override { return true; }
    // A capture that cannot be switched off must not keep the redirector from switching off
    // its output next.
    bool AbsorbsCloseFailure() const override { return true; }
    // A capture buffer is reported when it comes back filled, not when it is queued.
    void HeaderQueuing(PWaveHdr) override {}

    std::atomic<TPCMFormat> FPCMFormat{Mono16bit8000Hz};
};
