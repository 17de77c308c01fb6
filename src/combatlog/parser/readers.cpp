/*
 * Turns one combat-log line at a time into a small record, or nothing when the line does not fit.
 * Readers cut the line into time, event name and field text, check the name, and take single
 * fields from a per-thread cache of the last split, so that several readers run over one line
 * share the work. Hit readers tell the places of amounts and health from the field count; others
 * use fixed places or count from the end. Field views point into the cache and go stale once
 * another text is split, so records own their strings.
 */
#include "combatlog/parser/readers.hpp"

#include "combatlog/parser/internal/layout.hpp"
#include "combatlog/parser/internal/text.hpp"
#include "combatlog/parser/parser.hpp"

#include <algorithm>
#include <cstring>

namespace korvalen::combatlog {

using detail::FieldViews;
using detail::HitKind;
using detail::HitLayout;
using detail::is_creature_id;
using detail::is_player_id;
using detail::LineParts;
using detail::parse_i64_trimmed;
using detail::parse_u32_trimmed;
using detail::trim;

namespace {

// A limit no line reaches: `fields_of` then splits the whole line. Readers that count positions
// from the end need this, since a prefix would put the end in the wrong place.
constexpr std::size_t kAll = SIZE_MAX;

// The common first steps of every reader: the line splits at its time separator and its event
// part holds a comma.
std::optional<LineParts> parts_of(std::string_view line) {
    auto parts = detail::split_line_parts(line);
    if (!parts || !parts->has_comma) return std::nullopt;
    return parts;
}

// The analysis runs every reader over the same line in turn; the fields of the last line split
// are kept (over a copy of its text, so a caller's reused buffer cannot go stale under them) and
// reused while the text is the same and enough fields were split.
struct SplitCache {
    std::string text;
    // The limit the fields were split with, not their number: a line of 20 fields split with limit
    // 33 leaves 33 here and 20 views in `fields`.
    std::size_t limit = 0;
    FieldViews fields;
    std::size_t count = 0;  // number of fields of the whole line; 0 while not yet counted
};

// One cache per thread, so readers on different threads need no lock and cannot replace each
// other's views.
SplitCache& split_cache() {
    thread_local SplitCache c;
    return c;
}

// Gives at least the first `limit` fields, or all of a shorter line. A cached split with a higher
// limit is handed out as it is, so the size may exceed `limit`; a caller may test it for "enough
// fields" but not for the length of the line. The reference stays the same object for the whole
// thread, and a later call with another text replaces its contents.
FieldViews& fields_of(const LineParts& parts, std::size_t limit) {
    SplitCache& c = split_cache();
    // Only the field text is compared. Two lines that differ just in time or event name share one
    // split, which works because readers take both of those from their own LineParts.
    bool same = c.text.size() == parts.fields.size() &&
                std::memcmp(c.text.data(), parts.fields.data(), parts.fields.size()) == 0;
    if (same && c.limit >= limit) return c.fields;
    // For the same text with a higher limit, the copy and a count already made stay valid and only
    // the split is repeated, for example when a reader asking for 33 fields follows one that asked
    // for 5.
    if (!same) {
        c.text.assign(parts.fields);
        c.count = 0;
    }
    // The split runs over the cached copy, not over the caller's line, so the copy must be in
    // place before this call.
    c.fields.split_prefix(c.text, limit);
    c.limit = limit;
    return c.fields;
}

// The number of fields of the line whose fields `fields_of` gave last. When only a prefix was
// split, the rest is counted by its commas rather than split, which is exact as long as no
// double quote follows (hit lines quote only names, which stand before the advanced block);
// otherwise the rest is split after all.
std::size_t field_count_of_cached() {
    SplitCache& c = split_cache();
    if (c.count != 0) return c.count;
    FieldViews& f = c.fields;
    // Fewer fields than the limit means the split ran out of text, so the size is the count. With
    // exactly `limit` fields more may follow, and the rest has to be examined.
    if (f.size() < c.limit || f.size() == 0) return c.count = f.size();  // the whole line is split
    std::string_view last = f[f.size() - 1];
    const char* text_begin = c.text.data();
    const char* text_end = text_begin + c.text.size();
    // The distance to the end of the text has a meaning only when the last view lies inside the
    // cached copy; otherwise the full split below decides. Example: 33 fields split and a rest of
    // ",a,b" holds two commas, giving 35.
    if (last.data() >= text_begin && last.data() + last.size() <= text_end) {
        std::string_view rest(last.data() + last.size(),
                              static_cast<std::size_t>(text_end - (last.data() + last.size())));
        if (rest.find('"') == std::string_view::npos)
            return c.count = f.size() + static_cast<std::size_t>(std::count(rest.begin(), rest.end(), ','));
    }
    f.split(c.text);
    // Records that the split is now complete, so later requests with any limit are served from the
    // cache.
    c.limit = kAll;
    return c.count = f.size();
}

std::optional<std::uint64_t> time_of(const LineParts& parts) { return parse_time_of_day_ms(parts.time); }

std::uint32_t npc_id_of(std::optional<std::string_view> guid) { return guid ? npc_id_from_guid(*guid) : 0; }

// A field that reads as an amount's "over" part (overkill, overheal): 0 when missing, "nil",
// "-1", not a number or not above 0.
std::int64_t over_value(std::optional<std::string_view> field) {
    if (!field) return 0;
    std::string_view t = trim(*field);
    if (t == "nil" || t == "-1") return 0;
    auto v = parse_i64_trimmed(t);
    return v && *v > 0 ? *v : 0;
}

// Asked only by `parse_amount_event`, and only for heals, which are then dropped.
// `parse_player_damage_taken` does not ask, so the same heals still appear there.
bool is_heal_spell_excluded(std::uint32_t id) { return id == 31230 || id == 31850 || id == 114556 || id == 115069; }

// Reads its positions from the end of the line, hence the full split. A missing or non-positive
// amount or an unreadable time drops the line, while an unreadable spell id only becomes 0.
// Overkill and target NPC id keep their default 0.
std::optional<AmountLine> absorbed_amount(const LineParts& parts) {
    FieldViews& f = fields_of(parts, kAll);
    // Checked before any position is taken from the end, so that a short line cannot make the
    // count run past its first field.
    if (f.size() < 13) return std::nullopt;
    const detail::AbsorbLayout at = detail::absorb_layout(f.size());
    auto amount = parse_i64_trimmed(f.from_end(at.amount_from_end));
    if (!amount || *amount <= 0) return std::nullopt;
    auto ts = time_of(parts);
    if (!ts) return std::nullopt;
    AmountLine a;
    a.ts_ms = *ts;
    a.actor = std::string(f.from_end(at.actor_from_end));
    a.amount = *amount;
    a.spell_id = parse_u32_trimmed(f.from_end(at.spell_from_end)).value_or(0);
    a.is_heal = true;
    a.is_absorb = true;
    return a;
}

// Every position the readers take from a hit line lies before this field in every layout.
constexpr std::size_t kHitFieldsRead = 33;

// The positions of a hit line, told from its field count (see internal/layout.hpp); nothing when
// the line carries no advanced block. `fields` then holds at least the fields that are read.
std::optional<HitLayout> hit_layout_of(const LineParts& parts, HitKind kind, FieldViews*& fields) {
    // The split must come first, as the count is that of the line in the cache. `fields` is set
    // even when no layout is found, so callers may bind a reference to it before they test the
    // result.
    fields = &fields_of(parts, kHitFieldsRead);
    return detail::hit_layout(kind, field_count_of_cached());
}

}  // namespace

// The event name picks the layout; absorbs take their own path because they are read from the end.
// The effective amount is the logged one less its over part, and the actor is the source or, for a
// pet, its owner.
std::optional<AmountLine> parse_amount_event(std::string_view line) {
    auto parts = parts_of(line);
    if (!parts) return std::nullopt;
    std::string_view n = parts->name;
    HitKind kind;
    bool heal = false, swing = false;
    if (n == "SPELL_DAMAGE" || n == "RANGE_DAMAGE" || n == "SPELL_PERIODIC_DAMAGE") {
        kind = HitKind::SpellDamage;
    } else if (n == "SPELL_HEAL" || n == "SPELL_PERIODIC_HEAL") {
        kind = HitKind::SpellHeal, heal = true;
    } else if (n == "SWING_DAMAGE_LANDED") {
        kind = HitKind::Swing, swing = true;
    } else if (n == "SPELL_ABSORBED") {
        return absorbed_amount(*parts);
    } else {
        return std::nullopt;
    }
    FieldViews* fv;
    auto at = hit_layout_of(*parts, kind, fv);
    if (!at) return std::nullopt;
    FieldViews& f = *fv;
    auto raw_amount = f.get(at->amount) ? parse_i64_trimmed(f[at->amount]) : std::nullopt;
    if (!raw_amount) return std::nullopt;
    std::int64_t over = over_value(f.get(at->over));
    // A swing line has no spell fields: in current logs its index 8 already belongs to the
    // advanced block, as the owner follows at 9. The fixed id 1 stands for melee instead.
    std::uint32_t spell_id = swing ? 1 : (f.get(8) ? parse_u32_trimmed(f[8]).value_or(0) : 0);
    if (heal && is_heal_spell_excluded(spell_id)) return std::nullopt;
    // A heal of 1000 with 200 overheal gives 800. The floor at 0 covers an over part larger than
    // the amount.
    std::int64_t amount = std::max<std::int64_t>(0, *raw_amount - over);
    // A hit or heal that was wholly over, such as 500 with 500 over, is kept with amount 0 so that
    // its over part still counts; a line with neither is dropped.
    if (amount == 0 && over == 0) return std::nullopt;
    auto ts = time_of(*parts);
    if (!ts) return std::nullopt;
    AmountLine a;
    a.ts_ms = *ts;
    // A pet's or guardian's amount goes to its owner. The owner field belongs to the unit that
    // the advanced block describes (the field before it); in current logs that is mostly the
    // damaged or healed unit, whose owner must not be credited with what others did to it.
    std::string_view actor = f[0];
    if (!is_player_id(actor) && f.get(at->owner) && is_player_id(f[at->owner]) && f[at->owner - 1] == f[0])
        actor = f[at->owner];
    a.actor = std::string(actor);
    a.amount = amount;
    a.overkill = over;
    a.target_npc_id = npc_id_of(f.get(4));
    a.spell_id = spell_id;
    a.is_heal = heal;
    return a;
}

// Five fields suffice, as the summoned unit's id at index 4 is the last one read. An empty id is
// refused because it could not link a later line to its owner.
std::optional<SummonPair> parse_player_summon(std::string_view line) {
    auto parts = parts_of(line);
    if (!parts || parts->name != "SPELL_SUMMON") return std::nullopt;
    FieldViews& f = fields_of(*parts, 5);
    if (f.size() < 5 || !is_player_id(f[0]) || f[4].empty()) return std::nullopt;
    return SummonPair{std::string(f[4]), std::string(f[0])};
}

std::optional<TargetHealth> parse_target_health(std::string_view line) {
    auto parts = parts_of(line);
    if (!parts) return std::nullopt;
    std::string_view n = parts->name;
    HitKind kind;
    if (n == "SPELL_DAMAGE" || n == "RANGE_DAMAGE" || n == "SPELL_PERIODIC_DAMAGE")
        kind = HitKind::SpellDamage;
    else if (n == "SWING_DAMAGE_LANDED")
        kind = HitKind::Swing;
    else
        return std::nullopt;
    FieldViews* fv;
    auto at = hit_layout_of(*parts, kind, fv);
    FieldViews& f = *fv;
    // The order matters: the layout is tested before `at->hp` is used and the size before `f[4]`.
    // The + 2 covers both health and the maximum right after it, so health at index 13 needs at
    // least 15 fields.
    if (!at || f.size() < 5 || !is_creature_id(f[4]) || f.size() < at->hp + 2) return std::nullopt;
    auto hp = parse_i64_trimmed(f[at->hp]);
    auto max_hp = parse_i64_trimmed(f[at->hp + 1]);
    // Health of 0 is a valid reading, but a maximum of 0 or less is refused, so a caller can
    // divide by it.
    if (!hp || !max_hp || *max_hp <= 0) return std::nullopt;
    auto ts = time_of(*parts);
    if (!ts) return std::nullopt;
    return TargetHealth{std::string(f[4]), *ts, *hp, *max_hp};
}

std::optional<CastLine> parse_cast_event(std::string_view line) {
    // A plain text search turns away unrelated lines before the costlier split. It is no proof of
    // the event, since the words may stand in another field, so the exact name is compared
    // afterwards.
    bool is_start = line.find("SPELL_CAST_START") != std::string_view::npos;
    if (!is_start && line.find("SPELL_CAST_SUCCESS") == std::string_view::npos) return std::nullopt;
    auto parts = parts_of(line);
    if (!parts || (parts->name != "SPELL_CAST_START" && parts->name != "SPELL_CAST_SUCCESS")) return std::nullopt;
    auto ts = time_of(*parts);
    if (!ts) return std::nullopt;
    FieldViews& f = fields_of(*parts, 9);
    if (!is_creature_id(f[0]) || f.size() < 9) return std::nullopt;
    auto spell = parse_u32_trimmed(f[8]);
    if (!spell) return std::nullopt;
    return CastLine{std::string(f[0]), *ts, *spell, is_start};
}

std::optional<CreatureCast> parse_creature_cast_success(std::string_view line) {
    auto parts = parts_of(line);
    if (!parts || parts->name != "SPELL_CAST_SUCCESS") return std::nullopt;
    // The power is the eighth field from the end, which takes the whole line rather than a prefix.
    FieldViews& f = fields_of(*parts, kAll);
    if (!is_creature_id(f[0])) return std::nullopt;
    std::uint32_t npc = npc_id_from_guid(f[0]);
    if (npc == 0 || f.size() < 10) return std::nullopt;
    std::string_view power_text = f.from_end(8);
    // With several values, as in "45|100", the part before the first '|' is read, here 45. Without
    // a '|' the search gives npos and the whole field stays.
    power_text = power_text.substr(0, power_text.find('|'));
    auto power = parse_u32_trimmed(power_text);
    if (!power) return std::nullopt;
    auto ts = time_of(*parts);
    if (!ts) return std::nullopt;
    return CreatureCast{*ts, npc, *power};
}

std::optional<PlayerAuraLine> parse_player_aura(std::string_view line) {
    if (line.find("SPELL_AURA_") == std::string_view::npos) return std::nullopt;
    auto parts = parts_of(line);
    if (!parts) return std::nullopt;
    bool applied;
    // The search above also lets through names such as SPELL_AURA_REFRESH or
    // SPELL_AURA_APPLIED_DOSE; the exact comparison turns them away, so neither counts as applied
    // or removed.
    if (parts->name == "SPELL_AURA_APPLIED")
        applied = true;
    else if (parts->name == "SPELL_AURA_REMOVED")
        applied = false;
    else
        return std::nullopt;
    auto ts = time_of(*parts);
    if (!ts) return std::nullopt;
    FieldViews& f = fields_of(*parts, 9);
    if (f.size() < 9 || !is_player_id(f[4])) return std::nullopt;
    auto spell = parse_u32_trimmed(f[8]);
    if (!spell) return std::nullopt;
    return PlayerAuraLine{*ts, std::string(f[4]), unit_short_name(f[0], f[1]), *spell, applied};
}

std::optional<AuraLine> parse_aura_event(std::string_view line) {
    bool applied = line.find("SPELL_AURA_APPLIED") != std::string_view::npos;
    if (!applied && line.find("SPELL_AURA_REMOVED") == std::string_view::npos) return std::nullopt;
    auto parts = parts_of(line);
    // Needed because SPELL_AURA_APPLIED_DOSE contains the searched text as well. Unlike
    // `parse_player_aura`, this reader does not look at who carries the aura.
    if (!parts || (parts->name != "SPELL_AURA_APPLIED" && parts->name != "SPELL_AURA_REMOVED")) return std::nullopt;
    auto ts = time_of(*parts);
    if (!ts) return std::nullopt;
    FieldViews& f = fields_of(*parts, 9);
    if (f.size() < 9) return std::nullopt;
    auto spell = parse_u32_trimmed(f[8]);
    if (!spell) return std::nullopt;
    return AuraLine{*ts, *spell, applied};
}

std::optional<PlayerCastLine> parse_player_cast_success(std::string_view line) {
    if (line.find("SPELL_CAST_SUCCESS") == std::string_view::npos) return std::nullopt;
    auto parts = parts_of(line);
    if (!parts || parts->name != "SPELL_CAST_SUCCESS") return std::nullopt;
    auto ts = time_of(*parts);
    if (!ts) return std::nullopt;
    FieldViews& f = fields_of(*parts, 9);
    if (!is_player_id(f[0]) || f.size() < 9) return std::nullopt;
    auto spell = parse_u32_trimmed(f[8]);
    if (!spell) return std::nullopt;
    return PlayerCastLine{std::string(f[0]), *ts, *spell};
}

std::optional<bool> has_advanced_fields(std::string_view line) {
    auto parts = parts_of(line);
    if (!parts) return std::nullopt;
    std::string_view n = parts->name;
    if (n != "SPELL_DAMAGE" && n != "RANGE_DAMAGE" && n != "SWING_DAMAGE" && n != "SWING_DAMAGE_LANDED" &&
        n != "SPELL_PERIODIC_DAMAGE" && n != "SPELL_BUILDING_DAMAGE")
        return std::nullopt;
    // Counts commas in the raw text, so the split cache is left as it was. 29 commas make 30
    // pieces and give true; 28 give false.
    auto commas = std::count(parts->fields.begin(), parts->fields.end(), ',');
    return commas + 1 >= 30;
}

std::optional<DamageTakenLine> parse_player_damage_taken(std::string_view line) {
    auto parts = parts_of(line);
    if (!parts) return std::nullopt;
    std::string_view n = parts->name;
    HitKind kind;
    // Tells where spell and source come from: the line's spell fields, the fixed melee texts or
    // the environment type. It is kept apart from `kind` because damage and heal layouts share the
    // first way.
    enum class Spell { Field9, Melee, Environment } spell_kind = Spell::Field9;
    DamageTakenLine d;
    if (n == "SPELL_DAMAGE" || n == "RANGE_DAMAGE") {
        kind = HitKind::SpellDamage;
    } else if (n == "SPELL_PERIODIC_DAMAGE") {
        kind = HitKind::SpellDamage, d.periodic = true;
    } else if (n == "SWING_DAMAGE_LANDED") {
        kind = HitKind::Swing, spell_kind = Spell::Melee;
    } else if (n == "ENVIRONMENTAL_DAMAGE") {
        kind = HitKind::Environmental, spell_kind = Spell::Environment;
    } else if (n == "SPELL_HEAL") {
        kind = HitKind::SpellHeal, d.is_heal = true;
    } else if (n == "SPELL_PERIODIC_HEAL") {
        kind = HitKind::SpellHeal, d.is_heal = true, d.periodic = true;
    } else {
        return std::nullopt;
    }
    auto ts = time_of(*parts);
    if (!ts) return std::nullopt;
    FieldViews* fv;
    auto at = hit_layout_of(*parts, kind, fv);
    FieldViews& f = *fv;
    if (!at || f.size() < 5 || !is_player_id(f[4])) return std::nullopt;
    // A recap shows what a heal would have done (its base amount) and a hit's amount before the
    // overkill is taken off.
    std::size_t amount_i = d.is_heal ? at->raw_amount : at->amount;
    if (f.size() < at->hp + 2) return std::nullopt;
    auto hp = parse_i64_trimmed(f[at->hp]);
    auto max_hp = parse_i64_trimmed(f[at->hp + 1]);
    if (!hp || !max_hp || f.size() <= amount_i) return std::nullopt;
    d.ts_ms = *ts;
    d.target = std::string(f[4]);
    // An unreadable amount becomes 0 and the line is kept, whereas unreadable health drops it.
    d.amount = parse_i64_trimmed(f[amount_i]).value_or(0);
    d.hp = *hp;
    d.max_hp = *max_hp;
    if (!d.is_heal && f.get(at->over)) {
        std::string_view t = trim(f[at->over]);
        // For spell and melee hits any text other than "-1" or "nil" marks a killing blow, a plain
        // 0 included. The environmental case below replaces this result.
        d.overkill = t != "-1" && t != "nil";
        // Environmental hits that do not kill (a survived fall, a step into lava) carry 0 rather
        // than -1: only a positive overkill is a killing blow there.
        if (spell_kind == Spell::Environment) d.overkill = parse_i64_trimmed(t).value_or(0) > 0;
    }
    switch (spell_kind) {
        case Spell::Field9:
            d.spell = f.get(9) ? std::string(f[9]) : std::string();
            d.spell_id = f.get(8) ? parse_u32_trimmed(f[8]).value_or(0) : 0;
            d.source = unit_short_name(f[0], f[1]);
            break;
        case Spell::Melee:
            d.spell = "Nahkampf";
            d.spell_id = 1;
            d.source = unit_short_name(f[0], f[1]);
            break;
        case Spell::Environment:
            d.spell = std::string(f[at->env_type]);
            d.spell_id = 0;
            d.source = "Umgebung";
            break;
    }
    // Also gives 0 for players and for a source that is no creature, so 0 means "no NPC" rather
    // than an error.
    d.source_id = npc_id_from_guid(f[0]);
    return d;
}

std::vector<std::pair<std::string, std::string>> collect_player_names(std::string_view line) {
    std::vector<std::pair<std::string, std::string>> out;
    auto parts = parts_of(line);
    if (!parts || parts->name == "COMBATANT_INFO") return out;
    FieldViews& f = fields_of(*parts, 6);
    // The name index is the higher of the two, so testing it covers the id as well. A player who
    // is both source and destination is added twice, source first; callers that want unique pairs
    // must merge them.
    auto add = [&](std::size_t gi, std::size_t ni) {
        if (f.size() <= ni || !is_player_id(f[gi]) || f[ni].empty() || f[ni] == "nil") return;
        out.emplace_back(std::string(f[gi]), std::string(f[ni]));
    };
    add(0, 1);
    add(4, 5);
    return out;
}

// Does not ask who summoned. When a player summons a creature, both this reader and
// `parse_player_summon` give a record for the same line.
std::optional<NpcSummon> parse_npc_summon(std::string_view line) {
    auto parts = parts_of(line);
    if (!parts || parts->name != "SPELL_SUMMON") return std::nullopt;
    FieldViews& f = fields_of(*parts, 5);
    if (f.size() < 5) return std::nullopt;
    std::uint32_t npc = npc_id_from_guid(f[4]);
    if (npc == 0) return std::nullopt;
    auto ts = time_of(*parts);
    if (!ts) return std::nullopt;
    return NpcSummon{*ts, npc};
}

std::optional<Identity> detect_local_player(std::string_view line) {
    auto parts = parts_of(line);
    if (!parts || parts->name == "COMBATANT_INFO") return std::nullopt;
    FieldViews& f = fields_of(*parts, 7);
    if (f.size() < 3) return std::nullopt;
    auto is_mine = [&](std::size_t flags_i) {
        auto flags = detail::parse_flags(f[flags_i]);
        // All bits in the mask must match, not just the wanted ones: flags 0x511 masked give 0x401
        // and match, while 0x512 give 0x402 and do not. Bits outside the mask are ignored.
        return flags && (*flags & 0x40F) == 0x401;
    };
    std::size_t guid_i;
    // The source is tried first and the destination only when the source does not match. The name
    // is read right after the chosen id, at index 1 or 5.
    if (is_player_id(f[0]) && is_mine(2))
        guid_i = 0;
    else if (f.size() >= 7 && is_player_id(f[4]) && is_mine(6))
        guid_i = 4;
    else
        return std::nullopt;
    NameRealm nr = split_name_realm(f[guid_i + 1]);
    return Identity{std::move(nr.name), std::move(nr.realm), std::string(f[guid_i])};
}

std::optional<CombatantTalents> parse_combatant_talents(std::string_view line) {
    if (line.find("COMBATANT_INFO") == std::string_view::npos) return std::nullopt;
    auto parts = parts_of(line);
    if (!parts || parts->name != "COMBATANT_INFO") return std::nullopt;
    FieldViews& f = fields_of(*parts, 1);
    if (f.size() < 1 || !is_player_id(f[0])) return std::nullopt;
    CombatantTalents out;
    out.guid = std::string(f[0]);
    // The list is read from the raw field text, because its own commas would be cut by a split
    // into fields. It runs from the first '[' to the next ']'; an empty list gives a record
    // without talents, a missing bracket gives nothing.
    std::string_view text = parts->fields;
    std::size_t open = text.find('[');
    if (open == std::string_view::npos) return std::nullopt;
    std::size_t close = text.find(']', open + 1);
    if (close == std::string_view::npos) return std::nullopt;
    std::string_view in = text.substr(open + 1, close - open - 1);
    std::size_t i = 0;
    // Reads a run of digits at i; absent when there is none or it does not fit 32 bits.
    auto number = [&](std::size_t& pos) -> std::optional<std::uint32_t> {
        std::size_t start = pos;
        while (pos < in.size() && in[pos] >= '0' && in[pos] <= '9') ++pos;
        if (pos == start) return std::nullopt;
        return detail::parse_u32(in.substr(start, pos - start));
    };
    // Each pass moves past one '(', so the loop ends. "(12,345,2)" gives {12, 345, 2}, "(12,345)"
    // gives {12, 345, 1} and "(,345)" gives {0, 345, 1}.
    while (true) {
        i = in.find('(', i);
        if (i == std::string_view::npos) break;
        ++i;
        auto a = number(i);
        // No comma after the first number, as in "(12)": the group is skipped up to its ')'.
        // Without a ')' the reading stops and the triples found so far are kept.
        if (i >= in.size() || in[i] != ',') {
            std::size_t close_paren = in.find(')', i);
            if (close_paren == std::string_view::npos) break;
            i = close_paren + 1;
            continue;
        }
        ++i;
        auto b = number(i);
        std::uint32_t c = 1;
        if (i < in.size() && in[i] == ',') {
            ++i;
            c = number(i).value_or(1);
        }
        // A second number that is missing, 0 or too large drops the group; the other two fall back
        // to 0 and 1.
        if (b && *b != 0) out.talents.push_back({a.value_or(0), *b, c});
    }
    return out;
}

NameRealm split_name_realm(std::string_view unit_name) {
    std::size_t dash = unit_name.find('-');
    // Without a '-', or with nothing after it, the text is returned unchanged as the name: "Name-"
    // keeps its hyphen and has no realm.
    if (dash == std::string_view::npos || dash + 1 == unit_name.size())
        return NameRealm{std::string(unit_name), std::nullopt};
    std::string_view rest = unit_name.substr(dash + 1);
    std::string_view realm = rest;
    std::size_t last = rest.rfind('-');
    // "Name-Azjol-Nerub-EU" leaves "Azjol-Nerub-EU" here; two letters follow its last hyphen and
    // name a region, so the realm is "Azjol-Nerub". For "Name-EU" the rest has no hyphen, so "EU"
    // itself stays as the realm.
    if (last != std::string_view::npos && last != 0 && rest.size() - last - 1 == 2) {
        char r[2] = {rest[last + 1], rest[last + 2]};
        for (char& c : r)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        std::string_view region(r, 2);
        if (region == "cn" || region == "eu" || region == "kr" || region == "tw" || region == "us")
            realm = rest.substr(0, last);
    }
    return NameRealm{std::string(unit_name.substr(0, dash)), std::string(realm)};
}

std::uint32_t npc_id_from_guid(std::string_view guid) {
    if (!is_creature_id(guid)) return 0;
    std::size_t pos = 0;
    // Steps past five hyphens to the start of the sixth piece: "Creature-0-1-2-3-456-7" gives 456.
    // Fewer hyphens give 0, and the piece may also be the last one, with no hyphen after it.
    for (int piece = 0; piece < 5; ++piece) {
        pos = guid.find('-', pos);
        if (pos == std::string_view::npos) return 0;
        ++pos;
    }
    std::size_t end = guid.find('-', pos);
    std::string_view p = guid.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
    return detail::parse_u32(p).value_or(0);
}

}  // namespace korvalen::combatlog
