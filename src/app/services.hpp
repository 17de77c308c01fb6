// The services the start-up builds and starts, one interface each, so the set-up's order and
// failure handling can be driven by tests and each subsystem plugs in behind its interface.
// `make_services()` (services_default.cpp) returns the program's implementations; a service
// whose subsystem is not part of the program yet is a stand-in that does nothing (and says so
// once in the log).
//
// Threads: every method is called by the set-up on the main thread, except where noted.
#pragma once

#include "combatlog/tailer/shared.hpp"
#include "core/event_sink.hpp"
#include "core/events.hpp"
#include "settings/records.hpp"
#include "state/app_state.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace korvalen::state {
class Runtime;
}

namespace korvalen::app {

using state::Runtime;

// Recording engine.
class RecorderService {
public:
    virtual ~RecorderService() = default;
    // Builds the recorder from a copy of the recorder settings and the recordings folder. Starts
    // no thread, touches no file, cannot fail (null when the engine is not available).
    virtual std::shared_ptr<recorder::Recorder> make_recorder(settings::RecorderConfig config,
                                                              std::filesystem::path recordings_dir) = 0;
};

// The operations of the start-up on a library whose lock the caller holds.
class LibrarySession {
public:
    virtual ~LibrarySession() = default;
    // library::startup_housekeeping: crash recovery, orphan sweep, size cap; with
    // `folder_refused` set (why the recordings folder may not be cleaned) only the recovery.
    virtual void startup_housekeeping(const std::filesystem::path& recordings_dir, std::uint32_t cap_gb,
                                      const std::string& folder_refused) = 0;
};

// Recording library.
class LibraryService {
public:
    virtual ~LibraryService() = default;
    struct Opened {
        std::shared_ptr<library::SharedLibrary> db;  // null only when `error` is set or no library
        std::string error;                           // why the library cannot be used (the file was left as it is)
        // What the user should know of the opening (a damaged file kept aside, a wait for another
        // program's lock, a read-only file), in order.
        std::vector<core::StartupNotice> notices;
    };
    // Opens the library, waiting (bounded, logged at every attempt) while another program holds
    // it locked; a damaged file is kept aside, a healthy one is never.
    virtual Opened open_library_db(const std::filesystem::path& path) = 0;
    // Runs `body` with the library locked once; false (body not run) when the lock is unusable.
    virtual bool with_lock(library::SharedLibrary& db, const std::function<void(LibrarySession&)>& body) = 0;
    // Moves recordings into per-recording folders; the set-up posts it to the blocking pool, and
    // it takes the lock itself.
    virtual void folder_sort_migration(std::shared_ptr<library::SharedLibrary> db,
                                       std::filesystem::path recordings_dir) = 0;
};

using SharedEncounterDb = std::shared_ptr<encounter_db::EncounterDbCell>;

// Encounter knowledge.
class EncounterService {
public:
    virtual ~EncounterService() = default;
    // Never fails: a missing or unreadable file gives an empty database.
    virtual SharedEncounterDb load_encounter_db(const std::filesystem::path& path) = 0;
    virtual void spawn_refresh(Runtime& rt, SharedEncounterDb db) = 0;
    // Takes the read lock itself.
    virtual std::set<std::uint32_t> current_encounter_id_set(const SharedEncounterDb& db) = 0;
};

// Cloud client.
class CloudService {
public:
    virtual ~CloudService() = default;
    // Beats at once and every 45 s, reading `config_path` at each beat.
    virtual void spawn_heartbeat(Runtime& rt, std::filesystem::path config_path) = 0;
};

// The combat-event channel between intake and orchestrator: combatlog::LogEventChannel
// (capacity 128; senders wait while it is full).
using EventChannel = combatlog::LogEventChannel;

// What the orchestrator gets, once, at start.
struct OrchestratorInputs {
    std::shared_ptr<core::EventSink> events;  // to emit "library-changed"
    std::filesystem::path data_dir;
    std::filesystem::path recordings_dir;
    std::set<std::uint32_t> current_encounter_ids;
    settings::RecorderConfig rules;  // recording rules and storage cap as at start
    std::shared_ptr<EventChannel> channel;
    SharedEncounterDb encounter_db;
    std::shared_ptr<library::SharedLibrary> db;
    std::shared_ptr<state::Guarded<std::optional<std::int64_t>>> abandon_deadline;
    std::shared_ptr<state::RecordingSlot> active_recording;
    std::shared_ptr<recorder::Recorder> recorder;
    std::shared_ptr<combatlog::LocalPlayerSlot> local_player;
    std::shared_ptr<combatlog::FlushRequests> flush_requested;
    std::shared_ptr<state::RecorderSettingsUpdates> settings_updates;  // pushed by save_settings
    // Manual starts, the user's stops and the exit's stop, served by the orchestrator.
    std::shared_ptr<state::RecordingRequests> recording_requests;
};

// Combat-log intake and auto-recording control.
class IntakeService {
public:
    virtual ~IntakeService() = default;
    // Starts the tailer (its own thread); it lives as long as the service.
    virtual void spawn_tailer(Runtime& rt, std::shared_ptr<EventChannel> channel,
                              std::shared_ptr<combatlog::WatchedFolders> log_dirs,
                              std::shared_ptr<combatlog::LocalPlayerSlot> local_player,
                              std::shared_ptr<combatlog::FlushRequests> flush_requested) = 0;
    virtual void spawn_game_watch(Runtime& rt, std::shared_ptr<EventChannel> channel,
                                  std::shared_ptr<state::RecordingSlot> active) = 0;
    virtual void spawn_clock_tick(Runtime& rt, std::shared_ptr<EventChannel> channel) = 0;
    virtual void spawn_orchestrator(Runtime& rt, OrchestratorInputs inputs) = 0;
};

// Desktop integration that the settings switch.
class SystemService {
public:
    virtual ~SystemService() = default;
    // Writes or removes the autostart entry (which passes --minimized); errors are ignored.
    virtual void set_autostart(bool on) = 0;
};

struct Services {
    std::unique_ptr<RecorderService> recorder;
    std::unique_ptr<LibraryService> library;
    std::unique_ptr<EncounterService> encounter;
    std::unique_ptr<CloudService> cloud;
    std::unique_ptr<IntakeService> intake;
    std::unique_ptr<SystemService> system;
};

// The program's services. `ui_origin` is the UI server's origin (the live preview lets it read
// its stream); empty in tests without a page.
Services make_services(std::string ui_origin = {});

}  // namespace korvalen::app
