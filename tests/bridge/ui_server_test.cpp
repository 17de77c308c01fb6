#include "bridge/ui_server.hpp"

#include "bridge/assets.hpp"
#include "commands/registry/registry.hpp"
#include "support/wait.hpp"

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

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
    ASSERT_TRUE(test::wait_until([&] { return server.event_streams() > 0; }, 5s));
    ASSERT_EQ(server.event_streams(), 1u);
    server.emit("ping-test", "{\"a\":\n1}");
    EXPECT_TRUE(test::wait_until([&] { return got_event.load(); }, 5s));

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

// The directive of `name` in a Content-Security-Policy, from the name to the next ';'.
std::string directive(const std::string& csp, const std::string& name) {
    auto at = csp.find(name + " ");
    if (at == std::string::npos) return {};
    return csp.substr(at, csp.find(';', at) - at);
}

std::string csp_of_page(UiServer& server) {
    httplib::Client c("127.0.0.1", server.port());
    auto res = c.Get("/", {{"Cookie", session_cookie(server)}});
    EXPECT_TRUE(res);
    return res ? res->get_header_value("Content-Security-Policy") : "";
}

// The page may connect to itself and to exactly the configured realtime origins; an origin that
// could end the directive, add a scheme or a wildcard, or is not a WebSocket origin stays out.
TEST(UiServer, ConnectSrcIsThePageAndExactlyTheRealtimeOrigins) {
    commands::CommandRegistry registry;
    {
        UiServer server({&embedded_assets(), &registry});
        ASSERT_TRUE(server.start());
        const std::string csp = csp_of_page(server);
        EXPECT_EQ(directive(csp, "connect-src"), "connect-src 'self'");
        EXPECT_EQ(csp, server.content_security_policy());
        server.stop();
    }
    const std::vector<std::string> good{"wss://api.korvalen.app", "ws://127.0.0.1:6001", "wss://[::1]:8443"};
    const std::vector<std::string> bad{
        "wss://evil.example; script-src *",
        "https://api.korvalen.app",
        "wss://*",
        "*",
        "wss://a b",
        "ws://h/path",
        "'unsafe-inline'",
        "wss://h:",
        "wss://h:123456",
        "wss://",
        "ws://h,x",
        "data:",
    };
    std::vector<std::string> all = good;
    all.insert(all.end(), bad.begin(), bad.end());
    UiServer server({&embedded_assets(), &registry, {}, all});
    ASSERT_TRUE(server.start());
    const std::string csp = csp_of_page(server);
    EXPECT_EQ(directive(csp, "connect-src"),
              "connect-src 'self' wss://api.korvalen.app ws://127.0.0.1:6001 wss://[::1]:8443");
    // The rest of the policy is as strict as without the realtime origins.
    EXPECT_EQ(directive(csp, "script-src"), "script-src 'self'");
    EXPECT_EQ(directive(csp, "default-src"), "default-src 'self'");
    EXPECT_NE(csp.find("object-src 'none'"), std::string::npos);
    EXPECT_EQ(csp.find("evil"), std::string::npos);
    EXPECT_EQ(csp.find('*'), std::string::npos);
    // Every answer carries it, refusals included.
    httplib::Client c("127.0.0.1", server.port());
    auto refused = c.Get("/");
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->get_header_value("Content-Security-Policy"), csp);
    server.stop();
}

// A cloud recording plays from the cloud service's own origins only: they join media-src,
// connect-src (the HLS player fetches playlists and segments) and frame-src (the embed page);
// anything that is not an https origin, or plain http to this machine, stays out.
TEST(UiServer, CloudOriginsMayPlayMediaFetchSegmentsAndFrameTheEmbedPage) {
    commands::CommandRegistry registry;
    {
        UiServer server({&embedded_assets(), &registry});
        ASSERT_TRUE(server.start());
        const std::string csp = csp_of_page(server);
        EXPECT_EQ(directive(csp, "media-src"), "media-src 'self' blob:");
        EXPECT_EQ(directive(csp, "frame-src"), "frame-src 'self'");
        server.stop();
    }
    const std::vector<std::string> good{"https://api.korvalen.app", "https://korvalen.app", "http://127.0.0.1:8123",
                                        "https://api.korvalen.app", "http://[::1]:9000",    "http://localhost:8080"};
    const std::vector<std::string> bad{
        "http://api.korvalen.app",
        "https://*.korvalen.app",
        "https://korvalen.app/api",
        "https://a.b; script-src *",
        "*",
        "wss://api.korvalen.app",
        "https://",
        "http://127.0.0.1",
        "https://h:",
        "data:",
        "blob:",
        "'self'",
    };
    std::vector<std::string> all = good;
    all.insert(all.end(), bad.begin(), bad.end());
    UiServer server({&embedded_assets(), &registry, {}, {"wss://rt.korvalen.app"}, all});
    ASSERT_TRUE(server.start());
    const std::string csp = csp_of_page(server);
    const std::string cloud =
        "https://api.korvalen.app https://korvalen.app http://127.0.0.1:8123 http://[::1]:9000 http://localhost:8080";
    EXPECT_EQ(directive(csp, "media-src"), "media-src 'self' blob: " + cloud);
    EXPECT_EQ(directive(csp, "connect-src"), "connect-src 'self' wss://rt.korvalen.app " + cloud);
    EXPECT_EQ(directive(csp, "frame-src"), "frame-src 'self' " + cloud);
    EXPECT_EQ(directive(csp, "script-src"), "script-src 'self'");
    EXPECT_EQ(directive(csp, "default-src"), "default-src 'self'");
    EXPECT_EQ(directive(csp, "frame-ancestors"), "frame-ancestors 'none'");
    EXPECT_EQ(csp.find('*'), std::string::npos);
    EXPECT_EQ(csp.find("wss://api"), std::string::npos);
    EXPECT_EQ(csp.find("http://api"), std::string::npos);
    EXPECT_EQ(csp.find("korvalen.app/api"), std::string::npos);
    server.stop();
}

}  // namespace
}  // namespace korvalen::bridge
