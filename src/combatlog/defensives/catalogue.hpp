// The defensive-spell catalogue: which spells count as defensives, for which specialisations,
// with which cooldown, duration, charges and talent modifiers.
//
// Built into the program (48 entries); a non-empty, valid `defensives_cache.json` in the data
// folder replaces it as a whole. Both are JSON arrays of DefSpell records, read strictly:
//   DefSpell    {"spell_ids":[u32],"name":text,"category":"self"|"external"|"potion",
//                "spec_ids":[u32],"base_cooldown":u32,"base_duration":u32,"base_charges":u8,
//                "requires_warlock":bool (default false),"modifiers":[DefModifier] (default [])}
//   DefModifier {"talent_spell_id":u32,"type":"cooldown_flat"|"duration_flat"|"charges_add",
//                "value":i32}
// Unknown members are skipped with their value; a member given twice, a null, a wrong type or a
// number out of range makes the whole text unreadable. A record may also be an array of its
// values in member order (DefSpell: at least the first seven; DefModifier: all three).
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace korvalen::combatlog {

struct DefModifier {
    std::uint32_t talent_spell_id = 0;
    std::string type;
    std::int32_t value = 0;

    bool operator==(const DefModifier&) const = default;
};

struct DefSpell {
    std::vector<std::uint32_t> spell_ids;
    std::string name;
    std::string category;
    std::vector<std::uint32_t> spec_ids;
    std::uint32_t base_cooldown = 0;
    std::uint32_t base_duration = 0;
    std::uint8_t base_charges = 1;
    bool requires_warlock = false;
    std::vector<DefModifier> modifiers;

    bool operator==(const DefSpell&) const = default;
};

// Result of reading a catalogue text: the entries, or the reader's error message.
struct CatalogueRead {
    std::vector<DefSpell> entries;
    std::string error;  // empty when the text was readable
    bool ok() const { return error.empty(); }
};

// Reads a catalogue text (a JSON array of DefSpell) with the strict rules above. Also used by the
// command that validates a new `defensives_cache.json` before storing it.
CatalogueRead read_defensive_catalogue(std::string_view text);

// The built-in catalogue text (`defensives.json`).
std::string_view builtin_defensives_json();

// The catalogue for one pass: `defensives_cache.json` in `data_dir` when it is readable, valid
// UTF-8 JSON and holds at least one entry; otherwise the built-in catalogue. Never empty, never
// fails, logs nothing; the file is read anew on every call.
std::vector<DefSpell> load_defensive_table(const std::filesystem::path& data_dir);

}  // namespace korvalen::combatlog
