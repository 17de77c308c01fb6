// The account, guild, cloud recording, sharing, Warcraft Logs, diagnostics, announcement and
// realtime commands through the registry against the cloud double.
#include "commands/cloud/fixture.hpp"
#include "commands/cloud/requests.hpp"
#include "library/db/recording_row.hpp"

#include <gmock/gmock.h>
#include <httplib.h>
#include <zlib.h>

#include <thread>

namespace korvalen::cloud_cmd_test {
namespace {

using testing::HasSubstr;
using testing::Not;
using testing::StartsWith;

// The fields shared by the list and detail answers, in the order the page receives them. Tests
// compare the whole sequence, so a moved or renamed field fails as well as a missing one. The list
// adds its own two keys at the end and the detail adds one.
const std::vector<std::string> kRecordingKeys{"id",
                                              "user_id",
                                              "guild_id",
                                              "title",
                                              "status",
                                              "is_public",
                                              "advanced_combatlog_enabled",
                                              "content_type",
                                              "uploader_name",
                                              "size_bytes",
                                              "encounter_id",
                                              "map_id",
                                              "key_level",
                                              "difficulty",
                                              "result",
                                              "started_at",
                                              "uploaded_at",
                                              "expires_at",
                                              "share_url",
                                              "duration_s",
                                              "thumbnail_url",
                                              "event_key",
                                              "perspective_group_id",
                                              "perspective_ids",
                                              "clip_ids",
                                              "pull_clip_ids",
                                              "client_recording_id",
                                              "roster"};

// Builds an entry for the cloud double from an id, the recording's JSON and its detail JSON. The
// JSON names just five fields, far fewer than kRecordingKeys. The id is pasted in unescaped, so it
// must contain no quotes or backslashes.
test::CloudRecordingEntry rec(const std::string& id) {
    return {id, R"({"id":")" + id + R"(","user_id":7,"title":"Pull 3","status":"ready","is_public":false})",
            R"({"roster":[{"name":"A"}]})"};
}

// ---- Account ------------------------------------------------------------------------------

TEST_F(CloudCommands, LoginAnswersTheAccountInKeyOrderAndStoresTheToken) {
    // The key list is checked in order and holds no token: the token goes to the settings file, as
    // the next check shows, and does not appear in the reply.
    auto r = call("cloud_login", {{"email", "a@b.c"}, {"password", "pw"}});
    EXPECT_EQ(keys(ok_of(r)),
              (std::vector<std::string>{"id", "name", "email", "role", "release_channel", "plan", "storage_used_bytes",
                                        "storage_reserved_bytes", "storage_limit_bytes", "guilds"}));
    EXPECT_EQ(stored_token(), "test-token");
    // The token's numeric id is stored along with the token itself.
    EXPECT_EQ(settings::load_config(config()).recorder.auth_token_id, 42u);

    // A refused login passes on the service's code and message, while the missing and mistyped
    // arguments below are worded as argument errors.
    EXPECT_EQ(error_of(call("cloud_login", {{"email", "a@b.c"}, {"password", "wrong"}})),
              "backend: invalid_credentials: These credentials do not match our records.");
    EXPECT_EQ(error_of(call("cloud_login", {{"email", "a@b.c"}})),
              "invalid args `password` for command `cloud_login`: command cloud_login missing required key password");
    EXPECT_EQ(error_of(call("cloud_login", {{"email", 5}, {"password", "pw"}})),
              "invalid args `email` for command `cloud_login`: invalid type: integer `5`, expected a string");
}

TEST_F(CloudCommands, TokenSignInMeAndTheirErrorCodes) {
    // Signed out, both commands answer from the stored state alone. The hit count further down
    // confirms that neither asked the service.
    EXPECT_EQ(error_of(call("cloud_get_me")), "backend: not_logged_in");
    EXPECT_EQ(error_of(call("cloud_ping")), "backend: not_logged_in");
    EXPECT_EQ(error_of(call("cloud_login_with_token", {{"token", "   "}})), "backend: invalid_token: empty");
    EXPECT_EQ(error_of(call("cloud_login_with_token", {{"token", "nope"}})), "backend: invalid_token");
    EXPECT_EQ(stored_token(), "");
    // One request in total, from the token "nope". The blank token was refused locally, and
    // neither attempt stored anything.
    EXPECT_EQ(cloud.hits("/api/me"), 1);

    // Surrounding blanks and the line break of a pasted token are removed before it is tried and
    // stored; the check below expects the bare text.
    ok_of(call("cloud_login_with_token", {{"token", "  test-token \n"}}));
    EXPECT_EQ(stored_token(), "test-token");
    EXPECT_THAT(ok_of(call("cloud_get_me")), HasSubstr(R"("name":"Tester")"));
    auto ms = json::parse(ok_of(call("cloud_ping")));
    EXPECT_TRUE(ms.is_number_integer());

    // From here the service no longer accepts the stored token, as if it had been replaced
    // elsewhere.
    cloud.set_token("rotated");
    EXPECT_EQ(error_of(call("cloud_get_me")), "backend: invalid_token");
    EXPECT_EQ(stored_token(), "test-token");  // a rejected token stays until the user signs out
}

TEST_F(CloudCommands, LogoutForgetsTheTokenAndRevokesIt) {
    // The token is cleared locally and also reported to the service for revocation. A second
    // sign-out still succeeds, but has no token left to revoke.
    sign_in();
    EXPECT_EQ(ok_of(call("cloud_logout")), "null");
    EXPECT_EQ(stored_token(), "");
    EXPECT_EQ(cloud.revoked_tokens(), std::vector<std::string>{"test-token"});
    EXPECT_EQ(ok_of(call("cloud_logout")), "null");  // signed out: nothing is sent
    EXPECT_EQ(cloud.revoked_tokens().size(), 1u);
}

TEST_F(CloudCommands, ASignOutThatCannotClearTheTokenSaysSo) {
    // A folder is placed where the settings file should be, so writing the file fails whatever
    // user runs the test. The sign-out must then report an error, because the token could still be
    // on disk.
    fs::create_directories(config());  // the settings file cannot be written
    EXPECT_THAT(error_of(call("cloud_logout")), StartsWith("backend: save token: "));
}

TEST_F(CloudCommands, BattlenetSignInThroughTheRegistry) {
    // Declared before the links because the callback below assigns it by reference; it has to
    // outlive the command that runs that callback.
    std::thread browser;
    commands::CloudCommandLinks links{config(), tmp.path(), [this] { return st; }, sink, nullptr, {}};
    // The system browser: opens the start address, follows its redirect to the loopback listener.
    links.battlenet.open_browser = [&](const std::string& url) {
        std::string base = cloud.base();
        // The redirect is followed on a separate thread: the callback has to return so that the
        // command can go on to serve its listener. The addresses are captured by value because the
        // thread outlives the callback's own variables.
        browser = std::thread([url, base] {
            httplib::Client service(base);
            // The double's base address is cut off the start address, leaving the path and query
            // that the client expects.
            auto start = service.Get(url.substr(base.size()).c_str());
            if (!start || start->status != 302) return;
            std::string location = start->get_header_value("Location");
            auto slash = location.find('/', 7);
            httplib::Client listener(location.substr(0, slash));
            (void)listener.Get(location.substr(slash).c_str());
        });
        return std::string();
    };
    // An upper limit, so a browser step that goes wrong ends the test instead of blocking it. The
    // links are moved into the registration next, so every field must be set before that.
    links.battlenet.wait = std::chrono::seconds(20);
    commands::register_cloud_commands(registry, std::move(links));
    auto r = call("cloud_login_battlenet");
    // Joined before any check, since destroying a running std::thread ends the whole program. If
    // the command failed before opening the browser there is no thread to join.
    if (browser.joinable()) browser.join();
    EXPECT_THAT(ok_of(r), HasSubstr(R"("email":"a@b.c")"));
    EXPECT_EQ(stored_token(), "test-token");
    EXPECT_EQ(cloud.battlenet_exchanges(), 1);
}

TEST_F(CloudCommands, TheTokenIsNeverHandedToThePage) {
    sign_in();
    // Even when signed in, the answer is an empty JSON string. The page gets a value of the type
    // it expects, but not the token.
    EXPECT_EQ(ok_of(call("cloud_get_token")), R"("")");
}

TEST_F(CloudCommands, RealtimeChannelsAreSignedNatively) {
    // With no token the request ends here; the count of one below shows that this attempt never
    // reached the service.
    EXPECT_EQ(error_of(call("cloud_realtime_auth", {{"socketId", "123.456"}, {"channelName", "private-user.7"}})),
              "backend: not_logged_in");
    sign_in();
    auto r =
        json::parse(ok_of(call("cloud_realtime_auth", {{"socketId", "123.456"}, {"channelName", "private-user.7"}})));
    EXPECT_TRUE(r["auth"].get<std::string>().starts_with("app-key:"));
    auto seen = cloud.requests("/api/broadcasting/auth");
    // The signature is requested with the stored token as a bearer header, and the body is form
    // encoded, not JSON. The page only sees the answer.
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].authorization, "Bearer test-token");
    EXPECT_EQ(seen[0].body, "socket_id=123.456&channel_name=private-user.7");
    EXPECT_EQ(seen[0].headers["Accept"], "application/json");

