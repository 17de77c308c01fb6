#include "settings/user_settings.hpp"

#include "settings/internal/readers.hpp"
#include "settings/settings.hpp"
#include "util/log_text.hpp"
#include "util/strict_json.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace korvalen::settings {
namespace {

using detail::Field;
using detail::fail;
using detail::invalid_type;
using detail::ReadError;
using detail::RecordDef;
using detail::Source;
using detail::Value;
using Kind = Value::Kind;

#define US_FIELD(name, required, expr) \
    Field<UserSettings> { #name, required, [](const Value& v, UserSettings& r, Source s) { (void)s; r.name = expr; } }

const RecordDef<UserSettings>& view_def() {
    using detail::read_bool;
    using detail::read_f32;
    using detail::read_string;
    using detail::read_u32;
    static const RecordDef<UserSettings> def = [] {
        RecordDef<UserSettings> d{
            "UserSettings",
            {
                US_FIELD(games, true,
                         detail::read_list<GameInstall>(v, [s](const Value& e) { return detail::read_game_install(e, s); })),
                US_FIELD(recordings_dir, true, read_string(v)),
                US_FIELD(recorder_backend, true, read_string(v)),
                US_FIELD(language, true, read_string(v)),
                US_FIELD(autostart, true, read_bool(v)),
                US_FIELD(hide_to_tray, true, read_bool(v)),
                US_FIELD(start_minimized, true, read_bool(v)),
                US_FIELD(auto_update, true, read_bool(v)),
                US_FIELD(output_width, true, read_u32(v)),
                US_FIELD(output_height, true, read_u32(v)),
                US_FIELD(fps, true, read_u32(v)),
                US_FIELD(quality, true, read_string(v)),
                US_FIELD(region, true, read_string(v)),
                US_FIELD(lead_in_secs, true, read_u32(v)),
                US_FIELD(storage_cap_gb, true, read_u32(v)),
                US_FIELD(record_raid, true, read_bool(v)),
                US_FIELD(raid_lfr, true, read_bool(v)),
                US_FIELD(raid_normal, true, read_bool(v)),
                US_FIELD(raid_heroic, true, read_bool(v)),
                US_FIELD(raid_mythic, true, read_bool(v)),
                US_FIELD(raid_legacy, true, read_bool(v)),
                US_FIELD(raid_overrun_secs, true, read_u32(v)),
                US_FIELD(record_mplus, true, read_bool(v)),
                US_FIELD(mplus_min_level, true, read_u32(v)),
                US_FIELD(mplus_overrun_secs, true, read_u32(v)),
                US_FIELD(record_pvp, true, read_bool(v)),
                US_FIELD(pvp_arena, true, read_bool(v)),
                US_FIELD(pvp_solo_shuffle, true, read_bool(v)),
                US_FIELD(pvp_skirmish, true, read_bool(v)),
                US_FIELD(pvp_battleground, true, read_bool(v)),
                US_FIELD(pvp_overrun_secs, true, read_u32(v)),
                US_FIELD(record_desktop, true, read_bool(v)),
                US_FIELD(record_mic, true, read_bool(v)),
                US_FIELD(audio_apps, true, detail::read_strings(v)),
                US_FIELD(mic_gate_db, true, read_f32(v)),
                US_FIELD(overlay_enabled, true, read_bool(v)),
                US_FIELD(overlay_show_timer, true, read_bool(v)),
                US_FIELD(overlay_show_boss, true, read_bool(v)),
                US_FIELD(cover_slots, true,
                         detail::read_list<CoverSlot>(v, [s](const Value& e) { return detail::read_cover_slot(e, s); })),
                US_FIELD(record_mode, true, detail::read_recorder_mode(v, s)),
                US_FIELD(encoder, true, read_string(v)),
                US_FIELD(metrics_logging, false, read_bool(v)),
                US_FIELD(auto_upload_raid, true, read_bool(v)),
                US_FIELD(auto_upload_raid_config, true, detail::read_raid_diff_configs(v, s)),
                US_FIELD(auto_upload_mplus, true, read_bool(v)),
                US_FIELD(auto_upload_mplus_min_level, true, read_u32(v)),
                US_FIELD(auto_upload_mplus_timed_only, true, read_bool(v)),
                US_FIELD(auto_upload_pvp, true, read_bool(v)),
                US_FIELD(auto_upload_min_duration_secs, true, read_u32(v)),
                US_FIELD(upload_speed_limit_kbps, true, read_u32(v)),
                US_FIELD(auto_upload_mplus_guild_id, false, detail::read_opt_i64(v, s)),
                US_FIELD(auto_upload_pvp_guild_id, false, detail::read_opt_i64(v, s)),
                US_FIELD(upload_quiet_enabled, false, read_bool(v)),
                US_FIELD(upload_quiet_windows, false,
                         detail::read_list<UploadQuietWindow>(
                             v, [s](const Value& e) { return detail::read_upload_quiet_window(e, s); })),
                // Object form only.
                US_FIELD(mic_device_id, false,
                         v.kind() == Kind::Null ? std::optional<std::string>() : std::optional<std::string>(read_string(v))),
                US_FIELD(mic_volume, false, read_f32(v)),
                US_FIELD(desktop_volume, false, read_f32(v)),
            },
            UserSettings::kFieldCount};
        // In the array form the guild ids hold their place (null for none).
        d.fields[50].required_in_array = true;
        d.fields[51].required_in_array = true;
        return d;
    }();
    return def;
}

#undef US_FIELD

const RecordDef<RelinkPair>& relink_def() {
    static const RecordDef<RelinkPair> def{
        "RelinkPair",
        {
            Field<RelinkPair>{"local_id", true,
                              [](const Value& v, RelinkPair& r, Source) { r.local_id = detail::read_string(v); }},
            Field<RelinkPair>{"cloud_id", true,
                              [](const Value& v, RelinkPair& r, Source) { r.cloud_id = detail::read_string(v); }},
        }};
    return def;
}

std::optional<std::string> read_track_path(const Value& v) {
    if (v.kind() == Kind::Null) return std::nullopt;
    return detail::read_string(v);
}

AudioTrackInput read_track(const Value& v) {
    AudioTrackInput t;
    if (v.kind() == Kind::Table) {
        bool has_volume = false;
        v.for_each_entry([&](const std::string& k, const Value& e) {
            if (k == "path") t.path = read_track_path(e);
            else if (k == "volume") {
                t.volume = detail::read_f32(e);
                has_volume = true;
            }
        });
        if (!has_volume) fail(v, "missing field `volume`");
        return t;
    }
    if (v.kind() == Kind::Array) {
        const std::size_t n = v.size();
        auto too_short = [&] {
            fail(v, "invalid length " + std::to_string(n) + ", expected struct AudioTrackInput with 2 elements");
        };
        if (n == 0) too_short();
        t.path = read_track_path(v.at(0));
        if (n == 1) too_short();
        t.volume = detail::read_f32(v.at(1));
        if (n > 2) fail(v, "invalid length " + std::to_string(n) + ", expected fewer elements in array");
        return t;
    }
    fail(v, invalid_type(v, "struct AudioTrackInput"));
}

template <class T, class F>
ReadResult<T> guarded(F&& fn) {
    ReadResult<T> r;
    try {
        r.value = fn();
    } catch (const ReadError& e) {
        r.error = e.message;
    }
    return r;
}

// A 32-bit float as the shortest decimal that reads back to it (0.8f as 0.8, not as the widened
// 0.800000011920929), so the page shows what the user typed.
nlohmann::ordered_json f32_json(float f) {
    if (!std::isfinite(f)) return nullptr;
    return std::strtod(fmt::format("{}", f).c_str(), nullptr);
}

template <class T>
nlohmann::ordered_json opt_json(const std::optional<T>& v) {
    if (!v) return nullptr;
    return *v;
}

template <class T>
nlohmann::ordered_json list_json(const std::vector<T>& items) {
    auto a = nlohmann::ordered_json::array();
    for (const auto& i : items) a.push_back(to_json(i));
    return a;
}

std::string lossy(const std::filesystem::path& p) { return strict_json::utf8_lossy(p.string()); }

}  // namespace

std::size_t UserSettings::field_of_key(std::string_view key) {
    const auto& fields = view_def().fields;
    for (std::size_t i = 0; i < kFieldCount; ++i)
        if (fields[i].name == key) return i + 1;
    return 0;
}

UserSettings user_settings_from_config(const AppConfig& c) {
    const RecorderConfig& r = c.recorder;
    UserSettings v;
    v.games = c.games;
    for (auto& g : v.games) g.log_dir = lossy(g.log_dir);
    v.recordings_dir = lossy(c.recordings_dir);
    v.recorder_backend = r.backend;
    v.language = c.language;
    v.autostart = c.autostart;
    v.hide_to_tray = c.hide_to_tray;
    v.start_minimized = c.start_minimized;
    v.auto_update = c.auto_update;
    v.output_width = r.output_width;
    v.output_height = r.output_height;
    v.fps = r.fps;
    v.quality = r.quality;
    v.region = r.region;
    v.lead_in_secs = r.lead_in_secs;
    v.storage_cap_gb = r.storage_cap_gb;
    v.record_raid = r.record_raid;
    v.raid_lfr = r.raid_lfr;
    v.raid_normal = r.raid_normal;
    v.raid_heroic = r.raid_heroic;
    v.raid_mythic = r.raid_mythic;
    v.raid_legacy = r.raid_legacy;
    v.raid_overrun_secs = r.raid_overrun_secs;
    v.record_mplus = r.record_mplus;
    v.mplus_min_level = r.mplus_min_level;
    v.mplus_overrun_secs = r.mplus_overrun_secs;
    v.record_pvp = r.record_pvp;
    v.pvp_arena = r.pvp_arena;
    v.pvp_solo_shuffle = r.pvp_solo_shuffle;
    v.pvp_skirmish = r.pvp_skirmish;
    v.pvp_battleground = r.pvp_battleground;
    v.pvp_overrun_secs = r.pvp_overrun_secs;
    v.record_desktop = r.record_desktop;
    v.record_mic = r.record_mic;
    v.audio_apps = r.audio_apps;
    v.mic_gate_db = r.mic_gate_db;
    v.overlay_enabled = r.overlay_enabled;
    v.overlay_show_timer = r.overlay_show_timer;
    v.overlay_show_boss = r.overlay_show_boss;
    v.cover_slots = r.cover_slots;
    v.record_mode = r.record_mode;
    v.encoder = r.encoder;
    v.metrics_logging = r.metrics_logging;
    v.auto_upload_raid = r.auto_upload_raid;
    v.auto_upload_raid_config = r.auto_upload_raid_config;
    v.auto_upload_mplus = r.auto_upload_mplus;
    v.auto_upload_mplus_min_level = r.auto_upload_mplus_min_level;
    v.auto_upload_mplus_timed_only = r.auto_upload_mplus_timed_only;
    v.auto_upload_pvp = r.auto_upload_pvp;
    v.auto_upload_min_duration_secs = r.auto_upload_min_duration_secs;
    v.upload_speed_limit_kbps = r.upload_speed_limit_kbps;
    v.auto_upload_mplus_guild_id = r.auto_upload_mplus_guild_id;
    v.auto_upload_pvp_guild_id = r.auto_upload_pvp_guild_id;
    v.upload_quiet_enabled = r.upload_quiet_enabled;
    v.upload_quiet_windows = r.upload_quiet_windows;
    v.mic_device_id = r.mic_device_id;
    v.mic_volume = r.mic_volume;
    v.desktop_volume = r.desktop_volume;
    return v;
}

nlohmann::ordered_json user_settings_to_json(const UserSettings& v) {
    nlohmann::ordered_json j;
    j["games"] = list_json(v.games);
    j["recordings_dir"] = v.recordings_dir;
    j["recorder_backend"] = v.recorder_backend;
    j["language"] = v.language;
    j["autostart"] = v.autostart;
    j["hide_to_tray"] = v.hide_to_tray;
    j["start_minimized"] = v.start_minimized;
    j["auto_update"] = v.auto_update;
    j["output_width"] = v.output_width;
    j["output_height"] = v.output_height;
    j["fps"] = v.fps;
    j["quality"] = v.quality;
    j["region"] = v.region;
    j["lead_in_secs"] = v.lead_in_secs;
    j["storage_cap_gb"] = v.storage_cap_gb;
    j["record_raid"] = v.record_raid;
    j["raid_lfr"] = v.raid_lfr;
    j["raid_normal"] = v.raid_normal;
    j["raid_heroic"] = v.raid_heroic;
    j["raid_mythic"] = v.raid_mythic;
    j["raid_legacy"] = v.raid_legacy;
    j["raid_overrun_secs"] = v.raid_overrun_secs;
    j["record_mplus"] = v.record_mplus;
    j["mplus_min_level"] = v.mplus_min_level;
    j["mplus_overrun_secs"] = v.mplus_overrun_secs;
    j["record_pvp"] = v.record_pvp;
    j["pvp_arena"] = v.pvp_arena;
    j["pvp_solo_shuffle"] = v.pvp_solo_shuffle;
    j["pvp_skirmish"] = v.pvp_skirmish;
    j["pvp_battleground"] = v.pvp_battleground;
    j["pvp_overrun_secs"] = v.pvp_overrun_secs;
    j["record_desktop"] = v.record_desktop;
    j["record_mic"] = v.record_mic;
    j["audio_apps"] = v.audio_apps;
    j["mic_gate_db"] = f32_json(v.mic_gate_db);
    j["overlay_enabled"] = v.overlay_enabled;
    j["overlay_show_timer"] = v.overlay_show_timer;
    j["overlay_show_boss"] = v.overlay_show_boss;
    j["cover_slots"] = list_json(v.cover_slots);
    j["record_mode"] = to_json(v.record_mode);
    j["encoder"] = v.encoder;
    j["metrics_logging"] = v.metrics_logging;
    j["auto_upload_raid"] = v.auto_upload_raid;
    j["auto_upload_raid_config"] = to_json(v.auto_upload_raid_config);
    j["auto_upload_mplus"] = v.auto_upload_mplus;
    j["auto_upload_mplus_min_level"] = v.auto_upload_mplus_min_level;
    j["auto_upload_mplus_timed_only"] = v.auto_upload_mplus_timed_only;
    j["auto_upload_pvp"] = v.auto_upload_pvp;
    j["auto_upload_min_duration_secs"] = v.auto_upload_min_duration_secs;
    j["upload_speed_limit_kbps"] = v.upload_speed_limit_kbps;
    j["auto_upload_mplus_guild_id"] = opt_json(v.auto_upload_mplus_guild_id);
    j["auto_upload_pvp_guild_id"] = opt_json(v.auto_upload_pvp_guild_id);
    j["upload_quiet_enabled"] = v.upload_quiet_enabled;
    j["upload_quiet_windows"] = list_json(v.upload_quiet_windows);
    j["mic_device_id"] = v.mic_device_id ? opt_json(*v.mic_device_id) : nlohmann::ordered_json(nullptr);
    j["mic_volume"] = f32_json(v.mic_volume.value_or(1.0f));
    j["desktop_volume"] = f32_json(v.desktop_volume.value_or(1.0f));
    return j;
}

ReadResult<UserSettings> read_user_settings(const nlohmann::json& settings) {
    return guarded<UserSettings>([&] {
        const Value v(settings);
        if (v.kind() != Kind::Table && v.kind() != Kind::Array) fail(v, invalid_type(v, "struct UserSettings"));
        return detail::read_record(v, Source::FrontEnd, view_def(), UserSettings{});
    });
}

namespace {

bool has_control(std::string_view s) {
    return std::any_of(s.begin(), s.end(), [](char ch) { return static_cast<unsigned char>(ch) < 0x20 || ch == 0x7f; });
}

// "HH:MM" with 00 <= HH <= 23 and 00 <= MM <= 59.
bool time_of_day(std::string_view t) {
    auto digit = [](char ch) { return ch >= '0' && ch <= '9'; };
    if (t.size() != 5 || t[2] != ':' || !digit(t[0]) || !digit(t[1]) || !digit(t[3]) || !digit(t[4])) return false;
    return (t[0] - '0') * 10 + (t[1] - '0') <= 23 && (t[3] - '0') * 10 + (t[4] - '0') <= 59;
}

// The limits of the values the page sends; the first one broken, as the settings view shows it.
std::string check_limits(const UserSettings& v) {
    auto short_text = [](std::string_view what, std::string_view s) -> std::string {
        if (s.size() > kMaxShortTextBytes)
            return fmt::format("{} ist zu lang (höchstens {} Bytes)", what, kMaxShortTextBytes);
        if (has_control(s)) return fmt::format("{} enthält ein Steuerzeichen", what);
        return {};
    };
    for (auto [what, text] : {std::pair<std::string_view, std::string_view>{"Die Sprache", v.language},
                              {"Die Aufnahmeart", v.recorder_backend}, {"Die Qualität", v.quality},
                              {"Die Region", v.region}, {"Der Encoder", v.encoder}}) {
        if (auto e = short_text(what, text); !e.empty()) return e;
    }
    for (const auto& g : v.games) {
        if (auto e = short_text("Die Spielversion", g.version); !e.empty()) return e;
        const std::string& dir = g.log_dir.native();
        if (dir.size() > kMaxPathBytes) return fmt::format("Der Pfad des Log-Ordners ist zu lang (höchstens {} Bytes)", kMaxPathBytes);
        if (dir.find('\0') != std::string::npos) return "Der Log-Ordner enthält ein Nullzeichen";
    }
    if (v.games.size() > 32) return "Zu viele Spielinstallationen (höchstens 32)";
    if (v.audio_apps.size() > 64) return "Zu viele Anwendungen für den Ton (höchstens 64)";
    for (const auto& a : v.audio_apps) {
        if (a.size() > 256 || has_control(a)) return "Ein Anwendungsname für den Ton ist ungültig";
    }
    if (v.cover_slots.size() > 64) return "Zu viele Abdeckungen (höchstens 64)";
    if (v.upload_quiet_windows.size() > 32) return "Zu viele Ruhezeiten (höchstens 32)";
    for (const auto& w : v.upload_quiet_windows) {
        if (auto e = short_text("Die Bezeichnung einer Ruhezeit", w.label); !e.empty()) return e;
        if (!time_of_day(w.start) || !time_of_day(w.end))
            return fmt::format("Ungültige Uhrzeit in einer Ruhezeit (erwartet HH:MM): \"{}\" – \"{}\"",
                               util::log_safe(w.start, 16), util::log_safe(w.end, 16));
        for (auto d : w.days) {
            if (d > 6) return fmt::format("Ungültiger Wochentag in einer Ruhezeit: {} (erlaubt 0–6)", d);
        }
        if (w.days.size() > 7) return "Zu viele Wochentage in einer Ruhezeit";
    }
    if (v.mic_device_id && *v.mic_device_id && (**v.mic_device_id).size() > 1024)
        return "Die Kennung des Mikrofons ist zu lang";
    return {};
}

}  // namespace

std::string apply_user_settings(AppConfig& c, const UserSettings& v) {
    if (std::string why = check_recordings_dir(v.recordings_dir); !why.empty()) return why;
    if (std::string why = check_limits(v); !why.empty()) return why;
    RecorderConfig& r = c.recorder;
    c.games = v.games;
    c.recordings_dir = v.recordings_dir;
    r.backend = v.recorder_backend;
    c.language = v.language;
    c.autostart = v.autostart;
    c.hide_to_tray = v.hide_to_tray;
    c.start_minimized = v.start_minimized;
    c.auto_update = v.auto_update;
    r.output_width = v.output_width;
    r.output_height = v.output_height;
    r.fps = v.fps;
    r.quality = v.quality;
    r.region = v.region;
    r.lead_in_secs = v.lead_in_secs;
    r.storage_cap_gb = v.storage_cap_gb;
    r.record_raid = v.record_raid;
    r.raid_lfr = v.raid_lfr;
    r.raid_normal = v.raid_normal;
    r.raid_heroic = v.raid_heroic;
    r.raid_mythic = v.raid_mythic;
    r.raid_legacy = v.raid_legacy;
    r.raid_overrun_secs = v.raid_overrun_secs;
    r.record_mplus = v.record_mplus;
    r.mplus_min_level = v.mplus_min_level;
    r.mplus_overrun_secs = v.mplus_overrun_secs;
    r.record_pvp = v.record_pvp;
    r.pvp_arena = v.pvp_arena;
    r.pvp_solo_shuffle = v.pvp_solo_shuffle;
    r.pvp_skirmish = v.pvp_skirmish;
    r.pvp_battleground = v.pvp_battleground;
    r.pvp_overrun_secs = v.pvp_overrun_secs;
    r.record_desktop = v.record_desktop;
    r.record_mic = v.record_mic;
    r.audio_apps = v.audio_apps;
    r.mic_gate_db = v.mic_gate_db;
    r.overlay_enabled = v.overlay_enabled;
    r.overlay_show_timer = v.overlay_show_timer;
    r.overlay_show_boss = v.overlay_show_boss;
    r.cover_slots = v.cover_slots;
    r.record_mode = v.record_mode;
    r.encoder = v.encoder;
    r.metrics_logging = v.metrics_logging;
    r.auto_upload_raid = v.auto_upload_raid;
    r.auto_upload_raid_config = v.auto_upload_raid_config;
    r.auto_upload_mplus = v.auto_upload_mplus;
    r.auto_upload_mplus_min_level = v.auto_upload_mplus_min_level;
    r.auto_upload_mplus_timed_only = v.auto_upload_mplus_timed_only;
    r.auto_upload_pvp = v.auto_upload_pvp;
    r.auto_upload_min_duration_secs = v.auto_upload_min_duration_secs;
    r.upload_speed_limit_kbps = v.upload_speed_limit_kbps;
    r.auto_upload_mplus_guild_id = v.auto_upload_mplus_guild_id;
    r.auto_upload_pvp_guild_id = v.auto_upload_pvp_guild_id;
    r.upload_quiet_enabled = v.upload_quiet_enabled;
    r.upload_quiet_windows = v.upload_quiet_windows;
    if (v.mic_device_id) r.mic_device_id = *v.mic_device_id;
    if (v.mic_volume) r.mic_volume = *v.mic_volume;
    if (v.desktop_volume) r.desktop_volume = *v.desktop_volume;
    sanitize_recorder_config(r, "settings view");
    return {};
}

std::string invalid_args_message(std::string_view arg, std::string_view command, std::string_view message) {
    return "invalid args `" + std::string(arg) + "` for command `" + std::string(command) + "`: " + std::string(message);
}

nlohmann::ordered_json to_json(const CoverFill& f) {
    nlohmann::ordered_json j;
    j["type"] = std::string(cover_fill_type_name(f.type));
    switch (f.type) {
        case CoverFill::Type::Color:
            j["r"] = f.r;
            j["g"] = f.g;
            j["b"] = f.b;
            break;
        case CoverFill::Type::Image: j["path"] = f.path; break;
        case CoverFill::Type::Blur: j["radius"] = f.radius; break;
        case CoverFill::Type::Default: break;
    }
    return j;
}

nlohmann::ordered_json to_json(const CoverSlot& s) {
    nlohmann::ordered_json j;
    j["id"] = s.id;
    j["enabled"] = s.enabled;
    j["x_pct"] = f32_json(s.x_pct);
    j["y_pct"] = f32_json(s.y_pct);
    j["w_pct"] = f32_json(s.w_pct);
    j["h_pct"] = f32_json(s.h_pct);
    j["fill"] = to_json(s.fill);
    j["keep_aspect_ratio"] = s.keep_aspect_ratio;
    return j;
}

nlohmann::ordered_json to_json(const RaidDiffConfig& r) {
    nlohmann::ordered_json j;
    j["enabled"] = r.enabled;
    j["guild_id"] = opt_json(r.guild_id);
    j["kills"] = r.kills;
    j["wipes"] = r.wipes;
    return j;
}

nlohmann::ordered_json to_json(const RaidDiffConfigs& r) {
    nlohmann::ordered_json j;
    j["lfr"] = to_json(r.lfr);
    j["normal"] = to_json(r.normal);
    j["heroic"] = to_json(r.heroic);
    j["mythic"] = to_json(r.mythic);
    return j;
}

nlohmann::ordered_json to_json(const UploadQuietWindow& w) {
    nlohmann::ordered_json j;
    j["label"] = w.label;
    j["start"] = w.start;
    j["end"] = w.end;
    j["days"] = w.days;
    return j;
}

nlohmann::ordered_json to_json(const GameInstall& g) {
    nlohmann::ordered_json j;
    j["version"] = g.version;
    j["log_dir"] = lossy(g.log_dir);
    j["enabled"] = g.enabled;
    return j;
}

nlohmann::ordered_json to_json(const Identity& i) {
    nlohmann::ordered_json j;
    j["name"] = i.name;
    j["realm"] = opt_json(i.realm);
    j["guid"] = i.guid;
    return j;
}

nlohmann::ordered_json to_json(RecorderMode mode) { return std::string(recorder_mode_name(mode)); }

ReadResult<CoverSlot> read_cover_slot_json(const nlohmann::json& v) {
    return guarded<CoverSlot>([&] { return detail::read_cover_slot(Value(v), Source::FrontEnd); });
}

ReadResult<std::vector<CoverSlot>> read_cover_slots_json(const nlohmann::json& v) {
    return guarded<std::vector<CoverSlot>>([&] {
        return detail::read_list<CoverSlot>(Value(v), [](const Value& e) { return detail::read_cover_slot(e, Source::FrontEnd); });
    });
}

ReadResult<RecorderMode> read_recorder_mode_json(const nlohmann::json& v) {
    return guarded<RecorderMode>([&] { return detail::read_recorder_mode(Value(v), Source::FrontEnd); });
}

ReadResult<RaidDiffConfigs> read_raid_diff_configs_json(const nlohmann::json& v) {
    return guarded<RaidDiffConfigs>([&] { return detail::read_raid_diff_configs(Value(v), Source::FrontEnd); });
}

ReadResult<GameInstall> read_game_install_json(const nlohmann::json& v) {
    return guarded<GameInstall>([&] { return detail::read_game_install(Value(v), Source::FrontEnd); });
}

ReadResult<UploadQuietWindow> read_upload_quiet_window_json(const nlohmann::json& v) {
    return guarded<UploadQuietWindow>([&] { return detail::read_upload_quiet_window(Value(v), Source::FrontEnd); });
}

ReadResult<AudioTrackInput> read_audio_track_input(const nlohmann::json& v) {
    return guarded<AudioTrackInput>([&] { return read_track(Value(v)); });
}

ReadResult<RelinkPair> read_relink_pair(const nlohmann::json& v) {
    return guarded<RelinkPair>([&] { return detail::read_record(Value(v), Source::FrontEnd, relink_def(), RelinkPair{}); });
}

ReadResult<std::vector<AudioTrackInput>> read_audio_track_inputs(const nlohmann::json& v) {
    return guarded<std::vector<AudioTrackInput>>(
        [&] { return detail::read_list<AudioTrackInput>(Value(v), [](const Value& e) { return read_track(e); }); });
}

ReadResult<std::vector<RelinkPair>> read_relink_pairs(const nlohmann::json& v) {
    return guarded<std::vector<RelinkPair>>([&] {
        return detail::read_list<RelinkPair>(Value(v), [](const Value& e) {
            return detail::read_record(e, Source::FrontEnd, relink_def(), RelinkPair{});
        });
    });
}

}  // namespace korvalen::settings
