/*
 * Runs capture sessions against live fake game windows, and once against the monitor, and checks
 * the frames and end states they report. Handler turns each frame it can read into a small record
 * inside a shared Recorded, and the test body sleeps on that object's condition variable until a
 * predicate over the records holds. Tests drive the window with text commands and then wait for
 * the effect to show up in the recorded frames, because a command's reply says nothing about what
 * has been captured yet.
 */
#include "platform/x11/x11_capture.hpp"

#include "fixtures/fakegame/fakegame_process.hpp"
#include "x11_test_util.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

namespace korvalen::platform {
namespace {

using korvalen::testing::FakeGameProcess;
using korvalen::testing::unique_title;
using namespace std::chrono_literals;

// Reads a 16-bit number drawn as a row of 16 equal cells, most significant bit on the left; a cell
// counts as 1 when the second byte of its sampled pixel is above 128. Rows are taken as tightly
// packed, 4 bytes a pixel.
std::uint32_t decode_counter(const FrameView& v) {
    std::uint32_t c = 0;
    for (std::uint32_t i = 0; i < 16; ++i) {
        // Samples the middle of each cell, so blurred or shifted cell borders do not matter: at
        // 320x180 x runs 10, 30, ... 310 and y is 11.
        std::uint32_t x = (2 * i + 1) * v.width / 32, y = v.height / 16;
        const std::uint8_t* px = v.data + (std::size_t(y) * v.width + x) * 4;
        c = (c << 1) | (px[1] > 128 ? 1u : 0u);
    }
    return c;
}

// Records what the session delivers.
struct Recorded {
    // Guards frames and closed.
    std::mutex mu;
    std::condition_variable cv;
    struct F {
        std::uint32_t w, h, counter;
        bool repeated;
    };
    std::vector<F> frames;
    bool closed = false;

