// The result records of the cloud commands as the page receives them: every key in its order,
// absent values as null, lists always.
#include "cloud/records.hpp"
#include "commands/cloud/results.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace korvalen::commands::cloud_cmd {
namespace {

using cloud::BulkDeleteResult;
using cloud::CloudRecording;
using cloud::CloudRecordingDetail;
using cloud::CloudUser;
using cloud::Guild;
using cloud::Plan;

// Fills records by hand, writes them with strict_json::to_text and compares the text, whole for
// small records and by fragment for larger ones. Because the comparison is on text, a moved key
// fails as surely as a changed value. The second test goes the full way round, from service JSON
// through the lenient readers to the same writer.
TEST(CloudRecords, KeysInOrderWithAbsentValuesAsNull) {
    CloudUser u;
    u.id = 7;
    u.name = "A";
    u.email = "a@x";
    EXPECT_EQ(strict_json::to_text(u),
              R"({"id":7,"name":"A","email":"a@x","role":"user","release_channel":null,"plan":null,)"
              R"("storage_used_bytes":0,"storage_reserved_bytes":0,"storage_limit_bytes":0,"guilds":[]})");
    // The fragment spans two neighbouring keys: upload_permissions was never set and gives null,
    // while the plan is written in full with only its retention_days null.
    Guild g;
    g.plan = Plan{"Pro", "pro", 100, std::nullopt, true, 500};
    u.guilds.push_back(g);
    EXPECT_NE(
        strict_json::to_text(u).find(
            R"("upload_permissions":null,"plan":{"name":"Pro","slug":"pro","storage_gb":100,"retention_days":null,)"
            R"("allows_extra_storage":true,"price_monthly_cents":500})"),
        std::string::npos);

    CloudRecordingDetail d;
    d.id = "r1";
    const std::string detail = strict_json::to_text(d);
    // rfind from position 0 can match only at the start, so this is a prefix check.
    EXPECT_EQ(detail.rfind(R"({"id":"r1","user_id":0,"guild_id":null,"title":"","status":"",)", 0), 0u);
    EXPECT_NE(detail.find(R"("expires_at":null,)"), std::string::npos);
    // The closing brace in the pattern pins these three as the last keys.
    EXPECT_NE(detail.find(R"("client_recording_id":null,"roster":null,"meta":null})"), std::string::npos);

    CloudRecording r;
    // JSON has no NaN, so it has to come out as null; 12.5 below shows that an ordinary number is
    // kept.
    r.lowest_hp_pct = std::numeric_limits<double>::quiet_NaN();
    EXPECT_NE(strict_json::to_text(r).find(R"("roster":null,"lowest_hp_pct":null,"spans":null})"), std::string::npos);
    r.lowest_hp_pct = 12.5;
    EXPECT_NE(strict_json::to_text(r).find(R"("lowest_hp_pct":12.5,)"), std::string::npos);

    // An empty list stays [] here, whereas the absent embed_url in the next check becomes null.
    EXPECT_EQ(strict_json::to_text(BulkDeleteResult{{"a"}, {}}), R"({"deleted":["a"],"failed":[]})");
    EXPECT_EQ(strict_json::to_text(PlaybackUrls{"s", std::nullopt}), R"({"stream_url":"s","embed_url":null})");
    EXPECT_EQ(strict_json::to_text(DiagnosticsUploadResult{"C1", std::nullopt, true}),
              R"({"code":"C1","url":null,"authed":true})");
    EXPECT_EQ(strict_json::to_text(GuildInfo{1, "G", "g"}), R"({"id":1,"name":"G","slug":"g"})");
}

// What the service sent in a free-form member is passed on; the reader's defaults fill the rest.
TEST(CloudRecords, ReadLenientlyAndWrittenWithThePassedThroughValues) {
    // The id "12" arrives as a string and leaves as the number 12. The guild's empty plan object
    // counts as present and is filled with defaults such as storage_gb 20, while the user's
    // missing plan stays null.
    CloudUser u = cloud::cloud_user_from_json_text(
        R"({"id":"12","name":"N","guilds":[{"id":3,"upload_permissions":{"raid":true,"mplus":[1,2]},"plan":{}}]})");
    // Passed-through objects keep their values but not their key order: raid came before mplus and
    // is written after it.
    EXPECT_EQ(
        strict_json::to_text(u),
        R"({"id":12,"name":"N","email":"","role":"user","release_channel":null,"plan":null,)"
        R"("storage_used_bytes":0,"storage_reserved_bytes":0,"storage_limit_bytes":0,"guilds":[{"id":3,"name":"",)"
        R"("role":"member","is_owner":false,"can_delete_recordings":false,"upload_permissions":{"mplus":[1,2],"raid":true},)"
        R"("plan":{"name":"","slug":"","storage_gb":20,"retention_days":null,"allows_extra_storage":false,)"
        R"("price_monthly_cents":0},"storage_used_bytes":0,"storage_reserved_bytes":0,"storage_limit_bytes":0}]})");

    // The reader unwraps data, turns the number 1700 into the string "1700", and lifts roster and
    // client_recording_id out of meta, which still keeps its own copies.
    CloudRecordingDetail d = cloud::cloud_recording_detail_from_reply(
        R"({"data":{"id":"c1","started_at":1700,"meta":{"roster":[{"name":"A"}],"client_recording_id":"L1"}}})");
    const std::string detail = strict_json::to_text(d);
    EXPECT_NE(detail.find(R"("started_at":"1700",)"), std::string::npos) << detail;
    EXPECT_NE(detail.find(R"("client_recording_id":"L1","roster":[{"name":"A"}],)"
                          R"("meta":{"client_recording_id":"L1","roster":[{"name":"A"}]}})"),
              std::string::npos)
        << detail;

    // The 5 is dropped from deleted because it is not a string; the failed entry without a reason
    // gets "unknown".
    EXPECT_EQ(
        strict_json::to_text(cloud::bulk_delete_result_from_json_text(R"({"deleted":["a",5],"failed":[{"id":"b"}]})")),
        R"({"deleted":["a"],"failed":[{"id":"b","reason":"unknown"}]})");
}

}  // namespace
}  // namespace korvalen::commands::cloud_cmd
