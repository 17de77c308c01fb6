// The game watcher and the clock tick against a real channel, with short intervals.
#include "autorecord/orchestrator/game_watch.hpp"

#include "util/log.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

using namespace korvalen;
using namespace korvalen::autorecord;
using namespace std::chrono_literals;

namespace {

core::StartRequest entry(bool automatic) {
    core::StartRequest r;
    r.start.id = automatic ? "auto" : "manual";
    r.start.content_type = automatic ? core::ContentType::Raid : core::ContentType::Manual;
    r.automatic = automatic;
    return r;
}

struct Watched {
    std::shared_ptr<combatlog::LogEventChannel> channel = std::make_shared<combatlog::LogEventChannel>(128);
    std::shared_ptr<ActiveRecordingSlot> active = std::make_shared<ActiveRecordingSlot>();
    std::atomic<bool> game{true};
    std::atomic<int> checks{0};
    std::unique_ptr<GameWatch> watch;

    void start() {
        GameWatchOptions w;
        w.interval = 10ms;
        w.game_running = [this] {
            ++checks;
            return game.load();
        };
        ClockTickOptions t;
        t.interval = 1h;  // one tick at once, then quiet
        watch = std::make_unique<GameWatch>(channel, active, w, t);
        watch->start();
        auto first = channel->receive_for(5s);  // the first tick comes at once
        ASSERT_TRUE(first);
        ASSERT_TRUE(std::holds_alternative<combatlog::Tick>(first->event));
    }
    // Events received within `d`.
    std::vector<combatlog::LogLine> drain(std::chrono::milliseconds d) {
        std::vector<combatlog::LogLine> out;
        auto end = std::chrono::steady_clock::now() + d;
        while (std::chrono::steady_clock::now() < end)
            if (auto l = channel->receive_for(10ms)) out.push_back(std::move(*l));
        return out;
    }
};

TEST(GameWatch, GameClosedDuringAnAutomaticRecordingSendsOneForceStop) {
    log::Capture cap;
    Watched w;
    w.active->set(entry(true));
    w.start();
    EXPECT_TRUE(w.drain(100ms).empty());
    w.game = false;
    auto got = w.drain(300ms);
    ASSERT_EQ(got.size(), 1u);  // once per recording, even while the slot keeps it
    EXPECT_TRUE(std::holds_alternative<combatlog::ForceStop>(got[0].event));
    EXPECT_EQ(got[0].ts_ms, 0u);
    EXPECT_TRUE(cap.contains("game closed mid-recording — aborting active auto-recording"));
    // The next recording is watched anew once the slot was emptied.
    w.active->set(std::nullopt);
    EXPECT_TRUE(w.drain(100ms).empty());
    w.active->set(entry(true));
    EXPECT_EQ(w.drain(200ms).size(), 1u);
    // A next recording that follows at once is watched too.
    auto next = entry(true);
    next.start.id = "auto-2";
    w.active->set(next);
    EXPECT_EQ(w.drain(200ms).size(), 1u);
}

TEST(GameWatch, ManualRecordingsIdleAndRecordingsInTheirOverrunAreNotWatched) {
    Watched w;
    w.game = false;
    w.start();
    EXPECT_TRUE(w.drain(100ms).empty());
    w.active->set(entry(false));
    EXPECT_TRUE(w.drain(100ms).empty());
    auto stopping = entry(true);
    stopping.stopping = true;  // the orchestrator is already ending it
    w.active->set(stopping);
    EXPECT_TRUE(w.drain(100ms).empty());
    EXPECT_EQ(w.checks, 0);  // no window search at all
}

TEST(GameWatch, TickCarriesTheTimeOfDayAndEndsWithTheChannel) {
    auto channel = std::make_shared<combatlog::LogEventChannel>(1);
    ClockTickOptions t;
    t.interval = 5ms;
    t.time_of_day_ms = [] { return std::uint64_t{7'250}; };  // 00:00:07.250
    std::jthread tick([&](std::stop_token st) { clock_tick_task(channel, t, st); });
    auto l = channel->receive_for(5s);
    ASSERT_TRUE(l);
    EXPECT_EQ(l->ts_ms, 7'250u);
    EXPECT_TRUE(std::holds_alternative<combatlog::Tick>(l->event));
    channel->close();
    tick.join();  // ends on its own once the channel is closed
}

}  // namespace
