// The program's services. Subsystems that are not part of the program yet are stand-ins that do
// nothing and say so once in the log; each is replaced here when its subsystem lands.
#include "app/services.hpp"

#include "autorecord/orchestrator/game_watch.hpp"
#include "autorecord/orchestrator/orchestrator.hpp"
#include "cloud/api.hpp"
#include "combatlog/tailer/tailer.hpp"
#include "encounters/db/store.hpp"
#include "encounters/refresh/async.hpp"
#include "library/db/library_db.hpp"
#include "library/db/recover.hpp"
#include "library/db/statements.hpp"
#include "library/storage/storage.hpp"
#include "platform/desktop/autostart.hpp"
#include "recorder/wgc.hpp"
#include "state/runtime.hpp"
#include "util/log.hpp"

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>

#include <fmt/format.h>

#include <chrono>
#include <system_error>

namespace korvalen::app {

namespace fs = std::filesystem;
using autorecord::AutoRecordingTask;
using autorecord::GameWatch;
using autorecord::make_recording_rules;
using autorecord::OrchestratorContext;

namespace {

constexpr log::ModuleLogger<"korvalen"> lg;

class WgcRecorders final : public RecorderService {
public:
    // The origin is fixed here and used for each recorder this object makes.
    explicit WgcRecorders(std::string ui_origin) : ui_origin_(std::move(ui_origin)) {}
    std::shared_ptr<recorder::Recorder> make_recorder(settings::RecorderConfig config, fs::path dir) override {
        // An empty origin leaves allowed_origins at its default; a non-empty one replaces the list
        // with that single entry.
        recorder::RecorderOptions options;
        // The page reads the live preview's stream from its own origin.
        if (!ui_origin_.empty()) options.preview.server.allowed_origins = {ui_origin_};
        return std::make_shared<recorder::WgcRecorder>(std::move(dir), std::move(config), std::move(options));
    }

private:
    std::string ui_origin_;
};

// The start-up's library operations on a locked library.
class LockedLibrary final : public LibrarySession {
public:
    // Keeps only a reference and takes no lock itself. It is valid while SqliteLibrary::with_lock
    // holds its guard, so a body must not store the session for later use.
    explicit LockedLibrary(library::LibraryDb& db) : db_(db) {}
    void startup_housekeeping(const fs::path& dir, std::uint32_t cap_gb, const std::string& refused) override {
        library::startup_housekeeping(db_, dir, cap_gb, refused);
    }

private:
    library::LibraryDb& db_;
};

// Turns the outcome of opening the library into what setup_app can act on: an error that ends the
// start-up, or a usable library with its notices. Recovery, waiting and read-only are tested
// independently, so one opening can produce several notices.
class SqliteLibrary final : public LibraryService {
public:
    Opened open_library_db(const fs::path& path) override {
        using std::chrono::duration_cast;
        using std::chrono::seconds;
        library::LibraryOpening how;
        library::LibraryWait wait;
        // The lambda refers to the locals wait and path, so it must not be called once this method
        // has returned. duration_cast cuts towards zero: 2700 ms waited is logged as 2 s.
        wait.on_busy = [&](std::chrono::milliseconds waited, const std::string& why) {
            lg()->warn(
                "the library {} is in use by another program ({}); waiting for it to be released: {} s so far, "
                "at most {} s",
                path.string(), why, duration_cast<seconds>(waited).count(), duration_cast<seconds>(wait.limit).count());
        };
        auto db = library::open_or_recover_library_db(path, &how, wait);
        // A failed opening gives a null library and the message. setup_app tests the message, not
        // the pointer, and stops with it.
        if (!db) return {nullptr, db.error().message, {}};
        Opened out{std::make_shared<library::SharedLibrary>(std::move(*db)), {}, {}};
        if (how.recovery.happened()) {
            lg()->error("{}", how.recovery.summary());
            // The page gets the same summary as the log; the last field holds only the file name
            // of kept_as, without its folder.
            out.notices.push_back(
                {"library-recovered", how.recovery.summary(), how.recovery.kept_as.filename().string()});
        }
        // Zero means there was no wait, and then no notice. The seconds go into the text and also
        // stand alone in the last field, so 12400 ms gives "12" there.
        if (how.waited.count() > 0) {
            const auto secs = duration_cast<seconds>(how.waited).count();
            const std::string text = fmt::format(
                "the library {} was in use by another program at the start; it was waited for {} s until it was "
                "released, and nothing in it was changed",
                path.string(), secs);
            out.notices.push_back({"library-busy", text, std::to_string(secs)});
        }
        // A read-only library still counts as opened: the error stays empty and the start-up goes
        // on. Writes that are refused later are recognised in Finisher::store, which does not
        // queue them for a retry.
        if (how.read_only) {
            out.notices.push_back(
                {"library-read-only",
                 fmt::format("the library {} cannot be written; it was opened read-only: its recordings are shown, "
                             "but new recordings are not entered into it and clips, deletions and other changes "
                             "fail until the file can be written and the program is started again (videos are "
                             "still recorded into the recordings folder)",
                             path.string()),
                 path.string()});
        }
        return out;
    }
    bool with_lock(library::SharedLibrary& db, const std::function<void(LibrarySession&)>& body) override {
        // The guard lives until the return, so the lock covers the whole body. Without a guard the
        // body is not run at all and the caller learns it from false.
        auto guard = db.lock();
        if (!guard) return false;
        LockedLibrary session(guard->db());
        body(session);
        return true;
    }
    // Hands over the shared library without locking it here. setup_app runs this on the blocking
    // pool while the start-up continues, and the pointer taken by value keeps the library alive
    // until the migration returns.
    void folder_sort_migration(std::shared_ptr<library::SharedLibrary> db, fs::path dir) override {
        library::folder_sort_migration(*db, dir);
    }
};

class EncounterDatabase final : public EncounterService {
public:
    SharedEncounterDb load_encounter_db(const fs::path& path) override {
        file_ = path;
        return encounter_db::make_shared_db(encounter_db::load_encounter_db(path));
    }
    // Needs an earlier load_encounter_db, which stores the path in file_; without it the refresh
    // would be given an empty path.
    void spawn_refresh(Runtime& rt, SharedEncounterDb db) override {
        asio::co_spawn(rt.context(),
                       encounter_db::refresh_encounter_db_at_start_async(rt.blocking().get_executor(), std::move(db),
                                                                         file_, encounter_db::encounters_url()),
                       [](std::exception_ptr e, bool) {
                           // The pointer is null when the coroutine ended normally, and its bool
                           // result is not used. An exception is only logged, so a failed refresh
                           // does not reach the start-up.
                           if (!e) return;
                           try {
                               std::rethrow_exception(e);
                           } catch (const std::exception& ex) {
                               lg()->error("encounter_db: refresh failed: {}", ex.what());
                           }
                       });
    }
    std::set<std::uint32_t> current_encounter_id_set(const SharedEncounterDb& db) override {
        // The ids are worked out inside read() and returned as a separate set, which does not
        // follow a refresh that finishes afterwards.
        auto ids =
            db->read([](const encounter_db::EncounterDb& d) { return encounter_db::current_encounter_id_set(d); });
        return {ids.begin(), ids.end()};
    }

private:
    fs::path file_;
};

// The heartbeat to the cloud service (every 45 s), for as long as the service lives.
class CloudHeartbeat final : public CloudService {
public:
    void spawn_heartbeat(Runtime&, fs::path config_path) override {
        // A repeated call keeps the first heartbeat and its path. setup_app runs ensure_client_id
        // before this, so that the heartbeat can find an id in the settings.
        if (!heartbeat_) heartbeat_ = std::make_unique<cloud::Heartbeat>(std::move(config_path));
    }

private:
    std::unique_ptr<cloud::Heartbeat> heartbeat_;
};

// The combat-log tailer, the game watcher with the tick, and the orchestrator, each on threads
// of its own; they live as long as the service.
class CombatLogIntake final : public IntakeService {
public:
    // The channel's reader stops first, then its senders. Each pointer may be null, because the
    // set-up can fail before the matching spawn call.
    ~CombatLogIntake() override {
        if (orchestrator_) orchestrator_->stop();
        if (watch_) watch_->stop();
        if (tailer_) tailer_->stop();
    }
    void spawn_tailer(Runtime&, std::shared_ptr<EventChannel> channel, std::shared_ptr<combatlog::WatchedFolders> dirs,
                      std::shared_ptr<combatlog::LocalPlayerSlot> player,
                      std::shared_ptr<combatlog::FlushRequests> flush) override {
        tailer_ = std::make_unique<combatlog::CombatLogTailer>(
            combatlog::TailerLinks{std::move(dirs), std::move(channel), std::move(player), std::move(flush), nullptr});
        tailer_->start();
    }
    void spawn_game_watch(Runtime&, std::shared_ptr<EventChannel> channel,
                          std::shared_ptr<state::RecordingSlot> active) override {
        watch_channel_ = std::move(channel);
        watch_active_ = std::move(active);
        start_watch();
    }
    void spawn_clock_tick(Runtime&, std::shared_ptr<EventChannel> channel) override {
        tick_channel_ = std::move(channel);
        start_watch();
    }
    void spawn_orchestrator(Runtime& rt, OrchestratorInputs in) override {
        OrchestratorContext c;
        // The runtime is held by reference, so it must outlive the orchestrator that posts jobs
        // through it.
        c.post_blocking = [&rt](std::function<void()> job) { rt.post_blocking(std::move(job)); };
        c.channel = in.channel;
        c.events = in.events;
        c.data_dir = in.data_dir;
        c.recordings_dir = in.recordings_dir;
        // The rules and the storage cap are values taken at this moment, while settings_updates is
        // handed over as a shared cell.
        c.rules = make_recording_rules(in.rules, {in.current_encounter_ids.begin(), in.current_encounter_ids.end()});
        c.storage_cap_gb = in.rules.storage_cap_gb;
        c.settings_updates = in.settings_updates;
        c.db = in.db;
        // Each call copies the shared database as it is then, so a finished refresh is seen from
        // the next call on. Without a database the caller gets an empty one.
        c.encounter_db = [edb = in.encounter_db] { return edb ? edb->copy() : encounter_db::EncounterDb{}; };
        c.recorder = in.recorder;
        c.active_recording = in.active_recording;
        c.requests = in.recording_requests;
        // Returns 0 when there is no flush cell to ask.
        c.request_flush = [flush = in.flush_requested](std::uint64_t slice) -> std::uint64_t {
            return flush ? flush->request(slice) : 0;
        };
        c.abandon_deadline = in.abandon_deadline;
        // The name is looked up at each call rather than stored, so a player set later is found
        // too. No cell and no known player both give nullopt.
        c.local_player_name = [player = in.local_player]() -> std::optional<std::string> {
            if (!player) return std::nullopt;
            auto p = player->get();
            return p ? std::optional<std::string>(p->name) : std::nullopt;
        };
        orchestrator_ = std::make_unique<AutoRecordingTask>(std::move(c));
        orchestrator_->start();
    }

private:
    // The watcher and the tick share one owner; both start once both senders are known.
    void start_watch() {
        // In the order of setup_app, spawn_game_watch finds tick_channel_ still null and returns
        // here; spawn_clock_tick then fills it and gets past. The reverse order works as well, and
        // the test of watch_ keeps a further call from starting a second watcher.
        if (watch_ || !watch_channel_ || !tick_channel_) return;
        watch_ = std::make_unique<GameWatch>(watch_channel_, watch_active_);
        watch_->start();
    }

