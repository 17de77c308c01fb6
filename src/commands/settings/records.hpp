// The argument and result records of the settings commands. The settings view and its nested
// records are declared once, in the settings library (settings/fields.hpp), which also reads and
// writes them; here the registry gets those declarations as its strict records, to read the
// arguments through the settings readers and to describe the view to the TypeScript generator.
#pragma once

#include "commands/registry/typed.hpp"
#include "settings/fields.hpp"
#include "settings/user_settings.hpp"

#include <filesystem>
#include <vector>

namespace korvalen::commands {

// Reads the `settings` argument with the settings library's reader.
struct UserSettingsArgCodec {
    static std::string expected() { return "struct UserSettings"; }
    static settings::UserSettings read(const strict_json::Value& v) {
        auto r = settings::read_user_settings(strict_json::to_json_value(v));
        if (!r.ok()) throw strict_json::Error(r.error);
        return std::move(*r.value);
    }
    static nlohmann::ordered_json write(const settings::UserSettings& s) { return settings::user_settings_to_json(s); }
};

// Reads the `slots` argument with the settings library's cover-slot reader.
struct CoverSlotsArgCodec {
    static std::string expected() { return "a sequence"; }
    static std::vector<settings::CoverSlot> read(const strict_json::Value& v) {
        auto r = settings::read_cover_slots_json(strict_json::to_json_value(v));
        if (!r.ok()) throw strict_json::Error(r.error);
        return std::move(*r.value);
    }
    static nlohmann::ordered_json write(const std::vector<settings::CoverSlot>&) { return nullptr; }
};

struct SaveSettingsArgs {
    settings::UserSettings settings;
};

struct CoverSlotsArgs {
    std::vector<settings::CoverSlot> slots;
};

template <>
struct TsOverride<std::filesystem::path> {
    static std::string ts(TsDecls&) { return "string"; }
};
template <>
struct TsOverride<settings::RecorderMode> {
    static std::string ts(TsDecls&) {
        std::string out;
        for (auto name : settings::recorder_mode_names())
            out += (out.empty() ? "\"" : " | \"") + std::string(name) + "\"";
        return out;
    }
};
template <>
struct TsOverride<settings::CoverFill> {
    static std::string ts(TsDecls& d) {
        std::string decl = "export type CoverFill =\n";
        for (const auto& fv : settings::kFillVariants) {
            decl += "  | { type: \"" + std::string(fv.tag) + "\"";
            for (std::size_t i = 0; i < fv.key_count; ++i)
                decl += "; " + std::string(fv.keys[i].key) + (fv.keys[i].number ? ": number" : ": string");
            decl += " }\n";
        }
        decl.back() = ';';
        d.decls["CoverFill"] = decl + "\n";
        return "CoverFill";
    }
};

// The view as get_settings writes it: its keys in the view's order; the keep-if-absent audio keys
// may be left out of save_settings.
template <>
struct TsOverride<settings::UserSettings> {
    static std::string ts(TsDecls& d) {
        std::string body;
        settings::for_each_view_field([&](const auto& fd) {
            using M = typename std::remove_cvref_t<decltype(fd)>::member_type;
            const bool may_miss = fd.in_view == settings::InView::KeepIfAbsent;
            body += "  " + std::string(fd.shown_key()) + (may_miss ? "?: " : ": ") + ts_type<M>(d) + ";\n";
        });
        d.decls["UserSettings"] = "export interface UserSettings {\n" + body + "}\n";
        return "UserSettings";
    }
};

}  // namespace korvalen::commands

namespace korvalen::strict_json {

template <>
struct Record<commands::SaveSettingsArgs> {
    using R = commands::SaveSettingsArgs;
    static constexpr std::string_view name = "SaveSettingsArgs";
    static constexpr auto fields =
        std::make_tuple(field<commands::UserSettingsArgCodec>("settings", &R::settings, Need::Required));
};

template <>
struct Record<commands::CoverSlotsArgs> {
    using R = commands::CoverSlotsArgs;
    static constexpr std::string_view name = "CoverSlotsArgs";
    static constexpr auto fields =
        std::make_tuple(field<commands::CoverSlotsArgCodec>("slots", &R::slots, Need::Required));
};

// The nested records of the view, as their settings declaration gives them.
template <>
struct Record<settings::GameInstall> : settings::RecordFields<settings::GameInstall> {};
template <>
struct Record<settings::CoverSlot> : settings::RecordFields<settings::CoverSlot> {};
template <>
struct Record<settings::RaidDiffConfig> : settings::RecordFields<settings::RaidDiffConfig> {};
template <>
struct Record<settings::RaidDiffConfigs> : settings::RecordFields<settings::RaidDiffConfigs> {};
template <>
struct Record<settings::UploadQuietWindow> : settings::RecordFields<settings::UploadQuietWindow> {};

}  // namespace korvalen::strict_json
