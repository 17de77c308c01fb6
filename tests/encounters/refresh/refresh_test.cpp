#include "encounters/refresh/refresh.hpp"

#include "cloud_double/cloud_double.hpp"
#include "core/data_files.hpp"
#include "support/temp_dir.hpp"
#include "util/log.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

using namespace korvalen;
using namespace korvalen::encounter_db;
using korvalen::test::CloudDouble;
using korvalen::test::Fault;
using korvalen::test::TempDir;
using testing::HasSubstr;

namespace {

// The content follows from the version alone, so comparing whole databases shows which version was
// installed. "gen-8" also appears in the log line about the update.
EncounterDb db_of_version(std::uint32_t v) {
    EncounterDb db;
    db.schema_version = v;
    db.generated_at = "gen-" + std::to_string(v);
    db.encounters[2902] = EncounterEntry{"Ulgrax", std::nullopt, {{215657, "Ulgrax", true}}, {}, 5u};
    return db;
}

// A new fixture is built for each test. The order of the members matters, because `file` is made
// from `dir` and `url` from `cloud`, and members are initialised in the order they are declared.
class Refresh : public testing::Test {
protected:
    CloudDouble cloud;
    TempDir dir;
    std::filesystem::path file = dir / core::kEncounterDbFile;
    std::string url = cloud.api_base() + "/encounters";
    // Version 7 exists in memory only. No file is written for it, so any file found later came
    // from the refresh.
    SharedEncounterDb shared = make_shared_db(db_of_version(7));
    log::Capture cap;

