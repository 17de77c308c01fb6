// Strict JSON forms of the analysis records, and list helpers for the library's JSON columns.
//
//   write_list(list)            compact text of a list (the column form); cannot fail
//   to_value(list)              value form (members in byte order of their keys) for uploads
//   read_list<T>(text)          strict: one refused element refuses the list
//   read_list_lenient<T>(text)  for stored columns: a refused element is dropped and logged at
//                               WARN, the others are kept; text that is no JSON array gives []
// Include only where records are read or written: it pulls in the JSON library.
#pragma once

#include "combatlog/defensives/records_json.hpp"
#include "combatlog/post_process/records.hpp"
#include "util/log.hpp"
#include "util/strict_json.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace korvalen::strict_json {

// A talent travels as a bare array of three numbers. This specialization stands ahead of the
// record tables because RosterMember holds a list of these triples, and C++ requires a
// specialization to be declared before the first use that would instantiate it.
template <>
struct Codec<combatlog::TalentTriple> {
    static std::string expected() { return "an array of three u32"; }
    static combatlog::TalentTriple read(const Value& v) {
        if (!v.is_array()) fail_invalid_type(v, expected());
        // The length must be exactly three: the loop below indexes items 0 to 2, so a shorter
        // array would be read past its end and a longer one would lose values silently. The fail
        // helpers therefore must not return.
        if (v.items().size() != 3) detail::fail_length(v.items().size(), "an array of length 3");
        combatlog::TalentTriple t{};
        for (std::size_t i = 0; i < 3; ++i) t[i] = Codec<std::uint32_t>::read(v.items()[i]);
        return t;
    }
    // The braces build a JSON array here, because the three elements are plain numbers and not key
    // and value pairs.
    static nlohmann::ordered_json write(const combatlog::TalentTriple& t) { return {t[0], t[1], t[2]}; }
};

// Defines the field table of one record type. R is an alias so that the field lists can write
// &R::member whatever the type, #T turns the type's name into the text used in messages, and the
// variadic part lets the list contain commas. The order of the fields is the order in which the
// keys are written, so it has to follow the members of the struct.
#define KORVALEN_RECORD(T, ...)                                      \
    template <>                                                      \
    struct Record<combatlog::T> {                                    \
        using R = combatlog::T;                                      \
        static constexpr std::string_view name = #T;                 \
        static constexpr auto fields = std::make_tuple(__VA_ARGS__); \
    }

// The kind field goes through WordText, which ties the plain text member to its vocabulary without
// turning it into an enum.
KORVALEN_RECORD(RecapEntry, field("spell_id", &R::spell_id), field("spell", &R::spell, Need::Required),
                field("source_id", &R::source_id), field("source", &R::source, Need::Required),
                field("amount", &R::amount, Need::Required),
                field<WordText<combatlog::AmountKindWords>>("kind", &R::kind, Need::Required),
                field("overkill", &R::overkill, Need::Required), field("periodic", &R::periodic),
                field("hp_pct", &R::hp_pct, Need::Required), field("hp", &R::hp), field("max_hp", &R::max_hp),
                field("secs_before", &R::secs_before, Need::Required));
// The recap is read through the RecapEntry table above, and the defensives through the defensives
// records header included at the top.
KORVALEN_RECORD(DeathRecord, field("name", &R::name, Need::Required), field("time", &R::time, Need::Required),
                field("cause_id", &R::cause_id), field("cause", &R::cause), field("recap", &R::recap),
                field("defensives", &R::defensives));
KORVALEN_RECORD(InterruptRecord, field("time", &R::time, Need::Required), field("source", &R::source, Need::Required),
                field("spell_id", &R::spell_id), field("spell", &R::spell, Need::Required));
KORVALEN_RECORD(MeterEvent, field("t", &R::t, Need::Required), field("source", &R::source, Need::Required),
                field("target", &R::target), field("spell_id", &R::spell_id),
                field<WordText<combatlog::AmountKindWords>>("kind", &R::kind, Need::Required),
                field("amount", &R::amount, Need::Required));
// The key is "class" while the member is class_key, since class is a reserved word in C++. The
// order matters to the array form as well: role is the sixth field and the last required one,
// which is where the minimum length in the codec below comes from.
KORVALEN_RECORD(RosterMember, field("guid", &R::guid), field("name", &R::name, Need::Required),
                field("realm", &R::realm), field("class", &R::class_key, Need::Required),
                field("spec", &R::spec, Need::Required), field("role", &R::role, Need::Required),
                field("faction", &R::faction), field("spec_id", &R::spec_id), field("item_level", &R::item_level),
                field("damage", &R::damage), field("healing", &R::healing), field("absorb", &R::absorb),
                field("overheal", &R::overheal), field("overkill", &R::overkill), field("talents", &R::talents));
KORVALEN_RECORD(BossKill, field("encounter_id", &R::encounter_id), field("name", &R::name, Need::Required),
                field("time", &R::time, Need::Required));
KORVALEN_RECORD(KeystoneInfo, field("keystone_level", &R::keystone_level, Need::Required),
                field("affixes", &R::affixes, Need::Required), field("map_id", &R::map_id),
                field("duration_ms", &R::duration_ms), field("run_rio", &R::run_rio),
                field("total_rio", &R::total_rio));
KORVALEN_RECORD(PvpInfo, field("match_type", &R::match_type, Need::Required), field("bracket", &R::bracket),
                field("rating", &R::rating), field("duration_secs", &R::duration_secs), field("winner", &R::winner));
KORVALEN_RECORD(TimelineSpan, field<WordText<combatlog::SpanKindWords>>("kind", &R::kind, Need::Required),
                field("id", &R::id), field("name", &R::name), field("start", &R::start, Need::Required),
                field("end", &R::end, Need::Required), field("ok", &R::ok));
