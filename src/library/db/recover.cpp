#include "library/db/recover.hpp"

#include <sqlite3.h>

#include <fmt/format.h>
#include <algorithm>
#include <chrono>
#include <ctime>
#include <thread>
#include <vector>

namespace korvalen::library {

namespace fs = std::filesystem;

namespace {

std::string utc_stamp() {
    const std::time_t t = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &tm);
    return buf;
}

std::string quoted(const std::string& name) {
    std::string out = "\"";
    for (char c : name) {
        if (c == '"') out += '"';
        out += c;
    }
    return out + "\"";
}

// Column names of `schema`.`table`.
std::vector<std::string> columns(sqlite3* db, const std::string& schema, const std::string& table) {
    std::vector<std::string> out;
    Stmt s(db, "SELECT name FROM pragma_table_info(?1, ?2)");
    s.bind(1, table).bind(2, schema);
    while (s.ok()) {
        auto r = s.step();
        if (!r || !*r) break;
        if (auto name = s.text(0)) out.push_back(*name);
    }
    return out;
}

// Copies what can be read of `table` from the attached "broken" into main.
std::int64_t carry_table(sqlite3* db, const std::string& table, std::string& first_error) {
    const auto fresh = columns(db, "main", table);
    const auto old = columns(db, "broken", table);
    std::string list;
    for (const auto& c : fresh) {
        if (std::find(old.begin(), old.end(), c) == old.end()) continue;
        list += (list.empty() ? "" : ", ") + quoted(c);
    }
    if (list.empty()) return 0;
    const std::string insert =
        fmt::format("INSERT OR IGNORE INTO main.{0} ({1}) SELECT {1} FROM broken.{0}", quoted(table), list);
    char* err = nullptr;
    if (sqlite3_exec(db, "SAVEPOINT carry", nullptr, nullptr, nullptr) == SQLITE_OK &&
        sqlite3_exec(db, insert.c_str(), nullptr, nullptr, &err) == SQLITE_OK) {
        const auto n = sqlite3_changes64(db);
        sqlite3_exec(db, "RELEASE carry", nullptr, nullptr, nullptr);
        return n;
    }
    if (first_error.empty()) first_error = fmt::format("{}: {}", table, err ? err : sqlite3_errmsg(db));
    sqlite3_free(err);
    sqlite3_exec(db, "ROLLBACK TO carry; RELEASE carry", nullptr, nullptr, nullptr);
    // Damaged part-way: row by row, as far as the row ids can be read.
    std::int64_t carried = 0;
    Stmt ids(db, fmt::format("SELECT rowid FROM broken.{}", quoted(table)));
    const std::string one = insert + " WHERE rowid = ?";
    while (ids.ok()) {
        auto r = ids.step();
        if (!r || !*r) break;
        auto id = ids.integer(0);
        if (!id) continue;
        Stmt ins(db, one);
        ins.bind(1, *id);
        if (auto n = ins.exec(); n) carried += *n;
    }
    return carried;
}

}  // namespace

std::string LibraryRecovery::summary() const {
    if (!happened()) return {};
    return fmt::format(
        "the library could not be opened ({}); it was kept as {} and a fresh library was made; "
        "{} row(s) carried over, {} of them recordings{}",
        open_error, kept_as.filename().string(), rows_carried, recordings_carried,
        salvage_error.empty() ? "" : fmt::format(" (some could not be read: {})", salvage_error));
}

