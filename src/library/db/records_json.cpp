/*
 * Reads the JSON text of analysis records by one field table per record kind and gives back a
 * normalised text; smaller helpers write JSON values out again. read_record_text and
 * read_record_list set a Reader on the text, whose record, value and list methods call each other
 * down the nesting and append what they accept. A record collects its values in a scratch string
 * chosen by depth, then writes them in schema order with defaults in the gaps. Schemas and default
 * texts are built on first use; the scratch pools are per thread.
 */
#include "library/db/records_json.hpp"

#include "util/utf8.hpp"

#include <array>
#include <cstring>
#include <limits>
#include <vector>

namespace korvalen::library {

namespace {

// Chooses how value() checks and copies a field. U8 to I64 share one integer check with different
// bounds, ListU32 is a flat array of numbers, ListTriples an array of three-number arrays such as
// [[1,2,3],[4,5,6]], and List holds records of the kind in Field::sub.
enum class T { Text, Bool, U8, U32, U64, I64, F64, ListU32, ListTriples, List, Record };

// Absence and null are decided separately: a missing key falls back to def unless required is set,
// while a null that is present passes only with nullable. A field made by def() may therefore be
// left out but not be null.
struct Field {
    const char* key;
    T type;
    bool required;                             // missing key refuses the record
    bool nullable;                             // null accepted (read as none, written as null)
    Json def;                                  // default when missing and not required (null for optional fields)
    RecordKind sub = RecordKind::DeathRecord;  // element kind of List
    // Both spellings lead to the same field, so a record that carries both is refused as a
    // duplicate; the output uses key alone.
    const char* alias = nullptr;               // second accepted key
};

// The order of fields is part of the storage format: it fixes the position of each value in the
// array form and the key order of the output. Moving or inserting a field changes what stored
// arrays mean. A field added at the end that is not required still lets shorter arrays read,
// provided min_array stays. Reader::record has room for 16 fields.
struct Schema {
    std::vector<Field> fields;
    // Defaulted fields before this point must be given too: an InterruptRecord array needs all 4
    // values although spell_id has a default, while a DeathRecord array may stop after name and
    // time.
    std::size_t min_array;                        // fewest values of the array form
    // The views point at string literals, so they stay valid when a Schema is copied or moved. An
    // empty alias means none.
    std::vector<std::string_view> keys, aliases;  // filled once from fields
    // Keys go in unescaped, so a key in the table must not contain characters that JSON would
    // escape.
    std::vector<std::string> prefixes;            // "\"key\":" per field
};

Field req(const char* k, T t) { return Field{k, t, true, false, Json()}; }
Field def(const char* k, T t, Json d) { return Field{k, t, false, false, std::move(d)}; }
// Absent and null come out the same for these fields: both are written as null.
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

// The table is built on the first call; initialising a local static is thread-safe. A new kind
// needs an enumerator, an entry here, and the 12 raised both here and in default_text, where it is
// also the loop bound.
const Schema& schema(RecordKind kind) {
    static const std::array<Schema, 12> schemas = [] {
        std::array<Schema, 12> s;
        // Enumerators start at 1 and slots at 0: DeathRecord (1) goes to slot 0, RecordingTech
        // (12) to slot 11.
        auto at = [&](RecordKind k) -> Schema& { return s[static_cast<int>(k) - 1]; };
        at(RecordKind::DeathRecord) = {
            {req("name", T::Text), req("time", T::U32), def("cause_id", T::U32, 0), def("cause", T::Text, ""),
             list("recap", RecordKind::RecapEntry), list("defensives", RecordKind::DefensiveState)},
            2};
        at(RecordKind::RecapEntry) = {
            {def("spell_id", T::U32, 0), req("spell", T::Text), def("source_id", T::U32, 0), req("source", T::Text),
             req("amount", T::I64), req("kind", T::Text), req("overkill", T::Bool), def("periodic", T::Bool, false),
             req("hp_pct", T::U8), def("hp", T::I64, 0), def("max_hp", T::I64, 0), req("secs_before", T::U32)},
            12};
        at(RecordKind::DefensiveState) = {
            {req("spell_id", T::U32), req("name", T::Text), req("kind", T::Text), req("status", T::Text),
             opt("secs_ago", T::U32), opt("caster", T::Text), def("requires_warlock", T::Bool, false),
             def("duration_secs", T::U32, 0), def("charges_total", T::U8, 1), def("charges_available", T::U8, 0)},
            4};
        at(RecordKind::InterruptRecord) = {
            {req("time", T::U32), req("source", T::Text), def("spell_id", T::U32, 0), req("spell", T::Text)}, 4};
        at(RecordKind::MeterEvent) = {{req("t", T::U32), req("source", T::Text), def("target", T::U32, 0),
                                       def("spell_id", T::U32, 0), req("kind", T::Text), req("amount", T::I64)},
                                      6};
        at(RecordKind::RosterMember) = {
            {def("guid", T::Text, ""), req("name", T::Text), opt("realm", T::Text), req("class", T::Text),
             req("spec", T::Text), req("role", T::Text), def("faction", T::U32, 0), def("spec_id", T::U32, 0),
             def("item_level", T::U32, 0), def("damage", T::I64, 0), def("healing", T::I64, 0),
             def("absorb", T::I64, 0), def("overheal", T::I64, 0), def("overkill", T::I64, 0),
             def("talents", T::ListTriples, Json::array())},
            6};
        at(RecordKind::BossKill) = {{def("encounter_id", T::U32, 0), req("name", T::Text), req("time", T::U32)}, 3};
        at(RecordKind::HpSample) = {{req("t", T::U32), req("hp", T::U8)}, 2};
        at(RecordKind::TimelineSpan) = {{req("kind", T::Text), def("id", T::U32, 0), def("name", T::Text, ""),
                                         req("start", T::U32), req("end", T::U32), def("ok", T::Bool, false)},
                                        5};
        at(RecordKind::KeystoneInfo) = {
            {req("keystone_level", T::U32), req("affixes", T::ListU32), def("map_id", T::U32, 0),
             opt("duration_ms", T::U64), opt("run_rio", T::F64, "on_time_secs"),
             opt("total_rio", T::F64, "time_limit_secs")},
            6};
        at(RecordKind::PvpInfo) = {{req("match_type", T::Text), opt("bracket", T::Text), opt("rating", T::U32),
                                    opt("duration_secs", T::U32), opt("winner", T::U32)},
                                   5};
        at(RecordKind::RecordingTech) = {
            {req("fps", T::U32), req("width", T::U32), req("height", T::U32), req("encoder", T::Text),
             req("path", T::Text), req("vfr", T::Bool), req("quality", T::Text), req("app_version", T::Text),
             opt("first_frame_epoch_ms", T::U64)},
            8};
        // Must run after the assignments above, since each of them replaces a whole Schema,
        // derived vectors included.
        for (auto& sc : s) {
            for (const Field& f : sc.fields) {
                sc.keys.emplace_back(f.key);
                sc.aliases.emplace_back(f.alias ? f.alias : "");
                sc.prefixes.push_back(std::string("\"") + f.key + "\":");
            }
        }
        return s;
    }();
    return schemas[static_cast<int>(kind) - 1];
}

// The default value of a field as JSON text, made once per schema.
const std::string& default_text(RecordKind kind, std::size_t field) {
    // Required fields get an entry too (null), which keeps the index equal to the field's
    // position; record() refuses before it would write one. For a DeathRecord, a missing cause_id
    // gives 0 and a missing recap gives [].
    static const std::array<std::vector<std::string>, 12> texts = [] {
        std::array<std::vector<std::string>, 12> t;
        for (int k = 1; k <= 12; ++k)
            for (const Field& f : schema(static_cast<RecordKind>(k)).fields) t[k - 1].push_back(f.def.dump());
        return t;
    }();
    return texts[static_cast<int>(kind) - 1][field];
}

// ---- One-pass reader ---------------------------------------------------------------------
//
// A strict JSON scanner (RFC 8259: UTF-8 checked, no comments, no trailing commas) that reads a
// record by its schema and writes the record's normalised text at once. Strings and numbers are
// copied as they stand (after checking); structure, key order and defaults are rewritten.

constexpr int kMaxDepth = 256;

// Bytes that need no attention inside a string: printable ASCII except '"' and '\\'.
constexpr std::array<bool, 256> kPlain = [] {
    std::array<bool, 256> t{};
    for (int c = 0x20; c < 0x80; ++c) t[c] = c != '"' && c != '\\';
    return t;
}();

// Views the text without copying it, so the text must outlive the reader. Methods that return
// false do not undo pos, depth or output already appended; the caller restores them, as the
// lenient list does, or drops the whole result.
struct Reader {
    std::string_view s;
    std::size_t pos = 0;
    // Counts the open records, record lists and skipped containers. It bounds the recursion and
    // also picks the scratch buffer.
    int depth = 0;
    // Per-depth scratch buffers, reused so that reading a list allocates almost nothing.
    std::vector<std::string>* pool;

