/*
 * Reads audio device and stream lists from a PulseAudio server and opens capture and playback
 * streams on it. Opening a connection builds the reference-counted `Core`, whose loop thread runs
 * the libpulse callbacks while calling threads sleep on its lock until a callback signals. List
 * and lookup calls hand libpulse a collector on the caller's stack, which is filled on the loop
 * thread and read once the operation has ended. Streams are connected under the same lock and hold
 * their own reference to the `Core`, so the loop and context are torn down only after the
 * connection and its last stream are gone.
 */
#include "platform/pulse/pulse_audio.hpp"

#include <pulse/pulseaudio.h>

#include <atomic>
#include <charconv>
#include <cstring>
#include <functional>
#include <utility>

namespace korvalen::platform::pulse {

// Size in memory, not significant bits: a stereo S24LE frame takes 2 × 3 = 6 bytes, a stereo
// S24_32LE frame 2 × 4 = 8.
std::size_t bytes_per_sample(SampleFormat f) {
    switch (f) {
        case SampleFormat::S16LE:
            return 2;
        case SampleFormat::S24LE:
            return 3;
        case SampleFormat::S24_32LE:
        case SampleFormat::S32LE:
        case SampleFormat::F32LE:
            return 4;
    }
    // Reached only by a value outside the enum; to_pa() falls back to S16LE for the same case, so
    // size and format stay in step.
    return 2;
}

namespace {

pa_sample_format_t to_pa(SampleFormat f) {
    switch (f) {
        case SampleFormat::S16LE:
            return PA_SAMPLE_S16LE;
        case SampleFormat::S24LE:
            return PA_SAMPLE_S24LE;
        case SampleFormat::S24_32LE:
            return PA_SAMPLE_S24_32LE;
        case SampleFormat::S32LE:
            return PA_SAMPLE_S32LE;
        case SampleFormat::F32LE:
            return PA_SAMPLE_FLOAT32LE;
    }
    return PA_SAMPLE_S16LE;
}

// Rate and channels are kept even when the format falls back: an unsigned 8-bit mono source at
// 44100 Hz comes out as F32LE, 44100 Hz, one channel.
SampleSpec from_pa(const pa_sample_spec& ss) {
    SampleSpec s;
    s.rate = ss.rate;
    s.channels = ss.channels;
    switch (ss.format) {
        case PA_SAMPLE_S16LE:
            s.format = SampleFormat::S16LE;
            break;
        case PA_SAMPLE_S24LE:
            s.format = SampleFormat::S24LE;
            break;
        case PA_SAMPLE_S24_32LE:
            s.format = SampleFormat::S24_32LE;
            break;
        case PA_SAMPLE_S32LE:
            s.format = SampleFormat::S32LE;
            break;
        default:
            s.format = SampleFormat::F32LE;
            break;  // the server converts the rest
    }
    return s;
}

// The channel count is narrowed to 8 bits here, so it has to be within libpulse's own range of 1
// to 32 beforehand.
pa_sample_spec to_pa(const SampleSpec& s) {
    pa_sample_spec ss{};
    ss.format = to_pa(s.format);
    ss.rate = s.rate;
    ss.channels = static_cast<uint8_t>(s.channels);
    return ss;
}

// Copies the text, because the returned pointer belongs to the property list. A missing list, a
// missing key and an empty value all give an empty string.
std::string prop(pa_proplist* pl, const char* key) {
    const char* v = pl ? pa_proplist_gets(pl, key) : nullptr;
    return v ? std::string(v) : std::string();
}

// The main loop and context shared by a connection and its streams.
struct Core {
    pa_threaded_mainloop* ml = nullptr;
    pa_context* ctx = nullptr;
    // Raised on the loop thread and read from other threads without the main loop's lock, hence
    // atomic.
    std::atomic<uint64_t> sink_input_events{0};

    // The order matters. Stopping joins the loop thread, so no callback runs during the teardown,
    // and it must happen without the lock held. The disconnect can still call the state callback,
    // which signals `ml`, so the loop is freed last. The null checks let a half-built Core from a
    // failed open() be destroyed too.
    ~Core() {
        if (ml) pa_threaded_mainloop_stop(ml);
        if (ctx) {
            pa_context_disconnect(ctx);
            pa_context_unref(ctx);
        }
        if (ml) pa_threaded_mainloop_free(ml);
    }

    // The context keeps just its latest error, so this has to be read before another libpulse call
    // can replace it.
    std::string last_error() const { return pa_strerror(pa_context_errno(ctx)); }

