// AppState: everything that commands, window handlers and background tasks share, built once by
// the start-up and alive until the process ends. Each member is a shared handle to an object
// with its own lock or an atomic; nothing locks AppState as a whole, and the members that were
// handed to background tasks (recorder, db, active_recording, log_dirs, local_player,
// flush_requested, encounter_db, abandon_deadline, recording_requests) are never replaced, only
// their contents change.
//
// PendingUpdate: the updater's two waiting slots (the latest and the stable release found by
// the last update check).
//
// Example (a command):
//   state.hide_to_tray->store(view.hide_to_tray);
//   state.log_dirs->set(settings::enabled_game_log_dirs(cfg.games));
//   if (auto g = state.db->lock()) list_recordings(g->db());
#pragma once

#include "core/start_request.hpp"
#include "settings/records.hpp"
#include "state/guarded.hpp"
#include "state/recorder_settings_updates.hpp"
#include "state/recording_requests.hpp"

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

// The services' own types; AppState only holds shared handles to them.
namespace korvalen::recorder {
class Recorder;
}
namespace korvalen::backend {
class Backend;
}
namespace korvalen::library {
class SharedLibrary;
}
namespace korvalen::encounter_db {
class EncounterDbCell;
}
namespace korvalen::combatlog {
class WatchedFolders;
class LocalPlayerSlot;
class FlushRequests;
}  // namespace korvalen::combatlog

namespace korvalen::state {

using core::StartRequest;

using Flag = std::atomic<bool>;
// Recording id -> the flag of its running upload.
using UploadFlags = std::map<std::string, std::shared_ptr<Flag>>;
// The slot of the recording in progress (AppState 6): written only by the owner of the
// recordings (the orchestrator), read by whoever must know what records.
using RecordingSlot = Guarded<std::optional<StartRequest>>;

struct AppState {
    settings::AppConfig config;                    // 1: the settings as read at start; never changes
    std::filesystem::path data_dir_path;           // 2: the data folder
    std::shared_ptr<recorder::Recorder> recorder;  // 3
    std::shared_ptr<backend::Backend> backend;     // 4
    std::shared_ptr<library::SharedLibrary> db;    // 5: "db lock"
    // 6: the recording in progress, automatic or manual, as its owner (the orchestrator) keeps
    // it; taken only for short looks.
    std::shared_ptr<RecordingSlot> active_recording;
    std::shared_ptr<combatlog::WatchedFolders> log_dirs;                              // 7: the tailer's folders
    std::shared_ptr<combatlog::LocalPlayerSlot> local_player;                         // 8
    std::shared_ptr<Guarded<UploadFlags>> upload_cancel_flags;                        // 9
    std::shared_ptr<Guarded<UploadFlags>> upload_pause_flags;                         // 10
    std::shared_ptr<std::atomic<std::uint32_t>> upload_speed_limit;                   // 11: KiB/s, 0 = unlimited
    std::shared_ptr<Flag> hide_to_tray;                                               // 13
    std::shared_ptr<Guarded<std::optional<std::shared_ptr<Flag>>>> mic_preview_stop;  // 14
    std::shared_ptr<Guarded<std::optional<std::shared_ptr<Flag>>>> mic_monitor_stop;  // 15
    // 16: asks the tailer for the open combat-log slice (a ticket counter rather than a flag,
    // so an answer is matched to its request).
    std::shared_ptr<combatlog::FlushRequests> flush_requested;
    std::shared_ptr<encounter_db::EncounterDbCell> encounter_db;  // 17: "encounter_db lock"
    // 18: deadline of an abandoned Mythic+ run, ms since 1970-01-01 UTC.
    std::shared_ptr<Guarded<std::optional<std::int64_t>>> abandon_deadline;
    // 19: new recorder settings for the running orchestrator (recording rules, storage cap).
    std::shared_ptr<RecorderSettingsUpdates> recorder_settings_updates;
    // 20: starts and stops asked of the orchestrator, which owns every recording and its row:
    // the manual recording commands and the exit path.
    std::shared_ptr<RecordingRequests> recording_requests;
};

// A release the updater found: what the update commands need to install it later.
struct Release {
    std::string version;
    std::string url;        // the package
    std::string signature;  // over the package, checked before installing
    std::string notes;
    std::string pub_date;
    std::optional<std::uint64_t> size;  // the package's length, when the release manifest gives it
};

struct PendingUpdate {
    std::shared_ptr<Guarded<std::optional<Release>>> latest = std::make_shared<Guarded<std::optional<Release>>>();
    std::shared_ptr<Guarded<std::optional<Release>>> stable = std::make_shared<Guarded<std::optional<Release>>>();
};

}  // namespace korvalen::state
