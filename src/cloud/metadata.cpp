/*
 * Turns a recording row into the compact JSON text of an upload request. The content type is
 * mapped first, because difficulty, key level and result depend on it. Columns that hold JSON text
 * are parsed without exceptions, and an unusable one becomes null or an empty array, so a damaged
 * column costs its own field and not the upload. List and record columns are gathered under
 * "meta", and the finished tree is serialised once at the end.
 */
#include "cloud/metadata.hpp"

#include "encounters/dungeon_timers/dungeon_timers.hpp"

#include <nlohmann/json.hpp>

namespace korvalen::cloud {

namespace {

using J = nlohmann::json;  // std::map objects: keys in ascending byte order, nested ones too

// Only absent or malformed text gives the fallback. Valid JSON of another type, such as "[1]",
// passes through, so callers test is_object() themselves.
J parse_or(const std::optional<std::string>& text, J fallback) {
    if (!text) return fallback;
    J j = J::parse(*text, nullptr, false);
    return j.is_discarded() ? fallback : j;
}

J list(const std::string& text) {
    J j = J::parse(text, nullptr, false);
    // A failed parse yields a discarded value, which is no array, so this one test covers
    // malformed text as well as a wrong type.
    return j.is_array() ? j : J::array();
}

template <class T>
J opt(const std::optional<T>& v) {
    // An empty optional becomes JSON null, so its key stays in the body.
    return v ? J(*v) : J();
}

}  // namespace

std::string map_content_type(const std::string& c) {
    if (c == "raid") return "raid";
    if (c == "mplus" || c == "m+" || c == "mythicplus" || c == "mythic_plus") return "mplus";
    if (c == "arena") return "arena";
    if (c == "battleground" || c == "bg" || c == "pvp") return "battleground";
    if (c == "clip") return "clip";
    return "other";
}

std::vector<std::string> player_guids(const std::string& roster_json) {
    std::vector<std::string> out;
    for (const auto& m : list(roster_json)) {
        if (!m.is_object()) continue;
        auto it = m.find("guid");
        // is_string() has to come before get_ref, which throws on a value of another type.
        // Repeated GUIDs are kept.
        if (it != m.end() && it->is_string() && it->get_ref<const std::string&>().starts_with("Player-"))
            out.push_back(it->get<std::string>());
    }
    return out;
}

std::string build_upload_metadata(const library::RecordingRow& row, std::uint64_t size_bytes,
                                  std::optional<std::int64_t> guild_id) {
    const std::string content = map_content_type(row.content_type);
    const bool mplus = content == "mplus";
    J keystone = parse_or(row.keystone, J());
    const bool has_keystone = keystone.is_object();
    J roster = list(row.roster);

    J body = J::object();
    // A non-empty roster sets this to true even when the row's own flag is false or absent.
    body["advanced_combatlog_enabled"] = !roster.empty() || row.advanced_logging.value_or(false);
    body["client_recording_id"] = row.source_recording_id.value_or(row.id);
    body["content_type"] = content;
    // Stays null for "mplus", where row.difficulty serves as a key level below, and for ids
    // outside 14 to 17.
    J difficulty;
    if (!mplus && row.difficulty) {
        switch (*row.difficulty) {
            case 14:
                difficulty = "normal";
                break;
            case 15:
                difficulty = "heroic";
                break;
            case 16:
                difficulty = "mythic";
                break;
            case 17:
                difficulty = "lfr";
                break;
            default:
                break;
        }
    }
    body["difficulty"] = difficulty;
    body["duration_s"] = opt(row.duration_secs);
    body["encounter_id"] = opt(row.encounter_id);
    body["guild_id"] = opt(guild_id);
    J key_level;
    // A missing level falls back to J(0), a signed integer, which fails the unsigned test just as
    // -3 or "12" would; the result is then 0, meaning no level. A parsed 12 is unsigned and gives
    // 12.
    std::uint64_t keystone_level = has_keystone && keystone.value("keystone_level", J(0)).is_number_unsigned()
                                       ? keystone["keystone_level"].get<std::uint64_t>()
                                       : 0;
    if (keystone_level != 0) {
        key_level = keystone_level;
    } else if (mplus && row.difficulty && *row.difficulty > 0) {
        key_level = *row.difficulty;
    }
    body["key_level"] = key_level;
    body["map_id"] = has_keystone && keystone.contains("map_id") ? keystone["map_id"] : J();

    std::string result = "other";
    // "other" remains when the outcome is unknown, and when a successful "mplus" run has no
    // keystone object to judge its time by.
    if (row.success) {
        if (!mplus) {
            result = *row.success ? "kill" : "wipe";
        } else if (!*row.success) {
            result = "depleted";
        } else if (has_keystone) {
            std::uint32_t map_id =
                keystone.value("map_id", J(0)).is_number_unsigned() ? keystone["map_id"].get<std::uint32_t>() : 0;
            std::optional<std::uint64_t> duration;
            // The sign is tested before the conversion: -1 read as unsigned would become an
            // enormous duration instead of an absent one.
            if (auto d = keystone.find("duration_ms");
                d != keystone.end() && d->is_number_integer() && d->get<std::int64_t>() >= 0)
                duration = d->get<std::uint64_t>();
            std::optional<double> rio;
            if (auto r = keystone.find("run_rio"); r != keystone.end() && r->is_number()) rio = r->get<double>();
            result = dungeon_timers::upload_result_text(dungeon_timers::mplus_timed_verdict(map_id, duration, rio));
        }
    }
    body["result"] = result;
    body["roster_guids"] = player_guids(row.roster);
    body["size_bytes"] = size_bytes;
    body["started_at"] = row.started_at;
    body["title"] = row.title;

    J meta = J::object();
    meta["boss_hp"] = list(row.boss_hp);
    meta["bosses"] = list(row.bosses);
    meta["deaths"] = list(row.deaths);
    meta["encounter_db_version"] = opt(row.spans_schema_version);
    meta["interrupts"] = list(row.interrupts);
    meta["keystone"] = has_keystone ? keystone : J();
    meta["pull_number"] = row.pull_number;
    J pvp = parse_or(row.pvp, J());
    meta["pvp"] = pvp.is_object() ? pvp : J();
    meta["recorder"] = opt(row.recorder);
    meta["recorder_guid"] = opt(row.recorder_guid);
    J tech = parse_or(row.recorder_tech, J());
    meta["recorder_tech"] = tech.is_object() ? tech : J();
    meta["roster"] = roster;
    meta["spans"] = list(row.spans);
    body["meta"] = meta;
    // With the default handler, dump throws on invalid UTF-8; replace writes U+FFFD instead, so a
    // damaged title still gives a body.
    return body.dump(-1, ' ', false, J::error_handler_t::replace);
}

}  // namespace korvalen::cloud