    // Runs an operation under the lock and waits until it has finished. `start` returns the
    // operation; its callbacks signal the main loop.
    void run(const std::function<pa_operation*()>& start) {
        // Held from the start of the operation until the wait, which releases it while sleeping.
        // The callbacks need the same lock, so none can signal before this thread is listening.
        pa_threaded_mainloop_lock(ml);
        pa_operation* op = start();
        // Null means the request could not even be issued; no callback comes, and the caller's
        // result stays empty.
        if (op) {
            // One signal wakes waiters for any reason, such as another thread's operation or a
            // stream changing state, so the condition is tested again each time. The context test
            // ends the wait when the connection breaks.
            while (pa_operation_get_state(op) == PA_OPERATION_RUNNING && PA_CONTEXT_IS_GOOD(pa_context_get_state(ctx)))
                pa_threaded_mainloop_wait(ml);
            pa_operation_unref(op);
        }
        pa_threaded_mainloop_unlock(ml);
    }
};

// Helpers for list callbacks: collect into a vector, signal at the end.
template <class T>
struct ListCollect {
    // A libpulse callback gets a single user pointer, so the collector carries the Core whose loop
    // it must signal.
    Core* core;
    std::vector<T> items;
};

// Wakes open() while it waits for the connection, and run() when the connection is lost in the
// middle of an operation.
void on_context_state(pa_context*, void* userdata) { pa_threaded_mainloop_signal(static_cast<Core*>(userdata)->ml, 0); }

void on_subscribe(pa_context*, pa_subscription_event_type_t t, uint32_t, void* userdata) {
    auto* core = static_cast<Core*>(userdata);
    // The mask strips the kind of event: a removed sink input arrives as 0x22, and 0x22 & 0x0F
    // leaves 0x02, the sink input facility. New, changed and removed therefore count alike.
    if ((t & PA_SUBSCRIPTION_EVENT_FACILITY_MASK) == PA_SUBSCRIPTION_EVENT_SINK_INPUT)
        core->sink_input_events.fetch_add(1);
}

void on_stream_state(pa_stream*, void* userdata) { pa_threaded_mainloop_signal(static_cast<Core*>(userdata)->ml, 0); }

// True while the stream is being created or is ready, false once it failed or was terminated. Call
// it with the lock held, or the state can change under the caller.
bool stream_good(pa_stream* s) { return PA_STREAM_IS_GOOD(pa_stream_get_state(s)); }

// Creates and connects a stream; waits until it is ready or has failed. Called with the lock.
pa_stream* connect_stream(Core& core, const char* name, const SampleSpec& spec, bool record, const std::string& device,
                          std::optional<uint32_t> monitor, std::chrono::milliseconds ms, std::string* error) {
    pa_sample_spec ss = to_pa(spec);
    pa_channel_map map;
    // The extending variant gives channels beyond a standard layout auxiliary positions, so
    // unusual channel counts still get a valid map.
    pa_channel_map_init_extend(&map, ss.channels, PA_CHANNEL_MAP_DEFAULT);
    pa_stream* s = pa_stream_new(core.ctx, name, &ss, &map);
    if (!s) {
        if (error) *error = "pa_stream_new: " + core.last_error();
        return nullptr;
    }
    pa_stream_set_state_callback(s, on_stream_state, &core);
    // A field of -1 leaves the choice to the server. Just one is set below: `fragsize` for
    // recording, `tlength` for playback.
    pa_buffer_attr attr;
    attr.maxlength = static_cast<uint32_t>(-1);
    attr.prebuf = static_cast<uint32_t>(-1);
    attr.minreq = static_cast<uint32_t>(-1);
    // For example, 20 ms of 48000 Hz stereo S16LE is 960 frames of 4 bytes, so 3840 bytes.
    const auto bytes = static_cast<uint32_t>(pa_usec_to_bytes(ms.count() * 1000ULL, &ss));
    int rc;
    if (record) {
        // Has to come before the connect, because the restriction to one sink input is part of
        // that request.
        if (monitor) pa_stream_set_monitor_stream(s, *monitor);
        attr.fragsize = bytes;
        attr.tlength = static_cast<uint32_t>(-1);
        // Not moved to another source when its own goes away: the stream ends instead, so a
        // recording never switches to a different microphone on its own.
        rc = pa_stream_connect_record(s, device.c_str(), &attr,
                                      static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE));
    } else {
        attr.fragsize = static_cast<uint32_t>(-1);
        attr.tlength = bytes;
        // A null device name asks for the server's default sink.
        rc = pa_stream_connect_playback(s, device.empty() ? nullptr : device.c_str(), &attr,
                                        static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY), nullptr, nullptr);
    }
    if (rc < 0) {
        if (error) *error = "connect: " + core.last_error();
        pa_stream_unref(s);
        return nullptr;
    }
    // The state is checked before each wait, and the lock is held in between, so a change cannot
    // slip past unnoticed.
    for (;;) {
        const pa_stream_state_t st = pa_stream_get_state(s);
        if (st == PA_STREAM_READY) return s;
        if (!PA_STREAM_IS_GOOD(st)) {
            // The message is taken before the disconnect, which may set the context's error
            // itself.
            if (error) *error = "stream: " + core.last_error();
            pa_stream_set_state_callback(s, nullptr, nullptr);
            pa_stream_disconnect(s);
            pa_stream_unref(s);
            return nullptr;
        }
        pa_threaded_mainloop_wait(core.ml);
    }
}

