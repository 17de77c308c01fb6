// Microphone tools of the settings page: start_mic_preview / stop_mic_preview (levels as the
// event "mic-level"), start_mic_monitor / stop_mic_monitor (the microphone played back through
// the noise gate), list_mic_devices.
//
//   register_audio_commands(registry, {shell.shared_events()});
//
// A start ends the tool of the same kind that runs (its thread ends at its next check of its
// stop flag) and starts a new one; a stop only sets the flag. The threads belong to the
// registration (one MicToolSlot per tool), which joins them when it goes.
#pragma once

#include "core/event_sink.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace korvalen::commands {

class CommandRegistry;

struct AudioCommandLinks {
    std::shared_ptr<core::EventSink> events;  // receives "mic-level"
    // The thread bodies (defaults: the recorder's run_mic_preview and run_mic_monitor).
    std::function<void(std::shared_ptr<std::atomic<bool>>, std::optional<std::string>,
                       std::shared_ptr<core::EventSink>)>
        run_preview;
    std::function<void(std::shared_ptr<std::atomic<bool>>, float, std::optional<std::string>)> run_monitor;
};

void register_audio_commands(CommandRegistry& registry, AudioCommandLinks links);

// The noise gate's threshold as a linear amplitude for a gate in dB: 10^(db/20).
float gate_threshold(float gate_db);

}  // namespace korvalen::commands
