/*
 * Runs a PulseAudio threaded main loop and keeps a shared connection on it for the playback and
 * capture code. Callers hold the loop's lock, get a context, start an asynchronous request and
 * sleep in Wait until a callback on the loop's thread signals. Work for clients goes the other
 * way: Ask queues a pointer and writes to an eventfd, and the loop's thread wakes in OnWake and
 * calls Serve. The functions at the end create a stream, wait for it and take it down, with the
 * loop locked throughout.
 */
#include "platform/winmm/pulse/PulseLoop.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>

namespace winmm_detail {

struct PulseLoop::Impl {
    pa_threaded_mainloop* loop = nullptr;
    pa_context* context = nullptr;
    std::string server;  // as the environment named it for the context
    int wake = -1;
    pa_io_event* wakeEvent = nullptr;
    std::set<PulseClient*> clients;  // with the loop's lock held
    std::mutex askLock;              // a leaf lock: nothing is taken while it is held
    // A set, so a client that asks several times before the loop wakes is served once.
    std::set<PulseClient*> asked;
};

namespace {

void OnWake(pa_mainloop_api*, pa_io_event*, int fd, pa_io_event_flags_t, void* userdata) {
    auto* impl = static_cast<PulseLoop::Impl*>(userdata);
    std::uint64_t v;
    // The read resets the eventfd counter to zero, and it must come before the swap. An Ask that
    // lands after the swap then leaves the counter nonzero and brings another wake; read after the
    // swap, that wake could be swallowed with the client still queued.
    [[maybe_unused]] ssize_t n = read(fd, &v, sizeof v);
    std::set<PulseClient*> asked;
    {
        std::lock_guard<std::mutex> g(impl->askLock);
        // Taking the whole batch lets Serve run without askLock, so a client may call Ask again
        // from inside Serve; that request waits for the next wake.
        asked.swap(impl->asked);
    }
    // The pointer is only compared until it is found in clients, so one removed by an earlier
    // Serve in this batch is skipped, not dereferenced.
    for (PulseClient* c : asked)
        if (impl->clients.count(c)) c->Serve();
}

// One entry of the server's sink or source list: counted, and kept when it is the default.
template <class Info, class Query>
void TakeEndpoint(pa_context*, const Info* i, int eol, void* u) {
    auto* q = static_cast<Query*>(u);
    // Nonzero both at the end of the list and on an error, so the waiter is released either way.
    if (eol) {
        q->done = true;
        q->self->Signal();
    } else if (i) {
        ++q->e->count;
        if (q->wanted == i->name) {
            // Copied because the info and its strings last only for this callback.
            q->e->name = i->name;
            q->e->description = i->description ? i->description : i->name;
            q->e->channels = i->sample_spec.channels;
        }
    }
}

}  // namespace

PulseLoop& PulseLoop::Get() {
    static PulseLoop* loop = new PulseLoop;  // lives as long as any callback might run
    return *loop;
}

PulseLoop::PulseLoop() : impl_(new Impl) {
    impl_->loop = pa_threaded_mainloop_new();
    impl_->wake = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    pa_mainloop_api* api = pa_threaded_mainloop_get_api(impl_->loop);
    // Registered before the loop's thread starts, so no lock is needed here.
    impl_->wakeEvent = api->io_new(api, impl_->wake, PA_IO_EVENT_INPUT, OnWake, impl_);
    pa_threaded_mainloop_start(impl_->loop);
}

PulseLoop::Locked::Locked() { pa_threaded_mainloop_lock(Get().impl_->loop); }
PulseLoop::Locked::~Locked() { pa_threaded_mainloop_unlock(Get().impl_->loop); }

pa_mainloop_api* PulseLoop::Api() { return pa_threaded_mainloop_get_api(impl_->loop); }

// The 0 means the loop does not pause until a waiter has accepted the signal.
void PulseLoop::Signal() { pa_threaded_mainloop_signal(impl_->loop, 0); }

bool PulseLoop::Wait(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    // An answer already there costs no timer and no sleep.
    if (done()) return true;
    bool expired = false;
    struct Expiry {
        PulseLoop* self;
        bool* expired;
    } expiry{this, &expired};
    timeval tv;
    pa_gettimeofday(&tv);
    // Milliseconds to microseconds: a limit of 250 adds 250000.
    pa_timeval_add(&tv, static_cast<pa_usec_t>(limit.count()) * 1000);
    pa_mainloop_api* api = Api();
    pa_time_event* t = api->time_new(
        api, &tv,
        [](pa_mainloop_api*, pa_time_event*, const timeval*, void* u) {
            auto* e = static_cast<Expiry*>(u);
            *e->expired = true;
            e->self->Signal();
        },
        &expiry);
    while (!done() && !expired) pa_threaded_mainloop_wait(impl_->loop);
    // Freed with the lock held, so the timer cannot fire later into `expiry`, which lives on this
    // stack frame.
    api->time_free(t);
    // Asked once more, so an answer that arrives together with the expiry still counts as success.
    return done();
}

pa_context* PulseLoop::Context() {
    // A reference, so each assignment to `c` below changes the shared context.
    pa_context*& c = impl_->context;
    auto settled = [&] {
        const pa_context_state_t s = pa_context_get_state(c);
        return s == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(s);
    };
    const char* env = std::getenv("PULSE_SERVER");
    // Unset and empty are treated alike.
    const std::string server = env ? env : "";
    if (c && !PA_CONTEXT_IS_GOOD(pa_context_get_state(c))) {
        // The server went away: a new connection for whoever comes next.
        pa_context_set_state_callback(c, nullptr, nullptr);
        pa_context_disconnect(c);
        pa_context_unref(c);
        c = nullptr;
    } else if (c && server != impl_->server) {
        // Another server named: streams still open stay on the old connection until they close.
        pa_context_set_state_callback(c, nullptr, nullptr);
        pa_context_unref(c);
        c = nullptr;
    }
    if (!c) {
        pa_proplist* props = pa_proplist_new();
        pa_proplist_sets(props, PA_PROP_APPLICATION_NAME, "PLIMO");
        c = pa_context_new_with_proplist(Api(), "PLIMO", props);
        pa_proplist_free(props);
        if (!c) return nullptr;
        impl_->server = server;
        pa_context_set_state_callback(c, [](pa_context*, void* u) { static_cast<PulseLoop*>(u)->Signal(); }, this);
        // With a null server libpulse picks the address from its own settings, PULSE_SERVER
        // included. No daemon is started when none is running.
        if (pa_context_connect(c, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
            pa_context_unref(c);
            c = nullptr;
            return nullptr;
        }
    }
    // A connection still pending from an earlier try is waited for again, no longer than a new one.
    if (!Wait(settled)) return nullptr;
    // A failed context also ends the wait, hence the second check. It stays stored, and the next
    // call replaces it.
    return pa_context_get_state(c) == PA_CONTEXT_READY ? c : nullptr;
}

void PulseLoop::Add(PulseClient* c) { impl_->clients.insert(c); }

void PulseLoop::Remove(PulseClient* c) {
    impl_->clients.erase(c);
    std::lock_guard<std::mutex> g(impl_->askLock);
    // An Ask that comes after this can queue the pointer again; OnWake drops it because it is no
    // longer in clients.
    impl_->asked.erase(c);
}

void PulseLoop::Ask(PulseClient* c) {
    {
        std::lock_guard<std::mutex> g(impl_->askLock);
        impl_->asked.insert(c);
    }
    const std::uint64_t one = 1;
    // The insert comes first, so the woken loop finds the client. The result can be ignored when
    // the counter is full, since a wake is then already pending.
    [[maybe_unused]] ssize_t n = write(impl_->wake, &one, sizeof one);
}

bool PulseLoop::ServerInfo(pa_context* c, const std::function<void(const pa_server_info&)>& take) {
    struct Query {
        PulseLoop* self;
        const std::function<void(const pa_server_info&)>* take;
        bool done = false;
    } q{this, &take};
    pa_operation* op = pa_context_get_server_info(
        c,
        [](pa_context*, const pa_server_info* i, void* u) {
            auto* q = static_cast<Query*>(u);
            if (i) (*q->take)(*i);
            // Set even when the server reports failure with a null info. ServerInfo then returns
            // true without calling `take`, so callers start from a value that means "nothing
            // known".
            q->done = true;
            q->self->Signal();
        },
        &q);
    if (!op) return false;
    const bool ok = Wait([&] { return q.done; });
    // After a timeout the cancel keeps the callback from writing to `q` once this frame is gone.
    if (!ok) pa_operation_cancel(op);
    pa_operation_unref(op);
    return ok;
}

bool PulseLoop::OnPipeWire() {
    Locked lock;
    pa_context* c = Context();
    bool pipewire = false;
    // pipewire-pulse names itself "PulseAudio (on PipeWire x.y.z)".
    if (c) ServerInfo(c, [&](const pa_server_info& i) { pipewire = i.server_name && std::strstr(i.server_name, "PipeWire"); });
    return pipewire;
}

PulseLoop::Endpoint PulseLoop::Default(bool input) {
    Locked lock;
    Endpoint e;
    pa_context* c = Context();
    if (!c) return e;
    struct Query {
        PulseLoop* self;
        Endpoint* e;
        bool input;
        std::string wanted;
        bool done = false;
    } q{this, &e, input, {}};
    // Two requests: first the default's name, then the list to find its details. With three sinks
    // and the second one the default, the result has count 3 and the second's name; if no entry
    // matches, the count is filled and the name stays empty.
    const bool named = ServerInfo(c, [&](const pa_server_info& i) {
        const char* name = input ? i.default_source_name : i.default_sink_name;
        q.wanted = name ? name : "";
    });
    if (!named || q.wanted.empty()) return e;
    pa_operation* op = input ? pa_context_get_source_info_list(c, TakeEndpoint<pa_source_info, Query>, &q)
                             : pa_context_get_sink_info_list(c, TakeEndpoint<pa_sink_info, Query>, &q);
    if (!op) return {};
    const bool ok = Wait([&] { return q.done; });
    if (!ok) pa_operation_cancel(op);
    pa_operation_unref(op);
    // A timeout may leave the list partly counted, so an empty endpoint is returned instead of
    // `e`.
    if (!ok) return {};
    return e;
}

pa_stream* NewServerStream(pa_context* c, const WAVEFORMATEX& f, const char* name) {
    pa_sample_spec samples;
    samples.format = f.wBitsPerSample == 8 ? PA_SAMPLE_U8 : PA_SAMPLE_S16LE;
    samples.rate = f.nSamplesPerSec;
    samples.channels = static_cast<std::uint8_t>(f.nChannels);
    pa_channel_map map;
    // Fails when there is no default map for this channel count, and no stream is made.
    if (!pa_channel_map_init_auto(&map, samples.channels, PA_CHANNEL_MAP_WAVEEX)) return nullptr;
    return pa_stream_new(c, name, &samples, &map);
}

bool StreamReady(pa_stream* s) {
    // Call it after connecting, since an unconnected stream ends the wait at once and gives false.
    // The stream's state callback has to call Signal, or the change may go unnoticed until the
    // deadline.
    return PulseLoop::Get().Wait([s] { return pa_stream_get_state(s) != PA_STREAM_CREATING; }) &&
           pa_stream_get_state(s) == PA_STREAM_READY;
}

void DetachServerStream(pa_stream* s) {
    // Callbacks are cleared before the disconnect, which itself changes the state and would
    // otherwise call back into the owner.
    pa_stream_set_state_callback(s, nullptr, nullptr);
    pa_stream_set_read_callback(s, nullptr, nullptr);
    pa_stream_set_write_callback(s, nullptr, nullptr);
    pa_stream_set_underflow_callback(s, nullptr, nullptr);
    pa_stream_set_overflow_callback(s, nullptr, nullptr);
    pa_stream_set_started_callback(s, nullptr, nullptr);
    pa_stream_set_latency_update_callback(s, nullptr, nullptr);
    // Only a stream that is connecting or ready is disconnected; one that failed or never
    // connected just loses its reference.
    if (PA_STREAM_IS_GOOD(pa_stream_get_state(s))) pa_stream_disconnect(s);
    // Gives up the caller's reference, so `s` must not be used afterwards.
    pa_stream_unref(s);
}

}  // namespace winmm_detail
