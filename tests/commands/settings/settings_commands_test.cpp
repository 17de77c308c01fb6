/*
 * Runs get_settings and save_settings through a registry against a config file in a temporary
 * folder. A test takes the view from get_settings, edits it and sends it back whole. It then
 * compares two sides: the file, read again with load_config, and the running program, seen through
 * the shared AppState and two recording callbacks. The order under test is to check the arguments,
 * write the file, and then push the new values to the state and the callbacks.
 */
#include "commands/settings/settings_commands.hpp"

#include "combatlog/tailer/shared.hpp"
#include "commands/registry/registry.hpp"
#include "settings/settings.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <unistd.h>

#include <fstream>

namespace korvalen::commands {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The registered callbacks capture this fixture and append to its vectors, so a test can see both
// that a callback ran and how often.
class SettingsCommands : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id and the test name keep tests that run at the same time out of each
        // other's folder.
        dir = fs::temp_directory_path() / ("korvalen-cmd-" + std::to_string(::getpid()) + "-" +
                                           ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir);
        fs::create_directories(dir);
        st = std::make_shared<state::AppState>();
        // The starting values, true, 0 and no folders, differ from what the tests save, so a value
        // that was pushed can be told from one left alone.
        st->hide_to_tray = std::make_shared<state::Flag>(true);
        st->upload_speed_limit = std::make_shared<std::atomic<std::uint32_t>>(0);
        st->log_dirs = std::make_shared<combatlog::WatchedFolders>();
        st->local_player = std::make_shared<combatlog::LocalPlayerSlot>();
        // The state is looked up through a function at call time, so a test can clear managed
        // after registration and make the commands find no state.
        register_settings_commands(registry, {config(), [this] { return managed ? st : nullptr; },
                                              [this](const fs::path& p) { allowed.push_back(p); },
                                              [this](bool on) {
                                                  // What the file says when the entry follows it.
                                                  autostart.push_back(on);
                                                  // Reads the file from inside the callback. It would
                                                  // hold the old value if the entry were switched
                                                  // before the file was written.
                                                  autostart_in_file.push_back(stored().autostart);
                                              }});
    }
    void TearDown() override { fs::remove_all(dir); }
    Reply call(const std::string& name, const json& args = json::object()) {
        return registry.invoke(name, args.dump(), {name});
    }
    // SetUp creates dir but not the data folder below it, so a first save has to create that
    // folder as well.
    fs::path config() const { return dir / "data" / "config.toml"; }
    // Reads from disk on each call, so it shows what was written and not what the program holds in
    // memory.
    settings::AppConfig stored() { return settings::load_config(config()); }

    fs::path dir;
    CommandRegistry registry;
    std::shared_ptr<state::AppState> st;
    bool managed = true;
    std::vector<fs::path> allowed;
    std::vector<bool> autostart;
    std::vector<bool> autostart_in_file;
};

TEST_F(SettingsCommands, SaveWritesTheFileAndPushesTheLiveValues) {
    // No config file exists yet, so this view is made of default values. It is a convenient base
    // because save_settings wants a complete view and refuses one with a missing field.
    Reply got = call("get_settings");
    ASSERT_TRUE(got.is_ok()) << got.json;
    json view = json::parse(got.json);
    EXPECT_EQ(view["hide_to_tray"], true);
    view["hide_to_tray"] = false;
    view["autostart"] = true;
    view["upload_speed_limit_kbps"] = 300;
    const fs::path recordings = dir / "Videos" / "Korvalen";
    view["recordings_dir"] = recordings.string();
    view["games"] = json::array({{{"version", "retail"}, {"log_dir", "/wow/Logs"}, {"enabled", true}},
                                 {{"version", "ptr"}, {"log_dir", "/ptr/Logs"}, {"enabled", false}}});
    Reply saved = call("save_settings", {{"settings", view}});
    ASSERT_TRUE(saved.is_ok()) << saved.json;
    EXPECT_EQ(saved.json, "null");

    const auto cfg = stored();
    EXPECT_FALSE(cfg.hide_to_tray);
    EXPECT_TRUE(cfg.autostart);
    // The page sees a flat field, while the config keeps the limit under recorder.
    EXPECT_EQ(cfg.recorder.upload_speed_limit_kbps, 300u);
    EXPECT_EQ(cfg.recordings_dir, recordings);
    EXPECT_FALSE(st->hide_to_tray->load());
    EXPECT_EQ(st->upload_speed_limit->load(), 300u);
    // The ptr game is disabled, so its /ptr/Logs is not watched.
    EXPECT_EQ(st->log_dirs->get(), std::vector<fs::path>{"/wow/Logs"});
    EXPECT_EQ(allowed, std::vector<fs::path>{recordings});
    // Comparing whole vectors also shows that the callback ran exactly once.
    EXPECT_EQ(autostart, std::vector<bool>{true});
    EXPECT_EQ(autostart_in_file, std::vector<bool>{true}) << "the entry is set after the file was written";
    EXPECT_EQ(json::parse(call("get_settings").json)["upload_speed_limit_kbps"], 300);
}

