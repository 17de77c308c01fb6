#include "settings/internal/writer.hpp"

#include "util/utf8.hpp"

#include <fmt/format.h>

#include <cctype>
#include <cmath>
#include <cstdint>
#include <limits>

namespace korvalen::settings::detail {
namespace {

std::string toml_string(std::string_view s) {
    std::string out = "\"";
    for (unsigned char c : s) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\t': out += "\\t"; break;
            case '\n': out += "\\n"; break;
            case '\f': out += "\\f"; break;
            case '\r': out += "\\r"; break;
            default:
                if (c < 0x20 || c == 0x7f) out += fmt::format("\\u{:04X}", c);
                else out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

std::string toml_key(std::string_view k) {
    bool bare = !k.empty();
    for (char c : k)
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-')) bare = false;
    return bare ? std::string(k) : toml_string(k);
}

// 32-bit floats are widened first; whole numbers keep a fractional part (-40.0).
std::string toml_float(float f) {
    const double d = f;
    if (std::isnan(d)) return "nan";
    if (std::isinf(d)) return d > 0 ? "inf" : "-inf";
    std::string s = fmt::format("{}", d);
    if (s.find_first_of(".e") == std::string::npos) s += ".0";
    return s;
}

std::string path_text(const std::filesystem::path& p) {
    const std::string s = p.string();
    if (!util::valid_utf8(s)) throw WriteError("path contains invalid UTF-8 characters");
    return toml_string(s);
}

std::string bool_text(bool b) { return b ? "true" : "false"; }

template <class T, class F>
std::string plain_array(const std::vector<T>& items, F text) {
    if (items.empty()) return "[]";
    if (items.size() == 1) return "[" + text(items[0]) + "]";
    std::string s = "[\n";
    for (const auto& i : items) s += "    " + text(i) + ",\n";
    return s + "]";
}

class Out {
public:
    void kv(std::string_view key, const std::string& value) {
        out_ += toml_key(key);
        out_ += " = ";
        out_ += value;
        out_ += '\n';
    }
    void table(std::string_view header) { section("[" + std::string(header) + "]"); }
    void array_table(std::string_view header) { section("[[" + std::string(header) + "]]"); }
    std::string take() { return std::move(out_); }

private:
    void section(const std::string& h) {
        if (!out_.empty()) out_ += '\n';
        out_ += h;
        out_ += '\n';
    }
    std::string out_;
};

void write_raid_rule(Out& o, const std::string& header, const RaidDiffConfig& r) {
    o.table(header);
    o.kv("enabled", bool_text(r.enabled));
    if (r.guild_id) o.kv("guild_id", std::to_string(*r.guild_id));
    o.kv("kills", bool_text(r.kills));
    o.kv("wipes", bool_text(r.wipes));
}

void write_fill(Out& o, const CoverFill& f) {
    o.table("recorder.cover_slots.fill");
    o.kv("type", toml_string(cover_fill_type_name(f.type)));
    switch (f.type) {
        case CoverFill::Type::Color:
            o.kv("r", std::to_string(f.r));
            o.kv("g", std::to_string(f.g));
            o.kv("b", std::to_string(f.b));
            break;
        case CoverFill::Type::Image: o.kv("path", toml_string(f.path)); break;
        case CoverFill::Type::Blur: o.kv("radius", std::to_string(f.radius)); break;
        case CoverFill::Type::Default: break;
    }
}

void write_recorder(Out& o, const RecorderConfig& r) {
    auto u32 = [](std::uint32_t v) { return std::to_string(v); };
    auto str = [](const std::string& s) { return toml_string(s); };
    o.table("recorder");
    o.kv("backend", str(r.backend));
    o.kv("output_width", u32(r.output_width));
    o.kv("output_height", u32(r.output_height));
    o.kv("fps", u32(r.fps));
    o.kv("quality", str(r.quality));
    o.kv("region", str(r.region));
    o.kv("auth_token", str(r.auth_token));
    // TOML integers end at 2^63 - 1; a larger id is kept exactly as its decimal text rather
    // than failing every save.
    o.kv("auth_token_id", r.auth_token_id <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
                              ? std::to_string(r.auth_token_id)
                              : toml_string(std::to_string(r.auth_token_id)));
    o.kv("client_id", str(r.client_id));
    if (r.auto_upload_mplus_guild_id) o.kv("auto_upload_mplus_guild_id", std::to_string(*r.auto_upload_mplus_guild_id));
    if (r.auto_upload_pvp_guild_id) o.kv("auto_upload_pvp_guild_id", std::to_string(*r.auto_upload_pvp_guild_id));
    o.kv("lead_in_secs", u32(r.lead_in_secs));
    o.kv("storage_cap_gb", u32(r.storage_cap_gb));
    o.kv("record_raid", bool_text(r.record_raid));
    o.kv("raid_lfr", bool_text(r.raid_lfr));
    o.kv("raid_normal", bool_text(r.raid_normal));
    o.kv("raid_heroic", bool_text(r.raid_heroic));
    o.kv("raid_mythic", bool_text(r.raid_mythic));
    o.kv("raid_legacy", bool_text(r.raid_legacy));
    o.kv("raid_overrun_secs", u32(r.raid_overrun_secs));
    o.kv("record_mplus", bool_text(r.record_mplus));
    o.kv("mplus_min_level", u32(r.mplus_min_level));
    o.kv("mplus_overrun_secs", u32(r.mplus_overrun_secs));
    o.kv("record_pvp", bool_text(r.record_pvp));
    o.kv("pvp_arena", bool_text(r.pvp_arena));
    o.kv("pvp_solo_shuffle", bool_text(r.pvp_solo_shuffle));
    o.kv("pvp_skirmish", bool_text(r.pvp_skirmish));
    o.kv("pvp_battleground", bool_text(r.pvp_battleground));
    o.kv("pvp_overrun_secs", u32(r.pvp_overrun_secs));
    o.kv("auto_upload_raid", bool_text(r.auto_upload_raid));
    o.kv("auto_upload_mplus", bool_text(r.auto_upload_mplus));
    o.kv("auto_upload_mplus_min_level", u32(r.auto_upload_mplus_min_level));
    o.kv("auto_upload_mplus_timed_only", bool_text(r.auto_upload_mplus_timed_only));
    o.kv("auto_upload_pvp", bool_text(r.auto_upload_pvp));
    o.kv("auto_upload_min_duration_secs", u32(r.auto_upload_min_duration_secs));
    o.kv("upload_speed_limit_kbps", u32(r.upload_speed_limit_kbps));
    o.kv("upload_quiet_enabled", bool_text(r.upload_quiet_enabled));
    if (r.upload_quiet_windows.empty()) o.kv("upload_quiet_windows", "[]");
    if (!r.upload_quiet_start.empty()) o.kv("upload_quiet_start", str(r.upload_quiet_start));
    if (!r.upload_quiet_end.empty()) o.kv("upload_quiet_end", str(r.upload_quiet_end));
    o.kv("record_desktop", bool_text(r.record_desktop));
    o.kv("record_mic", bool_text(r.record_mic));
    o.kv("audio_apps", plain_array(r.audio_apps, str));
    o.kv("mic_gate_db", toml_float(r.mic_gate_db));
    if (r.mic_device_id) o.kv("mic_device_id", str(*r.mic_device_id));
    o.kv("mic_volume", toml_float(r.mic_volume));
    o.kv("desktop_volume", toml_float(r.desktop_volume));
    o.kv("overlay_enabled", bool_text(r.overlay_enabled));
    o.kv("overlay_show_timer", bool_text(r.overlay_show_timer));
    o.kv("overlay_show_boss", bool_text(r.overlay_show_boss));
    if (r.cover_slots.empty()) o.kv("cover_slots", "[]");
    o.kv("record_mode", str(std::string(recorder_mode_name(r.record_mode))));
    o.kv("encoder", str(r.encoder));
    o.kv("metrics_logging", bool_text(r.metrics_logging));

    write_raid_rule(o, "recorder.auto_upload_raid_config.lfr", r.auto_upload_raid_config.lfr);
    write_raid_rule(o, "recorder.auto_upload_raid_config.normal", r.auto_upload_raid_config.normal);
    write_raid_rule(o, "recorder.auto_upload_raid_config.heroic", r.auto_upload_raid_config.heroic);
    write_raid_rule(o, "recorder.auto_upload_raid_config.mythic", r.auto_upload_raid_config.mythic);
    for (const auto& w : r.upload_quiet_windows) {
        o.array_table("recorder.upload_quiet_windows");
        o.kv("label", str(w.label));
        o.kv("start", str(w.start));
        o.kv("end", str(w.end));
        o.kv("days", plain_array(w.days, [](std::uint8_t d) { return std::to_string(d); }));
    }
    for (const auto& s : r.cover_slots) {
        o.array_table("recorder.cover_slots");
        o.kv("id", str(s.id));
        o.kv("enabled", bool_text(s.enabled));
        o.kv("x_pct", toml_float(s.x_pct));
        o.kv("y_pct", toml_float(s.y_pct));
        o.kv("w_pct", toml_float(s.w_pct));
        o.kv("h_pct", toml_float(s.h_pct));
        o.kv("keep_aspect_ratio", bool_text(s.keep_aspect_ratio));
        write_fill(o, s.fill);
    }
}

}  // namespace

std::string write_app_config_toml(const AppConfig& cfg) {
    Out o;
    // Root plain values first; `wow_log_dir` is written only while set (never after a load).
    if (cfg.games.empty()) o.kv("games", "[]");
    if (cfg.wow_log_dir) o.kv("wow_log_dir", path_text(*cfg.wow_log_dir));
    o.kv("recordings_dir", path_text(cfg.recordings_dir));
    o.kv("language", toml_string(cfg.language));
    o.kv("autostart", bool_text(cfg.autostart));
    o.kv("hide_to_tray", bool_text(cfg.hide_to_tray));
    o.kv("start_minimized", bool_text(cfg.start_minimized));
    o.kv("auto_update", bool_text(cfg.auto_update));

    write_recorder(o, cfg.recorder);

    o.table("backend");
    o.kv("kind", toml_string(cfg.backend.kind));
    o.kv("local_root", toml_string(cfg.backend.local_root));
    o.table("backend.settings");
    for (const auto& [k, v] : cfg.backend.settings) o.kv(k, toml_string(v));

    for (const auto& g : cfg.games) {
        o.array_table("games");
        o.kv("version", toml_string(g.version));
        o.kv("log_dir", path_text(g.log_dir));
        o.kv("enabled", bool_text(g.enabled));
    }
    if (cfg.identity) {
        o.table("identity");
        o.kv("name", toml_string(cfg.identity->name));
        if (cfg.identity->realm) o.kv("realm", toml_string(*cfg.identity->realm));
        o.kv("guid", toml_string(cfg.identity->guid));
    }
    return o.take();
}

}  // namespace korvalen::settings::detail