    bool eof() const { return pos >= s.size(); }
    // The '\0' at the end matches none of the characters the callers test for, so they need no
    // bounds check of their own.
    char peek() const { return pos < s.size() ? s[pos] : '\0'; }
    void ws() {
        while (pos < s.size() && (s[pos] == ' ' || s[pos] == '\t' || s[pos] == '\n' || s[pos] == '\r')) ++pos;
    }
    // Blanks stay skipped even when c is not found.
    bool eat(char c) {
        ws();
        if (peek() != c) return false;
        ++pos;
        return true;
    }

    static int hex(char c) {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    }
    // Takes exactly four digits; pos moves only when all four are valid.
    bool hex4(unsigned& v) {
        if (pos + 4 > s.size()) return false;
        v = 0;
        for (int i = 0; i < 4; ++i) {
            int h = hex(s[pos + i]);
            if (h < 0) return false;
            v = v * 16 + static_cast<unsigned>(h);
        }
        pos += 4;
        return true;
    }

    // A string token; `raw` is the token with its quotes. `escaped` tells whether it holds escapes.
    bool string(std::string_view& raw, bool& escaped) {
        ws();
        if (peek() != '"') return false;
        const std::size_t start = pos++;
        escaped = false;
        const std::size_t n = s.size();
        while (pos < n) {
            // Plain printable ASCII is the rule: step over it in a tight loop.
            while (pos < n && kPlain[static_cast<unsigned char>(s[pos])]) ++pos;
            if (pos >= n) break;
            const auto c = static_cast<unsigned char>(s[pos]);
            if (c == '"') {
                ++pos;
                raw = s.substr(start, pos - start);
                return true;
            }
            // JSON wants control characters escaped, so a raw line break or tab inside a string
            // refuses it.
            if (c < 0x20) return false;
            if (c == '\\') {
                escaped = true;
                if (++pos >= s.size()) return false;
                const char e = s[pos++];
                if (e == 'u') {
                    unsigned v;
                    if (!hex4(v)) return false;
                    if (v >= 0xDC00 && v <= 0xDFFF) return false;
                    if (v >= 0xD800 && v <= 0xDBFF) {
                        if (pos + 2 > s.size() || s[pos] != '\\' || s[pos + 1] != 'u') return false;
                        pos += 2;
                        unsigned lo;
                        if (!hex4(lo) || lo < 0xDC00 || lo > 0xDFFF) return false;
                    }
                } else if (!std::strchr("\"\\/bfnrt", e) || e == '\0') {
                    return false;
                }
                continue;
            }
            if (c < 0x80) {
                ++pos;
                continue;
            }
            std::uint32_t cp;
            const std::size_t len = util::utf8_sequence(s, pos, cp);
            if (len == 0) return false;
            pos += len;
        }
        return false;
    }

