#include "autorecord/orchestrator/orchestrator.hpp"

#include "autorecord/orchestrator/finisher.hpp"
#include "library/db/library_db.hpp"
#include "library/db/statements.hpp"
#include "library/storage/layout.hpp"
#include "media/thumbnail.hpp"
#include "recorder/wgc.hpp"
#include "time/server_time.hpp"
#include "util/log.hpp"
#include "util/text.hpp"
#include "util/thread.hpp"
#include "util/uuid.hpp"

#include <fmt/format.h>

#include <pthread.h>

#include <ctime>
#include <future>
#include <system_error>

namespace korvalen::autorecord {

namespace fs = std::filesystem;

// The recorder's answer to a stop when it holds no recording.
constexpr std::string_view kNotRecording = "not recording";

namespace {

constexpr log::ModuleLogger<"korvalen"> lg;

bool is_start_kind(const combatlog::LogEvent& e) {
    return std::holds_alternative<combatlog::EncounterStart>(e) ||
           std::holds_alternative<combatlog::ChallengeModeStart>(e) ||
           std::holds_alternative<combatlog::ZoneChange>(e) || std::holds_alternative<combatlog::ArenaMatchStart>(e);
}

// The automatic recording in progress, as the orchestrator started it.
struct Running {
    StartRequest request;
    std::int64_t local_start_ms = 0;  // local clock at the start, without the offset
    bool recorder_started = false;
    bool has_row = false;
    bool suppressed = false;           // a manual recording was running: nothing was started
    std::optional<std::string> video;  // the video the recorder named at the start
};

class Orchestrator {
public:
    Orchestrator(OrchestratorContext ctx, std::stop_token stop)
        : f_(std::make_shared<Finisher>()), c_(f_->c), stop_(std::move(stop)) {
        c_ = std::move(ctx);
        if (!c_.game_running) c_.game_running = [] { return recorder::find_game_window().window.has_value(); };
        if (!c_.fetch_clock_offset) c_.fetch_clock_offset = [] { return time::fetch_server_time_offset(); };
        if (!c_.utc_now_ms) c_.utc_now_ms = [] { return time::utc_now_ms(); };
        if (!c_.local_time_of_day_ms) c_.local_time_of_day_ms = [] { return local_time_of_day_ms(); };
        if (!c_.sleep) c_.sleep = util::sleep_unless_stopped;
        if (!c_.make_thumbnail) {
            c_.make_thumbnail = [](const std::string& video, std::optional<std::int64_t> lead_in,
                                   std::optional<std::uint64_t> secs) {
                auto r = thumbnail::make_thumbnail(video, lead_in, secs);
                if (!r) lg()->warn("thumbnail generation failed (non-fatal) for {}: {}", video, r.error().message);
            };
        }
        if (!c_.post_blocking) c_.post_blocking = [](std::function<void()> job) { job(); };
        if (!c_.events) c_.events = std::make_shared<core::NullEventSink>();
        plan_.rules = c_.rules;
        f_->cap_gb = c_.storage_cap_gb;
    }

    void run() {
        // A recording that fails by itself is reported at once, through the channel, without
        // ever blocking the recorder's thread.
        if (c_.recorder) {
            c_.recorder->set_failure_listener([ch = c_.channel](const std::string& error, const std::string& video) {
                (void)ch->post(combatlog::LogLine{0, combatlog::RecorderFailed{error, video}});
            });
        }
        struct Unlisten {
            std::shared_ptr<recorder::Recorder> r;
            ~Unlisten() {
                if (r) r->set_failure_listener({});
            }
        } unlisten{c_.recorder};
        auto next_retry = std::chrono::steady_clock::now();
        while (!stop_.stop_requested()) {
            auto line = c_.channel->receive_for(std::chrono::milliseconds(250));
            if (const auto now = std::chrono::steady_clock::now(); now >= next_retry) {
                f_->retry_pending();
                next_retry = now + kRetryEvery;
            }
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
            f_->cap_gb = cfg->storage_cap_gb;
            lg()->info("auto-recording: new recording rules applied (storage cap {} GB)", cfg->storage_cap_gb);
        }
    }

    void emit_changed() { f_->emit_changed(); }