// Takes the lock itself. The callback is detached first, so the disconnect no longer calls back
// into the Core. A stream that already ended is just unreferenced.
void release_stream(Core& core, pa_stream* s) {
    pa_threaded_mainloop_lock(core.ml);
    pa_stream_set_state_callback(s, nullptr, nullptr);
    if (stream_good(s)) pa_stream_disconnect(s);
    pa_stream_unref(s);
    pa_threaded_mainloop_unlock(core.ml);
}

class PulseRecordStream final : public RecordStream {
public:
    PulseRecordStream(std::shared_ptr<Core> core, pa_stream* s, SampleSpec spec)
        : core_(std::move(core)), s_(s), spec_(spec) {}
    // The body runs before the members are destroyed, so `core_` still keeps the loop and context
    // alive here.
    ~PulseRecordStream() override { release_stream(*core_, s_); }

    bool read(std::vector<uint8_t>& out) override {
        pa_threaded_mainloop_lock(core_->ml);
        bool good = stream_good(s_);
        // On error the readable size is the largest size_t, which also passes this test; the peek
        // then fails and ends the loop.
        while (good && pa_stream_readable_size(s_) > 0) {
            const void* data = nullptr;
            std::size_t n = 0;
            // Zero bytes means the buffer is empty, and then there is no fragment to drop.
            if (pa_stream_peek(s_, &data, &n) < 0 || n == 0) break;
            if (data) {
                const auto* p = static_cast<const uint8_t*>(data);
                out.insert(out.end(), p, p + n);
            } else {
                out.insert(out.end(), n, 0);  // a hole: silence keeps the timing
            }
            // Peek returns the same fragment until it is dropped, and its memory is valid only
            // until then, so the copy comes first.
            pa_stream_drop(s_);
        }
        pa_threaded_mainloop_unlock(core_->ml);
        return good;
    }
    const SampleSpec& spec() const override { return spec_; }

private:
    std::shared_ptr<Core> core_;
    pa_stream* s_;
    SampleSpec spec_;
};

class PulsePlaybackStream final : public PlaybackStream {
public:
    PulsePlaybackStream(std::shared_ptr<Core> core, pa_stream* s, SampleSpec spec)
        : core_(std::move(core)), s_(s), spec_(spec) {}
    ~PulsePlaybackStream() override { release_stream(*core_, s_); }

    std::size_t writable() override {
        pa_threaded_mainloop_lock(core_->ml);
        std::size_t n = stream_good(s_) ? pa_stream_writable_size(s_) : 0;
        // libpulse reports an error as the largest size_t; passed on, it would look like enormous
        // room to write.
        if (n == static_cast<std::size_t>(-1)) n = 0;
        pa_threaded_mainloop_unlock(core_->ml);
        return n;
    }
    bool write(const uint8_t* data, std::size_t bytes) override {
        pa_threaded_mainloop_lock(core_->ml);
        // Without a free callback libpulse copies the data, so the caller may reuse its buffer at
        // once. Offset 0 relative to the write position appends. A refused write also gives false,
        // not just an ended stream.
        bool ok = stream_good(s_) && pa_stream_write(s_, data, bytes, nullptr, 0, PA_SEEK_RELATIVE) == 0;
        pa_threaded_mainloop_unlock(core_->ml);
        return ok;
    }
    const SampleSpec& spec() const override { return spec_; }

private:
    std::shared_ptr<Core> core_;
    pa_stream* s_;
    SampleSpec spec_;
};

SourceInfo source_of(const pa_source_info* i) {
    SourceInfo s;
    s.index = i->index;
    s.name = i->name ? i->name : "";
    s.description = i->description ? i->description : "";
    s.is_monitor = i->monitor_of_sink != PA_INVALID_INDEX;
    // Only a definite "not available" counts. A source without ports, or whose port cannot tell,
    // stays available.
    s.available = !(i->active_port && i->active_port->available == PA_PORT_AVAILABLE_NO);
    s.spec = from_pa(i->sample_spec);
    return s;
}

