// The realtime server's address: reading an override, refusing what could widen the page's
// policy or send plain WebSocket off the machine, and the built-in values.
#include "cloud/realtime.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace korvalen::cloud {
namespace {

// Sets (or clears) an environment variable for the life of the guard.
class EnvGuard {
public:
    EnvGuard(const char* name, std::optional<std::string> value) : name_(name) {
        // Copied into a string before setenv or unsetenv runs, because the pointer from getenv may
        // not survive the change.
        if (const char* old = std::getenv(name)) old_ = old;
        if (value)
            ::setenv(name, value->c_str(), 1);
        else
            ::unsetenv(name);
    }
    // A variable that was not set before is removed again, not left empty. Guards in an inner
    // scope end first, so nesting them restores the outer value.
    ~EnvGuard() {
        if (old_)
            ::setenv(name_, old_->c_str(), 1);
        else
            ::unsetenv(name_);
    }

private:
    // Kept as a pointer, so the name has to outlive the guard; the string literals used here do.
    const char* name_;
    std::optional<std::string> old_;
};

TEST(RealtimeUrl, AcceptsSecureAnywhereAndPlainOnlyOnLoopback) {
    struct Case {
        const char* url;
        const char* host;  // nullptr: refused
        std::uint16_t port;
        bool tls;
    };
    // Scheme and host ignore case and the host comes out in lower case; IPv6 hosts keep their
    // brackets. Without a port wss gives 443 and ws gives 80; 0, 70000 and a bare colon are
    // refused. A semicolon, a space and an asterisk have meanings of their own in a content
    // security policy, so a host must not carry them.
    const Case cases[] = {
        {"wss://rt.example.com", "rt.example.com", 443, true},
        {"WSS://RT.Example.com:8443/", "rt.example.com", 8443, true},
        {"ws://127.0.0.1:6001", "127.0.0.1", 6001, false},
        {"ws://localhost", "localhost", 80, false},
        {"ws://[::1]:6001", "[::1]", 6001, false},
        {"wss://[2001:db8::1]", "[2001:db8::1]", 443, true},
        {"ws://rt.example.com:6001", nullptr, 0, false},  // plain ws off the machine
        {"ws://10.0.0.5:6001", nullptr, 0, false},
        {"https://rt.example.com", nullptr, 0, false},    // not a WebSocket address
        {"wss://rt.example.com/app", nullptr, 0, false},  // a path
        {"wss://rt.example.com?x=1", nullptr, 0, false},
        {"wss://user@rt.example.com", nullptr, 0, false},  // credentials
        {"wss://rt.example.com;script-src", nullptr, 0, false},
        {"wss://rt example.com", nullptr, 0, false},
        {"wss://*.example.com", nullptr, 0, false},
        {"wss://rt.example.com:0", nullptr, 0, false},
        {"wss://rt.example.com:70000", nullptr, 0, false},
        {"wss://rt.example.com:", nullptr, 0, false},
        {"wss://[::1", nullptr, 0, false},
        {"wss://", nullptr, 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        auto r = parse_realtime_url(c.url);
        if (!c.host) {
            // For a refusal just the reason is checked; the case's port and tls are fillers.
            EXPECT_FALSE(r.why.empty());
            continue;
        }
        EXPECT_EQ(r.why, "");
        EXPECT_EQ(r.host, c.host);
        EXPECT_EQ(r.port, c.port);
        EXPECT_EQ(r.tls, c.tls);
    }
}

TEST(RealtimeEndpoint, BuiltInFollowsTheApiHostAndOverridesApplyOnlyWhenAllowed) {
    // Clears the three variables first, so that settings of the machine running the test cannot
    // change the built-in values.
    EnvGuard api("KORVALEN_API_BASE", std::nullopt);
    EnvGuard url("KORVALEN_REALTIME_URL", std::nullopt);
    EnvGuard key("KORVALEN_REALTIME_KEY", std::nullopt);
    auto e = realtime_endpoint();
    EXPECT_EQ(e.host, "api.korvalen.app");
    EXPECT_EQ(e.port, 443);
    EXPECT_TRUE(e.tls);
    EXPECT_EQ(e.key, kDefaultRealtimeKey);
    // The default port 443 is left out of the origin.
    EXPECT_EQ(e.origin(), "wss://api.korvalen.app");
    {
        EnvGuard a("KORVALEN_API_BASE", "https://staging.korvalen.app:8443/api");
        // The host follows the API base, its port does not: 8443 is dropped and the origin shows
        // the default.
        EXPECT_EQ(realtime_endpoint().origin(), "wss://staging.korvalen.app");
    }
    {
        EnvGuard u("KORVALEN_REALTIME_URL", "ws://127.0.0.1:6001");
        EnvGuard k("KORVALEN_REALTIME_KEY", "0123456789abcdef0123456789abcdef");
        e = realtime_endpoint();
        EXPECT_EQ(e.origin(), "ws://127.0.0.1:6001");
        EXPECT_FALSE(e.tls);
        EXPECT_EQ(e.port, 6001);
        EXPECT_EQ(e.key, "0123456789abcdef0123456789abcdef");
    }
    {
        // Refused overrides leave the built-in values.
        EnvGuard u("KORVALEN_REALTIME_URL", "ws://rt.example.com:6001");
        // The same digits in lower case were accepted above; with upper-case letters the key is
        // refused.
        EnvGuard k("KORVALEN_REALTIME_KEY", "0123456789ABCDEF0123456789ABCDEF");
        e = realtime_endpoint();
        EXPECT_EQ(e.origin(), "wss://api.korvalen.app");
        EXPECT_EQ(e.key, kDefaultRealtimeKey);
    }
    {
        EnvGuard u("KORVALEN_REALTIME_URL", "wss://rt.example.com:6002");
        // 6002 is not the default port of wss, so it stays in the origin.
        EXPECT_EQ(realtime_endpoint().origin(), "wss://rt.example.com:6002");
    }
}

}  // namespace
}  // namespace korvalen::cloud
