#include "bridge/ui_server.hpp"

#include "commands/registry/registry.hpp"
#include "bridge/assets.hpp"

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace korvalen::bridge {
namespace {

using namespace std::chrono_literals;

std::string session_cookie(UiServer& server) {
    httplib::Client c("127.0.0.1", server.port());
    const std::string launch = server.launch_url();
    auto res = c.Get(launch.substr(launch.find("/launch")));
    EXPECT_TRUE(res);
    std::string set = res ? res->get_header_value("Set-Cookie") : "";
    return set.substr(0, set.find(';'));
}

// An event stream that is open when the server stops does not hold the stop up, and the root
// folder is never added to the scope.
TEST(UiServer, StopsPromptlyWithAnOpenEventStream) {
    commands::CommandRegistry registry;
    UiServer server({&embedded_assets(), &registry});
    ASSERT_TRUE(server.start());
    const std::string cookie = session_cookie(server);
    ASSERT_FALSE(cookie.empty());

    std::atomic<bool> got_event{false};
    std::atomic<bool> stream_ended{false};
    std::thread client([&] {
        httplib::Client c("127.0.0.1", server.port());
        c.set_read_timeout(60, 0);
        std::string seen;
        c.Get("/events", {{"Cookie", cookie}}, [&](const char* data, size_t n) {
            seen.append(data, n);
            if (seen.find("event: ping-test\ndata: {\"a\":1}\n\n") != std::string::npos) got_event = true;
            return true;
        });
        stream_ended = true;
    });
    for (int i = 0; i < 500 && server.event_streams() == 0; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(server.event_streams(), 1u);
    server.emit("ping-test", "{\"a\":\n1}");
    for (int i = 0; i < 500 && !got_event; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(got_event);

    server.allow_folder("/");
    {
        httplib::Client c("127.0.0.1", server.port());
        auto res = c.Get("/asset/%2Fetc%2Fpasswd", {{"Cookie", cookie}});
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, 403);
    }

    const auto t0 = std::chrono::steady_clock::now();
    server.stop();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
    client.join();
    EXPECT_TRUE(stream_ended);
    EXPECT_EQ(server.event_streams(), 0u);
}

}  // namespace
}  // namespace korvalen::bridge
