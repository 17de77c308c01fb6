/*
 * Runs one audio source on its own thread, from a microphone, the default output or a single
 * application, and feeds the mixer's queue. The source's kind selects a capture function, which
 * opens its PulseAudio streams and polls them until the stop flag is set. The raw bytes go through
 * the emitter, which turns them into 48 kHz stereo, applies the optional gate and gives each chunk
 * a position in frames since the shared epoch. That position is what lines sources up with each
 * other. Failures end the thread with a log line and never reach the recorder.
 */
#include "recorder/audio/capture.hpp"

#include "platform/pulse/pulse_audio.hpp"
#include "recorder/audio/convert.hpp"
#include "recorder/audio/devices.hpp"
#include "util/log.hpp"

#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <thread>

namespace korvalen::recorder::audio {

namespace pulse = platform::pulse;
using Clock = std::chrono::steady_clock;

namespace {

// The logger is fetched on first use and kept for later calls.
auto lg() {
    static auto l = log::get("korvalen::recorder::audio");
    return l;
}

constexpr auto kPoll = std::chrono::milliseconds(5);
// Small server fragments: an idle null sink otherwise delivers in 2 s blocks.
constexpr auto kFragment = std::chrono::milliseconds(20);

SampleEncoding encoding_of(pulse::SampleFormat f) {
    switch (f) {
        case pulse::SampleFormat::S16LE:
            return SampleEncoding::S16;
        case pulse::SampleFormat::S24LE:
            return SampleEncoding::S24;
        case pulse::SampleFormat::S24_32LE:
            return SampleEncoding::S24In32;
        case pulse::SampleFormat::S32LE:
            return SampleEncoding::S32;
        case pulse::SampleFormat::F32LE:
            return SampleEncoding::F32;
    }
    return SampleEncoding::S16;
}

// Per-source level lines every 2 s (metrics logging).
class LevelMeter {
public:
    void add(const std::vector<int16_t>& s) {
        for (int16_t v : s) {
            const double x = v / 32768.0;
            sum_ += x * x;
            // Widened before abs(), because 32768, the magnitude of -32768, does not fit into 16
            // bits.
            peak_ = std::max(peak_, std::abs(static_cast<int32_t>(v)));
        }
        count_ += s.size();
    }
    void maybe_log(const std::string& label, Clock::time_point now) {
        if (now - last_ < std::chrono::seconds(2)) return;
        const double mean = count_ ? sum_ / static_cast<double>(count_) : 0.0;
        // A constant level of 16384 gives a mean square of 0.25 and so about -6.0 dBFS. Silence,
        // or no samples at all, is shown as -120, as the logarithm of 0 is not finite.
        const double rms = mean > 0 ? 20.0 * std::log10(std::sqrt(mean)) : -120.0;
        const double peak = peak_ > 0 ? 20.0 * std::log10(peak_ / 32768.0) : -120.0;
        lg()->info("audio-level src='{}' rms={:.1f}dBFS peak={:.1f}dBFS", label, rms, peak);
        sum_ = 0;
        count_ = 0;
        peak_ = 0;
        last_ = now;
    }

private:
    double sum_ = 0;
    uint64_t count_ = 0;
    int32_t peak_ = 0;
    Clock::time_point last_ = Clock::now();
};

// What each captured stream of a source keeps: its place on the clock and a partial frame.
struct StreamTiming {
    explicit StreamTiming(Clock::time_point epoch) : clock(epoch) {}
    ChunkClock clock;
    // Bytes left over from a read that ended inside a frame; they must stay with their own stream,
    // or its channels would get out of step.
    std::vector<uint8_t> pending;
};

// Turns captured bytes into chunks and hands them to the mixer. An application may play
// several streams at once: each is stamped on its own, and their chunks (same source index,
// overlapping positions) are summed downstream.
class ChunkEmitter {
public:
    explicit ChunkEmitter(CaptureParams& p) : p_(p), gate_(p.gate_threshold), main_(p.epoch) {}