// A save that is refused, or whose file cannot be written, changes nothing in the running
// program either: the speed limit, the tray flag, the autostart entry, the file scope and the
// watched folders stay as they were.
TEST_F(SettingsCommands, AFailedSaveChangesNothing) {
    json view = json::parse(call("get_settings").json);
    view["hide_to_tray"] = false;
    view["autostart"] = true;
    view["upload_speed_limit_kbps"] = 300;
    view["games"] = json::array({{{"version", "retail"}, {"log_dir", "/wow/Logs"}, {"enabled", true}}});
    struct Case {
        const char* name;
        std::function<void(json&)> prepare;
        const char* error_part;
    };
    // The two cases fail at different stages: the first is turned down because of its recordings
    // folder, the second gets as far as creating the folder for the config file.
    const std::vector<Case> cases = {
        {"refused folder", [](json& v) { v["recordings_dir"] = "/etc"; }, "Systemordner"},
        {"data folder that is a file",
         [&](json&) {
             // A regular file in place of the folder makes its creation fail even for root, which
             // removed write permissions would not do. The file stays there, so a case added after
             // this one would meet the same failure.
             fs::remove_all(dir / "data");
             std::ofstream(dir / "data") << "not a folder";
         },
         "cannot create"},
    };
    for (const auto& c : cases) {
        // Starts from a fresh copy, or the refused /etc of the first case would carry over and
        // hide the write error of the second.
        json v = view;
        c.prepare(v);
        Reply r = call("save_settings", {{"settings", v}});
        ASSERT_EQ(r.kind, Reply::Kind::Error) << c.name;
        EXPECT_NE(r.json.find(c.error_part), std::string::npos) << c.name << ": " << r.json;
        // These are the values from SetUp, while the view asked for false, 300, autostart on and
        // one watched folder.
        EXPECT_TRUE(st->hide_to_tray->load()) << c.name;
        EXPECT_EQ(st->upload_speed_limit->load(), 0u) << c.name;
        EXPECT_TRUE(autostart.empty()) << c.name;
        EXPECT_TRUE(allowed.empty()) << c.name;
        EXPECT_TRUE(st->log_dirs->get().empty()) << c.name;
    }
}

// What a file holds and loads is saved back unchanged, also values the page would not write
// itself: times as "7:05" or with blanks, weekdays beyond Sunday, control characters.
TEST_F(SettingsCommands, WhatLoadsSavesUnchanged) {
    fs::create_directories(config().parent_path());
    std::ofstream(config()) << "language = \"de\\u0007\"\n[recorder]\nupload_quiet_enabled = true\n"
                               "[[recorder.upload_quiet_windows]]\nlabel = \"Nacht\"\nstart = \" 7:05\"\n"
                               "end = \"23:30 \"\ndays = [7, 255]\n";
    json view = json::parse(call("get_settings").json);
    EXPECT_EQ(view["upload_quiet_windows"][0]["start"], " 7:05");
    Reply saved = call("save_settings", {{"settings", view}});
    ASSERT_TRUE(saved.is_ok()) << saved.json;
    const auto cfg = stored();
    EXPECT_EQ(cfg.language, "de\a");
    // Nothing is trimmed, padded or clamped on the way: " 7:05" keeps its leading blank, "23:30 "
    // its trailing one, and the days stay 7 and 255.
    EXPECT_EQ(cfg.recorder.upload_quiet_windows,
              (std::vector<settings::UploadQuietWindow>{{"Nacht", " 7:05", "23:30 ", {7, 255}}}));
}

TEST_F(SettingsCommands, SaveRefusesBadArgumentsBeforeWritingAnything) {
    json view = json::parse(call("get_settings").json);
    json missing = view;
    missing.erase("games");
    // The first two texts are given in full. The last stops after the colon, so the wording of the
    // type error is left open.
    const std::vector<std::pair<json, std::string>> cases = {
        {json::object(),
         "invalid args `settings` for command `save_settings`: command save_settings missing required key settings"},
        {{{"settings", missing}}, "invalid args `settings` for command `save_settings`: missing field `games`"},
        {{{"settings", 5}}, "invalid args `settings` for command `save_settings`: "},
    };
    for (const auto& [args, message] : cases) {
        Reply r = call("save_settings", args);
        EXPECT_EQ(r.kind, Reply::Kind::Error);
        // Parsing removes the JSON quotes. rfind with position 0 can match just at the start, so
        // this is a prefix test that gives npos on a mismatch.
        EXPECT_EQ(json::parse(r.json).get<std::string>().rfind(message, 0), 0u) << r.json;
    }
    // get_settings ran above as well, so this also shows that reading the settings creates no
    // file.
    EXPECT_FALSE(fs::exists(config()));
    EXPECT_TRUE(allowed.empty());
    // The complete view is sent this time, so the arguments are not the reason for the error.
    managed = false;
    EXPECT_EQ(call("save_settings", {{"settings", view}}).json, R"("state not managed: korvalen::state::AppState")");
}

}  // namespace
}  // namespace korvalen::commands
