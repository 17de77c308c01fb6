/*
 * Exercises a JSON reader and writer that is driven by compile-time descriptions of C++ types. The
 * small types below are described by specialising Record, Enum and TaggedUnion; from_text follows
 * those descriptions and yields either a value or an error text, and to_text, to_pretty and
 * to_value go the other way. Error texts are mostly compared whole, so their wording is part of
 * what is fixed here. Closed word lists at the end go through the same reader by way of Word.
 */
#include "util/strict_json.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace sj = korvalen::strict_json;
using sj::Need;

namespace {

// The member initialisers are the defaults for absent keys: reading {"id": 3} leaves enabled true
// and pct 0. Only id has to be present.
struct Slot {
    std::uint32_t id = 0;
    bool enabled = true;
    std::uint8_t pct = 0;
    std::optional<std::string> note;
    std::vector<std::int32_t> list;
};

// The numeric values never reach the JSON: a stage is read and written by its word, and the
// integer 0 is refused as a type error.
enum class Stage { Start = 1, Success };

struct Paint {
    std::uint8_t r = 0, g = 0, b = 0;
};
struct Blur {
    std::uint32_t radius = 8;
};
struct Plain {};
struct Shift {
    Stage stage = Stage::Success;
    std::optional<std::int32_t> offset;
};
// A type of its own rather than an alias, so that TaggedUnion can be specialised for it. The
// inherited constructors allow Fill(Paint{1, 2, 3}). The order of the alternatives fixes the
// index() values the tests compare: Paint 0, Blur 1, Plain 2, Shift 3.
struct Fill : std::variant<Paint, Blur, Plain, Shift> {
    using variant::variant;
};

}  // namespace

// The order of the fields carries meaning: it is the order in which keys are written and the
// position of each value in the array form, so [9, false] sets id and enabled. Moving a field
// changes both. The specialisations stand outside the unnamed namespace because a template can
// only be specialised in a namespace that encloses it.
template <>
struct sj::Record<Slot> {
    static constexpr std::string_view name = "Slot";
    static constexpr auto fields =
        std::make_tuple(field("id", &Slot::id, Need::Required), field("enabled", &Slot::enabled),
                        field("pct", &Slot::pct), field("note", &Slot::note), field("list", &Slot::list));
};
template <>
struct sj::Enum<Stage> {
    static constexpr std::string_view name = "Stage";
    static constexpr std::array values{std::pair{Stage::Start, std::string_view("start")},
                                       std::pair{Stage::Success, std::string_view("success")}};
};
template <>
struct sj::Record<Paint> {
    // Two names with different uses: name appears in error texts ("struct Paint"), while variant
    // is the value of the tag that selects this alternative in JSON.
    static constexpr std::string_view name = "Paint";
    static constexpr std::string_view variant = "color";
    static constexpr auto fields =
        std::make_tuple(field("r", &Paint::r, Need::Required), field("g", &Paint::g, Need::Required),
                        field("b", &Paint::b, Need::Required));
};
template <>
struct sj::Record<Blur> {
    static constexpr std::string_view name = "Blur";
    static constexpr std::string_view variant = "blur";
    static constexpr auto fields = std::make_tuple(field("radius", &Blur::radius));
};
template <>
struct sj::Record<Plain> {
    static constexpr std::string_view name = "Plain";
    static constexpr std::string_view variant = "default";
    static constexpr auto fields = std::tuple<>();
};
template <>
struct sj::Record<Shift> {
    static constexpr std::string_view name = "Shift";
    static constexpr std::string_view variant = "shift";
    // SkipIfNone leaves the key out when offset is empty. Slot's note has no such mark and is
    // written as null instead.
    static constexpr auto fields =
        std::make_tuple(field("stage", &Shift::stage), field("offset", &Shift::offset, Need::SkipIfNone));
};
template <>
struct sj::TaggedUnion<Fill> {
    // The tag key sits in the same object as the alternative's own fields, as in
    // {"type":"blur","radius":8}, not in a wrapper around them.
    static constexpr std::string_view name = "Fill";
    static constexpr std::string_view tag = "type";
};

