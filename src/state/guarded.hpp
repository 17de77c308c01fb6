// Small lock-holding cells for values that several threads share.
//
//   Guarded<std::vector<fs::path>> dirs;
//   dirs.set(new_dirs);                                   // whole-value replace
//   auto n = dirs.with([](auto& v) { return v.size(); }); // run under the lock
//
// Rules (so no one waits for a task while holding a cell): a lock is taken and released within
// one uninterrupted stretch of one thread; never hold one across an asynchronous wait or while
// taking another cell's lock.
#pragma once

#include <mutex>
#include <shared_mutex>
#include <utility>

namespace korvalen::state {

// A value behind a mutex.
template <class T>
class Guarded {
public:
    Guarded() = default;
    explicit Guarded(T value) : value_(std::move(value)) {}

    template <class F>
    decltype(auto) with(F&& f) {
        std::lock_guard lk(mu_);
        return std::forward<F>(f)(value_);
    }
    template <class F>
    decltype(auto) with(F&& f) const {
        std::lock_guard lk(mu_);
        return std::forward<F>(f)(value_);
    }
    T get() const {
        std::lock_guard lk(mu_);
        return value_;
    }
    void set(T value) {
        std::lock_guard lk(mu_);
        value_ = std::move(value);
    }
    // Swaps in `value` and returns the old one, in one step.
    T exchange(T value) {
        std::lock_guard lk(mu_);
        std::swap(value_, value);
        return value;
    }

private:
    mutable std::mutex mu_;
    T value_;  // guarded by mu_
};

// A value behind a read-write lock: many readers or one writer.
template <class T>
class RwGuarded {
public:
    RwGuarded() = default;
    explicit RwGuarded(T value) : value_(std::move(value)) {}

    template <class F>
    decltype(auto) read(F&& f) const {
        std::shared_lock lk(mu_);
        return std::forward<F>(f)(static_cast<const T&>(value_));
    }
    template <class F>
    decltype(auto) write(F&& f) {
        std::unique_lock lk(mu_);
        return std::forward<F>(f)(value_);
    }
    void replace(T value) {
        std::unique_lock lk(mu_);
        value_ = std::move(value);
    }

private:
    mutable std::shared_mutex mu_;
    T value_;  // guarded by mu_
};

}  // namespace korvalen::state
