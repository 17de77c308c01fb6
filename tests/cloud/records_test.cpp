// The lenient readers of the service's account and recording records: a missing member, one of
// the wrong type, null, an integer sent as text and the members a recording keeps in its `meta`
// object, each checked on the record as the page receives it.
#include "cloud/records.hpp"

#include "support/param_name.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <string>
#include <vector>

using namespace korvalen;

namespace {

// Feeds JSON bodies to the readers of the service's records and compares the records as text. A
// case names a Reader, a body and fragments of the expected result; read_as picks the parsing
// function and writes the record back out with strict_json::to_text, and the parameterized test
// searches that text for the fragments. Bodies that are broken or of the wrong shape are expected
// to give defaults, not errors, so the default records are kept as constants and reused across
// cases. A separate table at the end checks the conversion of integers by itself.
enum class Reader { User, Recording, Detail, List, Bulk };

// Turns the results of the five readers into one type, text, so that a single case table can cover
// them. Because the comparison is on text, the writer's member order and number format are part of
// what the cases check.
std::string read_as(Reader reader, std::string_view body) {
    switch (reader) {
        case Reader::User:
            // The body is the user object itself; one that is no object, such as an array or
            // broken JSON, still gives a user filled with defaults.
            return strict_json::to_text(cloud::cloud_user_from_json_text(body));
        case Reader::Recording:
            return strict_json::to_text(cloud::cloud_recording_from_json_text(body));
        case Reader::Detail:
            // Unwraps data first: an id beside data instead of inside it is ignored. meta is
            // written back with its keys sorted, so a body with roster before k comes out with k
            // before roster.
            return strict_json::to_text(cloud::cloud_recording_detail_from_reply(body));
        // Elements that are not objects stay in the list as default recordings, so {"id":"a"} and
        // 7 give two entries.
        case Reader::List: {
            std::string out = "[";
            // out holds just the bracket before the first element, so a size of 1 means that no
            // comma is due; two elements give [first,second], none gives [].
            for (const auto& r : cloud::cloud_recordings_from_list_reply(body))
                out += (out.size() > 1 ? "," : "") + strict_json::to_text(r);
            return out + "]";
        }
        case Reader::Bulk:
            // The two lists differ in strictness: deleted drops entries that are not text, while
            // failed keeps an entry even for the element 3, with an empty id and the reason
            // unknown.
            return strict_json::to_text(cloud::bulk_delete_result_from_json_text(body));
    }
    return {};
}

// name becomes the test's name through param_name, so two cases must not share one. A fragment can
// be a whole record, which fixes its members at once, or a few neighbouring members, which also
// fixes their order.
struct LenientCase {
    const char* name;
    Reader reader;
    const char* body;
    std::vector<std::string> expected;     // each occurs in the record's text
    // Has a default so that most cases can leave it out; DetailMetaAsSent uses it to show that
    // lowest_hp_pct and spans are not written in a detail.
    std::vector<std::string> absent = {};  // none occurs
};

// The user record when nothing could be read. An unusable byte count gives 0 and an unusable name
// the empty string, but role falls back to user, while release_channel and plan are null.
const std::string kDefaultUser =
    R"({"id":0,"name":"","email":"","role":"user","release_channel":null,"plan":null,"storage_used_bytes":0,)"
    R"("storage_reserved_bytes":0,"storage_limit_bytes":0,"guilds":[]})";
// Applies when plan is present but its members are unusable; a missing or null plan stays null, as
// in kDefaultUser. storage_gb falls back to 20, not 0. The text starts at the member's name and
// has no outer braces because it is looked for inside a user.
const std::string kDefaultPlan =
    R"("plan":{"name":"","slug":"","storage_gb":20,"retention_days":null,"allows_extra_storage":false,)"
    R"("price_monthly_cents":0})";
// A complete object, so that a case can join several with commas: the elements 5 and null are
// expected to give two of these ahead of the third guild. Its role falls back to member, where a
// user's falls back to user.
const std::string kDefaultGuild = R"({"id":0,"name":"","role":"member","is_owner":false,"can_delete_recordings":false,)"
                                  R"("upload_permissions":null,"plan":null,"storage_used_bytes":0,)"
                                  R"("storage_reserved_bytes":0,"storage_limit_bytes":0})";
// The members that a recording and a detail share. It ends in a comma without a closing brace, so
// that the next two constants can add their own last members; it has to stay above them, since
// such constants in one file are initialized from top to bottom. content_type and status fall back
// to empty text, result and difficulty to null.
const std::string kDefaultCommon =
    R"({"id":"","user_id":0,"guild_id":null,"title":"","status":"","is_public":false,"advanced_combatlog_enabled":false,)"
    R"("content_type":"","uploader_name":null,"size_bytes":0,"encounter_id":null,"map_id":null,"key_level":null,)"
    R"("difficulty":null,"result":null,"started_at":null,"uploaded_at":null,"expires_at":null,"share_url":null,)"
    R"("duration_s":null,"thumbnail_url":null,"event_key":null,"perspective_group_id":null,"perspective_ids":[],)"
    R"("clip_ids":[],"pull_clip_ids":[],"client_recording_id":null,"roster":null,)";
const std::string kDefaultRecording = kDefaultCommon + R"("lowest_hp_pct":null,"spans":null})";
const std::string kDefaultDetail = kDefaultCommon + R"("meta":null})";

class CloudLenient : public testing::TestWithParam<LenientCase> {};

// A case passes when its fragments occur somewhere in the text; they may overlap, and their order
// in the list does not matter. EXPECT lets one run report each fragment that is off, together with
// the full text.
TEST_P(CloudLenient, ReadsWhatItCanAndDefaultsTheRest) {
    const LenientCase& c = GetParam();
    const std::string text = read_as(c.reader, c.body);
    for (const auto& e : c.expected) EXPECT_NE(text.find(e), std::string::npos) << e << "\n in " << text;
    for (const auto& a : c.absent) EXPECT_EQ(text.find(a), std::string::npos) << a << "\n in " << text;
}

// Two integer rules are at work. id, user_id and the byte counts accept an integer or its decimal
// text: user_id "5" gives 5, while "1 " with its trailing space gives 0. Other numbers have to be
// JSON integers: guild_id "5" gives null and so does encounter_id 1.0. lowest_hp_pct takes a JSON
// integer too but is written as a fraction, hence 3 becomes 3.0. When a reader gains a member or a
// default changes, the default constants above have to change with it.
INSTANTIATE_TEST_SUITE_P(
    Cases, CloudLenient,
    testing::Values(
        // Whole documents that are no object give every default.
        LenientCase{"UserEmptyObject", Reader::User, "{}", {kDefaultUser}},
        LenientCase{"UserNotJson", Reader::User, "<html>", {kDefaultUser}},
        LenientCase{"UserArray", Reader::User, R"([1,"a"])", {kDefaultUser}},
        LenientCase{"UserNull", Reader::User, "null", {kDefaultUser}},
        LenientCase{"UserEveryMemberMistyped",
                    Reader::User,
                    R"({"id":true,"name":5,"email":null,"role":[],"release_channel":7,"plan":null,)"
                    R"("storage_used_bytes":"x","storage_reserved_bytes":{},"storage_limit_bytes":null,"guilds":{}})",
                    {kDefaultUser}},
        // Ids and byte counts: an integer or its decimal text in the signed 64-bit range, else 0.
        LenientCase{"UserIntegersAsText",
                    Reader::User,
                    R"({"id":"-12","storage_used_bytes":"+5","storage_reserved_bytes":"-9223372036854775808",)"
                    R"("storage_limit_bytes":"9223372036854775808"})",
                    {R"("id":-12,)", R"("storage_used_bytes":5,"storage_reserved_bytes":-9223372036854775808,)"
                                     R"("storage_limit_bytes":0,)"}},
        LenientCase{"UserIntegersOutOfRangeOrFractional",
                    Reader::User,
                    R"({"id":18446744073709551615,"storage_used_bytes":1.5,"storage_reserved_bytes":"1 ",)"
                    R"("storage_limit_bytes":"+"})",
                    {R"("id":0,)", R"("storage_used_bytes":0,"storage_reserved_bytes":0,"storage_limit_bytes":0,)"}},
        LenientCase{"UserValuesRead",
                    Reader::User,
                    R"({"id":9223372036854775807,"name":"N","email":"e@x","role":"admin","release_channel":"beta"})",
                    {R"({"id":9223372036854775807,"name":"N","email":"e@x","role":"admin","release_channel":"beta",)"}},
        // A plan's numbers are JSON integers only; any plan value but null is a plan.
        LenientCase{"PlanNumbersAsTextTakeTheDefaults",
                    Reader::User,
                    R"({"plan":{"storage_gb":"30","price_monthly_cents":"5","retention_days":"7","name":1}})",
                    {kDefaultPlan}},
        LenientCase{"PlanNotAnObject", Reader::User, R"({"plan":5})", {kDefaultPlan}},
        LenientCase{"PlanValuesRead",
                    Reader::User,
                    R"({"plan":{"name":"Pro","slug":"pro","storage_gb":40,"retention_days":30,)"
                    R"("allows_extra_storage":true,"price_monthly_cents":900}})",
                    {R"("plan":{"name":"Pro","slug":"pro","storage_gb":40,"retention_days":30,)"
                     R"("allows_extra_storage":true,"price_monthly_cents":900})"}},
        LenientCase{"PlanFlagNotABoolean",
                    Reader::User,
                    R"({"plan":{"allows_extra_storage":1,"storage_gb":-3}})",
                    {R"("storage_gb":-3,"retention_days":null,"allows_extra_storage":false,)"}},
        // Every guild element is a guild; upload permissions pass as sent, null included.
        LenientCase{"GuildsOfAnyElement",
                    Reader::User,
                    R"({"guilds":[5,null,{"role":null,"id":"7"}]})",
                    {"\"guilds\":[" + kDefaultGuild + "," + kDefaultGuild + R"(,{"id":7,"name":"","role":"member",)"}},
        LenientCase{
            "GuildPermissionsAsSent",
            Reader::User,
            R"({"guilds":[{"upload_permissions":null,"is_owner":true,"plan":{}},{"upload_permissions":[1,"a"]}]})",
            {R"("is_owner":true,"can_delete_recordings":false,"upload_permissions":null,"plan":{"name":"")",
             R"("upload_permissions":[1,"a"],"plan":null,)"}},
        // Recordings.
        LenientCase{"RecordingEmpty", Reader::Recording, "{}", {kDefaultRecording}},
        LenientCase{"RecordingNotAnObject", Reader::Recording, R"("id")", {kDefaultRecording}},
        LenientCase{"RecordingEveryMemberNull",
                    Reader::Recording,
                    R"({"id":null,"user_id":null,"guild_id":null,"title":null,"is_public":null,"uploader_name":null,)"
                    R"("size_bytes":null,"started_at":null,"perspective_ids":null,"client_recording_id":null,)"
                    R"("meta":null,"lowest_hp_pct":null})",
                    {kDefaultCommon + R"("lowest_hp_pct":null,"spans":null})"}},
        LenientCase{"RecordingNumbersStrictButIdsTolerant",
                    Reader::Recording,
                    R"({"user_id":"5","size_bytes":"77","guild_id":"5","encounter_id":1.0,"map_id":-2,)"
                    R"("key_level":18446744073709551615,"duration_s":61})",
                    {R"("user_id":5,"guild_id":null,)",
                     R"("size_bytes":77,"encounter_id":null,"map_id":-2,)"
                     R"("key_level":null,)",
                     R"("duration_s":61,)"}},
        LenientCase{"RecordingStartedAtIntegerBecomesText",
                    Reader::Recording,
                    R"({"started_at":1700})",
                    {R"("started_at":"1700",)"}},
        LenientCase{"RecordingStartedAtFractionIgnored",
                    Reader::Recording,
                    R"({"started_at":17.5})",
                    {R"("started_at":null,)"}},
        LenientCase{"RecordingStartedAtText",
                    Reader::Recording,
                    R"({"started_at":"2024-05-01T10:00:00Z"})",
                    {R"("started_at":"2024-05-01T10:00:00Z",)"}},
        LenientCase{"RecordingListsKeepOnlyTexts",
                    Reader::Recording,
                    R"({"perspective_ids":["a",1,null,"b"],"clip_ids":"c","pull_clip_ids":{}})",
                    {R"("perspective_ids":["a","b"],"clip_ids":[],"pull_clip_ids":[],)"}},
        LenientCase{"RecordingFlagsAndTexts",
                    Reader::Recording,
                    R"({"id":"r1","title":"T","is_public":true,"advanced_combatlog_enabled":"yes","difficulty":5,)"
                    R"("result":"kill"})",
                    {R"({"id":"r1","user_id":0,"guild_id":null,"title":"T","status":"","is_public":true,)"
                     R"("advanced_combatlog_enabled":false,)",
                     R"("difficulty":null,"result":"kill",)"}},
        // The kind and the result as the service keeps them: in the words of the version that
        // uploaded, or in a word it adds later; a member of another kind gives no text.
        LenientCase{"RecordingWordsOfThisVersion",
                    Reader::Recording,
                    R"({"content_type":"mplus","result":"in_time"})",
                    {R"("content_type":"mplus",)", R"("result":"in_time",)"}},
        LenientCase{"RecordingWordsOfOlderUploads",
                    Reader::Recording,
                    R"({"content_type":"mythic_plus","result":"kill"})",
                    {R"("content_type":"mythic_plus",)", R"("result":"kill",)"}},
        LenientCase{"RecordingShortWordForBattleground",
                    Reader::Recording,
                    R"({"content_type":"bg","result":"wipe"})",
                    {R"("content_type":"bg",)", R"("result":"wipe",)"}},
        LenientCase{"RecordingWordsNotYetKnown",
                    Reader::Recording,
                    R"({"content_type":"delve","result":"timed"})",
                    {R"("content_type":"delve",)", R"("result":"timed",)"}},
        LenientCase{"RecordingEmptyWordsStayEmpty",
                    Reader::Recording,
                    R"({"content_type":"","result":""})",
                    {R"("content_type":"",)", R"("result":"",)"}},
        LenientCase{"RecordingWordsOfAnotherType",
                    Reader::Recording,
                    R"({"content_type":5,"result":true})",
                    {R"("content_type":"",)", R"("result":null,)"}},
        LenientCase{"DetailWordsAsKept",
                    Reader::Detail,
                    R"({"data":{"content_type":"mythic_plus","result":"depleted"}})",
                    {R"("content_type":"mythic_plus",)", R"("result":"depleted",)"}},
        // The roster only from meta; the client's id from the top, else from meta.
        LenientCase{"RecordingRosterOnlyFromMeta",
                    Reader::Recording,
                    R"({"roster":[1],"meta":{"x":1}})",
                    {R"("client_recording_id":null,"roster":null,)"}},
        LenientCase{"RecordingRosterAndClientIdFromMeta",
                    Reader::Recording,
                    R"({"meta":{"roster":{"a":1},"client_recording_id":"L1"}})",
                    {R"("client_recording_id":"L1","roster":{"a":1},)"}},
        LenientCase{"RecordingClientIdAtTheTopWins",
                    Reader::Recording,
                    R"({"client_recording_id":"T1","meta":{"client_recording_id":"L1","roster":null}})",
                    {R"("client_recording_id":"T1","roster":null,)"}},
        LenientCase{"RecordingClientIdNullAtTheTopFallsBackToMeta",
                    Reader::Recording,
                    R"({"client_recording_id":null,"meta":{"client_recording_id":"L1"}})",
                    {R"("client_recording_id":"L1",)"}},
        LenientCase{"RecordingMetaNotAnObject",
                    Reader::Recording,
                    R"({"meta":[{"roster":1}]})",
                    {R"("client_recording_id":null,"roster":null,)"}},
        LenientCase{"RecordingLowestHpAnyNumber",
                    Reader::Recording,
                    R"({"lowest_hp_pct":3,"spans":[{"a":1}]})",
                    {R"("lowest_hp_pct":3.0,"spans":[{"a":1}]})"}},
        LenientCase{"RecordingLowestHpText",
                    Reader::Recording,
                    R"({"lowest_hp_pct":"3","spans":null})",
                    {R"("lowest_hp_pct":null,"spans":null})"}},
        // The detail: the recording under `data`, its meta as sent.
        LenientCase{"DetailWithoutData", Reader::Detail, R"({"id":"x"})", {kDefaultDetail}},
        LenientCase{"DetailDataNotAnObject", Reader::Detail, R"({"data":"x"})", {kDefaultDetail}},
        LenientCase{"DetailMetaAsSent",
                    Reader::Detail,
                    R"({"data":{"id":"d","lowest_hp_pct":5,"spans":[],"meta":{"roster":[],"k":"v"}}})",
                    {R"({"id":"d",)", R"("roster":[],"meta":{"k":"v","roster":[]}})"},
                    {"lowest_hp_pct", "spans"}},
        // The list: the elements of `data`, any element a recording.
        LenientCase{"ListDataNotAnArray", Reader::List, R"({"data":{"id":"x"}})", {"[]"}},
        LenientCase{"ListNotJson", Reader::List, R"({"data":[)", {"[]"}},
        LenientCase{"ListOfAnyElements",
                    Reader::List,
                    R"({"data":[{"id":"a"},7]})",
                    {R"([{"id":"a",)", "," + kDefaultRecording + "]"}},
        // Bulk delete.
        LenientCase{
            "BulkMistyped", Reader::Bulk, R"({"deleted":"a","failed":{"id":"b"}})", {R"({"deleted":[],"failed":[]})"}},
        LenientCase{"BulkElements",
                    Reader::Bulk,
                    R"({"deleted":["a",5,"c"],"failed":[3,{"id":"b","reason":7},{"reason":"gone"}]})",
                    {R"({"deleted":["a","c"],"failed":[{"id":"","reason":"unknown"},{"id":"b","reason":"unknown"},)"
                     R"({"id":"","reason":"gone"}]})"}}),
    [](const testing::TestParamInfo<LenientCase>& i) { return test::param_name(i.param.name); });

// json_int_text takes the JSON text of one value, so a quoted entry is a JSON string and an
// unquoted one a number. The result has no separate error value: 0 stands both for zero and for
// input that cannot be read.
TEST(CloudLenientInteger, DecimalTextInTheSigned64BitRange) {
    // The upper limit is tried from both sides: 9223372036854775807 is the largest signed 64-bit
    // value and is kept, one more gives 0 and does not wrap or clamp. 1.0 and 1e3 are whole
    // numbers by value but are not written as integers, so they give 0. The plus sign appears in
    // quoted text alone, because JSON numbers cannot start with one. A leading space and
    // hexadecimal text are refused.
    const std::pair<const char*, std::int64_t> cases[] = {
        {"12", 12},
        {"-12", -12},
        {R"("12")", 12},
        {R"("+12")", 12},
        {R"("-9223372036854775808")", std::numeric_limits<std::int64_t>::min()},
        {R"("9223372036854775807")", std::numeric_limits<std::int64_t>::max()},
        {R"("9223372036854775808")", 0},
        {"9223372036854775807", std::numeric_limits<std::int64_t>::max()},
        {"9223372036854775808", 0},
        {"1.0", 0},
        {"1e3", 0},
        {R"("")", 0},
        {R"("-")", 0},
        {R"(" 1")", 0},
        {R"("0x10")", 0},
        {"true", 0},
        {"null", 0},
        {"not json", 0},
    };
    for (const auto& [text, want] : cases) EXPECT_EQ(cloud::json_int_text(text), want) << text;
}

}  // namespace
