// Strict JSON forms of the defensive records (catalogue entries and DefensiveState).
// Include this only where records are read or written: it pulls in the JSON library.
#pragma once

#include "combatlog/defensives/catalogue.hpp"
#include "combatlog/defensives/defensive_state.hpp"
#include "util/strict_json.hpp"

// Binds the JSON keys to the struct's members. The order of the fields is part of the format,
// because the array form goes by position: [5,"charges_add",1] means talent_spell_id 5, that type,
// and value 1.
template <>
struct korvalen::strict_json::Record<korvalen::combatlog::DefModifier> {
    using T = korvalen::combatlog::DefModifier;
    static constexpr std::string_view name = "DefModifier";
    static constexpr auto fields =
        std::make_tuple(field("talent_spell_id", &T::talent_spell_id, Need::Required),
                        field("type", &T::type, Need::Required), field("value", &T::value, Need::Required));
};

// The two fields without Need::Required stand last, so an array of seven values can leave out just
// these. A new required field placed after them would end that, and one placed between the others
// would shift the meaning of stored arrays.
template <>
struct korvalen::strict_json::Record<korvalen::combatlog::DefSpell> {
    using T = korvalen::combatlog::DefSpell;
    static constexpr std::string_view name = "DefSpell";
    static constexpr auto fields = std::make_tuple(
        field("spell_ids", &T::spell_ids, Need::Required), field("name", &T::name, Need::Required),
        field("category", &T::category, Need::Required), field("spec_ids", &T::spec_ids, Need::Required),
        field("base_cooldown", &T::base_cooldown, Need::Required),
        field("base_duration", &T::base_duration, Need::Required),
        field("base_charges", &T::base_charges, Need::Required), field("requires_warlock", &T::requires_warlock),
        field("modifiers", &T::modifiers));
};

// kind and status are plain strings in the struct; the explicit WordText argument ties each to its
// word list. The documented defaults of the optional fields equal the initialisers in
// DefensiveState, for example 1 for charges_total, so the two have to change together.
template <>
struct korvalen::strict_json::Record<korvalen::combatlog::DefensiveState> {
    using T = korvalen::combatlog::DefensiveState;
    static constexpr std::string_view name = "DefensiveState";
    static constexpr auto fields =
        std::make_tuple(field("spell_id", &T::spell_id, Need::Required), field("name", &T::name, Need::Required),
                        field<WordText<combatlog::DefensiveKindWords>>("kind", &T::kind, Need::Required),
                        field<WordText<combatlog::DefensiveStatusWords>>("status", &T::status, Need::Required),
                        field("secs_ago", &T::secs_ago), field("caster", &T::caster),
                        field("requires_warlock", &T::requires_warlock), field("duration_secs", &T::duration_secs),
                        field("charges_total", &T::charges_total), field("charges_available", &T::charges_available));
};
