#include "autorecord/orchestrator/orchestrator.hpp"

#include "combatlog/post_process/post_process.hpp"
#include "combatlog/post_process/record_json.hpp"
#include "library/db/library_db.hpp"
#include "library/db/statements.hpp"
#include "library/storage/layout.hpp"
#include "library/storage/storage.hpp"
#include "recorder/wgc.hpp"
#include "media/thumbnail.hpp"
#include "time/server_time.hpp"
#include "util/log.hpp"

#include <fmt/format.h>

#include <pthread.h>

#include <condition_variable>
#include <ctime>
#include <future>
#include <mutex>
#include <system_error>

namespace korvalen::app {

namespace fs = std::filesystem;
using library::Json;

namespace {

auto lg() {
    static auto l = log::get("korvalen");
    return l;
}

bool is_start_kind(const combatlog::LogEvent& e) {
    return std::holds_alternative<combatlog::EncounterStart>(e) ||
           std::holds_alternative<combatlog::ChallengeModeStart>(e) ||
           std::holds_alternative<combatlog::ZoneChange>(e) || std::holds_alternative<combatlog::ArenaMatchStart>(e);
}

template <class T>
Json list_json(const std::vector<T>& list) {
    return Json::parse(combatlog::write_list(list), nullptr, false);
}

template <class T>
Json record_json(const T& rec) {
    return Json::parse(strict_json::to_text(rec), nullptr, false);
}

std::string opt_bool_text(std::optional<bool> b) {
    return b ? (*b ? "Some(true)" : "Some(false)") : "None";
}

bool default_sleep(std::chrono::milliseconds d, std::stop_token stop) {
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lk(mu);
    return !cv.wait_for(lk, stop, d, [] { return false; }) && !stop.stop_requested();
}

void remove_quietly(const fs::path& p) {
    std::error_code ec;
    fs::remove(p, ec);
}

// Moves a slice to `target`: through its owner when it has one, else copy and delete.
bool store_slice(const fs::path& from, const std::shared_ptr<combatlog::SliceFileOwner>& owner, const fs::path& target) {
    if (owner && owner->path() == from) return !owner->move_to(target);
    std::error_code ec;
    fs::copy_file(from, target, fs::copy_options::overwrite_existing, ec);
    if (ec) return false;
    remove_quietly(from);
    return true;
}

// Drops a slice nobody stores: its file is deleted now.
void discard_slice(const std::optional<fs::path>& path, const std::shared_ptr<combatlog::SliceFileOwner>& owner) {
    if (path) remove_quietly(*path);
    if (owner) owner->release();
}

// The automatic recording in progress, as the orchestrator started it.
struct Running {
    StartRequest request;
    std::int64_t local_start_ms = 0;  // local clock at the start, without the offset
    bool recorder_started = false;
    bool has_row = false;
    bool suppressed = false;  // a manual recording was running: nothing was started
};

class Orchestrator {
public:
    Orchestrator(OrchestratorContext ctx, std::stop_token stop) : c_(std::move(ctx)), stop_(std::move(stop)) {
        if (!c_.game_running) c_.game_running = [] { return recorder::find_game_window().window.has_value(); };
        if (!c_.fetch_clock_offset) c_.fetch_clock_offset = [] { return time::fetch_server_time_offset(); };
        if (!c_.utc_now_ms) c_.utc_now_ms = [] { return time::utc_now_ms(); };
        if (!c_.local_time_of_day_ms) c_.local_time_of_day_ms = [] { return local_time_of_day_ms(); };
        if (!c_.sleep) c_.sleep = default_sleep;
        if (!c_.make_thumbnail) c_.make_thumbnail = thumbnail::spawn_thumbnail;
        if (!c_.events) c_.events = std::make_shared<core::NullEventSink>();
        plan_.rules = c_.rules;
        cap_gb_ = c_.storage_cap_gb;
    }

