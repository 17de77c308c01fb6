// A bounded first-in first-out queue between real-time threads. A producer never waits: when
// the queue is full the OLDEST entry is dropped (the newest sound is the one still in time) and
// counted. The consumer waits with a time-out. Closing wakes the consumer; entries still queued
// can be taken after close.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>

namespace korvalen::recorder::audio {

template <class T>
class BoundedQueue {
public:
    enum class Push { Ok, DroppedOldest, Closed };

    explicit BoundedQueue(std::size_t capacity) : capacity_(capacity ? capacity : 1) {}

    Push push(T value) {
        Push result = Push::Ok;
        {
            std::lock_guard lk(mu_);
            if (closed_) return Push::Closed;
            if (items_.size() >= capacity_) {
                items_.pop_front();
                ++dropped_;
                result = Push::DroppedOldest;
            }
            items_.push_back(std::move(value));
        }
        cv_.notify_one();
        return result;
    }

    // Waits up to `timeout` for an entry; nothing on time-out or when closed and empty.
    template <class Rep, class Period>
    std::optional<T> pop_for(std::chrono::duration<Rep, Period> timeout) {
        std::unique_lock lk(mu_);
        cv_.wait_for(lk, timeout, [&] { return !items_.empty() || closed_; });
        return take(lk);
    }

    std::optional<T> try_pop() {
        std::unique_lock lk(mu_);
        return take(lk);
    }

    void close() {
        {
            std::lock_guard lk(mu_);
            closed_ = true;
        }
        cv_.notify_all();
    }

    bool empty() const {
        std::lock_guard lk(mu_);
        return items_.empty();
    }
    bool closed() const {
        std::lock_guard lk(mu_);
        return closed_;
    }
    // Entries dropped because the queue was full.
    uint64_t dropped() const {
        std::lock_guard lk(mu_);
        return dropped_;
    }
    std::size_t size() const {
        std::lock_guard lk(mu_);
        return items_.size();
    }
    std::size_t capacity() const { return capacity_; }

private:
    std::optional<T> take(std::unique_lock<std::mutex>&) {
        if (items_.empty()) return std::nullopt;
        T v = std::move(items_.front());
        items_.pop_front();
        return v;
    }

    const std::size_t capacity_;
    mutable std::mutex mu_;
    std::condition_variable cv_;
    std::deque<T> items_;   // guarded by mu_
    bool closed_ = false;   // guarded by mu_
    uint64_t dropped_ = 0;  // guarded by mu_
};

}  // namespace korvalen::recorder::audio
