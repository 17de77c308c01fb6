// Where the page's realtime connections go: the service's realtime server, which speaks the
// Pusher protocol over WebSocket.
//
// The address is fixed configuration: the host of the API base (`api_base()`), port 443, TLS.
// Tests point it elsewhere through the environment, like the API base:
//   KORVALEN_REALTIME_URL  wss://host[:port], or ws://host:port for a loopback host only
//   KORVALEN_REALTIME_KEY  the realtime application key (32 lower-case hexadecimal digits)
// An override that is not allowed is ignored with a WARN and the built-in value is used.
//
// The origin (`RealtimeEndpoint::origin`) is what the UI server adds to the page's
// Content-Security-Policy (connect-src), so the host is checked to be a plain host name or IP
// literal: nothing else can reach that header.
//
// Example:
//   auto rt = cloud::realtime_endpoint();   // {"api.korvalen.app", 443, true, "3f9c…"}
//   rt.origin();                            // "wss://api.korvalen.app"
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace korvalen::cloud {

// The realtime application key of the service (public: it names the application, grants nothing).
inline constexpr const char* kDefaultRealtimeKey = "3f9c2a7d1e6b4c08a5d7e2f19b0c6a4e";

struct RealtimeEndpoint {
    std::string host;  // a DNS name, an IPv4 literal or a bracketed IPv6 literal
    std::uint16_t port = 443;
    bool tls = true;
    std::string key = kDefaultRealtimeKey;

    // "wss://host" (":port" unless it is the scheme's default), "ws://host:port" without TLS.
    std::string origin() const;
};

// The configured endpoint (built-in or the environment's overrides); reads the environment
// at every call.
RealtimeEndpoint realtime_endpoint();

// Reads a realtime address ("wss://host[:port]" or, for a loopback host, "ws://host[:port]")
// with nothing after the authority but an optional "/"; empty `why` on success.
struct RealtimeUrl {
    std::string host;
    std::uint16_t port = 0;
    bool tls = true;
    std::string why;  // why the address is refused; empty when it is usable
};
RealtimeUrl parse_realtime_url(std::string_view url);

// A realtime application key: exactly 32 lower-case hexadecimal digits.
bool valid_realtime_key(std::string_view key);

}  // namespace korvalen::cloud
