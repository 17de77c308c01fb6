#include "autorecord/orchestrator/orchestrator.hpp"

#include "autorecord/orchestrator/finisher.hpp"
#include "combatlog/post_process/records_json.hpp"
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

using Requests = state::RecordingRequests;

constexpr const char* kManualTitle = "Manuelle Aufnahme";
constexpr const char* kQuitting = "the program is quitting";

bool is_start_kind(const combatlog::LogEvent& e) {
    return std::holds_alternative<combatlog::EncounterStart>(e) ||
           std::holds_alternative<combatlog::ChallengeModeStart>(e) ||
           std::holds_alternative<combatlog::ZoneChange>(e) || std::holds_alternative<combatlog::ArenaMatchStart>(e);
}

// A recording the orchestrator started, automatic or manual, and has not ended yet.
struct Running {
    StartRequest request;
    std::int64_t local_start_ms = 0;  // local clock at the start, without the offset
    bool recorder_started = false;
    bool has_row = false;
    std::optional<std::string> video;               // the video the recorder named at the start
    std::optional<core::BackendError> start_error;  // why the recorder did not start
};

// What became of the recording of the planner's running session.
enum class Fate {
    Recording,    // it records (or its recorder failed to start: its row waits for the end)
    Skipped,      // a manual recording was running: nothing was started
    EndedByUser,  // the user's stop ended it; the fight goes on in the planner
};
struct AutoRecording {
    Running run;
    Fate fate = Fate::Recording;
};

// How a recording ended, for whoever asked for the end.
struct Ended {
    std::optional<std::string> video;
    std::optional<core::BackendError> error;  // the recorder's stop failed (the row is marked aborted)
    bool recorder_started = false;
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
        // A request wakes the loop from its wait for the next event with a clock tick, which
        // only tells the planner the time.
        if (c_.requests) {
            c_.requests->set_wake([ch = c_.channel, tod = c_.local_time_of_day_ms] {
                (void)ch->post(combatlog::LogLine{tod(), combatlog::Tick{}});
            });
        }
        struct Unlisten {
            Orchestrator& o;
            ~Unlisten() {
                if (o.c_.recorder) o.c_.recorder->set_failure_listener({});
                if (o.c_.requests) o.c_.requests->close(o.closing_ ? kQuitting : "auto-recording has ended");
            }
        } unlisten{*this};
        auto next_retry = std::chrono::steady_clock::now();
        while (!stop_.stop_requested() && !closing_) {
            serve_requests();
            if (closing_) break;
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
            if (closing_) break;  // the exit cut an overrun short: nothing starts any more
            if (auto* s = std::get_if<StartRequest>(&a)) {
                s->log_slice = line.slice_seq;  // the slice this start line opened (or lies in)
                start_auto(std::move(*s));
            } else {
                stop_auto(std::move(std::get<StopRequest>(a)));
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
            if (closing_) break;  // the exit was served: nothing starts any more
            auto& s = std::get<StartRequest>(a);
            lg()->info("auto-recording: '{}' is still running in the log — recording it", s.start.title);
            start_auto(std::move(s));
        }
    }

    // --- Requests: manual starts, the user's stops, the exit's stop ------------------------

    void serve_requests() {
        if (!c_.requests) return;
        while (!closing_) {
            auto r = c_.requests->take();
            if (!r) return;
            switch (r->kind()) {
                case Requests::Kind::StartManual:
                    r->answer(start_manual());
                    break;
                case Requests::Kind::Stop:
                    r->answer(user_stop());
                    break;
                case Requests::Kind::StopForExit:
                    r->answer(stop_for_exit());
                    break;
            }
        }
    }

    static Requests::Answer refused(std::string why) {
        return {core::BackendError::backend(std::move(why)), std::nullopt, false};
    }
    static Requests::Answer answer_of(const Ended& e) {
        if (e.error) return {e.error, std::nullopt, false};
        return {std::nullopt, e.video, true};
    }
    // The exit's answer names the video that was kept, whether or not its stop failed.
    static Requests::Answer exit_answer_of(const Ended& e) { return {e.error, e.video, e.recorder_started}; }

