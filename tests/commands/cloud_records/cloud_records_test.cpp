/*
 * Pins down the JSON text that strict_json::to_text gives for the cloud record types, so key order
 * and the form of absent values count as much as the values. Objects are built with few fields set
 * and compared whole, or by a fragment where the whole text would be long. Fields left alone show
 * their defaults in the expected text.
 */
#include "commands/cloud_records/cloud_records.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace korvalen::commands {
namespace {

TEST(CloudRecords, KeysInOrderWithAbsentValuesAsNull) {
    CloudUser u;
    u.id = 7;
    u.name = "A";
    u.email = "a@x";
    EXPECT_EQ(strict_json::to_text(u),
              R"({"id":7,"name":"A","email":"a@x","role":"user","release_channel":null,"plan":null,)"
              R"("storage_used_bytes":0,"storage_reserved_bytes":0,"storage_limit_bytes":0,"guilds":[]})");
    // The plan inside the guild is written out in full, and its empty retention_days becomes null
    // instead of being left out.
    Guild g;
    g.plan = Plan{"Pro", "pro", 100, std::nullopt, true, 500};
    u.guilds.push_back(g);
    EXPECT_NE(strict_json::to_text(u).find(
                  R"("upload_permissions":null,"plan":{"name":"Pro","slug":"pro","storage_gb":100,"retention_days":null,)"
                  R"("allows_extra_storage":true,"price_monthly_cents":500})"),
              std::string::npos);

    CloudRecordingDetail d;
    d.id = "r1";
    const std::string detail = strict_json::to_text(d);
    // rfind with position 0 can match only at the start, so a result of 0 means the text begins
    // with this prefix.
    EXPECT_EQ(detail.rfind(R"({"id":"r1","user_id":0,"guild_id":null,"title":"","status":"",)", 0), 0u);
    EXPECT_NE(detail.find(R"("expires_at":null,)"), std::string::npos);
    EXPECT_NE(detail.find(R"("client_recording_id":null,"roster":null,"meta":null})"), std::string::npos);

    CloudRecording r;
    // JSON has no NaN, so it is written as null; 12.5 below shows that an ordinary number still
    // passes through.
    r.lowest_hp_pct = std::numeric_limits<double>::quiet_NaN();
    EXPECT_NE(strict_json::to_text(r).find(R"("roster":null,"lowest_hp_pct":null,"spans":null})"), std::string::npos);
    r.lowest_hp_pct = 12.5;
    EXPECT_NE(strict_json::to_text(r).find(R"("lowest_hp_pct":12.5,)"), std::string::npos);

    EXPECT_EQ(strict_json::to_text(BulkDeleteResult{{"a"}, {}}), R"({"deleted":["a"],"failed":[]})");
    EXPECT_EQ(strict_json::to_text(PlaybackUrls{"s", std::nullopt}), R"({"stream_url":"s","embed_url":null})");
    EXPECT_EQ(strict_json::to_text(DiagnosticsUploadResult{"C1", std::nullopt, true}),
              R"({"code":"C1","url":null,"authed":true})");
    EXPECT_EQ(strict_json::to_text(GuildInfo{1, "G", "g"}), R"({"id":1,"name":"G","slug":"g"})");
    UpdateCheck c;
    c.current = "0.1.0";
    EXPECT_EQ(strict_json::to_text(c),
              R"({"available":false,"current":"0.1.0","latest":"","notes":"","latest_is_stable":false,)"
              R"("stable_version":null,"stable_notes":null,"stable_is_downgrade":false})");
}

}  // namespace
}  // namespace korvalen::commands