KORVALEN_RECORD(HpSample, field("t", &R::t, Need::Required), field("hp", &R::hp, Need::Required));

#undef KORVALEN_RECORD

// Unlike the exact-length records further down, a roster member in array form may stop early, as
// long as the required fields are there.
template <>
struct Codec<combatlog::RosterMember> {
    using T = combatlog::RosterMember;
    static std::string expected() { return "struct RosterMember"; }
    static T read(const Value& v) {
        if (v.is_object()) return detail::read_record_members<T>(v.members());
        if (!v.is_array()) fail_invalid_type(v, expected());
        // Six items reach from guid to role, the last required field. An array of five ends at
        // spec and is refused. If a required field is added or moved behind role, this number must
        // change with it.
        if (v.items().size() < 6) detail::fail_length(v.items().size(), detail::struct_expectation<T>());
        return detail::read_record_items<T>(v.items(), 0, detail::struct_expectation<T>());
    }
    static nlohmann::ordered_json write(const T& t) {
        auto out = nlohmann::ordered_json::object();
        detail::write_record_members(t, out);
        return out;
    }
};

// BossKill, KeystoneInfo and PvpInfo arrays must hold every value.
template <class T>
struct ExactArrayCodec {
    // Built from the record's name, for example "struct BossKill".
    static std::string expected() { return "struct " + std::string(Record<T>::name); }
    static T read_object(const Value& v) { return detail::read_record_members<T>(v.members()); }
    static T read(const Value& v) {
        if (v.is_object()) return read_object(v);
        if (!v.is_array()) fail_invalid_type(v, expected());
        // The expected length follows the field table: 3 for BossKill, 5 for PvpInfo, 6 for
        // KeystoneInfo. Adding a field to a table therefore makes arrays of the earlier length
        // refused, while the object form is not bound by this check.
        if (v.items().size() != detail::field_count<T>())
            detail::fail_length(v.items().size(), detail::struct_expectation<T>());
        return detail::read_record_items<T>(v.items(), 0, detail::struct_expectation<T>());
    }
    static nlohmann::ordered_json write(const T& t) {
        // An ordered object keeps the insertion order, so the keys come out in the order of the
        // field table and not sorted.
        auto out = nlohmann::ordered_json::object();
        detail::write_record_members(t, out);
        return out;
    }
};

template <>
struct Codec<combatlog::BossKill> : ExactArrayCodec<combatlog::BossKill> {};
template <>
struct Codec<combatlog::PvpInfo> : ExactArrayCodec<combatlog::PvpInfo> {};

// KeystoneInfo also reads "run_rio" under "on_time_secs" and "total_rio" under "time_limit_secs".
template <>
struct Codec<combatlog::KeystoneInfo> : ExactArrayCodec<combatlog::KeystoneInfo> {
    // Hides the base class's read, which is not virtual; it is chosen because callers name
    // Codec<KeystoneInfo> directly. Arrays have no keys to rename and go straight to the base.
    static combatlog::KeystoneInfo read(const Value& v) {
        if (!v.is_object()) return ExactArrayCodec::read(v);
        // The parsed value is const, so the keys are renamed in a local copy.
        std::vector<Value::Member> members = v.members();
        for (auto& [key, value] : members) {
            // Only the key changes; the value and its position stay. There is no check for a key
            // that is already present, so an object holding both "on_time_secs" and "run_rio"
            // reaches the reader with "run_rio" twice.
            if (key == "on_time_secs")
                key = "run_rio";
            else if (key == "time_limit_secs")
                key = "total_rio";
        }
        return detail::read_record_members<combatlog::KeystoneInfo>(members);
    }
};

}  // namespace korvalen::strict_json

namespace korvalen::combatlog {

template <class T>
std::string write_list(const std::vector<T>& list) {
    return strict_json::to_text(list);
}

// A refusal comes back inside the ReadResult, so the caller has to look at it before using the
// list.
template <class T>
strict_json::ReadResult<std::vector<T>> read_list(std::string_view text) {
    return strict_json::from_text<std::vector<T>>(text);
}

// Reads a stored list element by element: refused elements are dropped (each logged at WARN
// with its position and the reader's reason), the rest kept in order. Unreadable text or a value
// that is not an array gives an empty list (logged at WARN).
template <class T>
std::vector<T> read_list_lenient(std::string_view text, std::string_view what) {
    std::vector<T> out;
    constexpr log::ModuleLogger<"korvalen::combatlog::records"> lg;
    // Declared outside the try block because the loop below still needs the parsed document.
    strict_json::Value doc;
    try {
        doc = strict_json::parse(text);
    } catch (const std::exception& e) {
        lg()->warn("{}: unreadable stored list, read as empty: {}", what, e.what());
        return out;
    }
    if (!doc.is_array()) {
        lg()->warn("{}: stored value is not a list, read as empty", what);
        return out;
    }
    // The full element count is an upper bound, as refused elements leave the result shorter.
    out.reserve(doc.items().size());
    std::size_t index = 0;
    for (const auto& item : doc.items()) {
        // The try block sits inside the loop so that a refusal costs one element only. With four
        // elements of which the second is refused, the log names element 1 and the result holds
        // the first, third and fourth.
        try {
            out.push_back(strict_json::read<T>(item));
        } catch (const std::exception& e) {
            lg()->warn("{}: element {} dropped: {}", what, index, e.what());
        }
        // Counted outside the try block, so refused elements count too and the logged position is
        // the zero-based place in the stored list, not in the result.
        ++index;
    }
    return out;
}

}  // namespace korvalen::combatlog
