#include "library/db/recover.hpp"

#include <sqlite3.h>

#include <fmt/format.h>
#include <algorithm>
#include <chrono>
#include <ctime>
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

DbResult<LibraryDb> open_or_recover_library_db(const fs::path& path, LibraryRecovery* report) {
    LibraryRecovery local;
    LibraryRecovery& rec = report ? *report : local;
    rec = {};
    auto db = open_library_db(path);
    if (db) return db;
    rec.open_error = db.error().message;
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

}  // namespace korvalen::library
