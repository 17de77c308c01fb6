// Microphone tools of the settings page, independent of any recording:
//  - the level preview: emits "mic-level" (the level in dB, -96 … 0) at most every 80 ms;
//  - the monitor: plays the microphone on the default output through the noise gate, ×1.5.
// Both are thread bodies that run until their stop flag is set (tested every 5 ms) or their
// set-up fails (then they end silently). The device id is a capture device from
// list_mic_devices_impl; absent or empty means the default device.
#pragma once

#include "core/event_sink.hpp"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace korvalen::recorder::audio {

void run_mic_preview(std::shared_ptr<std::atomic<bool>> stop, std::optional<std::string> device_id,
                     std::shared_ptr<core::EventSink> events);

void run_mic_monitor(std::shared_ptr<std::atomic<bool>> stop, float gate_threshold,
                     std::optional<std::string> device_id);

// One microphone tool (the preview or the monitor) as the settings page drives it, for the
// application state to hold: `start` sets the flag of a running one (it ends within a cycle)
// and starts the new one at once; `stop` sets the flag and does not wait. Ended threads are
// joined at the next start; the destructor stops and joins everything.
//
//   MicToolSlot preview;
//   preview.start([dev, events](auto stop) { run_mic_preview(stop, dev, events); });
//   preview.stop();
class MicToolSlot {
public:
    using Body = std::function<void(std::shared_ptr<std::atomic<bool>> stop)>;
    MicToolSlot() = default;
    ~MicToolSlot();
    MicToolSlot(const MicToolSlot&) = delete;
    MicToolSlot& operator=(const MicToolSlot&) = delete;

    void start(Body body);
    void stop();
    // Threads started and not yet joined (ended or not).
    std::size_t threads() const;

private:
    struct Run {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> done;
    };
    mutable std::mutex mu_;
    std::shared_ptr<std::atomic<bool>> flag_;  // guarded by mu_; the current tool's stop flag
    std::vector<Run> runs_;                    // guarded by mu_
};

// The monitor's gain: every sample × 3 / 2, truncated toward zero, limited to 16 bits.
void apply_monitor_gain(std::vector<int16_t>& samples);

}  // namespace korvalen::recorder::audio