    template <class F>
    void with_db(F&& f) {
        f_->with_db(std::forward<F>(f));
    }

    void handle(combatlog::LogLine line) {
        const std::uint64_t ts = line.ts_ms;
        if (auto* z = std::get_if<combatlog::ZoneChange>(&line.event))
            lg()->debug("zone change: id={} \"{}\"", z->zone_id, z->zone_name);
        if (auto* failed = std::get_if<combatlog::RecorderFailed>(&line.event)) {
            on_recorder_failed(*failed);
            return;
        }
        if (std::holds_alternative<combatlog::HistoryEnd>(line.event)) {
            end_of_history();
            return;
        }
        if (auto* ready = std::get_if<combatlog::ClogReady>(&line.event); ready && route_slice(*ready)) return;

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
        if (line.history || history_.holding()) actions = history_.hold(std::move(actions), line.slice_seq);
        for (auto& a : actions) {
            if (auto* s = std::get_if<StartRequest>(&a)) {
                s->log_slice = line.slice_seq;  // the slice this start line opened (or lies in)
                start(std::move(*s));
            } else {
                stop(std::move(std::get<StopRequest>(a)));
            }
        }
    }

    // The lines the log held when it was opened are read: a fight still running in them starts
    // now; those that ended in them were over before we came.
    void end_of_history() {
        if (history_.over() > 0)
            lg()->info("auto-recording: {} fight(s) already over in the log when it was opened — not recorded again",
                       history_.over());
        for (auto& a : history_.release(plan_)) {
            auto& s = std::get<StartRequest>(a);
            lg()->info("auto-recording: '{}' is still running in the log — recording it", s.start.title);
            start(std::move(s));
        }
    }

    // A slice that a recording is waiting for goes to that recording, never to the planner:
    //   - a recording that ended without its slice waits for the slice holding its start line,
    //     whether that slice arrives by its own end line or as the answer to its flush request;
    //   - the answer to our own flush request (by its ticket) ends that wait, also without a
    //     slice;
    //   - any other flush answer belongs to the pair the manual stop command placed.
    // True when the slice was taken here.
    bool route_slice(const combatlog::ClogReady& ready) {
        if (ready.path && ready.slice_seq != 0) {
            for (auto& w : awaited_) {
                if (w.answered || w.slice_seq != ready.slice_seq) continue;
                w.answered = true;
                const state::PendingFlush pair{w.id, w.video};
                if (w.ticket == ready.flush_ticket) forget_awaited(w.ticket);  // no further answer comes
                f_->analyse_late(pair, ready);
                return true;
            }
        }
        if (ready.flush_ticket == 0) return false;
        for (auto& w : awaited_) {
            if (w.ticket != ready.flush_ticket) continue;
            const bool answered = w.answered;
            const state::PendingFlush pair{w.id, w.video};
            forget_awaited(ready.flush_ticket);
            if (answered) {
                // Its slice came earlier by its end line; this answer carries nothing for it.
                discard_slice(ready.path, ready.owner);
            } else {
                f_->analyse_late(pair, ready);
            }
            return true;
        }
        std::optional<state::PendingFlush> pair;
        if (c_.pending_flush) pair = c_.pending_flush->exchange(std::nullopt);
        if (pair)
            f_->analyse_late(*pair, ready);
        else
            discard_slice(ready.path, ready.owner);
        return true;
    }

    void forget_awaited(std::uint64_t ticket) {
        std::erase_if(awaited_, [&](const Awaited& w) { return w.ticket == ticket; });
    }

    void update_abandon_deadline() {
        if (!c_.abandon_deadline) return;
        std::optional<std::int64_t> d;
        if (plan_.session && plan_.session->kind == core::ContentType::MythicPlus && plan_.session->zone_left_at)
            d = abandon_deadline_ms(*plan_.session->zone_left_at, c_.local_time_of_day_ms(), c_.utc_now_ms());
        c_.abandon_deadline->set(d);
    }

