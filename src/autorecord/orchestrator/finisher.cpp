/*
 * Brings a stopped recording to its final state: the end in its library row, the combat-log slice
 * beside the video, the slice's analysis, the thumbnail and the storage cap. finish discards a
 * reset, analyses a slice at hand or closes the row without one; analyse_late handles a slice that
 * arrives after the stop. Both analysis paths end in store, which puts failed work into a bounded
 * queue, guarded by mu, for retry_pending. Long work goes to the blocking pool, except while
 * quitting, when finish runs it inline after writing the row's end.
 */
#include "autorecord/orchestrator/finisher.hpp"

#include "combatlog/post_process/records_json.hpp"
#include "library/storage/storage.hpp"
#include "util/log.hpp"

#include <fmt/format.h>

#include <system_error>

namespace korvalen::autorecord {

namespace fs = std::filesystem;
using library::Json;

namespace {

constexpr log::ModuleLogger<"korvalen"> lg;

// The last argument turns parse exceptions off: text that is not valid JSON gives a discarded
// value instead of a throw.
template <class T>
Json list_json(const std::vector<T>& list) {
    return Json::parse(combatlog::write_list(list), nullptr, false);
}

template <class T>
Json record_json(const T& rec) {
    return Json::parse(strict_json::to_text(rec), nullptr, false);
}

std::string opt_bool_text(std::optional<bool> b) { return b ? (*b ? "Some(true)" : "Some(false)") : "None"; }

// A missing file is no error for fs::remove, and other errors are dropped, so a failed deletion
// does not stop the finishing.
void remove_quietly(const fs::path& p) {
    std::error_code ec;
    fs::remove(p, ec);
}

// Moves a slice to `target`: through its owner when it has one, else copy and delete.
bool store_slice(const fs::path& from, const std::shared_ptr<combatlog::SliceFileOwner>& owner,
                 const fs::path& target) {
    // The owner is used only if it still holds this very path. What move_to returns is true on
    // failure, hence the negation.
    if (owner && owner->path() == from) return !owner->move_to(target);
    std::error_code ec;
    // Copying also works between file systems, where a plain rename fails. The source is deleted
    // only after a complete copy, so a failure leaves the slice where it was.
    fs::copy_file(from, target, fs::copy_options::overwrite_existing, ec);
    if (ec) return false;
    remove_quietly(from);
    return true;
}

// A recording shorter than 10 s from its start to the recorder's stop is a reset and is
// discarded, unless its end says the fight succeeded: a kill of a few seconds (an old raid
// farmed again), a completed key or a finished arena match is kept whatever its length.
bool is_reset(std::int64_t duration_ms, const StopRequest& s) {
    // A wipe after 9999 ms is a reset, one after 10000 ms is not. A fight of 6 s with success true
    // is kept, but with aborted set it is discarded, because aborted overrides each sign of
    // success.
    if (duration_ms >= kMinRecordingMs) return false;
    const bool succeeded = !s.aborted && (s.success.value_or(false) || s.keystone.has_value() ||
                                          (s.pvp && s.pvp->duration_secs.has_value()));
    return !succeeded;
}

void warn_if_incomplete(const combatlog::ClogAnalysis& a, const std::string& what) {
    if (a.truncated) lg()->warn("analysis of '{}' is incomplete: its combat-log slice is damaged or cut short", what);
}

}  // namespace

// Notes the failure instead of throwing, so the row's remaining writes are still tried. read_only_
// stays set once one write was refused that way, and store uses it to tell a lasting refusal from
// one worth a retry.
void RowWrites::failed(std::string_view what, const library::DbError& why) {
    failed_.emplace_back(what);
    if (library::is_read_only_refusal(why)) read_only_ = true;
    lg()->error("library write failed for recording {}: {} not stored: {}", id_, what, why.message);
}

// Drops a slice nobody stores: its file is deleted now.
void discard_slice(const std::optional<fs::path>& path, const std::shared_ptr<combatlog::SliceFileOwner>& owner) {
    if (path) remove_quietly(*path);
    if (owner) owner->release();
}

void Finisher::finish(StoppedRecording rec, const AwaitSlice& await_slice) {
    const StartRequest& r = rec.request;
    StopRequest& s = rec.stop;
    // Quitting: nothing is left for later, and the row's end is written first, so the exit's time
    // limit can only cut what comes after it (the analysis, the thumbnail).
    const bool quitting = rec.cause == StopCause::Exit;
    // An inline job is done before finish returns, a posted one may run long after it. Jobs
    // therefore have to own copies of what they use.
    auto run = [&](std::function<void()> job) {
        if (quitting)
            job();
        else
            c.post_blocking(std::move(job));
    };
    // From the start to the recorder's stop, overrun included. Only a fight's end discards a
    // reset: what the user stopped, or quitting cut short, is kept.
    const std::int64_t duration_ms = rec.ended_at - r.start.started_at;
    // A recorder failure also bars the discard: the row stays, is marked aborted below, and the
    // failure is reported in after_row.
    if (rec.cause == StopCause::FightEnd && is_reset(duration_ms, s) && !rec.recorder_failed) {
        discard_reset(rec, duration_ms);
        return;
    }

    const std::optional<std::int64_t> lead_in = lead_in_of(rec);
    store_tech(rec);
    std::optional<std::string> video = rec.outcome ? std::optional<std::string>(rec.outcome->path) : rec.video;
    if (rec.recorder_failed) {
        // Set before AfterRow copies the flag, so that close_row marks the row aborted. If the
        // failed recorder left no file, video is cleared and the row gets no path, no slice and no
        // thumbnail.
        s.aborted = true;
        std::error_code ec;
        if (video && !fs::exists(*video, ec)) video.reset();
    }
    AfterRow after{r.start.id, r.start.title, s.aborted, s.pvp, video, lead_in, rec.ended_at, duration_ms, rec.failure};

    if (s.clog_path && video) {
        // The suffix is added to the full file name: pull.mp4 gets pull.mp4.clog.gz beside it.
        fs::path target = *video + ".clog.gz";
        if (store_slice(*s.clog_path, s.clog_owner, target)) {
            lg()->info("saved combat-log slice → {}", target.string());
            if (quitting) {
                // While quitting the end is written twice: here with what is already known, and
                // again by analysis_finish together with the boss and interrupt lists. close_row
                // has run by then, so the job below skips it.
                plain_finish(r, s, video, rec.ended_at, lead_in, rec.player);
                close_row(after);
            }
            // The analysis of a long slice runs on the blocking pool: the next pull may start
            // meanwhile.
            run([f = shared_from_this(), r, s, video = *video, target, ended_at = rec.ended_at, lead_in,
                 player = rec.player, after, quitting]() mutable {
                // The copies are needed because rec is gone once finish returns, and f keeps the
                // Finisher alive until the job ends. The row gets its end first, then close_row
                // adds the aborted mark and the PvP facts.
                f->analysis_finish(r, s, video, target, ended_at, lead_in, player);
                if (!quitting) f->close_row(after);
                f->after_row(after, quitting);
            });
            return;
        }
    }
    // Reached when there is no slice, no video to put it beside, or store_slice failed.
    discard_slice(s.clog_path, s.clog_owner);
    plain_finish(r, s, video, rec.ended_at, lead_in, rec.player);
    close_row(after);
    // Only the slice holding this recording's start line is asked for (a manual recording's: the
    // slice open now): if the tailer has moved on to a later fight, that fight keeps its slice.
    const bool flush_step = !(s.clog_path && video);
    // A slice that was at hand but could not be stored is not asked for again, as flush_step is
    // then false. A quit has the cause Exit, so neither half of this test lets it through.
    const bool wants_slice = rec.cause == StopCause::User || (s.aborted && !quitting);
    if (flush_step && wants_slice && video && c.request_flush) await_slice(r, *video);
    run([f = shared_from_this(), after = std::move(after), quitting] { f->after_row(after, quitting); });
}

void Finisher::discard_reset(const StoppedRecording& rec, std::int64_t duration_ms) {
    const StartRequest& r = rec.request;
    if (rec.outcome) library::delete_recording_files(rec.outcome->path);
    discard_slice(rec.stop.clog_path, rec.stop.clog_owner);
    with_db([&](library::LibraryDb& db) {
        RowWrites(r.start.id).check(library::delete_recording_row(db, r.start.id), "deletion of the reset's row");
    });
    lg()->info("discarded {}s recording '{}' (too short — likely a reset)", duration_ms / 1000, r.start.title);
    finish_stop();
}

std::optional<std::int64_t> Finisher::lead_in_of(const StoppedRecording& rec) {
    const StartRequest& r = rec.request;
    std::optional<std::int64_t> lead_in;
    // With the log's start at 1000000 ms and the first frame at 997500 ms the lead-in is 2500 ms,
    // logged as 2.50s. It is negative when the first frame came after the log's start. A
    // log_start_ms of 0 means there is no anchor, and the lead-in stays empty.
    if (rec.outcome && r.log_start_ms != 0 && rec.outcome->tech.first_frame_epoch_ms)
        lead_in = r.log_start_ms - static_cast<std::int64_t>(*rec.outcome->tech.first_frame_epoch_ms);
    if (lead_in) lg()->info("lead-in for '{}': {:.2f}s (video t=0 vs anchor)", r.start.title, *lead_in / 1000.0);
    return lead_in;
}

void Finisher::store_tech(const StoppedRecording& rec) {
    if (!rec.outcome) return;
    const std::string& id = rec.request.start.id;
    Json tech = Json::parse(recorder::recording_tech_to_json(rec.outcome->tech), nullptr, false);
    with_db([&](library::LibraryDb& db) {
        RowWrites(id).check(library::update_recorder_tech(db, id, tech), "recorder tech record");
    });
}

void Finisher::close_row(const AfterRow& a) {
    if (a.aborted) {
        with_db([&](library::LibraryDb& db) {
            RowWrites(a.id).check(library::mark_recording_aborted(db, a.id, a.ended_at), "aborted mark");
        });
        lg()->info("auto-recording marked aborted: {}", a.title);
    }
    if (a.pvp) {
        Json j = record_json(*a.pvp);
        with_db([&](library::LibraryDb& db) { RowWrites(a.id).check(library::update_pvp(db, a.id, j), "PvP facts"); });
    }
}

void Finisher::after_row(const AfterRow& a, bool quitting) {
    if (a.failure) emit_failed(a.id, a.title, *a.failure);
    if (a.video) {
        // Whole seconds, cut down: 125400 ms gives 125 and 950 ms gives 0. The test also turns a
        // negative duration into 0 before the cast, which would otherwise make it a huge unsigned
        // number.
        std::optional<std::uint64_t> secs =
            static_cast<std::uint64_t>(a.duration_ms >= 1000 ? a.duration_ms / 1000 : 0);
        c.make_thumbnail(*a.video, a.lead_in, secs);
    }
    // Quitting never deletes: the storage cap waits for the next recording.
    cleanup_and_notify(!quitting);
}

void Finisher::analysis_finish(const StartRequest& r, StopRequest& s, const std::string& video, const fs::path& slice,
                               std::int64_t ended_at, std::optional<std::int64_t> lead_in,
                               std::optional<std::string> player) {
    // This copy serves the analysis and then travels with it in PendingAnalysis. A retry thus
    // stamps the spans with the versions they were analysed against, even if the shared database
    // was refreshed meanwhile.
    auto edb = encounter_copy();
    combatlog::ClogAnalysis a = combatlog::post_process_clog(slice, c.data_dir, edb);
    if (a.player_name) player = a.player_name;
    // For an arena match the result is worked out from the player's team and the roster size found
    // in the slice; otherwise the result from the stop is taken.
    std::optional<bool> success = s.pvp ? resolve_arena_result(s.pvp, a.player_team, a.roster.size()) : s.success;
    library::FinishRecording fin;
    fin.success = success;
    fin.file_path = video;
    fin.ended_at = ended_at;
    if (s.keystone) fin.keystone = record_json(*s.keystone);
    fin.boss_hp = list_json(a.boss_hp);
    fin.interrupts = list_json(a.interrupts);
    fin.bosses = list_json(a.bosses);
    fin.recorder = player;
    fin.lead_in_ms = lead_in;
    // Read before the analysis is moved into store below, since the log line after it still needs
    // the counts.
    const std::size_t deaths = a.deaths.size(), roster = a.roster.size();
    warn_if_incomplete(a, r.start.title);
    // The false leaves out the separate list writes: boss health, interrupts and bosses are
    // already in fin.
    store(PendingAnalysis{r.start.id, std::move(a), std::move(edb), std::move(fin), false, slice});
    lg()->info("auto-recording finished: {} (success={}, {} death(s), {} in roster)", r.start.title,
               opt_bool_text(success), deaths, roster);
}

void Finisher::plain_finish(const StartRequest& r, const StopRequest& s, const std::optional<std::string>& video,
                            std::int64_t ended_at, std::optional<std::int64_t> lead_in,
                            const std::optional<std::string>& player) {
    with_db([&](library::LibraryDb& db) {
        library::FinishRecording f;
        f.success = s.success;
        f.file_path = video;
        f.ended_at = ended_at;
        if (s.keystone) f.keystone = record_json(*s.keystone);
        f.recorder = player;
        f.lead_in_ms = lead_in;
        RowWrites(r.start.id).check(library::finish_recording(db, r.start.id, f), "finish (end time, result, file)");
    });
}

void Finisher::finish_stop() {
    c.post_blocking([f = shared_from_this()] { f->cleanup_and_notify(); });
}

void Finisher::analyse_late(const std::string& id, const std::string& video, const combatlog::ClogReady& ready) {
    // Nothing has changed in the library here, so the page is not told.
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
    c.post_blocking([f = shared_from_this(), id = id, target] {
        auto edb = f->encounter_copy();
        combatlog::ClogAnalysis a = combatlog::post_process_clog(target, f->c.data_dir, edb);
        warn_if_incomplete(a, id);
        lg()->info("post-processing done (deferred): {} death(s), {} in roster, {} interrupt(s)", a.deaths.size(),
                   a.roster.size(), a.interrupts.size());
        // The row was already finished at the stop, so there is no finish record. The true makes
        // store write the three run lists, which would otherwise come with that record.
        f->store(PendingAnalysis{id, std::move(a), std::move(edb), std::nullopt, true, target});
        f->emit_changed();
    });
}

void Finisher::emit_failed(const std::string& id, const std::string& title, const std::string& error) {
    core::emit<core::RecordingFailedEvent>(*c.events, {error, id, title});
}

// Writes the analysis lists that both the stop and the deferred path store.
void Finisher::store_analysis(RowWrites& w, library::LibraryDb& db, const std::string& id,
                              const combatlog::ClogAnalysis& a, const encounter_db::EncounterDb& edb) {
    w.check(library::update_deaths(db, id, list_json(a.deaths)), "deaths");
    w.check(library::update_roster(db, id, list_json(a.roster)), "roster");
    if (a.recorder_guid) w.check(library::update_recorder_guid(db, id, *a.recorder_guid), "recorder guid");
    w.check(library::update_meter_events(db, id, list_json(a.meter_events)), "meter events");
    w.check(library::update_spans(db, id, list_json(a.spans)), "timeline spans");
    // An analysis of a damaged or cut slice is stored without the version stamps that mark
    // its spans as complete and current, so it is never mistaken for a complete one.
    if (!a.truncated) {
        w.check(library::update_spans_schema_version(db, id, edb.schema_version), "spans schema version");
        // Stays empty when the encounter id cannot be read, is not set or is not in the database;
        // the empty value is then written too.
        std::optional<std::uint32_t> hash;
        auto enc = library::get_encounter_id(db, id);
        if (enc.ok() && *enc) {
            auto it = edb.encounters.find(static_cast<std::uint32_t>(**enc));
            if (it != edb.encounters.end()) hash = it->second.phases_hash;
        }
        w.check(library::update_spans_phases_hash(db, id, hash), "phases hash");
    }
    w.check(library::update_advanced_logging(db, id, a.advanced_logging), "advanced logging flag");
}

void Finisher::store_run_lists(RowWrites& w, library::LibraryDb& db, const std::string& id,
                               const combatlog::ClogAnalysis& a) {
    w.check(library::update_interrupts(db, id, list_json(a.interrupts)), "interrupts");
    w.check(library::update_bosses(db, id, list_json(a.bosses)), "bosses");
    w.check(library::update_boss_hp(db, id, list_json(a.boss_hp)), "boss health");
}

bool Finisher::store(PendingAnalysis p) {
    RowWrites w(p.id);
    // Set only inside the callback, so it stays false if with_db does not run it. In that case no
    // write has failed and w.ok() alone would look like success.
    bool locked = false;
    with_db([&](library::LibraryDb& db) {
        locked = true;
        store_analysis(w, db, p.id, p.analysis, p.edb);
        if (p.with_run_lists) store_run_lists(w, db, p.id, p.analysis);
        if (p.finish) {
            // A finish that went through is removed from the pending work, so a retry caused by
            // another failed write does not write the end again.
            if (w.check(library::finish_recording(db, p.id, *p.finish), "finish (end time, result, file)"))
                p.finish.reset();
        }
    });
    if (!c.db) return true;  // no library: nothing to keep
    if (locked && w.ok()) return true;
    if (w.read_only()) {
        // Refused for good: trying again every few seconds would only repeat the failures above.
        lg()->warn(
            "analysis of recording {} not stored: the library is read-only; its slice {} stays beside the "
            "video for a re-analysis",
            p.id, p.slice.string());
        return false;
    }
    keep(std::move(p));
    return false;
}

void Finisher::keep(PendingAnalysis p) {
    lg()->warn("analysis of recording {} kept for a retry; its slice {} stays beside the video", p.id,
               p.slice.string());
    std::lock_guard lk(mu);
    pending.push_back(std::move(p));
    // The oldest entry goes first. Its slice still lies beside the video, so only the copy in
    // memory is lost.
    while (pending.size() > kMaxPendingAnalyses) {
        lg()->error(
            "analysis of recording {} dropped from memory after failed writes; re-analysis from {} "
            "restores it",
            pending.front().id, pending.front().slice.string());
        pending.pop_front();
    }
}

void Finisher::retry_pending() {
    std::deque<PendingAnalysis> todo;
    {
        std::lock_guard lk(mu);
        // Taking the whole queue at once frees mu before the writes: store may call keep, which
        // locks mu itself. An entry that fails again lands in the fresh queue and waits for the
        // next call, so this loop ends.
        todo.swap(pending);
    }
    if (todo.empty()) return;
    bool any = false;
    for (auto& p : todo) {
        // Copied first, because p is moved away before the log line needs the id.
        const std::string id = p.id;
        if (store(std::move(p))) {
            lg()->info("analysis of recording {} stored on retry", id);
            any = true;
        }
    }
    if (any) emit_changed();
}

void Finisher::cleanup_and_notify(bool apply_cap) {
    // The cap is read once, so the test and the clean-up use the same value; 0 means no cap. The
    // page is told of the change even when no clean-up runs.
    if (const auto cap = cap_gb.load(); apply_cap && cap != 0)
        with_db([&](library::LibraryDb& db) { library::run_storage_cleanup(db, c.recordings_dir, cap); });
    emit_changed();
}

}  // namespace korvalen::autorecord
