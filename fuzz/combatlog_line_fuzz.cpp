// Fuzz target: the combat-log line parser and the line readers of the analysis. Every line of
// the input (split at '\n', a trailing '\r' removed) goes through each reader; a reader may
// refuse a line, never crash on it.
#include "combatlog/parser/parser.hpp"
#include "combatlog/parser/readers.hpp"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace korvalen::combatlog;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    std::size_t pos = 0;
    while (pos <= text.size()) {
        std::size_t end = text.find('\n', pos);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(pos, end - pos);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        (void)parse_line(line);
        if (auto split = split_timestamp(line)) {
            (void)parse_time_of_day_ms(split->first);
            (void)split_fields(split->second);
            (void)parse_affixes(split->second);
        }
        (void)parse_amount_event(line);
        (void)parse_player_summon(line);
        (void)parse_target_health(line);
        (void)parse_cast_event(line);
        (void)parse_creature_cast_success(line);
        (void)parse_player_aura(line);
        (void)parse_aura_event(line);
        (void)parse_player_cast_success(line);
        (void)has_advanced_fields(line);
        (void)parse_player_damage_taken(line);
        (void)collect_player_names(line);
        pos = end + 1;
    }
    return 0;
}