    // For sources with a single stream, which use the emitter's own timing.
    void emit(std::vector<uint8_t>& bytes, const pulse::SampleSpec& spec) { emit(bytes, spec, main_); }

    // Takes over the contents of `bytes` and leaves it empty, so callers can reuse one buffer for
    // every read and every stream.
    void emit(std::vector<uint8_t>& bytes, const pulse::SampleSpec& spec, StreamTiming& t) {
        t.pending.insert(t.pending.end(), bytes.begin(), bytes.end());
        bytes.clear();
        const auto now = Clock::now();
        auto st = take_stereo_48k(t.pending, spec);
        // Counted here because the samples are moved away before the position is stamped.
        const uint64_t n = st.size() / 2;
        if (n == 0) return;
        // Metered before the gate, so the log shows the level of the input even while the gate is
        // closed.
        if (p_.level_logging) meter_.add(st);
        if (p_.gate_on) gate_.apply(st, now);
        AudioChunk c{std::move(st), p_.source_index, t.clock.stamp(n, now)};
        if (p_.chunks->push(std::move(c)) == ChunkQueue::Push::DroppedOldest) {
            ++drops_;
            // Warns on the first drop and then on every 500th, so a mixer that stays behind does
            // not flood the log.
            if (drops_ == 1 || drops_ % 500 == 0)
                lg()->warn("audio '{}': mixer behind, dropped {} chunk(s)", p_.source.label, drops_);
        }
    }