    void run() {
        while (!stop_.stop_requested()) {
            auto line = c_.channel->receive_for(std::chrono::milliseconds(250));
            if (!line) {
                if (c_.channel->closed() && c_.channel->size() == 0) break;
                continue;
            }
            apply_settings_updates();
            handle(std::move(*line));
        }
    }

private:
    void apply_settings_updates() {
        if (!c_.settings_updates) return;
        if (auto cfg = c_.settings_updates->take()) {
            plan_.rules = make_recording_rules(*cfg, encounter_db::current_encounter_ids_of(encounter_copy()));
            cap_gb_ = cfg->storage_cap_gb;
            lg()->info("auto-recording: new recording rules applied (storage cap {} GB)", cap_gb_);
        }
    }

    void emit_changed() { c_.events->emit("library-changed", "null"); }

    template <class F>
    void with_db(F&& f) {
        if (!c_.db) return;
        if (auto g = c_.db->lock()) f(g->db());
    }

    void handle(combatlog::LogLine line) {
        const std::uint64_t ts = line.ts_ms;
        if (auto* z = std::get_if<combatlog::ZoneChange>(&line.event))
            lg()->debug("zone change: id={} \"{}\"", z->zone_id, z->zone_name);

        // The answer to a flush request belongs to the recording waiting for it, never to the
        // planner; a slice ended by its own end line is never taken for a waiting recording.
        if (auto* ready = std::get_if<combatlog::ClogReady>(&line.event); ready && ready->flush_ticket != 0) {
            // Our own request waits for the answer to its own ticket; a pair that the manual
            // stop command placed takes the next answer.
            std::optional<state::PendingFlush> pair;
            if (c_.pending_flush) {
                c_.pending_flush->with([&](std::optional<state::PendingFlush>& slot) {
                    if (!slot) return;
                    const bool ours = awaited_ && awaited_->first == slot->first;
                    if (ours && ready->flush_ticket < awaited_->second) return;
                    pair = std::exchange(slot, std::nullopt);
                });
            }
            if (pair) {
                if (awaited_ && awaited_->first == pair->first) awaited_.reset();
                deferred_analysis(*pair, *ready);
                return;
            }
        }

        // A start line that would begin a new pull during a raid pull passes the same test, so a
        // stale line read again never cuts a running pull.
        const bool restart = plan_.session && plan_.session->kind == core::ContentType::Raid &&
                             std::holds_alternative<combatlog::EncounterStart>(line.event);
        if ((!plan_.session && is_start_kind(line.event)) || restart) {
            bool live = start_time_is_live(ts, c_.local_time_of_day_ms()) && c_.game_running();
            if (!live) {
                lg()->debug("ignoring non-live start trigger (ts={}) — game not running or stale log line", ts);
                return;
            }
        }

        auto actions = plan_auto_actions(plan_, ts, line.event);
        update_abandon_deadline();
        for (auto& a : actions) {
            if (auto* s = std::get_if<StartRequest>(&a))
                start(std::move(*s));
            else
                stop(std::move(std::get<StopRequest>(a)));
        }
    }

    void update_abandon_deadline() {
        if (!c_.abandon_deadline) return;
        std::optional<std::int64_t> d;
        if (plan_.session && plan_.session->kind == core::ContentType::MythicPlus && plan_.session->zone_left_at)
            d = abandon_deadline_ms(*plan_.session->zone_left_at, c_.local_time_of_day_ms(), c_.utc_now_ms());
        c_.abandon_deadline->set(d);
    }