    // Only the page's own private channels, only well-formed socket ids: nothing else is signed.
    EXPECT_THAT(error_of(call("cloud_realtime_auth", {{"socketId", "123.456"}, {"channelName", "presence-admin"}})),
                StartsWith("invalid args `channelName` for command `cloud_realtime_auth`: invalid value"));
    // The "&" in this socket id would start a second channel_name field in the form body, so the
    // id is refused before a body is built.
    EXPECT_THAT(
        error_of(call("cloud_realtime_auth", {{"socketId", "1.2&channel_name=x"}, {"channelName", "private-user.7"}})),
        StartsWith("invalid args `socketId`"));
    // Still one request, so both malformed arguments were turned away before anything was sent.
    // The 403 below comes from the service itself and is mapped to a short code.
    EXPECT_EQ(cloud.requests("/api/broadcasting/auth").size(), 1u);
    cloud.set_fault("/api/broadcasting/auth", {.status = 403});
    EXPECT_EQ(error_of(call("cloud_realtime_auth", {{"socketId", "1.2"}, {"channelName", "private-guild.3"}})),
              "backend: forbidden");
}

// ---- Guild --------------------------------------------------------------------------------

TEST_F(CloudCommands, JoinGuild) {
    EXPECT_EQ(error_of(call("cloud_join_guild", {{"code", "JOIN-42"}})), "backend: not_logged_in");
    // The sign-in check comes before the network, so an invite code is not sent without an
    // account.
    EXPECT_EQ(cloud.hits("/api/guilds/join"), 0);
    sign_in();
    EXPECT_EQ(ok_of(call("cloud_join_guild", {{"code", "JOIN-42"}})),
              R"({"id":9,"name":"Night Watch","slug":"night-watch"})");
    // The page's argument is called code, the service's field invite_code.
    EXPECT_EQ(cloud.requests("/api/guilds/join").back().body, R"({"invite_code":"JOIN-42"})");
    EXPECT_EQ(error_of(call("cloud_join_guild", {{"code", " join-42"}})), "backend: invalid_code");
    // A 404 with an empty body is reported with its status and nothing after the colon, unlike a
    // code the double itself rejects, which gives invalid_code.
    cloud.set_fault("/api/guilds/join", {.status = 404, .body = ""});
    EXPECT_EQ(error_of(call("cloud_join_guild", {{"code", "JOIN-42"}})), "backend: join guild 404: ");
    // The guild answer is read leniently: an id sent as text becomes 0 and a missing slug becomes
    // empty, while the usable name is kept.
    cloud.set_fault("/api/guilds/join", {.status = 200, .body = R"({"guild":{"id":"12","name":"N"}})"});
    EXPECT_EQ(ok_of(call("cloud_join_guild", {{"code", "JOIN-42"}})), R"({"id":0,"name":"N","slug":""})");
    // A success status with a body that is not JSON is an error, not an empty guild. Only the
    // start of the message is compared, because the parser's own wording follows.
    cloud.set_fault("/api/guilds/join", {.status = 200, .body = "<html>"});
    EXPECT_THAT(error_of(call("cloud_join_guild", {{"code", "JOIN-42"}})), StartsWith("backend: join guild parse: "));
}

