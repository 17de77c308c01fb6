// RecordingRow: one row of `recordings` as the front end sees it. The JSON columns are read by
// their record readers and kept as normalised compact JSON text (keys in declaration order,
// defaults filled, unknown keys dropped); parse a field with Json::parse when values are needed.
// Field order = key order of serialize_recording_row.
//
// Reading is lenient per value: a column of an unexpected storage class, a NULL where a value
// is required, invalid UTF-8, an unreadable JSON text or a refused list element never fails or
// empties the listing. The bad value is left out (absent, empty, or the field's neutral value),
// the rest of the row is kept, and one WARN line names the row id and the columns. Only a row
// whose id cannot be read is left out whole.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "library/db/library_db.hpp"
#include "library/db/records_json.hpp"

namespace korvalen::library {

struct RecordingRow {
    std::string id;
    std::string content_type;
    std::string title;
    std::optional<std::int64_t> encounter_id;
    std::optional<std::int64_t> difficulty;
    std::int64_t pull_number = 1;
    std::int64_t started_at = 0;
    std::optional<std::int64_t> ended_at;
    std::optional<std::int64_t> duration_secs;  // (ended_at - started_at) / 1000, toward zero
    std::optional<bool> success;
    std::optional<std::string> file_path;
    std::string deaths = "[]";            // [DeathRecord]
    std::optional<std::string> keystone;  // KeystoneInfo
    std::optional<std::string> pvp;       // PvpInfo
    std::string roster = "[]";            // [RosterMember]
    std::string boss_hp = "[]";           // [HpSample]; always empty in the listing (read_boss_hp)
    std::optional<std::int64_t> lowest_hp_pct;
    bool aborted = false;
    std::string interrupts = "[]";  // [InterruptRecord]
    bool permanent = false;
    std::optional<std::string> recorder;
    std::optional<std::string> recorder_guid;
    std::string bosses = "[]";  // [BossKill]
    std::optional<std::string> wcl_url;
    std::string spans = "[]";               // [TimelineSpan]
    std::optional<std::int64_t> file_size;  // column, else the file's size on disk
    std::optional<std::string> cloud_record_id;
    std::optional<bool> advanced_logging;
    std::optional<std::string> recorder_tech;  // RecordingTech
    std::optional<std::string> source_recording_id;
    std::optional<std::int64_t> spans_schema_version;
    std::optional<std::int64_t> spans_phases_hash;
    std::optional<std::int64_t> lead_in_ms;
};

// The newest 200 rows, newest first (ties in no defined order). Fails only when the statement
// itself fails. The caller holds the library lock.
DbResult<std::vector<RecordingRow>> list_recent_recordings(LibraryDb& db);

// The same listing without the cap, for callers that need every row (newest first).
DbResult<std::vector<RecordingRow>> list_all_recordings(LibraryDb& db);

// One row by id, whatever its age; none when no row has the id. The caller holds the lock.
DbResult<std::optional<RecordingRow>> get_recording(LibraryDb& db, const std::string& id);

// The JSON object of one row: the 33 keys in field order, absent values as null.
Json recording_row_json(const RecordingRow& row);
std::string serialize_recording_row(const RecordingRow& row);
std::string serialize_recording_rows(const std::vector<RecordingRow>& rows);

}  // namespace korvalen::library
