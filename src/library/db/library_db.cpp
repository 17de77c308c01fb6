#include "library/db/library_db.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <cstring>
#include <exception>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "library/db/records_json.hpp"
#include "library/db/schema.hpp"

namespace korvalen::library {

namespace fs = std::filesystem;

LibraryDb::LibraryDb(LibraryDb&& o) noexcept : conn_(o.conn_), rev_(o.rev_.load()), created_fresh_(o.created_fresh_) {
    o.conn_ = nullptr;
}

LibraryDb::~LibraryDb() {
    if (conn_) sqlite3_close_v2(conn_);
}

bool LibraryDb::read_only() const { return conn_ && sqlite3_db_readonly(conn_, "main") == 1; }

namespace {

DbError last_error(sqlite3* db) { return DbError{sqlite3_extended_errcode(db), sqlite3_errmsg(db)}; }

// The error of a failed sqlite3_open_v2, with the system's reason where SQLite's text has none
// ("unable to open database file: Permission denied").
DbError open_error(sqlite3* raw, int rc) {
    DbError e = raw ? last_error(raw) : DbError{rc, sqlite3_errstr(rc)};
    const int sys = raw ? sqlite3_system_errno(raw) : 0;
    if ((e.code & 0xff) == SQLITE_CANTOPEN && sys != 0) e.message += fmt::format(": {}", std::strerror(sys));
    return e;
}

// The path as SQLite gets it. An absolute name never starts with "file:", so no SQLite build
// option can read it as a URI.
DbResult<std::string> sqlite_name(const fs::path& path) {
    std::error_code ec;
    std::string name = fs::absolute(path, ec).lexically_normal().string();
    if (name.find('\0') != std::string::npos) return DbError{SQLITE_MISUSE, "library path holds a NUL character"};
    return name;
}

DbResult<int> run(sqlite3* db, std::string_view sql) {
    Stmt s(db, sql);
    if (!s.ok()) return s.error();
    return s.exec();
}

bool is_duplicate_column(const DbError& e) { return e.message.rfind("duplicate column name", 0) == 0; }

// Steps 6 to 8: complete values that older versions did not store.
// All rows of a query of two text columns (id, value), read before the caller writes.
DbResult<std::vector<std::pair<std::string, std::string>>> text_pairs(sqlite3* db, std::string_view sql) {
    Stmt s(db, sql);
    return collect_rows<std::pair<std::string, std::string>>(
        s, [](const Stmt& row) -> DbResult<std::pair<std::string, std::string>> {
            auto id = row.text(0);
            if (!id) return id.error();
            auto value = row.text(1);
            if (!value) return value.error();
            return std::pair{std::move(*id), std::move(*value)};
        });
}

DbResult<int> backfill_lowest_hp(sqlite3* db) {
    auto rows = text_pairs(
        db, "SELECT id, boss_hp_json FROM recordings WHERE boss_hp_json IS NOT NULL AND lowest_hp_pct IS NULL");
    if (!rows) return rows.error();
    for (const auto& [id, js] : *rows) {
        auto samples = read_record_list(RecordKind::HpSample, std::string_view(js));
        Stmt u(db, "UPDATE recordings SET lowest_hp_pct = ?1 WHERE id = ?2");
        u.bind(1, lowest_hp(samples.value())).bind(2, id);
        if (auto r = u.exec(); !r) return r.error();
    }
    return 0;
}

DbResult<int> backfill_file_size(sqlite3* db) {
    auto rows =
        text_pairs(db, "SELECT id, file_path FROM recordings WHERE file_path IS NOT NULL AND file_size IS NULL");
    if (!rows) return rows.error();
    for (const auto& [id, path] : *rows) {
        std::error_code ec;
        auto size = fs::file_size(fs::path(path), ec);
        if (ec) continue;
        Stmt u(db, "UPDATE recordings SET file_size = ?1 WHERE id = ?2");
        u.bind(1, static_cast<std::int64_t>(size)).bind(2, id);
        if (auto r = u.exec(); !r) return r.error();
    }
    return 0;
}

DbResult<int> migrate(sqlite3* db) {
    if (auto r = run(db, kCreateRecordings); !r) return r.error();
    int step = 0;
    for (std::string_view sql : kMigrationSteps) {
        ++step;
        auto r = run(db, sql);
        if (!r && !is_duplicate_column(r.error()))
            return DbError{r.error().code,
                           fmt::format("library migration step {} failed: {}", step, r.error().message)};
    }
    if (auto r = run(db, kCreateEtags); !r) return r.error();
    if (auto r = backfill_lowest_hp(db); !r) return r.error();
    if (auto r = backfill_file_size(db); !r) return r.error();
    if (auto r = run(db, kBackfillClipAuthors); !r) return r.error();
    return 0;
}

// The column names of `table` (none when there is no such table); fails as the reading does
// (busy while another program holds the file locked).
DbResult<std::set<std::string>> table_columns(sqlite3* db, const char* table) {
    Stmt s(db, "SELECT name FROM pragma_table_info(?1)");
    s.bind(1, table);
    std::set<std::string> out;
    for (;;) {
        auto r = s.step();
        if (!r) return r.error();
        if (!*r) break;
        auto name = s.text(0);
        if (!name) return name.error();
        out.insert(std::move(*name));
    }
    return out;
}

// The columns of `recordings` that the schema texts create: those of the CREATE TABLE and of
// every "ADD COLUMN" step.
std::vector<std::string> recordings_columns() {
    std::vector<std::string> out;
    std::string_view body = kCreateRecordings.substr(kCreateRecordings.find('(') + 1);
    while (!body.empty() && body.front() != ')') {
        const auto end = body.find_first_of(",)");
        std::string_view item = body.substr(0, end);
        item.remove_prefix(std::min(item.find_first_not_of(' '), item.size()));
        out.emplace_back(item.substr(0, item.find(' ')));
        if (end == std::string_view::npos || body[end] == ')') break;
        body.remove_prefix(end + 1);
    }
    constexpr std::string_view kAdd = "ADD COLUMN ";
    for (std::string_view step : kMigrationSteps) {
        const auto at = step.find(kAdd);
        if (at == std::string_view::npos) continue;
        const std::string_view rest = step.substr(at + kAdd.size());
        out.emplace_back(rest.substr(0, rest.find(' ')));
    }
    return out;
}

using Connection = std::unique_ptr<sqlite3, int (*)(sqlite3*)>;

// The connection to the library file, opened with `flags` and waiting up to `busy` for a lock.
DbResult<Connection> open_connection(const fs::path& path, int flags, std::chrono::milliseconds busy) {
    auto name = sqlite_name(path);
    if (!name) return name.error();
    sqlite3* raw = nullptr;
    // No SQLITE_OPEN_URI: a file name such as "file:x?mode=memory" is an ordinary path here.
    int rc = sqlite3_open_v2(name->c_str(), &raw, flags | SQLITE_OPEN_NOMUTEX, nullptr);
    if (rc != SQLITE_OK) {
        DbError e = open_error(raw, rc);
        sqlite3_close_v2(raw);
        return e;
    }
    Connection conn(raw, sqlite3_close_v2);
    sqlite3_busy_timeout(raw, static_cast<int>(busy.count()));
    // Listing reads wide rows (JSON columns stored behind the large meter-event text): a page
    // cache of 32 MiB keeps repeated lists from re-reading those pages through the kernel.
    (void)run(raw, "PRAGMA cache_size = -32768");
    return conn;
}

}  // namespace

DbResult<LibraryDb> open_library_db(const fs::path& path, std::chrono::milliseconds busy) {
    std::error_code ec;
    if (path.has_parent_path()) fs::create_directories(path.parent_path(), ec);  // open reports problems
    auto conn = open_connection(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, busy);
    if (!conn) return conn.error();
    sqlite3* raw = conn->get();

    if (auto r = run(raw, "BEGIN IMMEDIATE"); !r) return r.error();
    bool fresh = false;
    {
        Stmt s(raw, "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'recordings'");
        auto r = s.step();
        if (!r) {
            (void)run(raw, "ROLLBACK");
            return r.error();
        }
        fresh = !*r;
    }
    if (auto r = migrate(raw); !r) {
        (void)run(raw, "ROLLBACK");
        return r.error();
    }
    if (auto r = run(raw, "COMMIT"); !r) {
        (void)run(raw, "ROLLBACK");
        return r.error();
    }
    sqlite3_busy_timeout(raw, static_cast<int>(kBusyTimeout.count()));
    return LibraryDb(conn->release(), fresh);
}

DbResult<LibraryDb> open_library_db_read_only(const fs::path& path, std::chrono::milliseconds busy) {
    auto conn = open_connection(path, SQLITE_OPEN_READONLY, busy);
    if (!conn) return conn.error();
    sqlite3* raw = conn->get();
    // Every column this version reads must be there already: the steps that would add one cannot
    // be written.
    auto have = table_columns(raw, "recordings");
    if (!have) return have.error();
    if (have->empty()) return DbError{SQLITE_READONLY, "the file holds no library yet and cannot be written"};
    for (const std::string& column : recordings_columns()) {
        if (!have->count(column))
            return DbError{SQLITE_READONLY,
                           fmt::format("its tables need an update that cannot be written (no column {})", column)};
    }
    auto etags = table_columns(raw, "upload_part_etags");
    if (!etags) return etags.error();
    if (etags->empty())
        return DbError{SQLITE_READONLY, "its tables need an update that cannot be written (no upload_part_etags)"};
    sqlite3_busy_timeout(raw, static_cast<int>(kBusyTimeout.count()));
    return LibraryDb(conn->release(), false);
}

DbResult<std::int64_t> count_recordings(LibraryDb& db) {
    Stmt s(db.conn(), "SELECT COUNT(*) FROM recordings");
    auto r = s.step();
    if (!r) return r.error();
    return s.integer(0);
}

SharedLibrary::Guard::Guard(SharedLibrary& owner)
    : owner_(&owner), lock_(owner.mutex_), db_(&owner.db_), exceptions_at_start_(std::uncaught_exceptions()) {}

SharedLibrary::Guard::Guard(Guard&& o) noexcept
    : owner_(o.owner_), lock_(std::move(o.lock_)), db_(o.db_), exceptions_at_start_(o.exceptions_at_start_) {
    o.owner_ = nullptr;
}

SharedLibrary::Guard::~Guard() {
    if (owner_ && lock_.owns_lock() && std::uncaught_exceptions() > exceptions_at_start_) owner_->broken_ = true;
}

std::optional<SharedLibrary::Guard> SharedLibrary::lock() {
    Guard g(*this);
    if (broken_) return std::nullopt;
    return std::optional<Guard>(std::move(g));
}

}  // namespace korvalen::library
