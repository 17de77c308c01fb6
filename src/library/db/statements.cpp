/*
 * Reads and writes the rows of `recordings` and `upload_part_etags`, one function per query, from
 * the start of a recording through its analysis to its upload and deletion. Most functions run on
 * the connection the caller passes in and take no lock; save_upload_resume and
 * list_resumable_uploads lock the shared library themselves. Simple writes end in finish_write,
 * which moves rev on success where the write asks for it. Listings go through collect, where one
 * failing row ends the whole listing, while JSON list columns are read leniently: a damaged part
 * is logged and left out. A row counts as unfinished while its ended_at is NULL, and the recovery
 * and cleanup queries rest on that.
 */
#include "library/db/statements.hpp"

#include <sqlite3.h>

#include <filesystem>

#include <fmt/format.h>

#include "util/log.hpp"

namespace korvalen::library {

namespace fs = std::filesystem;

namespace {

// The logger is fetched on first use and kept for later calls.
auto& lg() {
    static auto l = korvalen::log::get("korvalen::library");
    return l;
}

// Runs a prepared write; advances rev after success when asked.
DbResult<void> finish_write(LibraryDb& db, Stmt& s, bool advances) {
    // A failed prepare or bind surfaces here too, since exec() steps first and step() returns the
    // stored error; that is why callers bind without checking. An UPDATE or DELETE that matches no
    // row is a success with zero changes, so an unknown id is not reported and rev still moves
    // when asked.
    auto r = s.exec();
    if (!r) return r.error();
    if (advances) db.advance_rev();
    return {};
}

// Gives NULL, not 0, when there is no path or the file cannot be measured, so an unknown size
// stays distinct from an empty file. The error_code form keeps a missing file from throwing.
std::optional<std::int64_t> file_size_of(const std::optional<std::string>& path) {
    if (!path) return std::nullopt;
    std::error_code ec;
    auto n = fs::file_size(fs::path(*path), ec);
    if (ec) return std::nullopt;
    return static_cast<std::int64_t>(n);
}

// A JSON null is treated like an absent value, so the column becomes SQL NULL and not the
// four-letter text "null".
std::optional<std::string> record_text(const std::optional<Json>& rec) {
    if (!rec || rec->is_null()) return std::nullopt;
    return write_compact(*rec);
}

// Widens to the 64-bit type the binds take, so the largest value, 4294967295, stays positive in
// the column.
std::optional<std::int64_t> opt_u32(std::optional<std::uint32_t> v) {
    if (!v) return std::nullopt;
    return static_cast<std::int64_t>(*v);
}

// Steps a listing to its end, mapping each row with `map` (returns DbResult<Row>).
template <class Row, class Map>
DbResult<std::vector<Row>> collect(LibraryDb& db, std::string_view sql, Map map) {
    // A failed prepare needs no check here: the first step in collect_rows returns it.
    Stmt s(db.conn(), sql);
    return collect_rows<Row>(s, std::move(map));
}

// Reads one JSON list column and keeps what can be read. Damage costs a warning with the row and
// column, not an error, so one bad column does not hide the rest of the row.
Json lenient_list(RecordKind kind, const Stmt& s, int col, const std::string& id, const char* column) {
    auto r = read_record_list(kind, s.text_view(col));
    // text_view gives nullopt both for NULL and for a stored number or blob. Only the second is
    // damage, so it is marked here; otherwise it would pass as an empty column without a warning.
    if (!s.is_null(col) && !s.text_view(col)) r.unreadable = true;
    if (r.bad())
        lg()->warn("library: row {} column {}: {} — unreadable part left out", id, column,
                   r.unreadable ? std::string("unreadable JSON") : fmt::format("{} element(s) refused", r.rejected));
    return r.value();
}

DbResult<std::vector<RowWithList>> rows_with_list(LibraryDb& db, std::string_view sql, RecordKind kind,
                                                  const char* column) {
    // The query must select id, file_path and the list column in that order, and must leave out
    // NULL paths: id and path are read strictly, and a refused one ends the listing.
    return collect<RowWithList>(db, sql, [&](const Stmt& s) -> DbResult<RowWithList> {
        auto id = s.text(0);
        if (!id) return id.error();
        auto path = s.text(1);
        if (!path) return path.error();
        // The row is built with an empty list first because id has been moved into it, and
        // lenient_list needs row.id for its warning.
        RowWithList row{std::move(*id), std::move(*path), Json::array()};
        row.list = lenient_list(kind, s, 2, row.id, column);
        return row;
    });
}

DbResult<void> update_text(LibraryDb& db, std::string_view sql, const std::string& id,
                           const std::optional<std::string>& value, bool advances = true) {
    // The statement text must use ?1 for the value and ?2 for the id. An absent value writes NULL
    // and so clears the column.
    Stmt s(db.conn(), sql);
    s.bind(1, value).bind(2, id);
    return finish_write(db, s, advances);
}

}  // namespace

// ---- Lifecycle -------------------------------------------------------------------------

DbResult<void> insert_recording(LibraryDb& db, const RecordingStart& r) {
    // ended_at is not set, which marks the row as unfinished until finish_recording or
    // mark_recording_aborted fills it. An id that already exists fails on the primary key and
    // leaves the old row as it was.
    Stmt s(db.conn(),
           "INSERT INTO recordings (id, content_type, title, encounter_id, difficulty, pull_number, started_at, "
           "file_path, keystone_map_id) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)");
    s.bind(1, r.id)
        .bind(2, content_type_text(r.content_type))
        .bind(3, r.title)
        .bind(4, opt_u32(r.encounter_id))
        .bind(5, opt_u32(r.difficulty))
        .bind(6, std::int64_t{r.pull_number})
        .bind(7, r.started_at)
        .bind(8, r.file_path)
        .bind(9, opt_u32(r.keystone_map_id));
    return finish_write(db, s, true);
}

DbResult<void> finish_recording(LibraryDb& db, const std::string& id, const FinishRecording& f) {
    // Each listed column is overwritten, so a field that is absent in `f` replaces an earlier
    // value with NULL. The lowest HP is derived from the same samples that go into boss_hp_json,
    // which keeps the two columns in agreement. The file size is measured now, so the video should
    // already be complete at f.file_path.
    Stmt s(db.conn(),
           "UPDATE recordings SET success = ?1, file_path = ?2, ended_at = ?3, mplus_json = ?4, boss_hp_json = ?5, "
           "lowest_hp_pct = ?6, interrupts_json = ?7, bosses_json = ?8, recorder = ?9, file_size = ?10, "
           "lead_in_ms = ?11 WHERE id = ?12");
    s.bind_opt_flag(1, f.success)
        .bind(2, f.file_path)
        .bind(3, f.ended_at)
        .bind(4, record_text(f.keystone))
        .bind(5, list_column_text(f.boss_hp))
        .bind(6, lowest_hp(f.boss_hp))
        .bind(7, list_column_text(f.interrupts))
        .bind(8, list_column_text(f.bosses))
        .bind(9, f.recorder)
        .bind(10, file_size_of(f.file_path))
        .bind(11, f.lead_in_ms)
        .bind(12, id);
    return finish_write(db, s, true);
}

DbResult<void> mark_recording_aborted(LibraryDb& db, const std::string& id, std::int64_t ended_at) {
    // Setting ended_at takes the row out of the unfinished listing and into the cleanup listings.
    // The file path stays, so the partial video can still be found.
    Stmt s(db.conn(), "UPDATE recordings SET ended_at = ?1, aborted = 1 WHERE id = ?2");
    s.bind(1, ended_at).bind(2, id);
    return finish_write(db, s, true);
}

DbResult<void> delete_recording_row(LibraryDb& db, const std::string& id) {
    // Row and ETags go together.
    Savepoint sp(db.conn(), "delete_recording");
    // Each early return below leaves `sp` uncommitted, and its destructor then restores whatever
    // was already deleted. The statements are declared after it, so they are finalized before that
    // rollback runs.
    if (!sp.ok()) return sp.error();
    Stmt del(db.conn(), "DELETE FROM recordings WHERE id = ?1");
    del.bind(1, id);
    if (auto r = del.exec(); !r) return r.error();
    Stmt etags(db.conn(), "DELETE FROM upload_part_etags WHERE recording_id = ?1");
    etags.bind(1, id);
    if (auto r = etags.exec(); !r) return r.error();
    if (auto r = sp.commit(); !r) return r.error();
    // Moved only after the commit, so a deletion that was rolled back leaves rev alone.
    db.advance_rev();
    return {};
}

DbResult<void> insert_clip_recording(LibraryDb& db, const ClipInsert& c) {
    // The type 'clip' and pull number 1 are fixed in the text. encounter_id is not set and stays
    // NULL, so clips never match in count_pulls_since; ended_at comes with the insert, so a clip
    // that has one is not taken for an interrupted recording.
    Stmt s(db.conn(),
           "INSERT INTO recordings (id, content_type, title, started_at, ended_at, file_path, pull_number, deaths, "
           "deaths_json, interrupts_json, bosses_json, roster_json, source_recording_id, file_size, recorder, "
           "recorder_guid) VALUES (?1, 'clip', ?2, ?3, ?4, ?5, 1, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14)");
    // The count is taken from the list that is stored beside it: three deaths give deaths = 3, and
    // anything that is not an array gives 0.
    const std::int64_t deaths = c.deaths.is_array() ? static_cast<std::int64_t>(c.deaths.size()) : 0;
    s.bind(1, c.id)
        .bind(2, c.title)
        .bind(3, c.started_at)
        .bind(4, c.ended_at)
        .bind(5, c.file_path)
        .bind(6, deaths)
        .bind(7, list_column_text(c.deaths))
        .bind(8, list_column_text(c.interrupts))
        .bind(9, list_column_text(c.bosses))
        .bind(10, list_column_text(c.roster))
        .bind(11, c.source_recording_id)
        .bind(12, file_size_of(c.file_path))
        .bind(13, c.recorder)
        .bind(14, c.recorder_guid);
    return finish_write(db, s, true);
}

// ---- Lookups ---------------------------------------------------------------------------

DbResult<std::int64_t> count_pulls_since(LibraryDb& db, std::uint32_t encounter_id, std::uint32_t difficulty,
                                         std::int64_t since, std::optional<std::uint32_t> keystone_map_id) {
    // Without a map id, rows of every map count. With one, rows whose keystone_map_id is NULL drop
    // out, since a comparison with NULL is never true. `since` itself is included, and unfinished
    // and aborted rows count as well.
    const char* sql =
        keystone_map_id
            ? "SELECT COUNT(*) FROM recordings WHERE encounter_id = ?1 AND difficulty = ?2 AND started_at >= ?3 "
              "AND keystone_map_id = ?4"
            : "SELECT COUNT(*) FROM recordings WHERE encounter_id = ?1 AND difficulty = ?2 AND started_at >= ?3";
    Stmt s(db.conn(), sql);
    s.bind(1, std::int64_t{encounter_id}).bind(2, std::int64_t{difficulty}).bind(3, since);
    // Bound only for the longer text: the shorter one has no ?4, and SQLite refuses a bind to a
    // parameter that does not exist.
    if (keystone_map_id) s.bind(4, std::int64_t{*keystone_map_id});
    // COUNT(*) yields exactly one row even when nothing matches, so only the error is checked, not
    // whether a row came.
    auto r = s.step();
    if (!r) return r.error();
    return s.integer(0);
}

DbResult<std::optional<ClipSource>> get_clip_source(LibraryDb& db, const std::string& id) {
    Stmt s(db.conn(),
           "SELECT title, file_path, deaths_json, interrupts_json, bosses_json, roster_json, recorder, recorder_guid "
           "FROM recordings WHERE id = ?1");
    s.bind(1, id);
    auto r = s.step();
    if (!r) return r.error();
    if (!*r) return std::optional<ClipSource>{};
    auto title = s.text(0);
    if (!title) return title.error();
    auto path = s.opt_text(1);
    if (!path) return path.error();
    // A row without a video path gives the same empty answer as a missing row, because there is no
    // file to cut a clip from.
    if (!*path) return std::optional<ClipSource>{};
    ClipSource c;
    c.title = std::move(*title);
    c.file_path = std::move(**path);
    // The four lists are read leniently, so a damaged one does not prevent the clip. Title, path
    // and recorder fields are strict, and a wrong type there fails the call.
    c.deaths = lenient_list(RecordKind::DeathRecord, s, 2, id, "deaths_json");
    c.interrupts = lenient_list(RecordKind::InterruptRecord, s, 3, id, "interrupts_json");
    c.bosses = lenient_list(RecordKind::BossKill, s, 4, id, "bosses_json");
    c.roster = lenient_list(RecordKind::RosterMember, s, 5, id, "roster_json");
    auto rec = s.opt_text(6);
    if (!rec) return rec.error();
    auto guid = s.opt_text(7);
    if (!guid) return guid.error();
    c.recorder = std::move(*rec);
    c.recorder_guid = std::move(*guid);
    return std::optional<ClipSource>(std::move(c));
}

DbResult<std::optional<std::string>> get_file_path(LibraryDb& db, const std::string& id) {
    Stmt s(db.conn(), "SELECT file_path FROM recordings WHERE id = ?1 LIMIT 1");
    s.bind(1, id);
    auto r = s.step();
    if (!r) return r.error();
    if (!*r) return std::optional<std::string>{};
    // A missing row, a NULL path and a value that is not valid text all give nullopt; only a
    // failing step is an error.
    auto v = s.opt_text(0);
    if (!v) return std::optional<std::string>{};
    return std::move(*v);
}

DbResult<std::optional<std::int64_t>> get_encounter_id(LibraryDb& db, const std::string& id) {
    Stmt s(db.conn(), "SELECT encounter_id FROM recordings WHERE id = ?1");
    s.bind(1, id);
    auto r = s.step();
    if (!r) return r.error();
    // No such row and a NULL column give the same empty answer, so the result cannot tell whether
    // the recording exists.
    if (!*r) return std::optional<std::int64_t>{};
    return s.opt_integer(0);
}

DbResult<std::optional<std::int64_t>> get_lead_in_ms(LibraryDb& db, const std::string& id) {
    Stmt s(db.conn(), "SELECT lead_in_ms FROM recordings WHERE id = ?1");
    s.bind(1, id);
    auto r = s.step();
    if (!r) return r.error();
    // As in get_encounter_id, a missing row and an unset column look alike; a stored value that is
    // not an integer is an error.
    if (!*r) return std::optional<std::int64_t>{};
    return s.opt_integer(0);
}

DbResult<std::optional<std::string>> find_id_by_file_path(LibraryDb& db, const std::string& file_path) {
    // The comparison is byte for byte, so a path that differs in letter case or in its separators
    // is not found. When several rows share a path, which one comes back is up to SQLite.
    Stmt s(db.conn(), "SELECT id FROM recordings WHERE file_path = ?1 LIMIT 1");
    s.bind(1, file_path);
    auto r = s.step();
    if (!r) return r.error();
    if (!*r) return std::optional<std::string>{};
    return s.opt_text(0);
}

// ---- Listings --------------------------------------------------------------------------

DbResult<std::vector<UnfinishedRow>> list_unfinished_recordings(LibraryDb& db) {
    // The whole list is in memory before it returns, so the caller may update these rows while
    // going through it.
    return collect<UnfinishedRow>(db, "SELECT id, started_at FROM recordings WHERE ended_at IS NULL",
                                  [](const Stmt& s) -> DbResult<UnfinishedRow> {
                                      auto id = s.text(0);
                                      if (!id) return id.error();
                                      auto t = s.integer(1);
                                      if (!t) return t.error();
                                      return UnfinishedRow{std::move(*id), *t};
                                  });
}

DbResult<std::vector<std::string>> list_all_file_paths(LibraryDb& db) {
    // Unfinished rows are included, so the file of a recording still in progress is in the list
    // too.
    return collect<std::string>(db, "SELECT file_path FROM recordings WHERE file_path IS NOT NULL",
                                [](const Stmt& s) { return s.text(0); });
}

DbResult<std::vector<FolderSortRow>> list_rows_for_folder_sort(LibraryDb& db) {
    return collect<FolderSortRow>(
        db, "SELECT id, file_path, content_type, started_at FROM recordings WHERE file_path IS NOT NULL",
        [](const Stmt& s) -> DbResult<FolderSortRow> {
            FolderSortRow row;
            auto id = s.text(0);
            if (!id) return id.error();
            auto p = s.text(1);
            if (!p) return p.error();
            auto ct = s.text(2);
            if (!ct) return ct.error();
            auto t = s.integer(3);
            if (!t) return t.error();
            return FolderSortRow{std::move(*id), std::move(*p), std::move(*ct), *t};
        });
}

DbResult<std::vector<CleanupCandidate>> list_cleanup_candidates(LibraryDb& db) {
    // Oldest first, so a caller walking from the front meets the oldest recordings before newer
    // ones. Unfinished rows are left out because their file may still be written to. Permanent
    // rows are included and only flagged: the caller has to skip them.
    return collect<CleanupCandidate>(
        db, "SELECT id, file_path, permanent FROM recordings WHERE ended_at IS NOT NULL ORDER BY started_at ASC",
        [](const Stmt& s) -> DbResult<CleanupCandidate> {
            auto id = s.text(0);
            if (!id) return id.error();
            auto p = s.opt_text(1);
            if (!p) return p.error();
            auto perm = s.integer(2);
            if (!perm) return perm.error();
            return CleanupCandidate{std::move(*id), std::move(*p), *perm != 0};
        });
}

DbResult<std::vector<CleanupPreviewRow>> list_cleanup_preview_rows(LibraryDb& db) {
    // The filter and order match list_cleanup_candidates. Change both together, or the preview
    // will show other rows than the cleanup works on.
    return collect<CleanupPreviewRow>(
        db,
        "SELECT id, title, content_type, started_at, file_path, permanent FROM recordings WHERE ended_at IS NOT NULL "
        "ORDER BY started_at ASC",
        [](const Stmt& s) -> DbResult<CleanupPreviewRow> {
            auto id = s.text(0);
            if (!id) return id.error();
            auto title = s.text(1);
            if (!title) return title.error();
            auto ct = s.text(2);
            if (!ct) return ct.error();
            auto t = s.integer(3);
            if (!t) return t.error();
            auto p = s.opt_text(4);
            if (!p) return p.error();
            auto perm = s.integer(5);
            if (!perm) return perm.error();
            return CleanupPreviewRow{std::move(*id), std::move(*title), std::move(*ct), *t, std::move(*p), *perm != 0};
        });
}

DbResult<std::vector<BreakdownRow>> list_breakdown_rows(LibraryDb& db) {
    return collect<BreakdownRow>(db,
                                 "SELECT content_type, success, file_path FROM recordings WHERE ended_at IS NOT NULL",
                                 [](const Stmt& s) -> DbResult<BreakdownRow> {
                                     auto ct = s.text(0);
                                     if (!ct) return ct.error();
                                     auto ok = s.opt_integer(1);
                                     if (!ok) return ok.error();
                                     auto p = s.opt_text(2);
                                     if (!p) return p.error();
                                     // Stays empty when the column is NULL, so an unknown outcome
                                     // is not counted as a failure: 1 gives true, 0 gives false,
                                     // NULL gives neither.
                                     std::optional<bool> success;
                                     if (*ok) success = **ok != 0;
                                     return BreakdownRow{std::move(*ct), success, std::move(*p)};
                                 });
}

DbResult<std::vector<RowWithList>> list_rows_with_deaths(LibraryDb& db) {
    // Filters on the deaths counter and not on the JSON, so a row is found only if its counter was
    // written along with the list, as update_deaths and insert_clip_recording do.
    return rows_with_list(
        db, "SELECT id, file_path, deaths_json FROM recordings WHERE file_path IS NOT NULL AND deaths > 0",
        RecordKind::DeathRecord, "deaths_json");
}

DbResult<std::vector<RowWithList>> list_rows_with_spans(LibraryDb& db) {
    // Rows whose spans_json is NULL are returned as well, unlike in the roster listing, so
    // recordings without stored spans show up here too.
    return rows_with_list(db, "SELECT id, file_path, spans_json FROM recordings WHERE file_path IS NOT NULL",
                          RecordKind::TimelineSpan, "spans_json");
}

DbResult<std::vector<RowWithList>> list_rows_with_roster(LibraryDb& db) {
    // Rows that never had a roster stored are left out; a stored empty list still qualifies.
    return rows_with_list(
        db, "SELECT id, file_path, roster_json FROM recordings WHERE file_path IS NOT NULL AND roster_json IS NOT NULL",
        RecordKind::RosterMember, "roster_json");
}

DbResult<std::size_t> recover_unfinished_recordings(LibraryDb& db) {
    // Takes every row without ended_at, so this must run before a new recording is inserted: a
    // live one would be closed as aborted.
    auto rows = list_unfinished_recordings(db);
    if (!rows) return rows.error();
    std::size_t closed = 0;
    for (const auto& r : *rows) {
        // The real end is unknown, so the start time is stored as the end: a row started at 5000
        // gets ended_at 5000 and a length of zero. A row that fails does not stop the others and
        // is missing from the returned count.
        if (auto marked = mark_recording_aborted(db, r.id, r.started_at); marked) {
            ++closed;
        } else {
            // The row stays unfinished: the next start tries again.
            lg()->warn("crash recovery: recording {} not marked aborted: {}", r.id, marked.error().message);
        }
    }
    return closed;
}

// ---- Analysis and metadata updates ----------------------------------------------------

DbResult<void> update_bosses(LibraryDb& db, const std::string& id, const Json& bosses) {
    // Replaces the whole list; nothing is merged with the bosses stored before.
    return update_text(db, "UPDATE recordings SET bosses_json = ?1 WHERE id = ?2", id, list_column_text(bosses));
}

DbResult<void> update_deaths(LibraryDb& db, const std::string& id, const Json& deaths) {
    Stmt s(db.conn(), "UPDATE recordings SET deaths = ?1, deaths_json = ?2 WHERE id = ?3");
    // Counter and text come from the same value: two deaths store 2 and the two records, while a
    // value that is not an array stores 0 and "[]". Writing only one of them would break the
    // filter in list_rows_with_deaths.
    const bool arr = deaths.is_array();
    s.bind(1, static_cast<std::int64_t>(arr ? deaths.size() : 0))
        .bind(2, arr ? write_compact(deaths) : std::string("[]"))
        .bind(3, id);
    return finish_write(db, s, true);
}

DbResult<void> update_roster(LibraryDb& db, const std::string& id, const Json& roster) {
    return update_text(db, "UPDATE recordings SET roster_json = ?1 WHERE id = ?2", id, list_column_text(roster));
}

DbResult<void> update_boss_hp(LibraryDb& db, const std::string& id, const Json& samples) {
    Stmt s(db.conn(), "UPDATE recordings SET boss_hp_json = ?1, lowest_hp_pct = ?2 WHERE id = ?3");
    // The lowest value is recomputed from the new samples in the same UPDATE, so lowest_hp_pct
    // cannot lag behind boss_hp_json.
    s.bind(1, list_column_text(samples)).bind(2, lowest_hp(samples)).bind(3, id);
    return finish_write(db, s, true);
}

DbResult<void> update_interrupts(LibraryDb& db, const std::string& id, const Json& interrupts) {
    return update_text(db, "UPDATE recordings SET interrupts_json = ?1 WHERE id = ?2", id,
                       list_column_text(interrupts));
}

DbResult<void> update_meter_events(LibraryDb& db, const std::string& id, const Json& events) {
    // Converts and hands on, so both forms of the update share one statement and one rule about
    // rev.
    return update_meter_events_text(db, id, list_column_text(events));
}

DbResult<void> update_meter_events_text(LibraryDb& db, const std::string& id, std::optional<std::string> text) {
    // The false leaves rev where it is: unlike the other column updates built on update_text, this
    // one gives no sign through rev that the row changed. An absent text clears the column.
    return update_text(db, "UPDATE recordings SET meter_events_json = ?1 WHERE id = ?2", id, text, false);
}

DbResult<void> update_recorder_tech(LibraryDb& db, const std::string& id, const Json& tech) {
    // A value that is not an object is stored as "{}", so after this call the column holds text
    // and not NULL. update_pvp treats the same case the other way.
    return update_text(db, "UPDATE recordings SET recorder_tech_json = ?1 WHERE id = ?2", id,
                       tech.is_object() ? write_compact(tech) : std::string("{}"));
}

DbResult<void> update_recorder_guid(LibraryDb& db, const std::string& id, const std::string& guid) {
    return update_text(db, "UPDATE recordings SET recorder_guid = ?1 WHERE id = ?2", id, guid);
}

DbResult<void> update_pvp(LibraryDb& db, const std::string& id, const Json& pvp) {
    // A value that is not an object clears the column to NULL, so an earlier record does not
    // survive.
    return update_text(db, "UPDATE recordings SET pvp_json = ?1 WHERE id = ?2", id,
                       pvp.is_object() ? std::optional<std::string>(write_compact(pvp)) : std::nullopt);
}

DbResult<void> update_spans(LibraryDb& db, const std::string& id, const Json& spans) {
    // Only the spans change here; spans_schema_version and spans_phases_hash have their own
    // updates and keep their old values until those run.
    return update_text(db, "UPDATE recordings SET spans_json = ?1 WHERE id = ?2", id, list_column_text(spans));
}

DbResult<void> update_spans_schema_version(LibraryDb& db, const std::string& id, std::uint32_t v) {
    Stmt s(db.conn(), "UPDATE recordings SET spans_schema_version = ?1 WHERE id = ?2");
    s.bind(1, std::int64_t{v}).bind(2, id);
    return finish_write(db, s, true);
}

DbResult<void> update_spans_phases_hash(LibraryDb& db, const std::string& id, std::optional<std::uint32_t> h) {
    Stmt s(db.conn(), "UPDATE recordings SET spans_phases_hash = ?1 WHERE id = ?2");
    // An absent hash writes NULL, which get_spans_phases_hash then returns as empty.
    s.bind(1, opt_u32(h)).bind(2, id);
    return finish_write(db, s, true);
}

DbResult<void> update_advanced_logging(LibraryDb& db, const std::string& id, std::optional<bool> flag) {
    Stmt s(db.conn(), "UPDATE recordings SET advanced_logging = ?1 WHERE id = ?2");
    // Keeps three states: 1, 0, and NULL for unknown.
    s.bind_opt_flag(1, flag).bind(2, id);
    return finish_write(db, s, true);
}

DbResult<void> update_wcl_url(LibraryDb& db, const std::string& id, const std::string& url) {
    return update_text(db, "UPDATE recordings SET wcl_url = ?1 WHERE id = ?2", id, url);
}

DbResult<void> update_permanent(LibraryDb& db, const std::string& id, bool permanent) {
    // Sets only the flag that both cleanup listings hand to their callers; the file is not
    // touched.
    Stmt s(db.conn(), "UPDATE recordings SET permanent = ?1 WHERE id = ?2");
    s.bind_flag(1, permanent).bind(2, id);
    return finish_write(db, s, true);
}

DbResult<void> update_file_path(LibraryDb& db, const std::string& id, const std::string& path) {
    // Records the new path and neither moves a file nor measures it: file_size keeps its stored
    // value.
    return update_text(db, "UPDATE recordings SET file_path = ?1 WHERE id = ?2", id, path);
}

DbResult<Json> get_meter_events_json(LibraryDb& db, const std::string& id) {
    Stmt s(db.conn(), "SELECT meter_events_json FROM recordings WHERE id = ?1");
    s.bind(1, id);
    auto r = s.step();
    if (!r) return r.error();
    // A missing row is an error here, while a row that exists is read leniently. read_boss_hp
    // differs and answers a missing row with an empty list.
    if (!*r) return DbError{SQLITE_NOTFOUND, "Query returned no rows"};
    return lenient_list(RecordKind::MeterEvent, s, 0, id, "meter_events_json");
}

DbResult<std::string> get_meter_events_text(LibraryDb& db, const std::string& id) {
    Stmt s(db.conn(), "SELECT meter_events_json FROM recordings WHERE id = ?1");
    s.bind(1, id);
    auto r = s.step();
    if (!r) return r.error();
    if (!*r) return DbError{SQLITE_NOTFOUND, "Query returned no rows"};
    // Returns the list as text and not as a Json value, with damaged parts logged and left out in
    // the same way.
    auto read = read_record_list(RecordKind::MeterEvent, s.text_view(0));
    if (read.bad())
        lg()->warn(
            "library: row {} column meter_events_json: {} — unreadable part left out", id,
            read.unreadable ? std::string("unreadable JSON") : fmt::format("{} element(s) refused", read.rejected));
    return std::move(read.text);
}

DbResult<Json> read_boss_hp(LibraryDb& db, const std::string& id) {
    Stmt s(db.conn(), "SELECT boss_hp_json FROM recordings WHERE id = ?1");
    s.bind(1, id);
    auto r = s.step();
    if (!r) return r.error();
    if (!*r) return Json::array();
    // A strict check before the lenient read: a stored number, a blob or invalid UTF-8 fails the
    // call here, so lenient_list only has to deal with damaged JSON. The text itself is not used
    // further.
    auto text = s.opt_text(0);
    if (!text) return text.error();
    return lenient_list(RecordKind::HpSample, s, 0, id, "boss_hp_json");
}

DbResult<std::optional<std::int64_t>> get_spans_phases_hash(LibraryDb& db, const std::string& id) {
    Stmt s(db.conn(), "SELECT spans_phases_hash FROM recordings WHERE id = ?1");
    s.bind(1, id);
    auto r = s.step();
    if (!r) return r.error();
    // An unknown recording and one without a stored hash both come back empty.
    if (!*r) return std::optional<std::int64_t>{};
    return s.opt_integer(0);
}

DbResult<std::optional<std::string>> get_cloud_record_id(LibraryDb& db, const std::string& id) {
    Stmt s(db.conn(), "SELECT cloud_record_id FROM recordings WHERE id = ?1");
    s.bind(1, id);
    auto r = s.step();
    if (!r) return r.error();
    // Empty for an unknown recording as well as for one without a cloud link.
    if (!*r) return std::optional<std::string>{};
    return s.opt_text(0);
}

// ---- Cloud links and resume records ---------------------------------------------------

DbResult<void> set_cloud_record_id(LibraryDb& db, const std::string& id, const std::string& cloud_id) {
    // Overwrites an existing link. Use set_cloud_record_id_if_unset where an earlier link must
    // win.
    Stmt s(db.conn(), "UPDATE recordings SET cloud_record_id = ?1 WHERE id = ?2");
    s.bind(1, cloud_id).bind(2, id);
    return finish_write(db, s, true);
}

DbResult<bool> set_cloud_record_id_if_unset(LibraryDb& db, const std::string& id, const std::string& cloud_id) {
    // The test for NULL is part of the UPDATE, so no other write can come between checking and
    // setting. False means that the row already had a link or does not exist.
    Stmt s(db.conn(), "UPDATE recordings SET cloud_record_id = ?1 WHERE id = ?2 AND cloud_record_id IS NULL");
    s.bind(1, cloud_id).bind(2, id);
    auto r = s.exec();
    if (!r) return r.error();
    // rev moves only when a row really changed, so a repeated call has no effect on it.
    if (*r > 0) db.advance_rev();
    return *r > 0;
}

DbResult<void> clear_cloud_record_id(LibraryDb& db, const std::string& id) {
    // Removes only the link; the resume columns and part ETags stay until save_upload_resume
    // clears them.
    Stmt s(db.conn(), "UPDATE recordings SET cloud_record_id = NULL WHERE id = ?1");
    s.bind(1, id);
    return finish_write(db, s, true);
}

DbResult<void> clear_cloud_record_id_by_cloud_id(LibraryDb& db, const std::string& cloud_id) {
    // Works from the cloud side, where the local id is not known. Each row holding this link is
    // cleared, and no match is still a success.
    Stmt s(db.conn(), "UPDATE recordings SET cloud_record_id = NULL WHERE cloud_record_id = ?1");
    s.bind(1, cloud_id);
    return finish_write(db, s, true);
}

DbResult<void> save_upload_resume(SharedLibrary& lib, const std::string& id,
                                  const std::optional<ResumeRecord>& resume) {
    // The guard holds the library until the function returns, so clearing the resume columns and
    // the part ETags happens under one lock. Neither path moves rev.
    auto g = lib.lock();
    if (!g) return DbError{SQLITE_MISUSE, "db lock"};
    LibraryDb& db = g->db();
    if (resume) {
        // Location and offset are written by one statement, so an offset never stands beside the
        // location of another upload.
        Stmt s(db.conn(), "UPDATE recordings SET tus_location = ?1, upload_offset = ?2 WHERE id = ?3");
        s.bind(1, resume->location).bind(2, resume->offset).bind(3, id);
        if (auto r = s.exec(); !r) return r.error();
        return {};
    }
    Stmt s(db.conn(), "UPDATE recordings SET tus_location = NULL, upload_offset = NULL WHERE id = ?1");
    s.bind(1, id);
    if (auto r = s.exec(); !r) return r.error();
    // The part ETags belong to the upload just dropped. If they stayed, load_part_etags would hand
    // them to the next upload of this recording.
    return clear_part_etags(db, id);
}

DbResult<std::vector<ResumableUpload>> list_resumable_uploads(SharedLibrary& lib) {
    auto g = lib.lock();
    if (!g) return DbError{SQLITE_MISUSE, "db lock"};
    // An upload can be resumed only with all three: a location to continue at, the cloud record it
    // belongs to and a local file path. The guard stays held while the files below are measured.
    Stmt s(g->db().conn(),
           "SELECT id, title, cloud_record_id, tus_location, upload_offset, file_path FROM recordings WHERE "
           "tus_location IS NOT NULL AND cloud_record_id IS NOT NULL AND file_path IS NOT NULL");
    std::vector<ResumableUpload> out;
    for (;;) {
        auto r = s.step();
        if (!r) return r.error();
        if (!*r) break;
        auto path = s.text(5);
        if (!path) return path.error();
        auto id = s.text(0);
        if (!id) return id.error();
        auto title = s.text(1);
        if (!title) return title.error();
        auto rec = s.text(2);
        if (!rec) return rec.error();
        auto loc = s.text(3);
        if (!loc) return loc.error();
        auto off = s.opt_integer(4);
        if (!off) return off.error();
        std::error_code ec;
        auto size = fs::file_size(fs::path(*path), ec);
        // A file that is gone or cannot be measured drops its row from the result without an
        // error. The columns are read before this, so a value of the wrong type fails the listing
        // even for such a row.
        if (ec) continue;
        // A NULL offset counts as 0: with a file of 500 bytes the entry says offset 0 of total
        // 500. The total is the size on disk now, not the file_size column.
        out.push_back(ResumableUpload{std::move(*id), std::move(*title), std::move(*rec), std::move(*loc),
                                      off->value_or(0), static_cast<std::int64_t>(size)});
    }
    return out;
}

// The keys are what readers of this JSON rely on. "record_id" carries the cloud record's id, while
// "id" is the local recording.
Json resumable_upload_json(const ResumableUpload& u) {
    Json o = Json::object();
    o["id"] = (u.id);
    o["title"] = (u.title);
    o["record_id"] = (u.record_id);
    o["tus_location"] = (u.tus_location);
    o["offset"] = (u.offset);
    o["total"] = (u.total);
    return o;
}

std::string serialize_resumable_upload(const ResumableUpload& u) { return write_compact(resumable_upload_json(u)); }

DbResult<void> save_part_etag(LibraryDb& db, const std::string& id, std::uint32_t part_number,
                              const std::string& etag) {
    // Recording and part number form the primary key, so sending part 3 again replaces its old
    // ETag instead of failing as a duplicate.
    Stmt s(db.conn(), "INSERT OR REPLACE INTO upload_part_etags (recording_id, part_number, etag) VALUES (?1, ?2, ?3)");
    s.bind(1, id).bind(2, std::int64_t{part_number}).bind(3, etag);
    return finish_write(db, s, false);
}

DbResult<std::map<std::uint32_t, std::string>> load_part_etags(LibraryDb& db, const std::string& id) {
    Stmt s(db.conn(), "SELECT part_number, etag FROM upload_part_etags WHERE recording_id = ?1");
    s.bind(1, id);
    // The map sorts by part number, so the query needs no ORDER BY: rows read as 3, 1, 2 are
    // walked as 1, 2, 3.
    std::map<std::uint32_t, std::string> out;
    for (;;) {
        auto r = s.step();
        if (!r) return r.error();
        if (!*r) break;
        auto n = s.integer(0);
        if (!n) return n.error();
        auto e = s.text(1);
        if (!e) return e.error();
        // save_part_etag stores only 32-bit part numbers, so narrowing loses nothing for rows it
        // wrote.
        out[static_cast<std::uint32_t>(*n)] = std::move(*e);
    }
    return out;
}

DbResult<void> clear_part_etags(LibraryDb& db, const std::string& id) {
    // Having nothing to delete is a success, so this can be called whether or not parts were
    // saved.
    Stmt s(db.conn(), "DELETE FROM upload_part_etags WHERE recording_id = ?1");
    s.bind(1, id);
    return finish_write(db, s, false);
}

}  // namespace korvalen::library