    // magnitude holds the integer digits without the sign and is meaningful only while overflow is
    // false. The range of each type is checked in value(), not here.
    struct Number {
        std::string_view raw;
        bool negative = false;
        bool integer = true;    // no fraction, no exponent
        bool overflow = false;  // integer digits beyond 64 bits
        std::uint64_t magnitude = 0;
    };
    // Expects a fresh Number, because flags and magnitude are updated but not reset.
    bool number(Number& n) {
        ws();
        const std::size_t start = pos;
        if (peek() == '-') {
            n.negative = true;
            ++pos;
        }
        // Nothing more is taken after a leading 0: 01 ends as 0, and the caller then fails on the
        // 1 where it wants a comma or a closing bracket.
        if (peek() == '0') {
            ++pos;
        } else if (peek() >= '1' && peek() <= '9') {
            while (peek() >= '0' && peek() <= '9') {
                const std::uint64_t d = static_cast<std::uint64_t>(s[pos] - '0');
                // Tests before multiplying, so the sum cannot wrap. With 1844674407370955161 read
                // so far, a 5 still fits and gives UINT64_MAX, while for a 6 the bound drops to
                // 1844674407370955160 and overflow is set.
                if (n.magnitude > (UINT64_MAX - d) / 10)
                    n.overflow = true;
                else
                    n.magnitude = n.magnitude * 10 + d;
                ++pos;
            }
        } else {
            return false;
        }
        if (peek() == '.') {
            n.integer = false;
            ++pos;
            // A point needs a digit after it, as does an exponent below: 1. and 1e are refused.
            if (!(peek() >= '0' && peek() <= '9')) return false;
            while (peek() >= '0' && peek() <= '9') ++pos;
        }
        if (peek() == 'e' || peek() == 'E') {
            n.integer = false;
            ++pos;
            if (peek() == '+' || peek() == '-') ++pos;
            if (!(peek() >= '0' && peek() <= '9')) return false;
            while (peek() >= '0' && peek() <= '9') ++pos;
        }
        n.raw = s.substr(start, pos - start);
        return true;
    }

