// Reading and writing the library's JSON columns.
//
// The analysis records are kept as JSON text (or `Json` values, key order preserved); the
// typed records belong to the analysis. Reading is one pass over the stored text without a
// value tree: the list of a large fight reads at the speed of the text. Each record kind has a reader that checks the
// stored form strictly and yields the record in its written form: every key in declaration order, defaults filled,
// unknown keys dropped. Readers accept an object (keys in any order, a key given twice refuses the record) or an array
// of the values in declaration order. Numbers are strict: u8/u32/u64 take only non-negative integer literals in range,
// i64 integer literals, f64 any number; null only where the field is optional.
//
// Lists are read leniently: an element the reader refuses is left out and counted, the rest is
// kept (callers log the count with the row id). A column text must be exactly one JSON value,
// surrounded at most by JSON white space; the literal null as the whole text is unreadable.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace korvalen::library {

using Json = nlohmann::ordered_json;

enum class RecordKind {
    DeathRecord = 1,
    RecapEntry,
    DefensiveState,
    InterruptRecord,
    MeterEvent,
    RosterMember,
    BossKill,
    HpSample,
    TimelineSpan,
    KeystoneInfo,
    PvpInfo,
    RecordingTech,
};

std::string_view record_kind_name(RecordKind kind);

// One record from a JSON value: the normalised record, or none when refused.
std::optional<Json> read_record(RecordKind kind, const Json& value);

struct ListRead {
    std::string text = "[]";   // the accepted elements, normalised, as compact JSON text
    std::size_t count = 0;     // elements accepted
    std::size_t rejected = 0;  // elements the reader refused
    bool unreadable = false;   // the text was not a JSON array at all
    bool bad() const { return rejected > 0 || unreadable; }
    Json value() const { return Json::parse(text); }
};

// JSON list rule, lenient form: NULL (none) gives an empty list.
ListRead read_record_list(RecordKind kind, std::optional<std::string_view> text);

struct RecordRead {
    std::optional<std::string> text;  // the normalised record as compact JSON text
    bool unreadable = false;          // a text was stored but could not be read
    std::optional<Json> value() const {
        if (!text) return std::nullopt;
        return Json::parse(*text);
    }
};

// JSON record rule: NULL gives none; unreadable text gives none with `unreadable` set.
RecordRead read_record_text(RecordKind kind, std::optional<std::string_view> text);

// Compact JSON text (no blanks); invalid UTF-8 in strings is replaced, never thrown.
std::string write_compact(const Json& value);

// JSON write rule for lists: an empty list (or a non-array) is stored as NULL.
std::optional<std::string> list_column_text(const Json& list);

// Smallest "hp" of a list of HpSample values; none when the list has no sample.
std::optional<std::int64_t> lowest_hp(const Json& samples);

}  // namespace korvalen::library
