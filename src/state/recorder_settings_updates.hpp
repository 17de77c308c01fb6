// Where a settings save leaves the new recorder settings for the running auto-recording
// orchestrator, which takes them before its next event: the recording rules and the storage cap
// apply without a restart. Only the latest saved settings are kept. Thread-safe.
//
//   state.recorder_settings_updates->push(saved.recorder);   // save_settings
//   if (auto cfg = updates.take()) rules = make_recording_rules(*cfg, ids);   // orchestrator
#pragma once

#include "settings/records.hpp"
#include "settings/settings.hpp"
#include "state/guarded.hpp"

#include <optional>

namespace korvalen::state {

class RecorderSettingsUpdates {
public:
    void push(const settings::RecorderConfig& cfg) { pending_.set(settings::clone_recorder_config(cfg)); }
    std::optional<settings::RecorderConfig> take() { return pending_.exchange(std::nullopt); }

private:
    Guarded<std::optional<settings::RecorderConfig>> pending_;
};

}  // namespace korvalen::state
