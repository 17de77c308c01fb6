/*
 * Runs setup_app against a fake shell and fake services and checks which steps happened, in what
 * order and with which values. The fakes from fake_services write one line per call into a shared
 * CallLog, while the shell keeps its own record of what was managed, the tray and the window.
 * SetupTest supplies a fresh data directory, so a test writes its config.toml first, then calls
 * run_setup, then compares the records, the state and the file on disk. run_setup also waits for
 * the folder migration, whose line arrives from a second thread. The window start table and the
 * exit stop are tested without that fixture.
 */
#include "app/setup.hpp"

#include "app/services.hpp"
#include "fakes.hpp"
#include "settings/settings.hpp"
#include "util/log.hpp"

#include <gtest/gtest.h>

#include <pthread.h>
#include <stdexcept>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <future>
#include <mutex>
#include <regex>
#include <thread>

namespace korvalen::app {
namespace {

namespace fs = std::filesystem;
using test::FakeShell;

// Every service call, in order, as one line each.
struct CallLog {
    // Guards calls, which the set-up's thread and the migration thread both append to.
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::string> calls;
    void add(std::string c) {
        {
            // The inner scope releases the lock before the notification, so a woken waiter does
            // not run straight into a held mutex.
            std::lock_guard lk(mu);
            calls.push_back(std::move(c));
        }
        cv.notify_all();
    }
    // Hands out a copy made under the lock, so the caller can search it while the migration thread
    // may still be adding lines.
    std::vector<std::string> get() {
        std::lock_guard lk(mu);
        return calls;
    }
    // Compares whole lines, not parts of them. The predicate is tested before the first wait, so a
    // line logged earlier returns true at once; false means that 30 seconds passed without it.
    bool wait_for(const std::string& c) {
        std::unique_lock lk(mu);
        return cv.wait_for(lk, std::chrono::seconds(30),
                           [&] { return std::find(calls.begin(), calls.end(), c) != calls.end(); });
    }
};

struct Script {
    // Empty lets the library open; any other text makes the open fail with it. The fake library
    // holds a reference to the Script, so the value that counts is the one present when the set-up
    // opens the library.
    std::string open_error;
};

class FakeSession final : public LibrarySession {
public:
    explicit FakeSession(CallLog& log) : log_(log) {}
    void startup_housekeeping(const fs::path&, std::uint32_t cap_gb, const std::string& refused) override {
        // Only whether a refusal was passed is logged, not its text: a cap of 7 without one gives
        // "housekeeping 7", a cap of 0 with one gives "housekeeping 0 refused".
        log_.add("housekeeping " + std::to_string(cap_gb) + (refused.empty() ? "" : " refused"));
    }

private:
    CallLog& log_;
};

// Stands at namespace level, unlike the other service fakes, because a test casts the intake
// service back to this type to read last.
struct FakeIntake final : IntakeService {
    CallLog& l;
    explicit FakeIntake(CallLog& l) : l(l) {}
    void spawn_tailer(Runtime&, std::shared_ptr<EventChannel> ch, std::shared_ptr<combatlog::WatchedFolders> dirs,
                      std::shared_ptr<combatlog::LocalPlayerSlot> p,
                      std::shared_ptr<combatlog::FlushRequests> f) override {
        // A null cell changes the logged line, so the comparison of the whole call list also
        // catches a task started without something it shares with the state.
        l.add(ch && dirs && p && f ? "tailer" : "tailer without its cells");
    }
    void spawn_game_watch(Runtime&, std::shared_ptr<EventChannel> ch,
                          std::shared_ptr<state::RecordingSlot> a) override {
        l.add(ch && a ? "game_watch" : "game_watch without its cells");
    }
    void spawn_clock_tick(Runtime&, std::shared_ptr<EventChannel> ch) override { l.add(ch ? "tick" : "tick?"); }
    void spawn_orchestrator(Runtime&, OrchestratorInputs in) override {
        // The size has to be read before the next line moves the inputs away.
        l.add("orchestrator ids=" + std::to_string(in.current_encounter_ids.size()));
        last = std::move(in);
    }
    // What the most recent spawn_orchestrator call received; it stays default-constructed until
    // then.
    OrchestratorInputs last;
};

Services fake_services(CallLog& log, Script& script);

// Runs the set-up; when it got as far as the migration thread, waits for that thread, which
// uses the fakes of this test.
SetupError run_setup(Shell& shell, Services& svc, const fs::path& dir, CallLog& log) {
    SetupError err = setup_app(shell, svc, dir);
    auto calls = log.get();
    // "unlock" is logged once the work under the library lock is done. A set-up that failed to
    // open the library never gets there, and waiting for the migration would then just use up the
    // 30 seconds and fail the test.
    if (std::find(calls.begin(), calls.end(), "unlock") != calls.end()) {
        EXPECT_TRUE(log.wait_for("folder_sort_migration"));
    }
    return err;
}

Services fake_services(CallLog& log, Script& script) {
    struct Rec final : RecorderService {
        CallLog& l;
        explicit Rec(CallLog& l) : l(l) {}
        std::shared_ptr<recorder::Recorder> make_recorder(settings::RecorderConfig, fs::path) override {
            l.add("make_recorder");
            // The set-up has to get by with a null recorder and a null encounter database here; it
            // may pass them on but not use them.
            return nullptr;
        }
    };
    struct Lib final : LibraryService {
        CallLog& l;
        Script& s;
        Lib(CallLog& l, Script& s) : l(l), s(s) {}
        Opened open_library_db(const fs::path& p) override {
            // Logged before the failure is decided, so a failed open still shows in the list. Only
            // the file name is written, since the directory differs from run to run.
            l.add("open " + p.filename().string());
            if (!s.open_error.empty()) return {nullptr, s.open_error};
            // A non-null handle the fakes never dereference.
            return {std::shared_ptr<library::SharedLibrary>(std::shared_ptr<int>(std::make_shared<int>(0)),
                                                            reinterpret_cast<library::SharedLibrary*>(&s)),
                    {}};
        }
        // The lines "lock" and "unlock" enclose whatever the body logs, which lets a test prove
        // that the housekeeping ran under the lock. The session exists for this call only, so the
        // body must not keep a reference to it.
        bool with_lock(library::SharedLibrary&, const std::function<void(LibrarySession&)>& body) override {
            l.add("lock");
            FakeSession session(l);
            body(session);
            l.add("unlock");
            return true;
        }
        // Reached from the migration thread, so its line can land anywhere after the thread has
        // started. That is why main_calls takes it out before lists are compared.
        void folder_sort_migration(std::shared_ptr<library::SharedLibrary>, fs::path) override {
            l.add("folder_sort_migration");
        }
    };
    struct Enc final : EncounterService {
        CallLog& l;
        explicit Enc(CallLog& l) : l(l) {}
        SharedEncounterDb load_encounter_db(const fs::path& p) override {
            l.add("load " + p.filename().string());
            return nullptr;
        }
        void spawn_refresh(Runtime&, SharedEncounterDb) override { l.add("spawn_refresh"); }
        std::set<std::uint32_t> current_encounter_id_set(const SharedEncounterDb&) override {
            l.add("current_ids");
            // One fixed id, whose count comes back in the log as "orchestrator ids=1".
            return {2902};
        }
    };
    struct Cloud final : CloudService {
        CallLog& l;
        explicit Cloud(CallLog& l) : l(l) {}
        void spawn_heartbeat(Runtime&, fs::path p) override { l.add("heartbeat " + p.filename().string()); }
    };
    struct Sys final : SystemService {
        CallLog& l;
        explicit Sys(CallLog& l) : l(l) {}
        void set_autostart(bool on) override { l.add(on ? "autostart on" : "autostart off"); }
    };
    // The fakes keep references to log and script, so both must outlive the returned services. The
    // tests declare the services after them, which destroys the services first.
    Services s;
    s.recorder = std::make_unique<Rec>(log);
    s.library = std::make_unique<Lib>(log, script);
    s.encounter = std::make_unique<Enc>(log);
    s.cloud = std::make_unique<Cloud>(log);
    s.intake = std::make_unique<FakeIntake>(log);
    s.system = std::make_unique<Sys>(log);
    return s;
}

class SetupTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id and the test's name keep test processes running side by side out of each
        // other's directories.
        dir = fs::temp_directory_path() / ("korvalen-setup-" + std::to_string(::getpid()) + "-" +
                                           ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // A killed earlier run with the same process id may have left files here, and a stale
        // config.toml would change what the set-up reads.
        fs::remove_all(dir);
        fs::create_directories(dir);
    }
    void TearDown() override { fs::remove_all(dir); }
    // Replaces the previous text. The temporary stream is closed at the end of the statement, so
    // the file is complete before the set-up opens it.
    void write_config(const std::string& text) { std::ofstream(dir / "config.toml") << text; }
    // The calls before the migration thread's (which runs concurrently).
    std::vector<std::string> main_calls() {
        auto c = log.get();
        std::erase(c, "folder_sort_migration");
        return c;
    }
    fs::path dir;
    CallLog log;
    Script script;
    FakeShell shell;
};

TEST_F(SetupTest, RunsEveryStepInOrder) {
    // Each value can be followed to its effect: the cap becomes "housekeeping 7", autostart
    // becomes "autostart on", the speed limit turns up in the state as 512, and hide_to_tray as
    // false.
    write_config(
        "hide_to_tray = false\nautostart = true\n[recorder]\nstorage_cap_gb = 7\n"
        "upload_speed_limit_kbps = 512\nclient_id = \"fixed\"\n");
    Services svc = fake_services(log, script);
    log::Capture cap;
    ASSERT_TRUE(run_setup(shell, svc, dir, log).ok());
    EXPECT_TRUE(log.wait_for("folder_sort_migration"));
    // The order carries meaning: the housekeeping is over before the encounter data is loaded, and
    // the ids are fetched right before the orchestrator that receives them.
    EXPECT_EQ(main_calls(), (std::vector<std::string>{"make_recorder", "open library.db", "lock", "housekeeping 7",
                                                      "unlock", "load encounter_db.json", "spawn_refresh",
                                                      "heartbeat config.toml", "autostart on", "tailer", "game_watch",
                                                      "tick", "current_ids", "orchestrator ids=1"}));
    EXPECT_EQ(shell.calls, (std::vector<std::string>{"manage PendingUpdate", "manage AppState", "tray Korvalen"}));
    ASSERT_EQ(shell.tray_items.size(), 2u);
    EXPECT_EQ(shell.tray_items[0].id, "show");
    EXPECT_EQ(shell.tray_items[0].text, "Korvalen anzeigen");
    EXPECT_EQ(shell.tray_items[1].id, "quit");
    EXPECT_EQ(shell.tray_items[1].text, "Beenden");
    EXPECT_EQ(shell.window->ops, (std::vector<std::string>{"show", "focus"}));

    ASSERT_TRUE(shell.state);
    EXPECT_FALSE(shell.state->hide_to_tray->load());
    EXPECT_EQ(shell.state->upload_speed_limit->load(), 512u);
    EXPECT_EQ(shell.state->data_dir_path, dir);
    EXPECT_TRUE(shell.state->backend);
    // The shared cells start out empty: no flush asked for, no recording running, no upload to
    // cancel.
    EXPECT_FALSE(shell.state->flush_requested->pending());
    EXPECT_FALSE(shell.state->active_recording->get().has_value());
    EXPECT_TRUE(shell.state->upload_cancel_flags->get().empty());
    // The config sets no recordings_dir, so the expected folder is taken from the same loader
    // instead of being spelled out.
    const auto cfg = settings::load_config(dir / "config.toml");
    EXPECT_EQ(shell.folders, (std::vector<fs::path>{cfg.recordings_dir, dir / "covers"}));
    // No [[games]] entry was written, hence the empty list of watched folders.
    EXPECT_TRUE(cap.contains("combat log tailer running; watching []"));
}

// A hand-edited recordings_dir naming the home folder: the housekeeping is told, so that it
// only recovers and never sweeps or caps there (library::startup_housekeeping, tested with the
// library).
TEST_F(SetupTest, RefusedRecordingsFolderIsHandedToTheHousekeeping) {
    write_config("recordings_dir = \"" + settings::home_dir().string() + "\"\n");
    Services svc = fake_services(log, script);
    ASSERT_TRUE(run_setup(shell, svc, dir, log).ok());
    auto calls = main_calls();
    // The config names no cap, which arrives as 0; the suffix shows that a reason for the refusal
    // came along.
    EXPECT_NE(std::find(calls.begin(), calls.end(), "housekeeping 0 refused"), calls.end());
}

// Saves killed mid-write left temporary files beside the settings: the next start removes
// them, and only them.
TEST_F(SetupTest, TemporarySettingsFilesOfKilledSavesAreRemovedAtStart) {
    write_config("autostart = false\n");
    // These names end in two numbers joined by a dash and must go. The "notes" file shares their
    // prefix but not that ending, so it has to survive.
    for (const char* name : {".config.toml.tmp-4242-0", ".config.toml.tmp-4242-1", ".config.toml.tmp-77-3"})
        std::ofstream(dir / name) << "half";
    std::ofstream(dir / ".config.toml.tmp-notes") << "mine";
    Services svc = fake_services(log, script);
    log::Capture cap;
    ASSERT_TRUE(run_setup(shell, svc, dir, log).ok());
    EXPECT_TRUE(cap.contains("removed 3 temporary settings file(s) left by an interrupted save"));
    // The prefix with the 4 covers both 4242 files; the one with 77 is checked separately below.
    for (const auto& e : fs::directory_iterator(dir))
        EXPECT_EQ(e.path().filename().string().find(".config.toml.tmp-4"), std::string::npos) << e.path();
    EXPECT_FALSE(fs::exists(dir / ".config.toml.tmp-77-3"));
    EXPECT_TRUE(fs::exists(dir / ".config.toml.tmp-notes"));
    EXPECT_TRUE(fs::exists(dir / "config.toml"));
}

TEST_F(SetupTest, LibraryFailureStopsBeforeAnythingElse) {
    script.open_error = "unable to open database file";
    Services svc = fake_services(log, script);
    SetupError err = run_setup(shell, svc, dir, log);
    EXPECT_EQ(err.message, "Failed to open library DB: unable to open database file");
    // Reads the unfiltered log on purpose: a migration thread started in spite of the failed open
    // would not be hidden by main_calls.
    EXPECT_EQ(log.get(), (std::vector<std::string>{"make_recorder", "open library.db"}));
    EXPECT_TRUE(shell.calls.empty());
    EXPECT_TRUE(shell.window->ops.empty());
}

// The backend is built after the library work and the heartbeat. With a bad kind the log therefore
// ends at "heartbeat config.toml", with no autostart or task line behind it, and the shell is
// given no state.
TEST_F(SetupTest, UnknownBackendStopsAfterCrashRecoveryAndTheClientId) {
    write_config("[backend]\nkind = \"ftp\"\nlocal_root = \"/tmp\"\n");
    Services svc = fake_services(log, script);
    SetupError err = run_setup(shell, svc, dir, log);
    EXPECT_EQ(err.message, "backend init failed: unknown backend \"ftp\"");
    auto calls = main_calls();
    EXPECT_NE(std::find(calls.begin(), calls.end(), "housekeeping 0"), calls.end());
    EXPECT_EQ(calls.back(), "heartbeat config.toml");
    EXPECT_TRUE(shell.calls.empty()) << "nothing managed";
}

TEST_F(SetupTest, FillsAMissingOrBlankClientIdBeforeTheHeartbeatAndKeepsAPresentOne) {
    // The empty string stands for a missing key, since an empty file is written for it; the three
    // spaces are written as the key's value. Each round has its own log and shell, so that nothing
    // from the first counts in the second.
    for (const std::string& stored : {std::string(), std::string("   ")}) {
        write_config(stored.empty() ? "" : "[recorder]\nclient_id = \"" + stored + "\"\n");
        CallLog l;
        Services svc = fake_services(l, script);
        FakeShell sh;
        ASSERT_TRUE(run_setup(sh, svc, dir, l).ok());
        const std::string id = settings::load_config(dir / "config.toml").recorder.client_id;
        // The pattern is a version 4 UUID in lower case: the third group starts with 4 and the
        // fourth with 8, 9, a or b.
        EXPECT_TRUE(
            std::regex_match(id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
            << id;
        EXPECT_EQ(sh.state->config.recorder.client_id, stored) << "the start-up copy keeps what was read";
    }
    write_config("[recorder]\nclient_id = \"keep-me\"\n");
    // Comparing the modification time catches a rewrite with identical contents too, which the
    // check of the id alone would miss.
    const auto before = fs::last_write_time(dir / "config.toml");
    Services svc = fake_services(log, script);
    ASSERT_TRUE(run_setup(shell, svc, dir, log).ok());
    EXPECT_EQ(settings::load_config(dir / "config.toml").recorder.client_id, "keep-me");
    EXPECT_EQ(fs::last_write_time(dir / "config.toml"), before);
}

TEST_F(SetupTest, TrayFailureIsTheSetupHookError) {
    // Makes the shell's tray step fail; the set-up has to put its own prefix before the shell's
    // text.
    shell.tray_error = "no menu";
    Services svc = fake_services(log, script);
    EXPECT_EQ(run_setup(shell, svc, dir, log).message,
              "Failed to setup app: error encountered during setup hook: no menu");
}

TEST_F(SetupTest, TasksGetTheVeryCellsOfTheStateWithTheirFirstValues) {
    // The doubled escapes shrink in two steps: the file holds C:\\WoW\\Logs, and the TOML reader
    // turns that into C:\WoW\Logs. The second game is disabled, so its folder must not appear
    // among the watched ones.
    write_config(
        "[recorder]\nlead_in_secs = 9\nstorage_cap_gb = 3\n\n"
        "[[games]]\nversion = \"retail\"\nlog_dir = \"C:\\\\WoW\\\\Logs\"\nenabled = true\n\n"
        "[[games]]\nversion = \"classic\"\nlog_dir = \"/off/Logs\"\nenabled = false\n\n"
        "[identity]\nname = \"Thrall\"\nguid = \"Player-1-0001\"\n");
    Services svc = fake_services(log, script);
    // The pointer is taken before the run and stays valid as long as svc owns the fake. The cast
    // is right because fake_services puts a FakeIntake there.
    auto* intake = static_cast<FakeIntake*>(svc.intake.get());
    log::Capture cap;
    ASSERT_TRUE(run_setup(shell, svc, dir, log).ok());
    ASSERT_TRUE(shell.state);
    const auto& st = *shell.state;
    const OrchestratorInputs& in = intake->last;
    // These comparisons ask for the same object, not equal contents: with separate copies, a
    // change made through the state would never reach the task.
    EXPECT_EQ(in.active_recording, st.active_recording);
    // Without this check two null pointers would pass as equal on the next line.
    ASSERT_TRUE(st.recording_requests);
    EXPECT_EQ(in.recording_requests, st.recording_requests);
    EXPECT_EQ(in.local_player, st.local_player);
    EXPECT_EQ(in.flush_requested, st.flush_requested);
    EXPECT_EQ(in.abandon_deadline, st.abandon_deadline);
    EXPECT_EQ(in.db, st.db);
    EXPECT_EQ(in.rules.lead_in_secs, 9u);
    EXPECT_EQ(in.rules.storage_cap_gb, 3u);
    EXPECT_EQ(in.data_dir, dir);
    EXPECT_EQ(st.log_dirs->get(), std::vector<fs::path>{"C:\\WoW\\Logs"});
    ASSERT_TRUE(st.local_player->get());
    EXPECT_EQ(st.local_player->get()->name, "Thrall");
    // The log line quotes each path and doubles its backslashes, so the single ones of the stored
    // path appear as pairs.
    EXPECT_TRUE(cap.contains(R"(combat log tailer running; watching ["C:\\WoW\\Logs"])"));
}

TEST(WindowStartState, FollowsArgumentAndSettings) {
    using Op = WindowOp;
    struct Case {
        bool arg, start_min, hide;
        std::vector<Op> ops;
    };
    // Only the argument together with start_minimized keeps the window from being shown and
    // focused. hide_to_tray then decides between no operation at all, leaving just the tray, and a
    // minimized window.
    const std::vector<Case> cases = {
        {true, true, true, {}},
        {true, true, false, {Op::Show, Op::Minimize}},
        {true, false, true, {Op::Show, Op::Focus}},
        {true, false, false, {Op::Show, Op::Focus}},
        {false, true, true, {Op::Show, Op::Focus}},
        {false, false, false, {Op::Show, Op::Focus}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(window_start_ops(c.arg, c.start_min, c.hide), c.ops) << c.arg << c.start_min << c.hide;
    }
}

TEST_F(SetupTest, MinimizedArgumentMustMatchExactly) {
    // Both settings are on, so the argument alone decides: if one of the near misses were
    // accepted, the list of window operations would be empty instead of show and focus.
    write_config("start_minimized = true\nhide_to_tray = true\n");
    for (const std::string& arg :
         {std::string("--Minimized"), std::string("--minimized=1"), std::string("-minimized")}) {
        CallLog l;
        Services svc = fake_services(l, script);
        FakeShell sh;
        sh.argv = {"korvalen", arg};
        ASSERT_TRUE(run_setup(sh, svc, dir, l).ok());
        EXPECT_EQ(sh.window->ops, (std::vector<std::string>{"show", "focus"})) << arg;
    }
    Services svc = fake_services(log, script);
    shell.argv = {"korvalen", "--minimized"};
    ASSERT_TRUE(run_setup(shell, svc, dir, log).ok());
    EXPECT_TRUE(shell.window->ops.empty()) << "starts in the tray";
}

TEST(ExitStop, WaitsForTheRecordingButNotForever) {
    using namespace std::chrono_literals;
    {
        ExitRecordingStop stopper;
        // The callback's result picks the answer: false means there was nothing to stop, true that
        // a recording was stopped. An exception becomes Failed and does not reach the caller.
        EXPECT_EQ(stopper.run([] { return false; }, 5s), ExitStop::NothingRunning);
        EXPECT_EQ(stopper.run(
                      [] {
                          std::this_thread::sleep_for(50ms);
                          return true;
                      },
                      30s),
                  ExitStop::Stopped);
        EXPECT_EQ(stopper.run([]() -> bool { throw std::runtime_error("encoder gone"); }, 5s), ExitStop::Failed);
    }
    // A hung stop: the wait ends at its limit while the thread "exit-stop" keeps running, owned by
    // the stopper; no second stop starts beside it; the owner joins it once it ends.
    auto release = std::make_shared<std::promise<void>>();
    // Declared before the stopper and so destroyed after it, because the hung thread writes to it
    // by reference.
    std::promise<std::string> name;
    ExitRecordingStop stopper;
    auto hang = [f = release->get_future().share(), &name] {
        char buf[32] = {};
        pthread_getname_np(pthread_self(), buf, sizeof buf);
        name.set_value(buf);
        f.wait();
        return true;
    };
    EXPECT_EQ(stopper.run(hang, 100ms), ExitStop::TimedOut);
    // Blocks until the thread has stored its name, which it does before it starts to hang.
    EXPECT_EQ(name.get_future().get(), "exit-stop");
    bool second_ran = false;
    EXPECT_EQ(stopper.run(
                  [&] {
                      second_ran = true;
                      return true;
                  },
                  1s),
              ExitStop::TimedOut);
    EXPECT_FALSE(second_ran);
    // Has to come before the stopper goes out of scope: its join would otherwise wait forever for
    // a thread that nobody releases.
    release->set_value();
}

}  // namespace
}  // namespace korvalen::app
