// Two small senders of the combat-event channel besides the tailer:
//
//   game_watch_task   every 5 s: while an automatic recording is in the active-recording slot
//                     and the game window is gone, logs INFO "game closed mid-recording —
//                     aborting active auto-recording" and sends one ForceStop (once per
//                     recording). Manual recordings are never watched.
//   clock_tick_task   sends a Tick with the local time of day at once and then every 15 s, so
//                     the planner's time rules (Mythic+ abandonment) fire while the log is quiet.
//
//   GameWatch watch(channel, active);   // threads "game-watch" and "clock-tick"
//   watch.start();  ...  watch.stop();
//
// Both wait for room when the channel is full. The watcher holds the slot's lock only to look
// at it, never while it searches for the window or sends. Both end on stop; the tick also ends
// when the channel is closed.
#pragma once

#include "combatlog/tailer/shared.hpp"
#include "state/app_state.hpp"

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <thread>

namespace korvalen::autorecord {

using ActiveRecordingSlot = state::RecordingSlot;

struct GameWatchOptions {
    std::chrono::milliseconds interval{5000};
    std::function<bool()> game_running;  // default: find_game_window finds the window
};

struct ClockTickOptions {
    std::chrono::milliseconds interval{15000};
    std::function<std::uint64_t()> time_of_day_ms;  // default: the local clock
};

void game_watch_task(std::shared_ptr<combatlog::LogEventSink> sink, std::shared_ptr<ActiveRecordingSlot> active,
                     GameWatchOptions options, std::stop_token stop);

void clock_tick_task(std::shared_ptr<combatlog::LogEventSink> sink, ClockTickOptions options, std::stop_token stop);

// Runs both tasks on threads of their own.
class GameWatch {
public:
    GameWatch(std::shared_ptr<combatlog::LogEventSink> sink, std::shared_ptr<ActiveRecordingSlot> active,
              GameWatchOptions watch = {}, ClockTickOptions tick = {})
        : sink_(std::move(sink)), active_(std::move(active)), watch_(std::move(watch)), tick_(std::move(tick)) {}
    ~GameWatch() { stop(); }
    GameWatch(const GameWatch&) = delete;
    GameWatch& operator=(const GameWatch&) = delete;
    void start();
    void stop();

private:
    std::shared_ptr<combatlog::LogEventSink> sink_;
    std::shared_ptr<ActiveRecordingSlot> active_;
    GameWatchOptions watch_;
    ClockTickOptions tick_;
    std::jthread watch_thread_, tick_thread_;
};

}  // namespace korvalen::autorecord