    void start(StartRequest r) {
        Running run;
        run.local_start_ms = c_.utc_now_ms();
        r.log_anchor_epoch_ms =
            log_time_to_epoch_ms(r.log_ts_ms, c_.local_time_of_day_ms(), run.local_start_ms).value_or(0);
        r.started_at = run.local_start_ms;

        // A manual recording keeps the recorder and its row: the automatic one is skipped.
        bool manual_running = false;
        if (c_.active_recording) {
            c_.active_recording->with([&](std::optional<core::StartRequest>& slot) {
                if (slot && !slot->automatic) {
                    manual_running = true;
                    return;
                }
                slot = r.active_entry();
            });
        }
        if (manual_running) {
            lg()->info("auto-recording skipped: a manual recording is running ('{}' not recorded)", r.title);
            run.suppressed = true;
            run.request = std::move(r);
            running_ = std::move(run);
            return;
        }

        // The service's clock is asked in parallel; the recorder does not wait for it.
        auto offset = std::async(std::launch::async, c_.fetch_clock_offset);

        std::string start_error = "no recording engine";
        // The row names its video from the start, so a recording that never finishes (crash,
        // power loss) is still found by the crash recovery and the orphan sweep.
        std::optional<std::string> video;
        if (c_.recorder) {
            auto sub = library::library_subfolder(core::content_type_text(r.content_type), run.local_start_ms);
            auto res = c_.recorder->start_recording(sub);
            run.recorder_started = res.ok();
            if (!res.ok()) start_error = res.error().display();
            if (run.recorder_started) video = c_.recorder->current_video_path();
        }
        const std::int64_t recorder_ready_ms = c_.utc_now_ms();

        std::optional<std::int64_t> off = offset.get();
        r.clock_offset_ms = off.value_or(0);
        r.started_at = time::stamp_with_offset(run.local_start_ms, off);

        with_db([&](library::LibraryDb& db) {
            if (r.encounter_id && r.difficulty) {
                auto n = library::count_pulls_since(db, *r.encounter_id, *r.difficulty,
                                                    c_.utc_now_ms() - 36'000'000, r.keystone_map_id);
                if (n.ok()) r.pull_number = static_cast<std::uint32_t>(*n + 1);
            }
            core::RecordingStart row = r.recording_start();
            if (video) row.file_path = video;
            auto ins = library::insert_recording(db, row);
            if (!ins.ok())
                lg()->warn("DB insert failed: {}", ins.error().message);
            else
                run.has_row = true;
        });
        if (c_.active_recording) {
            c_.active_recording->with([&](std::optional<core::StartRequest>& slot) {
                if (slot && slot->start.id == r.id) slot = r.active_entry();
            });
        }
        emit_changed();

        if (run.recorder_started) {
            lg()->info("auto-recording started: {} (pull #{})", r.title, r.pull_number);
            if (r.log_anchor_epoch_ms != 0)
                lg()->info("auto-recording start latency: recorder running {} ms after the start line",
                           recorder_ready_ms - r.log_anchor_epoch_ms);
        } else {
            lg()->warn("auto-start recording: {}", start_error);
        }
        run.request = std::move(r);
        running_ = std::move(run);
    }

