// The orchestrator's finisher: what becomes of a recording, automatic or manual, once the
// orchestrator's loop has stopped it. The loop decides when a recording ends and stops the
// recorder; the finisher then
//   - applies the reset rule (a recording its fight ended after under 10 s, whose end does not
//     say the fight succeeded, is deleted with its row),
//   - stores the lead-in and the recorder's technical record,
//   - moves the combat-log slice beside the video and analyses it into the row (or finishes the
//     row without one; a recording with a video but no slice that was aborted or stopped by the
//     user is handed back to the loop, which asks the tailer for the slice),
//   - marks the row aborted, stores the PvP facts, makes the thumbnail, applies the storage cap,
//   - and tells the page ("recording-failed", "library-changed").
// It also analyses a slice that arrives after its recording was finished, and keeps the analyses
// whose writes failed for a retry (but not those a read-only library refused).
//
// Threads: `finish`, `analyse_late` and `finish_stop` are called on the orchestrator's thread;
// the analysis and the steps after the row's finish run as one job through
// `OrchestratorContext::post_blocking` (the blocking pool), so a long analysis never delays the
// next pull's start; at exit (StopCause::Exit) everything runs at once, the row's end first. The
// finisher is shared with those jobs and may outlive the loop. `pending` is guarded by `mu`;
// library writes take the library's lock one step at a time.
#pragma once

#include "autorecord/orchestrator/orchestrator.hpp"
#include "combatlog/post_process/post_process.hpp"
#include "core/events.hpp"
#include "library/db/library_db.hpp"
#include "library/db/statements.hpp"
#include "recorder/metrics.hpp"

#include <atomic>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvalen::autorecord {

// The library writes of one recording. Each failure is logged with the recording's id and what
// it lost; the caller decides what can be kept for a retry.
class RowWrites {
public:
    explicit RowWrites(std::string id) : id_(std::move(id)) {}
    template <class R>
    bool check(const R& result, std::string_view what) {
        if (result.ok()) return true;
        failed(what, result.error());
        return false;
    }
    bool ok() const { return failed_.empty(); }
    const std::vector<std::string>& failed() const { return failed_; }
    // A write was refused because the library cannot be written: no retry would store it.
    bool read_only() const { return read_only_; }

private:
    void failed(std::string_view what, const library::DbError& why);

    std::string id_;
    std::vector<std::string> failed_;
    bool read_only_ = false;
};

// An analysis whose writes failed: kept (with the slice beside the video) until a later attempt
// stores it. One that a read-only library refused is not kept: no attempt would store it while
// the program runs, and the slice beside the video serves a re-analysis.
struct PendingAnalysis {
    std::string id;
    combatlog::ClogAnalysis analysis;
    encounter_db::EncounterDb edb;
    std::optional<library::FinishRecording> finish;  // the row's finish, when that failed too
    bool with_run_lists = false;                     // interrupts, bosses, boss health (deferred path)
    std::filesystem::path slice;
};

// At most this many failed analyses wait in memory; older ones are left to re-analysis from
// their slice.
constexpr std::size_t kMaxPendingAnalyses = 16;

// Why a recording ended.
enum class StopCause {
    FightEnd = 1,  // the planner's stop: the fight's end, an abort, the game closed
    User,          // the user's stop command (manual or automatic)
    Failed,        // the recorder failed on its way (a manual recording)
    NotStarted,    // a manual start whose recorder did not start (the page was told)
    Exit,          // the program quits
};

// A recording the loop has taken out of the slot and whose recorder it has stopped.
struct StoppedRecording {
    StopCause cause = StopCause::FightEnd;
    StartRequest request;
    StopRequest stop;
    std::optional<recorder::RecordingOutcome> outcome;  // none: not stopped by us, or failed
    std::optional<std::string> video;                   // the video the recorder named at the start
    bool recorder_failed = false;                       // never started, or failed on its way
    std::optional<std::string> failure;                 // told to the page once the row is marked
    std::optional<std::string> player;                  // the local player (automatic ones), when known
    std::int64_t ended_at = 0;                          // service clock
};

