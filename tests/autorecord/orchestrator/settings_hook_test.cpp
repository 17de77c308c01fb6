// A settings save hands the new recording rules and storage cap to the running orchestrator.
#include "autorecord/planner/auto_plan.hpp"
#include "combatlog/tailer/shared.hpp"
#include "commands/registry/registry.hpp"
#include "commands/settings/settings_commands.hpp"
#include "settings/settings.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <random>

using namespace korvalen;
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Saving goes through the command registry, so the test covers the way from the command's JSON to
// the shared update slot that it then empties with take(). The random suffix on the directory
// gives each run its own config.toml.
TEST(SettingsHook, SaveSettingsPushesRulesAndCap) {
    const fs::path dir = fs::temp_directory_path() / ("korvalen-orch-hook-" + std::to_string(std::random_device{}()));
    fs::create_directories(dir);
    auto st = std::make_shared<state::AppState>();
    st->hide_to_tray = std::make_shared<state::Flag>(false);
    st->upload_speed_limit = std::make_shared<std::atomic<std::uint32_t>>(0);
    st->log_dirs = std::make_shared<combatlog::WatchedFolders>();
    st->local_player = std::make_shared<combatlog::LocalPlayerSlot>();
    st->recorder_settings_updates = std::make_shared<state::RecorderSettingsUpdates>();
    commands::CommandRegistry registry;
    commands::register_settings_commands(registry, {dir / "config.toml", [st] { return st; }, {}, {}});

    // Reads the full settings view first and changes three fields in it, so save_settings receives
    // a complete object and not a partial one.
    json view = json::parse(registry.invoke("get_settings", "{}", {"get_settings"}).json);
    view["record_raid"] = false;
    view["raid_overrun_secs"] = 3;
    view["storage_cap_gb"] = 7;
    auto saved = registry.invoke("save_settings", json{{"settings", view}}.dump(), {"save_settings"});
    ASSERT_TRUE(saved.is_ok()) << saved.json;

    auto pushed = st->recorder_settings_updates->take();
    // Must hold before the lines below dereference the update.
    ASSERT_TRUE(pushed);
    EXPECT_EQ(pushed->storage_cap_gb, 7u);
    // Turns the pushed config into planner rules, which shows that the saved values survive the
    // conversion too: raid recording off and a 3 second overrun.
    auto rules = autorecord::make_recording_rules(*pushed, {});
    EXPECT_FALSE(rules.record_raid);
    EXPECT_EQ(rules.raid_overrun_secs, 3u);
    EXPECT_FALSE(st->recorder_settings_updates->take());  // taken once
    fs::remove_all(dir);
}

}  // namespace
