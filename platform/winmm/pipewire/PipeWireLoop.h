// The process's one connection to PipeWire: one thread loop, one context, one core for every
// stream. Not for use outside platform/winmm.
//
// Lock order: the loop's lock, then a device's lock. Callbacks run on the loop's thread with its
// lock held and may take device locks; so nothing that holds a device lock ever takes the loop's
// lock: it asks for service (Ask) and the loop does the work.
#pragma once

#include <pipewire/extensions/metadata.h>
#include <pipewire/pipewire.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "platform/winmm/Device.h"

namespace winmm_detail {

// Something the loop serves on its own thread, with its lock held.
class PipeWireClient {
public:
    virtual ~PipeWireClient() = default;
    virtual void Serve() = 0;   // asked for
    virtual void Broken() = 0;  // the connection to the server is gone
};

struct PipeWireLoopImpl;

// One connection (core) to the daemon; streams keep theirs until they close, so a server
// that goes away or another one named later leaves them on the old one. With the loop locked.
struct PipeWireConn {
    struct PipeWireLoopImpl* loop = nullptr;
    std::string server;  // as the environment named it
    pw_core* core = nullptr;
    spa_hook coreListener{};
    pw_registry* registry = nullptr;
    spa_hook registryListener{};
    pw_metadata* metadata = nullptr;
    spa_hook metadataListener{};
    bool broken = false;
    int synced = -1;  // the last sequence number the server answered
    struct Node {
        std::string name, description;
        unsigned channels = 0;
        bool sink = false;
    };
    std::map<std::uint32_t, Node> nodes;
    std::string defaultSink, defaultSource;
};

class PipeWireLoop {
public:
    static PipeWireLoop& Get();

    // Holds the loop's lock for a scope on a thread other than the loop's.
    class Locked {
    public:
        Locked();
        ~Locked();
        Locked(const Locked&) = delete;
        Locked& operator=(const Locked&) = delete;
    };

    // With the lock held: the connection, made (again) first when there is none, it broke, or
    // the environment names another server; null when the server does not answer in time.
    std::shared_ptr<PipeWireConn> Connection();
    static pw_core* Core(PipeWireConn& c);
    static bool Alive(const PipeWireConn& c);
    // With the lock held: a round trip to the server; false when it did not answer by `limit`.
    bool Sync(PipeWireConn& c, std::chrono::milliseconds limit = kServerDeadline);
    // With the lock held: waits (releasing it meanwhile) until `done` or the deadline.
    bool Wait(const std::function<bool()>& done, std::chrono::milliseconds limit = kServerDeadline);
    void Signal();  // wakes waiters; from the loop's thread
    pw_loop* Loop();

    // With the lock held.
    void Add(PipeWireClient* c);
    void Remove(PipeWireClient* c);
    // From any thread, any lock held: the loop serves `c` soon.
    void Ask(PipeWireClient* c);

    // With the lock held: a timer calling `fn(data)` on the loop; Arm restarts it, once or
    // every `after` when `repeat`.
    spa_source* NewTimer(void (*fn)(void*, std::uint64_t), void* data);
    void Arm(spa_source* t, std::chrono::microseconds after, bool repeat = false);
    void FreeTimer(spa_source*& t);

    // The server's default sink or source (empty name: none, or no server). Takes the lock.
    struct Endpoint {
        std::string name, description;
        unsigned channels = 0;
        unsigned count = 0;  // sinks, or sources with the sinks' monitors
    };
    Endpoint Default(bool input);
    // Whether the daemon answers (a bounded try). Takes the lock.
    bool Answers();

    using Impl = PipeWireLoopImpl;

private:
    PipeWireLoop();
    Impl* impl_;
};

}  // namespace winmm_detail
