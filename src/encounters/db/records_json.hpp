// JSON forms of the encounter database records (strict_json declarations).
//
// | record         | fields in written order                                          | required         |
// |----------------|------------------------------------------------------------------|------------------|
// | EncounterDb    | schema_version, generated_at, current_encounter_ids,             | none             |
// |                | current_raids, encounters (object keyed by decimal id)           |                  |
// | CurrentRaid    | id, name, encounter_ids                                          | id               |
// | EncounterEntry | name, season (null = none), entities, phases (object keyed by    | name             |
// |                | decimal difficulty id), phases_hash (null = none)                |                  |
// | EntityDef      | npc_id, label, primary                                           | npc_id, label    |
// | PhaseDef       | label, triggers, repeatable                                      | label, triggers  |
// | PhaseTrigger   | "type" first, then the kind's fields (see records.hpp)           | per kind         |
//
// `phases_hash` is read by PhasesHashCodec: a JSON integer, or a hexadecimal text ("ff",
// "0xFF", " +ff ", "123" = 291); an unreadable text is logged and read as none. It is always
// written as a decimal number. A trigger's `offset` is left out when absent; a cast's `state`
// defaults to "success"; an aura's `state` is required.
#pragma once

#include "encounters/db/records.hpp"
#include "util/strict_json.hpp"

namespace korvalen::encounter_db {

// Reader and writer of `phases_hash`.
struct PhasesHashCodec {
    static std::string expected() { return "an integer or a hexadecimal text"; }
    static std::optional<std::uint32_t> read(const strict_json::Value& v);
    static nlohmann::ordered_json write(const std::optional<std::uint32_t>& h) {
        return h ? nlohmann::ordered_json(*h) : nlohmann::ordered_json(nullptr);
    }
};

// Reads a `phases_hash` text: trimmed of Unicode white space, one "0x"/"0X" removed, then an
// unsigned 32-bit hexadecimal number with one optional leading "+". None when unreadable.
std::optional<std::uint32_t> parse_phases_hash_text(std::string_view text);

}  // namespace korvalen::encounter_db

