#include "commands/settings/settings_commands.hpp"

#include "combatlog/tailer/shared.hpp"
#include "commands/registry/registry.hpp"
#include "settings/settings.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <unistd.h>

namespace korvalen::commands {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

class SettingsCommands : public ::testing::Test {
protected:
    void SetUp() override {
        dir = fs::temp_directory_path() / ("korvalen-cmd-" + std::to_string(::getpid()) + "-" +
                                          ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir);
        fs::create_directories(dir);
        st = std::make_shared<state::AppState>();
        st->hide_to_tray = std::make_shared<state::Flag>(true);
        st->upload_speed_limit = std::make_shared<std::atomic<std::uint32_t>>(0);
        st->log_dirs = std::make_shared<combatlog::WatchedFolders>();
        st->local_player = std::make_shared<combatlog::LocalPlayerSlot>();
        register_settings_commands(registry, {dir / "config.toml", [this] { return managed ? st : nullptr; },
                                              [this](const fs::path& p) { allowed.push_back(p); },
                                              [this](bool on) { autostart.push_back(on); }});
    }
    void TearDown() override { fs::remove_all(dir); }
    Reply call(const std::string& name, const json& args = json::object()) {
        return registry.invoke(name, args.dump(), {name});
    }
    settings::AppConfig stored() { return settings::load_config(dir / "config.toml"); }

    fs::path dir;
    CommandRegistry registry;
    std::shared_ptr<state::AppState> st;
    bool managed = true;
    std::vector<fs::path> allowed;
    std::vector<bool> autostart;
};

TEST_F(SettingsCommands, SaveWritesTheFileAndPushesTheLiveValues) {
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
    EXPECT_EQ(cfg.recorder.upload_speed_limit_kbps, 300u);
    EXPECT_EQ(cfg.recordings_dir, recordings);
    EXPECT_FALSE(st->hide_to_tray->load());
    EXPECT_EQ(st->upload_speed_limit->load(), 300u);
    EXPECT_EQ(st->log_dirs->get(), std::vector<fs::path>{"/wow/Logs"});
    EXPECT_EQ(allowed, std::vector<fs::path>{recordings});
    EXPECT_EQ(autostart, std::vector<bool>{true});
    EXPECT_EQ(json::parse(call("get_settings").json)["upload_speed_limit_kbps"], 300);
}

TEST_F(SettingsCommands, SaveRefusesBadArgumentsBeforeWritingAnything) {
    json view = json::parse(call("get_settings").json);
    json missing = view;
    missing.erase("games");
    const std::vector<std::pair<json, std::string>> cases = {
        {json::object(), "invalid args `settings` for command `save_settings`: command save_settings missing required key settings"},
        {{{"settings", missing}}, "invalid args `settings` for command `save_settings`: missing field `games`"},
        {{{"settings", 5}}, "invalid args `settings` for command `save_settings`: "},
    };
    for (const auto& [args, message] : cases) {
        Reply r = call("save_settings", args);
        EXPECT_EQ(r.kind, Reply::Kind::Error);
        EXPECT_EQ(json::parse(r.json).get<std::string>().rfind(message, 0), 0u) << r.json;
    }
    EXPECT_FALSE(fs::exists(dir / "config.toml"));
    EXPECT_TRUE(allowed.empty());
    managed = false;
    EXPECT_EQ(call("save_settings", {{"settings", view}}).json, R"("state not managed: korvalen::state::AppState")");
}

TEST_F(SettingsCommands, IdentityFollowsTheLivePlayerAndTheStoredValue) {
    EXPECT_EQ(call("get_identity").json, "null");

    ASSERT_TRUE(call("set_identity", {{"name", "  Jaina  "}}).is_ok());
    EXPECT_EQ(st->local_player->get()->name, "Jaina");
    ASSERT_TRUE(stored().identity);
    EXPECT_EQ(stored().identity->name, "Jaina");
    EXPECT_EQ(stored().identity->guid, "");
    EXPECT_EQ(json::parse(call("get_identity").json)["name"], "Jaina");

    // The tailer detected a player: get_identity stores it and returns it.
    st->local_player->set(settings::Identity{"Thrall", std::string("Draenor"), "Player-1-2"});
    json got = json::parse(call("get_identity").json);
    EXPECT_EQ(got["name"], "Thrall");
    EXPECT_EQ(got["realm"], "Draenor");
    EXPECT_EQ(stored().identity->guid, "Player-1-2");

    ASSERT_TRUE(call("set_identity", {{"name", "   "}}).is_ok());
    EXPECT_FALSE(st->local_player->get());
    EXPECT_FALSE(stored().identity);
    EXPECT_EQ(call("get_identity").json, "null");

    EXPECT_EQ(call("set_identity", {{"name", 5}}).kind, Reply::Kind::Error);
    EXPECT_EQ(call("set_identity").kind, Reply::Kind::Error);
}

}  // namespace
}  // namespace korvalen::commands