// ---- Cloud recordings -----------------------------------------------------------------------

TEST_F(CloudCommands, ListAndDetailInKeyOrderWithTheirCodes) {
    EXPECT_EQ(error_of(call("cloud_list_recordings")), "backend: not_logged_in");
    // Stores a token made of blanks. It counts as signed out, and the request count of zero shows
    // that no empty bearer header is sent.
    sign_in(" \n");
    EXPECT_EQ(error_of(call("cloud_recording_detail", {{"recordingId", "r1"}})), "backend: not_logged_in");
    EXPECT_EQ(cloud.requests().size(), 0u);

    sign_in();
    cloud.add_recording(rec("r1"));
    cloud.add_recording(rec("r2"));
    auto list = nlohmann::ordered_json::parse(ok_of(call("cloud_list_recordings")));
    ASSERT_EQ(list.size(), 2u);
    // Copied from the shared keys and extended for the list; the detail below starts from a fresh
    // copy, since its extra key differs.
    auto expected = kRecordingKeys;
    expected.push_back("lowest_hp_pct");
    expected.push_back("spans");
    EXPECT_EQ(keys(list[0].dump()), expected);

    auto detail = ok_of(call("cloud_recording_detail", {{"recordingId", "r1"}}));
    expected = kRecordingKeys;
    expected.push_back("meta");
    EXPECT_EQ(keys(detail), expected);
    // The detail JSON given to the double comes back nested under meta with its content unchanged.
    EXPECT_THAT(detail, HasSubstr(R"("meta":{"roster":[{"name":"A"}]})"));

    EXPECT_EQ(error_of(call("cloud_recording_detail", {{"recordingId", "gone"}})), "backend: not_found");
    // The codes are tied to the status: 403 gives forbidden, 401 gives invalid_token and the
    // double's own 404 gives not_found. Other statuses, such as the 503 below, are passed on as a
    // number.
    cloud.set_fault("/api/recordings/r1", {.status = 403});
    EXPECT_EQ(error_of(call("cloud_recording_detail", {{"recordingId", "r1"}})), "backend: forbidden");
    cloud.set_fault("/api/recordings/r1", {.status = 401});
    EXPECT_EQ(error_of(call("cloud_recording_detail", {{"recordingId", "r1"}})), "backend: invalid_token");
    // Here data is an object where a list is expected. That is reported as missing data and not
    // shown as an account without recordings.
    cloud.set_fault("/api/recordings", {.status = 200, .body = R"({"data":{}})"});
    EXPECT_EQ(error_of(call("cloud_list_recordings")), "backend: no data");
    cloud.set_fault("/api/recordings", {.status = 503});
    EXPECT_EQ(error_of(call("cloud_list_recordings")), "backend: http 503");

    // An id with "/" or "?" stays one path segment.
    (void)call("cloud_recording_detail", {{"recordingId", "a/b?c"}});
    // Unescaped, the slash would address another resource and the question mark would begin a
    // query. Both must arrive percent encoded.
    EXPECT_EQ(cloud.requests().back().target, "/api/recordings/a%2Fb%3Fc");
}

