// What the sound-server backends share: the wave mapper's devices from the server's defaults,
// and an open that connects the device's stream with the server's loop locked. Not for use
// outside platform/winmm.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "platform/winmm/Backend.h"
#include "platform/winmm/Device.h"
#include "platform/winmm/KnownEndpoints.h"

namespace winmm_detail {

// `Loop` as KnownEndpoints wants it, with Loop::Locked; `ServerStream` made from its device.
template <class Loop, class ServerStream>
class ServerBackend : public Backend {
public:
    UINT NumDevs(bool input) override { return endpoints_.Count(input); }
    void Caps(bool input, WAVEOUTCAPSA& caps) override { endpoints_.Caps(input, caps); }
    MMRESULT Open(Device& d, std::unique_ptr<Stream>& stream) override {
        auto s = std::make_unique<ServerStream>(d);
        MMRESULT r;
        {
            typename Loop::Locked lock;
            r = Connect(*s);
        }
        if (r != MMSYSERR_NOERROR) {  // the stream goes with the loop unlocked
            ReportDeviceError(std::string("cannot open the ") + server_ + (d.input ? "capture" : "playback") +
                              " stream: the server did not answer or refused it");
            return r;
        }
        endpoints_.LearnOnce(d.input);
        std::lock_guard<std::recursive_mutex> g(d.lock);
        if (!d.input) s->Start();  // playback runs unless paused
        stream = std::move(s);
        return MMSYSERR_NOERROR;
    }

protected:
    // `server` names it in the errors: "PipeWire ", "sound server's ".
    explicit ServerBackend(const char* server) : server_(server) {}
    // With the loop locked: the stream on the server, negotiated.
    virtual MMRESULT Connect(ServerStream& s) = 0;

private:
    const char* const server_;
    KnownEndpoints<Loop> endpoints_;
};

}  // namespace winmm_detail
