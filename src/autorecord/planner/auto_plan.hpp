// Auto-recording decisions: the recording rules, the requests that start and stop a recording,
// and `plan_auto_actions`, which turns one combat event into the steps the orchestrator carries
// out. Everything here is free of input and output (no clock, file, database or window): the
// orchestrator (orchestrator.hpp) owns the planner state and does the rest.
//
//   AutoSession s{.rules = make_recording_rules(cfg.recorder, current_ids)};
//   for (auto& a : plan_auto_actions(s, line.ts_ms, line.event))
//       std::visit(overloaded{[&](StartRequest& r) {...}, [&](StopRequest& r) {...}}, a);
//
// States and transitions (at most one Stop and then at most one Start per event):
//   idle        --EncounterStart passing the raid rules-------------> raid
//   idle        --ChallengeModeStart passing the keystone rules-----> keystone run
//   idle        --ArenaMatchStart with its bracket enabled----------> arena
//   idle        --ZoneChange into a known battleground (rules)------> battleground
//   raid        --EncounterEnd of the same encounter----------------> idle (stop)
//   raid        --EncounterStart (its END was missed)---------------> idle (aborted), then a new raid pull
//   any         --ChallengeModeStart--------------------------------> idle (aborted), then keystone run
//   keystone    --ChallengeModeEnd with duration or level-----------> idle (stop)
//   keystone    --ChallengeModeEnd 0/0 (reset)----------------------> idle (aborted)
//   keystone, out of its zone --EncounterStart----------------------> idle (aborted), then raid
//   keystone, out of its zone >= 5 min --any event but ZoneChange---> idle (aborted)
//   arena       --ArenaMatchEnd-------------------------------------> idle (stop)
//   arena       --ZoneChange to another zone (left early)-----------> idle (stop, result unknown)
//   arena       --ZoneChange into its own zone (reload)-------------> arena (kept)
//   arena       --ArenaMatchStart (a Solo Shuffle's next round)-----> arena (kept)
//   battleground --ZoneChange to another zone-----------------------> idle (stop)
//   any         --ForceStop-----------------------------------------> idle (aborted)
// A ZoneChange that names no zone (zone id 0) changes nothing: it is no move.
//
// Times of day (`ts_ms`, `zone_left_at`) are milliseconds since local midnight; differences are
// taken forward over midnight (time_of_day_forward_ms), so a player who leaves the dungeon at
// 23:58 is still abandoned at 00:03.
#pragma once

#include "combatlog/parser/log_event.hpp"
#include "combatlog/post_process/records.hpp"
#include "core/content_type.hpp"
#include "core/recording_start.hpp"
#include "core/start_request.hpp"
#include "settings/records.hpp"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <variant>
#include <vector>

