// The combat-log analysis of a recording's slice, and the re-analyses of stored slices.
//
//   auto a = post_process_clog(video + ".clog.gz", settings::data_dir(), db_copy);
//   library.store(a.deaths, a.roster, a.interrupts, ...);   // a.truncated: keep as incomplete
//
// Timeline: every time the analysis stores (deaths, interrupts, meter events, boss kills, spans,
// boss health samples) is whole seconds from the recording's timeline origin, the first window
// start of the slice (the ENCOUNTER_START, CHALLENGE_MODE_START, ARENA_MATCH_START or battleground
// entry the recording began with), so markers of every pull of a slice land where they happen in
// the video. Differences wrap once over midnight. The meter (totals and events) and the interrupt
// and death windows still restart at every raid pull and keystone start, so the totals describe
// the last pull.
//
// The re-analyses run the very same pass over the slice (same time base, same inputs: summons,
// power, deaths), so re-running them never loses or shifts data.
//
// Reading: gzip line by line with bounded buffers. A line that is not valid UTF-8 is skipped; a
// damaged block of compressed data costs the lines it held, not the rest; both are counted and
// logged once at WARN, and a slice whose data was damaged or cut short gives `truncated` = true.
#pragma once

#include "combatlog/defensives/catalogue.hpp"
#include "combatlog/post_process/records.hpp"
#include "encounters/db/records.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace korvalen::combatlog {

struct ClogAnalysis {
    std::vector<DeathRecord> deaths;
    std::vector<RosterMember> roster;  // in the order of the players' first COMBATANT_INFO
    std::vector<InterruptRecord> interrupts;
    std::vector<BossKill> bosses;
    std::vector<MeterEvent> meter_events;  // at most kMeterEventCap
    std::vector<HpSample> boss_hp;
    std::vector<TimelineSpan> spans;
    std::optional<std::string> player_name;
    std::optional<std::string> recorder_guid;
    std::optional<std::uint32_t> player_team;
    std::optional<bool> advanced_logging;

    // True when the slice's compressed data was damaged or ended early: the analysis covers only
    // the readable part and must not be stored as complete.
    bool truncated = false;
    std::uint32_t skipped_lines = 0;  // lines dropped as unreadable (not UTF-8, overlong)
};

inline constexpr std::size_t kMeterEventCap = 200'000;
inline constexpr std::size_t kRecentHitsCapacity = 60;
inline constexpr std::size_t kRecapMaxEntries = 20;

// Analyses a gzip slice. Never fails: an unopenable slice gives the empty analysis (WARN
// "post_process_clog: cannot open {path}: {error}").
ClogAnalysis post_process_clog(const std::filesystem::path& slice, const std::filesystem::path& data_dir,
                               const encounter_db::EncounterDb& db);

// Re-derives the "phase" spans and the boss health curve of a stored slice with the current
// encounter database; the same values the analysis gives for the same slice. An unopenable slice
// gives two empty lists (nothing logged).
struct SpanRecompute {
    std::vector<TimelineSpan> spans;  // "phase" spans only
    std::vector<HpSample> boss_hp;
    bool truncated = false;
};
SpanRecompute recompute_clog_spans(const std::filesystem::path& slice, const encounter_db::EncounterDb& db);

// Whether the slice was written with advanced combat logging: yes at the first damage line with
// the advanced fields, no after 50 damage lines without them, else unknown (also when the file
// cannot be opened).
std::optional<bool> detect_advanced_logging(const std::filesystem::path& slice);

// One player death found again in a stored slice, with its defensive states worked out with the
// given catalogue.
struct RederivedDeath {
    std::string name;
    std::vector<DefensiveState> defensives;  // never empty
    std::uint32_t time = 0;
};

// Re-derives the defensive states of the player deaths of a stored slice. An unopenable slice
// gives an empty list (DEBUG "defensives: cannot open {path}: {error}").
std::vector<RederivedDeath> reparse_recording_defensives(const std::filesystem::path& slice,
                                                         std::vector<DefSpell> catalogue);

// Puts the re-derived states into the stored deaths: a death takes the defensives of the first
// re-derived death with the same name (byte for byte) whose time differs by less than 2 s.
void merge_defensives_into_deaths(std::vector<DeathRecord>& deaths, const std::vector<RederivedDeath>& rederived);

}  // namespace korvalen::combatlog
