/*
 * Wraps SQLite statements and savepoints so that each failure comes back as a DbError holding
 * SQLite's code and message. A Stmt keeps its first prepare or bind failure, lets later binds fall
 * through and reports the failure at the first step, so callers can chain binds and check once.
 * The column readers test the stored type before reading, because SQLite would otherwise convert
 * the value silently. Savepoint runs its own commands through Stmt and undoes its work on
 * destruction unless commit() succeeded.
 */
#include "library/db/sqlite.hpp"

#include "util/utf8.hpp"

#include <sqlite3.h>

#include <fmt/format.h>

namespace korvalen::library {

namespace {
const char* type_name(int t) {
    switch (t) {
        case SQLITE_INTEGER:
            return "Integer";
        case SQLITE_FLOAT:
            return "Real";
        case SQLITE_TEXT:
            return "Text";
        case SQLITE_BLOB:
            return "Blob";
        default:
            return "Null";
    }
}
}  // namespace

Stmt::Stmt(sqlite3* db, std::string_view sql) : db_(db) {
    int rc = sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &stmt_, nullptr);
    if (rc != SQLITE_OK) {
        // The code and message belong to the connection and a later call on it replaces them, so
        // they are copied out at once.
        first_error_ = DbError{sqlite3_extended_errcode(db), sqlite3_errmsg(db)};
        if (stmt_) sqlite3_finalize(stmt_);
        stmt_ = nullptr;
    }
}

Stmt::~Stmt() {
    if (stmt_) sqlite3_finalize(stmt_);
}

// An extended code carries its primary code in the low byte: 1032 is 4 * 256 + 8, and 1032 & 0xff
// gives 8, SQLITE_READONLY.
bool is_read_only_refusal(const DbError& e) { return (e.code & 0xff) == SQLITE_READONLY; }

DbError Stmt::error() const { return first_error_; }

// Forms the whole body of a bind. `call` is evaluated only while nothing has failed, so it never
// sees a null statement and first_error_ stays with the earliest failure.
#define KORVALEN_BIND(call)                                                             \
    do {                                                                                \
        if (!stmt_ || bind_error_) return *this;                                        \
        if ((call) != SQLITE_OK) {                                                      \
            bind_error_ = true;                                                         \
            first_error_ = DbError{sqlite3_extended_errcode(db_), sqlite3_errmsg(db_)}; \
        }                                                                               \
        return *this;                                                                   \
    } while (0)

Stmt& Stmt::bind(int i, std::string_view text) {
    // SQLITE_TRANSIENT makes SQLite copy the bytes, so the caller's text may be a temporary that
    // is gone before step().
    KORVALEN_BIND(sqlite3_bind_text64(stmt_, i, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
}
Stmt& Stmt::bind(int i, std::int64_t v) { KORVALEN_BIND(sqlite3_bind_int64(stmt_, i, v)); }
Stmt& Stmt::bind_null(int i) { KORVALEN_BIND(sqlite3_bind_null(stmt_, i)); }
#undef KORVALEN_BIND

Stmt& Stmt::bind(int i, const std::optional<std::string>& v) {
    return v ? bind(i, std::string_view(*v)) : bind_null(i);
}
Stmt& Stmt::bind(int i, const std::optional<std::int64_t>& v) { return v ? bind(i, *v) : bind_null(i); }
Stmt& Stmt::bind_opt_flag(int i, std::optional<bool> v) { return v ? bind_flag(i, *v) : bind_null(i); }

DbResult<bool> Stmt::step() {
    if (!ok()) return first_error_;
    int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    return DbError{sqlite3_extended_errcode(db_), sqlite3_errmsg(db_)};
}

DbResult<int> Stmt::exec() {
    for (;;) {
        auto r = step();
        if (!r) return r.error();
        if (!*r) break;
    }
    // SQLite counts the latest INSERT, UPDATE or DELETE on the connection, so the number means
    // nothing after SAVEPOINT or RELEASE.
    return sqlite3_changes(db_);
}

bool Stmt::is_null(int col) const { return sqlite3_column_type(stmt_, col) == SQLITE_NULL; }
int Stmt::column_type(int col) const { return sqlite3_column_type(stmt_, col); }

DbError Stmt::column_error(int col, const char* wanted) const {
    const char* name = sqlite3_column_name(stmt_, col);
    return DbError{SQLITE_MISMATCH,
                   fmt::format("Invalid column type {} at index: {}, name: {} (expected {})",
                               type_name(sqlite3_column_type(stmt_, col)), col, name ? name : "?", wanted)};
}

std::optional<std::string_view> Stmt::text_view(int col) const {
    if (sqlite3_column_type(stmt_, col) != SQLITE_TEXT) return std::nullopt;
    // The text is fetched before its length: sqlite3_column_bytes then gives the size of that same
    // UTF-8 form, embedded zero bytes included.
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, col));
    int n = sqlite3_column_bytes(stmt_, col);
    return std::string_view(p ? p : "", static_cast<std::size_t>(n));
}

DbResult<std::string> Stmt::text(int col) const {
    auto v = text_view(col);
    if (!v) return column_error(col, "Text");
    // SQLite stores text bytes without checking their encoding, so the check has to happen on
    // reading.
    if (!util::valid_utf8(*v)) return DbError{SQLITE_MISMATCH, fmt::format("Invalid UTF-8 text at index: {}", col)};
    return std::string(*v);
}

DbResult<std::optional<std::string>> Stmt::opt_text(int col) const {
    if (is_null(col)) return std::optional<std::string>{};
    auto t = text(col);
    if (!t) return t.error();
    return std::optional<std::string>(std::move(*t));
}

DbResult<std::int64_t> Stmt::integer(int col) const {
    if (sqlite3_column_type(stmt_, col) != SQLITE_INTEGER) return column_error(col, "Integer");
    return static_cast<std::int64_t>(sqlite3_column_int64(stmt_, col));
}

DbResult<std::optional<std::int64_t>> Stmt::opt_integer(int col) const {
    if (is_null(col)) return std::optional<std::int64_t>{};
    auto v = integer(col);
    if (!v) return v.error();
    return std::optional<std::int64_t>(*v);
}

Savepoint::Savepoint(sqlite3* db, const char* name) : db_(db), name_(name) {
    Stmt begin(db_, "SAVEPOINT " + name_);
    auto r = begin.ok() ? begin.exec() : DbResult<int>(begin.error());
    if (r)
        open_ = true;
    else
        error_ = r.error();
}

Savepoint::~Savepoint() {
    if (open_) rollback();
}

void Savepoint::rollback() {
    // Cleared first, so the destructor does not roll back a second time after a failed commit().
    open_ = false;
    Stmt back(db_, "ROLLBACK TO " + name_);
    (void)back.exec();  // a failed rollback leaves nothing better to do than release
    // ROLLBACK TO undoes the changes but leaves the savepoint on the stack. Without the release an
    // outermost savepoint would keep its transaction open.
    Stmt release(db_, "RELEASE " + name_);
    (void)release.exec();
}

DbResult<void> Savepoint::commit() {
    if (!open_) return error_;
    Stmt release(db_, "RELEASE " + name_);
    auto r = release.ok() ? release.exec() : DbResult<int>(release.error());
    if (!r) {
        // A failed release leaves the savepoint standing, so its changes are undone here before
        // the error goes out.
        rollback();
        return r.error();
    }
    open_ = false;
    return {};
}

}  // namespace korvalen::library
