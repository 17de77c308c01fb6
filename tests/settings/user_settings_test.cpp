// The settings view: built from the settings, written as JSON, read back strictly with the
// serializer-style messages, and written into the settings again.
#include "settings/user_settings.hpp"

#include "settings/settings.hpp"
#include "settings/settings_files.hpp"
#include "support/result_matchers.hpp"
#include "util/log.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>

using namespace korvalen::settings;
using korvalen::core::Errc;
using korvalen::test::FailsWith;
using nlohmann::json;
using ::testing::_;
using ::testing::HasSubstr;

namespace {

json base_json() {
    setenv("USERPROFILE", "/win/u", 1);
    return json::parse(user_settings_to_json(user_settings_from_config(default_app_config())).dump());
}

std::string read_error(const json& j) {
    auto r = read_user_settings(j);
    return r.ok() ? std::string("<ok>") : r.error;
}

AppConfig rich_config() {
    AppConfig c = default_app_config();
    c.games = {{"retail", "/g/Logs", true}};
    c.recordings_dir = "/data/Rec";
    c.language = "en";
    c.identity = Identity{"N", std::nullopt, "Player-1"};
    c.backend.settings["base_url"] = "https://b";
    c.recorder.auth_token = "tok";
    c.recorder.client_id = "cid";
    c.recorder.audio_apps = {"Discord.exe"};
    c.recorder.auto_upload_pvp_guild_id = -5;
    c.recorder.auto_upload_raid_config.mythic = {false, 3, true, false};
    c.recorder.upload_quiet_enabled = true;
    c.recorder.upload_quiet_windows = {{"n", "23:00", "06:00", {0, 6}}};
    c.recorder.cover_slots.push_back({"x", true, 1, 2, 3, 4, CoverFill::image("/c/a.png"), false});
    c.recorder.cover_slots.push_back({"y", false, 1, 2, 3, 4, CoverFill::blur(12), false});
    c.recorder.record_mode = RecorderMode::CpuCompatibility;
    c.recorder.mic_device_id = "alsa_input.usb";
    c.recorder.mic_volume = 0.25f;
    c.recorder.desktop_volume = 0.75f;
    return c;
}

}  // namespace

TEST(UserSettingsView, DefaultViewAndWhatItNeverCarries) {
    const json j = base_json();
    EXPECT_EQ(j["recordings_dir"], "/win/u/Videos/Korvalen");
    EXPECT_EQ(j["recorder_backend"], "wgc");
    EXPECT_EQ(j["hide_to_tray"], true);
    EXPECT_TRUE(j["auto_upload_mplus_guild_id"].is_null());
    EXPECT_TRUE(j["auto_upload_pvp_guild_id"].is_null());
    EXPECT_EQ(j["upload_quiet_windows"], json::array());
    EXPECT_EQ(j["record_mode"], "auto");
    const auto text = user_settings_to_json(user_settings_from_config(rich_config())).dump();
    for (const char* secret : {"auth_token", "client_id", "\"backend\"", "wow_log_dir", "identity", "tok", "base_url"})
        EXPECT_EQ(text.find(secret), std::string::npos) << secret;
    // Keys in declaration order: the 54 of the view, then the three audio keys.
    const auto ordered = user_settings_to_json(UserSettings{});
    std::size_t i = 0;
    for (const auto& [k, v] : ordered.items()) {
        ++i;
        if (i <= UserSettings::kFieldCount)
            EXPECT_EQ(UserSettings::field_of_key(k), i) << k;
        else
            EXPECT_EQ(UserSettings::field_of_key(k), 0u) << k;
    }
    EXPECT_EQ(i, UserSettings::kFieldCount + 3);
    EXPECT_EQ(UserSettings::field_of_key("FPS"), 0u);
}

