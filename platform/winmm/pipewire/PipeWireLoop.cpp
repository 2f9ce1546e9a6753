/*
 * Runs one PipeWire thread loop for the process and shares one server connection among its
 * streams. Clients queue themselves with Ask from their own threads; an event then makes the
 * loop's thread call Serve on those still registered. Connection builds the core, registry and
 * metadata listeners, whose callbacks fill in the nodes and default names that Default later
 * reads. Blocking calls go through Sync and Wait, which sleep until a core callback signals the
 * loop. Apart from Ask and the calls that take Locked themselves, callers are expected to hold the
 * loop's lock.
 */
#include "platform/winmm/pipewire/PipeWireLoop.h"

#include <spa/utils/result.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <mutex>
#include <set>

namespace winmm_detail {

struct PipeWireLoopImpl {
    pw_thread_loop* thread = nullptr;
    pw_context* context = nullptr;
    // The loop's own share of the current connection. Streams hold shares too, so replacing this
    // one leaves an older connection alive until its last stream lets go.
    std::shared_ptr<PipeWireConn> conn;
    spa_source* wake = nullptr;
    std::set<PipeWireClient*> clients;  // with the loop's lock held
    std::mutex askLock;                 // a leaf lock: nothing is taken while it is held
    std::set<PipeWireClient*> asked;
};

namespace {

// Identifies the server the environment selects, so that Connection can notice a change. The
// newline keeps the two parts apart: "ab" with "c" and "a" with "bc" give different results.
std::string NamedServer() {
    const char* dir = std::getenv("PIPEWIRE_RUNTIME_DIR");
    const char* remote = std::getenv("PIPEWIRE_REMOTE");
    return std::string(dir ? dir : "") + "\n" + (remote ? remote : "");
}

// {"name":"plimo_a"} -> plimo_a
std::string JsonName(const char* value) {
    if (!value) return {};
    const char* k = std::strstr(value, "\"name\"");
    if (!k) return {};
    // Skipping the six characters of the quoted key makes the next quote the one that opens the
    // value. A missing piece yields an empty name.
    const char* open = std::strchr(k + 6, '"');
    if (!open) return {};
    const char* close = std::strchr(open + 1, '"');
    return close ? std::string(open + 1, close) : std::string();
}

void OnWake(void* data, std::uint64_t) {
    auto* impl = static_cast<PipeWireLoop::Impl*>(data);
    std::set<PipeWireClient*> asked;
    {
        std::lock_guard<std::mutex> g(impl->askLock);
        // Taking the whole set under the lock lets Serve run without it, so a client may ask again
        // meanwhile; that request lands in the fresh set and signals another wake.
        asked.swap(impl->asked);
    }
    // Serving one client may remove another that is still in this local copy, so registration is
    // checked just before each call. Unregistered pointers are compared, not followed.
    for (PipeWireClient* c : asked)
        if (impl->clients.count(c)) c->Serve();
}

int OnMetadata(void* data, std::uint32_t subject, const char* key, const char*, const char* value) {
    auto* c = static_cast<PipeWireConn*>(data);
    if (subject != PW_ID_CORE) return 0;
    // A null key means that all of the subject's properties were cleared, so both defaults go.
    if (!key) {
        c->defaultSink.clear();
        c->defaultSource.clear();
    } else if (std::strcmp(key, "default.audio.sink") == 0) {
        c->defaultSink = JsonName(value);
    } else if (std::strcmp(key, "default.audio.source") == 0) {
        c->defaultSource = JsonName(value);
    }
    return 0;
}

const pw_metadata_events kMetadataEvents = {PW_VERSION_METADATA_EVENTS, OnMetadata};

void OnGlobal(void* data, std::uint32_t id, std::uint32_t, const char* type, std::uint32_t, const spa_dict* props) {
    auto* c = static_cast<PipeWireConn*>(data);
    if (!props) return;
    if (std::strcmp(type, PW_TYPE_INTERFACE_Node) == 0) {
        const char* cls = spa_dict_lookup(props, PW_KEY_MEDIA_CLASS);
        // Streams and other nodes are passed over; the map holds just the devices that Default
        // counts.
        if (!cls || (std::strcmp(cls, "Audio/Sink") != 0 && std::strcmp(cls, "Audio/Source") != 0)) return;
        PipeWireConn::Node n;
        const char* name = spa_dict_lookup(props, PW_KEY_NODE_NAME);
        const char* description = spa_dict_lookup(props, PW_KEY_NODE_DESCRIPTION);
        const char* channels = spa_dict_lookup(props, PW_KEY_AUDIO_CHANNELS);
        n.name = name ? name : "";
        n.description = description ? description : n.name;
        n.channels = channels ? static_cast<unsigned>(std::atoi(channels)) : 2;
        n.sink = std::strcmp(cls, "Audio/Sink") == 0;
        c->nodes[id] = n;
    } else if (std::strcmp(type, PW_TYPE_INTERFACE_Metadata) == 0 && !c->metadata) {
        const char* name = spa_dict_lookup(props, PW_KEY_METADATA_NAME);
        if (!name || std::strcmp(name, "default") != 0) return;
        c->metadata = static_cast<pw_metadata*>(pw_registry_bind(c->registry, id, type, PW_VERSION_METADATA, 0));
        if (c->metadata) pw_metadata_add_listener(c->metadata, &c->metadataListener, &kMetadataEvents, c);
    }
}

// Ids of globals that were not stored as nodes also arrive here; erasing them does nothing.
void OnGlobalRemove(void* data, std::uint32_t id) { static_cast<PipeWireConn*>(data)->nodes.erase(id); }

const pw_registry_events kRegistryEvents = {PW_VERSION_REGISTRY_EVENTS, OnGlobal, OnGlobalRemove};

void OnCoreDone(void* data, std::uint32_t id, int seq) {
    auto* c = static_cast<PipeWireConn*>(data);
    if (id != PW_ID_CORE) return;
    c->synced = seq;
    pw_thread_loop_signal(c->loop->thread, false);
}

void OnCoreError(void* data, std::uint32_t id, int, int res, const char*) {
    auto* c = static_cast<PipeWireConn*>(data);
    // Only an error of the connection itself ends it; a stream's own error reaches the stream.
    if (id != PW_ID_CORE || res != -EPIPE) return;
    // Set before the signal, so that a Sync woken by it sees the failure and returns false at once
    // instead of waiting out its limit.
    c->broken = true;
    pw_thread_loop_signal(c->loop->thread, false);
    // Iterates over a copy because a client's Broken may change the registered set; the check
    // against the live set skips those removed meanwhile.
    const std::set<PipeWireClient*> clients = c->loop->clients;
    for (PipeWireClient* client : clients)
        if (c->loop->clients.count(client)) client->Broken();
}

pw_core_events CoreEvents() {
    pw_core_events e{};
    e.version = PW_VERSION_CORE_EVENTS;
    e.done = OnCoreDone;
    e.error = OnCoreError;
    return e;
}
const pw_core_events kCoreEvents = CoreEvents();

// With the loop locked, when the last holder lets go.
void Disconnect(PipeWireConn* c) {
    // Each listener is unhooked before its proxy is destroyed, and the proxies go before the core
    // they belong to. The null tests let a connection that failed halfway through its setup be
    // released here too.
    if (c->metadata) {
        spa_hook_remove(&c->metadataListener);
        pw_proxy_destroy(reinterpret_cast<pw_proxy*>(c->metadata));
    }
    if (c->registry) {
        spa_hook_remove(&c->registryListener);
        pw_proxy_destroy(reinterpret_cast<pw_proxy*>(c->registry));
    }
    if (c->core) {
        spa_hook_remove(&c->coreListener);
        pw_core_disconnect(c->core);
    }
    delete c;
}

}  // namespace

PipeWireLoop& PipeWireLoop::Get() {
    static PipeWireLoop* loop = new PipeWireLoop;  // lives as long as any callback might run
    return *loop;
}

PipeWireLoop::PipeWireLoop() : impl_(new Impl) {
    pw_init(nullptr, nullptr);
    impl_->thread = pw_thread_loop_new("plimo-pipewire", nullptr);
    pw_thread_loop_lock(impl_->thread);
    // The graph's thread at the realtime priority the system grants audio clients (module-rt:
    // directly, through RTKit, or not at all where neither allows it). A monitor's short cycles
    // leave no room for a thread the scheduler holds back on a busy machine.
    pw_properties* props = pw_properties_new(PW_KEY_APP_NAME, "PLIMO", PW_KEY_CONFIG_NAME, "client-rt.conf", nullptr);
    impl_->context = pw_context_new(Loop(), props, 0);
    impl_->wake = pw_loop_add_event(Loop(), OnWake, impl_);
    pw_thread_loop_unlock(impl_->thread);
    // Started last, once the context and the wake event exist for its callbacks to use.
    pw_thread_loop_start(impl_->thread);
}

PipeWireLoop::Locked::Locked() { pw_thread_loop_lock(Get().impl_->thread); }
PipeWireLoop::Locked::~Locked() { pw_thread_loop_unlock(Get().impl_->thread); }

pw_loop* PipeWireLoop::Loop() { return pw_thread_loop_get_loop(impl_->thread); }

void PipeWireLoop::Signal() { pw_thread_loop_signal(impl_->thread, false); }

// The timed wait releases the loop's lock while it sleeps, which lets the loop's thread deliver
// the awaited answer; called on that thread, it would hold up that answer itself.
bool PipeWireLoop::Wait(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    if (done()) return true;
    timespec until;
    // An absolute deadline, taken once: signals meant for other waiters wake this loop too, and
    // must not extend the limit.
    pw_thread_loop_get_time(impl_->thread, &until, std::chrono::nanoseconds(limit).count());
    while (!done())
        if (pw_thread_loop_timed_wait_full(impl_->thread, &until) == -ETIMEDOUT) break;
    return done();
}

pw_core* PipeWireLoop::Core(PipeWireConn& c) { return c.core; }
bool PipeWireLoop::Alive(const PipeWireConn& c) { return !c.broken; }

bool PipeWireLoop::Sync(PipeWireConn& c, std::chrono::milliseconds limit) {
    if (c.broken) return false;
    const int seq = pw_core_sync(c.core, PW_ID_CORE, 0);
    if (seq < 0) return false;
    // Sequence numbers grow; an answer to this one or a later one will do.
    return Wait([&] { return c.broken || c.synced - seq >= 0; }, limit) && !c.broken;
}

std::shared_ptr<PipeWireConn> PipeWireLoop::Connection() {
    std::shared_ptr<PipeWireConn>& c = impl_->conn;
    const std::string server = NamedServer();
    // Resetting gives up the loop's share alone.
    if (c && (c->broken || c->server != server)) c.reset();  // open streams keep theirs
    if (c) return c;
    // The deleter also cleans up on the early returns below. Listeners get the raw pointer, since
    // a shared one would keep the connection alive through its own callbacks.
    auto fresh = std::shared_ptr<PipeWireConn>(new PipeWireConn, Disconnect);
    fresh->loop = impl_;
    fresh->server = server;
    // No daemon of its own is ever started: a missing socket is a missing server.
    pw_properties* props = pw_properties_new(PW_KEY_REMOTE_INTENTION, "generic", nullptr);
    fresh->core = pw_context_connect(impl_->context, props, 0);
    if (!fresh->core) return nullptr;
    pw_core_add_listener(fresh->core, &fresh->coreListener, &kCoreEvents, fresh.get());
    fresh->registry = pw_core_get_registry(fresh->core, PW_VERSION_REGISTRY, 0);
    if (fresh->registry) pw_registry_add_listener(fresh->registry, &fresh->registryListener, &kRegistryEvents, fresh.get());
    // Two round trips: the globals, then the defaults of the metadata bound on the first.
    if (!Sync(*fresh) || !Sync(*fresh)) return nullptr;
    // Stored only after both round trips succeed, so a failed attempt is not kept and the next
    // call tries afresh.
    c = fresh;
    return c;
}

void PipeWireLoop::Add(PipeWireClient* c) { impl_->clients.insert(c); }

void PipeWireLoop::Remove(PipeWireClient* c) {
    impl_->clients.erase(c);
    std::lock_guard<std::mutex> g(impl_->askLock);
    // Dropped from the requests as well, so that no stale pointer waits there for a later client
    // at the same address.
    impl_->asked.erase(c);
}

// Takes just the leaf lock, so a caller may hold its device lock. Inserting before signalling
// ensures the wake finds the request; repeated requests before it runs collapse into one Serve.
void PipeWireLoop::Ask(PipeWireClient* c) {
    {
        std::lock_guard<std::mutex> g(impl_->askLock);
        impl_->asked.insert(c);
    }
    pw_loop_signal_event(Loop(), impl_->wake);
}

spa_source* PipeWireLoop::NewTimer(void (*fn)(void*, std::uint64_t), void* data) {
    return pw_loop_add_timer(Loop(), fn, data);
}

void PipeWireLoop::Arm(spa_source* t, std::chrono::microseconds after, bool repeat) {
    if (!t) return;
    // A zero time would disarm the timer, hence the minimum of one microsecond. For 1500000
    // microseconds the value becomes 1 second and 500000000 nanoseconds.
    const auto ns = std::chrono::nanoseconds(std::max(after, std::chrono::microseconds(1))).count();
    timespec value{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
    timespec none{0, 0};
    pw_loop_update_timer(Loop(), t, &value, repeat ? &value : &none, false);
}

void PipeWireLoop::FreeTimer(spa_source*& t) {
    if (t) pw_loop_destroy_source(Loop(), t);
    t = nullptr;
}

PipeWireLoop::Endpoint PipeWireLoop::Default(bool input) {
    Locked lock;
    Endpoint e;
    std::shared_ptr<PipeWireConn> c = Connection();
    // The round trip brings in device changes the server has already sent, before the map is read.
    if (!c || !Sync(*c)) return e;
    const std::string& wanted = input ? c->defaultSource : c->defaultSink;
    for (const auto& [id, n] : c->nodes) {
        if (!input && !n.sink) continue;
        // The loop runs on after a match because the count needs the remaining nodes. With two
        // sinks and one source, an output counts 2 and an input 3.
        ++e.count;  // for an input, a sink's monitor is a source too
        if (n.name == wanted) {
            e.name = n.name;
            e.description = n.description;
            e.channels = n.channels;
        }
    }
    return e;
}

bool PipeWireLoop::Answers() {
    Locked lock;
    // A cached, unbroken connection to the same server answers without a new round trip; otherwise
    // this connects and keeps the result for the streams opened next.
    return Connection() != nullptr;
}

}  // namespace winmm_detail
