// The asynchronous run time: three pools of threads, each running one Asio io_context. The
// workers (`context()`) run the short commands and the encounter database's refresh at start.
// Blocking file and process work goes to `blocking()` through `post_blocking`, a second pool
// sized for the machine's cores (the commands marked so, finishing a recording, the folder
// migration, re-analysis passes). Work that waits on the network or on another program (cloud
// requests, uploads, the update download, the Battle.net sign-in) goes to `network()`, a third
// pool, so that waits of any length hold neither the workers nor the cores' work. The
// long-running tasks (the tailer, the game watcher and its clock tick, the orchestrator, the
// heartbeat) have threads of their own.
#pragma once

#include <functional>
#include <memory>

namespace asio {
class io_context;
}

namespace korvalen::state {

class Runtime {
public:
    // The blocking pool has at least as many threads as the machine has hardware threads, so
    // that passes over many files (re-analysis) use the whole machine. The network pool's
    // threads mostly sleep in a wait; it has enough of them for every kind of network command
    // to run at once several times over.
    explicit Runtime(unsigned worker_threads = 4, unsigned blocking_threads = default_blocking_threads(),
                     unsigned network_threads = kDefaultNetworkThreads);
    static constexpr unsigned kDefaultNetworkThreads = 16;
    static unsigned default_blocking_threads();
    ~Runtime();  // stops the pools and joins their threads
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    asio::io_context& context();
    asio::io_context& blocking();
    asio::io_context& network();
    // Runs `job` on the blocking pool (the one way every caller hands work to it).
    void post_blocking(std::function<void()> job);
    void stop();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace korvalen::state
