// The combat-log line parser: one line of the game's combat log in, one timed combat event (or
// nothing) out. Pure text processing: no state, no I/O, no logging; safe on any thread.
//
//   if (auto ll = parse_line("2/16/2026 23:14:31.7940  ENCOUNTER_START,3133,\"Fractillus\",14,24,2810"))
//       // ll->ts_ms == 83'671'794, ll->event holds EncounterStart{3133, "Fractillus", 14, 24}
//
// Line layout: a time part, a separator (the first two consecutive spaces, or else the first
// tab), then the event part: the event name, a comma and comma-separated fields. Double quotes
// toggle a quoted part in which commas do not split; the quotes are not part of the field. The
// time part may carry a date in front ("2/16" or "2/16/2026") and a time-zone suffix after the
// fraction ("19:46:06.438-8"); only hours, minutes, seconds and the first three fraction digits
// count. Field 0 is the first value after the event name.
//
// Events made from lines (fields counted from 0 after the event name):
//
// | event name            | min fields | event: members (field)                                        |
// |-----------------------|-----------:|---------------------------------------------------------------|
// | ENCOUNTER_START       | 4  | EncounterStart: id (0, required), name (1), difficulty (2, req.), group size (3, req.)
// | | ENCOUNTER_END         | 5  | EncounterEnd: id (0, required), success (4 trimmed == "1")            | |
// CHALLENGE_MODE_START  | 4  | ChallengeModeStart: zone (0), map (1), level (3, required), affixes  | |
// CHALLENGE_MODE_END    | 3  | ChallengeModeEnd: map (0), success (1), level (2, req.), ms (3), scores (4, 5) | |
// ZONE_CHANGE           | 1  | ZoneChange: zone id (0, or 0), name (1, or empty)                     | |
// ARENA_MATCH_START     | 3  | ArenaMatchStart: instance (0, or 0), match type (2)                   | |
// ARENA_MATCH_END       | 2  | ArenaMatchEnd: winner (0), duration s (1), rating (2, absent if 0)    | | UNIT_DIED | 6
// | UnitDied: guid (4), name (5)                                          | |                       |    | nothing when
// field 8 (unconscious) is 1: a Feign Death, not a death | | COMBATANT_INFO        | 1  | CombatantInfo: guid (0), spec
// id, item level, faction (1)             | | SPELL_INTERRUPT       | 13 | SpellInterrupt: source short name (1), spell
// id (11), spell (12)      | | SPELL_AURA_APPLIED    | 9  | LustApplied / ExhaustionApplied on another player (spell id
// 8)        |
#pragma once

#include "combatlog/parser/log_event.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace korvalen::combatlog {

// One line (without its line end) to its event; nothing for a line of no interest or one whose
// required fields do not read. Lines that yield nothing do not allocate.
std::optional<LogLine> parse_line(std::string_view line);

// (time part, event part) of a line, split at the first two consecutive spaces, else at the first
// tab; nothing when the line holds neither. The event part keeps its leading white space.
std::optional<std::pair<std::string_view, std::string_view>> split_timestamp(std::string_view line);

// Milliseconds since midnight of a time part ("2/16/2026 23:14:31.7940" gives 83'671'794).
std::optional<std::uint64_t> parse_time_of_day_ms(std::string_view time_part);

// The fields of a field text: split at commas outside double quotes, quotes removed, not
// trimmed. Never empty ("" gives one empty field).
std::vector<std::string> split_fields(std::string_view field_text);

// Optional '+' and ASCII digits after trimming white space, as unsigned 32-bit.
std::optional<std::uint32_t> parse_u32_field(std::string_view field);

// A unit's name as the analysis shows it: a player's name without its realm (up to its first
// '-': "Sdegna-Nemesis-EU" gives "Sdegna"); any other unit (creature, vehicle, pet) keeps its
// whole name, hyphens and all ("Chi-Ji", "Locus-Walker").
std::string unit_short_name(std::string_view unit_guid, std::string_view unit_name);

// Affix ids of a keystone start: the comma-separated numbers between the first '[' and the last
// ']' of the field text; pieces that do not read are dropped.
std::vector<std::uint32_t> parse_affixes(std::string_view field_text);

// Specialisation id of a COMBATANT_INFO field list, 0 when none is found.
std::uint32_t combatant_spec_id(const std::vector<std::string>& fields);

// Average item level of the equipped items in a COMBATANT_INFO field text (items of id 0 or of
// level 0 or 1 do not count); nothing when no item counts.
std::optional<std::uint32_t> combatant_item_level(std::string_view field_text);

}  // namespace korvalen::combatlog
