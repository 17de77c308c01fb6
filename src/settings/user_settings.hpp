// The settings view exchanged with the front end (`get_settings` / `save_settings`), the JSON
// forms of the settings records, and the command argument records the front end sends
// (`AudioTrackInput`, `RelinkPair`, the cover-slot list of `update_preview_cover_slots`).
//
// Reading is strict and returns the serializer-style message on failure; the command layer puts
// `invalid_args_message(arg, command, …)` around it:
//
//   auto r = read_user_settings(args["settings"]);
//   if (!r.ok()) return invalid_args_message("settings", "save_settings", r.error);
//   auto saved = update_config_checked([&](AppConfig& c) { return apply_user_settings(c, *r.value); });
//   if (!saved.ok()) return saved.error;  // e.g. the recordings folder was refused
#pragma once

#include "core/audio_track_input.hpp"
#include "settings/records.hpp"

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvalen::settings {

template <class T>
struct [[nodiscard]] ReadResult {
    std::optional<T> value;
    std::string error;  // the reader's message when value is none
    bool ok() const { return value.has_value(); }
};

// The flat settings view: the top-level keys of AppConfig and the RecorderConfig keys the
// settings page edits, 54 keys in this order (the JSON order and the array form's positions).
// After them, the audio keys the page also edits (object form only; absent = keep the stored
// value): without them the page's microphone and volume controls were silently dropped.
struct UserSettings {
    std::vector<GameInstall> games;
    std::string recordings_dir;
    std::string recorder_backend = "wgc";
    std::string language;
    bool autostart = false;
    bool hide_to_tray = true;
    bool start_minimized = false;
    bool auto_update = true;
    std::uint32_t output_width = 1920;
    std::uint32_t output_height = 1080;
    std::uint32_t fps = 60;
    std::string quality = "high";
    std::string region = "eu";
    std::uint32_t lead_in_secs = 5;
    std::uint32_t storage_cap_gb = 0;
    bool record_raid = true;
    bool raid_lfr = true;
    bool raid_normal = true;
    bool raid_heroic = true;
    bool raid_mythic = true;
    bool raid_legacy = false;
    std::uint32_t raid_overrun_secs = 8;
    bool record_mplus = true;
    std::uint32_t mplus_min_level = 0;
    std::uint32_t mplus_overrun_secs = 8;
    bool record_pvp = false;
    bool pvp_arena = true;
    bool pvp_solo_shuffle = true;
    bool pvp_skirmish = true;
    bool pvp_battleground = true;
    std::uint32_t pvp_overrun_secs = 8;
    bool record_desktop = true;
    bool record_mic = false;
    std::vector<std::string> audio_apps;
    float mic_gate_db = -40.0f;
    bool overlay_enabled = false;
    bool overlay_show_timer = true;
    bool overlay_show_boss = true;
    std::vector<CoverSlot> cover_slots;
    RecorderMode record_mode = RecorderMode::Auto;
    std::string encoder = "auto";
    bool metrics_logging = false;
    bool auto_upload_raid = false;
    RaidDiffConfigs auto_upload_raid_config;
    bool auto_upload_mplus = false;
    std::uint32_t auto_upload_mplus_min_level = 0;
    bool auto_upload_mplus_timed_only = false;
    bool auto_upload_pvp = false;
    std::uint32_t auto_upload_min_duration_secs = 0;
    std::uint32_t upload_speed_limit_kbps = 0;
    std::optional<std::int64_t> auto_upload_mplus_guild_id;
    std::optional<std::int64_t> auto_upload_pvp_guild_id;
    bool upload_quiet_enabled = false;
    std::vector<UploadQuietWindow> upload_quiet_windows;

    // Object form only, after the 54 keys. Outer none: the key was not sent.
    std::optional<std::optional<std::string>> mic_device_id;  // inner none: JSON null
    std::optional<float> mic_volume;
    std::optional<float> desktop_volume;

    static constexpr std::size_t kFieldCount = 54;
    // 1..54 for the view's keys in declaration order, 0 for any other text (exact comparison).
    static std::size_t field_of_key(std::string_view key);

    friend bool operator==(const UserSettings&, const UserSettings&) = default;
};

// The view of `cfg` (recordings_dir as text, invalid UTF-8 replaced by U+FFFD). Cannot fail.
UserSettings user_settings_from_config(const AppConfig& cfg);

// The compact JSON object of `get_settings`: the 54 keys in order, then mic_device_id,
// mic_volume and desktop_volume; absent optionals as null; non-finite floats as null.
nlohmann::ordered_json user_settings_to_json(const UserSettings& view);

// Reads the `settings` argument of `save_settings`: an object (keys visited in ascending byte
// order, unknown keys ignored, 49 keys required) or an array of the 54 values.
ReadResult<UserSettings> read_user_settings(const nlohmann::json& settings);

// Writes the view into `cfg` (keys the view does not carry keep their values), clamping unusable
// values with a WARN. Refuses, leaving `cfg` unchanged, a recordings folder that
// `check_recordings_dir` refuses; returns that reason, else an empty text.
std::string apply_user_settings(AppConfig& cfg, const UserSettings& view);

// "invalid args `settings` for command `save_settings`: " followed by `message`.
std::string invalid_args_message(std::string_view arg, std::string_view command, std::string_view message);

// JSON forms of the records (keys in declaration order; absent optionals as null).
nlohmann::ordered_json to_json(const CoverFill& fill);
nlohmann::ordered_json to_json(const CoverSlot& slot);
nlohmann::ordered_json to_json(const RaidDiffConfig& rule);
nlohmann::ordered_json to_json(const RaidDiffConfigs& rules);
nlohmann::ordered_json to_json(const UploadQuietWindow& window);
nlohmann::ordered_json to_json(const GameInstall& game);
nlohmann::ordered_json to_json(const Identity& identity);
nlohmann::ordered_json to_json(RecorderMode mode);

// JSON readers of single records and of the cover-slot list (`update_preview_cover_slots`).
ReadResult<CoverSlot> read_cover_slot_json(const nlohmann::json& v);
ReadResult<std::vector<CoverSlot>> read_cover_slots_json(const nlohmann::json& v);
ReadResult<RecorderMode> read_recorder_mode_json(const nlohmann::json& v);
ReadResult<RaidDiffConfigs> read_raid_diff_configs_json(const nlohmann::json& v);
ReadResult<GameInstall> read_game_install_json(const nlohmann::json& v);
ReadResult<UploadQuietWindow> read_upload_quiet_window_json(const nlohmann::json& v);

// One sound source of a clip or an export: the cut's own input type, read here from the
// commands' arguments and handed to the cut unchanged.
using AudioTrackInput = core::AudioTrackInput;

// A local recording id and the id of its copy on the cloud service.
struct RelinkPair {
    std::string local_id;
    std::string cloud_id;

    friend bool operator==(const RelinkPair&, const RelinkPair&) = default;
};

// Lists of the arguments `audioTracks` (create_clip, export_video) and `pairs`
// (cloud_relink_recordings), element by element; the first failing element fails the list.
ReadResult<std::vector<AudioTrackInput>> read_audio_track_inputs(const nlohmann::json& v);
ReadResult<std::vector<RelinkPair>> read_relink_pairs(const nlohmann::json& v);
ReadResult<AudioTrackInput> read_audio_track_input(const nlohmann::json& v);
ReadResult<RelinkPair> read_relink_pair(const nlohmann::json& v);

}  // namespace korvalen::settings
