// LibraryDb: the library's one SQLite connection (library.db) and its write counter `rev`.
//
// Tables (created and migrated by open_library_db; statements always name their columns):
//   recordings         one row per recording or clip; JSON columns hold compact JSON text
//   upload_part_etags  (recording_id, part_number) -> etag of an uploaded multipart part
//
// Locking: the program holds one SharedLibrary; a caller takes lock(), runs statements on the
// LibraryDb and lets the guard go. Statement functions (statements.hpp, recording_row.hpp) take
// a LibraryDb& and never lock by themselves. `rev` is advanced with atomic adds by the writes
// that the statement functions document and read under the lock.
//
// Example:
//   auto db = open_library_db(data_dir / "library.db");
//   if (!db) fatal_stop("Failed to open library DB: " + db.error().message);
//   auto shared = std::make_shared<SharedLibrary>(std::move(*db));
//   if (auto g = shared->lock()) insert_recording(g->db(), start);
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>

#include "library/db/sqlite.hpp"

namespace korvalen::library {

class LibraryDb {
public:
    LibraryDb(LibraryDb&& o) noexcept;
    LibraryDb& operator=(LibraryDb&&) = delete;
    LibraryDb(const LibraryDb&) = delete;
    ~LibraryDb();

    sqlite3* conn() const { return conn_; }
    // The write counter: 1 after opening, +1 per successful write that advances it.
    std::uint64_t rev() const { return rev_.load(); }
    void advance_rev() { rev_.fetch_add(1); }
    // True when this open created the `recordings` table (a new or empty database file): the
    // storage housekeeping never sweeps beside a library that has just been made.
    bool created_fresh() const { return created_fresh_; }
    // True when the connection cannot write (the file is read-only for this program): every
    // write fails with SQLite's "attempt to write a readonly database", so nothing that deletes
    // files on the strength of a row change may run beside it.
    bool read_only() const;

private:
    friend DbResult<LibraryDb> open_library_db(const std::filesystem::path& path, std::chrono::milliseconds busy);
    friend DbResult<LibraryDb> open_library_db_read_only(const std::filesystem::path& path,
                                                         std::chrono::milliseconds busy);
    LibraryDb(sqlite3* conn, bool created_fresh) : conn_(conn), created_fresh_(created_fresh) {}
    sqlite3* conn_;
    std::atomic<std::uint64_t> rev_{1};
    bool created_fresh_;
};

// How long a statement waits for a lock that another connection holds before it fails as busy.
inline constexpr std::chrono::milliseconds kBusyTimeout{5000};

// Opens (creating when missing) the library at `path`: creates the folder, the tables, runs the
// column migrations and the back-fills. The schema changes run in one transaction: a migration
// step that fails for any reason other than "duplicate column name" fails the open and leaves
// the file as it was. URI file names are not interpreted (a path is always a path). `busy` is
// how long the open itself waits for another program's lock (statements later wait
// kBusyTimeout).
DbResult<LibraryDb> open_library_db(const std::filesystem::path& path, std::chrono::milliseconds busy = kBusyTimeout);

// Opens an existing library that this program may read but not write, as it stands: no schema
// change, no back-fill. Fails (SQLITE_READONLY) when the file holds no library, or one whose
// tables lack a column this version reads (an update that cannot be written).
DbResult<LibraryDb> open_library_db_read_only(const std::filesystem::path& path,
                                              std::chrono::milliseconds busy = kBusyTimeout);

// The number of rows of `recordings`.
DbResult<std::int64_t> count_recordings(LibraryDb& db);

// The library shared between threads: one mutex around one LibraryDb. A guard dropped while an
// exception unwinds marks the library broken: later lock() calls give none, so no one goes on
// with a connection left in an unknown state.
class SharedLibrary {
public:
    explicit SharedLibrary(LibraryDb db) : db_(std::move(db)) {}

    class Guard {
    public:
        Guard(Guard&& o) noexcept;
        ~Guard();
        LibraryDb& db() { return *db_; }
        LibraryDb* operator->() { return db_; }

    private:
        friend class SharedLibrary;
        Guard(SharedLibrary& owner);
        SharedLibrary* owner_;
        std::unique_lock<std::mutex> lock_;
        LibraryDb* db_;
        int exceptions_at_start_;
    };

    // Takes the lock; none when the library is broken.
    std::optional<Guard> lock();
    bool broken() const { return broken_.load(); }

private:
    std::mutex mutex_;
    LibraryDb db_;  // guarded by mutex_
    std::atomic<bool> broken_{false};
};

}  // namespace korvalen::library