    void stop(StopRequest s) {
        std::optional<Running> run = std::exchange(running_, std::nullopt);
        if (!run) {
            discard_slice(s.clog_path, s.clog_owner);
            finish_stop();
            return;
        }
        if (run->suppressed) {
            discard_slice(s.clog_path, s.clog_owner);
            emit_changed();
            return;
        }
        const StartRequest& r = run->request;
        const std::int64_t stop_seen_ms = c_.utc_now_ms();
        const std::int64_t fight_ms = fight_duration_ms(r.log_ts_ms, s.log_ts_ms, run->local_start_ms, stop_seen_ms);

        // Take our own request out of the slot (never someone else's).
        if (c_.active_recording) {
            c_.active_recording->with([&](std::optional<core::StartRequest>& slot) {
                if (slot && slot->start.id == r.id) slot.reset();
            });
        }

        if (s.overrun_secs > 0) c_.sleep(std::chrono::seconds(s.overrun_secs), stop_);

        std::optional<recorder::RecordingOutcome> outcome;
        if (run->recorder_started && c_.recorder) {
            auto res = c_.recorder->stop_recording();
            if (res.ok()) outcome = std::move(*res);
        }
        const std::optional<std::string> player = c_.local_player_name ? c_.local_player_name() : std::nullopt;
        const std::int64_t ended_at = c_.utc_now_ms() + r.clock_offset_ms;
        const std::int64_t duration_ms = ended_at - r.started_at;

        if (fight_ms < kMinRecordingMs) {
            if (outcome) library::delete_recording_files(outcome->path);
            discard_slice(s.clog_path, s.clog_owner);
            with_db([&](library::LibraryDb& db) { (void)library::delete_recording_row(db, r.id); });
            lg()->info("discarded {}s recording '{}' (too short — likely a reset)", fight_ms / 1000, r.title);
            finish_stop();
            return;
        }

        std::optional<std::int64_t> lead_in;
        if (outcome && r.log_anchor_epoch_ms != 0 && outcome->tech.first_frame_epoch_ms)
            lead_in = r.log_anchor_epoch_ms - static_cast<std::int64_t>(*outcome->tech.first_frame_epoch_ms);
        if (lead_in) lg()->info("lead-in for '{}': {:.2f}s (video t=0 vs anchor)", r.title, *lead_in / 1000.0);
        if (outcome) {
            Json tech = Json::parse(recorder::recording_tech_to_json(outcome->tech), nullptr, false);
            with_db([&](library::LibraryDb& db) { (void)library::update_recorder_tech(db, r.id, tech); });
        }

        std::optional<std::string> video = outcome ? std::optional<std::string>(outcome->path) : std::nullopt;
        bool analysed = false;
        if (s.clog_path && video) {
            fs::path target = *video + ".clog.gz";
            if (store_slice(*s.clog_path, s.clog_owner, target)) {
                lg()->info("saved combat-log slice → {}", target.string());
                analysis_finish(*run, s, *video, target, ended_at, lead_in, player);
                analysed = true;
            } else {
                discard_slice(s.clog_path, s.clog_owner);
                plain_finish(*run, s, video, ended_at, lead_in, player, /*flush_step=*/false);
                analysed = true;
            }
        }
        if (!analysed) {
            discard_slice(s.clog_path, s.clog_owner);
            plain_finish(*run, s, video, ended_at, lead_in, player, /*flush_step=*/true);
        }

        if (s.aborted) {
            with_db([&](library::LibraryDb& db) { (void)library::mark_recording_aborted(db, r.id, ended_at); });
            lg()->info("auto-recording marked aborted: {}", r.title);
        }
        if (s.pvp) {
            Json pvp = record_json(*s.pvp);
            with_db([&](library::LibraryDb& db) { (void)library::update_pvp(db, r.id, pvp); });
        }
        if (video) {
            std::optional<std::uint64_t> secs =
                static_cast<std::uint64_t>(duration_ms >= 1000 ? duration_ms / 1000 : 0);
            c_.make_thumbnail(*video, lead_in, secs);
        }
        finish_stop();
    }

    void finish_stop() {
        if (cap_gb_ != 0)
            with_db([&](library::LibraryDb& db) { (void)library::run_storage_cleanup(db, c_.recordings_dir, cap_gb_); });
        emit_changed();
    }

    encounter_db::EncounterDb encounter_copy() {
        return c_.encounter_db ? c_.encounter_db() : encounter_db::EncounterDb{};
    }

    // Writes the analysis lists that both the stop and the deferred path store.
    void store_analysis(library::LibraryDb& db, const std::string& id, const combatlog::ClogAnalysis& a,
                        const encounter_db::EncounterDb& edb) {
        (void)library::update_deaths(db, id, list_json(a.deaths));
        (void)library::update_roster(db, id, list_json(a.roster));
        if (a.recorder_guid) (void)library::update_recorder_guid(db, id, *a.recorder_guid);
        (void)library::update_meter_events(db, id, list_json(a.meter_events));
        (void)library::update_spans(db, id, list_json(a.spans));
        // An analysis of a damaged or cut slice is stored without the version stamps that mark
        // its spans as complete and current, so it is never mistaken for a complete one.
        if (!a.truncated) {
            (void)library::update_spans_schema_version(db, id, edb.schema_version);
            std::optional<std::uint32_t> hash;
            auto enc = library::get_encounter_id(db, id);
            if (enc.ok() && *enc) {
                auto it = edb.encounters.find(static_cast<std::uint32_t>(**enc));
                if (it != edb.encounters.end()) hash = it->second.phases_hash;
            }
            (void)library::update_spans_phases_hash(db, id, hash);
        }
        (void)library::update_advanced_logging(db, id, a.advanced_logging);
    }

