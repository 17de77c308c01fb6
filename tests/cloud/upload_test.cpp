// The upload engine against the double: fresh and resumed uploads, pause, cancel, speed limit,
// and every injected fault ending in its documented state with nothing lost.
#include "fixture.hpp"

#include "cloud/api.hpp"
#include "util/log.hpp"

#include <gmock/gmock.h>

#include <iostream>
#include <thread>

using namespace korvalen;
using cloud::UploadEnd;
using testing::HasSubstr;

namespace korvalen::cloud_test {
namespace {

using Clock = std::chrono::steady_clock;
constexpr std::uint64_t MiB = 1u << 20;

class Upload : public CloudFixture {};

TEST_F(Upload, FreshUploadSendsFourPartsAtOnceAndCompletes) {
    make_recording(8 * MiB + 12345);  // 9 parts, the last one short
    auto s = cloud.upload_settings();
    s.part_delay = std::chrono::milliseconds(150);  // parts overlap long enough to be counted
    cloud.set_upload_settings(s);
    auto out = fresh();
    ASSERT_EQ(out.end, UploadEnd::Uploaded) << (out.error ? out.error->display() : "");
    auto u = cloud.upload(out.record_id);
    EXPECT_EQ(u->max_parallel_puts, 4);
    EXPECT_EQ(u->batches, std::vector<std::string>{"3..=9"});  // slot carried parts 1 and 2
    expect_complete_copy(out.record_id);
    EXPECT_EQ(cloud.storage_requests_with_authorization(), 0);
    EXPECT_EQ(statuses(), (std::vector<std::string>{"preparing", "uploading", "finalizing", "uploaded"}));
    for (const auto& e : events) {
        EXPECT_LE(e.uploaded, e.total);
        EXPECT_LE(e.confirmed, e.total);
    }
    EXPECT_EQ(cloud_link(), out.record_id);
    EXPECT_FALSE(tus_location());
    EXPECT_TRUE(stored_etags().empty());
    EXPECT_THAT(u->metadata, HasSubstr(R"("difficulty":"mythic")"));
}

TEST_F(Upload, PausedHalfWayResumesWithoutResendingFinishedParts) {
    make_recording(10 * MiB);
    auto s = cloud.upload_settings();
    s.part_delay = std::chrono::milliseconds(100);
    cloud.set_upload_settings(s);
    Clock::time_point paused_at{};
    on_event = [&](const cloud::CloudUploadProgress& p) {
        if (p.confirmed >= 4 * MiB && !pause.exchange(true)) paused_at = Clock::now();
    };
    auto out = fresh();
    auto answered = Clock::now() - paused_at;
    ASSERT_EQ(out.end, UploadEnd::Paused);
    EXPECT_LT(answered, std::chrono::seconds(1));
    EXPECT_EQ(out.error->display(), "backend: paused");
    EXPECT_EQ(events.back().status, "paused");
    ASSERT_TRUE(events.back().tus);
    EXPECT_EQ(events.back().tus->tus_location, out.record_id);
    EXPECT_EQ(tus_location(), out.record_id);
    auto before = cloud.upload(out.record_id);
    auto kept = stored_etags();  // the parts confirmed to us before the pause
    EXPECT_GE(kept.size(), 4u);
    EXPECT_EQ(static_cast<std::uint64_t>(upload_offset()), kept.size() * MiB);
    EXPECT_FALSE(before->aborted);

    pause = false;
    on_event = nullptr;
    auto again = resume(out.record_id);
    ASSERT_EQ(again.end, UploadEnd::Uploaded) << (again.error ? again.error->display() : "");
    auto after = cloud.upload(out.record_id);
    for (const auto& [n, etag] : kept) EXPECT_EQ(after->puts.at(n), 1) << "part " << n << " was sent again";
    expect_complete_copy(out.record_id);
    EXPECT_FALSE(tus_location());
    EXPECT_TRUE(stored_etags().empty());
}

TEST_F(Upload, CancelAnswersWithinASecondAndAbortsTheSession) {
    make_recording(6 * MiB);
    auto s = cloud.upload_settings();
    s.part_delay = std::chrono::seconds(5);  // every part hangs at the service
    cloud.set_upload_settings(s);
    Clock::time_point cancelled_at{};
    std::thread canceller([&] {
        ASSERT_TRUE(cloud.wait_hits("/storage/rec-1/1", 1));  // the double's first upload
        cancelled_at = Clock::now();
        cancel = true;
    });
    auto out = fresh();
    auto answered = Clock::now() - cancelled_at;
    canceller.join();
    EXPECT_EQ(out.end, UploadEnd::Cancelled);
    EXPECT_EQ(out.error->message(), "cancelled");
    EXPECT_LT(answered, std::chrono::seconds(1));
    EXPECT_TRUE(cloud.upload(out.record_id)->aborted);
    EXPECT_FALSE(tus_location());
    EXPECT_TRUE(stored_etags().empty());
    for (const auto& e : events) EXPECT_NE(e.status, "paused");
}

TEST_F(Upload, SpeedLimitHoldsTheRateWhileAPartIsSent) {
    make_recording(6 * MiB);
    auto s = cloud.upload_settings();
    s.part_size = 3 * MiB;  // a part takes a second and a half at the limit
    cloud.set_upload_settings(s);
    limit = 4096;  // 4 MiB/s
    Clock::time_point first_upload{}, finalizing{};
    on_event = [&](const cloud::CloudUploadProgress& p) {
        if (p.status == "uploading" && first_upload == Clock::time_point{}) first_upload = Clock::now();
        if (p.status == "finalizing") finalizing = Clock::now();
    };
    auto out = fresh();
    ASSERT_EQ(out.end, UploadEnd::Uploaded);
    double secs = std::chrono::duration<double>(finalizing - first_upload).count();
    double rate_kib = 6.0 * 1024 / secs;
    // The limit holds (a loaded machine may be slower still, which is no fault of the limit;
    // the engine's own speed is measured by bench/cloud).
    EXPECT_LE(rate_kib, 4096 * 1.1) << "measured " << rate_kib << " KiB/s over " << secs << " s";
    EXPECT_EQ(cloud.upload(out.record_id)->max_parallel_puts, 1);
    // Bytes are counted as they go out, not a whole part at a time.
    std::lock_guard l(ev_mu);
    int mid_part = 0;
    for (const auto& e : events)
        if (e.status == "uploading" && e.uploaded % (3 * MiB) != 0) ++mid_part;
    EXPECT_GT(mid_part, 5);
}

// Paused while a part is going out under a speed limit at which it would take a minute.
TEST_F(Upload, PauseUnderALowSpeedLimitAnswersWithinASecond) {
    make_recording(2 * MiB);
    limit = 16;  // 16 KiB/s: a part would take a minute
    Clock::time_point paused_at{};
    on_event = [&](const cloud::CloudUploadProgress& p) {
        if (p.status == "uploading" && p.uploaded > 0 && !pause.exchange(true)) paused_at = Clock::now();
    };
    auto out = fresh();
    auto answered = Clock::now() - paused_at;
    ASSERT_NE(paused_at, Clock::time_point{}) << "no part bytes went out";
    EXPECT_EQ(out.end, UploadEnd::Paused);
    EXPECT_LT(answered, std::chrono::seconds(1));
    EXPECT_EQ(upload_offset(), 0);  // the part in flight was not confirmed
    EXPECT_EQ(tus_location(), out.record_id);
    EXPECT_FALSE(cloud.upload(out.record_id)->aborted);
}

// A part's time limit is a stall limit: under a speed limit a part takes as long as the limit
// makes it (here five times the stall limit), and the upload completes.
TEST_F(Upload, PartsLongerThanTheStallLimitAtTheSpeedLimitGoUp) {
    constexpr std::uint64_t kPart = 96 * 1024;
    make_recording(2 * kPart);
    auto s = cloud.upload_settings();
    s.part_size = kPart;
    cloud.set_upload_settings(s);
    limit = 64;  // KiB/s: a part takes 1.5 s
    auto d = deps();
    d.part_stall_timeout = std::chrono::milliseconds(300);  // × 64 KiB/s = 19.2 KiB, a fifth of a part
    auto row = cloud::find_recording_for_upload(*lib, rec_id);
    ASSERT_TRUE(row.ok());
    const auto start = Clock::now();
    auto out = cloud::upload_recording({*row, std::nullopt, "test-token"}, d);
    const double secs = std::chrono::duration<double>(Clock::now() - start).count();
    ASSERT_EQ(out.end, UploadEnd::Uploaded) << (out.error ? out.error->display() : "");
    std::cout << "[ figures  ] two parts of 96 KiB at 64 KiB/s with a 300 ms stall limit: " << secs << " s\n";
    EXPECT_GE(secs, 2.7);  // the limit held
    auto u = cloud.upload(out.record_id);
    for (std::uint32_t n = 1; n <= 2; ++n) EXPECT_EQ(u->puts.at(n), 1) << "part " << n << " was sent again";
    expect_complete_copy(out.record_id);
}

// A storage that takes the bytes and then says nothing: each attempt ends after the stall
// limit, and after the third the upload fails and gives its session back.
TEST_F(Upload, ASilentStorageFailsThePartAfterTheStallLimit) {
    make_recording(MiB);
    auto s = cloud.upload_settings();
    s.part_delay = std::chrono::seconds(120);
    cloud.set_upload_settings(s);
    auto d = deps();
    d.part_stall_timeout = std::chrono::milliseconds(300);
    auto row = cloud::find_recording_for_upload(*lib, rec_id);
    auto out = cloud::upload_recording({*row, std::nullopt, "test-token"}, d);
    EXPECT_EQ(out.end, UploadEnd::Failed);
    ASSERT_TRUE(out.error);
    EXPECT_EQ(out.error->message(), "part PUT network error: no progress for 300 ms");
    EXPECT_EQ(cloud.upload(out.record_id)->puts.at(1), 3);
    EXPECT_TRUE(cloud.upload(out.record_id)->aborted);
    cloud.release_waits();
}

// ---- Faults -------------------------------------------------------------------------------

TEST_F(Upload, QuotaRefusalLeavesTheLibraryAndAnExistingCloudLinkAlone) {
    make_recording(MiB);
    {
        auto g = lib->lock();
        ASSERT_TRUE(library::set_cloud_record_id(g->db(), rec_id, "older-copy").ok());
    }
    cloud.set_fault("/api/uploads", {.status = 409, .body = R"({"message":"quota"})"});
    auto out = fresh();
    EXPECT_EQ(out.end, UploadEnd::Failed);
    EXPECT_EQ(out.error->message(), "quota: Storage quota exceeded");
    EXPECT_FALSE(out.slot_granted);  // the caller keeps the link to the existing cloud copy
    EXPECT_EQ(cloud_link(), "older-copy");
    EXPECT_FALSE(tus_location());
    EXPECT_EQ(statuses(), std::vector<std::string>{"preparing"});
}

TEST_F(Upload, FailedCompletionStaysResumableAndResumeOnlyCompletes) {
    make_recording(3 * MiB);
    auto s = cloud.upload_settings();
    s.complete_failures = 1;
    cloud.set_upload_settings(s);
    auto out = fresh();
    ASSERT_EQ(out.end, UploadEnd::Paused);
    EXPECT_EQ(out.paused_at, 3 * MiB);
    EXPECT_EQ(upload_offset(), static_cast<std::int64_t>(3 * MiB));
    EXPECT_EQ(events.back().uploaded, 3 * MiB);
    EXPECT_EQ(stored_etags().size(), 3u);
    auto again = resume(out.record_id);
    ASSERT_EQ(again.end, UploadEnd::Uploaded);
    auto u = cloud.upload(out.record_id);
    for (std::uint32_t n = 1; n <= 3; ++n) EXPECT_EQ(u->puts.at(n), 1);
    expect_complete_copy(out.record_id);
}

TEST_F(Upload, PartFaultsEndInTheirDocumentedState) {
    struct Case {
        const char* name;
        std::function<void(test::UploadSettings&)> fault;
        UploadEnd end;
        const char* error;  // substring
    };
    const Case cases[] = {
        {"missing_etag", [](auto& s) { s.no_etag_parts = {2}; }, UploadEnd::Failed,
         "part PUT: no ETag header in response"},
        {"partial_batch", [](auto& s) { s.omit_from_batches = {4}; }, UploadEnd::Failed, "no presigned URL for part 4"},
        {"dropped_once",
         [](auto& s) {
             s.drop_part = {{3, 1}};
         },
         UploadEnd::Uploaded, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        rec_id = std::string("11111111-2222-4333-8444-00000000000") + static_cast<char>('0' + (&c - cases));
        video = tmp / ("rec_" + std::string(c.name) + ".mp4");
        make_recording(5 * MiB);
        test::UploadSettings s;
        c.fault(s);
        cloud.set_upload_settings(s);
        events.clear();
        auto out = fresh();
        EXPECT_EQ(out.end, c.end) << (out.error ? out.error->display() : "");
        auto u = cloud.upload(out.record_id);
        if (c.end == UploadEnd::Uploaded) {
            expect_complete_copy(out.record_id);
            EXPECT_EQ(u->puts.at(3), 2);
            EXPECT_EQ(events.back().uploaded, 5 * MiB);  // a retried part is not counted twice
            continue;
        }
        EXPECT_THAT(out.error->message(), HasSubstr(c.error));
        EXPECT_TRUE(u->aborted);
        EXPECT_FALSE(tus_location());
        EXPECT_TRUE(stored_etags().empty());
        EXPECT_EQ(u->parts.size(), 4u);  // the other parts still went up
    }
    EXPECT_EQ(cloud.upload("rec-1")->puts.at(2), 3);  // three attempts for the part without ETag
}

TEST_F(Upload, ExpiredUploadLeavesTheResumeRecord) {
    make_recording(4 * MiB);
    on_event = [&](const cloud::CloudUploadProgress& p) {
        if (p.confirmed >= MiB) pause = true;
    };
    auto out = fresh();
    ASSERT_EQ(out.end, UploadEnd::Paused);
    pause = false;
    on_event = nullptr;
    auto s = cloud.upload_settings();
    s.expire_uploads = true;
    cloud.set_upload_settings(s);
    auto etags = stored_etags();
    auto again = resume(out.record_id);
    EXPECT_EQ(again.end, UploadEnd::Failed);
    EXPECT_THAT(again.error->message(), HasSubstr("resume info 404: "));
    EXPECT_EQ(tus_location(), out.record_id);
    EXPECT_EQ(stored_etags(), etags);
}

TEST_F(Upload, ResumeSendsAgainStoredPartsWithoutLocalEtag) {
    make_recording(4 * MiB);
    on_event = [&](const cloud::CloudUploadProgress& p) {
        if (p.confirmed >= 2 * MiB) pause = true;
    };
    auto out = fresh();
    ASSERT_EQ(out.end, UploadEnd::Paused);
    pause = false;
    on_event = nullptr;
    // Which parts finished before the pause depends on the order the parallel parts end in:
    // the ETag lost is that of one that did.
    const auto confirmed = stored_etags();
    ASSERT_FALSE(confirmed.empty());
    const std::uint32_t lost = confirmed.begin()->first;
    {
        auto g = lib->lock();
        const std::string sql = "DELETE FROM upload_part_etags WHERE part_number = " + std::to_string(lost);
        sqlite3_exec(g->db().conn(), sql.c_str(), nullptr, nullptr, nullptr);
    }
    auto puts_before = cloud.upload(out.record_id)->puts;
    auto kept = stored_etags();
    auto again = resume(out.record_id);
    ASSERT_EQ(again.end, UploadEnd::Uploaded) << again.error->display();
    auto after = cloud.upload(out.record_id);
    EXPECT_EQ(after->puts.at(lost), puts_before.at(lost) + 1);  // sent again: its ETag was lost
    for (const auto& [n, etag] : kept) EXPECT_EQ(after->puts.at(n), 1);
    expect_complete_copy(out.record_id);
}

TEST_F(Upload, FailedEtagSaveFailsThePartAndTheUpload) {
    make_recording(2 * MiB);
    {
        auto g = lib->lock();
        ASSERT_EQ(sqlite3_exec(g->db().conn(),
                               "CREATE TRIGGER refuse_etag BEFORE INSERT ON upload_part_etags "
                               "BEGIN SELECT RAISE(ABORT, 'injected write fault'); END;",
                               nullptr, nullptr, nullptr),
                  SQLITE_OK);
    }
    auto out = fresh();
    EXPECT_EQ(out.end, UploadEnd::Failed);
    EXPECT_THAT(out.error->message(), HasSubstr("ETag"));
    EXPECT_TRUE(cloud.upload(out.record_id)->aborted);
    EXPECT_FALSE(cloud.upload(out.record_id)->completed);
}

// The row cannot take the new session (its cloud id, or the clearing of an older session's
// ETags): no part is sent, the service's session is given back, and the failure is told.
TEST_F(Upload, ASessionTheRowCannotStoreIsAbortedBeforeAnyPart) {
    make_recording(2 * MiB);
    for (const char* trigger : {"CREATE TRIGGER refuse BEFORE UPDATE OF cloud_record_id ON recordings "
                                "BEGIN SELECT RAISE(ABORT, 'injected write fault'); END;",
                                "CREATE TRIGGER refuse BEFORE DELETE ON upload_part_etags "
                                "BEGIN SELECT RAISE(ABORT, 'injected write fault'); END;"}) {
        SCOPED_TRACE(trigger);
        {
            auto g = lib->lock();
            ASSERT_EQ(sqlite3_exec(g->db().conn(),
                                   "INSERT OR REPLACE INTO upload_part_etags (recording_id, part_number, etag) "
                                   "SELECT id, 1, 'stale' FROM recordings",
                                   nullptr, nullptr, nullptr),
                      SQLITE_OK);
            ASSERT_EQ(sqlite3_exec(g->db().conn(), trigger, nullptr, nullptr, nullptr), SQLITE_OK);
        }
        log::Capture log;
        auto out = fresh();
        EXPECT_EQ(out.end, UploadEnd::Failed);
        EXPECT_THAT(out.error->message(), HasSubstr("library write: "));
        EXPECT_THAT(out.error->message(), HasSubstr("injected write fault"));
        EXPECT_TRUE(log.contains("library write failed for recording"));
        ASSERT_TRUE(cloud.upload(out.record_id));
        EXPECT_TRUE(cloud.upload(out.record_id)->aborted);
        EXPECT_TRUE(cloud.upload(out.record_id)->puts.empty());
        {
            auto g = lib->lock();
            ASSERT_EQ(sqlite3_exec(g->db().conn(), "DROP TRIGGER refuse", nullptr, nullptr, nullptr), SQLITE_OK);
        }
    }
}

TEST_F(Upload, SlotThatDoesNotCoverTheFileIsAbortedAndLeavesTheLibrary) {
    make_recording(3 * MiB);
    auto s = cloud.upload_settings();
    s.slot_part_count = 2;  // 2 × 1 MiB cannot hold 3 MiB
    cloud.set_upload_settings(s);
    auto out = fresh();
    EXPECT_EQ(out.end, UploadEnd::Failed);
    EXPECT_THAT(out.error->message(), HasSubstr("do not cover"));
    EXPECT_TRUE(cloud.upload(out.record_id)->aborted);
    EXPECT_FALSE(cloud_link());
    EXPECT_FALSE(tus_location());
}

// Texts of the service reach the log and the error text escaped and cut: a part storage that
// answers with line breaks and half a megabyte of text.
TEST_F(Upload, ServiceTextsAreEscapedAndCut) {
    make_recording(1000);
    const std::string body = "bad\r\n2030-01-01T00:00:00Z INFO korvalen: forged" + std::string(512 * 1024, 'z');
    cloud.set_fault("/storage/rec-1/1", {.status = 500, .body = body, .content_type = "text/plain"});
    log::Capture log;
    auto out = fresh();
    ASSERT_EQ(out.end, UploadEnd::Failed);
    const std::string error = out.error->display();
    EXPECT_EQ(
        error.rfind(R"(backend: part PUT 500 Internal Server Error: bad\r\n2030-01-01T00:00:00Z INFO korvalen: forged)",
                    0),
        0u)
        << error.substr(0, 200);
    EXPECT_LT(error.size(), 1024u);
    std::size_t warned = 0;
    for (const auto& line : log.lines()) {
        if (line.find("PUT attempt") != std::string::npos) ++warned;
        EXPECT_EQ(line.find_first_of("\r\n"), std::string::npos);
        EXPECT_LT(line.size(), 2048u);
    }
    EXPECT_EQ(warned, 3u);
}

TEST_F(Upload, TokenWithControlCharactersIsRefusedBeforeAnyRequest) {
    make_recording(MiB);
    auto row = cloud::find_recording_for_upload(*lib, rec_id);
    auto d = deps();
    auto out = cloud::upload_recording({*row, std::nullopt, "abc\r\nX-Evil: 1"}, d);
    EXPECT_THAT(out.error->message(), HasSubstr("invalid_token"));
    EXPECT_EQ(cloud.hits("/api/uploads"), 0);
}

TEST_F(Upload, RecordingsOlderThanTheNewest200CanBeFound) {
    make_recording(MiB);
    {
        auto g = lib->lock();
        for (int i = 0; i < 205; ++i) {
            library::RecordingStart s;
            s.id = "newer-" + std::to_string(i);
            s.title = "n";
            s.started_at = 1'800'000'000'000 + i;
            ASSERT_TRUE(library::insert_recording(g->db(), s).ok());
        }
    }
    auto row = cloud::find_recording_for_upload(*lib, rec_id);
    ASSERT_TRUE(row.ok());
    EXPECT_EQ(row->file_path, video.string());
    EXPECT_EQ(cloud::find_recording_for_upload(*lib, "nope").error(),
              (core::Error{core::Errc::NotFound, "recording not found"}));
}

TEST(UploadGeometry, PartsMustCoverTheFileExactly) {
    struct Case {
        std::uint64_t size;
        std::uint32_t count;
        std::uint64_t total;
        bool ok;
    };
    const Case cases[] = {
        {4, 3, 10, true},
        {4, 3, 8, false},
        {4, 3, 13, false},
        {0, 3, 10, false},
        {4, 0, 10, false},
        {5, 1, 0, true},
        {1ull << 40, 3, 10, false},
        {1u << 20, 0xFFFFFFFFu, 10, false},
        {5ull << 30, 10000, 50000ull << 30, true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(cloud::check_geometry(c.size, c.count, c.total).ok(), c.ok)
            << c.size << "x" << c.count << " / " << c.total;
    EXPECT_EQ(cloud::part_length(4, 10, 3), 2u);
    EXPECT_EQ(cloud::part_length(4, 10, 4), 0u);
    EXPECT_EQ(cloud::part_length(~0ull, 10, 3), 0u);  // no overflow
    EXPECT_EQ(cloud::sum_done_part_bytes(3, {1, 3, 9}, 10'000'000, 25'000'000), 15'000'000u);
}

}  // namespace
}  // namespace korvalen::cloud_test