    void tick() {
        if (p_.level_logging) meter_.maybe_log(p_.source.label, Clock::now());
    }

private:
    CaptureParams& p_;
    ChunkGate gate_;
    LevelMeter meter_;
    uint64_t drops_ = 0;
    StreamTiming main_;
};

// Relaxed order is enough: the loops only need to see the flag sooner or later, and no other data
// is handed over with it.
bool stopped(const CaptureParams& p) { return p.stop->load(std::memory_order_relaxed); }

// Reads `stream` until the stop flag is set or the stream ends; false when it ended.
bool pump(CaptureParams& p, pulse::RecordStream& stream, ChunkEmitter& em) {
    std::vector<uint8_t> bytes;
    while (!stopped(p)) {
        const bool alive = stream.read(bytes);
        // Emitted before `alive` is checked, so the last bytes of an ending stream still reach the
        // mixer.
        em.emit(bytes, stream.spec());
        em.tick();
        if (!alive) return false;
        std::this_thread::sleep_for(kPoll);
    }
    return true;
}

std::unique_ptr<pulse::Connection> connect(std::string* error) {
    return pulse::Connection::open("korvalen recorder", error);
}

// Returns a text only when capture could not start. A device that disappears later is logged and
// counts as a normal end, so the rest of the recording goes on without it.
std::optional<std::string> capture_mic(CaptureParams& p, const MicSource& mic) {
    const std::string& label = p.source.label;
    std::string err;
    auto pa = connect(&err);
    if (!pa) return label + " endpoint: " + err;
    auto name = open_mic_device(*pa, mic.device_id);
    if (!name) return label + " endpoint: " + name.error().message;
    auto info = pa->source_by_name(*name);
    if (!info) return label + " endpoint: source '" + *name + "' vanished";
    // Records in the device's own format; the emitter does the conversion to 48 kHz stereo.
    auto stream = pa->record(*name, info->spec, std::nullopt, kFragment, &err);
    if (!stream) return label + " Initialize: " + err;
    lg()->info("audio source '{}' {}Hz×{}ch float={}", label, info->spec.rate, info->spec.channels,
               info->spec.format == pulse::SampleFormat::F32LE);
    ChunkEmitter em(p);
    if (!pump(p, *stream, em))
        lg()->warn("audio source '{}': device '{}' went away — silent from here on", label, *name);
    return std::nullopt;
}

// Records what is being played by listening to the monitor source of the default output. That
// output is looked up once, at the start.
std::optional<std::string> capture_desktop(CaptureParams& p) {
    const std::string& label = p.source.label;
    std::string err;
    auto pa = connect(&err);
    if (!pa) return label + " endpoint: " + err;
    auto server = pa->server_info();
    auto sink = server ? pa->sink_by_name(server->default_sink) : std::nullopt;
    if (!sink) return label + " endpoint: no default output";
    const pulse::SampleSpec spec{pulse::SampleFormat::S16LE, 48000, 2};
    auto stream = pa->record(sink->monitor_source, spec, std::nullopt, kFragment, &err);
    if (!stream) return label + " Initialize: " + err;
    lg()->info("audio source '{}' = monitor of '{}' @ 48kHz 16-bit", label, sink->name);
    ChunkEmitter em(p);
    if (!pump(p, *stream, em))
        lg()->warn("audio source '{}': output '{}' went away — silent from here on", label, sink->name);
    return std::nullopt;
}

// The program name in the stat line stands in parentheses and may itself contain spaces or
// parentheses, so parsing starts after the last one: "42 (a) b) S 7" gives 7. A process that is
// gone gives 0, which ends the caller's walk.
uint32_t parent_of(uint32_t pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(f, line);
    const auto close = line.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream rest(line.substr(close + 1));
    std::string state;
    uint32_t ppid = 0;
    rest >> state >> ppid;
    return ppid;
}

// Which playing streams belong to the application: its process (or a child of it), or, for a
// source named only by its executable, any process of that name.
struct AppTarget {
    std::set<uint32_t> pids;
    std::string name_lower;  // empty when the process id alone decides
    bool matches(const pulse::SinkInputInfo& si) const {
        if (!name_lower.empty()) {
            if (lower_utf8(si.binary) == name_lower) return true;
            // A restarted program has a new process id; under Wine the server only knows the
            // loader's name.
            if (si.pid && lower_utf8(executable_name_of_pid(*si.pid, si.binary)) == name_lower) return true;
        }
        if (!si.pid) return false;
        uint32_t pid = *si.pid;
        // Checks the process and up to seven ancestors, stopping before process 1. If 100 is
        // wanted, a stream of 140, started by 120, which was started by 100, matches in the third
        // round. The limit also bounds the number of files read per stream.
        for (int depth = 0; depth < 8 && pid > 1; ++depth) {
            if (pids.count(pid)) return true;
            pid = parent_of(pid);
        }
        return false;
    }
};

// Follows one application while its streams come, go and move between outputs. A named program
// that is not running at the start is no error: the source is skipped and stays silent.
std::optional<std::string> capture_process(CaptureParams& p, const ProcessSource& src) {
    const std::string& label = p.source.label;
    AppTarget target;
    if (src.pid) {
        target.pids.insert(*src.pid);
    } else {
        const auto pids = find_processes_by_name(src.process_name);
        if (pids.empty()) {
            lg()->warn("audio source '{}': process '{}' not running — skipped", label, src.process_name);
            return std::nullopt;
        }
        target.pids.insert(pids.begin(), pids.end());
        // Set only for sources given by name, which lets a restarted program be found again. With
        // a process id the name plays no part.
        target.name_lower = lower_utf8(src.process_name);
    }
    std::string err;
    auto pa = connect(&err);
    if (!pa) return label + " process loopback: " + err;

    const pulse::SampleSpec spec{pulse::SampleFormat::S16LE, 48000, 2};
    ChunkEmitter em(p);
    // Every stream the application plays, by sink input; a stream is reopened when it moves to
    // another output, dropped when it ends, and new ones are picked up as they appear.
    struct AppStream {
        std::unique_ptr<pulse::RecordStream> stream;
        uint32_t sink = 0;
        StreamTiming timing;
    };
    std::map<uint32_t, AppStream> streams;
    // A value no ordinary event count equals, so the first round of the loop looks for streams at
    // once.
    uint64_t seen_events = ~uint64_t{0};
    auto next_look = Clock::now();
    bool announced = false;
    std::vector<uint8_t> bytes;

    while (!stopped(p)) {
        const auto now = Clock::now();
        // Re-match when streams came, went or moved; also now and then while nothing plays.
        if (pa->sink_input_events() != seen_events || (streams.empty() && now >= next_look)) {
            // Read before the list is fetched, so a change that arrives in between makes the
            // counts differ again and causes another look.
            seen_events = pa->sink_input_events();
            next_look = now + std::chrono::milliseconds(250);
            std::set<uint32_t> current;
            for (const auto& si : pa->sink_inputs()) {
                if (!target.matches(si)) continue;
                current.insert(si.index);
                auto it = streams.find(si.index);
                // An unchanged stream is left running, because reopening it would lose its timing
                // and its partial frame.
                if (it != streams.end() && it->second.sink == si.sink && it->second.stream) continue;
                if (it != streams.end()) streams.erase(it);
                auto sink = pa->sink_by_index(si.sink);
                // Opening can fail when the stream or output has just gone. It is tried again at
                // the next event, or after 250 ms if no stream is open.
                if (!sink) continue;
                auto st = pa->record(sink->monitor_source, spec, si.index, kFragment, &err);
                if (!st) continue;
                streams.emplace(si.index, AppStream{std::move(st), si.sink, StreamTiming(p.epoch)});
                if (!announced)
                    lg()->info("audio source '{}' = pid {} ({}) @ 48kHz 16-bit", label, si.pid.value_or(0),
                               src.process_name);
                announced = true;
            }
            std::erase_if(streams, [&](const auto& kv) { return !current.count(kv.first); });
        }
        for (auto it = streams.begin(); it != streams.end();) {
            // The iterator moves on only for live streams, since erasing already returns the next
            // one.
            const bool alive = it->second.stream->read(bytes);
            em.emit(bytes, spec, it->second.timing);
            if (alive) {
                ++it;
            } else {
                it = streams.erase(it);
                seen_events = ~uint64_t{0};  // look again: the application may have a new one
            }
        }
        em.tick();
        std::this_thread::sleep_for(kPoll);
    }
    return std::nullopt;
}

std::string file_name_of(std::string_view path) {
    const auto cut = path.find_last_of("/\\");
    return std::string(cut == std::string_view::npos ? path : path.substr(cut + 1));
}

}  // namespace

uint64_t frames_since(Clock::time_point epoch, Clock::time_point now) {
    // Times before the epoch count as 0; a negative value must not be converted to an unsigned
    // one.
    if (now <= epoch) return 0;
    const double e = std::chrono::duration<double>(now - epoch).count();
    return static_cast<uint64_t>(std::floor(e * 48000.0));
}

// Gives a chunk its start position, taking `now` as the time of its last frame. Positions normally
// just continue from the previous chunk, so delivery jitter leaves no holes, and they never go
// back. For 960 frames arriving at 1 s, p is 48000 and the first chunk starts at 47040; the next
// one gets 48000 whatever its small delay.
uint64_t ChunkClock::stamp(uint64_t n, Clock::time_point now) {
    constexpr uint64_t kTolerated = 960;   // 20 ms
    constexpr uint64_t kSurelyGap = 9600;  // 200 ms: beyond any delivery jitter
    const uint64_t p = frames_since(epoch_, now);
    const uint64_t start = p > n ? p - n : 0;
    if (first_) {
        running_ = start;
    } else if (start > running_ + kTolerated) {
        const uint64_t lag = start - running_;
        // A lag this long is a real pause, so the position jumps at once: with running_ at 48000
        // and a start of 60000, the lag is 12000.
        if (lag > kSurelyGap) {
            running_ = start;
            lag_since_.reset();
        } else if (!lag_since_) {
            lag_since_ = now;
            min_lag_ = lag;
        } else {
            // A middling lag may be a late delivery, so it has to last for 100 ms first. Then only
            // the smallest lag seen is added, the part shared by all these chunks: lags of 2000,
            // 1500 and 1800 move the position by 1500.
            min_lag_ = std::min(min_lag_, lag);
            if (now - *lag_since_ >= std::chrono::milliseconds(100)) {
                running_ += min_lag_;
                lag_since_.reset();
            }
        }
    } else {
        // One chunk that is on time again ends the suspicion, and the next lag starts a new
        // measurement.
        lag_since_.reset();
    }
    first_ = false;
    const uint64_t pos = running_;
    running_ += n;
    return pos;
}

// An empty id means the same as none. A device that is not there falls back to the default one
// with a warning, so an error is returned only if there is no default either.
core::Result<std::string> open_mic_device(pulse::Connection& pa, const std::optional<std::string>& device_id) {
    if (device_id && !device_id->empty()) {
        auto src = pa.source_by_name(*device_id);
        if (src) return src->name;
        lg()->warn("mic device '{}' unavailable ({}); using default", *device_id, "no such capture device");
    }
    auto server = pa.server_info();
    if (!server || server->default_source.empty())
        return core::Error{core::Errc::NotFound, "no default capture device"};
    return server->default_source;
}

// Tries the exe link, then argv[0], then comm, and takes the first that agrees. Under Wine the
// link leads to the loader while argv[0] holds the Windows path. The kernel cuts comm to 15
// characters, so longer names can match only by the first two. The result is in directory order,
// not sorted.
std::vector<uint32_t> find_processes_by_name(const std::string& name) {
    const std::string want = lower_utf8(name);
    std::vector<uint32_t> out;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
        const std::string d = e.path().filename().string();
        if (d.empty() || d.find_first_not_of("0123456789") != std::string::npos) continue;
        const uint32_t pid = static_cast<uint32_t>(std::stoul(d));
        std::error_code ec2;
        const auto exe = std::filesystem::read_symlink(e.path() / "exe", ec2);
        bool hit = !ec2 && lower_utf8(exe.filename().string()) == want;
        if (!hit) {
            std::ifstream cmd(e.path() / "cmdline");
            std::string argv0;
            std::getline(cmd, argv0, '\0');
            hit = !argv0.empty() && lower_utf8(file_name_of(argv0)) == want;
        }
        if (!hit) {
            std::ifstream comm(e.path() / "comm");
            std::string c;
            std::getline(comm, c);
            hit = !c.empty() && lower_utf8(c) == want;
        }
        if (hit) out.push_back(pid);
    }
    return out;
}