    void warn_if_incomplete(const combatlog::ClogAnalysis& a, const std::string& what) {
        if (a.truncated)
            lg()->warn("analysis of '{}' is incomplete: its combat-log slice is damaged or cut short", what);
    }

    void analysis_finish(const Running& run, StopRequest& s, const std::string& video, const fs::path& slice,
                         std::int64_t ended_at, std::optional<std::int64_t> lead_in,
                         std::optional<std::string> player) {
        const StartRequest& r = run.request;
        auto edb = encounter_copy();
        combatlog::ClogAnalysis a = combatlog::post_process_clog(slice, c_.data_dir, edb);
        if (a.player_name) player = a.player_name;
        std::optional<bool> success =
            s.pvp ? resolve_arena_result(s.pvp, a.player_team, a.roster.size()) : s.success;
        with_db([&](library::LibraryDb& db) {
            store_analysis(db, r.id, a, edb);
            library::FinishRecording f;
            f.success = success;
            f.file_path = video;
            f.ended_at = ended_at;
            if (s.keystone) f.keystone = record_json(*s.keystone);
            f.boss_hp = list_json(a.boss_hp);
            f.interrupts = list_json(a.interrupts);
            f.bosses = list_json(a.bosses);
            f.recorder = player;
            f.lead_in_ms = lead_in;
            auto res = library::finish_recording(db, r.id, f);
            if (!res.ok()) lg()->warn("DB finish failed: {}", res.error().message);
        });
        warn_if_incomplete(a, r.title);
        lg()->info("auto-recording finished: {} (success={}, {} death(s), {} in roster)", r.title,
                   opt_bool_text(success), a.deaths.size(), a.roster.size());
    }

    void plain_finish(const Running& run, const StopRequest& s, const std::optional<std::string>& video,
                      std::int64_t ended_at, std::optional<std::int64_t> lead_in,
                      const std::optional<std::string>& player, bool flush_step) {
        const StartRequest& r = run.request;
        with_db([&](library::LibraryDb& db) {
            library::FinishRecording f;
            f.success = s.success;
            f.file_path = video;
            f.ended_at = ended_at;
            if (s.keystone) f.keystone = record_json(*s.keystone);
            f.recorder = player;
            f.lead_in_ms = lead_in;
            auto res = library::finish_recording(db, r.id, f);
            if (!res.ok()) lg()->warn("DB finish failed: {}", res.error().message);
        });
        if (flush_step && s.aborted && video && c_.pending_flush) {
            c_.pending_flush->set(state::PendingFlush{r.id, *video});
            awaited_.reset();
            if (c_.request_flush) awaited_ = std::make_pair(r.id, c_.request_flush());
            lg()->info("aborted run without clog — requested tailer flush for {}", r.title);
        }
    }

    void deferred_analysis(const state::PendingFlush& pair, const combatlog::ClogReady& ready) {
        const auto& [id, video] = pair;
        if (!ready.path) {
            lg()->warn("flush produced no combat-log slice for {} — no roster", id);
            return;
        }
        fs::path target = video + ".clog.gz";
        if (!store_slice(*ready.path, ready.owner, target)) {
            discard_slice(ready.path, ready.owner);
            emit_changed();
            return;
        }
        lg()->info("saved combat-log slice (deferred) → {}", target.string());
        auto edb = encounter_copy();
        combatlog::ClogAnalysis a = combatlog::post_process_clog(target, c_.data_dir, edb);
        with_db([&](library::LibraryDb& db) {
            store_analysis(db, id, a, edb);
            (void)library::update_interrupts(db, id, list_json(a.interrupts));
            (void)library::update_bosses(db, id, list_json(a.bosses));
            (void)library::update_boss_hp(db, id, list_json(a.boss_hp));
        });
        warn_if_incomplete(a, id);
        lg()->info("post-processing done (deferred): {} death(s), {} in roster, {} interrupt(s)", a.deaths.size(),
                   a.roster.size(), a.interrupts.size());
        emit_changed();
    }