    // The recording that holds the recorder now, if it is ours.
    bool recording() const { return manual_ || (auto_ && auto_->fate == Fate::Recording); }

    // A manual recording: started like an automatic one, refused while anything records.
    Requests::Answer start_manual() {
        if (recording() || (c_.recorder && c_.recorder->is_recording())) return refused("already recording");
        StartRequest r;
        r.start.content_type = core::ContentType::Manual;
        r.start.title = kManualTitle;
        r.start.pull_number = 1;
        r.automatic = false;
        Running run = begin(std::move(r));
        if (run.recorder_started) {
            manual_ = std::move(run);
            return {};
        }
        // Nothing was recorded: the page hears why, and the row is closed as aborted now rather
        // than listed as running until the next program start.
        const core::BackendError why = run.start_error.value_or(core::BackendError::backend("no recording engine"));
        (void)end(std::move(run), StopRequest{}, StopCause::NotStarted);
        return {why, std::nullopt, false};
    }

    // The user's stop: ends the recording in progress, manual or automatic, at once.
    Requests::Answer user_stop() {
        if (manual_) return answer_of(end(*std::exchange(manual_, std::nullopt), StopRequest{}, StopCause::User));
        if (auto_ && auto_->fate == Fate::Recording && auto_->run.recorder_started) {
            // The planner's session goes on: its end later finds the recording ended.
            auto_->fate = Fate::EndedByUser;
            return answer_of(end(auto_->run, user_stop_of(auto_->run.request), StopCause::User));
        }
        // Nothing of ours records (an automatic recording whose recorder did not start keeps its
        // row for its fight's end): the recorder answers ("not recording", or the video of a
        // recording nobody registered, which has no row).
        if (!c_.recorder) return refused("not recording");
        return stop_unowned();
    }

    // The recorder's own stop, for a recording it holds that no row of ours names.
    Requests::Answer stop_unowned() {
        auto res = c_.recorder->stop_recording();
        if (!res.ok()) return {res.error(), std::nullopt, false};
        return {std::nullopt, res->path, true};
    }

    // How the user's stop ends an automatic recording: its fight's result is not known yet;
    // a keystone run keeps its level and affixes, a PvP match its facts so far.
    static StopRequest user_stop_of(const StartRequest& r) {
        StopRequest s;
        if (r.start.content_type == core::ContentType::MythicPlus && r.start.difficulty) {
            combatlog::KeystoneInfo k;
            k.keystone_level = *r.start.difficulty;
            k.affixes = r.affixes;
            k.map_id = r.start.keystone_map_id.value_or(0);
            s.keystone = std::move(k);
        }
        if (r.pvp_json) {
            auto pvp = strict_json::from_text<combatlog::PvpInfo>(*r.pvp_json);
            if (pvp.ok()) s.pvp = std::move(*pvp);
        }
        return s;
    }

    // Quitting: the recording in progress ends now and its row is closed before the answer;
    // nothing starts after it.
    Requests::Answer stop_for_exit() {
        closing_ = true;
        std::optional<Ended> e;
        if (manual_) {
            StopRequest s;
            s.aborted = true;
            e = end(*std::exchange(manual_, std::nullopt), std::move(s), StopCause::Exit);
        } else if (auto_ && auto_->fate == Fate::Recording) {
            std::optional<StopRequest> s = stop_request_for_current(plan_);
            update_abandon_deadline();
            if (!s) {
                s.emplace();
                s->aborted = true;
            }
            e = end(std::move(auto_->run), std::move(*s), StopCause::Exit);
            auto_.reset();
        } else if (c_.recorder && c_.recorder->is_recording()) {
            return stop_unowned();
        }
        if (!e) return {};
        return exit_answer_of(*e);
    }

    // --- Starting ---------------------------------------------------------------------------

    void start_auto(StartRequest r) {
        if (manual_) {
            // A manual recording keeps the recorder and its row: the automatic one is skipped.
            lg()->info("auto-recording skipped: a manual recording is running ('{}' not recorded)", r.start.title);
            auto_ = AutoRecording{Running{std::move(r)}, Fate::Skipped};
            return;
        }
        auto_ = AutoRecording{begin(std::move(r)), Fate::Recording};
    }