    std::unique_ptr<combatlog::CombatLogTailer> tailer_;
    std::shared_ptr<EventChannel> watch_channel_, tick_channel_;
    std::shared_ptr<state::RecordingSlot> watch_active_;
    std::unique_ptr<GameWatch> watch_;
    std::unique_ptr<AutoRecordingTask> orchestrator_;
};

class XdgSystem final : public SystemService {
public:
    void set_autostart(bool on) override {
        std::error_code ec;
        // On Linux this link names the running executable, however it was started. If it cannot be
        // read, the autostart entry is left as it is.
        fs::path exe = fs::read_symlink("/proc/self/exe", ec);
        if (ec) return;
        std::string err = platform::set_autostart(on, exe);
        if (!err.empty()) lg()->warn("autostart: {}", err);
    }
};

}  // namespace

// Only builds the objects. The threads and background work begin with the open and spawn calls,
// whose order setup_app decides.
Services make_services(std::string ui_origin) {
    Services s;
    s.recorder = std::make_unique<WgcRecorders>(std::move(ui_origin));
    s.library = std::make_unique<SqliteLibrary>();
    s.encounter = std::make_unique<EncounterDatabase>();
    s.cloud = std::make_unique<CloudHeartbeat>();
    s.intake = std::make_unique<CombatLogIntake>();
    s.system = std::make_unique<XdgSystem>();
    return s;
}

}  // namespace korvalen::app
