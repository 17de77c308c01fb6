// Thread helpers: starting a named thread, and a sleep that a stop request ends.
//
// Every thread of the program starts through `start_thread` or `start_jthread`, so that each
// carries its name (shown by top -H, gdb, perf and the crash handler) from its first instruction:
//   worker_ = util::start_thread("thumbnails", [this] { run(); });
//   tick_ = util::start_jthread("clock-tick", [this](std::stop_token st) { tick(st); });
#pragma once

#include <chrono>
#include <functional>
#include <future>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>

namespace korvalen::util {

// Names the calling thread: `name` is cut to the system's 15 characters. Only for a thread this
// program did not start (the main thread); the others are named by start_thread.
void name_this_thread(std::string_view name);

namespace detail {
void name_thread(std::thread::native_handle_type thread, std::string_view name);
}  // namespace detail

// Starts `f(args...)` on a new thread named `name` (cut to 15 characters); like std::thread, the
// arguments are copied or moved into the thread. The name is set both by the new thread before
// `f` runs and on its handle before this returns, so neither side ever sees it unnamed.
template <class F, class... Args>
std::thread start_thread(std::string_view name, F&& f, Args&&... args) {
    std::thread t([n = std::string(name), fn = std::forward<F>(f), ... a = std::forward<Args>(args)]() mutable {
        name_this_thread(n);
        std::invoke(std::move(fn), std::move(a)...);
    });
    detail::name_thread(t.native_handle(), name);
    return t;
}

// As start_thread, for a std::jthread: `f` gets the thread's stop token when it takes one.
template <class F>
std::jthread start_jthread(std::string_view name, F&& f) {
    std::jthread t([n = std::string(name), fn = std::forward<F>(f)](std::stop_token stop) mutable {
        name_this_thread(n);
        if constexpr (std::is_invocable_v<decltype(fn)&, std::stop_token>)
            std::invoke(fn, std::move(stop));
        else
            std::invoke(fn);
    });
    detail::name_thread(t.native_handle(), name);
    return t;
}

// Waits `d`, or less when `stop` is requested meanwhile. True when no stop was requested, so a
// loop reads `while (sleep_unless_stopped(interval, stop)) { ... }`.
bool sleep_unless_stopped(std::chrono::milliseconds d, std::stop_token stop);

// One call of a function on a thread of its own, whose result is waited for later: the named
// form of std::async(std::launch::async, f). get() joins the thread and returns the result (or
// throws what the call threw); an unclaimed task is joined by its destructor.
template <class R>
class Task {
public:
    Task(std::future<R> result, std::thread thread) : result_(std::move(result)), thread_(std::move(thread)) {}
    Task(Task&&) noexcept = default;
    Task& operator=(Task&&) = delete;
    ~Task() {
        if (thread_.joinable()) thread_.join();
    }
    R get() {
        if (thread_.joinable()) thread_.join();
        return result_.get();
    }

private:
    std::future<R> result_;
    std::thread thread_;
};

template <class F>
Task<std::invoke_result_t<std::decay_t<F>&>> start_task(std::string_view name, F&& f) {
    using R = std::invoke_result_t<std::decay_t<F>&>;
    std::packaged_task<R()> call(std::forward<F>(f));
    std::future<R> result = call.get_future();
    return Task<R>(std::move(result), start_thread(name, std::move(call)));
}

}  // namespace korvalen::util
