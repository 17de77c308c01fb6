#include "library/db/recording_row.hpp"

#include <filesystem>

#include <fmt/format.h>

#include "util/log.hpp"

namespace korvalen::library {

namespace {

constexpr std::string_view kColumns =
    "id, content_type, title, encounter_id, difficulty, pull_number, started_at, ended_at, success, file_path, "
    "deaths_json, mplus_json, roster_json, lowest_hp_pct, aborted, interrupts_json, permanent, recorder, "
    "bosses_json, wcl_url, spans_json, cloud_record_id, advanced_logging, recorder_tech_json, "
    "source_recording_id, file_size, pvp_json, recorder_guid, spans_schema_version, spans_phases_hash, "
    "lead_in_ms";

enum Col {
    cId, cContentType, cTitle, cEncounterId, cDifficulty, cPullNumber, cStartedAt, cEndedAt, cSuccess, cFilePath,
    cDeathsJson, cMplusJson, cRosterJson, cLowestHp, cAborted, cInterruptsJson, cPermanent, cRecorder,
    cBossesJson, cWclUrl, cSpansJson, cCloudRecordId, cAdvancedLogging, cTechJson, cSourceRecordingId,
    cFileSize, cPvpJson, cRecorderGuid, cSpansSchemaVersion, cSpansPhasesHash, cLeadInMs,
};

// Collects the problems of one row for its single WARN line.
struct RowReader {
    const Stmt& s;
    std::vector<std::string> bad;

