// The program's services. Subsystems that are not part of the program yet are stand-ins that do
// nothing and say so once in the log; each is replaced here when its subsystem lands.
#include "main/services.hpp"

#include "platform/autostart.hpp"
#include "util/log.hpp"

#include <system_error>

namespace korvalen::app {

namespace fs = std::filesystem;

namespace {

// The logger is fetched on the first call, not during static initialization, which comes before
// run() has set logging up. Later calls reuse it.
auto lg() {
    static auto l = log::get("korvalen");
    return l;
}

class StandInRecorder final : public RecorderService {
public:
    std::shared_ptr<recorder::Recorder> make_recorder(settings::RecorderConfig, fs::path) override {
        lg()->info("recording engine not available in this build");
        // Null stands for "no recorder", so a caller has to test the result before using it.
        return nullptr;
    }
    bool stop_for_exit(recorder::Recorder&) override { return false; }
};

class StandInLibrary final : public LibraryService {
public:
    Opened open_library_db(const fs::path&) override {
        lg()->info("recording library not available in this build");
        return {};
    }
    // The function passed in is not called. False tells the caller that none of its work under the
    // lock took place.
    bool with_lock(library::SharedLibrary&, const std::function<void(LibrarySession&)>&) override { return false; }
    void folder_sort_migration(std::shared_ptr<library::SharedLibrary>, fs::path) override {}
};

class StandInEncounter final : public EncounterService {
public:
    SharedEncounterDb load_encounter_db(const fs::path&) override { return nullptr; }
    void spawn_refresh(Runtime&, SharedEncounterDb) override {}
    // The argument is not looked at, so the null handle from load_encounter_db is fine here and
    // gives an empty set.
    std::set<std::uint32_t> current_encounter_id_set(const SharedEncounterDb&) override { return {}; }
};

class StandInCloud final : public CloudService {
public:
    void spawn_heartbeat(Runtime&, fs::path) override {}
};

class StandInIntake final : public IntakeService {
public:
    // A real channel rather than null, so the other parts can hold and share it although the tasks
    // below do nothing with it. The size argument is ignored.
    std::shared_ptr<EventChannel> make_channel(std::size_t) override { return std::make_shared<EventChannel>(); }
    void spawn_tailer(Runtime&, std::shared_ptr<EventChannel>,
                      std::shared_ptr<state::Guarded<std::vector<fs::path>>>,
                      std::shared_ptr<state::Guarded<std::optional<settings::Identity>>>,
                      std::shared_ptr<state::Flag>) override {
        lg()->info("combat-log intake not available in this build");
    }
    void spawn_game_watch(Runtime&, std::shared_ptr<EventChannel>,
                          std::shared_ptr<state::Guarded<std::optional<state::StartRequest>>>) override {}
    void spawn_clock_tick(Runtime&, std::shared_ptr<EventChannel>) override {}
    void spawn_orchestrator(Runtime&, OrchestratorInputs) override {}
};

class XdgSystem final : public SystemService {
public:
    void set_autostart(bool on) override {
        std::error_code ec;
        // The link gives the full path of the running executable, which does not depend on the
        // working directory or on how the program was started.
        fs::path exe = fs::read_symlink("/proc/self/exe", ec);
        // The path is looked up for switching off as well as on. When that fails, the autostart
        // setting stays as it was.
        if (ec) return;
        std::string err = platform::set_autostart(on, exe);
        // An empty text means success. A failure ends here as a warning, since the caller gets no
        // result.
        if (!err.empty()) lg()->warn("autostart: {}", err);
    }
};

}  // namespace

// The returned Services owns the objects. None of them is given another, so the order of these
// lines does not matter.
Services make_services() {
    Services s;
    s.recorder = std::make_unique<StandInRecorder>();
    s.library = std::make_unique<StandInLibrary>();
    s.encounter = std::make_unique<StandInEncounter>();
    s.cloud = std::make_unique<StandInCloud>();
    s.intake = std::make_unique<StandInIntake>();
    s.system = std::make_unique<XdgSystem>();
    return s;
}

}  // namespace korvalen::app
