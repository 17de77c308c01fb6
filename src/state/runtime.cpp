/*
 * Runs three independent thread pools, each a set of threads inside `run()` of its own io_context.
 * Work posted to a context runs on any free thread of that pool, until `stop` ends the pools one
 * after another.
 */
#include "state/runtime.hpp"
#include "util/thread.hpp"

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>

#include <pthread.h>

#include <algorithm>
#include <optional>
#include <thread>
#include <vector>

namespace korvalen::state {

namespace {
struct Pool {
    asio::io_context io;
    // Keeps `run()` from returning while nothing is queued; without it the threads would end soon
    // after starting. Declared after `io`, which it refers to.
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work{io.get_executor()};
    std::vector<std::thread> threads;

    Pool(unsigned n, const char* name) {
        for (unsigned i = 0; i < n; ++i) {
            threads.push_back(util::start_thread(name, [this] { io.run(); }));
        }
    }
    // Handlers under way finish before the join, but queued ones not yet begun are not run. Must
    // not be called from a pool's own thread, which cannot join itself. A repeated call finds no
    // threads left.
    void stop() {
        work.reset();
        io.stop();
        for (auto& t : threads) {
            if (t.joinable()) t.join();
        }
        threads.clear();
    }
};
}  // namespace

struct Runtime::Impl {
    Pool workers;
    Pool blocking;
    Pool network;
    Impl(unsigned w, unsigned b, unsigned n)
        : workers(w, "rt-worker"), blocking(b, "rt-blocking"), network(n, "rt-network") {}
};

Runtime::Runtime(unsigned worker_threads, unsigned blocking_threads, unsigned network_threads)
    : impl_(std::make_unique<Impl>(worker_threads, blocking_threads, network_threads)) {}
Runtime::~Runtime() { stop(); }
unsigned Runtime::default_blocking_threads() { return std::max(4u, std::thread::hardware_concurrency()); }
asio::io_context& Runtime::context() { return impl_->workers.io; }
asio::io_context& Runtime::blocking() { return impl_->blocking.io; }
void Runtime::post_blocking(std::function<void()> job) { asio::post(impl_->blocking.io, std::move(job)); }
asio::io_context& Runtime::network() { return impl_->network.io; }
void Runtime::stop() {
    impl_->workers.stop();
    impl_->blocking.stop();
    impl_->network.stop();
}

}  // namespace korvalen::state