    template <class T>
    T take(DbResult<T> r, int col, const char* name, T fallback) {
        if (r) return std::move(*r);
        bad.push_back(fmt::format("{} ({})", name, r.error().message));
        return fallback;
    }
    std::string text(int col, const char* name, std::string fallback = {}) {
        return take(s.text(col), col, name, std::move(fallback));
    }
    std::optional<std::string> opt_text(int col, const char* name) {
        return take(s.opt_text(col), col, name, std::optional<std::string>{});
    }
    std::int64_t integer(int col, const char* name, std::int64_t fallback) {
        return take(s.integer(col), col, name, fallback);
    }
    std::optional<std::int64_t> opt_integer(int col, const char* name) {
        return take(s.opt_integer(col), col, name, std::optional<std::int64_t>{});
    }
    std::optional<bool> opt_flag(int col, const char* name) {
        auto v = opt_integer(col, name);
        if (!v) return std::nullopt;
        return *v != 0;
    }
    // A JSON column read as optional text: a non-text value counts as bad and reads as NULL.
    std::optional<std::string_view> json_text(int col, const char* name) {
        if (s.is_null(col)) return std::nullopt;
        auto v = s.text_view(col);
        if (!v) {
            bad.push_back(fmt::format("{} (not text)", name));
            return std::nullopt;
        }
        return v;
    }
    Json list(int col, const char* name, RecordKind kind) {
        auto r = read_record_list(kind, json_text(col, name));
        if (r.unreadable) bad.push_back(fmt::format("{} (unreadable JSON)", name));
        else if (r.rejected) bad.push_back(fmt::format("{} ({} unreadable element(s) left out)", name, r.rejected));
        return std::move(r.list);
    }
    std::optional<Json> record(int col, const char* name, RecordKind kind) {
        auto r = read_record_text(kind, json_text(col, name));
        if (r.unreadable) bad.push_back(fmt::format("{} (unreadable {})", name, record_kind_name(kind)));
        return std::move(r.record);
    }
};

std::optional<RecordingRow> map_row(const Stmt& s) {
    static auto lg = korvalen::log::get("korvalen::library");
    RowReader rd{s, {}};
    RecordingRow row;
    auto id = s.text(cId);
    if (!id) {
        lg->warn("library list: row left out, its id cannot be read ({})", id.error().message);
        return std::nullopt;
    }
    row.id = std::move(*id);
    row.content_type = rd.text(cContentType, "content_type");
    row.title = rd.text(cTitle, "title");
    row.encounter_id = rd.opt_integer(cEncounterId, "encounter_id");
    row.difficulty = rd.opt_integer(cDifficulty, "difficulty");
    row.pull_number = rd.integer(cPullNumber, "pull_number", 1);
    row.started_at = rd.integer(cStartedAt, "started_at", 0);
    row.ended_at = rd.opt_integer(cEndedAt, "ended_at");
    if (row.ended_at) row.duration_secs = (*row.ended_at - row.started_at) / 1000;
    row.success = rd.opt_flag(cSuccess, "success");
    row.file_path = rd.opt_text(cFilePath, "file_path");
    row.deaths = rd.list(cDeathsJson, "deaths_json", RecordKind::DeathRecord);
    row.keystone = rd.record(cMplusJson, "mplus_json", RecordKind::KeystoneInfo);
    row.roster = rd.list(cRosterJson, "roster_json", RecordKind::RosterMember);
    row.lowest_hp_pct = rd.opt_integer(cLowestHp, "lowest_hp_pct");
    row.aborted = rd.integer(cAborted, "aborted", 0) != 0;
    row.interrupts = rd.list(cInterruptsJson, "interrupts_json", RecordKind::InterruptRecord);
    row.permanent = rd.integer(cPermanent, "permanent", 0) != 0;
    row.recorder = rd.opt_text(cRecorder, "recorder");
    row.bosses = rd.list(cBossesJson, "bosses_json", RecordKind::BossKill);
    row.wcl_url = rd.opt_text(cWclUrl, "wcl_url");
    row.spans = rd.list(cSpansJson, "spans_json", RecordKind::TimelineSpan);
    row.cloud_record_id = rd.opt_text(cCloudRecordId, "cloud_record_id");
    row.advanced_logging = rd.opt_flag(cAdvancedLogging, "advanced_logging");
    row.recorder_tech = rd.record(cTechJson, "recorder_tech_json", RecordKind::RecordingTech);
    row.source_recording_id = rd.opt_text(cSourceRecordingId, "source_recording_id");
    row.file_size = rd.opt_integer(cFileSize, "file_size");
    row.pvp = rd.record(cPvpJson, "pvp_json", RecordKind::PvpInfo);
    row.recorder_guid = rd.opt_text(cRecorderGuid, "recorder_guid");
    row.spans_schema_version = rd.opt_integer(cSpansSchemaVersion, "spans_schema_version");
    row.spans_phases_hash = rd.opt_integer(cSpansPhasesHash, "spans_phases_hash");
    row.lead_in_ms = rd.opt_integer(cLeadInMs, "lead_in_ms");
    if (!row.file_size && row.file_path) {
        std::error_code ec;
        auto size = std::filesystem::file_size(std::filesystem::path(*row.file_path), ec);
        if (!ec) row.file_size = static_cast<std::int64_t>(size);
    }
    if (!rd.bad.empty())
        lg->warn("library list: row {} has unreadable values, shown without them: {}", row.id,
                 fmt::join(rd.bad, "; "));
    return row;
}

DbResult<std::vector<RecordingRow>> run_listing(LibraryDb& db, std::string_view sql,
                                                const std::string* id = nullptr) {
    Stmt s(db.conn(), sql);
    if (id) s.bind(1, *id);
    std::vector<RecordingRow> rows;
    for (;;) {
        auto r = s.step();
        if (!r) return r.error();
        if (!*r) break;
        if (auto row = map_row(s)) rows.push_back(std::move(*row));
    }
    return rows;
}

void put_opt(Json& o, const char* key, const std::optional<std::int64_t>& v) {
    if (v) o[key] = (*v);
    else o[key] = (nullptr);
}
void put_opt(Json& o, const char* key, const std::optional<std::string>& v) {
    if (v) o[key] = (*v);
    else o[key] = (nullptr);
}
void put_opt(Json& o, const char* key, const std::optional<bool>& v) {
    if (v) o[key] = (*v);
    else o[key] = (nullptr);
}
void put_opt(Json& o, const char* key, const std::optional<Json>& v) {
    if (v) o[key] = (*v);
    else o[key] = (nullptr);
}

}  // namespace

DbResult<std::vector<RecordingRow>> list_recent_recordings(LibraryDb& db) {
    // The newest 200 are picked on started_at alone first, so the wide JSON columns are read for
    // those rows only, not for every row of the table.
    static const std::string sql = fmt::format(
        "SELECT {} FROM recordings WHERE rowid IN (SELECT rowid FROM recordings ORDER BY started_at DESC LIMIT 200) "
        "ORDER BY started_at DESC",
        kColumns);
    return run_listing(db, sql);
}

DbResult<std::vector<RecordingRow>> list_all_recordings(LibraryDb& db) {
    static const std::string sql = fmt::format("SELECT {} FROM recordings ORDER BY started_at DESC", kColumns);
    return run_listing(db, sql);
}

DbResult<std::optional<RecordingRow>> get_recording(LibraryDb& db, const std::string& id) {
    static const std::string sql = fmt::format("SELECT {} FROM recordings WHERE id = ?1 LIMIT 1", kColumns);
    auto rows = run_listing(db, sql, &id);
    if (!rows) return rows.error();
    if (rows->empty()) return std::optional<RecordingRow>{};
    return std::optional<RecordingRow>(std::move(rows->front()));
}

Json recording_row_json(const RecordingRow& r) {
    Json o = Json::object();
    o["id"] = (r.id);
    o["content_type"] = (r.content_type);
    o["title"] = (r.title);
    put_opt(o, "encounter_id", r.encounter_id);
    put_opt(o, "difficulty", r.difficulty);
    o["pull_number"] = (r.pull_number);
    o["started_at"] = (r.started_at);
    put_opt(o, "ended_at", r.ended_at);
    put_opt(o, "duration_secs", r.duration_secs);
    put_opt(o, "success", r.success);
    put_opt(o, "file_path", r.file_path);
    o["deaths"] = (r.deaths);
    put_opt(o, "keystone", r.keystone);
    put_opt(o, "pvp", r.pvp);
    o["roster"] = (r.roster);
    o["boss_hp"] = (r.boss_hp);
    put_opt(o, "lowest_hp_pct", r.lowest_hp_pct);
    o["aborted"] = (r.aborted);
    o["interrupts"] = (r.interrupts);
    o["permanent"] = (r.permanent);
    put_opt(o, "recorder", r.recorder);
    put_opt(o, "recorder_guid", r.recorder_guid);
    o["bosses"] = (r.bosses);
    put_opt(o, "wcl_url", r.wcl_url);
    o["spans"] = (r.spans);
    put_opt(o, "file_size", r.file_size);
    put_opt(o, "cloud_record_id", r.cloud_record_id);
    put_opt(o, "advanced_logging", r.advanced_logging);
    put_opt(o, "recorder_tech", r.recorder_tech);
    put_opt(o, "source_recording_id", r.source_recording_id);
    put_opt(o, "spans_schema_version", r.spans_schema_version);
    put_opt(o, "spans_phases_hash", r.spans_phases_hash);
    put_opt(o, "lead_in_ms", r.lead_in_ms);
    return o;
}

std::string serialize_recording_row(const RecordingRow& row) { return write_compact(recording_row_json(row)); }

std::string serialize_recording_rows(const std::vector<RecordingRow>& rows) {
    Json arr = Json::array();
    for (const auto& r : rows) arr.push_back(recording_row_json(r));
    return write_compact(arr);
}

}  // namespace korvalen::library
