/*
 * Two polling loops feed the combat-event channel from outside the log. One compares the
 * active-recording slot with the game window and turns a vanished window into a ForceStop; the
 * other turns passing time into Ticks. GameWatch runs each loop on its own thread and ends both
 * through their stop tokens.
 */
#include "autorecord/orchestrator/game_watch.hpp"

#include "autorecord/orchestrator/orchestrator.hpp"
#include "recorder/wgc.hpp"
#include "util/log.hpp"
#include "util/thread.hpp"

#include <pthread.h>

#include <condition_variable>
#include <mutex>

namespace korvalen::autorecord {

namespace {

constexpr log::ModuleLogger<"korvalen"> lg;

}  // namespace

void game_watch_task(std::shared_ptr<combatlog::LogEventSink> sink, std::shared_ptr<ActiveRecordingSlot> active,
                     GameWatchOptions options, std::stop_token stop) {
    if (!options.game_running) options.game_running = [] { return recorder::find_game_window().window.has_value(); };
    // The recording already aborted: one ForceStop per recording, also when the next one
    // follows so closely that no pass sees the slot empty in between.
    std::optional<std::string> notified;
    // The wait comes first, so the first look at the slot is one interval after the start.
    while (util::sleep_unless_stopped(options.interval, stop)) {
        std::optional<std::string> automatic;
        if (active) {
            active->with([&](const std::optional<core::StartRequest>& r) {
                // A recording in its overrun is already being ended by the orchestrator.
                if (r && r->automatic && !r->stopping && r->start.content_type != core::ContentType::Manual)
                    automatic = r->start.id;
            });
        }
        if (!automatic) {
            notified.reset();
            continue;
        }
        // The id is compared first, so a recording already reported costs no further window
        // search.
        if (notified == automatic || options.game_running()) continue;
        // Set before the send, whose result is ignored: a ForceStop that was not delivered is not
        // repeated for this recording.
        notified = automatic;
        lg()->info("game closed mid-recording — aborting active auto-recording");
        (void)sink->send(combatlog::LogLine{0, combatlog::ForceStop{}}, stop);
    }
}

void clock_tick_task(std::shared_ptr<combatlog::LogEventSink> sink, ClockTickOptions options, std::stop_token stop) {
    if (!options.time_of_day_ms) options.time_of_day_ms = [] { return local_time_of_day_ms(); };
    do {
        if (!sink->send(combatlog::LogLine{options.time_of_day_ms(), combatlog::Tick{}}, stop)) return;
    } while (util::sleep_unless_stopped(options.interval, stop));
}

void GameWatch::start() {
    // Still joinable means already started; after stop() has joined the threads, start() can run
    // them again.
    if (watch_thread_.joinable()) return;
    watch_thread_ =
        util::start_jthread("game-watch", [this](std::stop_token st) { game_watch_task(sink_, active_, watch_, st); });
    tick_thread_ = util::start_jthread("clock-tick", [this](std::stop_token st) { clock_tick_task(sink_, tick_, st); });
}

void GameWatch::stop() {
    for (auto* t : {&watch_thread_, &tick_thread_}) {
        if (!t->joinable()) continue;
        t->request_stop();
        // The thread's lambda uses this object's members, so it must have ended before they are
        // destroyed.
        t->join();
    }
}

}  // namespace korvalen::autorecord