    bool literal(std::string_view word) {
        ws();
        // At the end of the text substr gives an empty view and the comparison fails. A word that
        // runs on, such as truex, passes here and is refused when the caller looks for a comma or
        // a closing bracket.
        if (s.substr(pos, word.size()) != word) return false;
        pos += word.size();
        return true;
    }

    // Any well-formed value, skipped.
    bool skip_value() {
        ws();
        const char c = peek();
        if (c == '"') {
            std::string_view raw;
            bool esc;
            return string(raw, esc);
        }
        if (c == '{' || c == '[') {
            // The 257th open container is refused rather than recursed into. The level also
            // includes the records and lists around the skipped value.
            if (++depth > kMaxDepth) return false;
            const char close = c == '{' ? '}' : ']';
            ++pos;
            if (eat(close)) {
                --depth;
                return true;
            }
            for (;;) {
                if (c == '{') {
                    std::string_view raw;
                    bool esc;
                    if (!string(raw, esc) || !eat(':')) return false;
                }
                if (!skip_value()) return false;
                // Going round again after a comma demands another member, which is what refuses
                // [1,] and {"a":1,}.
                if (eat(',')) continue;
                if (!eat(close)) return false;
                --depth;
                return true;
            }
        }
        if (c == 't') return literal("true");
        if (c == 'f') return literal("false");
        if (c == 'n') return literal("null");
        Number n;
        return number(n);
    }

    // The pool is sized once (kMaxDepth + 2) before reading, so references stay valid.
    std::string& scratch() {
        // A nested record sits deeper and so gets another string, leaving its parent's half-filled
        // buffer alone. In a list of DeathRecords, a death uses buffer 2 and its recap entries use
        // buffer 4, as the lists themselves take levels 1 and 3.
        auto& b = (*pool)[static_cast<std::size_t>(depth)];
        b.clear();
        return b;
    }

