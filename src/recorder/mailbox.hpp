// FrameMailbox: the latest-frame hand-off between a capture thread and an encoder thread that
// ticks at a fixed rate, over a small fixed pool of frame buffers ("textures"). The capture side
// always writes the newest frame into a free slot and publishes it; the encoder takes whatever
// is newest at each tick. A published frame that is replaced before the encoder took it is
// counted in `dropped`. The capture side never waits for the encoder and never allocates.
//
// CadenceClock: the encoder thread's tick instants and presentation times; it skips ticks after
// a stall of five or more intervals, so the video stays on the recording's wall-clock timeline.
//
//   FrameMailbox<std::shared_ptr<Texture>> mb({a, b, c});
//   // capture thread                 // encoder thread
//   auto [i, tex] = mb.acquire();     CadenceClock clk(60);
//   fill(*tex); mb.publish(i, t);     mb.wait_until(clk.deadline());
//                                     if (auto f = mb.take_latest()) { encode(f->texture, clk.pts());
//                                                                      mb.release(f->index); }
//                                     clk.advance();
//
// Slot invariant: every index is in exactly one of the free stack, `pending`, the capture side
// (between acquire and publish) or the encoder (between take and release).
#pragma once

#include "util/log.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace korvalen::recorder {

template <class Texture>
class FrameMailbox {
public:
    struct Taken {
        std::size_t index;
        Texture texture;
        std::int64_t time;  // the publish time (100-ns units), 0 when unknown
    };

    // Handles are cheap copies sharing one state.
    explicit FrameMailbox(std::vector<Texture> slots) : s_(std::make_shared<State>()) {
        s_->slots = std::move(slots);
        s_->times.assign(s_->slots.size(), 0);
        s_->free.reserve(s_->slots.size());
        for (std::size_t i = 0; i < s_->slots.size(); ++i) s_->free.push_back(i);
        dropped_ = std::shared_ptr<std::atomic<std::uint64_t>>(s_, &s_->dropped);
    }

    // A free slot (the top of the free stack), or the pending one (its frame counts as dropped).
    std::pair<std::size_t, Texture> acquire() {
        std::lock_guard lk(s_->mu);
        std::size_t i;
        if (!s_->free.empty()) {
            i = s_->free.back();
            s_->free.pop_back();
        } else if (s_->pending) {
            i = *s_->pending;
            s_->pending.reset();
            s_->dropped.fetch_add(1);
        } else {
            log::fatal_stop("pool exhausted: in_use plus free lost a slot");
        }
        return {i, s_->slots.at(i)};
    }

    // Makes slot `i` the pending frame; a frame still pending goes back to the free stack.
    void publish(std::size_t i, std::int64_t time = 0) {
        {
            std::lock_guard lk(s_->mu);
            if (s_->pending) {
                s_->free.push_back(*s_->pending);
                s_->dropped.fetch_add(1);
            }
            s_->pending = i;
            s_->times.at(i) = time;
        }
        s_->cv.notify_one();
    }

    // The pending frame, or nothing; never waits.
    std::optional<Taken> take_latest() {
        std::lock_guard lk(s_->mu);
        if (!s_->pending) return std::nullopt;
        std::size_t i = *s_->pending;
        s_->pending.reset();
        s_->in_use = i;
        return Taken{i, s_->slots.at(i), s_->times.at(i)};
    }

    // Gives back the slot the encoder took (any index goes back to the free stack).
    void release(std::size_t i) {
        std::lock_guard lk(s_->mu);
        if (s_->in_use == i) s_->in_use.reset();
        s_->free.push_back(i);
    }

    void close() {
        {
            std::lock_guard lk(s_->mu);
            s_->closed = true;
        }
        s_->cv.notify_all();
    }

    bool is_closed() const {
        std::lock_guard lk(s_->mu);
        return s_->closed;
    }

    // Blocks until a frame is pending, the mailbox is closed or `deadline` has passed.
    void wait_until(std::chrono::steady_clock::time_point deadline) {
        std::unique_lock lk(s_->mu);
        s_->cv.wait_until(lk, deadline, [&] { return s_->pending.has_value() || s_->closed; });
    }

    std::uint64_t dropped() const { return s_->dropped.load(); }
    // The shared dropped counter (for a report after the mailbox is gone).
    std::shared_ptr<std::atomic<std::uint64_t>> dropped_counter() const { return dropped_; }

private:
    struct State {
        mutable std::mutex mu;
        std::condition_variable cv;
        std::vector<Texture> slots;             // fixed for the mailbox's lifetime
        std::vector<std::int64_t> times;        // guarded by mu
        std::optional<std::size_t> pending;     // guarded by mu
        std::optional<std::size_t> in_use;      // guarded by mu
        std::vector<std::size_t> free;          // guarded by mu; taken from the end
        bool closed = false;                    // guarded by mu
        std::atomic<std::uint64_t> dropped{0};  // written under mu, read without it
    };
    std::shared_ptr<State> s_;
    std::shared_ptr<std::atomic<std::uint64_t>> dropped_;
};

class CadenceClock {
public:
    using clock = std::chrono::steady_clock;

    // `fps` 0 ticks once per second.
    explicit CadenceClock(std::uint32_t fps, clock::time_point start = clock::now())
        : fps_(fps == 0 ? 1 : fps), start_(start) {}

    // start + ⌊n × 10⁹ / fps⌋ ns.
    clock::time_point deadline() const;
    // ⌊n × 10⁷ / fps⌋, the presentation time of tick n in 100-ns units.
    std::uint64_t pts() const;
    // Next tick; skips the missed ticks when at least five intervals behind `now`.
    void advance(clock::time_point now = clock::now());

    std::uint64_t tick() const { return n_; }
    std::uint64_t fps() const { return fps_; }

private:
    std::uint64_t fps_;
    std::uint64_t n_ = 0;
    clock::time_point start_;
};

}  // namespace korvalen::recorder
