/*
 * Turns rows of `recordings` into RecordingRow values and those values into JSON text. The three
 * query functions share one column list and run_listing, which steps the statement and hands each
 * result row to map_row. map_row reads through a RowReader that swaps an unreadable value for a
 * fallback and notes it, so one bad value costs neither its row nor the listing. On the way out,
 * every serializer goes through write_row, which pastes JSON columns in unparsed because the
 * record readers have already normalised them. Nothing here takes the library lock or writes to
 * the database.
 */
#include "library/db/recording_row.hpp"

#include <filesystem>

#include <fmt/format.h>

#include "util/log.hpp"

namespace korvalen::library {

namespace {

// The order must match Col entry for entry, since values are fetched by position. boss_hp_json is
// not selected, so a listing never loads the samples.
constexpr std::string_view kColumns =
    "id, content_type, title, encounter_id, difficulty, pull_number, started_at, ended_at, success, file_path, "
    "deaths_json, mplus_json, roster_json, lowest_hp_pct, aborted, interrupts_json, permanent, recorder, "
    "bosses_json, wcl_url, spans_json, cloud_record_id, advanced_logging, recorder_tech_json, "
    "source_recording_id, file_size, pvp_json, recorder_guid, spans_schema_version, spans_phases_hash, "
    "lead_in_ms";

// Zero-based positions in kColumns: cId is 0, cFileSize 25, cLeadInMs 30. A column added in the
// middle of one list but not at the same place in the other shifts every later read onto the wrong
// column.
enum Col {
    cId,
    cContentType,
    cTitle,
    cEncounterId,
    cDifficulty,
    cPullNumber,
    cStartedAt,
    cEndedAt,
    cSuccess,
    cFilePath,
    cDeathsJson,
    cMplusJson,
    cRosterJson,
    cLowestHp,
    cAborted,
    cInterruptsJson,
    cPermanent,
    cRecorder,
    cBossesJson,
    cWclUrl,
    cSpansJson,
    cCloudRecordId,
    cAdvancedLogging,
    cTechJson,
    cSourceRecordingId,
    cFileSize,
    cPvpJson,
    cRecorderGuid,
    cSpansSchemaVersion,
    cSpansPhasesHash,
    cLeadInMs,
};

// Collects the problems of one row for its single WARN line.
struct RowReader {
    // The reader looks at whichever row the statement currently stands on, so map_row builds a new
    // one per row and finishes with it before the next step.
    const Stmt& s;
    std::vector<std::string> bad;

