// The body that announces an upload: the mapping of the library's row to the service's words,
// case by case as tables, and the key order of the written text.
#include "cloud/metadata.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <vector>

using namespace korvalen;
using nlohmann::json;

namespace {

// Checks the JSON text that announces an upload against tables of library rows. row_of gives a
// bare row with a given content type, a test fills in the fields its case is about, and body_of
// builds the text with a fixed size of 1234 bytes and parses it back. The tables then compare
// single members. Parsing into json sorts the keys, so the last test reads the text through an
// ordered parser to see the order and the full set of keys.
library::RecordingRow row_of(const std::string& content_type) {
    library::RecordingRow r;
    r.id = "local-1";
    r.content_type = content_type;
    r.title = "Pull";
    r.started_at = 1'700'000'000'000;
    return r;
}

// Throws, and so fails the test, when the text is not valid JSON.
json body_of(const library::RecordingRow& r, std::optional<std::int64_t> guild = std::nullopt) {
    return json::parse(cloud::build_upload_metadata(r, 1234, guild));
}

TEST(UploadMetadata, ContentTypesInTheServicesWords) {
    // The match is exact: Raid with a capital and raid with a trailing space both end up as other,
    // as does an empty value.
    const std::pair<const char*, const char*> cases[] = {
        {"raid", "raid"},
        {"mythic_plus", "mplus"},
        {"mythicplus", "mplus"},
        {"mplus", "mplus"},
        {"m+", "mplus"},
        {"arena", "arena"},
        {"battleground", "battleground"},
        {"bg", "battleground"},
        {"pvp", "battleground"},
        {"clip", "clip"},
        {"manual", "other"},
        {"Raid", "other"},
        {"", "other"},
        {"raid ", "other"},
    };
    for (const auto& [row, sent] : cases) EXPECT_EQ(body_of(row_of(row))["content_type"], sent) << "row value " << row;
}

TEST(UploadMetadata, DifficultiesOfRaidsOnly) {
    struct Case {
        const char* content_type;
        std::optional<std::int64_t> difficulty;
        // json, so that one comparison serves for text and for null.
        json sent;
    };
    const Case cases[] = {
        {"raid", 14, "normal"},       {"raid", 15, "heroic"}, {"raid", 16, "mythic"},
        {"raid", 17, "lfr"},          {"raid", 8, nullptr},   {"raid", std::nullopt, nullptr},
        {"arena", 16, "mythic"},  // the table does not look at the content type, only at M+
        {"mythic_plus", 16, nullptr}, {"m+", 14, nullptr},
    };
    for (const auto& c : cases) {
        auto r = row_of(c.content_type);
        r.difficulty = c.difficulty;
        // -1 stands for an absent difficulty in the failure message.
        EXPECT_EQ(body_of(r)["difficulty"], c.sent) << c.content_type << " " << c.difficulty.value_or(-1);
    }
}

// The keystone run's record as the library stores it.
std::string keystone(std::int64_t level, std::int64_t map_id, std::optional<std::int64_t> duration_ms = std::nullopt) {
    json k{{"keystone_level", level}, {"map_id", map_id}, {"affixes", json::array()}};
    // Left out, not written as null, when there is no duration.
    if (duration_ms) k["duration_ms"] = *duration_ms;
    return k.dump();
}

// For mythic_plus a success still depends on the time: 1'700'000 ms is 1700 s, under the 1800 s of
// map 2290, hence in_time; 1'900'000 ms is 1900 s, hence depleted; an unknown map gives other. A
// failed run is depleted even at 1700 s, and a run without a success value is other. The key level
// is the keystone's, or the difficulty when that level is 0 or there is no keystone. That fallback
// is for mythic_plus: the arena case with level 0 and difficulty 10 gives null.
TEST(UploadMetadata, ResultKeyLevelAndMapId) {
    struct Case {
        const char* name;
        const char* content_type;
        std::optional<bool> success;
        std::optional<std::string> keystone;
        std::optional<std::int64_t> difficulty;
        json result, key_level, map_id;
    };
    // Map 2290 allows 1800 s; 9999 is no known dungeon.
    const Case cases[] = {
        {"RaidKill", "raid", true, std::nullopt, 15, "kill", nullptr, nullptr},
        {"RaidWipe", "raid", false, std::nullopt, 15, "wipe", nullptr, nullptr},
        {"RaidUnfinished", "raid", std::nullopt, std::nullopt, 15, "other", nullptr, nullptr},
        {"ManualUnfinished", "manual", std::nullopt, std::nullopt, std::nullopt, "other", nullptr, nullptr},
        {"MplusDepleted", "mythic_plus", false, keystone(12, 2290, 1'700'000), 12, "depleted", 12, 2290},
        {"MplusUnfinished", "mythic_plus", std::nullopt, keystone(12, 2290), std::nullopt, "other", 12, 2290},
        {"MplusWithoutKeystone", "mythic_plus", true, std::nullopt, 12, "other", 12, nullptr},
        {"MplusTimed", "mythic_plus", true, keystone(15, 2290, 1'700'000), std::nullopt, "in_time", 15, 2290},
        {"MplusOverTime", "mythic_plus", true, keystone(15, 2290, 1'900'000), std::nullopt, "depleted", 15, 2290},
        {"MplusUnknownDungeon", "mythic_plus", true, keystone(15, 9999, 1'700'000), std::nullopt, "other", 15, 9999},
        {"MplusLevelZeroTakesDifficulty", "mythic_plus", false, keystone(0, 0), 10, "depleted", 10, 0},
        {"ArenaLevelZero", "arena", true, keystone(0, 7), 10, "kill", nullptr, 7},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = row_of(c.content_type);
        r.success = c.success;
        r.keystone = c.keystone;
        r.difficulty = c.difficulty;
        // operator[] on a non-const json yields null for a missing key, so a null expected here
        // does not prove that the key was written; EveryKeyInByteOrder covers that.
        json b = body_of(r);
        EXPECT_EQ(b["result"], c.result);
        EXPECT_EQ(b["key_level"], c.key_level);
        EXPECT_EQ(b["map_id"], c.map_id);
        // The stored keystone text is sent as a JSON object, not as a quoted string.
        EXPECT_EQ(b["meta"]["keystone"], c.keystone ? json::parse(*c.keystone) : json(nullptr));
    }
}

TEST(UploadMetadata, IdsRosterAndAnalysisFlag) {
    struct Case {
        const char* name;
        std::optional<std::string> source;
        std::string roster;
        std::optional<bool> advanced;
        std::string client_id;
        std::vector<std::string> guids;
        bool advanced_sent;
    };
    // Of the four, the two whose guid begins with Player- are listed; the match is case-sensitive,
    // so player-1-CC is left out.
    const std::string three = R"([{"guid":"Player-1-AA","name":"a"},{"guid":"Creature-0-1","name":"b"},)"
                              R"({"guid":"Player-1-BB","name":"c"},{"guid":"player-1-CC","name":"d"}])";
    // A roster turns the analysis flag on even when the row says false.
    const Case cases[] = {
        {"Plain", std::nullopt, "[]", std::nullopt, "local-1", {}, false},
        {"AdvancedLoggingWithoutRoster", std::nullopt, "[]", true, "local-1", {}, true},
        {"RosterMeansAdvanced", std::nullopt, three, false, "local-1", {"Player-1-AA", "Player-1-BB"}, true},
        {"ClipNamesItsSource", "source-9", "[]", std::nullopt, "source-9", {}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = row_of("raid");
        r.source_recording_id = c.source;
        r.roster = c.roster;
        r.advanced_logging = c.advanced;
        json b = body_of(r);
        EXPECT_EQ(b["client_recording_id"], c.client_id);
        EXPECT_EQ(b["roster_guids"], json(c.guids));
        EXPECT_EQ(b["advanced_combatlog_enabled"], c.advanced_sent);
        // meta keeps the full roster, with the entries that roster_guids leaves out.
        EXPECT_EQ(b["meta"]["roster"], json::parse(c.roster));
    }
}

// Every key of both levels is present, in ascending byte order, nulls and empty lists included.
TEST(UploadMetadata, EveryKeyInByteOrder) {
    auto r = row_of("raid");
    auto text = cloud::build_upload_metadata(r, 1234, 7);
    auto ordered = nlohmann::ordered_json::parse(text);
    std::vector<std::string> top, meta;
    for (auto it = ordered.begin(); it != ordered.end(); ++it) top.push_back(it.key());
    for (auto it = ordered["meta"].begin(); it != ordered["meta"].end(); ++it) meta.push_back(it.key());
    // Compared as whole lists, so an added, missing or moved key fails. A new key in the body has
    // to be entered here at its sorted place.
    EXPECT_EQ(top,
              (std::vector<std::string>{"advanced_combatlog_enabled", "client_recording_id", "content_type",
                                        "difficulty", "duration_s", "encounter_id", "guild_id", "key_level", "map_id",
                                        "meta", "result", "roster_guids", "size_bytes", "started_at", "title"}));
    EXPECT_EQ(meta, (std::vector<std::string>{"boss_hp", "bosses", "deaths", "encounter_db_version", "interrupts",
                                              "keystone", "pull_number", "pvp", "recorder", "recorder_guid",
                                              "recorder_tech", "roster", "spans"}));
    EXPECT_EQ(ordered["guild_id"], 7);
    EXPECT_EQ(ordered["size_bytes"], 1234);
    EXPECT_EQ(ordered["meta"]["spans"], json::array());
    EXPECT_EQ(ordered["meta"]["pvp"], nullptr);
}

}  // namespace
