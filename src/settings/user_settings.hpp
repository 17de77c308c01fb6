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
//   if (!saved.ok()) return saved.error().message;  // e.g. the recordings folder was refused
#pragma once

#include "core/audio_track_input.hpp"
#include "settings/fields.hpp"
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
// settings page edits, 54 keys in the view's order (the JSON order and the array form's
// positions), then the audio keys the page also edits (object form only; absent = keep the stored
// value). Which keys these are, their order and which of them must be sent is declared with the
// keys themselves (fields.hpp); the view holds their values where the settings keep them.
struct UserSettings {
    // The view's values; keys the view does not carry stay at their defaults. Paths hold text
    // (invalid UTF-8 replaced by U+FFFD).
    AppConfig values;
    // The keep-if-absent keys that were sent: bit n-1 for view position n.
    std::uint64_t sent = 0;

    RecorderConfig& recorder() { return values.recorder; }
    const RecorderConfig& recorder() const { return values.recorder; }

    static constexpr std::size_t kFieldCount = kViewPositionalKeys;
    // 1..54 for the positional keys in view order, 0 for any other text (exact comparison).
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
// values with a WARN. Refuses, leaving `cfg` unchanged, a view that breaks a limit declared with
// its keys (fields.hpp: a new recordings folder `check_recordings_dir` refuses, over-long texts
// or texts with a NUL byte, too many list entries) with the reason for the first one in view
// order (Refused). The settings file's reader applies the same limits, so the view of any file
// that loads is accepted.
core::Result<void> apply_user_settings(AppConfig& cfg, const UserSettings& view);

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