    // Every plain column read ends here: a good value is moved out, a failed one is recorded with
    // its column name and reason and replaced by the fallback, so the caller never has an error to
    // handle.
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
    // Keeps three states apart: absent stays absent, 0 is false and any other integer is true.
    std::optional<bool> opt_flag(int col, const char* name) {
        auto v = opt_integer(col, name);
        if (!v) return std::nullopt;
        return *v != 0;
    }
    // A JSON column read as optional text: a non-text value counts as bad and reads as NULL.
    std::optional<std::string_view> json_text(int col, const char* name) {
        // NULL is tested first because an unset JSON column is normal and must not appear in the
        // warning.
        if (s.is_null(col)) return std::nullopt;
        auto v = s.text_view(col);
        if (!v) {
            bad.push_back(fmt::format("{} (not text)", name));
            return std::nullopt;
        }
        return v;
    }
    // Gives the JSON array text of the elements that could be read. At most one note is added for
    // the parse: an unreadable text is reported as such, otherwise the number of refused elements
    // is.
    std::string list(int col, const char* name, RecordKind kind) {
        auto r = read_record_list(kind, json_text(col, name));
        if (r.unreadable)
            bad.push_back(fmt::format("{} (unreadable JSON)", name));
        else if (r.rejected)
            bad.push_back(fmt::format("{} ({} unreadable element(s) left out)", name, r.rejected));
        return std::move(r.text);
    }
    // The counterpart of list() for a column holding a single object, where the result may be
    // absent.
    std::optional<std::string> record(int col, const char* name, RecordKind kind) {
        auto r = read_record_text(kind, json_text(col, name));
        if (r.unreadable) bad.push_back(fmt::format("{} (unreadable {})", name, record_kind_name(kind)));
        return std::move(r.text);
    }
};

// The id is read directly instead of through the RowReader because it has no usable fallback:
// without it the row could not be told from others, so none is returned and run_listing skips it.
std::optional<RecordingRow> map_row(const Stmt& s) {
    constexpr korvalen::log::ModuleLogger<"korvalen::library"> lg;
    RowReader rd{s, {}};
    RecordingRow row;
    auto id = s.text(cId);
    if (!id) {
        lg()->warn("library list: row left out, its id cannot be read ({})", id.error().message);
        return std::nullopt;
    }
    row.id = std::move(*id);
    row.content_type = rd.text(cContentType, "content_type");
    row.title = rd.text(cTitle, "title");
    row.encounter_id = rd.opt_integer(cEncounterId, "encounter_id");
    row.difficulty = rd.opt_integer(cDifficulty, "difficulty");
    // The fallbacks here and below equal the member defaults of RecordingRow, so an unreadable
    // value looks like one never set.
    row.pull_number = rd.integer(cPullNumber, "pull_number", 1);
    row.started_at = rd.integer(cStartedAt, "started_at", 0);
    row.ended_at = rd.opt_integer(cEndedAt, "ended_at");
    // Stays absent while there is no end time. Integer division drops the fraction: 1000 to 3999
    // is 2999 ms, giving 2 seconds.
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
    // Covers a size that is NULL or unreadable, for instance in a library opened read-only, where
    // no back-fill runs. If the file cannot be examined the size stays absent without a warning,
    // and a size found here is not stored.
    if (!row.file_size && row.file_path) {
        std::error_code ec;
        auto size = std::filesystem::file_size(std::filesystem::path(*row.file_path), ec);
        if (!ec) row.file_size = static_cast<std::int64_t>(size);
    }
    if (!rd.bad.empty())
        lg()->warn("library list: row {} has unreadable values, shown without them: {}", row.id,
                   fmt::join(rd.bad, "; "));
    return row;
}

// `id` is bound to ?1 when given; without it the SQL must take no parameter. A failing step
// discards the rows gathered so far and returns the error, while a row refused by map_row is
// skipped and the loop goes on.
DbResult<std::vector<RecordingRow>> run_listing(LibraryDb& db, std::string_view sql, const std::string* id = nullptr) {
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

// Appends "key":value pairs to a JSON object text under construction.
struct ObjectWriter {
    std::string& out;
    bool first = true;
    // The key is written without escaping, so it must be a plain literal with no quotes or
    // backslashes.
    void key(const char* k) {
        out += first ? "\"" : ",\"";
        first = false;
        out += k;
        out += "\":";
    }
    // The text is inserted unchecked: it must already be one complete JSON value, or the whole
    // output becomes invalid.
    void raw(const char* k, std::string_view json) {
        key(k);
        out += json;
    }
    // The replace handler puts U+FFFD in place of invalid UTF-8; the default handler would throw
    // and lose the whole listing over one string.
    void text(const char* k, const std::string& v) {
        key(k);
        out += Json(v).dump(-1, ' ', false, Json::error_handler_t::replace);
    }
    void integer(const char* k, std::int64_t v) {
        key(k);
        out += std::to_string(v);
    }
    void flag(const char* k, bool v) { raw(k, v ? "true" : "false"); }
    // Absent values are written as null instead of being left out, so every object carries the
    // same keys.
    void opt(const char* k, const std::optional<std::int64_t>& v) {
        if (v)
            integer(k, *v);
        else
            raw(k, "null");
    }
    void opt(const char* k, const std::optional<bool>& v) {
        if (v)
            flag(k, *v);
        else
            raw(k, "null");
    }
    void opt_text(const char* k, const std::optional<std::string>& v) {
        if (v)
            text(k, *v);
        else
            raw(k, "null");
    }
    void opt_json(const char* k, const std::optional<std::string>& v) { raw(k, v ? std::string_view(*v) : "null"); }
};

void write_row(const RecordingRow& r, std::string& out) {
    out += '{';
    ObjectWriter w{out};
    w.text("id", r.id);
    w.text("content_type", r.content_type);
    w.text("title", r.title);
    w.opt("encounter_id", r.encounter_id);
    w.opt("difficulty", r.difficulty);
    w.integer("pull_number", r.pull_number);
    w.integer("started_at", r.started_at);
    w.opt("ended_at", r.ended_at);
    w.opt("duration_secs", r.duration_secs);
    w.opt("success", r.success);
    w.opt_text("file_path", r.file_path);
    w.raw("deaths", r.deaths);
    w.opt_json("keystone", r.keystone);
    w.opt_json("pvp", r.pvp);
    w.raw("roster", r.roster);
    // map_row never fills this member, so listed rows write its default "[]".
    w.raw("boss_hp", r.boss_hp);
    w.opt("lowest_hp_pct", r.lowest_hp_pct);
    w.flag("aborted", r.aborted);
    w.raw("interrupts", r.interrupts);
    w.flag("permanent", r.permanent);
    w.opt_text("recorder", r.recorder);
    w.opt_text("recorder_guid", r.recorder_guid);
    w.raw("bosses", r.bosses);
    w.opt_text("wcl_url", r.wcl_url);
    w.raw("spans", r.spans);
    w.opt("file_size", r.file_size);
    w.opt_text("cloud_record_id", r.cloud_record_id);
    w.opt("advanced_logging", r.advanced_logging);
    w.opt_json("recorder_tech", r.recorder_tech);
    w.opt_text("source_recording_id", r.source_recording_id);
    w.opt("spans_schema_version", r.spans_schema_version);
    w.opt("spans_phases_hash", r.spans_phases_hash);
    w.opt("lead_in_ms", r.lead_in_ms);
    out += '}';
}

}  // namespace

// The outer ORDER BY repeats the inner one because `rowid IN (...)` only filters and promises no
// order.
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

// Three outcomes: an error when the statement fails, an empty optional when no row was found,
// otherwise the row.
DbResult<std::optional<RecordingRow>> get_recording(LibraryDb& db, const std::string& id) {
    static const std::string sql = fmt::format("SELECT {} FROM recordings WHERE id = ?1 LIMIT 1", kColumns);
    auto rows = run_listing(db, sql, &id);
    if (!rows) return rows.error();
    if (rows->empty()) return std::optional<RecordingRow>{};
    return std::optional<RecordingRow>(std::move(rows->front()));
}

// Parsing the serialized text keeps write_row the only place that defines keys and values. The
// parse throws if a JSON member was set to invalid text.
Json recording_row_json(const RecordingRow& r) { return Json::parse(serialize_recording_row(r)); }

std::string serialize_recording_row(const RecordingRow& row) {
    std::string out;
    write_row(row, out);
    return out;
}

std::string serialize_recording_rows(const std::vector<RecordingRow>& rows) {
    // One allocation of about the final size: the JSON texts dominate a row.
    std::size_t size = 2;
    // The 1024 bytes per row stand for the keys and short values. A row with five "[]" lists and
    // no objects gives 2 + 1024 + 10 = 1036. A low estimate only costs a reallocation.
    for (const auto& r : rows)
        size += 1024 + r.deaths.size() + r.roster.size() + r.interrupts.size() + r.bosses.size() + r.spans.size() +
                (r.keystone ? r.keystone->size() : 0) + (r.pvp ? r.pvp->size() : 0) +
                (r.recorder_tech ? r.recorder_tech->size() : 0);
    std::string out;
    out.reserve(size);
    out += '[';
    // The comma goes before each row but the first, so an empty vector yields "[]".
    for (std::size_t i = 0; i < rows.size(); ++i) {
        if (i) out += ',';
        write_row(rows[i], out);
    }
    out += ']';
    return out;
}

}  // namespace korvalen::library