// The page binds to this order; the positions in the field tables must keep giving it.
TEST(UserSettingsView, KeysInThePagesOrder) {
    const std::vector<std::string> expected = {
        "games", "recordings_dir", "recorder_backend", "language", "autostart", "hide_to_tray", "start_minimized",
        "auto_update", "output_width", "output_height", "fps", "quality", "region", "lead_in_secs", "storage_cap_gb",
        "record_raid", "raid_lfr", "raid_normal", "raid_heroic", "raid_mythic", "raid_legacy", "raid_overrun_secs",
        "record_mplus", "mplus_min_level", "mplus_overrun_secs", "record_pvp", "pvp_arena", "pvp_solo_shuffle",
        "pvp_skirmish", "pvp_battleground", "pvp_overrun_secs", "record_desktop", "record_mic", "audio_apps",
        "mic_gate_db", "overlay_enabled", "overlay_show_timer", "overlay_show_boss", "cover_slots", "record_mode",
        "encoder", "metrics_logging", "auto_upload_raid", "auto_upload_raid_config", "auto_upload_mplus",
        "auto_upload_mplus_min_level", "auto_upload_mplus_timed_only", "auto_upload_pvp",
        "auto_upload_min_duration_secs", "upload_speed_limit_kbps", "auto_upload_mplus_guild_id",
        "auto_upload_pvp_guild_id", "upload_quiet_enabled", "upload_quiet_windows",
        // Object form only: the audio keys the page also edits.
        "mic_device_id", "mic_volume", "desktop_volume"};
    const auto view = user_settings_to_json(user_settings_from_config(rich_config()));
    std::vector<std::string> keys;
    for (const auto& [k, v] : view.items()) keys.push_back(k);
    EXPECT_EQ(keys, expected);
}

TEST(UserSettingsView, RoundTripsViewJsonViewAndConfigViewConfig) {
    const AppConfig cfg = rich_config();
    const UserSettings view = user_settings_from_config(cfg);
    auto back = read_user_settings(json::parse(user_settings_to_json(view).dump()));
    ASSERT_TRUE(back.ok()) << back.error;
    EXPECT_EQ(*back.value, view);
    AppConfig applied = default_app_config();
    applied.identity = cfg.identity;
    applied.backend = cfg.backend;
    applied.recorder.auth_token = cfg.recorder.auth_token;
    applied.recorder.client_id = cfg.recorder.client_id;
    ASSERT_TRUE(apply_user_settings(applied, *back.value));
    EXPECT_EQ(applied, cfg);
}

TEST(UserSettingsView, AudioKeysTheSettingsPageEditsAreKept) {
    AppConfig cfg = rich_config();
    json j = base_json();
    j["mic_device_id"] = nullptr;
    j["mic_volume"] = 0.5;
    j.erase("desktop_volume");  // not sent: the stored value stays
    auto r = read_user_settings(j);
    ASSERT_TRUE(r.ok()) << r.error;
    ASSERT_TRUE(apply_user_settings(cfg, *r.value));
    EXPECT_EQ(cfg.recorder.mic_device_id, std::nullopt);
    EXPECT_EQ(cfg.recorder.mic_volume, 0.5f);
    EXPECT_EQ(cfg.recorder.desktop_volume, 0.75f);
    j["mic_device_id"] = "dev";
    j["mic_volume"] = true;
    EXPECT_EQ(read_error(j), "invalid type: boolean `true`, expected f32");
}

TEST(UserSettingsView, OptionalKeysTakeTheirDefaultsNotTheStoredValues) {
    json j = json::parse(user_settings_to_json(user_settings_from_config(rich_config())).dump());
    for (const char* k :
         {"metrics_logging", "upload_quiet_enabled", "upload_quiet_windows", "auto_upload_mplus_guild_id",
          "auto_upload_pvp_guild_id", "mic_device_id", "mic_volume", "desktop_volume"})
        j.erase(k);
    auto r = read_user_settings(j);
    ASSERT_TRUE(r.ok()) << r.error;
    EXPECT_FALSE(r.value->recorder().metrics_logging);
    EXPECT_FALSE(r.value->recorder().upload_quiet_enabled);
    EXPECT_TRUE(r.value->recorder().upload_quiet_windows.empty());
    EXPECT_FALSE(r.value->recorder().auto_upload_mplus_guild_id);
    EXPECT_FALSE(r.value->recorder().auto_upload_pvp_guild_id);
    EXPECT_FALSE(r.value->recorder().mic_device_id);
}