namespace {

struct Refusal {
    const char* text;
    const char* error;
};

TEST(StrictJsonRecord, ReadsObjectAndArrayForms) {
    // The key "other" belongs to no field, so its whole nested value is skipped. The value 255 is
    // the largest that pct, a u8, can hold.
    auto a = sj::from_text<Slot>(R"({"id": 7, "pct": 255, "note": "x", "list": [-1, 2], "other": {"deep": [1]}})");
    ASSERT_TRUE(a.ok()) << a.error;
    EXPECT_EQ(a->id, 7u);
    EXPECT_TRUE(a->enabled);  // default kept
    EXPECT_EQ(a->pct, 255);
    EXPECT_EQ(a->note, "x");
    EXPECT_EQ(a->list, (std::vector<std::int32_t>{-1, 2}));

    // In the array form values go by position, and missing ones at the end keep their defaults as
    // long as the required fields are covered.
    auto b = sj::from_text<Slot>(R"([9, false])");
    ASSERT_TRUE(b.ok()) << b.error;
    EXPECT_EQ(b->id, 9u);
    EXPECT_FALSE(b->enabled);
    EXPECT_EQ(b->note, std::nullopt);

    auto c = sj::from_text<Slot>(R"({"id": 1, "note": null})");
    ASSERT_TRUE(c.ok());
    EXPECT_EQ(c->note, std::nullopt);

    auto ws = sj::from_text<Slot>(" \t\r\n{\"id\": 3}\n\t ");
    EXPECT_TRUE(ws.ok()) << ws.error;
}

TEST(StrictJsonRecord, RefusesEachRuleWithItsMessage) {
    // A number of the right kind but out of range is an "invalid value", one of the wrong kind an
    // "invalid type". A fraction or exponent makes a number floating point even when it is whole,
    // so 30.0 and 3e1 are refused for id, and the message shows both as 30.0. The empty array
    // fails because id is required, the last one because it has six values for five fields.
    const Refusal cases[] = {
        {R"({"enabled": true})", "missing field `id`"},
        {R"({"id": 1, "id": 1})", "duplicate field `id`"},
        {R"({"id": 1, "pct": 300})", "invalid value: integer `300`, expected u8"},
        {R"({"id": 1, "pct": -1})", "invalid value: integer `-1`, expected u8"},
        {R"({"id": 4294967296})", "invalid value: integer `4294967296`, expected u32"},
        {R"({"id": 1.5})", "invalid type: floating point `1.5`, expected u32"},
        {R"({"id": 30.0})", "invalid type: floating point `30.0`, expected u32"},
        {R"({"id": 3e1})", "invalid type: floating point `30.0`, expected u32"},
        {R"({"id": "5"})", "invalid type: string \"5\", expected u32"},
        {R"({"id": null})", "invalid type: null, expected u32"},
        {R"({"id": 1, "note": 5})", "invalid type: integer `5`, expected a string"},
        {R"({"id": 1, "enabled": null})", "invalid type: null, expected a boolean"},
        {R"({"id": 1, "list": {}})", "invalid type: map, expected a sequence"},
        {R"({"id": 1, "list": [2147483648]})", "invalid value: integer `2147483648`, expected i32"},
        {R"("text")", "invalid type: string \"text\", expected struct Slot"},
        {R"([])", "invalid length 0, expected struct Slot with 5 elements"},
        {R"([1, true, 0, null, [], 6])", "invalid length 6, expected struct Slot with 5 elements"},
    };
    for (const auto& c : cases) {
        auto r = sj::from_text<Slot>(c.text);
        EXPECT_FALSE(r.ok()) << c.text;
        EXPECT_EQ(r.error, c.error) << c.text;
    }
}

TEST(StrictJsonRecord, UnknownKeysAreSkippedEvenWhenRepeated) {
    // The duplicate check covers only keys that match a field. Keys are compared with their case,
    // so "ID" is just another unknown key and does not clash with "id".
    auto r = sj::from_text<Slot>(R"({"x": 1, "id": 2, "x": "again", "ID": "ignored"})");
    ASSERT_TRUE(r.ok()) << r.error;
    EXPECT_EQ(r->id, 2u);
}

TEST(StrictJsonDocument, RefusesTrailingTextAndBadSyntax) {
    for (const char* text : {R"({"id": 1} x)", R"({"id": 1}{})", R"({"id": 1)", "", R"({"id": 1,})", "\"\xff\""}) {
        auto r = sj::from_text<Slot>(text);
        EXPECT_FALSE(r.ok()) << text;
        EXPECT_FALSE(r.error.empty());
    }
    auto r = sj::from_text<Slot>(R"({"id": 1} x)");
    // Columns count from 1: {"id": 1} fills columns 1 to 9, the space is 10 and the stray x is 11.
    EXPECT_THAT(r.error, testing::HasSubstr("line 1, column 11"));
}

TEST(StrictJsonDocument, RefusesDeepNesting) {
    // The second bracket is already the wrong type for a list of integers, yet the depth error is
    // the one reported.
    std::string deep(200, '[');
    deep += std::string(200, ']');
    auto r = sj::from_text<std::vector<std::uint32_t>>(deep);
    EXPECT_EQ(r.error, "recursion limit exceeded");
}

TEST(StrictJsonWrite, AllKeysInDeclarationOrder) {
    Slot s;
    s.id = 5;
    s.list = {3, -4};
    // An empty note still appears as null, and pct appears although it holds its default, so a
    // reader of the text sees the full set of keys.
    EXPECT_EQ(sj::to_text(s), R"({"id":5,"enabled":true,"pct":0,"note":null,"list":[3,-4]})");
    EXPECT_EQ(sj::to_pretty(s),
              "{\n  \"id\": 5,\n  \"enabled\": true,\n  \"pct\": 0,\n  \"note\": null,\n  \"list\": [\n    3,\n    "
              "-4\n  ]\n}");
    // The value form orders members by the bytes of their keys.
    EXPECT_EQ(sj::to_value(s).dump(), R"({"enabled":true,"id":5,"list":[3,-4],"note":null,"pct":0})");
    Slot empty;
    EXPECT_THAT(sj::to_pretty(empty), testing::HasSubstr("\"list\": []"));
}

TEST(StrictJsonWrite, NonAsciiStaysUtf8AndBrokenBytesAreReplaced) {
    Slot s;
    s.note = "Grüße";
    EXPECT_THAT(sj::to_text(s), testing::HasSubstr("\"Grüße\""));
    // The string is joined from two parts because a hex escape takes in as many hex digits as
    // follow, and b is one. The lone byte 0xFF is written as U+FFFD, which is EF BF BD in UTF-8.
    s.note = std::string("a\xff") + "b";
    EXPECT_THAT(sj::to_text(s), testing::HasSubstr("\"a\xEF\xBF\xBD"
                                                   "b\""));
}

TEST(StrictJsonTaggedUnion, ReadsTagAnywhereAndArrayForm) {
    // The number beside each text is the expected alternative. The tag may come after the fields
    // it governs, so a reader cannot settle the type from the first key. In the array form the tag
    // comes first and the fields follow by position. A stage may also be a map with its word as
    // the single key and null or {} as the value.
    const std::pair<const char*, std::size_t> ok[] = {
        {R"({"type": "color", "r": 1, "g": 2, "b": 3})", 0},
        {R"({"r": 1, "g": 2, "type": "color", "b": 3})", 0},
        {R"({"r": 1, "g": 2, "b": 3, "type": "color", "radius": 5})", 0},
        {R"({"type": "blur"})", 1},
        {R"(["blur", 3])", 1},
        {R"(["default"])", 2},
        {R"({"type": "shift", "stage": {"start": null}})", 3},
        {R"({"type": "shift", "stage": {"start": {}}})", 3},
    };
    for (const auto& [text, index] : ok) {
        auto r = sj::from_text<Fill>(text);
        ASSERT_TRUE(r.ok()) << text << ": " << r.error;
        EXPECT_EQ(r->index(), index) << text;
    }
    auto shift = sj::from_text<Fill>(R"({"type": "shift", "stage": {"start": null}})");
    EXPECT_EQ(std::get<Shift>(*shift).stage, Stage::Start);
}

TEST(StrictJsonTaggedUnion, Refusals) {
    // In the array form the reported length includes the tag while the expected number counts only
    // fields: ["color", 1, 2] has length 3 and is still one short of Paint's three fields.
    // ["blur", 1, 2] also has length 3, but is one too many for Blur. Tag words are matched with
    // their case, hence the refusal of "Color".
    const Refusal cases[] = {
        {R"({"type": "Color", "r": 1, "g": 2, "b": 3})",
         "unknown variant `Color`, expected one of `color`, `blur`, `default`, `shift`"},
        {R"({"r": 1})", "missing field `type`"},
        {R"({"type": "blur", "type": "blur"})", "duplicate field `type`"},
        {R"({"type": 0})", "invalid type: integer `0`, expected variant identifier"},
        {R"({"type": "color", "r": 1, "g": 2})", "missing field `b`"},
        {R"([])", "missing field `type`"},
        {R"(["color", 1, 2])", "invalid length 3, expected struct Paint with 3 elements"},
        {R"(["blur", 1, 2])", "invalid length 3, expected struct Blur with 1 element"},
        {R"({"type": "shift", "stage": "applied"})", "unknown variant `applied`, expected `start` or `success`"},
        {R"({"type": "shift", "stage": {}})", "invalid value: map, expected map with a single key"},
        {R"({"type": "shift", "stage": {"start": null, "success": null}})",
         "invalid value: map, expected map with a single key"},
        {R"({"type": "shift", "stage": 0})", "invalid type: integer `0`, expected enum Stage"},
        {R"({"type": "shift", "stage": null})", "invalid type: null, expected enum Stage"},
        {R"({"type": "shift", "offset": 2147483648})", "invalid value: integer `2147483648`, expected i32"},
        {R"(null)", "invalid type: null, expected internally tagged enum Fill"},
    };
    for (const auto& c : cases) {
        auto r = sj::from_text<Fill>(c.text);
        EXPECT_FALSE(r.ok()) << c.text;
        EXPECT_EQ(r.error, c.error) << c.text;
    }
}

TEST(StrictJsonTaggedUnion, WritesTagFirstAndSkipsEmptyOffset) {
    EXPECT_EQ(sj::to_text(Fill(Paint{1, 2, 3})), R"({"type":"color","r":1,"g":2,"b":3})");
    EXPECT_EQ(sj::to_text(Fill(Plain{})), R"({"type":"default"})");
    // Shift's default stage, success, is written out, while the empty offset leaves no key behind.
    EXPECT_EQ(sj::to_text(Fill(Shift{})), R"({"type":"shift","stage":"success"})");
    EXPECT_EQ(sj::to_text(Fill(Shift{Stage::Start, -3})), R"({"type":"shift","stage":"start","offset":-3})");
}

TEST(StrictJsonMaps, IntegerKeysAreStrictAndLaterDuplicatesWin) {
    using M = std::unordered_map<std::uint32_t, std::string>;
    // Unlike a repeated field of a struct, a repeated map key is no error: "16" comes twice and
    // the second value, b, stays. The key 4294967295 is the largest a u32 can hold.
    auto r = sj::from_text<M>(R"({"16": "a", "0": "z", "16": "b", "4294967295": "max"})");
    ASSERT_TRUE(r.ok()) << r.error;
    EXPECT_EQ(r->at(16), "b");
    EXPECT_EQ(r->at(0), "z");
    EXPECT_EQ(r->at(4294967295u), "max");
    // A key must be the plain decimal form of a u32. Leading zeros, signs, spaces and fractions
    // are refused, and so are numbers that are too large, from 4294967296, one past the maximum,
    // to one that would not fit 64 bits either.
    for (const char* key :
         {"016", " 16", "16 ", "16.0", "-1", "+1", "abc", "", "4294967296", "99999999999999999999999"}) {
        std::string text = std::string("{\"") + key + "\": \"x\"}";
        EXPECT_FALSE(sj::from_text<M>(text).ok()) << key;
    }
    // Keys are ordered as numbers, 3 before 20; ordered as text, "20" would come first.
    EXPECT_EQ(sj::to_text(M{{20, "b"}, {3, "a"}}), R"({"3":"a","20":"b"})");
}

TEST(StrictJsonSets, RepeatsCollapseAndWriteSorted) {
    auto r = sj::from_text<std::unordered_set<std::uint32_t>>("[5, 1, 5, 3]");
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->size(), 3u);
    // An unordered set has no fixed iteration order, so the writer has to sort for the output to
    // be stable.
    EXPECT_EQ(sj::to_text(*r), "[1,3,5]");
}