SinkInfo sink_of(const pa_sink_info* i) {
    SinkInfo s;
    s.index = i->index;
    s.name = i->name ? i->name : "";
    s.monitor_source = i->monitor_source_name ? i->monitor_source_name : "";
    return s;
}

SinkInputInfo sink_input_of(const pa_sink_input_info* i) {
    SinkInputInfo s;
    s.index = i->index;
    s.sink = i->sink;
    const std::string pid = prop(i->proplist, PA_PROP_APPLICATION_PROCESS_ID);
    uint32_t v = 0;
    auto [ptr, ec] = std::from_chars(pid.data(), pid.data() + pid.size(), v);
    // The whole text must be a number that fits: "1234" is taken, while "12a", an empty text or
    // 4294967296 leave `pid` unset. The entry is listed either way.
    if (ec == std::errc() && ptr == pid.data() + pid.size() && !pid.empty()) s.pid = v;
    s.binary = prop(i->proplist, PA_PROP_APPLICATION_PROCESS_BINARY);
    s.app_name = prop(i->proplist, PA_PROP_APPLICATION_NAME);
    return s;
}

// The info callback of every list and lookup: each entry converted into the collector, the
// end of the list (or an error) signals the waiting caller.
template <class T, class Info, T (*Convert)(const Info*)>
void collect_info(pa_context*, const Info* i, int eol, void* u) {
    auto* c = static_cast<ListCollect<T>*>(u);
    // `eol` is positive at the end and negative on an error, both without an entry. Entries
    // collected before an error are kept, so the caller sees a shorter or empty list.
    if (eol || !i) {
        pa_threaded_mainloop_signal(c->core->ml, 0);
        return;
    }
    c->items.push_back(Convert(i));
}

class PulseConnection final : public Connection {
public:
    explicit PulseConnection(std::shared_ptr<Core> core) : core_(std::move(core)) {}

    std::optional<ServerInfo> server_info() override {
        // Pairs the Core to signal with the slot for the answer, since the callback below captures
        // nothing.
        std::pair<Core*, std::optional<ServerInfo>> st{core_.get(), std::nullopt};
        core_->run([&] {
            return pa_context_get_server_info(
                core_->ctx,
                [](pa_context*, const pa_server_info* i, void* u) {
                    auto* p = static_cast<decltype(st)*>(u);
                    if (i) {
                        ServerInfo s;
                        s.default_sink = i->default_sink_name ? i->default_sink_name : "";
                        s.default_source = i->default_source_name ? i->default_source_name : "";
                        p->second = std::move(s);
                    }
                    // Signalled even when no info came, or run() would sleep on after a failed
                    // query.
                    pa_threaded_mainloop_signal(p->first->ml, 0);
                },
                &st);
        });
        return st.second;
    }

    std::vector<SinkInputInfo> sink_inputs() override {
        return collect<SinkInputInfo>([&](void* u) {
            return pa_context_get_sink_input_info_list(
                core_->ctx, collect_info<SinkInputInfo, pa_sink_input_info, sink_input_of>, u);
        });
    }

    std::vector<SourceInfo> sources() override {
        return collect<SourceInfo>([&](void* u) {
            return pa_context_get_source_info_list(core_->ctx, collect_info<SourceInfo, pa_source_info, source_of>, u);
        });
    }

    std::optional<SinkInfo> sink_by_index(uint32_t index) override {
        return first_of<SinkInfo>([&](void* u) {
            return pa_context_get_sink_info_by_index(core_->ctx, index, collect_info<SinkInfo, pa_sink_info, sink_of>,
                                                     u);
        });
    }
    std::optional<SinkInfo> sink_by_name(const std::string& name) override {
        return first_of<SinkInfo>([&](void* u) {
            return pa_context_get_sink_info_by_name(core_->ctx, name.c_str(),
                                                    collect_info<SinkInfo, pa_sink_info, sink_of>, u);
        });
    }

    std::optional<SourceInfo> source_by_name(const std::string& name) override {
        return first_of<SourceInfo>([&](void* u) {
            return pa_context_get_source_info_by_name(core_->ctx, name.c_str(),
                                                      collect_info<SourceInfo, pa_source_info, source_of>, u);
        });
    }

    uint64_t sink_input_events() const override { return core_->sink_input_events.load(); }