    void start(StartRequest r) {
        // The planner has no clock: the id, the start time and the line's epoch time are drawn here.
        Running run;
        run.local_start_ms = c_.utc_now_ms();
        r.start.id = util::new_uuid_v4();
        r.log_start_ms = log_time_to_epoch_ms(r.log_ts_ms, c_.local_time_of_day_ms(), run.local_start_ms).value_or(0);
        r.start.started_at = run.local_start_ms;

        // A manual recording keeps the recorder and its row: the automatic one is skipped. Our
        // claim says `starting` until the recorder and the row exist: a user's stop that comes
        // meanwhile waits for them instead of stopping a recorder that has not started.
        bool manual_running = false;
        if (c_.active_recording) {
            c_.active_recording->with([&](std::optional<core::StartRequest>& slot) {
                if (slot && !slot->automatic) {
                    manual_running = true;
                    return;
                }
                slot = r;
                slot->starting = true;
            });
        }
        const state::StartingClaim claim(c_.active_recording.get(), r.start.id);
        if (manual_running) {
            lg()->info("auto-recording skipped: a manual recording is running ('{}' not recorded)", r.start.title);
            run.suppressed = true;
            run.request = std::move(r);
            running_ = std::move(run);
            return;
        }

        // The service's clock is asked in parallel; the recorder does not wait for it.
        auto offset = util::start_task("clock-offset", c_.fetch_clock_offset);

        std::string start_error = "no recording engine";
        // The row names its video from the start, so a recording that never finishes (crash,
        // power loss) is still found by the crash recovery and the orphan sweep.
        std::optional<std::string> video;
        if (c_.recorder) {
            auto sub = library::library_subfolder(core::content_type_text(r.start.content_type), run.local_start_ms);
            auto res = c_.recorder->start_recording(sub);
            run.recorder_started = res.ok();
            if (!res.ok()) start_error = res.error().display();
            if (run.recorder_started) video = c_.recorder->current_video_path();
            run.video = video;
        }
        const std::int64_t recorder_ready_ms = c_.utc_now_ms();

        std::optional<std::int64_t> off = offset.get();
        r.clock_offset_ms = off.value_or(0);
        r.start.started_at = time::stamp_with_offset(run.local_start_ms, off);

        with_db([&](library::LibraryDb& db) {
            if (r.start.encounter_id && r.start.difficulty) {
                auto n = library::count_pulls_since(db, *r.start.encounter_id, *r.start.difficulty,
                                                    c_.utc_now_ms() - 36'000'000, r.start.keystone_map_id);
                if (n.ok()) r.start.pull_number = static_cast<std::uint32_t>(*n + 1);
            }
            core::RecordingStart row = r.start;
            if (video) row.file_path = video;
            run.has_row =
                RowWrites(r.start.id).check(library::insert_recording(db, row), "the row (the recording goes on)");
        });
        if (c_.active_recording) {
            c_.active_recording->with([&](std::optional<core::StartRequest>& slot) {
                if (slot && slot->start.id == r.start.id) slot = r;  // no longer starting
            });
        }
        emit_changed();

        if (run.recorder_started) {
            lg()->info("auto-recording started: {} (pull #{})", r.start.title, r.start.pull_number);
            if (r.log_start_ms != 0)
                lg()->info("auto-recording start latency: recorder running {} ms after the start line",
                           recorder_ready_ms - r.log_start_ms);
        } else {
            lg()->warn("auto-start recording: {}", start_error);
            // Said at once: the fight goes on without a picture; its row is closed as aborted at
            // the fight's end.
            if (c_.recorder) f_->emit_failed(r.start.id, r.start.title, start_error);
        }
        run.request = std::move(r);
        running_ = std::move(run);
    }

    void stop(StopRequest s) {
        std::optional<Running> run = std::exchange(running_, std::nullopt);
        if (!run) {
            discard_slice(s.clog_path, s.clog_owner);
            f_->finish_stop();
            return;
        }
        if (run->suppressed) {
            discard_slice(s.clog_path, s.clog_owner);
            emit_changed();
            return;
        }
        const StartRequest& r = run->request;

        // While the overrun runs the entry stays in the slot, marked as stopping: no manual start
        // can slip in before our recorder stop, and a user's stop still ends the recording at once.
        // An entry already gone was ended by the user's stop command.
        if (!mark_stopping(r.start.id)) {
            user_stopped(*run, std::move(s));
            return;
        }
        if (s.overrun_secs > 0) c_.sleep(std::chrono::seconds(s.overrun_secs), stop_);
        if (!take_entry(r.start.id)) {
            user_stopped(*run, std::move(s));
            return;
        }
        f_->finish(stop_recorder(std::move(*run), std::move(s)),
                   [this](const StartRequest& req, const std::string& video) { await_slice(req, video); });
    }

