// Thin owner of SQLite handles for the library: a statement prepared from one text, bound by
// position, stepped, and read through the strict column readers (no conversion between storage
// classes). sqlite3 types stay inside this wrapper and library_db.cpp.
//
//   reader        accepts
//   text          TEXT holding valid UTF-8
//   opt_text      NULL (absent) or text
//   integer       INTEGER only (a REAL or TEXT is refused)
//   opt_integer   NULL (absent) or integer
#pragma once

#include "core/error.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "library/db/result.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace korvalen::library {

// The database layer's error: SQLite's (extended) result code and its message, or a message of
// this layer (a refused column value, "Query returned no rows").
// The SQLite result code and the library's text for it.
using DbError = core::CodedError<int>;

template <class T>
using DbResult = Result<T, DbError>;

// True when SQLite refused a write because the database cannot be written (SQLITE_READONLY and
// its extended codes: a file opened read-only, a journal it may not roll back): the same write
// gets the same answer for as long as the connection is open.
bool is_read_only_refusal(const DbError& e);

class Stmt {
public:
    Stmt(sqlite3* db, std::string_view sql);  // check ok() / error() after construction
    ~Stmt();
    Stmt(const Stmt&) = delete;
    Stmt& operator=(const Stmt&) = delete;

    bool ok() const { return stmt_ != nullptr && !bind_error_; }
    DbError error() const;

    // Positional binds, 1-based. A failed bind is kept and reported by step().
    Stmt& bind(int i, std::string_view text);
    Stmt& bind(int i, const std::string& text) { return bind(i, std::string_view(text)); }
    Stmt& bind(int i, const char* text) { return bind(i, std::string_view(text)); }
    Stmt& bind(int i, std::int64_t v);
    Stmt& bind_null(int i);
    Stmt& bind(int i, const std::optional<std::string>& v);
    Stmt& bind(int i, const std::optional<std::int64_t>& v);
    Stmt& bind_flag(int i, bool v) { return bind(i, std::int64_t{v ? 1 : 0}); }
    Stmt& bind_opt_flag(int i, std::optional<bool> v);

    // true: a row is ready; false: done. Errors come back as DbError.
    DbResult<bool> step();
    // Runs to completion (for writes). Returns the number of rows changed.
    DbResult<int> exec();

    bool is_null(int col) const;
    int column_type(int col) const;  // SQLITE_INTEGER ...
    DbResult<std::string> text(int col) const;
    DbResult<std::optional<std::string>> opt_text(int col) const;
    DbResult<std::int64_t> integer(int col) const;
    DbResult<std::optional<std::int64_t>> opt_integer(int col) const;
    // Raw text view valid until the next step (no copy); nullopt for NULL or a non-text value.
    std::optional<std::string_view> text_view(int col) const;

private:
    DbError column_error(int col, const char* wanted) const;
    sqlite3* db_;
    sqlite3_stmt* stmt_ = nullptr;
    bool bind_error_ = false;
    DbError first_error_;
};

// A savepoint: the statements run while it is open become one unit on disk (one journal write
// and sync instead of one per statement, which is what makes a pass over many rows cheap under
// the library lock) and are undone together when it is left without commit(). It nests inside a
// caller's transaction. `name` is a fixed identifier of the caller, never outside text.
class Savepoint {
public:
    Savepoint(sqlite3* db, const char* name);  // check ok() / error() after construction
    ~Savepoint();                              // rolls back unless committed
    Savepoint(const Savepoint&) = delete;
    Savepoint& operator=(const Savepoint&) = delete;

    bool ok() const { return open_; }
    const DbError& error() const { return error_; }
    // Makes the statements since the start stick; on failure everything is rolled back.
    DbResult<void> commit();

private:
    void rollback();
    sqlite3* db_;
    std::string name_;
    bool open_ = false;
    DbError error_;
};

// Steps `s` to its end, mapping each row with `map` (const Stmt& -> DbResult<Row>); the first
// failing step or row is the error.
template <class Row, class Map>
DbResult<std::vector<Row>> collect_rows(Stmt& s, Map map) {
    std::vector<Row> rows;
    for (;;) {
        auto r = s.step();
        if (!r) return r.error();
        if (!*r) break;
        DbResult<Row> row = map(s);
        if (!row) return row.error();
        rows.push_back(std::move(*row));
    }
    return rows;
}

}  // namespace korvalen::library