namespace korvalen::autorecord {

inline constexpr std::uint64_t kDayMs = 86'400'000;
inline constexpr std::uint64_t kAbandonAfterMs = 300'000;  // five minutes outside the dungeon

// The rules of automatic recording: the recorder settings as they stand (record_raid, raid_*,
// mplus_*, pvp_* and their overruns, with the settings' defaults) and the current season's
// encounter ids, so a new rule key needs no copy here.
struct RecordingRules : settings::RecorderConfig {
    std::unordered_set<std::uint32_t> current_encounter_ids;  // empty: every encounter counts
    bool operator==(const RecordingRules&) const = default;
};

// The rules from the settings and the current season's encounter ids.
RecordingRules make_recording_rules(const settings::RecorderConfig& cfg,
                                    std::unordered_set<std::uint32_t> current_encounter_ids);

// A recording to start: the one request of manual recordings as well. The planner fills in
// what the log line says (kind, title, encounter, difficulty, keystone, affixes, PvP facts, the
// line's time of day); the orchestrator draws its id and its start time and numbers its pull.
using core::StartRequest;

// How the session in progress ends.
struct StopRequest {
    std::optional<combatlog::KeystoneInfo> keystone;
    std::optional<combatlog::PvpInfo> pvp;
    std::optional<std::filesystem::path> clog_path;
    // Keeps the slice file alive until the stop has stored it (removes it when dropped).
    std::shared_ptr<combatlog::SliceFileOwner> clog_owner;
    std::uint64_t clog_seq = 0;  // the tailer's number of that slice
    std::uint32_t overrun_secs = 0;
    bool aborted = false;
    std::optional<bool> success;
    std::uint64_t log_ts_ms = 0;  // time of day of the ending event; 0 for ForceStop
};

using AutoAction = std::variant<StartRequest, StopRequest>;

struct RunningSession {
    StartRequest request;
    core::ContentType kind = core::ContentType::Raid;
    std::optional<combatlog::PvpInfo> pvp;  // arena, battleground: the match facts at the start
    // keystone: the dungeon; battleground: its zone; arena: the match's zone (its start line's,
    // else the zone entered before it)
    std::optional<std::uint32_t> zone_id;
    std::optional<std::uint64_t> zone_left_at;  // keystone: time of day the dungeon was left
    std::optional<std::filesystem::path> clog_path;
    std::shared_ptr<combatlog::SliceFileOwner> clog_owner;
    std::uint64_t clog_seq = 0;
};

// The planner state; owned by one task.
struct AutoSession {
    std::optional<RunningSession> session;  // none: idle
    std::optional<std::uint32_t> last_zone_id;
    std::optional<std::string> last_zone_name;
    RecordingRules rules;
};

// Updates `state` for one event at time of day `ts_ms` and returns the steps to carry out.
std::vector<AutoAction> plan_auto_actions(AutoSession& state, std::uint64_t ts_ms, const combatlog::LogEvent& event);

// The lines the log already held when the tailer opened it (LogLine::history, closed by a
// HistoryEnd) are planned like any other, so the planner follows the zones and the fights in
// them, but what they start is held back: a fight whose end is among them was over before the
// program came (the common case: an update's restart right after a fight) and is not recorded;
// one still running when they end starts then, as it would have at its start line. The stop of
// a session that was already running before them (the file opened again mid-fight) is not held.
//
//   auto actions = plan_auto_actions(plan, line.ts_ms, line.event);
//   if (line.history || hold.holding()) actions = hold.hold(std::move(actions), line.slice_seq);
//   ...
//   on HistoryEnd: for (AutoAction& a : hold.release(plan)) ...   // at most the one start
class HistoryHold {
public:
    // The actions of one history event that are carried out now; its start is kept back, with
    // the slice its line lies in (`slice_seq`, the start's `log_slice`).
    std::vector<AutoAction> hold(std::vector<AutoAction> actions, std::uint64_t slice_seq);
    // The end of the history: the held start when its session still runs (else nothing), and
    // the count of fights over starts again.
    std::vector<AutoAction> release(const AutoSession& state);
    bool holding() const { return start_.has_value(); }
    // Fights that started and ended in the history since the last release.
    std::size_t over() const { return over_; }

private:
    std::optional<StartRequest> start_;
    std::size_t over_ = 0;
};

// The aborted stop of the running session (state becomes idle); none when idle.
std::optional<StopRequest> stop_request_for_current(AutoSession& state);

std::optional<std::string> pvp_bracket_label(std::string_view match_type);
bool arena_bracket_enabled(const RecordingRules& rules, std::string_view match_type);
std::string default_arena_title();

// How far `to` lies after `from` (both times of day), counting over midnight; none when `to`
// lies before `from` (more than half a day "ahead"), as a slightly late clock gives.
std::optional<std::uint64_t> time_of_day_forward_ms(std::uint64_t from, std::uint64_t to);

// The shortest distance between two times of day, over midnight either way.
std::uint64_t time_of_day_distance_ms(std::uint64_t a, std::uint64_t b);

// True when a start event at `ts_ms` is close enough to the local clock (`now_tod_ms`) to be
// live: not 0 and at most 180 s away either way.
bool start_time_is_live(std::uint64_t ts_ms, std::uint64_t now_tod_ms);

// The Mythic+ abandonment deadline: `now_epoch_ms` + what is left of the five minutes since
// the dungeon was left at `zone_left_at` (time of day), measured against `now_tod_ms`.
std::int64_t abandon_deadline_ms(std::uint64_t zone_left_at, std::uint64_t now_tod_ms, std::int64_t now_epoch_ms);

}  // namespace korvalen::autorecord
