// Opening the library at start in each state its file may be in: only a damaged file is set
// aside; one that another program holds locked is waited for, a read-only one is opened
// read-only, and any other that cannot be opened is left exactly as it is.
#include "library/db/recover.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/fsuid.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <sstream>

#include "library/db/recording_row.hpp"
#include "library/db/statements.hpp"
#include "test_support.hpp"

namespace korvalen::library {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::raw_sql;
using test::TempDir;
using ::testing::HasSubstr;

// Reads in binary, so that two reads can be compared byte for byte. A file that cannot be opened
// gives an empty string and no error, so a caller has to make the file readable first.
std::string bytes_of(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// Each matching name adds 1 and each other name 0, so a test can ask for exactly none or exactly
// one file set aside.
std::size_t set_aside(const fs::path& dir) {
    std::size_t n = 0;
    for (const auto& e : fs::directory_iterator(dir))
        n += e.path().filename().string().starts_with("library.db.broken-");
    return n;
}

// A library of this program with one finished recording.
void make_library(const fs::path& path) {
    // The handle is local and goes out of scope before a caller locks the file or takes its bytes.
    // A failed ASSERT leaves only this helper; the calling test runs on.
    auto db = open_library_db(path);
    ASSERT_TRUE(db.ok()) << db.error().message;
    RecordingStart s;
    s.id = "kept";
    s.title = "Pull 1";
    s.started_at = 1000;
    ASSERT_TRUE(insert_recording(*db, s).ok());
    FinishRecording f;
    f.ended_at = 61000;
    ASSERT_TRUE(finish_recording(*db, "kept", f).ok());
}

// Another program's connection holding the file with BEGIN EXCLUSIVE until release().
class ForeignLock {
public:
    // BEGIN EXCLUSIVE takes the lock at once, where a plain BEGIN would wait for the first read or
    // write. EXPECT is used because the ASSERT macros cannot stand in a constructor.
    explicit ForeignLock(const fs::path& path) {
        EXPECT_EQ(sqlite3_open(path.c_str(), &conn_), SQLITE_OK);
        EXPECT_EQ(sqlite3_exec(conn_, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
    }
    ~ForeignLock() { release(); }
    // May be called more than once: the first call clears conn_, so the destructor does nothing
    // after a test has let go early.
    void release() {
        if (!conn_) return;
        sqlite3_exec(conn_, "COMMIT", nullptr, nullptr, nullptr);
        sqlite3_close(conn_);
        conn_ = nullptr;
    }

private:
    sqlite3* conn_ = nullptr;
};

// This thread reaches files as another user (nobody), so that their permission bits apply
// also when the tests run as root.
class AsAnotherUser {
public:
    // On Linux this changes only the calling thread's identity for file access. Leaving user 0
    // also takes away root's right to pass over permission bits; the effective user stays root.
    AsAnotherUser() {
        if (::geteuid() != 0) return;
        ::setfsgid(65534);
        ::setfsuid(65534);
    }
    // The effective user was not changed, so this check takes the same branch as the constructor's
    // and root's file access comes back only where it was given up.
    ~AsAnotherUser() {
        if (::geteuid() != 0) return;
        ::setfsuid(0);
        ::setfsgid(0);
    }
};

// The first attempt meets the lock, the callback releases it, and a later attempt opens the file.
// No second thread or sleep is needed to time the release.
TEST(OpenOrRecover, WaitsForALockHeldByAnotherProgramAndNeverSetsTheLibraryAside) {
    TempDir dir;
    const fs::path path = dir / "library.db";
    make_library(path);
    ForeignLock lock(path);
    std::vector<std::string> reports;
    LibraryWait wait;
    // Far longer than the test needs, so that the release ends the wait and not the limit.
    wait.limit = 60s;
    wait.attempt = 200ms;
    // The other program lets go once the wait has been reported.
    wait.on_busy = [&](std::chrono::milliseconds waited, const std::string& why) {
        reports.push_back(why);
        EXPECT_GE(waited, 200ms);
        lock.release();
    };
    LibraryOpening how;
    auto db = open_or_recover_library_db(path, &how, wait);
    ASSERT_TRUE(db.ok()) << db.error().message;
    // One report only: the lock is gone once the first has been made, so no further attempt finds
    // the file busy.
    EXPECT_EQ(reports, std::vector<std::string>{"database is locked"});
    EXPECT_GE(how.waited, 200ms);
    EXPECT_FALSE(how.recovery.happened());
    EXPECT_FALSE(how.read_only);
    EXPECT_EQ(set_aside(dir.path()), 0u);
    EXPECT_EQ(*count_recordings(*db), 1);
    EXPECT_FALSE(db->read_only());
}

TEST(OpenOrRecover, GivesUpOnALockAtItsLimitAndLeavesTheFileAsItIs) {
    TempDir dir;
    const fs::path path = dir / "library.db";
    make_library(path);
    // Read before the lock is taken and again after it has ended. Closing a descriptor of a file
    // drops the process's POSIX locks on it, so reading it in between could undo SQLite's lock.
    const std::string before = bytes_of(path);
    {
        ForeignLock lock(path);
        int reports = 0;
        LibraryWait wait;
        // Three attempts' length, so at least one busy report comes before the wait is given up.
        wait.limit = 600ms;
        wait.attempt = 200ms;
        wait.on_busy = [&](std::chrono::milliseconds, const std::string&) { ++reports; };
        LibraryOpening how;
        auto db = open_or_recover_library_db(path, &how, wait);
        ASSERT_FALSE(db.ok());
        // The message is matched in two pieces because the time waited stands between them and
        // differs from run to run.
        EXPECT_THAT(db.error().message, HasSubstr("library.db is still in use by another program after "));
        EXPECT_THAT(db.error().message, HasSubstr("(database is locked); it was left as it is"));
        EXPECT_GE(reports, 1);
        EXPECT_FALSE(how.recovery.happened());
    }
    EXPECT_EQ(set_aside(dir.path()), 0u);
    EXPECT_EQ(bytes_of(path), before);
    // With the lock gone the same file opens and still has its recording. The caller may pass null
    // when it does not want to know how the opening went.
    auto db = open_or_recover_library_db(path, nullptr);
    ASSERT_TRUE(db.ok()) << db.error().message;
    EXPECT_EQ(*count_recordings(*db), 1);
}

// Every other state of the file, opened as a user whom its permission bits bind.
TEST(OpenOrRecover, OnlyADamagedFileIsSetAside) {
    enum class Outcome { Opened, ReadOnly, SetAside, LeftAlone };
    struct Case {
        std::string name;
        std::function<void(const fs::path&)> prepare;
        // When empty, the file keeps the permissions it was prepared with.
        std::optional<fs::perms> mode;  // of the file, once prepared
        Outcome outcome;
        std::string error;  // the error of a file left alone
    };
    const auto read_only = fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read;
    // The healthy mode is everything without the execute bits, 0666, so the other user may write a
    // file that root made.
    const std::vector<Case> cases = {
        {"healthy", make_library,
         fs::perms::all & ~(fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec), Outcome::Opened,
         ""},
        {"read-only", make_library, read_only, Outcome::ReadOnly, ""},
        {"read-only of an earlier version",
         [](const fs::path& p) {
             // This table lacks encounter_id, the column that the expected error names. It could
             // be added to a writable file, but here the mode forbids it.
             raw_sql(p,
                     "CREATE TABLE recordings (id TEXT PRIMARY KEY, content_type TEXT NOT NULL DEFAULT 'raid', "
                     "title TEXT NOT NULL, started_at INTEGER NOT NULL, ended_at INTEGER, file_path TEXT);"
                     "INSERT INTO recordings (id, title, started_at) VALUES ('old', 'Pull', 1)");
         },
         read_only, Outcome::LeftAlone,
         "library.db is read-only and cannot be used as it stands (its tables need an update that cannot be "
         "written (no column encounter_id)); it was left as it is"},
        {"unreadable", make_library, fs::perms::none, Outcome::LeftAlone,
         "library.db cannot be opened (unable to open database file: Permission denied); it was left as it is"},
        {"not a database", [](const fs::path& p) { std::ofstream(p) << std::string(8192, 'Z'); }, std::nullopt,
         Outcome::SetAside, ""},
        {"a folder in its place", [](const fs::path& p) { fs::create_directories(p / "inside"); }, std::nullopt,
         Outcome::SetAside, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        fs::permissions(dir.path(), fs::perms::all);  // the other user may make a fresh library here
        const fs::path path = dir / "library.db";
        c.prepare(path);
        // Taken before the mode changes, while the file can still be read. A folder has no bytes
        // to compare, so it gets an empty string.
        const std::string before = fs::is_regular_file(path) ? bytes_of(path) : "";
        if (c.mode) fs::permissions(path, *c.mode);

        LibraryOpening how;
        // Held in an optional so that the result can be made inside the block below and checked
        // after it.
        std::optional<DbResult<LibraryDb>> db;
        {
            // Only the opening runs as the other user; the permission change and the checks after
            // this block need the test's own rights again.
            AsAnotherUser other;
            db.emplace(open_or_recover_library_db(path, &how));
        }
        fs::permissions(path, fs::perms::owner_read, fs::perm_options::add);  // the test reads it as it is now
        switch (c.outcome) {
            case Outcome::Opened:
            case Outcome::ReadOnly:
                ASSERT_TRUE(db->ok()) << db->error().message;
                EXPECT_EQ(how.read_only, c.outcome == Outcome::ReadOnly);
                EXPECT_EQ((*db)->read_only(), c.outcome == Outcome::ReadOnly);
                EXPECT_EQ(*count_recordings(**db), 1);
                EXPECT_EQ(set_aside(dir.path()), 0u);
                // The write has to fail in SQLite itself, and the file must keep every byte
                // through both the opening and the refused write.
                if (c.outcome == Outcome::ReadOnly) {
                    auto write = mark_recording_aborted(**db, "kept", 5);
                    ASSERT_FALSE(write.ok());
                    EXPECT_THAT(write.error().message, HasSubstr("attempt to write a readonly database"));
                    EXPECT_EQ(bytes_of(path), before);
                }
                break;
            case Outcome::SetAside:
                ASSERT_TRUE(db->ok()) << db->error().message;
                EXPECT_TRUE(how.recovery.happened());
                EXPECT_EQ(set_aside(dir.path()), 1u);
                // For the folder case this shows that a file now stands where the folder was.
                EXPECT_TRUE(fs::is_regular_file(path));
                break;
            case Outcome::LeftAlone:
                ASSERT_FALSE(db->ok());
                // The whole message is compared, since it carries both the reason and the promise
                // that the file was left alone.
                EXPECT_EQ(db->error().message, c.error);
                EXPECT_FALSE(how.recovery.happened());
                EXPECT_EQ(set_aside(dir.path()), 0u);
                EXPECT_EQ(bytes_of(path), before);
                break;
        }
    }
}

}  // namespace
}  // namespace korvalen::library