TEST(StrictJsonFreeValue, KeepsAnyJson) {
    auto r = sj::from_text<std::optional<nlohmann::json>>(R"({"b": [1, 2.5, "x"], "a": null})");
    ASSERT_TRUE(r.ok());
    // A member that is null is kept, not dropped. The keys come out sorted because nlohmann::json
    // stores object members in key order by default.
    EXPECT_EQ(sj::to_text(*r), R"({"a":null,"b":[1,2.5,"x"]})");
}

TEST(StrictJsonUtf8, LossyReplacesBrokenSequences) {
    EXPECT_EQ(sj::utf8_lossy("ok"), "ok");
    EXPECT_EQ(sj::utf8_lossy("Grüße"), "Grüße");
    EXPECT_EQ(sj::utf8_lossy("a\xff"
                             "b"),
              "a\xEF\xBF\xBD"
              "b");
    // E2 82 is a valid start of a three-byte character, so the pair gets a single replacement.
    EXPECT_EQ(sj::utf8_lossy("\xE2\x82"), "\xEF\xBF\xBD");                              // cut short
    // ED may not be followed by A0 in UTF-8, so no valid start exists here and each of the three
    // bytes is replaced separately.
    EXPECT_EQ(sj::utf8_lossy("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");  // surrogate
}

}  // namespace

