// Mythic+ dungeon time limits and the timed/depleted verdict of a finished keystone run.
//
// The built-in table maps a dungeon's map id (`map_id` of a keystone run) to its time limit in
// whole seconds; it is built once, on the first verdict for a non-zero map id, and only read
// after that. The verdict follows the run's rating figure when there is one (greater than 0:
// timed; 0, negative or NaN: depleted) and otherwise the table (duration_ms <= limit * 1000:
// timed). When both exist and disagree the rating wins and a WARN
// "m+ verdict mismatch on map {}: rating says {}, timer table says {} (run {} ms vs {} s) — the
// timer table is probably wrong" is logged (target korvalen::dungeon_timers).
//
// Example:
//   auto v = dungeon_timers::mplus_timed_verdict(2290, 1'700'000, std::nullopt);   // Timed
//   metadata["result"] = dungeon_timers::upload_result_text(v);                   // "in_time"
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <unordered_map>

namespace korvalen::dungeon_timers {

enum class MplusVerdict { Timed = 1, Depleted, Unknown };

using TimerTable = std::unordered_map<std::uint32_t, std::uint32_t>;  // map id -> limit in s

// The table, built on first use (thread-safe, exactly once).
const TimerTable& dungeon_timer_table();

// mplus_timed_verdict: see above. map_id 0 means not known: the table is then not consulted.
MplusVerdict mplus_timed_verdict(std::uint32_t map_id, std::optional<std::uint64_t> duration_ms,
                                 std::optional<double> run_rating);

// The upload metadata's word for a verdict: "in_time", "depleted" or "other".
const char* upload_result_text(MplusVerdict v);

// The built-in seed text and the table builder (for tests): a seed that does not read as an
// object of texts to unsigned 32-bit numbers gives an empty table and a WARN
// "dungeon timers: seed unparseable ({}) — timed/depleted unknown"; keys that are not decimal
// map ids (one optional "+") are dropped silently.
std::string_view seed_text();
TimerTable build_timer_table(std::string_view seed);
bool dungeon_timer_table_built();

}  // namespace korvalen::dungeon_timers
