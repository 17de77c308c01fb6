/*
 * Turns JSON column text into checked records in one normal form, and JSON values back into
 * compact text. A table of schemas gives each record kind its fields in order, and the readers
 * walk that table instead of having code for each kind. Text is parsed first, with repeated keys
 * marked; each record is then taken either as an object or as a positional array, its values
 * checked by type and its gaps filled from defaults. Lists inside a record go back through the
 * same reader. Malformed input comes back as empty results, flags and counts, not as parse
 * exceptions.
 */
#include "library/db/json_records.hpp"

#include <array>
#include <limits>
#include <vector>

namespace korvalen::library {

namespace {

// The shape a value must have, tested in read_value. ListTriples is an array whose elements are
// arrays of exactly three U32 numbers.
enum class T { Text, Bool, U8, U32, U64, I64, F64, ListU32, ListTriples, List, Record };

struct Field {
    const char* key;
    T type;
    bool required;      // missing key refuses the record
    bool nullable;      // null accepted (read as none, written as null)
    Json def;           // default when missing and not required (null for optional fields)
    RecordKind sub = RecordKind::DeathRecord;  // element kind of List
    const char* alias = nullptr;               // second accepted key
};

// The order of `fields` is also the order of values in the array form: a field inserted in the
// middle shifts the meaning of existing arrays, while one added at the end with a default still
// lets shorter arrays be read. Required fields must sit below `min_array`, because read_record
// checks an array's length and never looks at `required` there.
struct Schema {
    std::vector<Field> fields;
    std::size_t min_array;  // fewest values of the array form
};

Field req(const char* k, T t) { return Field{k, t, true, false, Json()}; }
// Only a missing key falls back to `d`; a key present with null is refused. With opt, both cases
// end as null.
Field def(const char* k, T t, Json d) { return Field{k, t, false, false, std::move(d)}; }
Field opt(const char* k, T t, const char* alias = nullptr) {
    Field f{k, t, false, true, Json()};
    f.alias = alias;
    return f;
}
Field list(const char* k, RecordKind sub) {
    Field f{k, T::List, false, false, Json::array()};
    f.sub = sub;
    return f;
}

// The table is built once, on first use, and the returned reference stays valid afterwards. Kinds
// count from 1, so kind 1 sits at index 0 and the twelve kinds fill the array. Neither lookup
// checks bounds: a new kind needs a larger array as well as its own entry.
const Schema& schema(RecordKind kind) {
    static const std::array<Schema, 12> schemas = [] {
        std::array<Schema, 12> s;
        auto at = [&](RecordKind k) -> Schema& { return s[static_cast<int>(k) - 1]; };
        // The shortest array form, ["Ann", 95], gives name "Ann", time 95, cause_id 0, an empty
        // cause and two empty lists.
        at(RecordKind::DeathRecord) = {{req("name", T::Text), req("time", T::U32), def("cause_id", T::U32, 0),
                                        def("cause", T::Text, ""), list("recap", RecordKind::RecapEntry),
                                        list("defensives", RecordKind::DefensiveState)},
                                       2};
        // The minimum equals the field count, so an array must give all twelve values, although an
        // object may leave out spell_id and the other fields with defaults.
        at(RecordKind::RecapEntry) = {{def("spell_id", T::U32, 0), req("spell", T::Text), def("source_id", T::U32, 0),
                                       req("source", T::Text), req("amount", T::I64), req("kind", T::Text),
                                       req("overkill", T::Bool), def("periodic", T::Bool, false),
                                       req("hp_pct", T::U8), def("hp", T::I64, 0), def("max_hp", T::I64, 0),
                                       req("secs_before", T::U32)},
                                      12};
        at(RecordKind::DefensiveState) = {{req("spell_id", T::U32), req("name", T::Text), req("kind", T::Text),
                                           req("status", T::Text), opt("secs_ago", T::U32), opt("caster", T::Text),
                                           def("requires_warlock", T::Bool, false), def("duration_secs", T::U32, 0),
                                           def("charges_total", T::U8, 1), def("charges_available", T::U8, 0)},
                                          4};
        at(RecordKind::InterruptRecord) = {{req("time", T::U32), req("source", T::Text), def("spell_id", T::U32, 0),
                                            req("spell", T::Text)},
                                           4};
        at(RecordKind::MeterEvent) = {{req("t", T::U32), req("source", T::Text), def("target", T::U32, 0),
                                       def("spell_id", T::U32, 0), req("kind", T::Text), req("amount", T::I64)},
                                      6};
        at(RecordKind::RosterMember) = {{def("guid", T::Text, ""), req("name", T::Text), opt("realm", T::Text),
                                         req("class", T::Text), req("spec", T::Text), req("role", T::Text),
                                         def("faction", T::U32, 0), def("spec_id", T::U32, 0),
                                         def("item_level", T::U32, 0), def("damage", T::I64, 0),
                                         def("healing", T::I64, 0), def("absorb", T::I64, 0),
                                         def("overheal", T::I64, 0), def("overkill", T::I64, 0),
                                         def("talents", T::ListTriples, Json::array())},
                                        6};
        at(RecordKind::BossKill) = {{def("encounter_id", T::U32, 0), req("name", T::Text), req("time", T::U32)}, 3};
        at(RecordKind::HpSample) = {{req("t", T::U32), req("hp", T::U8)}, 2};
        at(RecordKind::TimelineSpan) = {{req("kind", T::Text), def("id", T::U32, 0), def("name", T::Text, ""),
                                         req("start", T::U32), req("end", T::U32), def("ok", T::Bool, false)},
                                        5};
        // An object holding "on_time_secs": 12.5 is read as "run_rio": 12.5. The array form has no
        // names and needs all six positions, with null where an optional value is absent.
        at(RecordKind::KeystoneInfo) = {{req("keystone_level", T::U32), req("affixes", T::ListU32),
                                         def("map_id", T::U32, 0), opt("duration_ms", T::U64),
                                         opt("run_rio", T::F64, "on_time_secs"),
                                         opt("total_rio", T::F64, "time_limit_secs")},
                                        6};
        at(RecordKind::PvpInfo) = {{req("match_type", T::Text), opt("bracket", T::Text), opt("rating", T::U32),
                                    opt("duration_secs", T::U32), opt("winner", T::U32)},
                                   5};
        at(RecordKind::RecordingTech) = {{req("fps", T::U32), req("width", T::U32), req("height", T::U32),
                                          req("encoder", T::Text), req("path", T::Text), req("vfr", T::Bool),
                                          req("quality", T::Text), req("app_version", T::Text),
                                          opt("first_frame_epoch_ms", T::I64)},
                                         8};
        return s;
    }();
    return schemas[static_cast<int>(kind) - 1];
}

// The parser stores non-negative integers as unsigned, so 7 passes while -7 and 7.0 fail. A Json
// built from a signed int fails too, even when positive; the schema defaults, such as 0, are of
// that kind and are copied in without this check.
bool is_u(const Json& v, std::uint64_t max) {
    return v.is_number_unsigned() && v.get<std::uint64_t>() <= max;
}

// Checks one value against a field type; writes the normalised value into `out`.
bool read_value(const Field& f, const Json& v, Json& out) {
    // Null is settled before the type, so the cases below never see it.
    if (v.is_null()) {
        if (!f.nullable) return false;
        out = nullptr;
        return true;
    }
    switch (f.type) {
    case T::Text:
        if (!v.is_string()) return false;
        out = v;
        return true;
    case T::Bool:
        if (!v.is_boolean()) return false;
        out = v;
        return true;
    case T::U8:
        if (!is_u(v, 255)) return false;
        out = v;
        return true;
    case T::U32:
        if (!is_u(v, 0xFFFFFFFFull)) return false;
        out = v;
        return true;
    case T::U64:
        if (!v.is_number_unsigned()) return false;
        out = v;
        return true;
    case T::I64:
        // Unsigned values need their own limit: 9223372036854775807 is accepted and one more is
        // refused, as it would not fit a signed 64-bit integer.
        if (v.is_number_unsigned()) {
            if (v.get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
                return false;
        } else if (!v.is_number_integer()) {
            return false;
        }
        out = v;
        return true;
    case T::F64:
        // Integers are accepted and stay integers, so 3 is written back as 3 and not as 3.0.
        if (!v.is_number()) return false;
        out = v;
        return true;
    case T::ListU32:
        if (!v.is_array()) return false;
        for (const auto& e : v)
            if (!is_u(e, 0xFFFFFFFFull)) return false;
        out = v;
        return true;
    case T::ListTriples:
        if (!v.is_array()) return false;
        for (const auto& e : v) {
            if (!e.is_array() || e.size() != 3) return false;
            for (const auto& n : e)
                if (!is_u(n, 0xFFFFFFFFull)) return false;
        }
        out = v;
        return true;
    case T::List: {
        if (!v.is_array()) return false;
        // The list is rebuilt from the normalised elements instead of copied, so elements given as
        // arrays come out as objects.
        Json arr = Json::array();
        for (const auto& e : v) {
            auto r = read_record(f.sub, e);
            if (!r) return false;  // a refused element refuses the record that holds it
            arr.push_back(std::move(*r));
        }
        out = std::move(arr);
        return true;
    }
    case T::Record:
        return false;
    }
    return false;
}

// Parser callback state: one set of seen keys per open object; a repeated key marks the
// object, and at its end the object is replaced by a binary value that no reader accepts.
struct DupCheck {
    // The last entry of both vectors belongs to the innermost open object, so the same key in a
    // parent and its child is no repeat.
    std::vector<std::vector<std::string>> seen;
    std::vector<bool> dup;
    bool operator()(int depth, Json::parse_event_t ev, Json& parsed) {
        switch (ev) {
        case Json::parse_event_t::object_start:
            seen.emplace_back();
            dup.push_back(false);
            break;
        case Json::parse_event_t::key: {
            auto& keys = seen.back();
            const auto& k = parsed.get_ref<const std::string&>();
            for (const auto& s : keys)
                if (s == k) dup.back() = true;
            keys.push_back(k);
            break;
        }
        case Json::parse_event_t::object_end:
            if (dup.back()) parsed = Json::binary({});
            seen.pop_back();
            dup.pop_back();
            break;
        default:
            break;
        }
        return true;
    }
};

}  // namespace

std::string_view record_kind_name(RecordKind kind) {
    switch (kind) {
    case RecordKind::DeathRecord: return "DeathRecord";
    case RecordKind::RecapEntry: return "RecapEntry";
    case RecordKind::DefensiveState: return "DefensiveState";
    case RecordKind::InterruptRecord: return "InterruptRecord";
    case RecordKind::MeterEvent: return "MeterEvent";
    case RecordKind::RosterMember: return "RosterMember";
    case RecordKind::BossKill: return "BossKill";
    case RecordKind::HpSample: return "HpSample";
    case RecordKind::TimelineSpan: return "TimelineSpan";
    case RecordKind::KeystoneInfo: return "KeystoneInfo";
    case RecordKind::PvpInfo: return "PvpInfo";
    case RecordKind::RecordingTech: return "RecordingTech";
    }
    return "?";
}

std::optional<Json> parse_column_text(std::string_view text) {
    // Fast path: objects without repeated keys are the rule; only text that holds an object
    // needs the key check.
    try {
        Json v;
        // A brace inside a string merely takes the slower path; the result is the same.
        if (text.find('{') == std::string_view::npos) {
            v = Json::parse(text.begin(), text.end());
        } else {
            DupCheck check;
            v = Json::parse(text.begin(), text.end(), std::ref(check));
        }
        // The text `null` counts as no value, so the callers report it as unreadable.
        if (v.is_null() || v.is_discarded()) return std::nullopt;
        return v;
    } catch (const Json::exception&) {
        return std::nullopt;
    }
}

// Both forms yield an object with every schema field present under its main key. Members the
// schema doesn't know are dropped without refusing the record.
std::optional<Json> read_record(RecordKind kind, const Json& value) {
    const Schema& s = schema(kind);
    Json out = Json::object();
    if (value.is_object()) {
        // Objects are small: look each field up (with its alias) in the given members.
        for (const Field& f : s.fields) {
            auto it = value.find(f.key);
            auto alias = f.alias ? value.find(f.alias) : value.end();
            if (it != value.end() && alias != value.end()) return std::nullopt;  // both spellings: a repeat
            // May still be the end iterator, when neither spelling was given; the default or the
            // refusal below handles that.
            if (it == value.end()) it = alias;
            Json v;
            if (it == value.end()) {
                if (f.required) return std::nullopt;
                v = f.def;
            } else if (!read_value(f, *it, v)) {
                return std::nullopt;
            }
            out.emplace(f.key, std::move(v));
        }
        return out;
    }
    if (value.is_array()) {
        if (value.size() < s.min_array || value.size() > s.fields.size()) return std::nullopt;
        // Runs over the fields, not the values, so positions past the end of a short array get
        // their defaults. A TimelineSpan of five values gets "ok" false at index 5.
        for (std::size_t i = 0; i < s.fields.size(); ++i) {
            const Field& f = s.fields[i];
            Json v;
            if (i >= value.size()) v = f.def;
            else if (!read_value(f, value[i], v)) return std::nullopt;
            out.emplace(f.key, std::move(v));
        }
        return out;
    }
    return std::nullopt;
}

// No text at all is an empty list, not an error. Text that isn't a JSON array sets `unreadable`,
// while a bad element only raises `rejected`: one good and one bad element give a list of one and
// a count of 1.
ListRead read_record_list(RecordKind kind, std::optional<std::string_view> text) {
    ListRead r;
    if (!text) return r;
    auto parsed = parse_column_text(*text);
    if (!parsed || !parsed->is_array()) {
        r.unreadable = true;
        return r;
    }
    // get_ref throws unless `r.list` already holds an array, so ListRead must start with one.
    r.list.get_ref<Json::array_t&>().reserve(parsed->size());
    for (auto& e : *parsed) {
        auto rec = read_record(kind, e);
        if (rec) r.list.push_back(std::move(*rec));
        else ++r.rejected;
    }
    return r;
}

// Without text, the record is empty and `unreadable` stays unset; with text, an empty record means
// that parsing or the schema refused it.
RecordRead read_record_text(RecordKind kind, std::optional<std::string_view> text) {
    RecordRead r;
    if (!text) return r;
    auto parsed = parse_column_text(*text);
    if (parsed) r.record = read_record(kind, *parsed);
    r.unreadable = !r.record.has_value();
    return r;
}

// Invalid UTF-8 is written as the replacement character, where the default handler would throw.
// Valid non-ASCII text stays unescaped.
std::string write_compact(const Json& value) {
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// An empty list becomes no text, which read_record_list reads back as an empty list.
std::optional<std::string> list_column_text(const Json& list) {
    if (!list.is_array() || list.empty()) return std::nullopt;
    return write_compact(list);
}

// Expects samples as read_record returns them: elements still in array form, such as [5, 80], are
// skipped. Readings of 80, 35 and 60 give 35, and nothing usable gives no value, which keeps it
// distinct from a lowest reading of 0.
std::optional<std::int64_t> lowest_hp(const Json& samples) {
    std::optional<std::int64_t> low;
    if (!samples.is_array()) return low;
    for (const auto& s : samples) {
        if (!s.is_object()) continue;
        auto it = s.find("hp");
        if (it == s.end() || !it->is_number_integer()) continue;
        auto v = it->get<std::int64_t>();
        if (!low || v < *low) low = v;
    }
    return low;
}

}  // namespace korvalen::library