TEST(UserSettingsView, ReadingErrors) {
    struct Case {
        const char* name;
        std::function<void(json&)> edit;
        const char* error;  // "<ok>" when it must read
    };
    const json slot = {{"id", "s"}, {"x_pct", 1}, {"y_pct", 2}, {"w_pct", 3}, {"h_pct", 4}};
    auto with_slot = [slot](std::function<void(json&)> f) {
        return [slot, f](json& j) {
            json s = slot;
            f(s);
            j["cover_slots"] = json::array({s});
        };
    };
    const std::vector<Case> cases = {
        {"empty object", [](json& j) { j = json::object(); }, "missing field `games`"},
        {"missing fps", [](json& j) { j.erase("fps"); }, "missing field `fps`"},
        {"FPS is not fps",
         [](json& j) {
             j.erase("fps");
             j["FPS"] = 60;
         },
         "missing field `fps`"},
        {"fps fraction", [](json& j) { j["fps"] = json::parse("60.0"); },
         "invalid type: floating point `60.0`, expected u32"},
        {"fps exponent", [](json& j) { j["fps"] = json::parse("6e1"); },
         "invalid type: floating point `60.0`, expected u32"},
        {"fps negative", [](json& j) { j["fps"] = -1; }, "invalid value: integer `-1`, expected u32"},
        {"fps too large", [](json& j) { j["fps"] = 4294967296; }, "invalid value: integer `4294967296`, expected u32"},
        {"fps text", [](json& j) { j["fps"] = "60"; }, "invalid type: string \"60\", expected u32"},
        {"fps null", [](json& j) { j["fps"] = nullptr; }, "invalid type: null, expected u32"},
        {"fps 0 and max read",
         [](json& j) {
             j["fps"] = 0;
             j["output_width"] = 4294967295u;
         },
         "<ok>"},
        {"autostart number", [](json& j) { j["autostart"] = 1; }, "invalid type: integer `1`, expected a boolean"},
        {"mic gate integer", [](json& j) { j["mic_gate_db"] = -40; }, "<ok>"},
        {"guild null",
         [](json& j) {
             j["auto_upload_mplus_guild_id"] = nullptr;
             j["auto_upload_pvp_guild_id"] = -5;
         },
         "<ok>"},
        {"guild too large", [](json& j) { j["auto_upload_mplus_guild_id"] = 9223372036854775808ull; },
         "invalid value: integer `9223372036854775808`, expected i64"},
        {"guild fraction", [](json& j) { j["auto_upload_mplus_guild_id"] = 1.5; },
         "invalid type: floating point `1.5`, expected i64"},
        {"optional key null", [](json& j) { j["metrics_logging"] = nullptr; },
         "invalid type: null, expected a boolean"},
        {"windows null", [](json& j) { j["upload_quiet_windows"] = nullptr; },
         "invalid type: null, expected a sequence"},
        {"mode unknown", [](json& j) { j["record_mode"] = "GPU"; },
         "unknown variant `GPU`, expected one of `auto`, `gpu_performance`, `cpu_compatibility`"},
        {"mode number", [](json& j) { j["record_mode"] = 1; }, "invalid type: integer `1`, expected string or map"},
        {"mode null", [](json& j) { j["record_mode"] = nullptr; }, "invalid type: null, expected string or map"},
        {"mode sequence", [](json& j) { j["record_mode"] = json::array(); },
         "invalid type: sequence, expected string or map"},
        {"mode empty map", [](json& j) { j["record_mode"] = json::object(); },
         "invalid value: map, expected map with a single key"},
        {"mode map with data",
         [](json& j) {
             j["record_mode"] = {{"auto", json::object()}};
         },
         "invalid type: map, expected unit"},
        {"mode map with null",
         [](json& j) {
             j["record_mode"] = {{"cpu_compatibility", nullptr}};
         },
         "<ok>"},
        {"games as map", [](json& j) { j["games"] = json::object(); }, "invalid type: map, expected a sequence"},
        {"audio app number",
         [](json& j) {
             j["audio_apps"] = {"a", 1};
         },
         "invalid type: integer `1`, expected a string"},
        {"raid rules text", [](json& j) { j["auto_upload_raid_config"] = "x"; },
         "invalid type: string \"x\", expected struct RaidDiffConfigs"},
        {"bad key sorted first wins",
         [](json& j) {
             j["autostart"] = "yes";
             j["audio_apps"] = 5;
         },
         "invalid type: integer `5`, expected a sequence"},
        {"bad key before missing key",
         [](json& j) {
             j["autostart"] = "yes";
             j.erase("games");
         },
         "invalid type: string \"yes\", expected a boolean"},
        {"texts unchecked",
         [](json& j) {
             j["encoder"] = "anything";
             j["quality"] = "";
         },
         "<ok>"},
        // Cover slots and fills.
        {"slot without id", with_slot([](json& s) { s.erase("id"); }), "missing field `id`"},
        {"slot without id and x", with_slot([](json& s) {
             s.erase("id");
             s.erase("x_pct");
         }),
         "missing field `id`"},
        {"slot without w and h", with_slot([](json& s) {
             s.erase("w_pct");
             s.erase("h_pct");
         }),
         "missing field `w_pct`"},
        {"slot percent text", with_slot([](json& s) { s["x_pct"] = "1"; }), "invalid type: string \"1\", expected f32"},
        {"slot percent null", with_slot([](json& s) { s["x_pct"] = nullptr; }), "invalid type: null, expected f32"},
        {"slot enabled number", with_slot([](json& s) { s["enabled"] = 1; }),
         "invalid type: integer `1`, expected a boolean"},
        {"slot id number", with_slot([](json& s) { s["id"] = 5; }), "invalid type: integer `5`, expected a string"},
        {"slot as number", [](json& j) { j["cover_slots"] = {5}; },
         "invalid type: integer `5`, expected struct CoverSlot"},
        {"slot array of 5", [](json& j) { j["cover_slots"] = json::parse(R"([["s", true, 1, 2, 3]])"); },
         "invalid length 5, expected struct CoverSlot with 8 elements"},
        {"slot array of 2", [](json& j) { j["cover_slots"] = json::parse(R"([["s", true]])"); },
         "invalid length 2, expected struct CoverSlot with 8 elements"},
        {"slot array of 0", [](json& j) { j["cover_slots"] = json::parse(R"([[]])"); },
         "invalid length 0, expected struct CoverSlot with 8 elements"},
        {"slot array of 9",
         [](json& j) { j["cover_slots"] = json::parse(R"([["s", true, 1, 2, 3, 4, {"type":"default"}, false, 1]])"); },
         "invalid length 9, expected fewer elements in array"},
        {"slot array of 6", [](json& j) { j["cover_slots"] = json::parse(R"([["s", true, 1, 2, 3, 4]])"); }, "<ok>"},
        {"fill tag case", with_slot([](json& s) {
             s["fill"] = {{"type", "Color"}};
         }),
         "unknown variant `Color`, expected one of `color`, `image`, `default`, `blur`"},
        {"fill without type", with_slot([](json& s) {
             s["fill"] = {{"r", 1}};
         }),
         "missing field `type`"},
        {"fill missing b", with_slot([](json& s) {
             s["fill"] = {{"type", "color"}, {"r", 255}, {"g", 0}};
         }),
         "missing field `b`"},
        {"fill r 256", with_slot([](json& s) {
             s["fill"] = {{"type", "color"}, {"r", 256}, {"g", 0}, {"b", 0}};
         }),
         "invalid value: integer `256`, expected u8"},
        {"fill r -1", with_slot([](json& s) {
             s["fill"] = {{"type", "color"}, {"r", -1}, {"g", 0}, {"b", 0}};
         }),
         "invalid value: integer `-1`, expected u8"},
        {"fill r 255.0",
         with_slot([](json& s) { s["fill"] = json::parse(R"({"type":"color","r":255.0,"g":0,"b":0})"); }),
         "invalid type: floating point `255.0`, expected u8"},
        {"fill as text", with_slot([](json& s) { s["fill"] = "default"; }),
         "invalid type: string \"default\", expected internally tagged enum CoverFill"},
        {"fill as number", with_slot([](json& s) { s["fill"] = 5; }),
         "invalid type: integer `5`, expected internally tagged enum CoverFill"},
        {"fill array too long", with_slot([](json& s) {
             s["fill"] = {"color", 1, 2, 3, 4};
         }),
         "invalid length 4, expected 3 elements in sequence"},
        {"fill array too short", with_slot([](json& s) {
             s["fill"] = {"color", 1, 2};
         }),
         "invalid length 2, expected struct variant CoverFill::Color with 3 elements"},
        {"image fill array short", with_slot([](json& s) { s["fill"] = {"image"}; }),
         "invalid length 0, expected struct variant CoverFill::Image with 1 element"},
        {"blur fill array long", with_slot([](json& s) {
             s["fill"] = {"blur", 1, 2};
         }),
         "invalid length 2, expected 1 element in sequence"},
        {"default fill array long", with_slot([](json& s) {
             s["fill"] = {"default", 1};
         }),
         "invalid length 1, expected 0 elements in sequence"},
        {"fill empty array", with_slot([](json& s) { s["fill"] = json::array(); }), "missing field `type`"},
        {"image path number", with_slot([](json& s) {
             s["fill"] = {{"type", "image"}, {"path", 5}};
         }),
         "invalid type: integer `5`, expected a string"},
        // Quiet windows, games, raid rules.
        {"window of 3 texts",
         [](json& j) {
             j["upload_quiet_windows"] = {{"Night", "23:00", "06:00"}};
         },
         "<ok>"},
        {"window of 2 texts", [](json& j) { j["upload_quiet_windows"] = json::parse(R"([["23:00", "06:00"]])"); },
         "invalid length 2, expected struct UploadQuietWindow with 4 elements"},
        {"window empty array", [](json& j) { j["upload_quiet_windows"] = json::parse("[[]]"); },
         "invalid length 1, expected struct UploadQuietWindow with 4 elements"},
        {"window day 300",
         [](json& j) {
             j["upload_quiet_windows"] = {{{"start", "1"}, {"end", "2"}, {"days", {300}}}};
         },
         "invalid value: integer `300`, expected u8"},
        {"window day 1.5",
         [](json& j) {
             j["upload_quiet_windows"] = {{{"start", "1"}, {"end", "2"}, {"days", {1.5}}}};
         },
         "invalid type: floating point `1.5`, expected u8"},
        {"window without end",
         [](json& j) {
             j["upload_quiet_windows"] = {{{"start", "1"}}};
         },
         "missing field `end`"},
        {"game as number", [](json& j) { j["games"] = {5}; }, "invalid type: integer `5`, expected struct GameInstall"},
        {"game without log_dir",
         [](json& j) {
             j["games"] = {{{"version", "retail"}}};
         },
         "missing field `log_dir`"},
        {"game log_dir number",
         [](json& j) {
             j["games"] = {{{"version", "retail"}, {"log_dir", 5}}};
         },
         "invalid type: integer `5`, expected path string"},
        {"game array of 4",
         [](json& j) {
             j["games"] = {{"retail", "/l", true, 1}};
         },
         "invalid length 4, expected fewer elements in array"},
        {"game array of 1", [](json& j) { j["games"] = {{"retail"}}; },
         "invalid length 1, expected struct GameInstall with 3 elements"},
        {"raid rule null",
         [](json& j) {
             j["auto_upload_raid_config"] = {{"lfr", nullptr}};
         },
         "invalid type: null, expected struct RaidDiffConfig"},
        {"raid guild null",
         [](json& j) {
             j["auto_upload_raid_config"] = {{"lfr", {{"guild_id", nullptr}}}};
         },
         "<ok>"},
        {"raid kills number",
         [](json& j) {
             j["auto_upload_raid_config"] = {{"lfr", {{"kills", 5}}}};
         },
         "invalid type: integer `5`, expected a boolean"},
        {"raid guild text",
         [](json& j) {
             j["auto_upload_raid_config"] = {{"lfr", {{"guild_id", "1"}}}};
         },
         "invalid type: string \"1\", expected i64"},
        {"raid five rules", [](json& j) { j["auto_upload_raid_config"] = json::parse("[[],[],[],[],[]]"); },
         "invalid length 5, expected fewer elements in array"},
        {"raid rule five values",
         [](json& j) {
             j["auto_upload_raid_config"] = {{"lfr", {true, nullptr, true, true, true}}};
         },
         "invalid length 5, expected fewer elements in array"},
        {"settings as text", [](json& j) { j = "x"; }, "invalid type: string \"x\", expected struct UserSettings"},
        {"settings null", [](json& j) { j = nullptr; }, "invalid type: null, expected struct UserSettings"},
    };
    for (const auto& c : cases) {
        json j = base_json();
        c.edit(j);
        EXPECT_EQ(read_error(j), c.error) << c.name;
    }
    EXPECT_EQ(invalid_args_message("settings", "save_settings", "missing field `games`"),
              "invalid args `settings` for command `save_settings`: missing field `games`");
}

