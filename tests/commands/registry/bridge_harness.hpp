// Drives command areas through the real bridge: a UiServer on 127.0.0.1 with a session cookie,
// commands dispatched onto a real run time (worker, blocking and network pools), and an
// event-stream client that collects what /events sends.
//
//   BridgeHarness h;                                   // registry + runtime + server
//   register_library_commands(h.registry, {...});
//   h.start();
//   auto r = h.call("list_recordings", "{}");          // r.status 200/400/404, r.body JSON text
#pragma once

#include "bridge/assets.hpp"
#include "bridge/ui_server.hpp"
#include "commands/registry/registry.hpp"
#include "state/runtime.hpp"
#include "support/wait.hpp"

#include <gtest/gtest.h>
#include <httplib.h>
#include <asio/io_context.hpp>
#include <asio/post.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace korvalen::test {

struct CallResult {
    int status = 0;
    std::string body;
};

class BridgeHarness {
public:
    // The program's pools (see app.cpp): the workers, the blocking pool and the network pool.
    explicit BridgeHarness(unsigned workers = 2)
        : runtime(workers, state::Runtime::default_blocking_threads()),
          server({&bridge::embedded_assets(), &registry}) {
        registry.set_executors({nullptr,
                                [this](std::function<void()> f) { asio::post(runtime.context(), std::move(f)); },
                                [this](std::function<void()> f) { asio::post(runtime.blocking(), std::move(f)); },
                                [this](std::function<void()> f) { asio::post(runtime.network(), std::move(f)); }});
    }
    ~BridgeHarness() {
        server.stop();
        if (events_thread_.joinable()) events_thread_.join();
        runtime.stop();
    }

    void start() {
        ASSERT_TRUE(server.start());
        httplib::Client c("127.0.0.1", server.port());
        const std::string launch = server.launch_url();
        auto res = c.Get(launch.substr(launch.find("/launch")));
        ASSERT_TRUE(res);
        const std::string set = res->get_header_value("Set-Cookie");
        cookie_ = set.substr(0, set.find(';'));
    }

    CallResult call(const std::string& name, const std::string& body = "{}",
                    const std::string& content_type = "application/json") {
        httplib::Client c("127.0.0.1", server.port());
        c.set_read_timeout(300, 0);
        auto res = c.Post(("/ipc/" + name).c_str(), {{"Cookie", cookie_}}, body, content_type.c_str());
        if (!res) return {};
        return {res->status, res->body};
    }

    // Opens /events and collects its text until the server stops.
    void open_events() {
        events_thread_ = std::thread([this] {
            httplib::Client c("127.0.0.1", server.port());
            c.set_read_timeout(300, 0);
            c.Get("/events", {{"Cookie", cookie_}}, [this](const char* data, size_t n) {
                {
                    std::lock_guard lk(mu_);
                    events_.append(data, n);
                }
                cv_.notify_all();
                return true;
            });
        });
        test::wait_until([&] { return server.event_streams() > 0; }, std::chrono::seconds(5));
        ASSERT_EQ(server.event_streams(), 1u);
    }
    // Waits until the stream's text holds `needle` (or the time runs out); returns the text.
    std::string wait_events(const std::string& needle, std::chrono::seconds limit = std::chrono::seconds(60)) {
        std::unique_lock lk(mu_);
        cv_.wait_for(lk, limit, [&] { return events_.find(needle) != std::string::npos; });
        return events_;
    }

    commands::CommandRegistry registry;
    state::Runtime runtime;
    bridge::UiServer server;

private:
    std::string cookie_;
    std::thread events_thread_;
    std::mutex mu_;
    std::condition_variable cv_;
    std::string events_;
};

}  // namespace korvalen::test
