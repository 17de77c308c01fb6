// Side files of a recording (audio tracks and the thumbnail): which files count and under which
// names, and their backup to the cloud double after a fresh and after a resumed upload, with
// every way one side file can fail leaving the video's upload and the other files alone.
#include "fixture.hpp"

#include "cloud/sidecars.hpp"
#include "util/log.hpp"

#include <gmock/gmock.h>

#include <algorithm>
#include <fstream>

using namespace korvalen;
using testing::ElementsAre;
using testing::UnorderedElementsAre;

namespace korvalen::cloud_test {
namespace {

namespace fs = std::filesystem;
using test::Fault;
constexpr std::uint64_t MiB = 1u << 20;

void write(const fs::path& p, const std::string& bytes) { std::ofstream(p, std::ios::binary) << bytes; }

std::vector<std::string> names(const std::vector<cloud::SidecarEntry>& list) {
    std::vector<std::string> out;
    for (const auto& e : list) out.push_back(e.name);
    return out;
}

// ---- Which files, under which names ------------------------------------------------------------

struct ListCase {
    const char* name;
    std::vector<std::string> files;     // beside "rec.mp4" (which always exists)
    std::vector<std::string> expected;  // names in list order; the thumbnail last
};

class SidecarList : public testing::TestWithParam<ListCase> {};

TEST_P(SidecarList, NamesTheFilesThatCount) {
    test::TempDir tmp{"korvalen-sidecar-list"};
    write(tmp / "rec.mp4", "v");
    for (const auto& f : GetParam().files) write(tmp / f, "x");
    EXPECT_EQ(names(cloud::backup_list(tmp / "rec.mp4")), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SidecarList,
    testing::Values(
        ListCase{"Nothing", {}, {}},
        // The video, its slice, an empty label and other recordings' tracks are no side files.
        ListCase{"NotSideFiles",
                 {"rec.clog.gz", "rec.mp4.clog.gz", "rec..m4a", "rec.m4a", "other.game.m4a", "rec.game.aac"},
                 {}},
        ListCase{"TrackAndThumbnail", {"rec.mp4.thumb.jpg", "rec.game.m4a"}, {"game", "thumbnail"}},
        ListCase{"LabelSanitised", {"rec.voice chat.m4a"}, {"voice_chat"}},
        // Each character outside [A-Za-z0-9_-] becomes one "_", however many bytes it has.
        ListCase{"NonAsciiLabel", {"rec.Stimme ä€.m4a"}, {"Stimme___"}},
        ListCase{"LabelCutAt64Characters", {"rec." + std::string(70, 'a') + ".m4a"}, {std::string(64, 'a')}}),
    [](const testing::TestParamInfo<ListCase>& i) { return std::string(i.param.name); });

// Two labels that sanitise alike get the second one numbered, in listing order.
TEST(SidecarNames, EqualSanitisedLabelsAreNumbered) {
    test::TempDir tmp{"korvalen-sidecar-names"};
    write(tmp / "rec.mp4", "v");
    write(tmp / "rec.a b.m4a", "1");
    write(tmp / "rec.a_b.m4a", "2");
    auto list = cloud::list_sidecars(tmp / "rec.mp4");
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].name, "a_b");
    EXPECT_EQ(list[1].name, "a_b_2");
    EXPECT_NE(list[0].path, list[1].path);
}

TEST(SidecarNames, ContentTypeFollowsTheExtensionInAnyCase) {
    const std::pair<const char*, const char*> cases[] = {
        {"x.thumb.jpg", "image/jpeg"}, {"x.JPEG", "image/jpeg"}, {"x.PNG", "image/png"},
        {"x.game.m4a", "audio/mp4"},   {"x.wav", "audio/mp4"},   {"noextension", "audio/mp4"},
    };
    for (const auto& [file, type] : cases) EXPECT_STREQ(cloud::sidecar_content_type(file), type) << file;
}

// ---- Backup with the double ----------------------------------------------------------------------

class Sidecars : public CloudFixture {
protected:
    // The video's side files: two audio tracks and the thumbnail, each of its own size.
    void add_side_files() {
        write(side("game.m4a"), std::string(3000, 'g'));
        write(side("voice chat.m4a"), std::string(2000, 'c'));
        write(video.string() + ".thumb.jpg", std::string(1000, 't'));
    }
    fs::path side(const std::string& label) const {
        return video.parent_path() / (video.stem().string() + "." + label);
    }
    cloud::SidecarReport last_report() {
        backups.wait_idle();
        auto reports = backups.reports();
        EXPECT_FALSE(reports.empty());
        return reports.empty() ? cloud::SidecarReport{} : reports.back();
    }
    // Each side file arrived whole, with its content type, and was completed with the ETag the
    // storage gave (its quotes removed).
    void expect_backed_up(const std::string& record_id) {
        auto tracks = cloud.tracks(record_id);
        const std::tuple<const char*, std::uint64_t, const char*> want[] = {
            {"game", 3000, "audio/mp4"}, {"voice_chat", 2000, "audio/mp4"}, {"thumbnail", 1000, "image/jpeg"}};
        for (const auto& [name, size, type] : want) {
            ASSERT_TRUE(tracks.count(name)) << name;
            const auto& t = tracks.at(name);
            EXPECT_TRUE(t.completed) << name;
            EXPECT_EQ(t.size, size) << name;
            EXPECT_EQ(t.content_type, type) << name;
            EXPECT_FALSE(t.etag_completed.empty()) << name;
            EXPECT_EQ(t.etag_completed.find('"'), std::string::npos) << name;
        }
        EXPECT_EQ(cloud.storage_requests_with_authorization(), 0);
    }
};

TEST_F(Sidecars, FollowAFreshUpload) {
    make_recording(2 * MiB);
    add_side_files();
    log::Capture log;
    auto out = fresh(&backups);
    ASSERT_EQ(out.end, cloud::UploadEnd::Uploaded) << (out.error ? out.error->display() : "");
    auto report = last_report();
    EXPECT_EQ(report.attempted, 3);
    EXPECT_EQ(report.backed_up, 3);
    EXPECT_TRUE(report.failures.empty());
    expect_backed_up(out.record_id);
    EXPECT_TRUE(log.contains("[cloud] backing up 3 sidecar(s) for " + out.record_id));
    EXPECT_TRUE(log.contains("[cloud] sidecar 'thumbnail' backed up (1000 bytes, image/jpeg)"));
    // The thumbnail goes last.
    auto slots = cloud.requests("/api/recordings/" + out.record_id + "/tracks");
    ASSERT_EQ(slots.size(), 3u);
    EXPECT_THAT(slots.back().body, testing::HasSubstr(R"("name":"thumbnail")"));
    EXPECT_EQ(slots.back().body, R"({"content_type":"image/jpeg","name":"thumbnail","size_bytes":1000})");
}

// A resumed upload backs the side files up once it has completed; a second backup of the same
// recording finds every file there and skips it.
TEST_F(Sidecars, FollowAResumedUploadAndAreNotSentTwice) {
    make_recording(3 * MiB);
    add_side_files();
    on_event = [&](const cloud::CloudUploadProgress& p) {
        if (p.confirmed >= MiB) pause = true;
    };
    auto out = fresh(&backups);
    ASSERT_EQ(out.end, cloud::UploadEnd::Paused);
    backups.wait_idle();
    EXPECT_TRUE(backups.reports().empty());  // nothing goes up before the video is complete
    EXPECT_TRUE(cloud.tracks(out.record_id).empty());

    pause = false;
    on_event = nullptr;
    std::map<std::uint32_t, std::string> etags = stored_etags();
    auto d = deps(&backups);
    auto again = cloud::resume_upload({rec_id, out.record_id, video, etags, "test-token"}, d);
    ASSERT_EQ(again.end, cloud::UploadEnd::Uploaded) << (again.error ? again.error->display() : "");
    EXPECT_EQ(last_report().backed_up, 3);
    expect_backed_up(out.record_id);

    log::Capture log;
    auto repeat = cloud::backup_sidecars(out.record_id, "test-token", video);
    EXPECT_EQ(repeat.skipped_existing, 3);
    EXPECT_EQ(repeat.backed_up, 0);
    EXPECT_TRUE(log.contains("[cloud] sidecar 'game' already backed up — skipping"));
    EXPECT_EQ(cloud.requests("/storage/track/" + out.record_id + "/game").size(), 1u);
}

// A side file that cannot go up is logged and skipped: the video's upload succeeded all the
// same, and the other files still go up.
TEST_F(Sidecars, AFailingTrackDoesNotFailTheVideo) {
    make_recording(MiB);
    add_side_files();
    auto s = cloud.upload_settings();
    s.failing_tracks = {"voice_chat"};
    cloud.set_upload_settings(s);
    log::Capture log;
    auto out = fresh(&backups);
    ASSERT_EQ(out.end, cloud::UploadEnd::Uploaded);
    EXPECT_EQ(events.back().status, "uploaded");
    auto report = last_report();
    EXPECT_EQ(report.backed_up, 2);
    EXPECT_THAT(report.failures, ElementsAre(R"(voice_chat: track PUT 500: {"message":"storage unavailable"})"));
    EXPECT_TRUE(log.contains(
        R"([cloud] sidecar 'voice_chat' backup failed (non-fatal): backend: track PUT 500: {"message":"storage unavailable"})"));
    auto tracks = cloud.tracks(out.record_id);
    EXPECT_TRUE(tracks.at("game").completed);
    EXPECT_TRUE(tracks.at("thumbnail").completed);
    EXPECT_FALSE(tracks.count("voice_chat") && tracks.at("voice_chat").completed);
}

// Every step's failure of one file, with its text (a service's text escaped); an empty file
// is skipped without a request but counted in the first log line.
TEST_F(Sidecars, EachStepFailsOnlyItsFile) {
    make_recording(1000);
    write(side("game.m4a"), std::string(10, 'g'));
    write(side("empty.m4a"), "");
    struct Case {
        const char* name;
        Fault fault;
        const char* path;     // below /api/recordings/<record>/tracks
        std::string failure;  // "" for none
    };
    const Case cases[] = {
        {"SlotRefused",
         {.status = 500, .body = "down\r\n[forged] line"},
         "",
         R"(game: track slot 500: down\r\n[forged] line)"},
        {"SlotConflict",
         {.status = 409, .body = R"({"error":"locked"})"},
         "",
         R"(game: track slot 409: {"error":"locked"})"},
        {"SlotUnreadable",
         {.status = 200, .body = "{}"},
         "",
         "game: track slot parse: missing field `put_url` at line 1 column 2"},
        {"CompletionRefused", {.status = 503, .body = "busy"}, "/game/complete", "game: track complete 503: busy"},
        {"Fine", {}, "/none", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string record = std::string("rec-") + c.name;
        const std::string fault_path = "/api/recordings/" + record + "/tracks" + c.path;
        cloud.set_fault(fault_path, c.fault);
        log::Capture log;
        auto report = cloud::backup_sidecars(record, "test-token", video);
        cloud.clear_fault(fault_path);
        EXPECT_TRUE(log.contains("[cloud] backing up 2 sidecar(s) for " + record));
        EXPECT_EQ(report.skipped_empty, 1);
        EXPECT_TRUE(cloud.requests("/storage/track/" + record + "/empty").empty());
        if (c.failure.empty()) {
            EXPECT_EQ(report.backed_up, 1);
            EXPECT_TRUE(report.failures.empty());
        } else {
            EXPECT_EQ(report.backed_up, 0);
            EXPECT_THAT(report.failures, ElementsAre(c.failure));
        }
    }
}

}  // namespace
}  // namespace korvalen::cloud_test