    // Stops our recorder and collects what the finisher needs: the outcome, or why there is none.
    StoppedRecording stop_recorder(Running run, StopRequest s) {
        StoppedRecording rec;
        const StartRequest& r = run.request;
        // A recorder that never started recorded nothing: the row stays, marked aborted (its
        // failure was told at the start).
        rec.recorder_failed = c_.recorder && !run.recorder_started;
        if (run.recorder_started && c_.recorder) {
            auto res = c_.recorder->stop_recording();
            if (res.ok()) {
                rec.outcome = std::move(*res);
            } else if (res.error().message() == kNotRecording && run.video) {
                // Stopped by someone else in the instant between taking the entry and stopping:
                // the video is finished, only its technical record is unknown.
                lg()->info("recording {} ('{}') was already stopped; finishing it with {}", r.start.id, r.start.title,
                           *run.video);
            } else {
                // The recording failed on its way: that recording ends here, marked aborted, with
                // whatever video it wrote kept under its row.
                rec.recorder_failed = true;
                rec.failure = res.error().display();
                lg()->error("recording {} ('{}') failed: {}; its row is marked aborted and its video kept", r.start.id,
                            r.start.title, *rec.failure);
            }
        }
        rec.player = c_.local_player_name ? c_.local_player_name() : std::nullopt;
        rec.ended_at = c_.utc_now_ms() + r.clock_offset_ms;
        rec.video = std::move(run.video);
        rec.request = std::move(run.request);
        rec.stop = std::move(s);
        return rec;
    }

    // An aborted recording with a video ended without its slice: the tailer is asked for the slice
    // holding its start line (never a later fight's).
    void await_slice(const StartRequest& r, const std::string& video) {
        if (awaited_.size() >= kMaxAwaited) awaited_.erase(awaited_.begin());
        awaited_.push_back(Awaited{r.start.id, video, r.log_slice, c_.request_flush(r.log_slice)});
        lg()->info("aborted run without clog — requested tailer flush for {}", r.start.title);
    }

    // Marks our entry as stopping; false when the slot no longer holds it.
    bool mark_stopping(const std::string& id) {
        if (!c_.active_recording) return true;
        return c_.active_recording->with([&](std::optional<core::StartRequest>& slot) {
            if (!slot || slot->start.id != id) return false;
            slot->stopping = true;
            return true;
        });
    }

    // Takes our entry out of the slot (never someone else's); false when it is gone already.
    bool take_entry(const std::string& id) {
        if (!c_.active_recording) return true;
        return c_.active_recording->with([&](std::optional<core::StartRequest>& slot) {
            if (!slot || slot->start.id != id) return false;
            slot.reset();
            return true;
        });
    }

    // The user's stop command ended this recording and finished its row (with its slice asked
    // for): the recorder is not ours to stop any more and the row stays as that stop wrote it.
    // Only the recording's own slice, when it reached us with the end line (the user stopped
    // during the overrun, or just as the fight ended), is still analysed into the row.
    void user_stopped(const Running& run, StopRequest s) {
        const StartRequest& r = run.request;
        lg()->info("auto-recording '{}' was ended by the user's stop; its row stays as that stop wrote it",
                   r.start.title);
        const bool own_slice = s.clog_path && s.clog_seq != 0 && s.clog_seq == r.log_slice;
        std::optional<std::string> video;
        if (own_slice) {
            with_db([&](library::LibraryDb& db) {
                auto p = library::get_file_path(db, r.start.id);
                if (p.ok() && *p && !(*p)->empty()) video = **p;
            });
        }
        if (own_slice && video) {
            combatlog::ClogReady ready;
            ready.path = s.clog_path;
            ready.owner = s.clog_owner;
            ready.slice_seq = s.clog_seq;
            f_->analyse_late({r.start.id, *video}, ready);
        } else {
            discard_slice(s.clog_path, s.clog_owner);
        }
        f_->finish_stop();
    }

