// The argument and result records of the settings commands. The settings view and its nested
// records are written and read by the settings library (its JSON forms are fixed there); the
// records below declare them once more only as far as the registry needs: reading the
// arguments through those readers, and describing the view to the TypeScript generator.
#pragma once

#include "commands/registry/typed.hpp"
#include "settings/user_settings.hpp"

#include <filesystem>
#include <vector>

namespace korvalen::commands {

// Reads the `settings` argument with the settings library's reader.
struct UserSettingsArgCodec {
    static std::string expected() { return "struct UserSettings"; }
    static settings::UserSettings read(const strict_json::Value& v) {
        // The strict value is turned back into plain JSON because the settings library reads that
        // form. The field list of Record<UserSettings> below takes no part in reading, so a
        // changed field rule belongs in the library.
        auto r = settings::read_user_settings(strict_json::to_json_value(v));
        // The library reports a refusal in its result, while the strict readers report it by
        // exception. The text passes on unchanged, and the throw keeps an empty value from being
        // dereferenced on the next line.
        if (!r.ok()) throw strict_json::Error(r.error);
        // `*r.value` is an lvalue, so without the move the whole view with its strings and lists
        // would be copied. `r` is local and is not used again.
        return std::move(*r.value);
    }
    // The library writes what it also reads, so both directions keep the same JSON form. The
    // ordered type keeps the keys in the order they were written.
    static nlohmann::ordered_json write(const settings::UserSettings& s) { return settings::user_settings_to_json(s); }
};

// Reads the `slots` argument with the settings library's cover-slot reader.
struct CoverSlotsArgCodec {
    static std::string expected() { return "a sequence"; }
    static std::vector<settings::CoverSlot> read(const strict_json::Value& v) {
        // Every slot goes through one call for the whole list. A refusal therefore turns down the
        // complete argument, and no shortened list reaches the command.
        auto r = settings::read_cover_slots_json(strict_json::to_json_value(v));
        if (!r.ok()) throw strict_json::Error(r.error);
        return std::move(*r.value);
    }
    // Gives JSON null whatever the slots are. The codec serves CoverSlotsArgs, which is read as an
    // argument, so it must not be used for a value that a command answers or stores.
    static nlohmann::ordered_json write(const std::vector<settings::CoverSlot>&) { return nullptr; }
};

// The view is not the argument object itself but sits below one key: the page sends {"settings":
// {...}}.
struct SaveSettingsArgs {
    settings::UserSettings settings;
};

// Wrapped in the same way, with the list below its key: {"slots": [...]}.
struct CoverSlotsArgs {
    std::vector<settings::CoverSlot> slots;
};

// A path crosses to the page as text, so it is described as a plain string. No declaration has to
// be added for that, which is why the parameter stays unnamed.
template <>
struct TsOverride<std::filesystem::path> {
    static std::string ts(TsDecls&) { return "string"; }
};
// The words are typed by hand and have to match the ones the settings library reads and writes. A
// mode added to the enum stays unknown to the TypeScript side until it is added here too.
template <>
struct TsOverride<settings::RecorderMode> {
    static std::string ts(TsDecls&) { return "\"auto\" | \"gpu_performance\" | \"cpu_compatibility\""; }
};
// Describes the fill as a union told apart by `type`, where each form carries only its own values:
// a blur has a radius and no colour, a default has nothing besides its type.
template <>
struct TsOverride<settings::CoverFill> {
    static std::string ts(TsDecls& d) {
        // Stored under the type's name, so asking for it repeatedly leaves one declaration with
        // the same text.
        d.decls["CoverFill"] =
            "export type CoverFill =\n  | { type: \"image\"; path: string }\n  | { type: \"default\" }\n"
            "  | { type: \"blur\"; radius: number }\n  | { type: \"color\"; r: number; g: number; b: number };\n";
        // Only the name goes back. A field of this type then refers to the declaration and does
        // not repeat the union.
        return "CoverFill";
    }
};

}  // namespace korvalen::commands