TEST(UserSettingsView, ArrayForm) {
    json arr = json::array();
    const auto ordered = user_settings_to_json(user_settings_from_config(rich_config()));
    for (const auto& [k, v] : ordered.items())
        if (UserSettings::field_of_key(k) != 0) arr.push_back(json::parse(v.dump()));
    ASSERT_EQ(arr.size(), 54u);
    auto from_array = read_user_settings(arr);
    auto from_object = read_user_settings(json::parse(ordered.dump()));
    ASSERT_TRUE(from_array.ok()) << from_array.error;
    ASSERT_TRUE(from_object.ok());
    UserSettings expect = *from_object.value;
    // The audio keys are no part of the array form: they keep their defaults, and are not sent.
    expect.sent = 0;
    expect.recorder().mic_device_id.reset();
    expect.recorder().mic_volume = 1.0f;
    expect.recorder().desktop_volume = 1.0f;
    EXPECT_EQ(*from_array.value, expect);

    auto cut = [&](std::size_t n) {
        json a = json::array();
        for (std::size_t i = 0; i < n && i < arr.size(); ++i) a.push_back(arr[i]);
        while (a.size() < n) a.push_back(0);
        return read_error(a);
    };
    EXPECT_EQ(cut(53), "<ok>");
    EXPECT_EQ(cut(52), "<ok>");
    EXPECT_EQ(cut(51), "invalid length 51, expected struct UserSettings with 54 elements");
    EXPECT_EQ(cut(10), "invalid length 10, expected struct UserSettings with 54 elements");
    EXPECT_EQ(cut(41), "invalid length 42, expected struct UserSettings with 54 elements");
    EXPECT_EQ(cut(55), "invalid length 55, expected fewer elements in array");
    auto r53 = read_user_settings([&] {
        json a = arr;
        a.erase(53);
        return a;
    }());
    ASSERT_TRUE(r53.ok());
    EXPECT_TRUE(r53.value->recorder().upload_quiet_windows.empty());
}

