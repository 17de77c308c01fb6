/*
 * Checks how the analysis records pass between JSON and their structs, and how a spec id maps to
 * class, spec and role. Reading is tested first with texts that must be taken or refused, then
 * writing, with a round trip through a list of deaths. A list can be read in two ways: the strict
 * reader fails as a whole on one bad element, the lenient one leaves that element out and logs it.
 * The tests share no state and need no log slices.
 */
#include "combatlog/post_process/records_json.hpp"
#include "combatlog/post_process/spec_table.hpp"
#include "util/log.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace korvalen::combatlog {
namespace {

// Reduces a strict parse to accepted or refused. Each instance has the same signature whatever T
// is, so the table below can hold readers of different record types as plain function pointers.
template <class T>
bool reads(std::string_view text) {
    return strict_json::from_text<T>(text).ok();
}

TEST(AnalysisRecords, DefaultsAndRefusals) {
    // The keys stand in another order than the struct's fields, and only the two required ones are
    // given. The rest must come out as zero, empty text and empty lists.
    auto d = strict_json::from_text<DeathRecord>(R"({"time":7,"name":"A"})");
    ASSERT_TRUE(d.ok()) << d.error;
    EXPECT_EQ(*d, (DeathRecord{"A", 7, 0, "", {}, {}}));
    struct Case {
        bool (*fn)(std::string_view);
        const char* text;
        bool ok;
    };
    // Numbers must fit their field: 4294967296 is 2^32, one past an unsigned 32-bit time,
    // 9223372036854775808 is 2^63, one past a signed 64-bit damage, and 256 is one past an 8-bit
    // hp_pct. 5.0 is refused for a whole number, and a negative amount or damage is allowed. The
    // array form goes by position: ["A",3] may stop after the required fields, a surplus element
    // is refused, and PvpInfo's nullable tail must be written out although the object form may
    // omit it.
    const Case cases[] = {
        {reads<DeathRecord>, R"({"name":"A"})", false},
        {reads<DeathRecord>, R"({"time":1})", false},
        {reads<DeathRecord>, R"({"name":"A","time":1,"time":1})", false},
        {reads<DeathRecord>, R"({"name":"A","time":null})", false},
        {reads<DeathRecord>, R"({"name":"A","time":5.0})", false},
        {reads<DeathRecord>, R"({"name":"A","time":-1})", false},
        {reads<DeathRecord>, R"({"name":"A","time":4294967296})", false},
        {reads<DeathRecord>, R"({"name":"A","time":"5"})", false},
        {reads<DeathRecord>, R"({"name":"A","time":1,"recap":null})", false},
        {reads<DeathRecord>, R"({"name":"A","time":1,"recap":[]})", true},
        {reads<DeathRecord>, R"(["A",3])", true},
        {reads<DeathRecord>, R"(["A"])", false},
        {reads<DeathRecord>, R"(["A",3,0,"",[],[],1])", false},
        {reads<DeathRecord>, R"({"name":"A","time":1,"defensives":[{"spell_id":1,"name":"x","kind":"own"}]})", false},
        {reads<InterruptRecord>, R"({"time":1,"source":"s","spell":"x"})", true},
        {reads<InterruptRecord>, R"({"time":1,"source":"s","spell_id":2})", false},
        {reads<MeterEvent>, R"({"t":1,"source":"s","kind":"dmg","amount":5})", true},
        {reads<MeterEvent>, R"({"t":1,"source":"s","amount":5})", false},
        {reads<RecapEntry>,
         R"({"spell":"s","source":"x","amount":-5,"kind":"dmg","overkill":true,"hp_pct":3,"secs_before":1})", true},
        {reads<RecapEntry>, R"({"spell":"s","source":"x","amount":1,"kind":"dmg","hp_pct":3,"secs_before":1})", false},
        {reads<RecapEntry>,
         R"({"spell":"s","source":"x","amount":1,"kind":"dmg","overkill":true,"hp_pct":256,"secs_before":1})", false},
        {reads<RosterMember>, R"({"name":"n","class":"c","spec":"s","role":"r"})", true},
        {reads<RosterMember>, R"({"name":"n","class":"c","spec":"s"})", false},
        {reads<RosterMember>, R"({"name":"n","class":"c","spec":"s","role":"r","faction":-1})", false},
        {reads<RosterMember>, R"({"name":"n","class":"c","spec":"s","role":"r","faction":1.5})", false},
        {reads<RosterMember>, R"({"name":"n","class":"c","spec":"s","role":"r","damage":-5})", true},
        {reads<RosterMember>, R"({"name":"n","class":"c","spec":"s","role":"r","damage":9223372036854775808})", false},
        {reads<RosterMember>, R"({"name":null,"class":"c","spec":"s","role":"r"})", false},
        {reads<RosterMember>, R"({"name":"n","class":"c","spec":"s","role":"r","talents":[[1,2,3]]})", true},
        {reads<RosterMember>, R"({"name":"n","class":"c","spec":"s","role":"r","talents":[[1,2]]})", false},
        {reads<RosterMember>, R"({"name":"n","class":"c","spec":"s","role":"r","talents":[[1,2,3,4]]})", false},
        {reads<RosterMember>, R"({"name":"n","class":"c","spec":"s","role":"r","talents":[1,2,3]})", false},
        {reads<RosterMember>, R"(["g","n",null,"c","s","r"])", true},
        {reads<RosterMember>, R"(["g","n",null,"c","s"])", false},
        {reads<RosterMember>, R"(["g","n",null,"c","s","r",0,0,0,0,0,0,0,0,[],1])", false},
        {reads<BossKill>, R"({"name":"b","time":3})", true},
        {reads<BossKill>, R"({"name":"b"})", false},
        {reads<BossKill>, R"([1,"b"])", false},
        {reads<BossKill>, R"([1,"b",3])", true},
        {reads<KeystoneInfo>, R"({"keystone_level":10,"affixes":[]})", true},
        {reads<KeystoneInfo>, R"({"keystone_level":10})", false},
        {reads<KeystoneInfo>, R"({"keystone_level":10,"affixes":[],"run_rio":1.0,"on_time_secs":2})", false},
        {reads<KeystoneInfo>, R"([10,[],1,null,null])", false},
        {reads<PvpInfo>, R"({"match_type":"2v2"})", true},
        {reads<PvpInfo>, R"(["2v2",null,null,null])", false},
        {reads<TimelineSpan>, R"({"kind":"phase","start":1,"end":2})", true},
        {reads<TimelineSpan>, R"({"kind":"phase","start":1})", false},
        {reads<TimelineSpan>, R"(["boss",1,"x",2,3])", true},
        {reads<TimelineSpan>, R"(["boss",1,"x",2,3,true,1])", false},
        {reads<HpSample>, R"({"t":1})", false},
        {reads<HpSample>, R"([1,50])", true},
    };
    // The text is printed on failure because the two compared values are only true or false and
    // would not show which row broke.
    for (const auto& c : cases) EXPECT_EQ(c.fn(c.text), c.ok) << c.text;
}

TEST(AnalysisRecords, TextAndValueForms) {
    // The name holds a non-ASCII letter and quotes: the letter must be written as it is, the
    // quotes escaped.
    DeathRecord d{"Zoë\"Q\"", 12, 1, "Nahkampf", {}, {}};
    d.recap.push_back(RecapEntry{1, "Nahkampf", 42, "Boss", 100, "dmg", true, false, 0, 0, 10, 2});
    std::string text = write_list(std::vector<DeathRecord>{d});
    // This proves compact output only because no value in the record contains a space; a spell
    // name of two words would break the check.
    EXPECT_EQ(text.find(' '), std::string::npos);
    EXPECT_NE(text.find(R"("name":"Zoë\"Q\"")"), std::string::npos) << text;
    EXPECT_EQ(text.find('\n'), std::string::npos);
    auto back = read_list<DeathRecord>(text);
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(back->at(0), d);

    // The value form gives its keys in alphabetical order, unlike the text form, which keeps the
    // field order, as the roster member below shows.
    auto v = strict_json::to_value(d);
    std::string keys;
    for (auto it = v.begin(); it != v.end(); ++it) keys += it.key() + ",";
    EXPECT_EQ(keys, "cause,cause_id,defensives,name,recap,time,");

    // An unset realm is written as null and zero totals are written too, so no key is left out.
    RosterMember m{"g", "n", std::nullopt, "mage", "Fire", "dps"};
    EXPECT_EQ(
        strict_json::to_text(m),
        R"({"guid":"g","name":"n","realm":null,"class":"mage","spec":"Fire","role":"dps","faction":0,"spec_id":0,"item_level":0,"damage":0,"healing":0,"absorb":0,"overheal":0,"overkill":0,"talents":[]})");
    // Each talent is a bare array of three numbers, the same shape the reader demands in the table
    // above.
    m.talents = {{1, 2, 3}, {4, 5, 6}};
    EXPECT_NE(strict_json::to_text(m).find(R"("talents":[[1,2,3],[4,5,6]])"), std::string::npos);

    // on_time_secs is a second input key for run_rio: 1500 is read into it and written back as
    // 1500.0 under run_rio alone. Giving both keys at once is refused in the table above.
    auto k = strict_json::from_text<KeystoneInfo>(R"({"keystone_level":10,"affixes":[9],"on_time_secs":1500})");
    ASSERT_TRUE(k.ok()) << k.error;
    EXPECT_EQ(strict_json::to_text(*k),
              R"({"keystone_level":10,"affixes":[9],"map_id":0,"duration_ms":null,"run_rio":1500.0,"total_rio":null})");
    // JSON has no NaN, so the writer must put null to keep the text readable.
    k->run_rio = std::nan("");
    EXPECT_NE(strict_json::to_text(*k).find(R"("run_rio":null)"), std::string::npos);

    auto pv = strict_json::to_value(PvpInfo{"2v2"});
    keys.clear();
    for (auto it = pv.begin(); it != pv.end(); ++it) keys += it.key() + ",";
    EXPECT_EQ(keys, "bracket,duration_secs,match_type,rating,winner,");
    EXPECT_EQ(strict_json::to_text(PvpInfo{"2v2"}),
              R"({"match_type":"2v2","bracket":null,"rating":null,"duration_secs":null,"winner":null})");
}

TEST(AnalysisRecords, LenientListDropsOnlyTheRefusedElement) {
    // The capture has to exist before the read, or the message about the dropped element would be
    // missed.
    log::Capture cap;
    // The second element lacks the required spell. It is reported as element 1 because the count
    // starts at 0, and its neighbours keep their order.
    auto list = read_list_lenient<InterruptRecord>(
        R"([{"time":1,"source":"a","spell":"x"},{"time":2,"source":"b"},{"time":3,"source":"c","spell":"z"}])",
        "interrupts_json");
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].source, "a");
    EXPECT_EQ(list[1].source, "c");
    EXPECT_TRUE(cap.contains("interrupts_json: element 1 dropped")) << (cap.lines().empty() ? "" : cap.lines()[0]);
    // The strict reader refuses the whole list.
    EXPECT_FALSE(read_list<InterruptRecord>(R"([{"time":1,"source":"a","spell":"x"},{"time":2}])").ok());
    // Text that is no JSON, or JSON that is no array, gives an empty list rather than an error.
    EXPECT_TRUE(read_list_lenient<InterruptRecord>("not json", "x").empty());
    EXPECT_TRUE(read_list_lenient<InterruptRecord>("{}", "x").empty());
}

