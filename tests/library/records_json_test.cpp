/*
 * Feeds JSON texts of library records to their readers and compares the compact text that comes
 * out, or expects a refusal. A table of single records drives one parameterised test, in which an
 * accepted text must give the same result whether it is read directly or parsed first. Lists
 * follow a milder rule: a bad element is dropped and counted while its neighbours stay, and only a
 * text that is no list at all is unreadable. The last test covers the writer and the helpers for
 * empty lists and hp samples.
 */
#include "library/db/records_json.hpp"

#include <gtest/gtest.h>

namespace korvalen::library {
namespace {

// One row of the table. The name also becomes the GoogleTest case name through the lambda at the
// end of the table, so it must be unique and use only letters, digits and underscores.
struct RecordCase {
    const char* name;  // <kind>_<case>
    RecordKind kind;
    // Either an object or an array whose items fill the fields by position: ["Anna",5] reads as
    // name and time. An array may end early only where the remaining fields have defaults, so
    // ["Anna"] is refused for its missing time.
    const char* text;
    // Has the record's full field list in its own order, with absent fields filled in. Input order
    // plays no part: death_defaults gives time before name and expects name first.
    const char* expected;  // normalised compact form; nullptr: refused
};

// Empty because it only carries the parameter type; TEST_P and the instantiation below both refer
// to it by name.
class ReadRecord : public ::testing::TestWithParam<RecordCase> {};

TEST_P(ReadRecord, NormalisesOrRefuses) {
    const auto& c = GetParam();
    auto r = read_record_text(c.kind, std::string_view(c.text));
    if (c.expected) {
        // Has to be an ASSERT, since the next line dereferences the text.
        ASSERT_TRUE(r.text.has_value()) << c.text;
        EXPECT_EQ(*r.text, c.expected);
        // The second way in: the text is parsed first and the value read from that. Refused cases
        // are checked through the text reader only.
        EXPECT_EQ(write_compact(*read_record(c.kind, Json::parse(c.text))), c.expected);
    } else {
        // The streamed part is evaluated only if the check fails, which is when r.text holds a
        // value, so the dereference is valid.
        EXPECT_FALSE(r.text.has_value()) << c.text << " -> " << *r.text;
        // A refusal must also raise the flag; a missing text alone is not enough.
        EXPECT_TRUE(r.unreadable);
    }
}

// Numbers are strict: 10.0 is refused for an integer field, and 4294967296 and 256 are each one
// above what 32 and 8 unsigned bits hold. Absent and null differ: a missing map_id becomes 0 but a
// null one is refused, while rating accepts null. An alias counts as the field itself, so
// on_time_secs fills run_rio and giving both is refused, like a repeated key. An unknown key is
// dropped. One bad nested element, such as a defensive without status, refuses the whole record.
// White space around the text is allowed, other trailing text is not.
INSTANTIATE_TEST_SUITE_P(
    Cases, ReadRecord,
    ::testing::Values(
        // KeystoneInfo: defaults, aliases, strict numbers.
        RecordCase{
            "keystone_defaults", RecordKind::KeystoneInfo, R"({"keystone_level":12,"affixes":[9,10]})",
            R"({"keystone_level":12,"affixes":[9,10],"map_id":0,"duration_ms":null,"run_rio":null,"total_rio":null})"},
        RecordCase{
            "keystone_on_time_secs_alias", RecordKind::KeystoneInfo,
            R"({"keystone_level":2,"affixes":[],"on_time_secs":12.5})",
            R"({"keystone_level":2,"affixes":[],"map_id":0,"duration_ms":null,"run_rio":12.5,"total_rio":null})"},
        RecordCase{"keystone_fractional_level", RecordKind::KeystoneInfo, R"({"keystone_level":10.0,"affixes":[]})",
                   nullptr},
        RecordCase{"keystone_negative_level", RecordKind::KeystoneInfo, R"({"keystone_level":-1,"affixes":[]})",
                   nullptr},
        RecordCase{"keystone_level_over_u32", RecordKind::KeystoneInfo, R"({"keystone_level":4294967296,"affixes":[]})",
                   nullptr},
        RecordCase{
            "keystone_duration", RecordKind::KeystoneInfo, R"({"keystone_level":2,"affixes":[],"duration_ms":90000})",
            R"({"keystone_level":2,"affixes":[],"map_id":0,"duration_ms":90000,"run_rio":null,"total_rio":null})"},
        RecordCase{"keystone_fractional_duration", RecordKind::KeystoneInfo,
                   R"({"keystone_level":2,"affixes":[],"duration_ms":90000.0})", nullptr},
        RecordCase{"keystone_run_rio_and_alias", RecordKind::KeystoneInfo,
                   R"({"keystone_level":2,"affixes":[],"run_rio":1,"on_time_secs":2})", nullptr},
        RecordCase{"keystone_null_map_id", RecordKind::KeystoneInfo,
                   R"({"keystone_level":2,"affixes":[],"map_id":null})", nullptr},
        // RecordingTech: optional ninth field, array form, repeated key, unknown key.
        RecordCase{
            "tech_unknown_key_dropped", RecordKind::RecordingTech,
            R"({"fps":60,"width":1920,"height":1080,"encoder":"x264","path":"cpu","vfr":false,"quality":"high","app_version":"0.1.0","extra":{"a":[1,{"b":2}]}})",
            R"({"fps":60,"width":1920,"height":1080,"encoder":"x264","path":"cpu","vfr":false,"quality":"high","app_version":"0.1.0","first_frame_epoch_ms":null})"},
        RecordCase{"tech_missing_quality", RecordKind::RecordingTech,
                   R"({"fps":60,"width":1,"height":1,"encoder":"e","path":"p","vfr":true,"app_version":"v"})", nullptr},
        RecordCase{
            "tech_repeated_key", RecordKind::RecordingTech,
            R"({"fps":60,"fps":60,"width":1,"height":1,"encoder":"e","path":"p","vfr":true,"quality":"q","app_version":"v"})",
            nullptr},
        RecordCase{
            "tech_array_form", RecordKind::RecordingTech, R"([30,1280,720,"e","p",true,"q","v"])",
            R"({"fps":30,"width":1280,"height":720,"encoder":"e","path":"p","vfr":true,"quality":"q","app_version":"v","first_frame_epoch_ms":null})"},
        RecordCase{"tech_array_too_short", RecordKind::RecordingTech, R"([30,1280,720,"e","p",true,"q"])", nullptr},
        // PvpInfo.
        RecordCase{"pvp_defaults", RecordKind::PvpInfo, R"({"match_type":"3v3"})",
                   R"({"match_type":"3v3","bracket":null,"rating":null,"duration_secs":null,"winner":null})"},
        RecordCase{"pvp_null_rating", RecordKind::PvpInfo, R"({"match_type":"3v3","rating":null})",
                   R"({"match_type":"3v3","bracket":null,"rating":null,"duration_secs":null,"winner":null})"},
        RecordCase{"pvp_null_match_type", RecordKind::PvpInfo, R"({"match_type":null})", nullptr},
        // Whole-text rule.
        RecordCase{"pvp_surrounding_space", RecordKind::PvpInfo, " \n{\"match_type\":\"x\"}\r\n\t ",
                   R"({"match_type":"x","bracket":null,"rating":null,"duration_secs":null,"winner":null})"},
        RecordCase{"pvp_trailing_text", RecordKind::PvpInfo, R"({"match_type":"x"} x)", nullptr},
        RecordCase{"pvp_null_text", RecordKind::PvpInfo, "null", nullptr},
        // Analysis records: defaults and nested refusals.
        RecordCase{"death_defaults", RecordKind::DeathRecord, R"({"time":5,"name":"Anna"})",
                   R"({"name":"Anna","time":5,"cause_id":0,"cause":"","recap":[],"defensives":[]})"},
        RecordCase{"death_array_form", RecordKind::DeathRecord, R"(["Anna",5])",
                   R"({"name":"Anna","time":5,"cause_id":0,"cause":"","recap":[],"defensives":[]})"},
        RecordCase{"death_array_too_short", RecordKind::DeathRecord, R"(["Anna"])", nullptr},
        RecordCase{"death_null_recap", RecordKind::DeathRecord, R"({"name":"A","time":1,"recap":null})", nullptr},
        RecordCase{"death_bad_defensive", RecordKind::DeathRecord,
                   R"({"name":"A","time":1,"defensives":[{"spell_id":1,"name":"n","kind":"own"}]})", nullptr},
        RecordCase{
            "defensive_array_form", RecordKind::DefensiveState, R"([1,"n","own","available"])",
            R"({"spell_id":1,"name":"n","kind":"own","status":"available","secs_ago":null,"caster":null,"requires_warlock":false,"duration_secs":0,"charges_total":1,"charges_available":0})"},
        RecordCase{"defensive_charges_over_u8", RecordKind::DefensiveState,
                   R"({"spell_id":1,"name":"n","kind":"own","status":"a","charges_total":256})", nullptr},
        RecordCase{
            "recap_negative_amount", RecordKind::RecapEntry,
            R"({"spell":"s","source":"b","amount":-5,"kind":"dmg","overkill":true,"hp_pct":3,"secs_before":1})",
            R"({"spell_id":0,"spell":"s","source_id":0,"source":"b","amount":-5,"kind":"dmg","overkill":true,"periodic":false,"hp_pct":3,"hp":0,"max_hp":0,"secs_before":1})"},
        RecordCase{"span_defaults", RecordKind::TimelineSpan, R"({"kind":"boss","start":1,"end":2})",
                   R"({"kind":"boss","id":0,"name":"","start":1,"end":2,"ok":false})"},
        RecordCase{"span_missing_end", RecordKind::TimelineSpan, R"({"kind":"boss","start":1})", nullptr},
        RecordCase{"hp_sample_missing_hp", RecordKind::HpSample, R"({"t":1})", nullptr},
        RecordCase{
            "roster_defaults", RecordKind::RosterMember,
            R"({"name":"A","class":"c","spec":"s","role":"dps","talents":[[1,2,3]],"realm":null})",
            R"({"guid":"","name":"A","realm":null,"class":"c","spec":"s","role":"dps","faction":0,"spec_id":0,"item_level":0,"damage":0,"healing":0,"absorb":0,"overheal":0,"overkill":0,"talents":[[1,2,3]]})"},
        RecordCase{"roster_short_talent", RecordKind::RosterMember,
                   R"({"name":"A","class":"c","spec":"s","role":"dps","talents":[[1,2]]})", nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ReadRecordList, RefusedElementsAreLeftOutAndCounted) {
    // The first and the last element are accepted. The second lacks spell, the third has time
    // twice, and the fourth gives time as the string "4", which is not converted to a number.
    auto r = read_record_list(
        RecordKind::InterruptRecord,
        std::string_view(
            R"([{"time":1,"source":"a","spell":"x"},{"time":2,"source":"b"},{"time":3,"source":"c","spell":"y","time":4}, ["4","d",0,"z"], [5,"e",0,"w"]])"));
    EXPECT_EQ(r.rejected, 3u);
    // Refused elements do not make the list unreadable; that flag is kept for a text that cannot
    // be read as a list.
    EXPECT_FALSE(r.unreadable);
    // Counts the elements kept, not the five given: 5 - 3 = 2.
    EXPECT_EQ(r.count, 2u);
    // The kept elements stay in input order, and the one in array form is written as an object.
    // The first gets spell_id 0 by default, the last has it from its third item.
    EXPECT_EQ(r.text,
              R"([{"time":1,"source":"a","spell_id":0,"spell":"x"},{"time":5,"source":"e","spell_id":0,"spell":"w"}])");
}

TEST(ReadRecordList, NullAndUnreadableTexts) {
    // No text at all counts as an empty list and is not bad, unlike the JSON text "null" in the
    // loop below.
    EXPECT_EQ(read_record_list(RecordKind::BossKill, std::nullopt).text, "[]");
    EXPECT_FALSE(read_record_list(RecordKind::BossKill, std::nullopt).bad());
    // In order: JSON null, no JSON, a list followed by other text, an object instead of a list,
    // and a JSON string that merely contains the characters of a list.
    for (const char* t : {"null", "not json", "[] x", "{}", "\"[]\""}) {
        auto r = read_record_list(RecordKind::BossKill, std::string_view(t));
        EXPECT_TRUE(r.unreadable) << t;
        // The text is a valid empty list even after a failure, so a caller that uses it without
        // looking at the flag still has JSON.
        EXPECT_EQ(r.text, "[]") << t;
    }
    // Trailing white space is accepted here as it is for single records.
    EXPECT_FALSE(read_record_list(RecordKind::BossKill, std::string_view("[]\n ")).bad());
}

TEST(WriteCompact, EscapesOnlyWhatJsonRequires) {
    Json v = Json::object();
    v["name"] = "Zoë \"Z\"\n";
    EXPECT_EQ(write_compact(v), "{\"name\":\"Zoë \\\"Z\\\"\\n\"}");
    // An empty list gives no text, the counterpart of read_record_list, which turns no text into
    // "[]".
    EXPECT_EQ(list_column_text(Json::array()), std::nullopt);
    // The minimum of 100, 42 and 57, again placed in the middle so that neither end passes by
    // chance.
    EXPECT_EQ(lowest_hp(Json::parse(R"([{"t":1,"hp":100},{"t":2,"hp":42},{"t":3,"hp":57}])")), 42);
    // Without samples there is no lowest value; 0 would look like a real reading.
    EXPECT_EQ(lowest_hp(Json::array()), std::nullopt);
}

}  // namespace
}  // namespace korvalen::library