TEST(UserSettingsView, SaveRefusesDangerousRecordingsFoldersAndClampsValues) {
    korvalen::settings::testing::TempDir dir;
    setenv("HOME", (dir / "home").c_str(), 1);
    AppConfig cfg = rich_config();
    const AppConfig before = cfg;
    for (std::string bad : {(dir / "home").string(), std::string("/"), data_dir().string()}) {
        json j = base_json();
        j["recordings_dir"] = bad;
        j["autostart"] = true;
        auto r = read_user_settings(j);
        ASSERT_TRUE(r.ok());
        EXPECT_THAT(apply_user_settings(cfg, *r.value), FailsWith(Errc::Refused, _)) << bad;
        EXPECT_EQ(cfg, before);
    }
    json j = base_json();
    j["fps"] = 0;
    j["output_width"] = 0;
    j["mic_gate_db"] = 1e39;  // beyond f32: infinity
    j["mic_volume"] = 1e6;
    j["cover_slots"] = json::parse(R"([{"id":"s","x_pct":1e39,"y_pct":-1e39,"w_pct":1,"h_pct":1}])");
    auto r = read_user_settings(j);
    ASSERT_TRUE(r.ok()) << r.error;
    EXPECT_TRUE(std::isinf(r.value->recorder().mic_gate_db));
    korvalen::log::Capture cap;
    ASSERT_TRUE(apply_user_settings(cfg, *r.value));
    EXPECT_EQ(cfg.recorder.fps, 1u);
    EXPECT_EQ(cfg.recorder.output_width, 16u);
    EXPECT_EQ(cfg.recorder.mic_gate_db, -40.0f);
    EXPECT_EQ(cfg.recorder.mic_volume, 4.0f);
    EXPECT_EQ(cfg.recorder.cover_slots.at(0).x_pct, 100.0f);
    EXPECT_EQ(cfg.recorder.cover_slots.at(0).y_pct, 0.0f);
    EXPECT_TRUE(cap.contains("settings view: fps"));
    // What is saved can always be shown and read back.
    const auto text = user_settings_to_json(user_settings_from_config(cfg)).dump();
    EXPECT_EQ(text.find("_pct\":null"), std::string::npos);
    EXPECT_EQ(text.find("mic_gate_db\":null"), std::string::npos);
    EXPECT_TRUE(read_user_settings(json::parse(text)).ok());
}