// A long list is read (an account with many recordings); only an answer beyond the cap fails,
// and as an answer that cannot be read, not as an unreachable service.
TEST_F(CloudCommands, LongRecordingListsAreReadAndOversizedOnesAreNoOutage) {
    sign_in();
    // Builds a list body with the given number of entries, each with a title of the given length,
    // so the total size is roughly the product of the two.
    auto list_of = [](std::size_t entries, std::size_t title) {
        std::string body = R"({"data":[)";
        for (std::size_t i = 0; i < entries; ++i)
            body += (i ? "," : "") + std::string(R"({"id":"r)") + std::to_string(i) + R"(","title":")" +
                    std::string(title, 't') + "\"}";
        return body + "]}";
    };
    // 2,000 titles of 9,000 characters make 18,000,000 bytes, above the 16 MiB (16,777,216) that
    // the next line asserts. That line keeps the test meaningful if the numbers are changed.
    const std::string long_list = list_of(2'000, 9'000);
    ASSERT_GT(long_list.size(), 16u << 20);
    // Sent as it is (the double would spend seconds compressing a JSON answer of this size).
    const std::string kUncompressed = "application/octet-stream";
    cloud.set_fault("/api/recordings", {.status = 200, .body = long_list, .content_type = kUncompressed});
    auto list = json::parse(ok_of(call("cloud_list_recordings")));
    ASSERT_EQ(list.size(), 2'000u);
    // Reading the last entry shows the list was taken in whole and not cut off at some length.
    EXPECT_EQ(list[1'999]["id"], "r1999");

    // 65 titles of 1 MiB come to just over 65 MiB, past the cap of 67,108,864 bytes, which is 64
    // MiB. The error must speak of parsing, so the page does not treat it as a lost connection.
    cloud.set_fault("/api/recordings", {.status = 200, .body = list_of(65, 1u << 20), .content_type = kUncompressed});
    EXPECT_EQ(error_of(call("cloud_list_recordings")), "backend: parse: answer larger than 67108864 bytes");
}

TEST_F(CloudCommands, DeleteClearsLocalLinksOnlyAfterTheServiceConfirmed) {
    sign_in();
    make_recording(1000);
    // Links the local row to the cloud recording. This link is what the checks below follow
    // through failure and success.
    set_link("r1");
    cloud.add_recording(rec("r1"));
    EXPECT_THAT(error_of(call("cloud_delete_recording", {{"cloudId", "nope"}})), StartsWith("backend: delete 404: "));
    cloud.set_fault("/api/recordings/r1", {.status = 500, .body = ""});
    EXPECT_EQ(error_of(call("cloud_delete_recording", {{"cloudId", "r1"}})), "backend: delete 500: ");
    // Neither the 404 for another id nor the 500 for this one may touch the link: while the
    // service has not confirmed, the cloud copy may still exist.
    EXPECT_EQ(cloud_link(), "r1");
    cloud.clear_fault("/api/recordings/r1");
    cloud.add_recording(rec("r1"));  // the faulted answer above does not undo the double's own delete
    EXPECT_EQ(ok_of(call("cloud_delete_recording", {{"cloudId", "r1"}})), "null");
    EXPECT_FALSE(cloud.has_recording("r1"));
    // The link goes only after the service has deleted the recording; the local row itself is not
    // the subject of the delete.
    EXPECT_EQ(cloud_link(), std::nullopt);
}

TEST_F(CloudCommands, AConfirmedDeleteIsReportedDoneWhenTheLibraryFailsAfterwards) {
    sign_in();
    cloud.add_recording(rec("r1"));
    cloud.add_recording(rec("r2"));
    // Broken after the double is filled and before the commands run, so the service's part
    // succeeds and clearing the local link cannot.
    break_library();
    // Success is still reported, since the cloud copy is gone and repeating the delete could not
    // bring the two sides together. The bulk command follows the same rule and lists r2 as
    // deleted.
    EXPECT_EQ(ok_of(call("cloud_delete_recording", {{"cloudId", "r1"}})), "null");
    EXPECT_FALSE(cloud.has_recording("r1"));
    auto bulk = ok_of(call("cloud_bulk_delete_recordings", {{"cloudIds", {"r2"}}}));
    EXPECT_EQ(bulk, R"({"deleted":["r2"],"failed":[]})");
}

TEST_F(CloudCommands, BulkDelete) {
    sign_in();
    make_recording(1000);
    set_link("r1");
    // A second row linked to an id the double does not know, which gives one success and one
    // failure in the same request.
    make_recording(1000, "other");
    set_link("r9", "other");
    cloud.add_recording(rec("r1"));
    auto r = ok_of(call("cloud_bulk_delete_recordings", {{"cloudIds", {"r1", "r9"}}}));
    EXPECT_EQ(r, R"({"deleted":["r1"],"failed":[{"id":"r9","reason":"not_found"}]})");
    // Both ids travel in a single request, and the links are then settled one by one according to
    // the answer.
    EXPECT_EQ(cloud.requests("/api/recordings").back().body, R"({"ids":["r1","r9"]})");
    EXPECT_EQ(cloud_link(), std::nullopt);
    EXPECT_EQ(cloud_link("other"), "r9");  // a failed id keeps its link

    // The answer is read item by item: the number among the deleted ids is dropped, and a failure
    // without a reason gets "unknown". An empty id list is still sent, which is why this answer
    // comes back at all.
    cloud.set_fault("/api/recordings", {.status = 200, .body = R"({"deleted":["a",7],"failed":[{"id":"b"}]})"});
    EXPECT_EQ(ok_of(call("cloud_bulk_delete_recordings", {{"cloudIds", json::array()}})),
              R"({"deleted":["a"],"failed":[{"id":"b","reason":"unknown"}]})");
    cloud.set_fault("/api/recordings", {.status = 200, .body = "<html>"});
    EXPECT_THAT(error_of(call("cloud_bulk_delete_recordings", {{"cloudIds", {"x"}}})),
                StartsWith("backend: bulk delete parse: "));
    // The elements of the list are type checked too, so a number is refused as an argument error
    // before any request.
    EXPECT_THAT(
        error_of(call("cloud_bulk_delete_recordings", {{"cloudIds", {1}}})),
        StartsWith("invalid args `cloudIds` for command `cloud_bulk_delete_recordings`: invalid type: integer `1`"));
}

// ---- Sharing ------------------------------------------------------------------------------

TEST_F(CloudCommands, UpdateRecordingAndPlayback) {
    sign_in();
    cloud.add_recording(rec("r1"));
    auto updated = ok_of(call("cloud_update_recording", {{"cloudId", "r1"}, {"isPublic", true}}));
    EXPECT_THAT(updated, HasSubstr(R"("is_public":true)"));
    // With no guildId the field is sent as an explicit null and not left out, so the request
    // always states both settings.
    EXPECT_EQ(cloud.requests("/api/recordings/r1").back().body, R"({"guild_id":null,"is_public":true})");
    ok_of(call("cloud_update_recording", {{"cloudId", "r1"}, {"isPublic", false}, {"guildId", 7}}));
    EXPECT_EQ(cloud.requests("/api/recordings/r1").back().body, R"({"guild_id":7,"is_public":false})");
    // A guild id must be a whole number; 1.5 is refused and not rounded.
    EXPECT_THAT(
        error_of(call("cloud_update_recording", {{"cloudId", "r1"}, {"isPublic", false}, {"guildId", 1.5}})),
        StartsWith("invalid args `guildId` for command `cloud_update_recording`: invalid type: floating point"));
    // Three refusals, each worded differently: 403 and 422 become short codes, while 401 falls to
    // the general form with status and body. This differs from the detail command, which turns 401
    // into invalid_token.
    cloud.set_fault("/api/recordings/r1", {.status = 403});
    EXPECT_EQ(error_of(call("cloud_update_recording", {{"cloudId", "r1"}, {"isPublic", true}})), "backend: forbidden");
    cloud.set_fault("/api/recordings/r1", {.status = 422});
    EXPECT_EQ(error_of(call("cloud_update_recording", {{"cloudId", "r1"}, {"isPublic", true}})),
              "backend: invalid_request");
    cloud.set_fault("/api/recordings/r1", {.status = 401, .body = "nope"});
    EXPECT_EQ(error_of(call("cloud_update_recording", {{"cloudId", "r1"}, {"isPublic", true}})),
              "backend: patch 401: nope");

    EXPECT_EQ(ok_of(call("cloud_playback_url", {{"recordingId", "r1"}})),
              R"({"stream_url":"https://cdn.example/r1/index.m3u8","embed_url":"https://korvalen.example/embed/r1"})");
    // A field of the wrong type becomes null while an empty string is kept, so one unusable
    // address does not spoil the other.
    cloud.set_fault("/api/recordings/r1/playback", {.status = 200, .body = R"({"stream_url":5,"embed_url":""})"});
    EXPECT_EQ(ok_of(call("cloud_playback_url", {{"recordingId", "r1"}})), R"({"stream_url":null,"embed_url":""})");
    cloud.set_fault("/api/recordings/r1/playback", {.status = 404, .body = "gone"});
    EXPECT_EQ(error_of(call("cloud_playback_url", {{"recordingId", "r1"}})), "backend: playback 404: gone");
}

// A range in seconds plus a label. The label becomes part of the test's name, so it must be unique
// and consist of letters and digits.
struct RangeCase {
    const char* name;
    double start;
    double end;
};
// Joins the cloud fixture with a parameter, so each range runs as its own test with a fresh double
// and settings.
class ClipRange : public CloudCommands, public testing::WithParamInterface<RangeCase> {};

TEST_P(ClipRange, EmptyReversedOrNegativeRangesAreRefusedFirst) {
    // Signed out on purpose: the range is tested before anything else.
    auto r =
        call("cloud_clip",
             {{"recordingId", "r1"}, {"startSecs", GetParam().start}, {"endSecs", GetParam().end}, {"title", "x"}});
    EXPECT_EQ(error_of(r), "backend: Ungültiger Clip-Bereich");
    // No request at all, and the error names the range although nobody is signed in. That pins the
    // order: range first, then sign-in, then the network.
    EXPECT_EQ(cloud.requests().size(), 0u);
}

// EndAtZero is the subtle case: a negative start is raised to 0, so -3..0 would leave an empty
// clip. A range that ends just above zero is accepted, as the next test shows.
INSTANTIATE_TEST_SUITE_P(Cases, ClipRange,
                         testing::Values(RangeCase{"Empty", 5, 5}, RangeCase{"Reversed", 9, 3},
                                         RangeCase{"WhollyNegative", -5, -2}, RangeCase{"EndAtZero", -3, 0}),
                         [](const testing::TestParamInfo<RangeCase>& i) { return std::string(i.param.name); });

TEST_F(CloudCommands, ClipSendsMillisecondsAndAnswersTheId) {
    // The range is valid this time, so the same signed-out state now gives the sign-in error.
    EXPECT_EQ(error_of(call("cloud_clip", {{"recordingId", "r1"}, {"startSecs", 1}, {"endSecs", 2}, {"title", ""}})),
              "backend: not_logged_in");
    sign_in();
    cloud.add_recording(rec("r1"));
    EXPECT_EQ(ok_of(call("cloud_clip", {{"recordingId", "r1"},
                                        {"startSecs", -3.2},
                                        {"endSecs", 0.0025},
                                        {"title", "  Kill  "},
                                        {"guildId", 3},
                                        {"visibility", "guild"}})),
              R"("clip-1")");
    // Start -3.2 is raised to 0, and end 0.0025 s is 2.5 ms, rounded to 3. The title loses its
    // surrounding blanks, and the guild and visibility are passed on.
    EXPECT_EQ(cloud.requests("/api/recordings/r1/clip").back().body,
              R"({"end_ms":3,"guild_id":3,"start_ms":0,"title":"Kill","visibility":"guild"})");
    ok_of(call("cloud_clip", {{"recordingId", "r1"}, {"startSecs", 0.1234}, {"endSecs", 2}, {"title", "   "}}));
    // 0.1234 s is 123.4 ms and rounds to 123. A blank title and the options that were not given
    // are left out of the body entirely, unlike the null guild_id of an update.
    EXPECT_EQ(cloud.requests("/api/recordings/r1/clip").back().body, R"({"end_ms":2000,"start_ms":123})");

    // The reason is taken from the error field when the body is JSON that has one. For the HTML
    // body below, a fixed text takes its place.
    cloud.set_fault("/api/recordings/r1/clip", {.status = 403, .body = R"({"error":"quota"})"});
    EXPECT_EQ(error_of(call("cloud_clip", {{"recordingId", "r1"}, {"startSecs", 1}, {"endSecs", 2}, {"title", ""}})),
              "backend: http 403: quota");
    cloud.set_fault("/api/recordings/r1/clip", {.status = 403, .body = "<html>"});
    EXPECT_EQ(error_of(call("cloud_clip", {{"recordingId", "r1"}, {"startSecs", 1}, {"endSecs", 2}, {"title", ""}})),
              "backend: http 403: clip failed");
    // A number is not accepted as a clip id. Despite the status 200 the command fails, since the
    // page would have no id to work with.
    cloud.set_fault("/api/recordings/r1/clip", {.status = 200, .body = R"({"id":5})"});
    EXPECT_EQ(error_of(call("cloud_clip", {{"recordingId", "r1"}, {"startSecs", 1}, {"endSecs", 2}, {"title", ""}})),
              "backend: no clip id in response");
}

// ---- Warcraft Logs --------------------------------------------------------------------------

json wcl_args(const std::string& id) {
    // A complete set of arguments that the tests then alter one at a time. The region is lower
    // case on purpose, because the request is expected to carry it in upper case.
    return {{"id", id},       {"name", "Ayla"},      {"realm", "Blackhand"},
            {"region", "eu"}, {"encounterId", 2902}, {"startedAt", 1700000000000}};
}

TEST_F(CloudCommands, WarcraftLogsLinkIsFoundAndStored) {
    EXPECT_EQ(error_of(call("find_wcl_link", wcl_args(rec_id))), "backend: not_logged_in");
    sign_in();
    make_recording(1000);
    EXPECT_EQ(ok_of(call("find_wcl_link", wcl_args(rec_id))),
              R"("https://www.warcraftlogs.com/reports/AbC123#fight=7")");
    // The body holds what identifies the fight: the region has become EU, and the local recording
    // id is not sent, as it only selects the row to store the link in.
    EXPECT_EQ(
        cloud.requests("/api/wcl/fight-link").back().body,
        R"({"character":"Ayla","encounter_id":2902,"realm":"Blackhand","region":"EU","started_at":1700000000000})");
    {
        // The block limits the lock to this read, so it is free again before the next command
        // needs the library.
        auto g = st->db->lock();
        auto row = library::get_recording(g->db(), rec_id);
        ASSERT_TRUE(row.ok() && row->has_value());
        EXPECT_EQ((*row)->wcl_url, "https://www.warcraftlogs.com/reports/AbC123#fight=7");
    }
    auto bad = wcl_args(rec_id);
    bad["encounterId"] = -1;
    // The encounter id has to be unsigned, so a negative number is reported as a wrong value and
    // not as a wrong type.
    EXPECT_EQ(error_of(call("find_wcl_link", bad)),
              "invalid args `encounterId` for command `find_wcl_link`: invalid value: integer `-1`, expected u32");
    cloud.set_fault("/api/wcl/fight-link", {.status = 404, .body = "not found"});
    EXPECT_EQ(error_of(call("find_wcl_link", wcl_args(rec_id))), "backend: WCL lookup 404: not found");
}

// A run without a library row (a cloud run) sends no id, or null: the link is found and
// answered, and no row is written.
TEST_F(CloudCommands, WarcraftLogsLinkOfARunWithoutARowIsNotStored) {
    sign_in();
    // The row exists under rec_id although the calls do not name it. A link stored by guesswork,
    // for example by character and time, would show up in it.
    make_recording(1000);
    auto absent = wcl_args(rec_id);
    absent.erase("id");
    auto null_id = wcl_args(rec_id);
    null_id["id"] = nullptr;
    // Three ways of saying there is no row: the key left out, null, and an empty id. None of them
    // may be treated as an argument error.
    for (const json& args : {absent, null_id, wcl_args("")}) {
        EXPECT_EQ(ok_of(call("find_wcl_link", args)), R"("https://www.warcraftlogs.com/reports/AbC123#fight=7")")
            << args.dump();
    }
    auto g = st->db->lock();
    auto row = library::get_recording(g->db(), rec_id);
    ASSERT_TRUE(row.ok() && row->has_value());
    EXPECT_EQ((*row)->wcl_url, std::nullopt);
}

TEST_F(CloudCommands, OnlyAWebLinkCountsAndAFailedStoreStillAnswersIt) {
    sign_in();
    make_recording(1000);
    // Without a web address the answer is null, the same as no link found, so the page never gets
    // a script or file address to open.
    for (const char* url : {"", "javascript:alert(1)", "file:///etc/passwd"}) {
        cloud.set_wcl_url(url);
        EXPECT_EQ(ok_of(call("find_wcl_link", wcl_args(rec_id))), "null") << url;
    }
    cloud.set_wcl_url("https://www.warcraftlogs.com/reports/X");
    // The lookup still works while storing cannot. The found link is answered anyway, because the
    // user can open it without the row.
    break_library();
    EXPECT_EQ(ok_of(call("find_wcl_link", wcl_args(rec_id))), R"("https://www.warcraftlogs.com/reports/X")");
}

// ---- Diagnostics ----------------------------------------------------------------------------

std::string gunzip(const std::string& gz) {
    z_stream zs{};
    // 15 is the largest window size, and adding 16 tells zlib to expect a gzip header and trailer
    // instead of its own format.
    inflateInit2(&zs, 15 + 16);
    // The output is limited to 4 MiB, because inflate is called once and the buffer does not grow.
    // A longer text would be cut off at that size.
    std::string out(1 << 22, '\0');
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(gz.data()));
    zs.avail_in = static_cast<uInt>(gz.size());
    zs.next_out = reinterpret_cast<Bytef*>(out.data());
    zs.avail_out = static_cast<uInt>(out.size());
    inflate(&zs, Z_FINISH);
    // Shrinks the buffer to the bytes really written. Damaged input yields whatever was decoded up
    // to the error, so the callers' text checks fail rather than this function.
    out.resize(zs.total_out);
    inflateEnd(&zs);
    return out;
}

TEST_F(CloudCommands, DiagnosticsUploadSignedInAndOut) {
    // Uploading needs no account: the report is accepted signed out, with authed false and no
    // authorization header.
    auto anon = ok_of(call("upload_diagnostics"));
    EXPECT_EQ(anon, R"({"code":"DIAG1","url":null,"authed":false})");
    auto seen = cloud.requests("/api/diagnostics");
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].authorization, "");
    EXPECT_EQ(seen[0].content_type, "application/gzip");
    EXPECT_EQ(seen[0].headers["X-Filename"], "diagnostics.log.gz");
    EXPECT_EQ(seen[0].headers["X-App-Version"], "0.1.0");

    sign_in("test-token");
    EXPECT_EQ(ok_of(call("upload_diagnostics")), R"({"code":"DIAG1","url":null,"authed":true})");
    seen = cloud.requests("/api/diagnostics");
    // The second request in the list is the signed-in one. Signing in adds the bearer header to
    // the same kind of upload.
    EXPECT_EQ(seen[1].authorization, "Bearer test-token");
    std::string text = gunzip(seen[1].body);
    // The report includes the settings, with the token's value masked. The next check searches the
    // whole unpacked text, so a copy of the token in any log line would fail too.
    EXPECT_THAT(text, HasSubstr("auth_token = \"***\""));
    EXPECT_THAT(text, Not(HasSubstr("test-token")));

    // A refused upload quotes the status, its standard phrase and the service's body, which helps
    // when a proxy answered instead of the service.
    cloud.set_fault("/api/diagnostics", {.status = 413, .body = "<html>too big</html>", .content_type = "text/html"});
    EXPECT_EQ(error_of(call("upload_diagnostics")),
              "backend: diagnostics upload failed (HTTP 413 Payload Too Large): <html>too big</html>");
    // The code is required, since it is what the user passes on to identify the report. A url
    // alone does not make the answer usable.
    cloud.set_fault("/api/diagnostics", {.status = 200, .body = R"({"url":"x"})"});
    EXPECT_THAT(error_of(call("upload_diagnostics")), StartsWith("backend: diagnostics response parse: "));
    cloud.set_fault("/api/diagnostics", {.status = 200, .body = R"({"code":"C2","url":"https://x/r"})"});
    EXPECT_EQ(ok_of(call("upload_diagnostics")), R"({"code":"C2","url":"https://x/r","authed":true})");
}

// ---- Announcements --------------------------------------------------------------------------

TEST_F(CloudCommands, AnnouncementsNeverFail) {
    EXPECT_EQ(ok_of(call("fetch_announcements")), "[]");
    // The first entry carries an unknown key, the second a link that is no web address. The
    // expected answer drops the key, turns that link into null and fills the absent label with
    // null, so both entries have the same fields.
    cloud.set_announcements_body(
        R"([{"id":"a1","type":"warning","title":"T","body":"B","link":"https://korvalen.example/n","link_label":"Mehr","x":1},)"
        R"x({"id":"a2","type":"info","title":"T2","body":"B2","link":"javascript:alert(1)"}])x");
    EXPECT_EQ(
        ok_of(call("fetch_announcements")),
        R"([{"id":"a1","type":"warning","title":"T","body":"B","link":"https://korvalen.example/n","link_label":"Mehr"},)"
        R"({"id":"a2","type":"info","title":"T2","body":"B2","link":null,"link_label":null}])");
    EXPECT_EQ(cloud.requests("/api/announcements").back().authorization, "");

    // Each body breaks one rule: a missing text, an object in place of the list, a numeric id, and
    // an id given twice, which ordinary JSON parsing would let through. All of them become an
    // empty list.
    for (const char* body : {R"([{"id":"a","type":"t","title":"x"}])", R"({"items":[]})",
                             R"([{"id":1,"type":"t","title":"x","body":"b"}])",
                             R"([{"id":"a","id":"b","type":"t","title":"x","body":"b"}])"}) {
        cloud.set_announcements_body(body);
        EXPECT_EQ(ok_of(call("fetch_announcements")), "[]") << body;
    }
    // A server error is answered like having no news, so the page needs no error path for
    // announcements.
    cloud.set_fault("/api/announcements", {.status = 500});
    EXPECT_EQ(ok_of(call("fetch_announcements")), "[]");
}

}  // namespace
}  // namespace korvalen::cloud_cmd_test