namespace {

// What a failed open says about the file.
enum class Failure {
    Damaged,   // its content cannot be used as a library: set aside
    Busy,      // another connection holds it locked: wait
    ReadOnly,  // this program may not write it: open it read-only
    Refused,   // anything else (no permission to read it, I/O, a full disk): leave it alone
};

Failure classify(const DbError& e, const fs::path& path) {
    switch (e.code & 0xff) {
        case SQLITE_CORRUPT:
        case SQLITE_NOTADB:
        case SQLITE_FORMAT:
        // A statement of the schema steps or the back-fills failed on what the file holds (a
        // view where the table should be, a value of the wrong type).
        case SQLITE_ERROR:
        case SQLITE_MISMATCH:
        case SQLITE_CONSTRAINT:
        case SQLITE_RANGE:
        case SQLITE_TOOBIG:
            return Failure::Damaged;
        case SQLITE_BUSY:
        case SQLITE_LOCKED:
        case SQLITE_SCHEMA:  // another connection changed the schema meanwhile
            return Failure::Busy;
        case SQLITE_READONLY:
            return Failure::ReadOnly;
        case SQLITE_CANTOPEN: {
            // Something other than a file in its place (a folder) holds no library; a file that
            // cannot be opened is refused (no permission to read it).
            std::error_code ec;
            const auto st = fs::symlink_status(path, ec);
            return !ec && fs::exists(st) && !fs::is_regular_file(fs::status(path, ec)) ? Failure::Damaged
                                                                                       : Failure::Refused;
        }
        default:
            return Failure::Refused;
    }
}

std::string left_alone(const fs::path& path, const std::string& why) {
    return fmt::format("{} cannot be opened ({}); it was left as it is", path.filename().string(), why);
}

// Keeps the damaged file aside and makes a fresh library with what can still be read of it.
DbResult<LibraryDb> recover_damaged(const fs::path& path, const std::string& open_error, LibraryRecovery& rec) {
    rec.open_error = open_error;
    std::error_code ec;
    fs::path kept = path.string() + ".broken-" + utc_stamp();
    for (int i = 1; fs::exists(kept, ec); ++i)
        kept = path.string() + ".broken-" + utc_stamp() + "-" + std::to_string(i);
    fs::rename(path, kept, ec);
    if (ec) {
        return DbError{SQLITE_CANTOPEN, fmt::format("{}; it could not be kept aside as {}: {}", rec.open_error,
                                                    kept.string(), ec.message())};
    }
    for (const char* side : {"-wal", "-shm", "-journal"}) {
        if (fs::exists(path.string() + side, ec)) fs::rename(path.string() + side, kept.string() + side, ec);
    }
    rec.kept_as = kept;
    auto fresh = open_library_db(path);
    if (!fresh) return fresh.error();
    sqlite3* raw = fresh->conn();
    if (fs::is_regular_file(kept, ec)) {
        Stmt attach(raw, "ATTACH DATABASE ? AS broken");
        attach.bind(1, kept.string());
        if (auto r = attach.exec(); r) {
            Stmt tables(raw, "SELECT name FROM main.sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%'");
            std::vector<std::string> names;
            while (tables.ok()) {
                auto t = tables.step();
                if (!t || !*t) break;
                if (auto name = tables.text(0)) names.push_back(*name);
            }
            for (const auto& t : names) {
                const auto n = carry_table(raw, t, rec.salvage_error);
                rec.rows_carried += n;
                if (t == "recordings") rec.recordings_carried = n;
            }
            (void)sqlite3_exec(raw, "DETACH DATABASE broken", nullptr, nullptr, nullptr);
        } else if (rec.salvage_error.empty()) {
            rec.salvage_error = r.error().message;
        }
    }
    return fresh;
}

}  // namespace

DbResult<LibraryDb> open_or_recover_library_db(const fs::path& path, LibraryOpening* report, const LibraryWait& wait) {
    LibraryOpening local;
    LibraryOpening& how = report ? *report : local;
    how = {};
    using Clock = std::chrono::steady_clock;
    const auto start = Clock::now();
    const auto waited = [&] { return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start); };
    bool read_only = false;
    bool was_busy = false;
    for (;;) {
        const auto attempt_start = Clock::now();
        auto db = read_only ? open_library_db_read_only(path, wait.attempt) : open_library_db(path, wait.attempt);
        if (db) {
            how.read_only = read_only || db->read_only();
            if (was_busy) how.waited = waited();
            return db;
        }
        switch (classify(db.error(), path)) {
            case Failure::Busy:
                break;
            case Failure::ReadOnly:
                if (read_only) {
                    return DbError{db.error().code,
                                   fmt::format("{} is read-only and cannot be used as it stands ({}); it was left "
                                               "as it is",
                                               path.filename().string(), db.error().message)};
                }
                read_only = true;
                continue;
            case Failure::Damaged:
                // A file this program may not write is never moved, even one that reads as damaged.
                if (read_only) return DbError{db.error().code, left_alone(path, db.error().message)};
                return recover_damaged(path, db.error().message, how.recovery);
            case Failure::Refused:
                return DbError{db.error().code, left_alone(path, db.error().message)};
        }
        if (waited() >= wait.limit) {
            return DbError{
                db.error().code,
                fmt::format("{} is still in use by another program after {} s ({}); it was left as it "
                            "is: close the program that holds it and start again",
                            path.filename().string(),
                            std::chrono::duration_cast<std::chrono::seconds>(waited()).count(), db.error().message)};
        }
        was_busy = true;
        if (wait.on_busy) wait.on_busy(waited(), db.error().message);
        // An attempt that gave up early (SQLite does not wait where waiting cannot help) is
        // spaced like one that waited, so the file is not hammered and the log not flooded.
        const auto spent = Clock::now() - attempt_start;
        if (spent < wait.attempt)
            std::this_thread::sleep_for(std::min<Clock::duration>(wait.attempt - spent, wait.limit));
    }
}

}  // namespace korvalen::library