// ---- Closed vocabularies ----------------------------------------------------------------------

namespace {
// Without a fallback, unknown text is refused, and a default-constructed word is the first in the
// list, "start".
struct StrictWords {
    static constexpr std::string_view name = "Strict";
    static constexpr std::array<std::string_view, 3> words{"start", "running", "done"};
};
struct PeerWords {
    static constexpr std::string_view name = "Peer";
    static constexpr std::array<std::string_view, 3> words{"raid", "mplus", "other"};
    // An index into words, so 2 selects "other". It has to follow that word if the list is
    // reordered.
    static constexpr std::size_t fallback = 2;
};
using Strict = sj::Word<StrictWords>;
using Peer = sj::Word<PeerWords>;
}  // namespace

// A word travels as its text; a text that is no word refuses the value unless the vocabulary has
// a fallback (a peer's word it does not know yet), which is also the default.
TEST(StrictJsonWord, ReadsAndWritesTheWordsOfItsVocabularyOnly) {
    constexpr Strict running = "running";
    // Evaluated by the compiler, so building a word from a literal and comparing it must both stay
    // usable in constant expressions.
    static_assert(running == "running" && running != Strict("done"));
    EXPECT_EQ(sj::Codec<Strict>::write(running), "running");
    EXPECT_EQ(Strict{}.text(), "start");
    EXPECT_EQ(Peer{}.text(), "other");

    const struct {
        std::string json;
        std::optional<std::string> strict;  // none: refused
        std::string peer;
    } cases[] = {
        {R"("done")", "done", "other"},
        {R"("raid")", std::nullopt, "raid"},
        {R"("Raid")", std::nullopt, "other"},  // compared byte for byte
        {R"("")", std::nullopt, "other"},
    };
    for (const auto& c : cases) {
        const auto strict = sj::from_text<Strict>(c.json);
        EXPECT_EQ(strict.ok(), c.strict.has_value()) << c.json;
        if (strict.ok() && c.strict) {
            EXPECT_EQ(strict->text(), *c.strict);
        }
        if (!strict.ok()) {
            EXPECT_THAT(strict.error, ::testing::HasSubstr("unknown variant")) << c.json;
        }
        // The same text goes through both vocabularies: "done" is a word for Strict but unknown to
        // Peer, which reads it as "other" and reports success.
        const auto peer = sj::from_text<Peer>(c.json);
        ASSERT_TRUE(peer.ok()) << c.json;
        EXPECT_EQ(peer->text(), c.peer) << c.json;
    }
    // Not a text at all is refused either way.
    EXPECT_FALSE(sj::from_text<Peer>("5").ok());
    EXPECT_EQ(Strict::parse("done"), Strict("done"));
    // parse reports an unknown word as an empty optional, with no error text.
    EXPECT_EQ(Strict::parse("finished"), std::nullopt);
}