    // The one start of every recording. The planner has no clock and the manual command no
    // row: the id, the start time and the line's epoch time are drawn here.
    Running begin(StartRequest r) {
        Running run;
        run.local_start_ms = c_.utc_now_ms();
        r.start.id = util::new_uuid_v4();
        r.log_start_ms = log_time_to_epoch_ms(r.log_ts_ms, c_.local_time_of_day_ms(), run.local_start_ms).value_or(0);
        r.start.started_at = run.local_start_ms;
        set_entry(r);

        // The service's clock is asked in parallel; the recorder does not wait for it.
        auto offset = util::start_task("clock-offset", c_.fetch_clock_offset);

        // The row names its video from the start, so a recording that never finishes (crash,
        // power loss) is still found with its video by the crash recovery.
        if (c_.recorder) {
            auto sub = library::library_subfolder(core::content_type_text(r.start.content_type), run.local_start_ms);
            auto res = c_.recorder->start_recording(sub);
            run.recorder_started = res.ok();
            if (!res.ok()) run.start_error = res.error();
            if (run.recorder_started) run.video = c_.recorder->current_video_path();
        } else {
            run.start_error = core::BackendError::backend("no recording engine");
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
            if (run.video) row.file_path = run.video;
            run.has_row =
                RowWrites(r.start.id).check(library::insert_recording(db, row), "the row (the recording goes on)");
        });
        set_entry(r);
        emit_changed();

