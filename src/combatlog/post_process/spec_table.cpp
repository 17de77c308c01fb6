/*
 * Turns a numeric spec id into its class key, name and role by binary search over a compile-time
 * array, with a fixed fallback entry for ids that are absent.
 */
#include "combatlog/post_process/spec_table.hpp"

#include <algorithm>
#include <array>

namespace korvalen::combatlog {

namespace {

struct Row {
    std::uint32_t id;
    SpecInfo info;
};

// Sorted by id for a binary search.
constexpr std::array<Row, 40> kSpecs{{
    {62, {"mage", "Arcane", "dps"}},
    {63, {"mage", "Fire", "dps"}},
    {64, {"mage", "Frost", "dps"}},
    {65, {"paladin", "Holy", "healer"}},
    {66, {"paladin", "Protection", "tank"}},
    {70, {"paladin", "Retribution", "dps"}},
    {71, {"warrior", "Arms", "dps"}},
    {72, {"warrior", "Fury", "dps"}},
    {73, {"warrior", "Protection", "tank"}},
    {102, {"druid", "Balance", "dps"}},
    {103, {"druid", "Feral", "dps"}},
    {104, {"druid", "Guardian", "tank"}},
    {105, {"druid", "Restoration", "healer"}},
    {250, {"dk", "Blood", "tank"}},
    {251, {"dk", "Frost", "dps"}},
    {252, {"dk", "Unholy", "dps"}},
    {253, {"hunter", "Beast Mastery", "dps"}},
    {254, {"hunter", "Marksmanship", "dps"}},
    {255, {"hunter", "Survival", "dps"}},
    {256, {"priest", "Discipline", "healer"}},
    {257, {"priest", "Holy", "healer"}},
    {258, {"priest", "Shadow", "dps"}},
    {259, {"rogue", "Assassination", "dps"}},
    {260, {"rogue", "Outlaw", "dps"}},
    {261, {"rogue", "Subtlety", "dps"}},
    {262, {"shaman", "Elemental", "dps"}},
    {263, {"shaman", "Enhancement", "dps"}},
    {264, {"shaman", "Restoration", "healer"}},
    {265, {"warlock", "Affliction", "dps"}},
    {266, {"warlock", "Demonology", "dps"}},
    {267, {"warlock", "Destruction", "dps"}},
    {268, {"monk", "Brewmaster", "tank"}},
    {269, {"monk", "Windwalker", "dps"}},
    {270, {"monk", "Mistweaver", "healer"}},
    {577, {"dh", "Havoc", "dps"}},
    {581, {"dh", "Vengeance", "tank"}},
    {1467, {"evoker", "Devastation", "dps"}},
    {1468, {"evoker", "Preservation", "healer"}},
    {1473, {"evoker", "Augmentation", "dps"}},
    {1480, {"dh", "Devourer", "dps"}},
}};

// Stops the build when a row is added out of order, because the binary search could then miss ids
// that are present. Equal neighbours pass this check, and the search would return the first of
// them.
static_assert(std::is_sorted(kSpecs.begin(), kSpecs.end(), [](const Row& a, const Row& b) { return a.id < b.id; }));

}  // namespace

// The views in the result point at string literals, so they stay valid for the whole run.
SpecInfo spec_info(std::uint32_t spec_id) {
    auto it = std::lower_bound(kSpecs.begin(), kSpecs.end(), spec_id,
                               [](const Row& r, std::uint32_t id) { return r.id < id; });
    // The search stops at the first id that is not smaller, so a hit still needs the equality
    // test: 100 lands on the row for 102 and is unknown, while 2000 gives end(), which must not be
    // dereferenced.
    if (it != kSpecs.end() && it->id == spec_id) return it->info;
    return {"unknown", "Unknown", "dps"};
}

}  // namespace korvalen::combatlog