namespace korvalen::strict_json {

template <>
struct Record<commands::SaveSettingsArgs> {
    using R = commands::SaveSettingsArgs;
    static constexpr std::string_view name = "SaveSettingsArgs";
    // The codec is named explicitly, which is what sends the value to the library's reader and not
    // through the field list of the view. The key is required, so a call without `settings` is
    // refused and not taken as a view of defaults.
    static constexpr auto fields =
        std::make_tuple(field<commands::UserSettingsArgCodec>("settings", &R::settings, Need::Required));
};

template <>
struct Record<commands::CoverSlotsArgs> {
    using R = commands::CoverSlotsArgs;
    static constexpr std::string_view name = "CoverSlotsArgs";
    // Required as well: leaving out `slots` is an error and does not mean "no slots".
    static constexpr auto fields =
        std::make_tuple(field<commands::CoverSlotsArgCodec>("slots", &R::slots, Need::Required));
};

template <>
struct Record<settings::GameInstall> {
    using R = settings::GameInstall;
    static constexpr std::string_view name = "GameInstall";
    // The keys are written as text beside the member pointers. Renaming a member therefore leaves
    // the key the page sees as it was, and changing a key means changing this text.
    static constexpr auto fields =
        std::make_tuple(field("version", &R::version), field("log_dir", &R::log_dir), field("enabled", &R::enabled));
};

template <>
struct Record<settings::CoverSlot> {
    using R = settings::CoverSlot;
    static constexpr std::string_view name = "CoverSlot";
    // This list describes a slot, while CoverSlotsArgCodec reads one. A key added to the library's
    // slot form has to be added here as well, or the page's types will not know it.
    static constexpr auto fields = std::make_tuple(
        field("id", &R::id), field("enabled", &R::enabled), field("x_pct", &R::x_pct), field("y_pct", &R::y_pct),
        field("w_pct", &R::w_pct), field("h_pct", &R::h_pct), field("fill", &R::fill),
        field("keep_aspect_ratio", &R::keep_aspect_ratio));
};

template <>
struct Record<settings::RaidDiffConfig> {
    using R = settings::RaidDiffConfig;
    static constexpr std::string_view name = "RaidDiffConfig";
    static constexpr auto fields = std::make_tuple(field("enabled", &R::enabled), field("guild_id", &R::guild_id),
                                                   field("kills", &R::kills), field("wipes", &R::wipes));
};

// The difficulties are fixed keys of one object and not entries of a list. Another difficulty
// needs a member in the settings struct and a field here.
template <>
struct Record<settings::RaidDiffConfigs> {
    using R = settings::RaidDiffConfigs;
    static constexpr std::string_view name = "RaidDiffConfigs";
    static constexpr auto fields = std::make_tuple(field("lfr", &R::lfr), field("normal", &R::normal),
                                                   field("heroic", &R::heroic), field("mythic", &R::mythic));
};

template <>
struct Record<settings::UploadQuietWindow> {
    using R = settings::UploadQuietWindow;
    static constexpr std::string_view name = "UploadQuietWindow";
    // Quiet windows are nested in the view like the games and slots, so their keys must also
    // follow the library's JSON form.
    static constexpr auto fields = std::make_tuple(field("label", &R::label), field("start", &R::start),
                                                   field("end", &R::end), field("days", &R::days));
};

// The view as get_settings writes it: the 54 keys, then the three audio keys the page also
// edits (absent when the page leaves them out of save_settings).
template <>
struct Record<settings::UserSettings> {
    using R = settings::UserSettings;
    static constexpr std::string_view name = "UserSettings";
    // Kept in step by hand with the library's writer: a key missing here would still be sent but
    // would be absent from the page's type. The last three fields are marked SkipIfNone, so an
    // unset value, such as no chosen microphone, leaves its key out and is not described as a
    // plain null.
    static constexpr auto fields = std::make_tuple(
        field("games", &R::games), field("recordings_dir", &R::recordings_dir),
        field("recorder_backend", &R::recorder_backend), field("language", &R::language),
        field("autostart", &R::autostart), field("hide_to_tray", &R::hide_to_tray),
        field("start_minimized", &R::start_minimized), field("auto_update", &R::auto_update),
        field("output_width", &R::output_width), field("output_height", &R::output_height), field("fps", &R::fps),
        field("quality", &R::quality), field("region", &R::region), field("lead_in_secs", &R::lead_in_secs),
        field("storage_cap_gb", &R::storage_cap_gb), field("record_raid", &R::record_raid),
        field("raid_lfr", &R::raid_lfr), field("raid_normal", &R::raid_normal), field("raid_heroic", &R::raid_heroic),
        field("raid_mythic", &R::raid_mythic), field("raid_legacy", &R::raid_legacy),
        field("raid_overrun_secs", &R::raid_overrun_secs), field("record_mplus", &R::record_mplus),
        field("mplus_min_level", &R::mplus_min_level), field("mplus_overrun_secs", &R::mplus_overrun_secs),
        field("record_pvp", &R::record_pvp), field("pvp_arena", &R::pvp_arena),
        field("pvp_solo_shuffle", &R::pvp_solo_shuffle), field("pvp_skirmish", &R::pvp_skirmish),
        field("pvp_battleground", &R::pvp_battleground), field("pvp_overrun_secs", &R::pvp_overrun_secs),
        field("record_desktop", &R::record_desktop), field("record_mic", &R::record_mic),
        field("audio_apps", &R::audio_apps), field("mic_gate_db", &R::mic_gate_db),
        field("overlay_enabled", &R::overlay_enabled), field("overlay_show_timer", &R::overlay_show_timer),
        field("overlay_show_boss", &R::overlay_show_boss), field("cover_slots", &R::cover_slots),
        field("record_mode", &R::record_mode), field("encoder", &R::encoder),
        field("metrics_logging", &R::metrics_logging), field("auto_upload_raid", &R::auto_upload_raid),
        field("auto_upload_raid_config", &R::auto_upload_raid_config), field("auto_upload_mplus", &R::auto_upload_mplus),
        field("auto_upload_mplus_min_level", &R::auto_upload_mplus_min_level),
        field("auto_upload_mplus_timed_only", &R::auto_upload_mplus_timed_only),
        field("auto_upload_pvp", &R::auto_upload_pvp),
        field("auto_upload_min_duration_secs", &R::auto_upload_min_duration_secs),
        field("upload_speed_limit_kbps", &R::upload_speed_limit_kbps),
        field("auto_upload_mplus_guild_id", &R::auto_upload_mplus_guild_id),
        field("auto_upload_pvp_guild_id", &R::auto_upload_pvp_guild_id),
        field("upload_quiet_enabled", &R::upload_quiet_enabled),
        field("upload_quiet_windows", &R::upload_quiet_windows),
        field("mic_device_id", &R::mic_device_id, Need::SkipIfNone), field("mic_volume", &R::mic_volume, Need::SkipIfNone),
        field("desktop_volume", &R::desktop_volume, Need::SkipIfNone));
};

}  // namespace korvalen::strict_json