    bool value(const Field& f, std::string& out);
    bool record(RecordKind kind, std::string& out);
    // Reads a list of records into `out`; with `lenient`, refused elements are skipped and counted.
    bool list(RecordKind kind, std::string& out, bool lenient, std::size_t* count, std::size_t* rejected);
};

// The decoded text of a key token (escapes are rare in keys; decode only then).
std::string key_text(std::string_view raw, bool escaped) {
    std::string_view inner = raw.substr(1, raw.size() - 2);
    if (!escaped) return std::string(inner);
    try {
        return Json::parse(raw).get<std::string>();
    } catch (const Json::exception&) {
        return std::string(inner);
    }
}

// Checks one value against its field and appends it while reading, so after false out may end in a
// partial value, such as the first numbers of a list.
bool Reader::value(const Field& f, std::string& out) {
    ws();
    // Null is the one JSON value that starts with n, so a single character decides. A field that
    // is not nullable is refused here whatever its type.
    if (peek() == 'n') {
        if (!f.nullable || !literal("null")) return false;
        out += "null";
        return true;
    }
    switch (f.type) {
        case T::Text: {
            std::string_view raw;
            bool esc;
            if (!string(raw, esc)) return false;
            out += raw;
            return true;
        }
        case T::Bool:
            if (peek() == 't' && literal("true"))
                out += "true";
            else if (peek() == 'f' && literal("false"))
                out += "false";
            else
                return false;
            return true;
        case T::U8:
        case T::U32:
        case T::U64:
        case T::I64:
        case T::F64: {
            Number n;
            if (!number(n)) return false;
            if (f.type == T::F64) {
                out += n.raw;
                return true;
            }
            // Goes by the spelling, not the value: 1.0 and 1e3 are refused in integer fields
            // although both are whole numbers.
            if (!n.integer || n.overflow) return false;
            if (f.type == T::I64) {
                // The negative side reaches one further: -9223372036854775808 passes,
                // 9223372036854775808 does not.
                const std::uint64_t lim = n.negative ? 9223372036854775808ull : 9223372036854775807ull;
                if (n.magnitude > lim) return false;
            } else {
                // Refuses on the sign alone, so -0 fails for the unsigned types, while an I64
                // field takes it.
                if (n.negative) return false;
                const std::uint64_t max = f.type == T::U8 ? 255 : f.type == T::U32 ? 0xFFFFFFFFull : UINT64_MAX;
                if (n.magnitude > max) return false;
            }
            out += n.raw;
            return true;
        }
        case T::ListU32:
        case T::ListTriples: {
            if (!eat('[')) return false;
            out += '[';
            if (eat(']')) {
                out += ']';
                return true;
            }
            // Describes one element so that value() can call itself. It is not nullable, so a null
            // among the numbers refuses the list.
            static const Field u32{"", T::U32, true, false, Json()};
            for (bool first = true;; first = false) {
                if (!first) out += ',';
                if (f.type == T::ListU32) {
                    if (!value(u32, out)) return false;
                } else {
                    if (!eat('[')) return false;
                    out += '[';
                    // Exactly three numbers: [1,2] fails at the missing comma, [1,2,3,4] at the
                    // missing closing bracket.
                    for (int i = 0; i < 3; ++i) {
                        if (i && (!eat(','))) return false;
                        if (i) out += ',';
                        if (!value(u32, out)) return false;
                    }
                    if (!eat(']')) return false;
                    out += ']';
                }
                if (eat(',')) continue;
                if (!eat(']')) return false;
                out += ']';
                return true;
            }
        }
        case T::List:
            // Nested lists are strict: one bad recap entry refuses its whole DeathRecord, which a
            // lenient outer list then leaves out and counts once.
            return list(f.sub, out, false, nullptr, nullptr);
        case T::Record:
            return false;
    }
    return false;
}

// Keys may come in any order, so values go to buf first and out is written at the end. For the
// HpSample {"hp":40,"t":7}, buf becomes 407 with slice[1] = {0, 2} and slice[0] = {2, 1}, and out
// receives {"t":7,"hp":40}.
bool Reader::record(RecordKind kind, std::string& out) {
    const Schema& sc = schema(kind);
    const std::size_t nf = sc.fields.size();
    if (++depth > kMaxDepth) return false;
    // Taken after depth was raised; one level earlier it would be a buffer that an enclosing level
    // may own.
    std::string& buf = scratch();
    // Offsets and lengths rather than views, because buf may reallocate as it grows. The largest
    // schema, RosterMember, uses 15 of the 16 places.
    std::array<std::pair<std::size_t, std::size_t>, 16> slice{};
    std::array<bool, 16> seen{};
    std::size_t expect = 0;
    ws();
    if (peek() == '{') {
        ++pos;
        if (!eat('}')) {
            for (;;) {
                std::string_view raw;
                bool esc;
                if (!string(raw, esc) || !eat(':')) return false;
                // Declared outside the branch because key may point into it until the lookup is
                // done.
                std::string decoded;
                std::string_view key = raw.substr(1, raw.size() - 2);
                if (esc) {
                    decoded = key_text(raw, esc);
                    key = decoded;
                }
                // Stored records carry their keys in declaration order: try the next field first.
                std::size_t idx = nf;
                if (expect < nf && key == sc.keys[expect]) {
                    idx = expect;
                } else {
                    for (std::size_t i = 0; i < nf; ++i) {
                        // The check for an empty alias keeps the key "" from matching the first
                        // field that has no alias.
                        if (key == sc.keys[i] || (!sc.aliases[i].empty() && key == sc.aliases[i])) {
                            idx = i;
                            break;
                        }
                    }
                }
                // After an unknown key this is nf + 1, so the next key takes the full search,
                // which brings expect back into step.
                expect = idx + 1;
                if (idx == nf) {
                    if (!skip_value()) return false;  // an unknown key is skipped with its value
                } else {
                    if (seen[idx]) return false;  // a key given twice refuses the record
                    seen[idx] = true;
                    const std::size_t b = buf.size();
                    if (!value(sc.fields[idx], buf)) return false;
                    slice[idx] = {b, buf.size() - b};
                }
                if (eat(',')) continue;
                if (!eat('}')) return false;
                break;
            }
        }
    } else if (peek() == '[') {
        ++pos;
        std::size_t i = 0;
        if (!eat(']')) {
            for (;;) {
                // Must come before the read: i indexes fields, slice and seen.
                if (i >= nf) return false;  // more values than the record has fields
                const std::size_t b = buf.size();
                if (!value(sc.fields[i], buf)) return false;
                slice[i] = {b, buf.size() - b};
                seen[i] = true;
                ++i;
                if (eat(',')) continue;
                if (!eat(']')) return false;
                break;
            }
        }
        // With enough values the rest is defaulted: the DeathRecord ["x",12] gets cause_id 0, an
        // empty cause and two empty lists.
        if (i < sc.min_array) return false;
    } else {
        return false;
    }
    out += '{';
    for (std::size_t i = 0; i < nf; ++i) {
        const Field& f = sc.fields[i];
        // This can fail with part of the record already in out, so callers must cut out back or
        // discard it.
        if (!seen[i] && f.required) return false;
        if (i) out += ',';
        out += sc.prefixes[i];
        if (seen[i])
            out.append(buf, slice[i].first, slice[i].second);
        else
            out += default_text(kind, i);
    }
    out += '}';
    --depth;
    return true;
}

// Lenient mode forgives elements of the wrong shape, not broken JSON. For HpSample,
// [{"t":1,"hp":50},{"t":2},{"t":3,"hp":40}] keeps the first and third with count 1 more than
// rejected, that is 2 and 1; an unclosed brace fails the whole list.
bool Reader::list(RecordKind kind, std::string& out, bool lenient, std::size_t* count, std::size_t* rejected) {
    if (!eat('[')) return false;
    if (++depth > kMaxDepth) return false;
    out += '[';
    std::size_t accepted = 0;
    if (!eat(']')) {
        for (;;) {
            ws();
            // Noted before the comma is added, so that cutting back to out_size removes the comma
            // along with the partial record.
            const std::size_t start = pos, out_size = out.size();
            const int d = depth;
            // Depends on accepted elements, not on position, so a refused first element leaves no
            // leading comma.
            if (accepted) out += ',';
            if (!record(kind, out)) {
                if (!lenient) return false;
                // Leave the element out: step over it as plain JSON and go on.
                out.resize(out_size);
                pos = start;
                // A failed record returns with depth still raised; without this, refused elements
                // would add up until the depth limit failed the list.
                depth = d;
                // Reads the element again from its start, now only as JSON. If that fails too, the
                // end of the element is unknown and reading cannot go on.
                if (!skip_value()) return false;
                if (rejected) ++*rejected;
            } else {
                ++accepted;
            }
            if (eat(',')) continue;
            if (!eat(']')) return false;
            break;
        }
    }
    out += ']';
    --depth;
    if (count) *count = accepted;
    return true;
}

}  // namespace

// A value outside the enumerators matches no case and gives "?".
std::string_view record_kind_name(RecordKind kind) {
    switch (kind) {
        case RecordKind::DeathRecord:
            return "DeathRecord";
        case RecordKind::RecapEntry:
            return "RecapEntry";
        case RecordKind::DefensiveState:
            return "DefensiveState";
        case RecordKind::InterruptRecord:
            return "InterruptRecord";
        case RecordKind::MeterEvent:
            return "MeterEvent";
        case RecordKind::RosterMember:
            return "RosterMember";
        case RecordKind::BossKill:
            return "BossKill";
        case RecordKind::HpSample:
            return "HpSample";
        case RecordKind::TimelineSpan:
            return "TimelineSpan";
        case RecordKind::KeystoneInfo:
            return "KeystoneInfo";
        case RecordKind::PvpInfo:
            return "PvpInfo";
        case RecordKind::RecordingTech:
            return "RecordingTech";
    }
    return "?";
}

std::optional<Json> read_record(RecordKind kind, const Json& value) {
    // The temporary text lives until the call returns, and the result holds its own string.
    // Writing the value out first means it passes the same checks as stored text, with invalid
    // UTF-8 already replaced.
    auto r = read_record_text(kind, std::string_view(write_compact(value)));
    return r.value();
}

ListRead read_record_list(RecordKind kind, std::optional<std::string_view> text) {
    ListRead r;
    if (!text) return r;
    // Kept between calls on the same thread, so the strings retain their capacity; scratch()
    // clears each one before use.
    thread_local std::vector<std::string> pool(kMaxDepth + 2);
    Reader rd{*text, 0, 0, &pool};
    std::string out;
    out.reserve(text->size() + 16);
    // Blanks may follow the closing bracket, but any other text after it makes the whole column
    // unreadable.
    if (!rd.list(kind, out, true, &r.count, &r.rejected) || (rd.ws(), !rd.eof())) {
        // Drops the counts gathered before the failure, so an unreadable list reports "[]" with 0
        // accepted and 0 rejected.
        r = ListRead{};
        r.unreadable = true;
        return r;
    }
    r.text = std::move(out);
    return r;
}

RecordRead read_record_text(RecordKind kind, std::optional<std::string_view> text) {
    RecordRead r;
    if (!text) return r;
    thread_local std::vector<std::string> pool(kMaxDepth + 2);
    Reader rd{*text, 0, 0, &pool};
    std::string out;
    // out may hold a partial record after a failure; it is moved into the result only on success
    // and is otherwise discarded.
    if (rd.record(kind, out) && (rd.ws(), rd.eof())) r.text = std::move(out);
    r.unreadable = !r.text.has_value();
    return r;
}

std::string write_compact(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

// Nothing is lost for an empty list, as read_record_list turns none back into "[]".
std::optional<std::string> list_column_text(const Json& list) {
    if (!list.is_array() || list.empty()) return std::nullopt;
    return write_compact(list);
}

// Takes values that were not necessarily checked by a reader, so elements without a usable hp are
// passed over: 80, 35.5 and 40 give 40, because 35.5 is not an integer.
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
