// The asynchronous run time: one Asio io_context run by a small pool of threads, on which the
// background tasks (encounter refresh, heartbeat, tailer, game watcher, tick, orchestrator) and
// long commands run. Blocking file work goes to `blocking()`, a second pool.
#pragma once

#include <memory>

namespace asio {
class io_context;
}

namespace korvalen::state {

class Runtime {
public:
    explicit Runtime(unsigned worker_threads = 4, unsigned blocking_threads = 4);
    ~Runtime();  // stops both pools and joins their threads
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    asio::io_context& context();
    asio::io_context& blocking();
    void stop();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace korvalen::state