TEST(UserSettingsView, RefusedSaveLeavesTheFile) {
    korvalen::settings::testing::TempDir dir;
    setenv("KORVALEN_SECRET_STORE", "file", 1);
    setenv("HOME", (dir / "home").c_str(), 1);
    const auto path = dir / "config.toml";
    ASSERT_TRUE(save_config(rich_config(), path).ok());
    const std::string before = korvalen::settings::testing::read_file(path);
    json j = base_json();
    j["recordings_dir"] = (dir / "home").string();
    auto view = read_user_settings(j);
    ASSERT_TRUE(view.ok());
    auto r = update_config_checked([&](AppConfig& c) { return apply_user_settings(c, *view.value); }, path);
    // The change said no: a refusal, not a failed write.
    EXPECT_THAT(r, FailsWith(Errc::Refused, HasSubstr("persönliche Ordner")));
    EXPECT_EQ(korvalen::settings::testing::read_file(path), before);
    j["recordings_dir"] = (dir / "home" / "Videos").string();
    view = read_user_settings(j);
    ASSERT_TRUE(update_config_checked([&](AppConfig& c) { return apply_user_settings(c, *view.value); }, path).ok());
    EXPECT_EQ(load_config(path).recordings_dir, dir / "home" / "Videos");
    EXPECT_EQ(load_config(path).recorder.auth_token, "tok");  // keys the view does not carry are kept
}

