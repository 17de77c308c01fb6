/*
 * Reads the phases hash from JSON and answers lookups on a loaded encounter database. A hash given
 * as text is trimmed by code points and read as hexadecimal; if that fails, the text is logged in
 * escaped form and the hash is left out. The lookups take the database by const reference and
 * return values of their own, so a result stays valid after the database is replaced. An unknown
 * encounter gives an empty result, not an error. Whole-text reading and writing go through
 * strict_json, which reaches the hash codec through the record declarations.
 */
#include "encounters/db/records.hpp"

#include "encounters/db/records_json.hpp"
#include "util/log.hpp"

namespace korvalen::encounter_db {

namespace {

constexpr log::ModuleLogger<"korvalen::encounter_db"> lg;

// Decodes one UTF-8 code point at `i`; returns its length (1 for a stray byte).
std::size_t decode(std::string_view s, std::size_t i, char32_t& cp) {
    // The lead byte alone fixes the length; a continuation byte in lead position (0x80 to 0xBF)
    // counts as one byte.
    auto c = static_cast<unsigned char>(s[i]);
    std::size_t len = c < 0x80 ? 1 : c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    // A sequence cut off by the end of the text shrinks to one byte, so the loop below never reads
    // past the end.
    if (i + len > s.size()) len = 1;
    // The mask drops the length bits of the lead byte, then each further byte adds six bits: C3 A9
    // gives 3, then 3 * 64 + 0x29 = 0xE9.
    cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
    for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    return len;
}

// The characters with the Unicode White_Space property.
bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::string_view trim_white_space(std::string_view s) {
    std::size_t begin = 0;
    while (begin < s.size()) {
        char32_t cp;
        std::size_t len = decode(s, begin, cp);
        if (!is_white_space(cp)) break;
        begin += len;
    }
    // Starting at `begin` makes a text of white space only come out empty.
    std::size_t end = begin;
    // The scan runs forward because a character's length is known only from its first byte; `end`
    // moves past each character that is not white space, so inner spaces stay. " a b " gives begin
    // 1, end 4, and thus "a b".
    for (std::size_t i = begin; i < s.size();) {
        char32_t cp;
        std::size_t len = decode(s, i, cp);
        i += len;
        if (!is_white_space(cp)) end = i;
    }
    return s.substr(begin, end - begin);
}

// The text in quotes with quotes, backslashes and control characters escaped.
std::string debug_quoted(std::string_view s) {
    std::string out = "\"";
    for (std::size_t i = 0; i < s.size();) {
        char32_t cp;
        std::size_t len = decode(s, i, cp);
        switch (cp) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            case 0:
                out += "\\0";
                break;
            default:
                if (cp < 0x20 || (cp >= 0x7F && cp < 0xA0))
                    out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(cp));
                else
                    out.append(s.substr(i, len));
        }
        i += len;
    }
    return out + "\"";
}

}  // namespace

std::optional<std::uint32_t> parse_phases_hash_text(std::string_view text) {
    std::string_view rest = trim_white_space(text);
    if (rest.starts_with("0x") || rest.starts_with("0X")) rest.remove_prefix(2);
    // The plus sign is looked for after the prefix, so "0x+ff" is read while "+0xff" fails at the
    // "x".
    if (rest.starts_with("+")) rest.remove_prefix(1);
    // Catches a text that had only white space, a prefix or a sign.
    if (rest.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : rest) {
        int digit = c >= '0' && c <= '9'   ? c - '0'
                    : c >= 'a' && c <= 'f' ? c - 'a' + 10
                    : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                           : -1;
        if (digit < 0) return std::nullopt;
        value = value * 16 + static_cast<std::uint64_t>(digit);
        // Checking after each digit keeps the value below 2^36 before it is refused, so a text of
        // any length cannot overflow the 64-bit sum. Leading zeros do no harm.
        if (value > 0xFFFFFFFFull) return std::nullopt;
    }
    return static_cast<std::uint32_t>(value);
}

// An unreadable text costs only the hash, whereas a value of another kind, or a number above 32
// bits, throws.
std::optional<std::uint32_t> PhasesHashCodec::read(const strict_json::Value& v) {
    using Kind = strict_json::Value::Kind;
    if (v.is_null()) return std::nullopt;
    if (v.kind() == Kind::UInt && v.as_uint() <= 0xFFFFFFFFull) return static_cast<std::uint32_t>(v.as_uint());
    if (v.is_string()) {
        auto parsed = parse_phases_hash_text(v.as_string());
        if (!parsed) lg()->warn("encounter_db: unreadable phases_hash {}", debug_quoted(v.as_string()));
        return parsed;
    }
    throw strict_json::Error("data did not match any variant of untagged enum Repr");
}

std::unordered_set<std::uint32_t> current_encounter_ids_of(const EncounterDb& db) {
    // One raid is enough to put `current_encounter_ids` out of use, even a raid that lists no
    // encounters.
    if (db.current_raids.empty()) return db.current_encounter_ids;
    std::unordered_set<std::uint32_t> out;
    for (const auto& raid : db.current_raids) out.insert(raid.encounter_ids.begin(), raid.encounter_ids.end());
    return out;
}

std::optional<std::uint32_t> primary_npc_of(const EncounterDb& db, std::uint32_t encounter_id) {
    auto it = db.encounters.find(encounter_id);
    // The check for an empty list must come first, since the fallback below takes `front()`.
    if (it == db.encounters.end() || it->second.entities.empty()) return std::nullopt;
    for (const auto& e : it->second.entities)
        if (e.primary) return e.npc_id;
    return it->second.entities.front().npc_id;
}

std::vector<PhaseDef> phases_for(const EncounterDb& db, std::uint32_t encounter_id, std::uint32_t difficulty_id) {
    auto it = db.encounters.find(encounter_id);
    if (it == db.encounters.end()) return {};
    auto p = it->second.phases.find(difficulty_id);
    if (p == it->second.phases.end()) return {};
    return p->second;
}

std::optional<std::uint32_t> phases_hash_of(const EncounterDb& db, std::uint32_t encounter_id) {
    auto it = db.encounters.find(encounter_id);
    if (it == db.encounters.end()) return std::nullopt;
    return it->second.phases_hash;
}

bool phases_stale(std::optional<std::uint32_t> stored_hash, std::optional<std::uint32_t> current_hash) {
    return stored_hash && current_hash && *stored_hash != *current_hash;
}

std::string write_encounter_db(const EncounterDb& db) { return strict_json::to_pretty(db); }

core::Result<EncounterDb> parse_encounter_db(std::string_view text) {
    auto r = strict_json::from_text<EncounterDb>(text);
    if (!r.ok()) return core::Error{core::Errc::Invalid, std::move(r.error)};
    return std::move(*r.value);
}

}  // namespace korvalen::encounter_db
