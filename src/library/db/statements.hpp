// The library's statements: row lifecycle, lookups and listings, analysis and metadata
// updates, cloud links and upload-resume records. Every function takes the LibraryDb of a
// caller that holds the library lock (except save_upload_resume and list_resumable_uploads,
// which take the shared library and lock it themselves), prepares its statement anew, binds by
// position and returns the database layer's error unchanged.
//
// Write counter: functions marked [rev] advance `rev` by one after their statement ran without
// error, whether or not a row matched.
//
// Lists passed in are JSON arrays of the analysis records in their written form; an empty list
// is stored as NULL (JSON write rule) unless a function says otherwise.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/ids.hpp"
#include "core/recording_start.hpp"
#include "library/db/json_records.hpp"
#include "library/db/library_db.hpp"

namespace korvalen::library {

using core::content_type_text;
using core::ContentType;
using core::parse_content_type;
using core::RecordingStart;

// ---- Lifecycle -------------------------------------------------------------------------

// Inserts the row of a starting recording (unfinished: ended_at NULL). Stores file_path when
// the start already knows it. A repeated id fails with the unique-constraint error. [rev]
DbResult<void> insert_recording(LibraryDb& db, const RecordingStart& start);

struct FinishRecording {
    std::optional<bool> success;
    std::optional<std::string> file_path;  // none: the recording produced no video
    std::int64_t ended_at = 0;
    std::optional<Json> keystone;     // KeystoneInfo
    Json boss_hp = Json::array();     // [HpSample]
    Json interrupts = Json::array();  // [InterruptRecord]
    Json bosses = Json::array();      // [BossKill]
    std::optional<std::string> recorder;
    std::optional<std::int64_t> lead_in_ms;
};

// Writes all eleven finish columns (absent values and empty lists replace what was there with
// NULL) and the file's current size. [rev]
DbResult<void> finish_recording(LibraryDb& db, const std::string& id, const FinishRecording& f);

// ended_at := ended_at, aborted := 1. Start-up passes each unfinished row's own started_at. [rev]
DbResult<void> mark_recording_aborted(LibraryDb& db, const std::string& id, std::int64_t ended_at);

// Deletes the row together with its upload-part ETags (its resume record lives in the row). [rev]
DbResult<void> delete_recording_row(LibraryDb& db, const std::string& id);

struct ClipInsert {
    std::string id;
    std::string title;
    std::string file_path;
    std::int64_t started_at = 0;
    std::int64_t ended_at = 0;
    Json deaths = Json::array();
    Json interrupts = Json::array();
    Json bosses = Json::array();
    Json roster = Json::array();
    std::string source_recording_id;
    std::optional<std::string> recorder;
    std::optional<std::string> recorder_guid;
};

// Inserts a finished clip row (content_type 'clip', pull_number 1). [rev]
DbResult<void> insert_clip_recording(LibraryDb& db, const ClipInsert& clip);

// ---- Lookups ---------------------------------------------------------------------------

// Rows of this encounter and difficulty started at or after `since` (epoch ms). With a
// keystone map id only rows of that dungeon count, so keystone runs are numbered per dungeon
// and level. Rows with NULL encounter_id/difficulty never count.
DbResult<std::int64_t> count_pulls_since(LibraryDb& db, std::uint32_t encounter_id, std::uint32_t difficulty,
                                         std::int64_t since,
                                         std::optional<std::uint32_t> keystone_map_id = std::nullopt);

struct ClipSource {
    std::string title;
    std::string file_path;
    Json deaths = Json::array();
    Json interrupts = Json::array();
    Json bosses = Json::array();
    Json roster = Json::array();
    std::optional<std::string> recorder;
    std::optional<std::string> recorder_guid;
};

// None when no row has the id or its file_path is NULL.
DbResult<std::optional<ClipSource>> get_clip_source(LibraryDb& db, const std::string& id);
// None for no row, NULL or a non-text value.
DbResult<std::optional<std::string>> get_file_path(LibraryDb& db, const std::string& id);
// None for no row or NULL; a non-integer is an error.
DbResult<std::optional<std::int64_t>> get_encounter_id(LibraryDb& db, const std::string& id);
// The row's lead_in_ms; none for no row or NULL.
DbResult<std::optional<std::int64_t>> get_lead_in_ms(LibraryDb& db, const std::string& id);
// The id of a row whose file_path is exactly `file_path`; none when no row names it.
DbResult<std::optional<std::string>> find_id_by_file_path(LibraryDb& db, const std::string& file_path);

// ---- Listings (strict: a value that cannot be read ends the listing with the error) -----

struct UnfinishedRow {
    std::string id;
    std::int64_t started_at = 0;
};
struct FolderSortRow {
    std::string id;
    std::string file_path;
    std::string content_type;
    std::int64_t started_at = 0;
};
struct CleanupCandidate {
    std::string id;
    std::optional<std::string> file_path;
    bool permanent = false;
};
struct CleanupPreviewRow {
    std::string id;
    std::string title;
    std::string content_type;
    std::int64_t started_at = 0;
    std::optional<std::string> file_path;
    bool permanent = false;
};
struct BreakdownRow {
    std::string content_type;
    std::optional<bool> success;
    std::optional<std::string> file_path;
};
// id, file_path and the column read by the JSON list rule (refused elements left out, WARN).
struct RowWithList {
    std::string id;
    std::string file_path;
    Json list = Json::array();
};

DbResult<std::vector<UnfinishedRow>> list_unfinished_recordings(LibraryDb& db);
DbResult<std::vector<std::string>> list_all_file_paths(LibraryDb& db);
DbResult<std::vector<FolderSortRow>> list_rows_for_folder_sort(LibraryDb& db);
DbResult<std::vector<CleanupCandidate>> list_cleanup_candidates(LibraryDb& db);     // oldest first
DbResult<std::vector<CleanupPreviewRow>> list_cleanup_preview_rows(LibraryDb& db);  // oldest first
DbResult<std::vector<BreakdownRow>> list_breakdown_rows(LibraryDb& db);
DbResult<std::vector<RowWithList>> list_rows_with_deaths(LibraryDb& db);
DbResult<std::vector<RowWithList>> list_rows_with_spans(LibraryDb& db);
DbResult<std::vector<RowWithList>> list_rows_with_roster(LibraryDb& db);

// Closes every unfinished row as aborted with ended_at = started_at (crash recovery at start).
// Returns how many rows were closed; a row whose close fails is logged with its id (WARN
// "crash recovery: recording … not marked aborted: …") and left for the next start.
DbResult<std::size_t> recover_unfinished_recordings(LibraryDb& db);

// ---- Analysis and metadata updates ----------------------------------------------------

DbResult<void> update_bosses(LibraryDb& db, const std::string& id, const Json& bosses);    // [rev]
DbResult<void> update_deaths(LibraryDb& db, const std::string& id, const Json& deaths);    // [rev] "[]" when empty
DbResult<void> update_roster(LibraryDb& db, const std::string& id, const Json& roster);    // [rev]
DbResult<void> update_boss_hp(LibraryDb& db, const std::string& id, const Json& samples);  // [rev] + lowest_hp_pct
DbResult<void> update_interrupts(LibraryDb& db, const std::string& id, const Json& interrupts);  // [rev]
// Not [rev]: storing meter events alone does not make the front end re-read the library.
DbResult<void> update_meter_events(LibraryDb& db, const std::string& id, const Json& events);
// The same with a list already written as compact text (none or "[]"-free: empty list = none).
DbResult<void> update_meter_events_text(LibraryDb& db, const std::string& id, std::optional<std::string> text);
DbResult<void> update_recorder_tech(LibraryDb& db, const std::string& id, const Json& tech);                    // [rev]
DbResult<void> update_recorder_guid(LibraryDb& db, const std::string& id, const std::string& guid);             // [rev]
DbResult<void> update_pvp(LibraryDb& db, const std::string& id, const Json& pvp);                               // [rev]
DbResult<void> update_spans(LibraryDb& db, const std::string& id, const Json& spans);                           // [rev]
DbResult<void> update_spans_schema_version(LibraryDb& db, const std::string& id, std::uint32_t v);              // [rev]
DbResult<void> update_spans_phases_hash(LibraryDb& db, const std::string& id, std::optional<std::uint32_t> h);  // [rev]
DbResult<void> update_advanced_logging(LibraryDb& db, const std::string& id, std::optional<bool> flag);         // [rev]
DbResult<void> update_wcl_url(LibraryDb& db, const std::string& id, const std::string& url);                    // [rev]
DbResult<void> update_permanent(LibraryDb& db, const std::string& id, bool permanent);                          // [rev]
DbResult<void> update_file_path(LibraryDb& db, const std::string& id, const std::string& path);                 // [rev]

// No row is an error ("Query returned no rows"); NULL or unreadable JSON gives an empty list.
DbResult<Json> get_meter_events_json(LibraryDb& db, const std::string& id);
// The same as normalised JSON text ("[]" when empty), for handing a large list on as it is.
DbResult<std::string> get_meter_events_text(LibraryDb& db, const std::string& id);
// No row, NULL or unreadable JSON: an empty list.
DbResult<Json> read_boss_hp(LibraryDb& db, const std::string& id);
DbResult<std::optional<std::int64_t>> get_spans_phases_hash(LibraryDb& db, const std::string& id);
DbResult<std::optional<std::string>> get_cloud_record_id(LibraryDb& db, const std::string& id);

// ---- Cloud links and resume records ---------------------------------------------------

DbResult<void> set_cloud_record_id(LibraryDb& db, const std::string& id, const std::string& cloud_id);  // [rev]
// True when a row changed; [rev] only then.
DbResult<bool> set_cloud_record_id_if_unset(LibraryDb& db, const std::string& id, const std::string& cloud_id);
DbResult<void> clear_cloud_record_id(LibraryDb& db, const std::string& id);                    // [rev]
DbResult<void> clear_cloud_record_id_by_cloud_id(LibraryDb& db, const std::string& cloud_id);  // [rev]

struct ResumeRecord {
    std::string location;
    std::int64_t offset = 0;
};

// Takes the lock itself; a broken lock or a database error is returned. Without a record it
// clears location, offset and the part ETags.
DbResult<void> save_upload_resume(SharedLibrary& lib, const std::string& id, const std::optional<ResumeRecord>& resume);

struct ResumableUpload {
    core::RecordingId id;
    std::string title;
    core::CloudRecordId record_id;
    std::string tus_location;
    std::int64_t offset = 0;
    std::int64_t total = 0;  // the video file's current size
};

// Takes the lock itself. Errors as display texts ("db lock" for a broken lock).
DbResult<std::vector<ResumableUpload>> list_resumable_uploads(SharedLibrary& lib);
Json resumable_upload_json(const ResumableUpload& u);
std::string serialize_resumable_upload(const ResumableUpload& u);

DbResult<void> save_part_etag(LibraryDb& db, const std::string& id, std::uint32_t part_number, const std::string& etag);
DbResult<std::map<std::uint32_t, std::string>> load_part_etags(LibraryDb& db, const std::string& id);
DbResult<void> clear_part_etags(LibraryDb& db, const std::string& id);

}  // namespace korvalen::library
