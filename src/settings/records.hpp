// The settings records of config.toml, as plain values with their defaults.
//
// Their keys, the order of the keys in the file, in the settings view and in a record's
// positional (array) form, and what each key needs, are declared once in fields.hpp. Defaults given here are those a
// key takes when it is missing from a table that is present; the complete default settings come from
// `default_app_config` (settings.hpp), which differs in one place: it holds one built-in cover slot.
//
//   auto cfg = korvalen::settings::load_config(korvalen::settings::config_path());
//   if (cfg.recorder.record_mode == RecorderMode::CpuCompatibility) { ... }
#pragma once

#include "core/identity.hpp"

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvalen::settings {

// Where the video of a recording is processed. Written as its name.
enum class RecorderMode {
    Auto,              // "auto": the recording engine chooses
    GpuPerformance,    // "gpu_performance"
    CpuCompatibility,  // "cpu_compatibility"
};

// "auto", "gpu_performance" or "cpu_compatibility".
std::string_view recorder_mode_name(RecorderMode mode);
// The mode of an exact (case-sensitive) name, or none.
std::optional<RecorderMode> recorder_mode_from_name(std::string_view name);
// Every mode's name, in declaration order.
std::vector<std::string_view> recorder_mode_names();

// What covers a cover slot's rectangle: a tagged choice stored under the key "type". Only the
// fields of the chosen type are meaningful (and written); the others stay zero/empty.
struct CoverFill {
    enum class Type {
        Color,    // "color": r, g, b
        Image,    // "image": path
        Default,  // "default": the built-in cover picture
        Blur,     // "blur": radius
    };
    Type type = Type::Color;  // default fill: black colour
    std::uint8_t r = 0;
    std::uint8_t g = 0;
    std::uint8_t b = 0;
    std::string path;
    std::uint8_t radius = 0;

    static CoverFill color(std::uint8_t r, std::uint8_t g, std::uint8_t b);
    static CoverFill image(std::string path);
    static CoverFill default_cover();
    static CoverFill blur(std::uint8_t radius);

    // Compares the tag and the fields of that tag only.
    friend bool operator==(const CoverFill& a, const CoverFill& b);
};

// "color", "image", "default" or "blur".
std::string_view cover_fill_type_name(CoverFill::Type type);

// A rectangle of the frame, in percent, hidden in recordings and the preview.
struct CoverSlot {
    std::string id;  // required; a UUID text for slots the front end makes
    bool enabled = true;
    float x_pct = 0;  // required
    float y_pct = 0;  // required
    float w_pct = 0;  // required
    float h_pct = 0;  // required
    CoverFill fill;   // black colour when missing
    bool keep_aspect_ratio = false;

    friend bool operator==(const CoverSlot&, const CoverSlot&) = default;
};

// The one slot of the default settings: lower-left box with the built-in cover picture.
CoverSlot default_cover_slot();

// Automatic-upload rule of one raid difficulty.
struct RaidDiffConfig {
    bool enabled = true;
    std::optional<std::int64_t> guild_id;  // none: upload to no guild
    bool kills = true;
    bool wipes = true;

    friend bool operator==(const RaidDiffConfig&, const RaidDiffConfig&) = default;
};

// The four raid rules (`auto_upload_raid_config`).
struct RaidDiffConfigs {
    RaidDiffConfig lfr;
    RaidDiffConfig normal;
    RaidDiffConfig heroic;
    RaidDiffConfig mythic;

    friend bool operator==(const RaidDiffConfigs&, const RaidDiffConfigs&) = default;
};

// A daily window in which automatic uploads wait. Texts are stored unchecked; the front end
// interprets them ("H:MM"/"HH:MM", 24-hour local time; days 0 = Monday .. 6 = Sunday, empty =
// every day).
struct UploadQuietWindow {
    std::string label;
    std::string start;  // required
    std::string end;    // required
    std::vector<std::uint8_t> days;

    friend bool operator==(const UploadQuietWindow&, const UploadQuietWindow&) = default;
};

// One installed game flavour whose combat-log folder is watched.
struct GameInstall {
    std::string version;            // required: retail, classic_era, classic, ptr, beta, other, ...
    std::filesystem::path log_dir;  // required: the game's Logs folder (may be empty)
    bool enabled = true;

    friend bool operator==(const GameInstall&, const GameInstall&) = default;
};

// The storage back end built at start-up.
struct BackendConfig {
    std::string kind;                             // required: local, s3, bunny, selfhosted
    std::string local_root;                       // required: root of the local back end
    std::map<std::string, std::string> settings;  // e.g. base_url for selfhosted

    friend bool operator==(const BackendConfig&, const BackendConfig&) = default;
};

// The local player character (core::Identity): the [identity] table.
using core::Identity;

// Recording, recording-rule, upload, audio, overlay and account settings: the table [recorder].
// No ranges are part of the record itself; values that cannot be
// used (fps 0, 0x0 output, non-finite gains) are clamped once where they enter (load and the
// settings view), with a WARN, see `sanitize_recorder_config` (the ranges are in fields.hpp).
struct RecorderConfig {
    std::string backend = "wgc";         // capture back end (view: recorder_backend)
    std::uint32_t output_width = 1920;   // pixels
    std::uint32_t output_height = 1080;  // pixels
    std::uint32_t fps = 60;              // frames per second
    std::string quality = "high";        // lossless / high / medium / other (= low)
    std::string region = "eu";
    std::string auth_token;  // plain in memory, encrypted in the file
    // The stored text of a token that could not be decrypted (its key unreadable for now): not
    // in the file as a key of its own; a save writes it back as it was while `auth_token` stays
    // empty, so a passing key problem never loses the sign-in. Non-empty: signed out for that
    // reason.
    std::string auth_token_unreadable;
    std::uint64_t auth_token_id = 0;
    std::string client_id;  // installation id; start-up fills it
    std::optional<std::int64_t> auto_upload_mplus_guild_id;
    std::optional<std::int64_t> auto_upload_pvp_guild_id;
    std::uint32_t lead_in_secs = 5;
    std::uint32_t storage_cap_gb = 0;  // 0: no cap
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
    bool auto_upload_raid = false;
    RaidDiffConfigs auto_upload_raid_config;
    bool auto_upload_mplus = false;
    std::uint32_t auto_upload_mplus_min_level = 0;
    bool auto_upload_mplus_timed_only = false;
    bool auto_upload_pvp = false;
    std::uint32_t auto_upload_min_duration_secs = 0;
    std::uint32_t upload_speed_limit_kbps = 0;  // units of 1024 bytes/s; 0: no limit
    bool upload_quiet_enabled = false;
    std::vector<UploadQuietWindow> upload_quiet_windows;
    std::string upload_quiet_start;  // legacy; emptied by every load
    std::string upload_quiet_end;    // legacy; emptied by every load
    bool record_desktop = true;
    bool record_mic = false;
    std::vector<std::string> audio_apps;       // executable names whose sound gets a track
    float mic_gate_db = -40.0f;                // noise gate threshold, dB
    std::optional<std::string> mic_device_id;  // none/empty: default capture device
    float mic_volume = 1.0f;                   // linear gain
    float desktop_volume = 1.0f;               // linear gain
    bool overlay_enabled = false;
    bool overlay_show_timer = true;
    bool overlay_show_boss = true;
    std::vector<CoverSlot> cover_slots;  // empty when the key is missing
    RecorderMode record_mode = RecorderMode::Auto;
    std::string encoder = "auto";  // auto / cpu / hevc|h265 / av1 / other = h264
    bool metrics_logging = false;

    friend bool operator==(const RecorderConfig&, const RecorderConfig&) = default;
};

// The root of config.toml.
struct AppConfig {
    RecorderConfig recorder;
    BackendConfig backend;
    std::vector<GameInstall> games;
    std::optional<std::filesystem::path> wow_log_dir;  // legacy; none after every load
    std::filesystem::path recordings_dir;
    std::string language;  // "de", "en" or empty
    std::optional<Identity> identity;
    bool autostart = false;
    bool hide_to_tray = true;
    bool start_minimized = false;
    bool auto_update = true;

    friend bool operator==(const AppConfig&, const AppConfig&) = default;
};

}  // namespace korvalen::settings
