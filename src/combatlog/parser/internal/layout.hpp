// Where the values of a damage, heal or absorb line stand, by game version. The game has grown
// the advanced-logging block over the years, so fixed positions read older logs wrongly (the
// amount lands on the overkill field, the overkill on "resisted"). A line carries no version, and
// slices cut out of a log have no COMBAT_LOG_VERSION header, so the layout is told from the line's
// own field count: each version gives each event family its own count.
//
// Field indices count from 0 after the event name. Every line starts with the source unit (0..3)
// and the destination unit (4..7); spell events add spell id, name and school (8..10). Then comes
// the advanced block of A fields, then the event's own suffix.
//
// Advanced block, relative to its first field b (P = 11 for spell events, 8 for swings and
// environmental hits):
//
// | field       | A = 19 (11.1 .. 12.x) | A = 17 (9.0 .. 11.0.x, log versions 17..21) | A = 16 (WotLK Classic 3.4,
// version 9) |
// |-------------|-----------------------|---------------------------------------------|---------------------------------------|
// | info unit   | b                     | b                                           | b | | owner       | b+1 | b+1
// | b+1                                   | | hp, max hp  | b+2, b+3              | b+2, b+3 | b+2, b+3 (often percent:
// 95,100)      | | AP, SP, armor | b+4..b+6            | b+4..b+6                                    | b+4..b+6 | |
// absorb      | b+7                   | b+7                                         | (none) | | two new     | b+8, b+9
// | (none)                                      | (none)                                | | power type, current, max,
// cost | end-9 .. end-6 (end = first field after the block) |                           | | x, y, map, facing,
// level/ilvl  | end-5 .. end-1                                     |                           |
//
// Suffix, relative to s = P + A (the first field after the block):
//
// | family                                   | s+0    | s+1      | s+2      | s+3    | s+4..s+6                   | s+7
// | s+8, s+9          | s+10          |
// |------------------------------------------|--------|----------|----------|--------|----------------------------|----------|-------------------|---------------|
// | SPELL_/RANGE_/SPELL_PERIODIC_DAMAGE      | amount | unmitig. | overkill | school | resisted, blocked, absorbed |
// critical | glancing, crushing | ST/AOE (A=19 only) | | SWING_DAMAGE(_LANDED)                    | amount | unmitig. |
// overkill | school | resisted, blocked, absorbed | critical | glancing, crushing | -             | |
// ENVIRONMENTAL_DAMAGE                     | type   | then the swing suffix, one further on (amount s+1, overkill s+3,
// school s+4, critical s+8)          | | SPELL_HEAL, SPELL_PERIODIC_HEAL          | amount | base     | overheal |
// absorbed | critical (s+4)           |          |                   |               |
//
// Field counts that tell the block size (anything else is read with the current positions):
//
// | family                      | P  | A = 19 | A = 17 | A = 16 | no block (advanced logging off) |
// |-----------------------------|----|--------|--------|--------|---------------------------------|
// | spell damage                | 11 | 41     | 38     | 37     | 21, 22                          |
// | spell heal                  | 11 | 35     | 33     | 32     | 16                              |
// | swing damage                | 8  | 37     | 35     | 34     | 18                              |
// | environmental damage        | 8  | 38     | 36     | 35     | 19                              |
//
// Lines whose layout is the same in every version present:
// - SPELL_ABSORBED (no block): absorber unit, absorbing spell id, name, school, then amount and
//   total; retail adds a critical flag after them (18 or 21 fields: absorber n-10, spell id n-6,
//   amount n-3), WotLK Classic does not (17 or 20 fields: absorber n-9, spell id n-5, amount n-2).
// - SPELL_CAST_SUCCESS carries the caster's block and no suffix, so its current power stands at
//   n-8 in every version (30, 28 and 27 fields); SPELL_CAST_START has no block (11 fields).
// - SPELL_AURA_APPLIED/_REMOVED (12 or 13 fields) and UNIT_DIED (9 fields, 8 in Classic) carry no
//   block; their spell id (8) and destination unit (4, 5) never move.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

namespace korvalen::combatlog::detail {

enum class HitKind : std::uint8_t { SpellDamage, SpellHeal, Swing, Environmental };

// Positions in one hit line. `school` is kNoField for heals, `env_type` for all but environmental
// hits.
struct HitLayout {
    std::size_t owner;  // owner of the unit the block describes (info unit one before)
    std::size_t hp;     // current health; max health follows it
    std::size_t amount;
    std::size_t raw_amount;  // unmitigated damage or base heal
    std::size_t over;        // overkill or overheal
    std::size_t school;
    std::size_t absorbed;
    std::size_t critical;
    std::size_t env_type;
};

inline constexpr std::size_t kNoField = SIZE_MAX;
inline constexpr std::size_t kCurrentBlock = 19;

// The size of the advanced block of a line with `n` fields: 0 when it has none, and the current
// size for counts of no known layout (so such lines read exactly as before).
constexpr std::size_t advanced_block_size(HitKind kind, std::size_t n) {
    switch (kind) {
        case HitKind::SpellDamage:
            if (n == 41) return 19;
            if (n == 38) return 17;
            if (n == 37) return 16;
            if (n == 21 || n == 22) return 0;
            break;
        case HitKind::SpellHeal:
            if (n == 35) return 19;
            if (n == 33) return 17;
            if (n == 32) return 16;
            if (n == 16) return 0;
            break;
        case HitKind::Swing:
            if (n == 37) return 19;
            if (n == 35) return 17;
            if (n == 34) return 16;
            if (n == 18) return 0;
            break;
        case HitKind::Environmental:
            if (n == 38) return 19;
            if (n == 36) return 17;
            if (n == 35) return 16;
            if (n == 19) return 0;
            break;
    }
    return kCurrentBlock;
}

// Positions of a hit line with `n` fields; nothing when it carries no advanced block.
constexpr std::optional<HitLayout> hit_layout(HitKind kind, std::size_t n) {
    std::size_t block = advanced_block_size(kind, n);
    if (block == 0) return std::nullopt;
    std::size_t b = kind == HitKind::SpellDamage || kind == HitKind::SpellHeal ? 11 : 8;
    std::size_t s = b + block;
    if (kind == HitKind::SpellHeal) return HitLayout{b + 1, b + 2, s, s + 1, s + 2, kNoField, s + 3, s + 4, kNoField};
    std::size_t env = kNoField;
    if (kind == HitKind::Environmental) env = s++;
    return HitLayout{b + 1, b + 2, s, s + 1, s + 2, s + 3, s + 6, s + 7, env};
}

// Positions in a SPELL_ABSORBED line of `n` fields, counted from the end.
struct AbsorbLayout {
    std::size_t actor_from_end;
    std::size_t spell_from_end;
    std::size_t amount_from_end;
};
constexpr AbsorbLayout absorb_layout(std::size_t n) {
    if (n == 17 || n == 20) return {9, 5, 2};  // no critical flag at the end (WotLK Classic)
    return {10, 6, 3};
}

}  // namespace korvalen::combatlog::detail