    OrchestratorContext c_;
    std::stop_token stop_;
    AutoSession plan_;
    std::uint32_t cap_gb_ = 0;
    std::optional<Running> running_;
    std::optional<std::pair<std::string, std::uint64_t>> awaited_;  // (row id, flush ticket) we wait for
};

}  // namespace

std::optional<std::int64_t> log_time_to_epoch_ms(std::uint64_t t, std::uint64_t now_tod_ms, std::int64_t now_epoch_ms) {
    if (t == 0) return std::nullopt;
    const auto day = static_cast<std::int64_t>(kDayMs);
    std::int64_t d = (static_cast<std::int64_t>(now_tod_ms % kDayMs) - static_cast<std::int64_t>(t % kDayMs) + day) % day;
    // More than half a day "ago" is a line slightly ahead of the local clock.
    if (d > day / 2) d -= day;
    return now_epoch_ms - d;
}

std::optional<std::int64_t> log_time_to_epoch_ms(std::uint64_t t) {
    return log_time_to_epoch_ms(t, local_time_of_day_ms(), time::utc_now_ms());
}

std::optional<bool> resolve_arena_result(std::optional<combatlog::PvpInfo>& pvp, std::optional<std::uint32_t> team,
                                         std::size_t roster_size) {
    if (!pvp) return std::nullopt;
    if (!pvp->bracket) {
        if (roster_size == 6)
            pvp->bracket = "3v3";
        else if (roster_size == 4)
            pvp->bracket = "2v2";
    }
    std::string m = pvp->match_type;
    for (auto& ch : m)
        if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
    if (m.find("solo shuffle") != std::string::npos) return std::nullopt;
    if (team && pvp->winner) return *team == *pvp->winner;
    return std::nullopt;
}

std::uint64_t local_time_of_day_ms() {
    auto now = std::chrono::system_clock::now();
    std::time_t tt = std::chrono::system_clock::to_time_t(now);
    std::tm tm{};
    localtime_r(&tt, &tm);
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
    if (ms < 0) ms += 1000;
    return static_cast<std::uint64_t>(tm.tm_hour) * 3'600'000 + static_cast<std::uint64_t>(tm.tm_min) * 60'000 +
           static_cast<std::uint64_t>(tm.tm_sec) * 1'000 + static_cast<std::uint64_t>(ms);
}

std::int64_t fight_duration_ms(std::uint64_t start_ts_ms, std::uint64_t stop_ts_ms, std::int64_t start_epoch_ms,
                               std::int64_t stop_epoch_ms) {
    if (start_ts_ms != 0 && stop_ts_ms != 0) {
        if (auto d = time_of_day_forward_ms(start_ts_ms, stop_ts_ms)) return static_cast<std::int64_t>(*d);
    }
    return stop_epoch_ms - start_epoch_ms;
}

void auto_recording_task(OrchestratorContext ctx, std::stop_token stop) {
    if (!ctx.channel) return;
    Orchestrator o(std::move(ctx), std::move(stop));
    o.run();
}

void AutoRecordingTask::start() {
    if (thread_.joinable()) return;
    thread_ = std::jthread([this](std::stop_token st) {
        pthread_setname_np(pthread_self(), "auto-record");
        auto_recording_task(ctx_, st);
    });
}

void AutoRecordingTask::stop() {
    if (!thread_.joinable()) return;
    thread_.request_stop();
    thread_.join();
}

}  // namespace korvalen::app
