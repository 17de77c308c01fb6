// Microphone tools of the settings page, independent of any recording:
//  - the level preview: emits "mic-level" (the level in dB, -96 … 0) at most every 80 ms;
//  - the monitor: plays the microphone on the default output through the noise gate, ×1.5.
// Both are thread bodies that run until their stop flag is set (tested every 5 ms) or their
// set-up fails (then they end silently). The device id is a capture device from
// list_mic_devices_impl; absent or empty means the default device.
#pragma once

#include "state/event_sink.hpp"

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace korvalen::recorder::audio {

void run_mic_preview(std::shared_ptr<std::atomic<bool>> stop,
                     std::optional<std::string> device_id,
                     std::shared_ptr<state::EventSink> events);

void run_mic_monitor(std::shared_ptr<std::atomic<bool>> stop, float gate_threshold,
                     std::optional<std::string> device_id);

// The monitor's gain: every sample × 3 / 2, truncated toward zero, limited to 16 bits.
void apply_monitor_gain(std::vector<int16_t>& samples);

// The payload of "mic-level" for a level in dB (a JSON number).
std::string mic_level_payload(float db);

}  // namespace korvalen::recorder::audio
