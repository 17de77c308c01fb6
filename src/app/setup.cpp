#include "app/setup.hpp"
#include "util/uuid.hpp"

#include "app/services.hpp"
#include "app/shell.hpp"
#include "backend/backend.hpp"
#include "core/data_files.hpp"
#include "settings/settings.hpp"
#include "state/runtime.hpp"
#include "util/atomic_file.hpp"
#include "util/log.hpp"
#include "util/text.hpp"
#include "util/thread.hpp"

#include <fmt/format.h>

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <future>
#include <random>
#include <system_error>
#include <thread>

namespace korvalen::app {

namespace fs = std::filesystem;

namespace {

constexpr log::ModuleLogger<"korvalen"> lg;

void ensure_client_id(const fs::path& config_path) {
    // Under the settings lock, so a save that runs meanwhile neither loses the new id nor is lost;
    // a file that already has an id is left untouched (the refusal skips the save).
    auto saved = settings::update_config_checked(
        [](settings::AppConfig& c) -> core::Result<void> {
            if (!util::trim(c.recorder.client_id).empty()) return settings::refusal("client id already set");
            c.recorder.client_id = util::new_uuid_v4();
            return {};
        },
        config_path);
    // Without a stored id the next start makes another one; the service then sees a new client.
    if (!saved && saved.error().code != core::Errc::Refused)
        lg()->error("client id not stored in the settings: {}", saved.error().message);
}

void apply_window_start_state(Shell& shell, const settings::AppConfig& cfg) {
    const auto& args = shell.args();
    const bool minimized = std::find(args.begin(), args.end(), "--minimized") != args.end();
    platform::AppWindow* w = shell.main_window();
    if (!w) return;
    for (WindowOp op : window_start_ops(minimized, cfg.start_minimized, cfg.hide_to_tray)) {
        switch (op) {
            case WindowOp::Show:
                w->show();
                break;
            case WindowOp::Minimize:
                w->minimize();
                break;
            case WindowOp::Focus:
                w->set_focus();
                break;
        }
    }
}

// The cells the tailer, the game watcher, the orchestrator and the commands share.
struct SharedCells {
    std::shared_ptr<state::RecordingSlot> active_recording = std::make_shared<state::RecordingSlot>();
    std::shared_ptr<combatlog::WatchedFolders> log_dirs;
    std::shared_ptr<combatlog::LocalPlayerSlot> local_player = std::make_shared<combatlog::LocalPlayerSlot>();
    std::shared_ptr<combatlog::FlushRequests> flush_requested = std::make_shared<combatlog::FlushRequests>();
    std::shared_ptr<state::Guarded<std::optional<std::int64_t>>> abandon_deadline =
        std::make_shared<state::Guarded<std::optional<std::int64_t>>>();
    std::shared_ptr<state::RecordingRequests> recording_requests = std::make_shared<state::RecordingRequests>();
};

// The state every command reaches (its fields in the order of their locks).
std::shared_ptr<state::AppState> make_app_state(const settings::AppConfig& cfg, const fs::path& data_dir,
                                                std::shared_ptr<recorder::Recorder> recorder,
                                                std::shared_ptr<backend::Backend> backend,
                                                std::shared_ptr<library::SharedLibrary> db,
                                                SharedEncounterDb encounters, const SharedCells& cells) {
    auto st = std::make_shared<state::AppState>();
    st->config = cfg;
    st->data_dir_path = data_dir;
    st->recorder = std::move(recorder);
    st->backend = std::move(backend);
    st->db = std::move(db);
    st->active_recording = cells.active_recording;
    st->log_dirs = cells.log_dirs;
    st->local_player = cells.local_player;
    st->upload_cancel_flags = std::make_shared<state::Guarded<state::UploadFlags>>();
    st->upload_pause_flags = std::make_shared<state::Guarded<state::UploadFlags>>();
    st->upload_speed_limit = std::make_shared<std::atomic<std::uint32_t>>(cfg.recorder.upload_speed_limit_kbps);
    st->hide_to_tray = std::make_shared<state::Flag>(cfg.hide_to_tray);
    st->mic_preview_stop = std::make_shared<state::Guarded<std::optional<std::shared_ptr<state::Flag>>>>();
    st->mic_monitor_stop = std::make_shared<state::Guarded<std::optional<std::shared_ptr<state::Flag>>>>();
    st->flush_requested = cells.flush_requested;
    st->encounter_db = std::move(encounters);
    st->abandon_deadline = cells.abandon_deadline;
    st->recorder_settings_updates = std::make_shared<state::RecorderSettingsUpdates>();
    st->recording_requests = cells.recording_requests;
    return st;
}

// What the orchestrator needs once for the life of the process: the shared state's cells and the
// combat-event channel it reads.
OrchestratorInputs orchestrator_inputs(Shell& shell, Services& svc, const state::AppState& st,
                                       std::shared_ptr<EventChannel> channel) {
    OrchestratorInputs in;
    in.events = shell.shared_events();
    in.data_dir = st.data_dir_path;
    in.recordings_dir = st.config.recordings_dir;
    in.current_encounter_ids = svc.encounter->current_encounter_id_set(st.encounter_db);
    in.rules = settings::clone_recorder_config(st.config.recorder);
    in.channel = std::move(channel);
    in.encounter_db = st.encounter_db;
    in.db = st.db;
    in.abandon_deadline = st.abandon_deadline;
    in.active_recording = st.active_recording;
    in.recorder = st.recorder;
    in.local_player = st.local_player;
    in.flush_requested = st.flush_requested;
    in.settings_updates = st.recorder_settings_updates;
    in.recording_requests = st.recording_requests;
    return in;
}

}  // namespace

std::string data_folder_problem(const fs::path& data_dir) {
    auto problem = [&](const fs::path& where, const std::string& reason) {
        return fmt::format(
            "the data folder {} cannot be written: {} ({}); set APPDATA or XDG_DATA_HOME to "
            "choose another folder",
            data_dir.string(), reason, where.string());
    };
    std::error_code ec;
    fs::create_directories(data_dir / core::kLogsFolder, ec);
    if (ec) return problem(data_dir / core::kLogsFolder, ec.message());
    for (const fs::path& folder : {data_dir, data_dir / core::kLogsFolder}) {
        std::string scratch = (folder / ".write-check-XXXXXX").string();
        const int fd = ::mkstemp(scratch.data());
        if (fd < 0) return problem(folder, std::strerror(errno));
        ::close(fd);
        ::unlink(scratch.c_str());
    }
    return {};
}

std::vector<WindowOp> window_start_ops(bool minimized_arg, bool start_minimized, bool hide_to_tray) {
    if (minimized_arg && start_minimized) {
        if (hide_to_tray) return {};  // starts in the tray
        return {WindowOp::Show, WindowOp::Minimize};
    }
    return {WindowOp::Show, WindowOp::Focus};
}

ExitRecordingStop::~ExitRecordingStop() {
    if (thread_.joinable()) thread_.join();
}

ExitStop ExitRecordingStop::run(std::function<bool()> stop, std::chrono::milliseconds wait) {
    if (thread_.joinable()) {
        if (result_.wait_for(std::chrono::seconds(0)) != std::future_status::ready) return ExitStop::TimedOut;
        thread_.join();
    }
    auto done = std::make_shared<std::promise<bool>>();
    result_ = done->get_future().share();
    thread_ = util::start_thread("exit-stop", [stop = std::move(stop), done] {
        try {
            done->set_value(stop());
        } catch (...) {
            done->set_exception(std::current_exception());
        }
    });
    if (result_.wait_for(wait) != std::future_status::ready) return ExitStop::TimedOut;
    try {
        return result_.get() ? ExitStop::Stopped : ExitStop::NothingRunning;
    } catch (const std::exception& e) {
        lg()->error("quit: stopping the recording failed: {}", e.what());
        return ExitStop::Failed;
    }
}

SetupError setup_app(Shell& shell, Services& svc, const fs::path& data_dir) {
    // 1-2: settings and the asset scope.
    const fs::path config_path = data_dir / core::kConfigFile;
    // Saves killed mid-write leave their temporary file beside the settings; none runs yet.
    if (const std::size_t stale = util::remove_stale_temporaries(config_path))
        lg()->info("removed {} temporary settings file(s) left by an interrupted save", stale);
    const settings::AppConfig cfg = settings::load_config(config_path);
    shell.set_recordings_folder(cfg.recordings_dir);
    shell.allow_asset_folder(data_dir / core::kCoversFolder);

    // 3: recorder.
    auto recorder = svc.recorder->make_recorder(settings::clone_recorder_config(cfg.recorder), cfg.recordings_dir);

    // 4-5: library, crash recovery, orphan sweep, storage cap (one lock for all of it).
    auto opened = svc.library->open_library_db(data_dir / core::kLibraryFile);
    if (!opened.error.empty()) return {"Failed to open library DB: " + opened.error};
    // Sticky: the page connects only after the set-up, and hears of them then.
    for (const core::StartupNotice& notice : opened.notices) shell.startup_notice(notice);
    std::shared_ptr<library::SharedLibrary> db = opened.db;
    if (db) {
        // A hand-edited recordings_dir may name a folder full of the user's other files (home, /,
        // the data folder): the housekeeping then leaves it alone.
        const auto allowed = settings::check_recordings_dir(cfg.recordings_dir);
        const std::string refused = allowed ? std::string() : allowed.error().message;
        if (!svc.library->with_lock(*db, [&](LibrarySession& lib) {
                lib.startup_housekeeping(cfg.recordings_dir, cfg.recorder.storage_cap_gb, refused);
            })) {
            lg()->warn("crash recovery: the library lock is unusable");
        }
    }

    // 6: folder migration in the background, on the blocking pool (joined with the run time).
    if (db) {
        shell.runtime().post_blocking(
            [lib = svc.library.get(), db, dir = cfg.recordings_dir] { lib->folder_sort_migration(db, dir); });
    }

    // 7: encounter database, refreshed in the background.
    SharedEncounterDb encounters = svc.encounter->load_encounter_db(data_dir / core::kEncounterDbFile);
    svc.encounter->spawn_refresh(shell.runtime(), encounters);

    // 8-9: device id, then the heartbeat (which then finds it).
    ensure_client_id(config_path);
    svc.cloud->spawn_heartbeat(shell.runtime(), config_path);

    // 10: storage back end.
    auto backend = backend::make_backend(cfg.backend.kind, cfg.backend.local_root, cfg.backend.settings);
    if (!backend) return {fmt::format("backend init failed: {}", backend.error().display())};

    // 11-13: shared cells, PendingUpdate, AppState.
    SharedCells cells;
    cells.log_dirs = std::make_shared<combatlog::WatchedFolders>(settings::enabled_game_log_dirs(cfg.games));
    cells.local_player->set(cfg.identity);
    shell.manage(std::make_shared<state::PendingUpdate>());
    auto st = make_app_state(cfg, data_dir, recorder, *backend, db, encounters, cells);
    shell.manage(st);

    // 14-15: autostart, the window's first state.
    svc.system->set_autostart(cfg.autostart);
    apply_window_start_state(shell, cfg);

    // 16-20: the combat-event channel and its three senders.
    auto channel = std::make_shared<EventChannel>(kLogEventChannelCapacity);
    const auto log_dirs = settings::enabled_game_log_dirs(cfg.games);
    lg()->info("combat log tailer running; watching {}", util::folder_list_text(log_dirs));
    svc.intake->spawn_tailer(shell.runtime(), channel, cells.log_dirs, cells.local_player, cells.flush_requested);
    svc.intake->spawn_game_watch(shell.runtime(), channel, cells.active_recording);
    svc.intake->spawn_clock_tick(shell.runtime(), channel);

    // 21: the orchestrator, with what it needs once for the life of the process.
    svc.intake->spawn_orchestrator(shell.runtime(), orchestrator_inputs(shell, svc, *st, channel));

    // 22: tray icon.
    auto tray = shell.create_tray("Korvalen", {{"show", "Korvalen anzeigen"}, {"quit", "Beenden"}});
    if (!tray) {
        return {"Failed to setup app: error encountered during setup hook: " + tray.error().message};
    }
    return {};
}

}  // namespace korvalen::app