TEST(UserSettingsView, NonFiniteValuesFromTheFileCanBeSavedBack) {
    korvalen::settings::testing::TempDir dir;
    setenv("KORVALEN_SECRET_STORE", "file", 1);
    korvalen::settings::testing::write_file(dir / "config.toml",
                                            "[recorder]\nmic_gate_db = nan\n[[recorder.cover_slots]]\nid = "
                                            "\"s\"\nx_pct = inf\ny_pct = nan\nw_pct = 1\nh_pct = 1\n");
    const AppConfig cfg = load_config(dir / "config.toml");
    const auto j = json::parse(user_settings_to_json(user_settings_from_config(cfg)).dump());
    auto r = read_user_settings(j);
    ASSERT_TRUE(r.ok()) << r.error;
    EXPECT_EQ(r.value->recorder().cover_slots.at(0).x_pct, 100.0f);
    EXPECT_EQ(r.value->recorder().mic_gate_db, -40.0f);
}

TEST(RecordJson, WrittenForms) {
    EXPECT_EQ(
        to_json(RaidDiffConfigs{}).dump(),
        R"({"lfr":{"enabled":true,"guild_id":null,"kills":true,"wipes":true},"normal":{"enabled":true,"guild_id":null,"kills":true,"wipes":true},"heroic":{"enabled":true,"guild_id":null,"kills":true,"wipes":true},"mythic":{"enabled":true,"guild_id":null,"kills":true,"wipes":true}})");
    EXPECT_EQ(to_json(Identity{"N", std::nullopt, "G"}).dump(), R"({"name":"N","realm":null,"guid":"G"})");
    EXPECT_EQ(
        to_json(CoverSlot{"s", true, NAN, 1, 2, 3, CoverFill::color(1, 2, 3), false}).dump(),
        R"({"id":"s","enabled":true,"x_pct":null,"y_pct":1.0,"w_pct":2.0,"h_pct":3.0,"fill":{"type":"color","r":1,"g":2,"b":3},"keep_aspect_ratio":false})");
    EXPECT_EQ(to_json(UploadQuietWindow{"", "1", "2", {}}).dump(), R"({"label":"","start":"1","end":"2","days":[]})");
    EXPECT_EQ(to_json(GameInstall{"retail", "/l", true}).dump(),
              R"({"version":"retail","log_dir":"/l","enabled":true})");
    EXPECT_EQ(to_json(RecorderMode::GpuPerformance).dump(), R"("gpu_performance")");
    EXPECT_EQ(
        to_json(CoverSlot{"s", true, 0.8f, 10.1f, -40, 1e-3f, CoverFill::default_cover(), false}).dump(),
        R"({"id":"s","enabled":true,"x_pct":0.8,"y_pct":10.1,"w_pct":-40.0,"h_pct":0.001,"fill":{"type":"default"},"keep_aspect_ratio":false})");
    for (const auto& s : {CoverSlot{"a", false, -10, 250, 0.8f, 1, CoverFill::image("/x"), true},
                          CoverSlot{"b", true, 0, 0, 1, 1, CoverFill::blur(0), false},
                          CoverSlot{"c", true, 0, 0, 1, 1, CoverFill::default_cover(), false}}) {
        auto r = read_cover_slot_json(json::parse(to_json(s).dump()));
        ASSERT_TRUE(r.ok()) << r.error;
        EXPECT_EQ(*r.value, s);
    }
}