    void serve(std::uint32_t version) { cloud.set_encounters_body(write_encounter_db(db_of_version(version))); }
    bool refresh(FetchOptions options = {}) { return refresh_encounter_db_at_start(shared, file, url, options); }
    // Requires the old copy in memory and no file on disk, so a refused answer that was saved but
    // not installed would also be noticed.
    bool unchanged() { return shared->copy() == db_of_version(7) && !std::filesystem::exists(file); }
};

TEST_F(Refresh, NewerCopyIsWrittenAndInstalled) {
    serve(8);
    EXPECT_TRUE(refresh());
    EXPECT_EQ(shared->copy(), db_of_version(8));
    EXPECT_EQ(load_encounter_db(file), db_of_version(8));
    EXPECT_TRUE(cap.contains(" INFO korvalen::encounter_db: encounter_db: updating schema_version 7 \u2192 8 (gen-8)"));
}

TEST_F(Refresh, EqualOrOlderCopyChangesNothing) {
    for (std::uint32_t v : {7u, 3u}) {
        serve(v);
        EXPECT_FALSE(refresh());
        EXPECT_TRUE(unchanged());
    }
    // One line per refresh, so two in all: an equal or older answer is reported once and raises no
    // further messages.
    EXPECT_EQ(cap.lines().size(), 2u);
    EXPECT_TRUE(cap.contains("encounter_db: already up to date (schema_version=7)"));
}

TEST_F(Refresh, EmptyLocalAndVersionZeroServiceStaysEmpty) {
    // Replaces the fixture's version 7. The answer `{}` reads as version 0, and 0 is not newer
    // than 0.
    shared = make_shared_db(EncounterDb{});
    cloud.set_encounters_body("{}");
    EXPECT_FALSE(refresh());
    EXPECT_EQ(shared->copy(), EncounterDb{});
    EXPECT_TRUE(cap.contains("encounter_db: already up to date (schema_version=0)"));
}

// The bodies that carry a version say 9, which is newer than 7, so only the parse stands between
// them and an install. One wrong trigger deep inside a phase refuses the whole document, and so
// does text after a valid one.
TEST_F(Refresh, BrokenAnswersAreRefusedWhole) {
    auto valid = write_encounter_db(db_of_version(9));
    struct Case {
        std::string body;
        const char* log;
    };
    const Case cases[] = {
        {"<html>oops</html>", "encounter_db: parse remote DB failed: "},
        {valid + "\n<!-- trailer -->", "encounter_db: parse remote DB failed: "},
        {R"({"schema_version": 9, "encounters": {"1": {"name": "A", "phases": {"16": [{"label": "P", "triggers": [{"type": "HP"}]}]}}}})",
         "encounter_db: parse remote DB failed: unknown variant `HP`"},
        {R"({"schema_version": 9, "schema_version": 9})",
         "encounter_db: parse remote DB failed: duplicate field `schema_version`"},
    };
    for (const auto& c : cases) {
        // A capture per case, so a message from an earlier case cannot satisfy the check.
        log::Capture one;
        cloud.set_encounters_body(c.body);
        EXPECT_FALSE(refresh());
        EXPECT_TRUE(unchanged());
        EXPECT_TRUE(one.contains(c.log)) << c.body;
    }
}

TEST_F(Refresh, ErrorStatusIsNeverInstalled) {
    serve(9);  // even a valid newer body is refused under an error status
    // The redirect status 302 is treated as a failure like the others and reported with its
    // number.
    for (int status : {500, 404, 302}) {
        log::Capture one;
        cloud.set_fault("/api/encounters", Fault{.status = status});
        EXPECT_FALSE(refresh());
        EXPECT_TRUE(unchanged());
        EXPECT_TRUE(one.contains("WARN korvalen::encounter_db: encounter_db: fetch " + url + " failed: HTTP status " +
                                 std::to_string(status)));
    }
}

TEST_F(Refresh, SlowServiceTimesOutWithoutRetry) {
    serve(9);
    cloud.set_fault("/api/encounters", Fault{.delay_headers = std::chrono::seconds(20)});
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(refresh(FetchOptions{.timeout = std::chrono::milliseconds(500)}));
    // The bound lies below the 20 s delay, so a client that waited for the answer would fail here,
    // while a slow machine still has plenty of room beyond the 500 ms timeout.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(15));
    EXPECT_TRUE(unchanged());
    EXPECT_TRUE(cap.contains("encounter_db: fetch " + url + " failed: timed out"));
    EXPECT_EQ(cloud.hits("/api/encounters"), 1);
}

// The headers arrive intact and the body stops after 20 bytes, so the failure belongs to the
// reading step and has its own message instead of "fetch ... failed".
TEST_F(Refresh, TruncatedBodyFailsWhileReading) {
    serve(9);
    cloud.set_fault("/api/encounters", Fault{.truncate_at = 20});
    EXPECT_FALSE(refresh());
    EXPECT_TRUE(unchanged());
    EXPECT_TRUE(cap.contains("WARN korvalen::encounter_db: encounter_db: read body failed: "));
}

TEST_F(Refresh, OversizedBodyIsRefused) {
    serve(9);
    EXPECT_FALSE(refresh(FetchOptions{.max_body_bytes = 64}));
    EXPECT_TRUE(unchanged());
    EXPECT_TRUE(cap.contains("encounter_db: fetch " + url + " failed: answer larger than 64 bytes"));
}

// The largest accepted step is kMaxSchemaVersionStep: 7 plus the step installs, one more is
// refused. If 4294967295 were installed, no later version could be greater and updates would stop
// for good.
TEST_F(Refresh, ImplausibleVersionIsRefused) {
    for (std::uint32_t v : {4294967295u, 7u + kMaxSchemaVersionStep + 1}) {
        log::Capture one;
        serve(v);
        EXPECT_FALSE(refresh());
        EXPECT_TRUE(unchanged());
        EXPECT_TRUE(one.contains("WARN korvalen::encounter_db: encounter_db: refusing schema_version " +
                                 std::to_string(v) + " (current 7): implausible jump"));
    }
    serve(7 + kMaxSchemaVersionStep);
    EXPECT_TRUE(refresh());
}

// Nothing is expected to listen on port 1, so the connection fails. The text after "failed: " is
// left open because it comes from the connection error.
TEST_F(Refresh, UnreachableServiceLogsOnce) {
    std::string dead = "http://127.0.0.1:1/api/encounters";
    EXPECT_FALSE(refresh_encounter_db_at_start(shared, file, dead));
    EXPECT_TRUE(unchanged());
    auto lines = cap.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_THAT(lines[0], HasSubstr("WARN korvalen::encounter_db: encounter_db: fetch " + dead + " failed: "));
}

TEST_F(Refresh, PlainHttpToAnotherHostIsRefused) {
    std::string remote = "http://example.invalid/api/encounters";
    // Compared with an empty database any real version would be newer, so the empty result comes
    // from the refusal. The .invalid domain is reserved and never resolves.
    EXPECT_EQ(fetch_remote_encounter_db(EncounterDb{}, remote), std::nullopt);
    EXPECT_TRUE(cap.contains("failed: plain http is allowed only for loopback hosts"));
}

// The same rule as for install_if_newer: a failed write is logged, but the refresh still returns
// true and the new copy is in use.
TEST_F(Refresh, UnwritableDataFolderStillInstallsInMemory) {
    serve(8);
    auto missing = dir / "no-such-folder" / core::kEncounterDbFile;
    EXPECT_TRUE(refresh_encounter_db_at_start(shared, missing, url));
    EXPECT_EQ(shared->schema_version(), 8u);
    EXPECT_TRUE(cap.contains("encounter_db: write failed"));
}

TEST_F(Refresh, InvalidUtf8IsReplacedNotRefused) {
    auto text = write_encounter_db(db_of_version(8));
    auto pos = text.find("gen-8");
    // The byte 0xFF never occurs in valid UTF-8. It comes back as U+FFFD, which is EF BF BD in
    // UTF-8.
    text.replace(pos, 5, "gen-\xff");
    cloud.set_encounters_body(text);
    EXPECT_TRUE(refresh());
    EXPECT_EQ(shared->copy().generated_at, "gen-\xEF\xBF\xBD");
}

TEST_F(Refresh, ReloadAndStartupRefreshRaceKeepsNewest) {
    // The reload command fetched version 9 while the start-up refresh still holds version 8:
    // whichever installs last, the older one never replaces the newer one.
    EXPECT_TRUE(shared->install_if_newer(db_of_version(9), file));
    serve(8);
    // The fetch compares with the copy it is given, so version 8 counts as newer than 7 although
    // the shared copy is already at 9. The second comparison inside install_if_newer is what keeps
    // 9 in place.
    auto fetched = fetch_remote_encounter_db(db_of_version(7), url);  // compared against its own old copy
    ASSERT_TRUE(fetched);
    EXPECT_FALSE(shared->install_if_newer(std::move(*fetched), file));
    EXPECT_EQ(shared->schema_version(), 9u);
    EXPECT_EQ(load_encounter_db(file).schema_version, 9u);
}

}  // namespace