// Takes the parameters by value, so the references kept by the capture functions stay valid as
// long as the thread runs.
void audio_capture_thread_main(CaptureParams params) {
    std::optional<std::string> err;
    try {
        if (auto* mic = std::get_if<MicSource>(&params.source.kind))
            err = capture_mic(params, *mic);
        else if (auto* app = std::get_if<ProcessSource>(&params.source.kind))
            err = capture_process(params, *app);
        else
            err = capture_desktop(params);
    } catch (const std::exception& e) {
        err = std::string("capture failed: ") + e.what();
    }
    if (err) lg()->warn("audio source ended: {}", *err);
}

// Consumes whole frames only: with 4-byte frames, 10 pending bytes yield 2 frames and leave 2
// bytes for the next call. A frame size of 0 yields nothing instead of dividing by zero.
std::vector<int16_t> take_stereo_48k(std::vector<uint8_t>& pending, const pulse::SampleSpec& spec) {
    const std::size_t fb = spec.frame_bytes();
    const std::size_t frames = fb ? pending.size() / fb : 0;
    if (frames == 0) return {};
    auto s16 = samples_to_i16(pending.data(), frames, spec.channels, encoding_of(spec.format));
    pending.erase(pending.begin(), pending.begin() + frames * fb);
    return to_stereo_48k(s16, spec.rate, std::min<uint32_t>(spec.channels, 2));
}

}  // namespace korvalen::recorder::audio