    std::unique_ptr<RecordStream> record(const std::string& source, const SampleSpec& spec,
                                         std::optional<uint32_t> monitor_sink_input, std::chrono::milliseconds fragment,
                                         std::string* error) override {
        // connect_stream() expects the lock and gives it up only while it waits, so other calls
        // can go on meanwhile.
        pa_threaded_mainloop_lock(core_->ml);
        pa_stream* s =
            connect_stream(*core_, "korvalen capture", spec, true, source, monitor_sink_input, fragment, error);
        pa_threaded_mainloop_unlock(core_->ml);
        if (!s) return nullptr;
        return std::make_unique<PulseRecordStream>(core_, s, spec);
    }

    std::unique_ptr<PlaybackStream> play(const std::string& sink, const SampleSpec& spec,
                                         std::chrono::milliseconds latency, std::string* error) override {
        pa_threaded_mainloop_lock(core_->ml);
        pa_stream* s = connect_stream(*core_, "korvalen monitor", spec, false, sink, std::nullopt, latency, error);
        pa_threaded_mainloop_unlock(core_->ml);
        if (!s) return nullptr;
        return std::make_unique<PulsePlaybackStream>(core_, s, spec);
    }

private:
    // Runs one info operation started by `start` (given the collector) and returns what it listed.
    template <class T, class F>
    std::vector<T> collect(F start) {
        ListCollect<T> c{core_.get(), {}};
        core_->run([&] { return start(&c); });
        // A member of a local is not moved on return by itself; without the move the list would be
        // copied.
        return std::move(c.items);
    }

    // The same for a lookup: its first entry, none when it found nothing.
    template <class T, class F>
    std::optional<T> first_of(F start) {
        // A lookup answers through the same callback as a list, with one entry and then the end,
        // so an unknown name or index gives an empty vector.
        std::vector<T> items = collect<T>(std::move(start));
        if (items.empty()) return std::nullopt;
        return std::move(items.front());
    }

    std::shared_ptr<Core> core_;
};

}  // namespace

// Each early return drops the only reference to the Core, whose destructor releases whatever was
// built so far.
std::unique_ptr<Connection> Connection::open(std::string_view client_name, std::string* error) {
    auto core = std::make_shared<Core>();
    core->ml = pa_threaded_mainloop_new();
    if (!core->ml) {
        if (error) *error = "pa_threaded_mainloop_new failed";
        return nullptr;
    }
    pa_proplist* pl = pa_proplist_new();
    // A string_view need not end in a zero byte, so it is copied into a string for the C
    // interface.
    pa_proplist_sets(pl, PA_PROP_APPLICATION_NAME, std::string(client_name).c_str());
    core->ctx =
        pa_context_new_with_proplist(pa_threaded_mainloop_get_api(core->ml), std::string(client_name).c_str(), pl);
    // The context has its own copy of the properties, so the list is freed whether or not the
    // context was created.
    pa_proplist_free(pl);
    if (!core->ctx) {
        if (error) *error = "pa_context_new failed";
        return nullptr;
    }
    // Both callbacks are set before connecting, so no state change is missed. They hold a plain
    // pointer to the Core, which outlives the context it owns.
    pa_context_set_state_callback(core->ctx, on_context_state, core.get());
    pa_context_set_subscribe_callback(core->ctx, on_subscribe, core.get());
    // The flag keeps libpulse from starting a server when none runs. The loop thread does not
    // exist yet, so no lock is needed up to here.
    if (pa_context_connect(core->ctx, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
        if (error) *error = "pa_context_connect: " + core->last_error();
        return nullptr;
    }
    if (pa_threaded_mainloop_start(core->ml) < 0) {
        if (error) *error = "pa_threaded_mainloop_start failed";
        return nullptr;
    }
    pa_threaded_mainloop_lock(core->ml);
    pa_context_state_t st;
    while ((st = pa_context_get_state(core->ctx)) != PA_CONTEXT_READY && PA_CONTEXT_IS_GOOD(st))
        pa_threaded_mainloop_wait(core->ml);
    bool ready = st == PA_CONTEXT_READY;
    if (ready) {
        // Without this subscription sink_input_events() would stay at 0. The answer is not
        // awaited, and dropping the reference does not cancel the request.
        pa_operation* op = pa_context_subscribe(core->ctx, PA_SUBSCRIPTION_MASK_SINK_INPUT, nullptr, nullptr);
        if (op) pa_operation_unref(op);
    } else if (error) {
        *error = "pulse: " + core->last_error();
    }
    pa_threaded_mainloop_unlock(core->ml);
    // Comes after the unlock because it destroys the Core, which must not stop its loop thread
    // while this thread holds the lock.
    if (!ready) return nullptr;
    return std::make_unique<PulseConnection>(std::move(core));
}

}  // namespace korvalen::platform::pulse
