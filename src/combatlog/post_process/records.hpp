// The analysis records: what the combat-log analysis finds about deaths, interrupts, the meter,
// the roster, Mythic+ boss kills, keystone and PvP facts, and the timeline under the video.
//
// All times are whole seconds (u32) on the recording's timeline; every record has one compact JSON
// text form (all keys always written, in member order) and a strict reader (records_json.hpp).
#pragma once

#include "combatlog/defensives/defensive_state.hpp"
#include "util/strict_json.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace korvalen::combatlog {

// Whether an amount is damage ("dmg") or healing and absorbed damage ("heal"): the words the
// analysis writes. Stored records are read with any text (and passed on as they stand), so the
// members stay texts; their fields name the vocabulary for the page (strict_json::WordText).
struct AmountKindWords {
    static constexpr std::string_view name = "AmountKind";
    static constexpr std::array<std::string_view, 2> words{"dmg", "heal"};
};

// One hit or heal on a dying player (oldest first in a recap).
struct RecapEntry {
    std::uint32_t spell_id = 0;  // 1 = melee swing
    std::string spell;
    std::uint32_t source_id = 0;  // npc id of a creature or vehicle source, else 0
    std::string source;
    std::int64_t amount = 0;
    std::string kind;
    bool overkill = false;
    bool periodic = false;
    std::uint8_t hp_pct = 0;
    std::int64_t hp = 0;
    std::int64_t max_hp = 0;
    std::uint32_t secs_before = 0;

    bool operator==(const RecapEntry&) const = default;
};

struct DeathRecord {
    std::string name;  // character name without realm
    std::uint32_t time = 0;
    std::uint32_t cause_id = 0;
    std::string cause;
    std::vector<RecapEntry> recap;
    std::vector<DefensiveState> defensives;

    bool operator==(const DeathRecord&) const = default;
};

struct InterruptRecord {
    std::uint32_t time = 0;
    std::string source;
    std::uint32_t spell_id = 0;
    std::string spell;

    bool operator==(const InterruptRecord&) const = default;
};

struct MeterEvent {
    std::uint32_t t = 0;
    std::string source;
    std::uint32_t target = 0;
    std::uint32_t spell_id = 0;
    std::string kind;
    std::int64_t amount = 0;

    bool operator==(const MeterEvent&) const = default;
};

using TalentTriple = std::array<std::uint32_t, 3>;

struct RosterMember {
    std::string guid;
    std::string name;
    std::optional<std::string> realm;
    std::string class_key;  // JSON key "class"
    std::string spec;
    std::string role;
    std::uint32_t faction = 0;
    std::uint32_t spec_id = 0;
    std::uint32_t item_level = 0;
    std::int64_t damage = 0;
    std::int64_t healing = 0;
    std::int64_t absorb = 0;
    std::int64_t overheal = 0;
    std::int64_t overkill = 0;
    std::vector<TalentTriple> talents;

    bool operator==(const RosterMember&) const = default;
};

struct BossKill {
    std::uint32_t encounter_id = 0;
    std::string name;
    std::uint32_t time = 0;

    bool operator==(const BossKill&) const = default;
};

struct KeystoneInfo {
    std::uint32_t keystone_level = 0;
    std::vector<std::uint32_t> affixes;
    std::uint32_t map_id = 0;
    std::optional<std::uint64_t> duration_ms;
    std::optional<double> run_rio;    // also read from "on_time_secs"
    std::optional<double> total_rio;  // also read from "time_limit_secs"

    bool operator==(const KeystoneInfo&) const = default;
};

struct PvpInfo {
    std::string match_type;
    std::optional<std::string> bracket;
    std::optional<std::uint32_t> rating;
    std::optional<std::uint32_t> duration_secs;
    std::optional<std::uint32_t> winner;

    bool operator==(const PvpInfo&) const = default;
};

// What a span of the timeline marks (read with any text, as above).
struct SpanKindWords {
    static constexpr std::string_view name = "SpanKind";
    static constexpr std::array<std::string_view, 4> words{"phase", "boss", "lust", "round"};
};

// One span of the timeline.
struct TimelineSpan {
    std::string kind;
    std::uint32_t id = 0;
    std::string name;
    std::uint32_t start = 0;
    std::uint32_t end = 0;
    bool ok = false;

    bool operator==(const TimelineSpan&) const = default;
};

// One point of the boss health curve.
struct HpSample {
    std::uint32_t t = 0;
    std::uint8_t hp = 0;

    bool operator==(const HpSample&) const = default;
};

}  // namespace korvalen::combatlog