TEST(SpecTable, Rows) {
    struct Case {
        std::uint32_t id;
        const char *cls, *spec, *role;
    };
    // Ids without a row, here 0 and 999, fall back to unknown with the role dps. Ids 66 and 73
    // share the spec name Protection, so the spec name alone does not identify a row and the class
    // key is compared too.
    const Case cases[] = {
        {0, "unknown", "Unknown", "dps"},        {1480, "dh", "Devourer", "dps"},
        {581, "dh", "Vengeance", "tank"},        {577, "dh", "Havoc", "dps"},
        {253, "hunter", "Beast Mastery", "dps"}, {66, "paladin", "Protection", "tank"},
        {73, "warrior", "Protection", "tank"},   {250, "dk", "Blood", "tank"},
        {270, "monk", "Mistweaver", "healer"},   {1468, "evoker", "Preservation", "healer"},
        {62, "mage", "Arcane", "dps"},           {999, "unknown", "Unknown", "dps"},
    };
    // EXPECT lets the loop go on after a mismatch, so one run reports every wrong row, each with
    // its id.
    for (const auto& c : cases) {
        auto s = spec_info(c.id);
        EXPECT_EQ(s.class_key, c.cls) << c.id;
        EXPECT_EQ(s.spec_name, c.spec) << c.id;
        EXPECT_EQ(s.role, c.role) << c.id;
    }
}

}  // namespace
}  // namespace korvalen::combatlog