// Drops a slice nobody stores: its file is deleted now.
void discard_slice(const std::optional<std::filesystem::path>& path,
                   const std::shared_ptr<combatlog::SliceFileOwner>& owner);

struct Finisher : std::enable_shared_from_this<Finisher> {
    OrchestratorContext c;
    std::atomic<std::uint32_t> cap_gb{0};
    std::mutex mu;
    std::deque<PendingAnalysis> pending;  // guarded by mu

    // Called when a recording with a video ended without its slice and wants it (the loop asks
    // the tailer for the slice holding its start line).
    using AwaitSlice = std::function<void(const StartRequest&, const std::string& video)>;

    // What remains of a stopped recording: the reset rule, or the row's finish with its slice's
    // analysis and everything after it.
    void finish(StoppedRecording rec, const AwaitSlice& await_slice);
    // A stop that finished no row of ours: storage cap and "library-changed" on the pool.
    void finish_stop();
    // A slice that came after its recording was finished: stored beside the video and analysed
    // into the row on the pool.
    void analyse_late(const std::string& id, const std::string& video, const combatlog::ClogReady& ready);

    void emit_changed() { core::emit<core::LibraryChangedEvent>(*c.events); }
    // "recording-failed" {error, id, title}: the recording cannot go on; its row is marked.
    void emit_failed(const std::string& id, const std::string& title, const std::string& error);

    template <class F>
    void with_db(F&& f) {
        if (!c.db) return;
        if (auto g = c.db->lock()) f(g->db());
    }

    encounter_db::EncounterDb encounter_copy() {
        return c.encounter_db ? c.encounter_db() : encounter_db::EncounterDb{};
    }

    // Stores one analysis (and the row's finish). True when everything landed; otherwise the
    // analysis is kept for a later attempt, unless the library refused it as read-only.
    bool store(PendingAnalysis p);
    // Tries the kept analyses again (from the orchestrator's loop, at most every few seconds).
    void retry_pending();
    void cleanup_and_notify(bool apply_cap = true);

private:
    // The steps after the row's finish, in this order, wherever the finish ran.
    struct AfterRow {
        std::string id, title;
        bool aborted = false;
        std::optional<combatlog::PvpInfo> pvp;
        std::optional<std::string> video;
        std::optional<std::int64_t> lead_in;
        std::int64_t ended_at = 0, duration_ms = 0;
        std::optional<std::string> failure;
    };

    void discard_reset(const StoppedRecording& rec, std::int64_t duration_ms);
    std::optional<std::int64_t> lead_in_of(const StoppedRecording& rec);
    void store_tech(const StoppedRecording& rec);
    void analysis_finish(const StartRequest& r, StopRequest& s, const std::string& video,
                         const std::filesystem::path& slice, std::int64_t ended_at, std::optional<std::int64_t> lead_in,
                         std::optional<std::string> player);
    void plain_finish(const StartRequest& r, const StopRequest& s, const std::optional<std::string>& video,
                      std::int64_t ended_at, std::optional<std::int64_t> lead_in,
                      const std::optional<std::string>& player);
    // The aborted mark and the PvP facts: the row's last writes.
    void close_row(const AfterRow& a);
    // The page told, the thumbnail, the storage cap (not while quitting), "library-changed".
    void after_row(const AfterRow& a, bool quitting);
    void store_analysis(RowWrites& w, library::LibraryDb& db, const std::string& id, const combatlog::ClogAnalysis& a,
                        const encounter_db::EncounterDb& edb);
    void store_run_lists(RowWrites& w, library::LibraryDb& db, const std::string& id, const combatlog::ClogAnalysis& a);
    void keep(PendingAnalysis p);
};

}  // namespace korvalen::autorecord