        if (r.automatic) {
            if (run.recorder_started) {
                lg()->info("auto-recording started: {} (pull #{})", r.start.title, r.start.pull_number);
                if (r.log_start_ms != 0)
                    lg()->info("auto-recording start latency: recorder running {} ms after the start line",
                               recorder_ready_ms - r.log_start_ms);
            } else {
                const std::string why = run.start_error->display();
                lg()->warn("auto-start recording: {}", why);
                // Said at once: the fight goes on without a picture; its row is closed as aborted
                // at the fight's end.
                if (c_.recorder) f_->emit_failed(r.start.id, r.start.title, why);
            }
        } else if (run.recorder_started) {
            lg()->info("manual recording started: {} ({})", r.start.id, run.video.value_or("its video not named yet"));
        } else {
            lg()->warn("manual recording could not start: {}", run.start_error->display());
        }
        run.request = std::move(r);
        return run;
    }

    void set_entry(const StartRequest& r) {
        if (c_.active_recording) c_.active_recording->set(r);
    }

    // --- Ending -----------------------------------------------------------------------------

    // The planner's stop of its session: after the overrun (which a user's stop or the exit
    // ends early), the recording ends with what the fight's end says.
    void stop_auto(StopRequest s) {
        if (!auto_) {
            discard_slice(s.clog_path, s.clog_owner);
            f_->finish_stop();
            return;
        }
        AutoRecording a = std::move(*std::exchange(auto_, std::nullopt));
        if (a.fate == Fate::Skipped) {
            discard_slice(s.clog_path, s.clog_owner);
            emit_changed();
            return;
        }
        if (a.fate == Fate::EndedByUser) {
            user_stopped(a.run, std::move(s));
            return;
        }
        // While the overrun runs the entry stays in the slot, marked as stopping: nothing else
        // starts before our recorder stop, and the game watcher leaves it alone.
        if (c_.active_recording) {
            c_.active_recording->with([&](std::optional<core::StartRequest>& slot) {
                if (slot && slot->start.id == a.run.request.start.id) slot->stopping = true;
            });
        }
        std::optional<Requests::Request> cut;
        if (s.overrun_secs > 0) cut = wait_overrun(std::chrono::seconds(s.overrun_secs));
        StopCause cause = StopCause::FightEnd;
        if (cut) cause = cut->kind() == Requests::Kind::StopForExit ? StopCause::Exit : StopCause::User;
        if (cause == StopCause::Exit) closing_ = true;
        const Ended e = end(std::move(a.run), std::move(s), cause);
        if (cut) cut->answer(cause == StopCause::Exit ? exit_answer_of(e) : answer_of(e));
    }

    // Waits an overrun. A stop request (the user's, or the exit's) ends the wait and is handed
    // back to be answered once the recording has ended; a manual start meanwhile is refused.
    std::optional<Requests::Request> wait_overrun(std::chrono::milliseconds overrun) {
        const auto until = std::chrono::steady_clock::now() + overrun;
        for (auto left = overrun; left.count() > 0;
             left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now())) {
            std::stop_source cut;
            const std::stop_callback on_stop(stop_, [&] { cut.request_stop(); });
            const std::stop_callback on_request(c_.requests ? c_.requests->arrival() : std::stop_token{},
                                                [&] { cut.request_stop(); });
            if (c_.sleep(left, cut.get_token()) || stop_.stop_requested() || !c_.requests) return std::nullopt;
            while (auto r = c_.requests->take()) {
                if (r->kind() != Requests::Kind::StartManual) return r;
                r->answer(refused("already recording"));
            }
        }
        return std::nullopt;
    }

    // The one end of every recording: the recorder stopped, the slot emptied, the row finished
    // by the finisher. `failure`: the recorder reported the recording failed.
    Ended end(Running run, StopRequest s, StopCause cause, std::optional<std::string> failure = std::nullopt) {
        const std::string id = run.request.start.id;
        Ended e;
        e.recorder_started = run.recorder_started;
        StoppedRecording rec = stop_recorder(std::move(run), std::move(s), e);
        rec.cause = cause;
        if (failure) {
            rec.recorder_failed = true;
            rec.failure = std::move(failure);
        }
        // The user's stop and the exit answer the failure themselves; the page is told of the
        // others.
        if (cause == StopCause::User || cause == StopCause::Exit) rec.failure.reset();
        e.video = rec.outcome ? std::optional<std::string>(rec.outcome->path) : rec.video;
        if (c_.active_recording) {
            c_.active_recording->with([&](std::optional<core::StartRequest>& slot) {
                if (slot && slot->start.id == id) slot.reset();
            });
        }
        if (cause == StopCause::Exit) {
            lg()->info("quit: recording {} ('{}') ended; its row is closed at its end{} with its video {}", id,
                       rec.request.start.title, rec.stop.aborted || rec.recorder_failed ? " as aborted" : "",
                       e.video.value_or("(none)"));
        }
        f_->finish(std::move(rec),
                   [this](const StartRequest& req, const std::string& video) { await_slice(req, video); });
        return e;
    }

    // Stops our recorder and collects what the finisher needs: the outcome, or why there is none.
    StoppedRecording stop_recorder(Running run, StopRequest s, Ended& e) {
        StoppedRecording rec;
        const StartRequest& r = run.request;
        // Without an engine, or with a recorder that never started, nothing was recorded: the row
        // stays, marked aborted (its failure was told at the start).
        rec.recorder_failed = !c_.recorder || !run.recorder_started;
        if (run.recorder_started && c_.recorder) {
            auto res = c_.recorder->stop_recording();
            if (res.ok()) {
                rec.outcome = std::move(*res);
            } else if (res.error().message() == kNotRecording && run.video) {
                // The recording ended by itself just before: the video is finished, only its
                // technical record is unknown.
                lg()->info("recording {} ('{}') was already stopped; finishing it with {}", r.start.id, r.start.title,
                           *run.video);
            } else {
                // The recording failed on its way: that recording ends here, marked aborted, with
                // whatever video it wrote kept under its row.
                rec.recorder_failed = true;
                rec.failure = res.error().display();
                e.error = res.error();
                lg()->error("recording {} ('{}') failed: {}; its row is marked aborted and its video kept", r.start.id,
                            r.start.title, *rec.failure);
            }
        }
        if (r.automatic && c_.local_player_name) rec.player = c_.local_player_name();
        rec.ended_at = c_.utc_now_ms() + r.clock_offset_ms;
        rec.video = std::move(run.video);
        rec.request = std::move(run.request);
        rec.stop = std::move(s);
        return rec;
    }

    // A recording with a video ended without its slice: the tailer is asked for the slice holding
    // its start line (never a later fight's; for a manual recording, the slice open now).
    void await_slice(const StartRequest& r, const std::string& video) {
        if (awaited_.size() >= kMaxAwaited) awaited_.erase(awaited_.begin());
        awaited_.push_back(Awaited{r.start.id, video, r.log_slice, c_.request_flush(r.log_slice)});
        if (r.automatic)
            lg()->info("aborted run without clog — requested tailer flush for {}", r.start.title);
        else
            lg()->info("manual recording {} ended — requested the open combat-log slice", r.start.id);
    }

    // The user's stop ended this automatic recording and finished its row (with its slice asked
    // for): when the fight's own end comes, the row stays as that stop wrote it. Only the
    // recording's own slice, when it reached us with the end line, is still analysed into the
    // row.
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
            f_->analyse_late(r.start.id, *video, ready);
        } else {
            discard_slice(s.clog_path, s.clog_owner);
        }
        f_->finish_stop();
    }

    // The recorder reports that a recording ended by itself with an error. The report is about
    // the recording the recorder still holds (`video`); one it no longer holds was collected
    // already. An automatic recording ends through the planner as aborted; a manual one here.
    void on_recorder_failed(const combatlog::RecorderFailed& f) {
        if (!c_.recorder || !c_.recorder->is_recording()) return;
        if (!f.video.empty() && c_.recorder->current_video_path() != f.video) return;
        if (manual_) {
            lg()->error("manual recording {} failed: {}; its row is marked aborted", manual_->request.start.id,
                        f.error);
            StopRequest s;
            s.aborted = true;
            (void)end(*std::exchange(manual_, std::nullopt), std::move(s), StopCause::Failed, f.error);
            return;
        }
        if (auto_ && auto_->fate == Fate::Recording && auto_->run.recorder_started) {
            lg()->error("recording '{}' cannot go on: {}", auto_->run.request.start.title, f.error);
            if (auto st = stop_request_for_current(plan_)) {
                update_abandon_deadline();
                stop_auto(std::move(*st));
            }
        }
    }

    // A slice that a recording is waiting for goes to that recording, never to the planner:
    //   - a recording that ended without its slice waits for the slice holding its start line,
    //     whether that slice arrives by its own end line or as the answer to its flush request;
    //   - the answer to our own flush request (by its ticket) ends that wait, also without a
    //     slice (a manual recording's request is answered with the slice that was open);
    //   - any other flush answer is nobody's: its slice is dropped.
    // True when the slice was taken here.
    bool route_slice(const combatlog::ClogReady& ready) {
        if (ready.path && ready.slice_seq != 0) {
            for (auto& w : awaited_) {
                if (w.answered || w.slice_seq != ready.slice_seq) continue;
                w.answered = true;
                const std::string id = w.id, video = w.video;
                if (w.ticket == ready.flush_ticket) forget_awaited(w.ticket);  // no further answer comes
                f_->analyse_late(id, video, ready);
                return true;
            }
        }
        if (ready.flush_ticket == 0) return false;
        for (auto& w : awaited_) {
            if (w.ticket != ready.flush_ticket) continue;
            const bool answered = w.answered;
            const std::string id = w.id, video = w.video;
            forget_awaited(ready.flush_ticket);
            if (answered) {
                // Its slice came earlier by its end line; this answer carries nothing for it.
                discard_slice(ready.path, ready.owner);
            } else {
                f_->analyse_late(id, video, ready);
            }
            return true;
        }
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

    encounter_db::EncounterDb encounter_copy() { return f_->encounter_copy(); }

    // How often failed analysis writes are tried again.
    static constexpr auto kRetryEvery = std::chrono::seconds(5);

    std::shared_ptr<Finisher> f_;
    OrchestratorContext& c_;  // the finisher's copy: one context for both
    std::stop_token stop_;
    AutoSession plan_;
    HistoryHold history_;                // starts read in the log's earlier lines, held until they are all read
    std::optional<AutoRecording> auto_;  // the recording of the planner's running session
    std::optional<Running> manual_;      // the manual recording in progress
    bool closing_ = false;               // the exit's stop was served: nothing starts any more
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
