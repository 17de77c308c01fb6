#include "autorecord/planner/auto_plan.hpp"

#include "combatlog/parser/battleground.hpp"
#include "combatlog/post_process/records_json.hpp"
#include "util/text.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <random>

namespace korvalen::autorecord {

namespace {

using combatlog::LogEvent;
using core::ContentType;

bool contains(std::string_view hay, std::string_view needle) { return hay.find(needle) != std::string_view::npos; }

// The flag that decides a raid difficulty; none for difficulties that are never recorded.
std::optional<bool> raid_difficulty_enabled(const RecordingRules& r, std::uint32_t difficulty) {
    switch (difficulty) {
        case 14:
            return r.raid_normal;
        case 15:
            return r.raid_heroic;
        case 16:
        case 233:
            return r.raid_mythic;
        case 17:
            return r.raid_lfr;
        default:
            return std::nullopt;
    }
}

// Makes `req` the running session and appends its Start.
void start(AutoSession& s, std::vector<AutoAction>& out, StartRequest req, std::optional<std::uint32_t> zone_id,
           std::optional<combatlog::PvpInfo> pvp = std::nullopt) {
    if (pvp) req.pvp_json = strict_json::to_text(*pvp);
    RunningSession run;
    run.request = req;
    run.kind = req.start.content_type;
    run.zone_id = zone_id;
    run.pvp = std::move(pvp);
    s.session = std::move(run);
    out.emplace_back(std::move(req));
}

// Appends `stop` (taking the session's slice) and makes the state idle.
void stop(AutoSession& s, std::vector<AutoAction>& out, StopRequest stop) {
    stop.clog_path = s.session->clog_path;
    stop.clog_owner = s.session->clog_owner;
    stop.clog_seq = s.session->clog_seq;
    s.session.reset();
    out.emplace_back(std::move(stop));
}

void abort_current(AutoSession& s, std::vector<AutoAction>& out, std::uint64_t ts_ms) {
    if (auto st = stop_request_for_current(s)) {
        st->log_ts_ms = ts_ms;
        out.emplace_back(std::move(*st));
    }
}

bool is_kind(const AutoSession& s, ContentType k) { return s.session && s.session->kind == k; }

// A request of the planner: what to record and the time of day of its line. Its id, its start
// time and its pull number are the orchestrator's to draw.
StartRequest new_request(ContentType type, std::string title, std::uint64_t ts_ms) {
    StartRequest r;
    r.start.content_type = type;
    r.start.title = std::move(title);
    r.automatic = true;
    r.log_ts_ms = ts_ms;
    return r;
}

void maybe_start_raid(AutoSession& s, std::vector<AutoAction>& out, std::uint64_t ts_ms,
                      const combatlog::EncounterStart& e) {
    const RecordingRules& r = s.rules;
    if (!r.record_raid) return;
    auto diff = raid_difficulty_enabled(r, e.difficulty);
    if (!diff || !*diff) return;
    if (!r.raid_legacy && !r.current_encounter_ids.empty() && !r.current_encounter_ids.count(e.encounter_id)) return;
    StartRequest req = new_request(ContentType::Raid, e.name, ts_ms);
    req.start.encounter_id = e.encounter_id;
    req.start.difficulty = e.difficulty;
    start(s, out, std::move(req), s.last_zone_id);
}

}  // namespace

RecordingRules make_recording_rules(const settings::RecorderConfig& cfg,
                                    std::unordered_set<std::uint32_t> current_encounter_ids) {
    return RecordingRules{cfg, std::move(current_encounter_ids)};
}

std::optional<std::uint64_t> time_of_day_forward_ms(std::uint64_t from, std::uint64_t to) {
    from %= kDayMs;
    to %= kDayMs;
    std::uint64_t d = (to + kDayMs - from) % kDayMs;
    if (d > kDayMs / 2) return std::nullopt;
    return d;
}

std::uint64_t time_of_day_distance_ms(std::uint64_t a, std::uint64_t b) {
    a %= kDayMs;
    b %= kDayMs;
    std::uint64_t d = (a + kDayMs - b) % kDayMs;
    return std::min(d, kDayMs - d);
}

bool start_time_is_live(std::uint64_t ts_ms, std::uint64_t now_tod_ms) {
    return ts_ms != 0 && time_of_day_distance_ms(ts_ms, now_tod_ms) <= 180'000;
}

std::int64_t abandon_deadline_ms(std::uint64_t zone_left_at, std::uint64_t now_tod_ms, std::int64_t now_epoch_ms) {
    // A leave time slightly ahead of the local clock counts as "just left".
    std::uint64_t e = time_of_day_forward_ms(zone_left_at, now_tod_ms).value_or(0);
    std::uint64_t left = e >= kAbandonAfterMs ? 0 : kAbandonAfterMs - e;
    return now_epoch_ms + static_cast<std::int64_t>(left);
}

std::optional<std::string> pvp_bracket_label(std::string_view match_type) {
    std::string m = util::ascii_lower(match_type);
    if (contains(m, "solo shuffle")) return "Solo Shuffle";
    if (contains(m, "2v2")) return "2v2";
    if (contains(m, "3v3")) return "3v3";
    if (contains(m, "rated battleground") || contains(m, "rbg")) return "RBG";
    return std::nullopt;
}

bool arena_bracket_enabled(const RecordingRules& rules, std::string_view match_type) {
    if (!rules.record_pvp) return false;
    std::string m = util::ascii_lower(match_type);
    if (contains(m, "solo shuffle")) return rules.pvp_solo_shuffle;
    if (contains(m, "skirmish")) return rules.pvp_skirmish;
    return rules.pvp_arena;
}

std::string default_arena_title() { return "Arena"; }

std::optional<StopRequest> stop_request_for_current(AutoSession& state) {
    if (!state.session) return std::nullopt;
    RunningSession& run = *state.session;
    StopRequest st;
    st.aborted = true;
    st.overrun_secs = 0;
    st.clog_path = run.clog_path;
    st.clog_owner = run.clog_owner;
    st.clog_seq = run.clog_seq;
    switch (run.kind) {
        case ContentType::MythicPlus: {
            st.success = false;
            combatlog::KeystoneInfo k;
            k.keystone_level = run.request.start.difficulty.value_or(0);
            k.affixes = run.request.affixes;
            k.map_id = 0;
            st.keystone = std::move(k);
            break;
        }
        case ContentType::Arena:
        case ContentType::Battleground:
            st.success = std::nullopt;
            st.pvp = run.pvp;
            break;
        default:
            st.success = false;
            break;
    }
    state.session.reset();
    return st;
}

namespace {

// Zone changes are bookkeeping: where a keystone run's dungeon is and when it was left; a
// battleground starts when its zone is entered and ends when it is left; an arena match ends
// when its zone is left.
void on_zone_change(AutoSession& s, std::vector<AutoAction>& out, std::uint64_t ts_ms, const combatlog::ZoneChange& z) {
    s.last_zone_id = z.zone_id;
    s.last_zone_name = z.zone_name;
    if (is_kind(s, ContentType::MythicPlus)) {
        RunningSession& run = *s.session;
        if (!run.zone_id) {
            run.zone_id = z.zone_id;
            run.zone_left_at.reset();
        } else if (z.zone_id == *run.zone_id) {
            run.zone_left_at.reset();
        } else if (!run.zone_left_at) {
            run.zone_left_at = ts_ms;
        }
    } else if (is_kind(s, ContentType::Arena)) {
        // The game writes no end line for a player who leaves a match early: entering another
        // zone ends it like an end without a result. A reload inside the arena enters the same
        // zone again and keeps the match; so do a Solo Shuffle's rounds, which stay in one zone.
        RunningSession& run = *s.session;
        if (!run.zone_id) {
            run.zone_id = z.zone_id;
        } else if (*run.zone_id != z.zone_id) {
            StopRequest st;
            st.overrun_secs = s.rules.pvp_overrun_secs;
            st.pvp = run.pvp;
            st.log_ts_ms = ts_ms;
            stop(s, out, std::move(st));
        }
    } else if (is_kind(s, ContentType::Battleground)) {
        if (s.session->zone_id && *s.session->zone_id != z.zone_id) {
            StopRequest st;
            st.overrun_secs = s.rules.pvp_overrun_secs;
            st.pvp = s.session->pvp;
            st.log_ts_ms = ts_ms;
            stop(s, out, std::move(st));
        }
    } else if (!s.session && s.rules.record_pvp && s.rules.pvp_battleground) {
        if (auto name = combatlog::battleground_name(z.zone_id)) {
            StartRequest req = new_request(ContentType::Battleground, std::string(*name), ts_ms);
            start(s, out, std::move(req), z.zone_id,
                  combatlog::PvpInfo{"Battleground", std::string("Battleground"), {}, {}, {}});
        }
    }
}

// The end of a keystone run: with its result, or, when the line carries none, as aborted.
void on_keystone_end(AutoSession& s, std::vector<AutoAction>& out, std::uint64_t ts_ms,
                     const combatlog::ChallengeModeEnd& e) {
    if (!is_kind(s, ContentType::MythicPlus)) return;
    if (e.duration_ms != 0 || e.keystone_level != 0) {
        StopRequest st;
        st.success = e.success;
        st.overrun_secs = s.rules.mplus_overrun_secs;
        combatlog::KeystoneInfo k;
        k.keystone_level = e.keystone_level;
        k.affixes = s.session->request.affixes;
        k.map_id = e.map_id;
        if (e.duration_ms != 0) k.duration_ms = e.duration_ms;
        k.run_rio = e.score_a;
        k.total_rio = e.score_b;
        st.keystone = std::move(k);
        st.log_ts_ms = ts_ms;
        stop(s, out, std::move(st));
    } else {
        auto st = stop_request_for_current(s);
        st->keystone->map_id = e.map_id;
        st->log_ts_ms = ts_ms;
        out.emplace_back(std::move(*st));
    }
}

// The end of an arena match: its rating, length and winner join the match's facts.
void on_arena_end(AutoSession& s, std::vector<AutoAction>& out, std::uint64_t ts_ms,
                  const combatlog::ArenaMatchEnd& e) {
    if (!is_kind(s, ContentType::Arena)) return;
    StopRequest st;
    st.overrun_secs = s.rules.pvp_overrun_secs;
    st.pvp = s.session->pvp;
    if (!st.pvp) st.pvp = combatlog::PvpInfo{};
    st.pvp->rating = e.rating;
    st.pvp->duration_secs = e.duration_secs;
    st.pvp->winner = e.winner;
    st.log_ts_ms = ts_ms;
    stop(s, out, std::move(st));
}

}  // namespace

std::vector<AutoAction> plan_auto_actions(AutoSession& s, std::uint64_t ts_ms, const LogEvent& event) {
    std::vector<AutoAction> out;

    // 1. Zone changes are bookkeeping (and the battleground's start and end); one that names no
    // zone says nothing about where the player is.
    if (auto* z = std::get_if<combatlog::ZoneChange>(&event)) {
        if (combatlog::names_a_zone(*z)) on_zone_change(s, out, ts_ms, *z);
        return out;
    }

    // 2. Five minutes outside the dungeon end a keystone run, whatever the event.
    if (is_kind(s, ContentType::MythicPlus) && s.session->zone_left_at) {
        auto away = time_of_day_forward_ms(*s.session->zone_left_at, ts_ms);
        if (away && *away >= kAbandonAfterMs) {
            abort_current(s, out, ts_ms);
            return out;
        }
    }

    std::visit(
        [&](const auto& e) {
            using E = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<E, combatlog::EncounterStart>) {
                const bool idle = !s.session;
                const bool keystone_left = is_kind(s, ContentType::MythicPlus) && s.session->zone_left_at;
                // A second start during a raid pull means its end line was missed: that pull
                // ends (aborted) and this one starts, so pulls are never merged.
                const bool raid = is_kind(s, ContentType::Raid);
                if (!idle && !keystone_left && !raid) return;
                abort_current(s, out, ts_ms);
                maybe_start_raid(s, out, ts_ms, e);
            } else if constexpr (std::is_same_v<E, combatlog::EncounterEnd>) {
                if (!is_kind(s, ContentType::Raid)) return;
                // The end of another encounter (a stray line) leaves this pull running.
                const auto& req = s.session->request;
                if (req.start.encounter_id && *req.start.encounter_id != e.encounter_id) return;
                StopRequest st;
                st.success = e.success;
                st.overrun_secs = s.rules.raid_overrun_secs;
                st.log_ts_ms = ts_ms;
                stop(s, out, std::move(st));
            } else if constexpr (std::is_same_v<E, combatlog::ChallengeModeStart>) {
                abort_current(s, out, ts_ms);
                if (s.rules.record_mplus && e.keystone_level >= s.rules.mplus_min_level) {
                    StartRequest req = new_request(ContentType::MythicPlus, e.zone, ts_ms);
                    req.start.encounter_id = e.keystone_level;
                    req.start.difficulty = e.keystone_level;
                    req.affixes = e.affixes;
                    if (e.map_id != 0) req.start.keystone_map_id = e.map_id;
                    start(s, out, std::move(req), s.last_zone_id);
                }
            } else if constexpr (std::is_same_v<E, combatlog::ChallengeModeEnd>) {
                on_keystone_end(s, out, ts_ms, e);
            } else if constexpr (std::is_same_v<E, combatlog::ArenaMatchStart>) {
                if (s.session || !arena_bracket_enabled(s.rules, e.match_type)) return;
                // An empty zone name is no title: such arenas are called "Arena" too.
                std::string title =
                    s.last_zone_name && !s.last_zone_name->empty() ? *s.last_zone_name : default_arena_title();
                StartRequest req = new_request(ContentType::Arena, std::move(title), ts_ms);
                // The match's zone: the start line names it; without it, the zone the player is in.
                start(s, out, std::move(req), e.instance_id != 0 ? std::optional(e.instance_id) : s.last_zone_id,
                      combatlog::PvpInfo{e.match_type, pvp_bracket_label(e.match_type), {}, {}, {}});
            } else if constexpr (std::is_same_v<E, combatlog::ArenaMatchEnd>) {
                on_arena_end(s, out, ts_ms, e);
            } else if constexpr (std::is_same_v<E, combatlog::ClogReady>) {
                if (!s.session) return;
                s.session->clog_path = e.path;
                s.session->clog_owner = e.path ? e.owner : nullptr;
                s.session->clog_seq = e.path ? e.slice_seq : 0;
            } else if constexpr (std::is_same_v<E, combatlog::ForceStop>) {
                abort_current(s, out, ts_ms);
            }
        },
        event);
    return out;
}

std::vector<AutoAction> HistoryHold::hold(std::vector<AutoAction> actions, std::uint64_t slice_seq) {
    std::vector<AutoAction> now;
    for (AutoAction& a : actions) {
        if (auto* st = std::get_if<StartRequest>(&a)) {
            start_ = std::move(*st);
            start_->log_slice = slice_seq;
        } else if (start_) {
            // The planner stops only the session it runs, here the held one: its fight ended
            // before the program came. The stop goes with it (and with it the fight's slice).
            start_.reset();
            ++over_;
        } else {
            now.push_back(std::move(a));
        }
    }
    return now;
}

std::vector<AutoAction> HistoryHold::release(const AutoSession& state) {
    std::vector<AutoAction> out;
    const bool runs = start_ && state.session && state.session->kind == start_->start.content_type &&
                      state.session->request.log_ts_ms == start_->log_ts_ms;
    if (runs) out.emplace_back(std::move(*start_));
    start_.reset();
    over_ = 0;
    return out;
}

}  // namespace korvalen::autorecord
