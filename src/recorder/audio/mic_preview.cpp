/*
 * Runs the two microphone tools, a level meter and a live playback of the microphone, on
 * background threads. Both tool bodies open the source through open_capture, then drain it every 5
 * ms until their stop flag is set; the meter emits levels, the monitor gates, amplifies and queues
 * sound for the output. MicToolSlot gives every run its own stop flag, so starting a tool tells
 * the previous one to end without waiting for it. Finished threads are joined by a later start,
 * the rest by the destructor.
 */
#include "recorder/audio/mic_preview.hpp"

#include <pthread.h>
#include "core/events.hpp"
#include "platform/pulse/pulse_audio.hpp"
#include "recorder/audio/capture.hpp"
#include "recorder/audio/convert.hpp"
#include "util/thread.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <thread>

namespace korvalen::recorder::audio {

namespace pulse = platform::pulse;
using Clock = std::chrono::steady_clock;

namespace {

constexpr auto kPoll = std::chrono::milliseconds(5);

// The stream is declared after the connection and so is destroyed before it. The bytes of an
// incomplete frame stay in pending between drains.
struct MicCapture {
    std::unique_ptr<pulse::Connection> pa;
    std::unique_ptr<pulse::RecordStream> stream;
    std::vector<uint8_t> pending;

    // Everything captured since the last call, as 48 kHz stereo 16-bit samples.
    std::vector<int16_t> drain() {
        stream->read(pending);
        return take_stereo_48k(pending, stream->spec());
    }
};

std::optional<MicCapture> open_capture(const std::optional<std::string>& device_id) {
    MicCapture c;
    std::string err;
    c.pa = pulse::Connection::open("korvalen microphone", &err);
    if (!c.pa) return std::nullopt;
    auto name = open_mic_device(*c.pa, device_id);
    if (!name) return std::nullopt;
    // The source's own sample format is looked up for the recording; take_stereo_48k does the
    // conversion afterwards.
    auto info = c.pa->source_by_name(*name);
    if (!info) return std::nullopt;
    c.stream = c.pa->record(*name, info->spec, std::nullopt, std::chrono::milliseconds(20), &err);
    if (!c.stream) return std::nullopt;
    return c;
}

}  // namespace

void run_mic_preview(std::shared_ptr<std::atomic<bool>> stop, std::optional<std::string> device_id,
                     std::shared_ptr<core::EventSink> events) {
    auto cap = open_capture(device_id);
    if (!cap) return;
    std::vector<int16_t> window;
    auto last = Clock::now();
    while (!stop->load()) {
        auto s = cap->drain();
        window.insert(window.end(), s.begin(), s.end());
        const auto now = Clock::now();
        // The level covers everything gathered in at least 80 ms. An empty window is reported too,
        // as -96 dB, so the meter falls when the source delivers nothing.
        if (now - last >= std::chrono::milliseconds(80)) {
            if (events) core::emit<core::MicLevelEvent>(*events, level_db(window));
            window.clear();
            last = now;
        }
        std::this_thread::sleep_for(kPoll);
    }
}

MicToolSlot::~MicToolSlot() {
    std::vector<Run> runs;
    {
        std::lock_guard lk(mu_);
        if (flag_) flag_->store(true);
        // Runs that were replaced or stopped earlier already have their flag set, so setting the
        // current one is enough for every join below to end once the bodies notice it.
        runs.swap(runs_);
    }
    for (auto& r : runs) r.thread.join();
}

// The old run may still be active while the new one begins, so both can hold the microphone for a
// moment.
void MicToolSlot::start(Body body) {
    std::vector<Run> ended;
    {
        std::lock_guard lk(mu_);
        if (flag_) flag_->store(true);
        flag_ = std::make_shared<std::atomic<bool>>(false);
        for (auto it = runs_.begin(); it != runs_.end();) {
            // Only runs whose body has returned are taken out, so the joins below wait just for
            // the thread's last steps. They happen after mu_ is released, to keep stop and threads
            // from blocking.
            if (it->done->load()) {
                ended.push_back(std::move(*it));
                it = runs_.erase(it);
            } else {
                ++it;
            }
        }
        auto done = std::make_shared<std::atomic<bool>>(false);
        // The thread holds its own reference to this flag; replacing or resetting flag_ later does
        // not take it away.
        runs_.push_back({util::start_thread("mic-tool",
                                            [body = std::move(body), stop = flag_, done] {
                                                body(stop);
                                                done->store(true);
                                            }),
                         done});
    }
    for (auto& r : ended) r.thread.join();
}

// Returns without waiting: the run stays in runs_ until a later start or the destructor joins it.
void MicToolSlot::stop() {
    std::lock_guard lk(mu_);
    if (flag_) flag_->store(true);
    flag_.reset();
}

// Counts finished runs that have not been joined yet as well.
std::size_t MicToolSlot::threads() const {
    std::lock_guard lk(mu_);
    return runs_.size();
}

void apply_monitor_gain(std::vector<int16_t>& samples) {
    // The product is computed as int, so it cannot overflow before the clamp: 20000 becomes 30000,
    // while 22000 gives 33000 and is cut to 32767.
    for (auto& v : samples) v = static_cast<int16_t>(std::clamp(v * 3 / 2, -32768, 32767));
}

void run_mic_monitor(std::shared_ptr<std::atomic<bool>> stop, float gate_threshold,
                     std::optional<std::string> device_id) {
    auto cap = open_capture(device_id);
    if (!cap) return;
    // The server converts 48 kHz stereo 16-bit to whatever the output device takes.
    const pulse::SampleSpec spec{pulse::SampleFormat::S16LE, 48000, 2};
    std::string err;
    auto out = cap->pa->play("", spec, std::chrono::milliseconds(40), &err);
    if (!out) return;
    // Bounded: when the output takes less than the microphone gives, the oldest sound goes.
    constexpr std::size_t kMaxQueued = 48000 / 4 * 4;  // 250 ms of 4-byte frames
    std::deque<uint8_t> queue;
    ChunkGate gate(gate_threshold);
    std::vector<uint8_t> buf;
    while (!stop->load()) {
        auto s = cap->drain();
        // An empty drain must not reach the gate, where it would count as a quiet chunk and could
        // start the hold.
        if (!s.empty()) {
            // Gating comes before the gain, so the threshold applies to the level as captured.
            gate.apply(s, Clock::now());
            apply_monitor_gain(s);
            for (int16_t v : s) {
                queue.push_back(static_cast<uint8_t>(v & 0xFF));
                queue.push_back(static_cast<uint8_t>((v >> 8) & 0xFF));
            }
            if (queue.size() > kMaxQueued)
                queue.erase(queue.begin(), queue.begin() + static_cast<std::ptrdiff_t>(queue.size() - kMaxQueued));
        }
        std::size_t n = std::min(out->writable(), queue.size());
        // Only whole frames are written, 1000 of 1003 writable bytes for instance; a split frame
        // would shift the channels against each other.
        n -= n % 4;
        if (n > 0) {
            buf.assign(queue.begin(), queue.begin() + static_cast<std::ptrdiff_t>(n));
            // Bytes leave the queue only after a successful write; otherwise they are tried again
            // on the next pass.
            if (out->write(buf.data(), n)) queue.erase(queue.begin(), queue.begin() + static_cast<std::ptrdiff_t>(n));
        }
        std::this_thread::sleep_for(kPoll);
    }
}

}  // namespace korvalen::recorder::audio
