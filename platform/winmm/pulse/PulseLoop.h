// The process's one connection to the sound server: one threaded main loop and one context
// for every stream. Not for use outside platform/winmm.
//
// Lock order: the main loop's lock, then a device's lock. Callbacks run on the loop's thread
// with its lock held and may take device locks; so nothing that holds a device lock ever takes
// the loop's lock: it asks for service (Stream side) and the loop does the work.
#pragma once

#include <pulse/pulseaudio.h>

#include <chrono>
#include <functional>
#include <string>

#include "platform/winmm/Backend.h"
#include "platform/winmm/WaveFormat.h"

namespace winmm_detail {

// Something the loop serves on its own thread, with its lock held, when asked to.
class PulseClient {
public:
    virtual ~PulseClient() = default;
    virtual void Serve() = 0;
};

class PulseLoop {
public:
    static PulseLoop& Get();

    // Holds the loop's lock for a scope on a thread other than the loop's.
    class Locked {
    public:
        Locked();
        ~Locked();
        Locked(const Locked&) = delete;
        Locked& operator=(const Locked&) = delete;
    };

    // With the lock held: the connected context, connecting (again) first when there is none
    // or the last one failed; null when the server does not answer within the deadline.
    pa_context* Context();
    // With the lock held: waits (releasing it meanwhile) until `done` or the deadline.
    bool Wait(const std::function<bool()>& done, std::chrono::milliseconds limit = kServerDeadline);
    // Wakes waiters; from callbacks.
    void Signal();
    pa_mainloop_api* Api();

    // With the lock held.
    void Add(PulseClient* c);
    void Remove(PulseClient* c);
    // From any thread, any lock held: the loop serves `c` soon.
    void Ask(PulseClient* c);

    // The server's default sink or source, with its description and channels (empty name:
    // none, or no server). Takes the lock itself.
    struct Endpoint {
        std::string name, description;
        unsigned channels = 0;
        unsigned count = 0;  // how many sinks or sources the server has
    };
    Endpoint Default(bool input);
    // Whether the server is pipewire-pulse; false when none answers. Takes the lock itself.
    bool OnPipeWire();

    struct Impl;

private:
    // With the lock held: hands the server's info to `take`; false when it did not come in time.
    bool ServerInfo(pa_context* c, const std::function<void(const pa_server_info&)>& take);
    PulseLoop();
    Impl* impl_;
};

// With the loop locked: a stream in `f` (channels in the wave format's order), not connected.
pa_stream* NewServerStream(pa_context* c, const WAVEFORMATEX& f, const char* name);
// With the loop locked: waits for a connecting stream to be ready; false when it failed or
// the server did not answer in time.
bool StreamReady(pa_stream* s);
// With the loop locked: no callback of `s` runs after this; the stream leaves the server.
void DetachServerStream(pa_stream* s);

}  // namespace winmm_detail