#include "encounters/refresh/async.hpp"

#include <asio/io_context.hpp>
#include <asio/thread_pool.hpp>

namespace {

TEST_F(Refresh, AwaitableFormRunsOnTheBlockingPool) {
    serve(8);
    asio::io_context io;
    asio::thread_pool pool(2);
    // Starts empty, so a completion handler that never ran shows up as a failure and not as false.
    std::optional<bool> installed;
    asio::co_spawn(io, refresh_encounter_db_at_start_async(pool.get_executor(), shared, file, url),
                   [&](std::exception_ptr e, bool r) {
                       EXPECT_FALSE(e);
                       installed = r;
                   });
    // Returns when no work is left, so the handler has run before the result is checked.
    io.run();
    pool.join();
    EXPECT_EQ(installed, true);
    EXPECT_EQ(shared->schema_version(), 8u);
}

}  // namespace

namespace {

// Without a path or url the refresh takes both from the environment: the file from APPDATA and the
// address from KORVALEN_API_BASE. These variables belong to the whole process, so they are removed
// at the end to keep them from later tests.
TEST_F(Refresh, DefaultsComeFromDataFolderAndApiBase) {
    ::setenv("APPDATA", dir.path().c_str(), 1);
    ::setenv("KORVALEN_API_BASE", cloud.api_base().c_str(), 1);
    // The folder has to exist beforehand, because saving does not create missing parents.
    std::filesystem::create_directories(dir / "Korvalen");
    serve(8);
    EXPECT_EQ(encounters_url(), url);
    EXPECT_EQ(default_file_path(), dir / "Korvalen" / core::kEncounterDbFile);
    EXPECT_TRUE(refresh_encounter_db_at_start(shared));
    EXPECT_EQ(load_encounter_db(dir / "Korvalen" / core::kEncounterDbFile).schema_version, 8u);
    ::unsetenv("APPDATA");
    ::unsetenv("KORVALEN_API_BASE");
}

}  // namespace