namespace korvalen::strict_json {

template <>
struct Enum<encounter_db::CastState> {
    static constexpr std::string_view name = "CastState";
    static constexpr std::array values{std::pair{encounter_db::CastState::Start, std::string_view("start")},
                                       std::pair{encounter_db::CastState::Success, std::string_view("success")}};
};
template <>
struct Enum<encounter_db::AuraState> {
    static constexpr std::string_view name = "AuraState";
    static constexpr std::array values{std::pair{encounter_db::AuraState::Applied, std::string_view("applied")},
                                       std::pair{encounter_db::AuraState::Removed, std::string_view("removed")}};
};

template <>
struct Record<encounter_db::phase_trigger::Hp> {
    using T = encounter_db::phase_trigger::Hp;
    static constexpr std::string_view name = "Hp";
    static constexpr std::string_view variant = "hp";
    static constexpr auto fields =
        std::make_tuple(field("npc_id", &T::npc_id, Need::Required), field("pct", &T::pct, Need::Required));
};
template <>
struct Record<encounter_db::phase_trigger::Energy> {
    using T = encounter_db::phase_trigger::Energy;
    static constexpr std::string_view name = "Energy";
    static constexpr std::string_view variant = "energy";
    static constexpr auto fields =
        std::make_tuple(field("npc_id", &T::npc_id, Need::Required), field("threshold", &T::threshold, Need::Required));
};
template <>
struct Record<encounter_db::phase_trigger::Time> {
    using T = encounter_db::phase_trigger::Time;
    static constexpr std::string_view name = "Time";
    static constexpr std::string_view variant = "time";
    static constexpr auto fields = std::make_tuple(field("seconds", &T::seconds, Need::Required));
};
template <>
struct Record<encounter_db::phase_trigger::Cast> {
    using T = encounter_db::phase_trigger::Cast;
    static constexpr std::string_view name = "Cast";
    static constexpr std::string_view variant = "cast";
    static constexpr auto fields =
        std::make_tuple(field("npc_id", &T::npc_id, Need::Required), field("spell_id", &T::spell_id, Need::Required),
                        field("state", &T::state), field("offset", &T::offset, Need::SkipIfNone));
};
template <>
struct Record<encounter_db::phase_trigger::Aura> {
    using T = encounter_db::phase_trigger::Aura;
    static constexpr std::string_view name = "Aura";
    static constexpr std::string_view variant = "aura";
    static constexpr auto fields =
        std::make_tuple(field("spell_id", &T::spell_id, Need::Required), field("state", &T::state, Need::Required),
                        field("offset", &T::offset, Need::SkipIfNone));
};
template <>
struct Record<encounter_db::phase_trigger::AddsDead> {
    using T = encounter_db::phase_trigger::AddsDead;
    static constexpr std::string_view name = "AddsDead";
    static constexpr std::string_view variant = "adds_dead";
    static constexpr auto fields = std::make_tuple(field("npc_ids", &T::npc_ids, Need::Required));
};
template <>
struct Record<encounter_db::phase_trigger::NpcSpawn> {
    using T = encounter_db::phase_trigger::NpcSpawn;
    static constexpr std::string_view name = "NpcSpawn";
    static constexpr std::string_view variant = "npc_spawn";
    static constexpr auto fields = std::make_tuple(field("npc_id", &T::npc_id, Need::Required));
};
template <>
struct Record<encounter_db::phase_trigger::AfterPhase> {
    using T = encounter_db::phase_trigger::AfterPhase;
    static constexpr std::string_view name = "AfterPhase";
    static constexpr std::string_view variant = "after_phase";
    static constexpr auto fields =
        std::make_tuple(field("phase", &T::phase, Need::Required), field("seconds", &T::seconds, Need::Required));
};
template <>
struct TaggedUnion<encounter_db::PhaseTrigger> {
    static constexpr std::string_view name = "PhaseTrigger";
    static constexpr std::string_view tag = "type";
};

template <>
struct Record<encounter_db::PhaseDef> {
    using T = encounter_db::PhaseDef;
    static constexpr std::string_view name = "PhaseDef";
    static constexpr auto fields =
        std::make_tuple(field("label", &T::label, Need::Required), field("triggers", &T::triggers, Need::Required),
                        field("repeatable", &T::repeatable));
};
template <>
struct Record<encounter_db::EntityDef> {
    using T = encounter_db::EntityDef;
    static constexpr std::string_view name = "EntityDef";
    static constexpr auto fields =
        std::make_tuple(field("npc_id", &T::npc_id, Need::Required), field("label", &T::label, Need::Required),
                        field("primary", &T::primary));
};
template <>
struct Record<encounter_db::EncounterEntry> {
    using T = encounter_db::EncounterEntry;
    static constexpr std::string_view name = "EncounterEntry";
    static constexpr auto fields = std::make_tuple(
        field("name", &T::name, Need::Required), field("season", &T::season), field("entities", &T::entities),
        field("phases", &T::phases), field<encounter_db::PhasesHashCodec>("phases_hash", &T::phases_hash));
};
template <>
struct Record<encounter_db::CurrentRaid> {
    using T = encounter_db::CurrentRaid;
    static constexpr std::string_view name = "CurrentRaid";
    static constexpr auto fields = std::make_tuple(field("id", &T::id, Need::Required), field("name", &T::name),
                                                   field("encounter_ids", &T::encounter_ids));
};
template <>
struct Record<encounter_db::EncounterDb> {
    using T = encounter_db::EncounterDb;
    static constexpr std::string_view name = "EncounterDb";
    static constexpr auto fields =
        std::make_tuple(field("schema_version", &T::schema_version), field("generated_at", &T::generated_at),
                        field("current_encounter_ids", &T::current_encounter_ids),
                        field("current_raids", &T::current_raids), field("encounters", &T::encounters));
};

}  // namespace korvalen::strict_json
