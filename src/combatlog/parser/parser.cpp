/*
 * Turns one log line into a timed event in stages: cut the line, match the event name, read the
 * time, split off the leading fields this event needs, then build the event. A stage that fails
 * ends parse_line with nothing, and the name test comes early so that unwanted lines skip the
 * rest. The split fields are views held in a per-thread list, so make_event copies the texts it
 * keeps before the next split on that thread can replace them. Affixes and item levels are read
 * from the unsplit field text, because the splitter would cut their bracketed lists at the commas.
 */
#include "combatlog/parser/parser.hpp"

#include "combatlog/parser/internal/text.hpp"

#include <algorithm>
#include <cstring>

namespace korvalen::combatlog {

using detail::FieldViews;
using detail::parse_u32;
using detail::parse_u32_trimmed;
using detail::trim;

namespace {

bool is_known_spec(std::uint32_t id) {
    return (id >= 62 && id <= 66) || (id >= 70 && id <= 73) || (id >= 102 && id <= 105) || (id >= 250 && id <= 270) ||
           id == 577 || id == 581 || id == 1467 || id == 1468 || id == 1473 || id == 1480;
}

// A template so that the view list of parse_line and the string list of combatant_spec_id share
// one rule. Callers pass the count, and indexes at or past it are not read.
template <class Fields>
std::uint32_t spec_id_of(const Fields& fields, std::size_t count) {
    // Field 24 is tried first, then its neighbours outwards, and only a listed id is taken: with
    // 9999 in field 24 and 71 in field 23 the result is 71.
    for (std::size_t i : {24u, 23u, 25u, 22u, 26u}) {
        if (i >= count) continue;
        auto v = parse_u32_trimmed(fields[i]);
        if (v && is_known_spec(*v)) return *v;
    }
    // With no listed id found, the first number from 50 to 2000 in fields 20 to 28 is taken. An
    // unlisted id such as 1500 is still found this way, but a number in that range in an earlier
    // field wins over it.
    for (std::size_t i = 20; i <= 28 && i < count; ++i) {
        auto v = parse_u32_trimmed(fields[i]);
        if (v && *v >= 50 && *v <= 2000) return *v;
    }
    return 0;
}

// The haste buffs and the exhaustion debuffs that follow them, by the aura's spell id.
std::optional<LogEvent> lust_event(std::uint32_t spell_id) {
    switch (spell_id) {
        case 2825:
        case 32182:
        case 80353:
        case 90355:
        case 264667:
        case 309658:
        case 390386:
            return LustApplied{spell_id};
        // A debuff is reported under the id of a haste buff, so a receiver can match both events
        // by one id: 160455 and 264689 both give 264667. No debuff here leads to 32182, 90355 or
        // 309658.
        case 57724:
            return ExhaustionApplied{2825};
        case 80354:
            return ExhaustionApplied{80353};
        case 160455:
        case 264689:
            return ExhaustionApplied{264667};
        case 390435:
            return ExhaustionApplied{390386};
        default:
            return std::nullopt;
    }
}

// What a line's name asks for, which is not the index of the resulting LogEvent: AuraApplied ends
// as LustApplied, ExhaustionApplied or nothing.
enum class Kind {
    None,
    EncounterStart,
    EncounterEnd,
    ChallengeModeStart,
    ChallengeModeEnd,
    ZoneChange,
    ArenaMatchStart,
    ArenaMatchEnd,
    UnitDied,
    CombatantInfo,
    SpellInterrupt,
    AuraApplied,
};

// Names are narrowed by their length first; most lines of a log fall out on one comparison.
Kind classify(std::string_view n) {
    // Each case label is the exact length of the names under it, as "UNIT_DIED" has 9 characters.
    // A name added under another length would never match.
    switch (n.size()) {
        case 9:
            return n == "UNIT_DIED" ? Kind::UnitDied : Kind::None;
        case 11:
            return n == "ZONE_CHANGE" ? Kind::ZoneChange : Kind::None;
        case 13:
            return n == "ENCOUNTER_END" ? Kind::EncounterEnd : Kind::None;
        case 14:
            return n == "COMBATANT_INFO" ? Kind::CombatantInfo : Kind::None;
        case 15:
            if (n == "ENCOUNTER_START") return Kind::EncounterStart;
            if (n == "ARENA_MATCH_END") return Kind::ArenaMatchEnd;
            if (n == "SPELL_INTERRUPT") return Kind::SpellInterrupt;
            return Kind::None;
        case 17:
            return n == "ARENA_MATCH_START" ? Kind::ArenaMatchStart : Kind::None;
        case 18:
            if (n == "SPELL_AURA_APPLIED") return Kind::AuraApplied;
            if (n == "CHALLENGE_MODE_END") return Kind::ChallengeModeEnd;
            return Kind::None;
        case 20:
            return n == "CHALLENGE_MODE_START" ? Kind::ChallengeModeStart : Kind::None;
        default:
            return Kind::None;
    }
}

// How many leading fields a rule reads (the split stops there), and how many must exist.
struct FieldNeed {
    std::size_t split;
    std::size_t min;
};
// make_event indexes fields below min without a check and tests the size before it reads later
// ones, so both numbers must follow any change there. For UnitDied, fields 4 and 5 need min 6,
// while the optional field 8 needs split 9.
FieldNeed need_of(Kind k) {
    switch (k) {
        case Kind::EncounterStart:
            return {4, 4};
        case Kind::EncounterEnd:
            return {5, 5};
        case Kind::ChallengeModeStart:
            return {4, 4};
        case Kind::ChallengeModeEnd:
            return {6, 3};
        case Kind::ZoneChange:
            return {2, 1};
        case Kind::ArenaMatchStart:
            return {3, 3};
        case Kind::ArenaMatchEnd:
            return {3, 2};
        case Kind::UnitDied:
            return {9, 6};
        case Kind::CombatantInfo:
            return {29, 1};
        case Kind::SpellInterrupt:
            return {13, 13};
        case Kind::AuraApplied:
            return {9, 9};
        case Kind::None:
            break;
    }
    return {0, 0};
}

// Requires at least need_of(kind).min fields in f. Nothing comes back when a required number does
// not read or the line turns out to be of no interest; optional numbers fall back to 0 or stay
// absent.
std::optional<LogEvent> make_event(Kind kind, const FieldViews& f, std::string_view field_text) {
    auto opt_u32_or0 = [&](std::size_t i) -> std::uint32_t {
        auto v = i < f.size() ? parse_u32_trimmed(f[i]) : std::nullopt;
        return v.value_or(0);
    };
    switch (kind) {
        case Kind::EncounterStart: {
            // Required numbers are read untrimmed, so white space around one drops the whole
            // event, whereas opt_u32_or0 trims first.
            auto id = parse_u32(f[0]);
            auto diff = parse_u32(f[2]);
            auto size = parse_u32(f[3]);
            if (!id || !diff || !size) return std::nullopt;
            return EncounterStart{*id, std::string(f[1]), *diff, *size};
        }
        case Kind::EncounterEnd: {
            auto id = parse_u32(f[0]);
            if (!id) return std::nullopt;
            // Any text other than "1" counts as no success; it does not reject the line.
            return EncounterEnd{*id, trim(f[4]) == "1"};
        }
        case Kind::ChallengeModeStart: {
            auto level = parse_u32(f[3]);
            if (!level) return std::nullopt;
            // The split stops after field 3, the level, so the affixes have to come from the whole
            // text.
            return ChallengeModeStart{std::string(f[0]), *level, parse_affixes(field_text),
                                      parse_u32(f[1]).value_or(0)};
        }
        case Kind::ChallengeModeEnd: {
            auto level = parse_u32(f[2]);
            if (!level) return std::nullopt;
            ChallengeModeEnd e;
            e.map_id = opt_u32_or0(0);
            e.success = trim(f[1]) == "1";
            e.keystone_level = *level;
            if (f.size() > 3) e.duration_ms = detail::parse_u64(f[3]).value_or(0);
            if (f.size() > 4) e.score_a = detail::parse_decimal_trimmed(f[4]);
            if (f.size() > 5) e.score_b = detail::parse_decimal_trimmed(f[5]);
            return e;
        }
        case Kind::ZoneChange:
            return ZoneChange{opt_u32_or0(0), f.size() > 1 ? std::string(f[1]) : std::string()};
        case Kind::ArenaMatchStart:
            return ArenaMatchStart{opt_u32_or0(0), std::string(f[2])};
        case Kind::ArenaMatchEnd: {
            ArenaMatchEnd e{opt_u32_or0(0), opt_u32_or0(1), std::nullopt};
            if (f.size() > 2) {
                auto r = parse_u32_trimmed(f[2]);
                if (r && *r != 0) e.rating = r;
            }
            return e;
        }
        case Kind::UnitDied:
            // Field 8 is the unconscious flag: a hunter's Feign Death writes UNIT_DIED with 1 there,
            // and the unit is alive. Logs that do not write the flag (Classic) keep every line a death.
            if (f.size() > 8 && trim(f[8]) == "1") return std::nullopt;
            return UnitDied{std::string(f[4]), std::string(f[5])};
        case Kind::CombatantInfo: {
            CombatantInfo e;
            e.guid = std::string(f[0]);
            // The specialisation id sits at most at field 28, so the prefix split is enough.
            e.spec_id = spec_id_of(f, f.size());
            // Scans the whole text, since f holds at most 29 fields and the splitter cuts inside
            // parentheses.
            e.item_level = combatant_item_level(field_text).value_or(0);
            e.faction = opt_u32_or0(1);
            return e;
        }
        case Kind::SpellInterrupt:
            return SpellInterrupt{unit_short_name(f[0], f[1]), opt_u32_or0(11), std::string(f[12])};
        case Kind::AuraApplied: {
            std::string_view dest = f[4];
            // An aura on a creature, or one whose source and destination are the same unit, is
            // skipped. No state links the lines, so one cast logged on four other players gives
            // four events.
            if (!detail::is_player_id(dest) || dest == f[0]) return std::nullopt;
            return lust_event(opt_u32_or0(8));
        }
        case Kind::None:
            break;
    }
    return std::nullopt;
}

}  // namespace

std::optional<LogLine> parse_line(std::string_view line) {
    auto parts = detail::split_line_parts(line);
    if (!parts || parts->event.empty()) return std::nullopt;
    Kind kind = classify(parts->name);
    if (kind == Kind::None) return std::nullopt;
    auto ts = parse_time_of_day_ms(parts->time);
    if (!ts) return std::nullopt;
    FieldNeed need = need_of(kind);
    // This list is reused by later calls on the same thread, so no view from it may outlive the
    // building of the event.
    FieldViews& f = detail::scratch_fields();
    f.split_prefix(parts->fields, need.split);
    if (f.size() < need.min) return std::nullopt;
    auto event = make_event(kind, f, parts->fields);
    if (!event) return std::nullopt;
    // slice_seq and history keep their defaults, as the text of a line cannot tell them.
    return LogLine{*ts, std::move(*event)};
}

std::optional<std::pair<std::string_view, std::string_view>> split_timestamp(std::string_view line) {
    // The single space between a date and a time does not split them. Of three spaces in a row,
    // the third stays at the front of the event part.
    std::size_t sep = line.find("  ");
    std::size_t len = 2;
    if (sep == std::string_view::npos) {
        sep = line.find('\t');
        len = 1;
        if (sep == std::string_view::npos) return std::nullopt;
    }
    return std::pair{line.substr(0, sep), line.substr(sep + len)};
}

std::optional<std::uint64_t> parse_time_of_day_ms(std::string_view time_part) {
    std::size_t sp = time_part.rfind(' ');
    // Taking the text after the last space drops a date: "2/16/2026 23:14:31.7940" leaves
    // "23:14:31.7940".
    std::string_view t = sp == std::string_view::npos ? time_part : time_part.substr(sp + 1);
    auto is_sep = [](char c) { return c == ':' || c == '.'; };
    // Hours and minutes must each be followed by a separator; seconds may end the text.
    std::string_view piece[3];
    std::size_t pos = 0;
    for (int k = 0; k < 3; ++k) {
        std::size_t end = pos;
        while (end < t.size() && !is_sep(t[end])) ++end;
        piece[k] = t.substr(pos, end - pos);
        if (piece[k].empty()) return std::nullopt;
        if (k < 2 && end == t.size()) return std::nullopt;
        pos = end == t.size() ? end : end + 1;
        // npos marks that nothing follows the seconds, so "23:14:31" gives 0 ms. After a bare
        // final dot, pos equals the text's size instead and the padding below also yields 0.
        if (k == 2 && end == t.size()) pos = std::string_view::npos;
    }
    auto h = detail::parse_u64(piece[0]);
    auto m = detail::parse_u64(piece[1]);
    auto s = detail::parse_u64(piece[2]);
    if (!h || !m || !s || *h > 23 || *m > 59 || *s > 59) return std::nullopt;
    std::uint64_t ms = 0;
    if (pos != std::string_view::npos) {
        // The fraction: its leading digits, padded or cut to three.
        int digits = 0;
        // Stops at the third digit or the first other character: "7940" gives 794, "5" gives 500,
        // and "438-8" gives 438 without its zone suffix.
        for (std::size_t i = pos; i < t.size() && digits < 3 && t[i] >= '0' && t[i] <= '9'; ++i) {
            ms = ms * 10 + static_cast<std::uint64_t>(t[i] - '0');
            ++digits;
        }
        for (; digits < 3; ++digits) ms *= 10;
    }
    // The range checks above keep this between 0 and 86'399'999.
    return (*h * 3600 + *m * 60 + *s) * 1000 + ms;
}

std::vector<std::string> split_fields(std::string_view field_text) {
    std::vector<std::string> out;
    std::string cur;
    bool quoted = false;
    for (char c : field_text) {
        // Quotes only toggle the state, so after an unclosed one the commas up to the end of the
        // text no longer split.
        if (c == '"') {
            quoted = !quoted;
        } else if (c == ',' && !quoted) {
            out.push_back(std::move(cur));
            // A moved-from string has an unspecified value, so it is cleared before the next field
            // is gathered.
            cur.clear();
        } else {
            cur.push_back(c);
        }
    }
    // The last field has no comma after it and is added here. This also makes "a," give two
    // fields, the second one empty.
    out.push_back(std::move(cur));
    return out;
}

std::optional<std::uint32_t> parse_u32_field(std::string_view field) { return parse_u32_trimmed(field); }

std::string unit_short_name(std::string_view unit_guid, std::string_view unit_name) {
    if (!detail::is_player_id(unit_guid)) return std::string(unit_name);
    // Without a hyphen, find returns npos and substr keeps the whole name.
    return std::string(unit_name.substr(0, unit_name.find('-')));
}

std::vector<std::uint32_t> parse_affixes(std::string_view field_text) {
    std::vector<std::uint32_t> out;
    std::size_t open = field_text.find('[');
    std::size_t close = field_text.rfind(']');
    // Covers a missing bracket, an empty "[]" and a last ']' that stands before the first '['.
    if (open == std::string_view::npos || close == std::string_view::npos || close <= open + 1) return out;
    std::string_view inner = field_text.substr(open + 1, close - open - 1);
    std::size_t start = 0;
    while (true) {
        std::size_t comma = inner.find(',', start);
        auto v = parse_u32_trimmed(
            inner.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
        if (v) out.push_back(*v);
        // The exit test comes after the piece is read, because the last piece has no comma behind
        // it: "9,x, 10" gives 9 and 10.
        if (comma == std::string_view::npos) break;
        start = comma + 1;
    }
    return out;
}

std::uint32_t combatant_spec_id(const std::vector<std::string>& fields) { return spec_id_of(fields, fields.size()); }

// Finds items by shape rather than by field position: '(', digits, ',', digits, then ",(". In
// "(212,480,(1,2),3)" the outer part counts with level 480, while the inner "(1,2)" fails because
// ')' follows its second number.
std::optional<std::uint32_t> combatant_item_level(std::string_view text) {
    if (text.size() < 2) return std::nullopt;
    auto digits_at = [&](std::size_t i) {
        std::size_t j = i;
        while (j < text.size() && text[j] >= '0' && text[j] <= '9') ++j;
        return j;  // end of the digit run starting at i
    };
    // The 128-bit sum leaves room for adding up many 64-bit levels without wrapping.
    unsigned __int128 sum = 0;
    std::uint64_t count = 0;
    std::size_t i = 0;
    while (i < text.size()) {
        if (text[i] != '(') {
            ++i;
            continue;
        }
        std::size_t id_end = digits_at(i + 1);
        if (id_end == i + 1 || id_end >= text.size() || text[id_end] != ',') {
            // A mismatch moves on by one character only, so that a '(' directly inside another is
            // still tried as the start of an item.
            ++i;
            continue;
        }
        std::size_t lvl_end = digits_at(id_end + 1);
        // The level must be followed by both a comma and '(', and the bound on lvl_end + 1 is
        // tested before either character is read.
        if (lvl_end == id_end + 1 || lvl_end + 1 >= text.size() || text[lvl_end] != ',' || text[lvl_end + 1] != '(') {
            ++i;
            continue;
        }
        auto id = detail::parse_u64(text.substr(i + 1, id_end - i - 1));
        auto level = detail::parse_u64(text.substr(id_end + 1, lvl_end - id_end - 1));
        // A digit run too long for 64 bits does not read; it is passed over and leaves the average
        // as it is.
        if (!id || !level) {
            ++i;
            continue;
        }
        if (*id != 0 && *level >= 2) {
            sum += *level;
            ++count;
        }
        i = lvl_end;  // go on at the comma after the item level
    }
    if (count == 0) return std::nullopt;
    // Integer division rounds down: levels 480 and 485 give 965 / 2 = 482.
    auto avg = sum / count;
    // An average beyond 32 bits gives nothing instead of being cut to a wrong number.
    if (avg > UINT32_MAX) return std::nullopt;
    return static_cast<std::uint32_t>(avg);
}

}  // namespace korvalen::combatlog