    // The recorder reports that a recording ended by itself with an error. The report is about
    // the recording the recorder still holds (`video`); one it no longer holds was collected
    // already. Our own recording ends here as aborted (its stop collects the error); a manual
    // one is finished and marked aborted.
    void on_recorder_failed(const combatlog::RecorderFailed& f) {
        if (!c_.recorder || !c_.recorder->is_recording()) return;
        if (!f.video.empty() && c_.recorder->current_video_path() != f.video) return;
        std::optional<core::StartRequest> entry;
        if (c_.active_recording) entry = c_.active_recording->get();
        if (running_ && !running_->suppressed && running_->recorder_started && entry &&
            entry->start.id == running_->request.start.id) {
            lg()->error("recording '{}' cannot go on: {}", running_->request.start.title, f.error);
            if (auto st = stop_request_for_current(plan_)) {
                update_abandon_deadline();
                stop(std::move(*st));
            }
            return;
        }
        if (entry && !entry->automatic) fail_manual(*entry, f.error);
    }

    // A manual recording whose recorder failed: the recorder is stopped (collecting the
    // error), the slot freed, and the row finished with the video written so far and marked
    // aborted. The manual stop command, if the user presses it now, finds nothing recording.
    void fail_manual(const core::StartRequest& entry, const std::string& error) {
        const std::optional<std::string> video = c_.recorder->current_video_path();
        if (!take_entry(entry.start.id)) return;  // its stop command is finishing it
        auto res = c_.recorder->stop_recording();
        std::optional<std::string> kept = res.ok() ? std::optional<std::string>(res->path) : video;
        std::error_code ec;
        if (kept && !fs::exists(*kept, ec)) kept.reset();
        const std::int64_t ended_at = c_.utc_now_ms() + entry.clock_offset_ms;
        lg()->error("manual recording {} failed: {}; its row is marked aborted{}", entry.start.id, error,
                    kept ? " and its video kept" : "");
        f_->fail_manual(entry, kept, ended_at, error);
    }

    encounter_db::EncounterDb encounter_copy() { return f_->encounter_copy(); }

    // How often failed analysis writes are tried again.
    static constexpr auto kRetryEvery = std::chrono::seconds(5);

    std::shared_ptr<Finisher> f_;
    OrchestratorContext& c_;  // the finisher's copy: one context for both
    std::stop_token stop_;
    AutoSession plan_;
    HistoryHold history_;  // starts read in the log's earlier lines, held until they are all read
    std::optional<Running> running_;
    // Recordings that ended without their slice and wait for it (oldest first).
    struct Awaited {
        std::string id, video;
        std::uint64_t slice_seq = 0;  // the slice holding the recording's start line
        std::uint64_t ticket = 0;     // our flush request for it
        bool answered = false;        // the slice came by its end line; the ticket's answer is still due
    };
    static constexpr std::size_t kMaxAwaited = 8;
    std::vector<Awaited> awaited_;
};

}  // namespace

std::optional<std::int64_t> log_time_to_epoch_ms(std::uint64_t t, std::uint64_t now_tod_ms, std::int64_t now_epoch_ms) {
    if (t == 0) return std::nullopt;
    const auto day = static_cast<std::int64_t>(kDayMs);
    std::int64_t d =
        (static_cast<std::int64_t>(now_tod_ms % kDayMs) - static_cast<std::int64_t>(t % kDayMs) + day) % day;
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
    std::string m = util::ascii_lower(pvp->match_type);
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

void auto_recording_task(OrchestratorContext ctx, std::stop_token stop) {
    if (!ctx.channel) return;
    Orchestrator o(std::move(ctx), std::move(stop));
    o.run();
}

void AutoRecordingTask::start() {
    if (thread_.joinable()) return;
    thread_ = util::start_jthread("auto-record", [this](std::stop_token st) { auto_recording_task(ctx_, st); });
}

void AutoRecordingTask::stop() {
    if (!thread_.joinable()) return;
    thread_.request_stop();
    thread_.join();
}

}  // namespace korvalen::autorecord
