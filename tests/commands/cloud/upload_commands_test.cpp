// The upload and cloud-id link commands through the registry: a real library file, real HTTP
// to the cloud double, pause and cancel from a second caller while the upload runs.
#include "commands/cloud/fixture.hpp"

#include "cloud/api.hpp"
#include "util/log.hpp"

#include <gmock/gmock.h>

#include <future>

namespace korvalen::cloud_cmd_test {
namespace {

using testing::HasSubstr;
using testing::StartsWith;

TEST_F(CloudCommands, UploadAnswersTheCloudIdAndReportsProgress) {
    sign_in();
    make_recording(3 * 1024 * 1024 + 5);
    auto r = call("cloud_upload", {{"id", rec_id}, {"guildId", 7}});
    std::string record = json::parse(ok_of(r)).get<std::string>();
    EXPECT_EQ(record, cloud.last_record_id());
    EXPECT_TRUE(cloud.upload(record)->completed);
    EXPECT_EQ(cloud_link(), record);
    EXPECT_THAT(cloud.upload(record)->metadata, HasSubstr(R"("guild_id":7)"));
    auto events = sink->events();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.front().first, "cloud-upload");
    EXPECT_THAT(events.back().second, HasSubstr(R"("status":"uploaded")"));
    EXPECT_TRUE(st->upload_cancel_flags->get().empty());
    EXPECT_TRUE(st->upload_pause_flags->get().empty());
    EXPECT_EQ(cloud.storage_requests_with_authorization(), 0);
}

TEST_F(CloudCommands, UploadRefusalsComeBeforeAnyRequest) {
    make_recording(1000);
    EXPECT_EQ(error_of(call("cloud_upload", {{"id", rec_id}})), "backend: not_logged_in");
    EXPECT_EQ(error_of(call("cloud_resume_upload", {{"id", rec_id}, {"recordId", "r"}, {"tusLocation", "r"}})),
              "backend: not_logged_in");
    sign_in();
    EXPECT_EQ(error_of(call("cloud_upload", {{"id", "nope"}})), "backend: recording not found");
    EXPECT_EQ(error_of(call("cloud_resume_upload", {{"id", "nope"}, {"recordId", "r"}, {"tusLocation", "r"}})),
              "backend: no video file for this recording");
    EXPECT_EQ(error_of(call("cloud_upload", {{"id", rec_id}, {"guildId", "7"}})),
              "invalid args `guildId` for command `cloud_upload`: invalid type: string \"7\", expected i64");
    EXPECT_EQ(error_of(call("cloud_upload", {{"id", rec_id}, {"guildId", 9223372036854775808ull}})),
              "invalid args `guildId` for command `cloud_upload`: invalid value: integer `9223372036854775808`, "
              "expected i64");
    // A running upload of the recording (registered by another call) refuses a second start.
    st->upload_cancel_flags->with([&](auto& m) { m[rec_id] = std::make_shared<state::Flag>(false); });
    EXPECT_EQ(error_of(call("cloud_upload", {{"id", rec_id}})), "backend: already_uploading");
    EXPECT_EQ(error_of(call("cloud_resume_upload", {{"id", rec_id}, {"recordId", "r"}, {"tusLocation", "r"}})),
              "backend: already_uploading");
    EXPECT_EQ(cloud.requests("/api/uploads").size(), 0u);
    // Stopping an id without a running upload changes nothing.
    EXPECT_EQ(ok_of(call("cloud_pause_upload", {{"id", "other"}})), "null");
    EXPECT_EQ(ok_of(call("cloud_cancel", {{"id", "other"}})), "null");
}

TEST_F(CloudCommands, PauseKeepsTheLinkAndResumeFinishesTheUpload) {
    sign_in();
    make_recording(4 * 1024 * 1024);
    auto settings = cloud.upload_settings();
    settings.part_delay = std::chrono::milliseconds(300);
    cloud.set_upload_settings(settings);
    auto running = std::async(std::launch::async, [&] { return call("cloud_upload", {{"id", rec_id}}); });
    ASSERT_TRUE(sink->wait_for_payload(R"("status":"uploading")"));
    // While it runs, a second start is refused and the registration is visible.
    EXPECT_EQ(error_of(call("cloud_upload", {{"id", rec_id}})), "backend: already_uploading");
    EXPECT_EQ(ok_of(call("cloud_pause_upload", {{"id", rec_id}})), "null");
    EXPECT_EQ(error_of(running.get()), "backend: paused");
    std::string record = cloud.last_record_id();
    EXPECT_EQ(cloud_link(), record);
    ASSERT_TRUE(sink->wait_for_payload(R"("status":"paused")"));

    settings.part_delay = std::chrono::milliseconds(0);
    cloud.set_upload_settings(settings);
    auto resumed = call("cloud_resume_upload", {{"id", rec_id}, {"recordId", record}, {"tusLocation", record}});
    EXPECT_EQ(json::parse(ok_of(resumed)).get<std::string>(), record);
    EXPECT_TRUE(cloud.upload(record)->completed);
    EXPECT_EQ(cloud_link(), record);
}

TEST_F(CloudCommands, CancelDropsTheLinkThisUploadMade) {
    sign_in();
    make_recording(4 * 1024 * 1024);
    auto settings = cloud.upload_settings();
    settings.part_delay = std::chrono::milliseconds(300);
    cloud.set_upload_settings(settings);
    auto running = std::async(std::launch::async, [&] { return call("cloud_upload", {{"id", rec_id}}); });
    ASSERT_TRUE(sink->wait_for_payload(R"("status":"uploading")"));
    EXPECT_EQ(ok_of(call("cloud_cancel", {{"id", rec_id}})), "null");
    EXPECT_THAT(error_of(running.get()), HasSubstr("cancelled"));
    EXPECT_EQ(cloud_link(), std::nullopt);
    EXPECT_TRUE(cloud.upload(cloud.last_record_id())->aborted);
    // Afterwards the recording may be started again.
    EXPECT_TRUE(st->upload_cancel_flags->get().empty());
}

TEST_F(CloudCommands, QuotaRefusalKeepsAnEarlierUploadsLink) {
    sign_in();
    make_recording(1000);
    set_link("earlier-copy");
    cloud.set_fault("/api/uploads", {.status = 409, .body = R"({"message":"Storage quota exceeded"})"});
    EXPECT_THAT(error_of(call("cloud_upload", {{"id", rec_id}})), StartsWith("backend: quota"));
    EXPECT_EQ(cloud_link(), "earlier-copy");
}

// ---- Cloud-id links -------------------------------------------------------------------------

TEST_F(CloudCommands, LinksAreSetClearedAndRestored) {
    make_recording(100, "a");
    make_recording(100, "b");
    make_recording(100, "c");
    EXPECT_EQ(ok_of(call("cloud_set_record_id", {{"id", "a"}, {"cloudId", "X"}})), "null");
    EXPECT_EQ(ok_of(call("cloud_set_record_id", {{"id", "b"}, {"cloudId", "X"}})), "null");
    EXPECT_EQ(ok_of(call("cloud_set_record_id", {{"id", "nobody"}, {"cloudId", "Y"}})), "null");
    EXPECT_EQ(ok_of(call("cloud_clear_stale_ids", {{"cloudIds", {"X", "unknown"}}})), "null");
    EXPECT_EQ(cloud_link("a"), std::nullopt);
    EXPECT_EQ(cloud_link("b"), std::nullopt);

    set_link("Z", "c");
    // Objects and [local, cloud] arrays alike; a linked row and a second pair for "a" do not count.
    auto n = call("cloud_relink_recordings",
                  {{"pairs", json::array({json{{"local_id", "a"}, {"cloud_id", "A1"}}, json::array({"b", "B1"}),
                                          json{{"local_id", "a"}, {"cloud_id", "A2"}}, json::array({"c", "C1"}),
                                          json::array({"ghost", "G1"})})}});
    EXPECT_EQ(ok_of(n), "2");
    EXPECT_EQ(cloud_link("a"), "A1");
    EXPECT_EQ(cloud_link("b"), "B1");
    EXPECT_EQ(cloud_link("c"), "Z");

    // A malformed pair refuses the whole call before anything is linked: its first pair would
    // link a row that has no link yet.
    make_recording(100, "d");
    EXPECT_EQ(error_of(call("cloud_relink_recordings",
                            {{"pairs", json::array({json::array({"d", "D1"}), json{{"local_id", "x"}}})}})),
              "invalid args `pairs` for command `cloud_relink_recordings`: missing field `cloud_id`");
    EXPECT_EQ(cloud_link("d"), std::nullopt);
    EXPECT_EQ(ok_of(call("cloud_relink_recordings", {{"pairs", json::array()}})), "0");

    break_library();
    EXPECT_EQ(error_of(call("cloud_set_record_id", {{"id", "a"}, {"cloudId", "X"}})), "backend: db lock");
    EXPECT_EQ(error_of(call("cloud_clear_stale_ids", {{"cloudIds", json::array()}})), "backend: db lock");
}

// A link is later put into request paths (the spans push): the page cannot store an id that
// would not stay one path segment. One bad id among the relink pairs costs only its own link.
TEST_F(CloudCommands, CloudIdsThePageSetsAreChecked) {
    make_recording(100, "a");
    make_recording(100, "b");
    const std::string too_long(cloud::kMaxCloudIdBytes + 1, 'x');
    for (const std::string& bad : {std::string("../../admin/users/7/promote?role=admin"), std::string(""),
                                   std::string(".."), std::string("a\r\nb"), std::string("rec#1"), too_long}) {
        auto r = call("cloud_set_record_id", {{"id", "a"}, {"cloudId", bad}});
        EXPECT_THAT(error_of(r),
                    StartsWith("invalid args `cloudId` for command `cloud_set_record_id`: invalid value: "))
            << bad;
        EXPECT_THAT(error_of(r), testing::EndsWith(", expected a cloud record id")) << bad;
    }
    EXPECT_EQ(cloud_link("a"), std::nullopt);
    EXPECT_EQ(ok_of(call("cloud_set_record_id", {{"id", "a"}, {"cloudId", "rec-9 ä:x"}})), "null");
    EXPECT_EQ(cloud_link("a"), "rec-9 ä:x");

    log::Capture log;
    auto n = call("cloud_relink_recordings",
                  {{"pairs", json::array({json::array({"b", "../admin"}), json::array({"b", "B1"})})}});
    EXPECT_EQ(ok_of(n), "1");
    EXPECT_EQ(cloud_link("b"), "B1");
    EXPECT_TRUE(log.contains("[cloud] relink b skipped: invalid cloud id ../admin"));
}

// Ids from the page reach the log escaped: a line break or an escape sequence in one cannot
// forge a line or drive a terminal.
TEST_F(CloudCommands, IdsFromThePageAreLoggedEscaped) {
    sign_in();
    const std::string hostile = "x\r\n2030-01-01T00:00:00Z ERROR korvalen: forged\x1b[31m";
    log::Capture log;
    (void)call("cloud_upload", {{"id", hostile}});
    (void)call("cloud_resume_upload", {{"id", hostile}, {"recordId", hostile}, {"tusLocation", "t"}});
    make_recording(100, "c");
    (void)call("cloud_relink_recordings", {{"pairs", json::array({json::array({hostile, "C1"})})}});
    const std::string escaped = R"(x\r\n2030-01-01T00:00:00Z ERROR korvalen: forged\x1b[31m)";
    EXPECT_TRUE(log.contains("[cloud] cloud_upload command invoked id=" + escaped + " guild_id=None"));
    EXPECT_TRUE(log.contains("[cloud] cloud_resume_upload id=" + escaped + " record=" + escaped));
    for (const auto& line : log.lines()) EXPECT_EQ(line.find_first_of("\r\n\x1b"), std::string::npos) << line;
}

}  // namespace
}  // namespace korvalen::cloud_cmd_test
