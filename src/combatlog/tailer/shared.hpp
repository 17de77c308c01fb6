// What the combat-log tailer shares with the rest of the program: the combat-event channel, the
// watched log folders, the local player and the flush request.
//
//   auto events = std::make_shared<LogEventChannel>(128);
//   auto flush = std::make_shared<FlushRequests>();
//   std::uint64_t ticket = flush->request(slice);  // answered by the ClogReady with that flush_ticket
//
// Every type is safe to use from any thread.
#pragma once

#include "combatlog/parser/identity.hpp"
#include "combatlog/parser/log_event.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <filesystem>
#include <mutex>
#include <optional>
#include <stop_token>
#include <vector>

namespace korvalen::combatlog {

// Where combat events go. `send` blocks while the receiver is full and returns false once the
// receiving end is closed (or `stop` is requested while it waits); the event is then dropped.
class LogEventSink {
public:
    virtual ~LogEventSink() = default;
    virtual bool send(LogLine line, std::stop_token stop) = 0;
};

// The bounded combat-event channel (`log_event_channel`): many senders (tailer, game watcher,
// clock tick), one receiver (the orchestrator). Senders wait while it holds `capacity` events.
class LogEventChannel final : public LogEventSink {
public:
    explicit LogEventChannel(std::size_t capacity = 128);

    bool send(LogLine line, std::stop_token stop = {}) override;
    // Queues `line` without waiting for room (false only once closed): for the rare event whose
    // sender must never block, such as a recorder thread reporting its failure.
    bool post(LogLine line);
    // Waits for the next event; nothing once the channel is closed and empty.
    std::optional<LogLine> receive();
    // Waits at most `timeout`; nothing on time-out or when closed and empty.
    std::optional<LogLine> receive_for(std::chrono::milliseconds timeout);
    std::optional<LogLine> try_receive();
    // Closes the channel: senders fail from now on, the receiver drains what is queued.
    void close();
    bool closed() const;
    std::size_t size() const;
    // Senders waiting for room right now (each is inside its wait once counted here).
    std::size_t waiting_senders() const;

private:
    const std::size_t capacity_;
    mutable std::mutex mu_;
    std::condition_variable_any not_full_;  // guarded by mu_
    std::condition_variable not_empty_;     // guarded by mu_
    std::deque<LogLine> queue_;             // guarded by mu_
    bool closed_ = false;                   // guarded by mu_
    std::size_t waiting_senders_ = 0;       // guarded by mu_
};

// The watched log folders (`log_dirs`); the settings replace the list, the tailer copies it.
class WatchedFolders {
public:
    WatchedFolders() = default;
    explicit WatchedFolders(std::vector<std::filesystem::path> folders) : folders_(std::move(folders)) {}
    std::vector<std::filesystem::path> get() const {
        std::lock_guard lk(mu_);
        return folders_;
    }
    void set(std::vector<std::filesystem::path> folders) {
        std::lock_guard lk(mu_);
        folders_ = std::move(folders);
    }

private:
    mutable std::mutex mu_;
    std::vector<std::filesystem::path> folders_;  // guarded by mu_
};

// The local player (`local_player`): filled by the tailer from the log, or set by a command.
class LocalPlayerSlot {
public:
    std::optional<Identity> get() const {
        std::lock_guard lk(mu_);
        return value_;
    }
    void set(std::optional<Identity> v) {
        std::lock_guard lk(mu_);
        value_ = std::move(v);
        known_.store(value_.has_value(), std::memory_order_release);
    }
    // Cheap test without the lock, for the per-line check of the tailer.
    bool known() const { return known_.load(std::memory_order_acquire); }
    // Stores `v` only while the slot is empty; true when stored. `on_store` runs under the lock.
    template <class F>
    bool set_if_empty(const Identity& v, F&& on_store) {
        std::lock_guard lk(mu_);
        if (value_) return false;
        value_ = v;
        known_.store(true, std::memory_order_release);
        on_store(*value_);
        return true;
    }

private:
    mutable std::mutex mu_;
    std::optional<Identity> value_;   // guarded by mu_
    std::atomic<bool> known_{false};  // mirrors value_.has_value()
};

// The flush request (`flush_requested`) with tickets, so that each request gets its own answer:
// a ClogReady carrying the request's ticket. A request names the slice it wants (the slice that
// holds its recording's start line): the tailer ends that slice if it is still open, and answers
// without a path otherwise, so a late request never cuts off (or takes) a later fight's slice. A
// request for slice 0 takes whichever slice is open (a manual recording's).
class FlushRequests {
public:
    struct Request {
        std::uint64_t ticket = 0;
        std::uint64_t slice_seq = 0;  // 0: whichever slice is open
    };
    // Places a request; returns its ticket (1, 2, ...).
    std::uint64_t request(std::uint64_t slice_seq = 0);
    // Tailer side: the requests not yet served, oldest first (cheap when there are none).
    std::vector<Request> take();
    bool pending() const { return pending_.load(std::memory_order_acquire); }

private:
    std::mutex mu_;
    std::uint64_t last_ticket_ = 0;     // guarded by mu_
    std::vector<Request> queue_;        // guarded by mu_
    std::atomic<bool> pending_{false};  // queue_ is not empty
};

}  // namespace korvalen::combatlog
