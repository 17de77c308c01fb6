#include "settings/internal/readers.hpp"

#include "settings/settings.hpp"

namespace korvalen::settings::detail {
namespace {

using Kind = Value::Kind;

// One field of record R whose value is read by `expr` (which sees `v` and `s`).
#define KV_FIELD(R, name, required, expr) \
    Field<R> { #name, required, [](const Value& v, R& r, Source s) { (void)s; r.name = expr; } }

CoverFill::Type fill_type_of(const Value& tag) {
    if (tag.kind() != Kind::String) fail(tag, invalid_type(tag, "variant identifier"));
    const std::string name = tag.as_string();
    for (auto t : {CoverFill::Type::Color, CoverFill::Type::Image, CoverFill::Type::Default, CoverFill::Type::Blur})
        if (cover_fill_type_name(t) == name) return t;
    fail(tag, "unknown variant `" + name + "`, expected one of `color`, `image`, `default`, `blur`");
}

std::vector<std::string_view> fill_keys(CoverFill::Type t) {
    switch (t) {
        case CoverFill::Type::Color: return {"r", "g", "b"};
        case CoverFill::Type::Image: return {"path"};
        case CoverFill::Type::Blur: return {"radius"};
        case CoverFill::Type::Default: return {};
    }
    return {};
}

void read_fill_value(CoverFill& f, std::string_view key, const Value& v) {
    if (key == "r") f.r = read_u8(v);
    else if (key == "g") f.g = read_u8(v);
    else if (key == "b") f.b = read_u8(v);
    else if (key == "radius") f.radius = read_u8(v);
    else if (key == "path") f.path = read_string(v);
}

std::string_view fill_variant_text(CoverFill::Type t) {
    switch (t) {
        case CoverFill::Type::Color: return "struct variant CoverFill::Color with 3 elements";
        case CoverFill::Type::Image: return "struct variant CoverFill::Image with 1 element";
        case CoverFill::Type::Blur: return "struct variant CoverFill::Blur with 1 element";
        case CoverFill::Type::Default: return "unit variant";
    }
    return "";
}

const RecordDef<CoverSlot>& cover_slot_def() {
    static const RecordDef<CoverSlot> def{
        "CoverSlot",
        {
            KV_FIELD(CoverSlot, id, true, read_string(v)),
            KV_FIELD(CoverSlot, enabled, false, read_bool(v)),
            KV_FIELD(CoverSlot, x_pct, true, read_f32(v)),
            KV_FIELD(CoverSlot, y_pct, true, read_f32(v)),
            KV_FIELD(CoverSlot, w_pct, true, read_f32(v)),
            KV_FIELD(CoverSlot, h_pct, true, read_f32(v)),
            KV_FIELD(CoverSlot, fill, false, read_cover_fill(v, s)),
            KV_FIELD(CoverSlot, keep_aspect_ratio, false, read_bool(v)),
        }};
    return def;
}

const RecordDef<UploadQuietWindow>& quiet_window_def() {
    static const RecordDef<UploadQuietWindow> def{
        "UploadQuietWindow",
        {
            KV_FIELD(UploadQuietWindow, label, false, read_string(v)),
            KV_FIELD(UploadQuietWindow, start, true, read_string(v)),
            KV_FIELD(UploadQuietWindow, end, true, read_string(v)),
            KV_FIELD(UploadQuietWindow, days, false, read_list<std::uint8_t>(v, read_u8)),
        }};
    return def;
}

const RecordDef<GameInstall>& game_install_def() {
    static const RecordDef<GameInstall> def{
        "GameInstall",
        {
            KV_FIELD(GameInstall, version, true, read_string(v)),
            KV_FIELD(GameInstall, log_dir, true, std::filesystem::path(read_string(v, "path string"))),
            KV_FIELD(GameInstall, enabled, false, read_bool(v)),
        }};
    return def;
}

const RecordDef<RaidDiffConfig>& raid_rule_def() {
    static const RecordDef<RaidDiffConfig> def{
        "RaidDiffConfig",
        {
            KV_FIELD(RaidDiffConfig, enabled, false, read_bool(v)),
            KV_FIELD(RaidDiffConfig, guild_id, false, read_opt_i64(v, s)),
            KV_FIELD(RaidDiffConfig, kills, false, read_bool(v)),
            KV_FIELD(RaidDiffConfig, wipes, false, read_bool(v)),
        }};
    return def;
}

const RecordDef<RaidDiffConfigs>& raid_rules_def() {
    static const RecordDef<RaidDiffConfigs> def{
        "RaidDiffConfigs",
        {
            KV_FIELD(RaidDiffConfigs, lfr, false, read_raid_diff_config(v, s)),
            KV_FIELD(RaidDiffConfigs, normal, false, read_raid_diff_config(v, s)),
            KV_FIELD(RaidDiffConfigs, heroic, false, read_raid_diff_config(v, s)),
            KV_FIELD(RaidDiffConfigs, mythic, false, read_raid_diff_config(v, s)),
        }};
    return def;
}

std::map<std::string, std::string> read_string_map(const Value& v) {
    if (v.kind() != Kind::Table) fail(v, invalid_type(v, "a map"));
    std::map<std::string, std::string> out;
    v.for_each_entry([&](const std::string& k, const Value& e) {
        out[k] = at_seg(PathSeg{k, 0, false}, [&] { return read_string(e); });
    });
    return out;
}

const RecordDef<BackendConfig>& backend_def() {
    static const RecordDef<BackendConfig> def{
        "BackendConfig",
        {
            KV_FIELD(BackendConfig, kind, true, read_string(v)),
            KV_FIELD(BackendConfig, local_root, true, read_string(v)),
            KV_FIELD(BackendConfig, settings, false, read_string_map(v)),
        }};
    return def;
}

const RecordDef<Identity>& identity_def() {
    static const RecordDef<Identity> def{
        "Identity",
        {
            KV_FIELD(Identity, name, true, read_string(v)),
            KV_FIELD(Identity, realm, false, std::optional<std::string>(read_string(v))),
            KV_FIELD(Identity, guid, true, read_string(v)),
        }};
    return def;
}

const RecordDef<RecorderConfig>& recorder_def() {
    using R = RecorderConfig;
    static const RecordDef<R> def{
        "RecorderConfig",
        {
            KV_FIELD(R, backend, false, read_string(v)),
            KV_FIELD(R, output_width, false, read_u32(v)),
            KV_FIELD(R, output_height, false, read_u32(v)),
            KV_FIELD(R, fps, false, read_u32(v)),
            KV_FIELD(R, quality, false, read_string(v)),
            KV_FIELD(R, region, false, read_string(v)),
            KV_FIELD(R, auth_token, false, read_string(v)),
            KV_FIELD(R, auth_token_id, false, read_u64(v)),
            KV_FIELD(R, client_id, false, read_string(v)),
            KV_FIELD(R, auto_upload_mplus_guild_id, false, read_opt_i64(v, s)),
            KV_FIELD(R, auto_upload_pvp_guild_id, false, read_opt_i64(v, s)),
            KV_FIELD(R, lead_in_secs, false, read_u32(v)),
            KV_FIELD(R, storage_cap_gb, false, read_u32(v)),
            KV_FIELD(R, record_raid, false, read_bool(v)),
            KV_FIELD(R, raid_lfr, false, read_bool(v)),
            KV_FIELD(R, raid_normal, false, read_bool(v)),
            KV_FIELD(R, raid_heroic, false, read_bool(v)),
            KV_FIELD(R, raid_mythic, false, read_bool(v)),
            KV_FIELD(R, raid_legacy, false, read_bool(v)),
            KV_FIELD(R, raid_overrun_secs, false, read_u32(v)),
            KV_FIELD(R, record_mplus, false, read_bool(v)),
            KV_FIELD(R, mplus_min_level, false, read_u32(v)),
            KV_FIELD(R, mplus_overrun_secs, false, read_u32(v)),
            KV_FIELD(R, record_pvp, false, read_bool(v)),
            KV_FIELD(R, pvp_arena, false, read_bool(v)),
            KV_FIELD(R, pvp_solo_shuffle, false, read_bool(v)),
            KV_FIELD(R, pvp_skirmish, false, read_bool(v)),
            KV_FIELD(R, pvp_battleground, false, read_bool(v)),
            KV_FIELD(R, pvp_overrun_secs, false, read_u32(v)),
            KV_FIELD(R, auto_upload_raid, false, read_bool(v)),
            KV_FIELD(R, auto_upload_raid_config, false, read_raid_diff_configs(v, s)),
            KV_FIELD(R, auto_upload_mplus, false, read_bool(v)),
            KV_FIELD(R, auto_upload_mplus_min_level, false, read_u32(v)),
            KV_FIELD(R, auto_upload_mplus_timed_only, false, read_bool(v)),
            KV_FIELD(R, auto_upload_pvp, false, read_bool(v)),
            KV_FIELD(R, auto_upload_min_duration_secs, false, read_u32(v)),
            KV_FIELD(R, upload_speed_limit_kbps, false, read_u32(v)),
            KV_FIELD(R, upload_quiet_enabled, false, read_bool(v)),
            KV_FIELD(R, upload_quiet_windows, false,
                     read_list<UploadQuietWindow>(v, [s](const Value& e) { return read_upload_quiet_window(e, s); })),
            KV_FIELD(R, upload_quiet_start, false, read_string(v)),
            KV_FIELD(R, upload_quiet_end, false, read_string(v)),
            KV_FIELD(R, record_desktop, false, read_bool(v)),
            KV_FIELD(R, record_mic, false, read_bool(v)),
            KV_FIELD(R, audio_apps, false, read_strings(v)),
            KV_FIELD(R, mic_gate_db, false, read_f32(v)),
            KV_FIELD(R, mic_device_id, false, std::optional<std::string>(read_string(v))),
            KV_FIELD(R, mic_volume, false, read_f32(v)),
            KV_FIELD(R, desktop_volume, false, read_f32(v)),
            KV_FIELD(R, overlay_enabled, false, read_bool(v)),
            KV_FIELD(R, overlay_show_timer, false, read_bool(v)),
            KV_FIELD(R, overlay_show_boss, false, read_bool(v)),
            KV_FIELD(R, cover_slots, false,
                     read_list<CoverSlot>(v, [s](const Value& e) { return read_cover_slot(e, s); })),
            KV_FIELD(R, record_mode, false, read_recorder_mode(v, s)),
            KV_FIELD(R, encoder, false, read_string(v)),
            KV_FIELD(R, metrics_logging, false, read_bool(v)),
        }};
    return def;
}

const RecordDef<AppConfig>& app_def() {
    using A = AppConfig;
    static const RecordDef<A> def{
        "AppConfig",
        {
            KV_FIELD(A, recorder, false, read_recorder_config_value(v)),
            KV_FIELD(A, backend, false, read_backend_config(v)),
            KV_FIELD(A, games, false,
                     read_list<GameInstall>(v, [](const Value& e) { return read_game_install(e, Source::File); })),
            KV_FIELD(A, wow_log_dir, false, std::optional<std::filesystem::path>(read_string(v))),
            KV_FIELD(A, recordings_dir, false, std::filesystem::path(read_string(v))),
            KV_FIELD(A, language, false, read_string(v)),
            KV_FIELD(A, identity, false, std::optional<Identity>(read_identity(v))),
            KV_FIELD(A, autostart, false, read_bool(v)),
            KV_FIELD(A, hide_to_tray, false, read_bool(v)),
            KV_FIELD(A, start_minimized, false, read_bool(v)),
            KV_FIELD(A, auto_update, false, read_bool(v)),
        }};
    return def;
}

#undef KV_FIELD

// The recording mode of the settings file: a name, or a one-entry table whose value is empty.
RecorderMode read_mode_file(const Value& v) {
    auto by_name = [](const Value& at, const std::string& name) {
        if (auto m = recorder_mode_from_name(name)) return *m;
        fail(at, "unknown variant `" + name + "`, expected one of `auto`, `gpu_performance`, `cpu_compatibility`");
    };
    if (v.kind() == Kind::String) return by_name(v, v.as_string());
    if (v.kind() != Kind::Table) fail(v, "wanted string or table");
    if (v.size() == 0) fail(v, "wanted exactly 1 element, found 0 elements");
    if (v.size() > 1) fail(v, "wanted exactly 1 element, more than 1 element");
    RecorderMode mode{};
    v.for_each_entry([&](const std::string& key, const Value& val) {
        mode = by_name(v, key);
        switch (val.kind()) {
            case Kind::Table:
                if (val.size() != 0) fail(val, "expected empty table");
                break;
            case Kind::Array:
                if (val.size() != 0) fail(val, "expected empty array");
                break;
            case Kind::String: fail(val, "expected table, found string");
            case Kind::Int: fail(val, "expected table, found integer");
            case Kind::Float: fail(val, "expected table, found float");
            case Kind::Bool: fail(val, "expected table, found boolean");
            default: fail(val, "expected table, found datetime");
        }
    });
    return mode;
}

RecorderMode read_mode_json(const Value& v) {
    auto by_name = [](const Value& at, const std::string& name) {
        if (auto m = recorder_mode_from_name(name)) return *m;
        fail(at, "unknown variant `" + name + "`, expected one of `auto`, `gpu_performance`, `cpu_compatibility`");
    };
    if (v.kind() == Kind::String) return by_name(v, v.as_string());
    if (v.kind() != Kind::Table) fail(v, invalid_type(v, "string or map"));
    if (v.size() != 1) fail(v, "invalid value: map, expected map with a single key");
    RecorderMode mode{};
    v.for_each_entry([&](const std::string& key, const Value& val) {
        mode = by_name(v, key);
        if (val.kind() != Kind::Null) fail(val, invalid_type(val, "unit"));
    });
    return mode;
}

}  // namespace

CoverFill read_cover_fill(const Value& v, Source src) {
    CoverFill f;
    switch (v.kind()) {
        case Kind::Table: {
            bool has_type = false;
            v.for_each_entry([&](const std::string& k, const Value& e) {
                if (k == "type") {
                    has_type = true;
                    f.type = at_seg(PathSeg{k, 0, false}, [&] { return fill_type_of(e); });
                }
            });
            if (!has_type) fail(v, "missing field `type`");
            const auto keys = fill_keys(f.type);
            std::vector<bool> seen(keys.size(), false);
            v.for_each_entry([&](const std::string& k, const Value& e) {
                for (std::size_t i = 0; i < keys.size(); ++i) {
                    if (keys[i] != k) continue;
                    seen[i] = true;
                    at_seg(PathSeg{k, 0, false}, [&] { read_fill_value(f, k, e); });
                }
            });
            for (std::size_t i = 0; i < keys.size(); ++i)
                if (!seen[i]) fail(v, "missing field `" + std::string(keys[i]) + "`");
            return f;
        }
        case Kind::Array: {
            if (v.size() == 0) fail(v, "missing field `type`");
            f.type = at_seg(PathSeg{"", 0, true}, [&] { return fill_type_of(v.at(0)); });
            const auto keys = fill_keys(f.type);
            const std::size_t given = v.size() - 1;
            for (std::size_t i = 0; i < keys.size() && i < given; ++i)
                at_seg(PathSeg{"", i + 1, true}, [&] { read_fill_value(f, keys[i], v.at(i + 1)); });
            if (given < keys.size())
                fail(v, "invalid length " + std::to_string(given) + ", expected " + std::string(fill_variant_text(f.type)));
            if (given > keys.size())
                fail(v, "invalid length " + std::to_string(given) + ", expected " + std::to_string(keys.size()) +
                            (keys.size() == 1 ? " element in sequence" : " elements in sequence"));
            return f;
        }
        case Kind::DateTime:
            if (src == Source::File) fail(v, "missing field `type`");
            break;
        default:
            break;
    }
    fail(v, invalid_type(v, "internally tagged enum CoverFill"));
}

CoverSlot read_cover_slot(const Value& v, Source src) { return read_record(v, src, cover_slot_def(), CoverSlot{}); }

UploadQuietWindow read_upload_quiet_window(const Value& v, Source src) {
    return read_record(v, src, quiet_window_def(), UploadQuietWindow{});
}

GameInstall read_game_install(const Value& v, Source src) {
    return read_record(v, src, game_install_def(), GameInstall{});
}

RaidDiffConfig read_raid_diff_config(const Value& v, Source src) {
    return read_record(v, src, raid_rule_def(), RaidDiffConfig{});
}

RaidDiffConfigs read_raid_diff_configs(const Value& v, Source src) {
    return read_record(v, src, raid_rules_def(), RaidDiffConfigs{});
}

RecorderMode read_recorder_mode(const Value& v, Source src) {
    return src == Source::File ? read_mode_file(v) : read_mode_json(v);
}

BackendConfig read_backend_config(const Value& v) { return read_record(v, Source::File, backend_def(), BackendConfig{}); }

Identity read_identity(const Value& v) { return read_record(v, Source::File, identity_def(), Identity{}); }

RecorderConfig read_recorder_config_value(const Value& v) {
    return read_record(v, Source::File, recorder_def(), RecorderConfig{});
}

AppConfig read_app_config(const Value& root) { return read_record(root, Source::File, app_def(), default_app_config()); }

std::vector<std::string> read_strings(const Value& v) {
    return read_list<std::string>(v, [](const Value& e) { return read_string(e); });
}

}  // namespace korvalen::settings::detail