    // The predicate runs with mu held, so it must not lock mu itself. It is tested before the
    // first sleep, so a state reached earlier returns at once; false means the timeout passed.
    template <class Pred>
    bool wait(Pred p, std::chrono::seconds timeout = 20s) {
        std::unique_lock lk(mu);
        return cv.wait_for(lk, timeout, [&] { return p(*this); });
    }
};

struct Handler : CaptureHandler {
    // Shared with the test, which can still read the records whatever becomes of the handler
    // handed to the session.
    std::shared_ptr<Recorded> rec;
    explicit Handler(std::shared_ptr<Recorded> r) : rec(std::move(r)) {}
    Action on_frame(CaptureFrame& f) override {
        auto r = f.read();
        if (r.status != ReadStatus::Ok) return Action::Continue;
        {
            std::lock_guard lk(rec->mu);
            // Copies plain values out while the view is at hand, so no record points into the
            // frame's pixels.
            rec->frames.push_back({r.view.width, r.view.height, decode_counter(r.view), r.view.repeated});
        }
        rec->cv.notify_all();
        return Action::Continue;
    }
    void on_closed() override {
        {
            std::lock_guard lk(rec->mu);
            rec->closed = true;
        }
        rec->cv.notify_all();
    }
};

// May return null: the EXPECT logs the error but does not stop the test, so callers assert on the
// result.
std::unique_ptr<CaptureSession> start_on(std::uint32_t window, std::shared_ptr<Recorded> rec) {
    CaptureSettings s;
    s.window = window;
    s.min_interval = 20ms;
    std::string err;
    auto session = CaptureSession::start(s, std::make_unique<Handler>(rec), &err);
    EXPECT_TRUE(session) << err;
    return session;
}

TEST(X11Capture, DeliversTheWindowFollowsResizeMinimiseAndClose) {
    KORVALEN_REQUIRE_DISPLAY();
    FakeGameProcess game({"--title", unique_title("cap"), "--size", "320x180", "--fps", "30"});
    ASSERT_TRUE(game.started()) << game.error();
    auto rec = std::make_shared<Recorded>();
    auto session = start_on(game.window(), rec);
    ASSERT_TRUE(session);
    ASSERT_TRUE(rec->wait([](auto& r) { return r.frames.size() >= 10; }));
    {
        // The lock ends with this block; held any longer, it would stall on_frame and no new
        // frames would be recorded.
        std::lock_guard lk(rec->mu);
        EXPECT_EQ(rec->frames.back().w, 320u);
        EXPECT_EQ(rec->frames.back().h, 180u);
        EXPECT_GT(rec->frames.back().counter, rec->frames.front().counter);  // the content moves
        EXPECT_FALSE(rec->frames.back().repeated);
    }

    ASSERT_EQ(game.command("resize 160 90"), "ok resize 160 90");
    // Looks at the newest frame, since ones of the old size may still arrive after the reply.
    ASSERT_TRUE(
        rec->wait([](auto& r) { return !r.frames.empty() && r.frames.back().w == 160 && r.frames.back().h == 90; }));

    ASSERT_EQ(game.command("minimize"), "ok minimize");
    ASSERT_TRUE(rec->wait([](auto& r) { return !r.frames.empty() && r.frames.back().repeated; }));
    ASSERT_EQ(game.command("restore"), "ok restore");
    ASSERT_TRUE(rec->wait([](auto& r) { return !r.frames.empty() && !r.frames.back().repeated; }));

    ASSERT_EQ(game.command("close"), "ok close");
    ASSERT_TRUE(rec->wait([](auto& r) { return r.closed; }));
    // on_closed is a callback, so the session may still be running when closed is seen; its end is
    // polled for up to 10 s.
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (session->running() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
    EXPECT_FALSE(session->running());
    EXPECT_TRUE(session->target_closed());
}

TEST(X11Capture, CoveredWindowIsStillCaptured) {
    KORVALEN_REQUIRE_DISPLAY();
    FakeGameProcess game({"--title", unique_title("covered"), "--size", "320x180", "--fps", "30"});
    ASSERT_TRUE(game.started()) << game.error();
    // A second window on top of it at the same place, drawing a counter that started later
    // (once the game has drawn a second's worth of frames).
    for (auto until = std::chrono::steady_clock::now() + 20s;
         game.counter() < 30 && std::chrono::steady_clock::now() < until;)
        std::this_thread::sleep_for(10ms);
    ASSERT_GE(game.counter(), 30u);
    FakeGameProcess cover({"--title", unique_title("cover"), "--size", "320x180", "--fps", "30"});
    ASSERT_TRUE(cover.started()) << cover.error();
    auto rec = std::make_shared<Recorded>();
    auto session = start_on(game.window(), rec);
    ASSERT_TRUE(session);
    ASSERT_TRUE(rec->wait([](auto& r) { return r.frames.size() >= 5; }));
    // The frame first, then the counters: a frame captured is one the game drew before it is
    // asked, while the game may draw the next between a counter asked first and the frame.
    std::uint32_t seen;
    {
        std::lock_guard lk(rec->mu);
        seen = rec->frames.back().counter;
    }
    std::uint64_t game_now = game.counter();
    std::uint64_t cover_now = cover.counter();
    // The captured counter is the game's (≥ 1 s ahead of the cover's), not the cover's.
    EXPECT_LE(seen, game_now);
    // Amounts to seen > cover_now + 10, written with additions so nothing unsigned can wrap below
    // zero. With the game at 45 and the cover at 12, a right capture gives 50 > 27, while
    // capturing the cover gives at most 17 > 27 and fails.
    EXPECT_GT(seen + 5, cover_now + 15) << "seen " << seen << " game " << game_now << " cover " << cover_now;
}

TEST(X11Capture, QuitEndsTheSessionPromptlyAndAGoneWindowIsAStartError) {
    KORVALEN_REQUIRE_DISPLAY();
    FakeGameProcess game({"--title", unique_title("quit"), "--size", "64x64", "--fps", "10"});
    ASSERT_TRUE(game.started()) << game.error();
    auto rec = std::make_shared<Recorded>();
    CaptureSettings s;
    s.window = game.window();
    s.min_interval = std::chrono::seconds(5);  // no tick soon: only the wake-up can end the wait
    std::string err;
    auto session = CaptureSession::start(s, std::make_unique<Handler>(rec), &err);
    ASSERT_TRUE(session) << err;
    // After its first frame the session waits for the next tick, 5 s away.
    ASSERT_TRUE(rec->wait([](auto& r) { return !r.frames.empty(); }));
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_TRUE(session->post_quit());
    session->join();
    // Far below the 5 s interval, so a quit noticed at the next tick would fail here.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
    EXPECT_FALSE(session->running());
    EXPECT_FALSE(session->target_closed());

    game.command("close");
    // Wait for the process to end, so that the window id still held in s names a window that is
    // gone.
    game.wait_exit(10s);
    auto none = CaptureSession::start(s, std::make_unique<Handler>(rec), &err);
    EXPECT_FALSE(none);
    EXPECT_NE(err.find("does not exist"), std::string::npos) << err;
}

TEST(X11Capture, WithoutAWindowTheMonitorIsCaptured) {
    KORVALEN_REQUIRE_DISPLAY();
    auto rec = std::make_shared<Recorded>();
    CaptureSettings s;
    s.min_interval = 50ms;
    std::string err;
    auto session = CaptureSession::start(s, std::make_unique<Handler>(rec), &err);
    ASSERT_TRUE(session) << err;
    EXPECT_FALSE(session->target_description().empty());
    ASSERT_TRUE(rec->wait([](auto& r) { return r.frames.size() >= 2; }));
    // Declared after session, so it is released before the session is destroyed and a handler
    // waiting for mu can finish.
    std::lock_guard lk(rec->mu);
    EXPECT_GT(rec->frames.back().w, 0u);
    EXPECT_GT(rec->frames.back().h, 0u);
}

}  // namespace
}  // namespace korvalen::platform