TEST(CommandArgumentRecords, AudioTracksAndRelinkPairs) {
    struct TrackCase {
        const char* json_text;
        std::optional<AudioTrackInput> value;
        const char* error;
    };
    const std::vector<TrackCase> tracks = {
        {R"({"volume": 1})", AudioTrackInput{std::nullopt, 1.0f}, ""},
        {R"({"path": null, "volume": 0.35})", AudioTrackInput{std::nullopt, 0.35f}, ""},
        {R"({"path": "/a/mic.m4a", "volume": 2, "x": 1})", AudioTrackInput{"/a/mic.m4a", 2.0f}, ""},
        {R"({"volume": -1})", AudioTrackInput{std::nullopt, -1.0f}, ""},
        {R"({"volume": 1000})", AudioTrackInput{std::nullopt, 1000.0f}, ""},
        {R"({"path": "/a"})", std::nullopt, "missing field `volume`"},
        {R"({"path": 5, "volume": 1})", std::nullopt, "invalid type: integer `5`, expected a string"},
        {R"({"volume": true})", std::nullopt, "invalid type: boolean `true`, expected f32"},
        {R"({"volume": "1"})", std::nullopt, "invalid type: string \"1\", expected f32"},
        {R"([null, 1.5])", AudioTrackInput{std::nullopt, 1.5f}, ""},
        {R"(["/p", 0.5])", AudioTrackInput{"/p", 0.5f}, ""},
        {R"([])", std::nullopt, "invalid length 0, expected struct AudioTrackInput with 2 elements"},
        {R"([null])", std::nullopt, "invalid length 1, expected struct AudioTrackInput with 2 elements"},
        {R"([1.5])", std::nullopt, "invalid type: floating point `1.5`, expected a string"},
        {R"([null, 1, 2])", std::nullopt, "invalid length 3, expected fewer elements in array"},
        {R"(5)", std::nullopt, "invalid type: integer `5`, expected struct AudioTrackInput"},
    };
    for (const auto& c : tracks) {
        auto r = read_audio_track_input(json::parse(c.json_text));
        if (c.value) {
            ASSERT_TRUE(r.ok()) << c.json_text << ": " << r.error;
            EXPECT_EQ(*r.value, *c.value) << c.json_text;
        } else {
            EXPECT_EQ(r.error, c.error) << c.json_text;
        }
    }
    auto list = read_audio_track_inputs(json::parse(R"([{"volume":1},[null,2]])"));
    ASSERT_TRUE(list.ok());
    EXPECT_EQ(list.value->size(), 2u);
    EXPECT_EQ(read_audio_track_inputs(json::parse(R"([{"volume":1},{"path":"x"}])")).error, "missing field `volume`");
    EXPECT_EQ(read_audio_track_inputs(json::parse("{}")).error, "invalid type: map, expected a sequence");

    struct PairCase {
        const char* json_text;
        const char* error;  // empty: reads as a, b
    };
    const std::vector<PairCase> pairs = {
        {R"({"local_id": "a", "cloud_id": "b", "extra": 1})", ""},
        {R"(["a", "b"])", ""},
        {R"({"cloud_id": "b"})", "missing field `local_id`"},
        {R"({"local_id": "a"})", "missing field `cloud_id`"},
        {R"({})", "missing field `local_id`"},
        {R"({"local_id": 5, "cloud_id": "b"})", "invalid type: integer `5`, expected a string"},
        {R"([])", "invalid length 0, expected struct RelinkPair with 2 elements"},
        {R"(["a"])", "invalid length 1, expected struct RelinkPair with 2 elements"},
        {R"(["a", "b", "c"])", "invalid length 3, expected fewer elements in array"},
        {R"(true)", "invalid type: boolean `true`, expected struct RelinkPair"},
    };
    for (const auto& c : pairs) {
        auto r = read_relink_pair(json::parse(c.json_text));
        if (*c.error == '\0') {
            ASSERT_TRUE(r.ok()) << c.json_text << ": " << r.error;
            EXPECT_EQ(*r.value, (RelinkPair{"a", "b"}));
        } else {
            EXPECT_EQ(r.error, c.error) << c.json_text;
        }
    }
    EXPECT_EQ(invalid_args_message("pairs", "cloud_relink_recordings",
                                   read_relink_pairs(json::parse(R"([{"local_id":"a"}])")).error),
              "invalid args `pairs` for command `cloud_relink_recordings`: missing field `cloud_id`");
    EXPECT_EQ(read_cover_slots_json(json::parse(R"([{"x_pct":1,"y_pct":1,"w_pct":1,"h_pct":1}])")).error,
              "missing field `id`");
}
