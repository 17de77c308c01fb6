/*
 * Works out the host, port, TLS flag and key for realtime connections. The endpoint starts from
 * the API base's host with the built-in port, TLS and key; the environment's address and key are
 * then checked and applied independently, so a refused one leaves the other in force. Both the API
 * host and the override go through the same parser, which accepts only a bare authority. Nothing
 * is cached between calls.
 */
#include "cloud/realtime.hpp"

#include "cloud/http.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdlib>

namespace korvalen::cloud {

namespace {

constexpr log::ModuleLogger<"korvalen::cloud"> lg;

// A DNS name or IPv4 literal (letters, digits, '-', '.'), or an IPv6 literal in brackets.
bool plain_host(std::string_view h) {
    // 253 characters is the longest DNS name in text form. The bracketed branch needs at least 4,
    // the length of "[::]".
    if (h.empty() || h.size() > 253) return false;
    if (h.front() == '[') {
        if (h.size() < 4 || h.back() != ']') return false;
        return std::all_of(h.begin() + 1, h.end() - 1,
                           [](unsigned char c) { return std::isxdigit(c) || c == ':' || c == '.'; });
    }
    if (h.front() == '.' || h.front() == '-' || h.back() == '-') return false;
    return std::all_of(h.begin(), h.end(), [](unsigned char c) { return ascii_alnum(c) || c == '-' || c == '.'; });
}

std::string env(const char* name) {
    const char* v = std::getenv(name);
    // An unset variable and one set to nothing look the same to callers: no override.
    return v ? std::string(v) : std::string();
}

}  // namespace

std::string RealtimeEndpoint::origin() const {
    // The default belongs to the scheme, so a TLS endpoint on port 80 keeps its ":80".
    const bool default_port = tls ? port == 443 : port == 80;
    return std::string(tls ? "wss://" : "ws://") + host + (default_port ? "" : ":" + std::to_string(port));
}

bool valid_realtime_key(std::string_view key) {
    return key.size() == 32 &&
           std::all_of(key.begin(), key.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

RealtimeUrl parse_realtime_url(std::string_view url) {
    RealtimeUrl out;
    // rest, host and port below are views into this lower-cased copy, so it must outlive them; the
    // host is copied out at the end.
    const std::string l = util::ascii_lower(url);
    std::string_view rest;
    if (l.starts_with("wss://")) {
        out.tls = true;
        rest = std::string_view(l).substr(6);
    } else if (l.starts_with("ws://")) {
        out.tls = false;
        rest = std::string_view(l).substr(5);
    } else {
        out.why = "not a ws:// or wss:// address";
        return out;
    }
    if (rest.ends_with('/')) rest.remove_suffix(1);
    if (rest.find_first_of("/?#@") != std::string_view::npos) {
        out.why = "only scheme, host and port are allowed";
        return out;
    }
    std::string_view host = rest, port;
    // An IPv6 literal contains colons itself, so its port is looked for only after the bracket:
    // "[::1]:9001" splits into "[::1]" and "9001".
    if (auto close = rest.rfind(']'); !rest.empty() && rest.front() == '[') {
        if (close == std::string_view::npos) {
            out.why = "unclosed IPv6 literal";
            return out;
        }
        host = rest.substr(0, close + 1);
        std::string_view after = rest.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':') {
                out.why = "not a valid address";
                return out;
            }
            port = after.substr(1);
        }
    } else if (auto colon = rest.find(':'); colon != std::string_view::npos) {
        host = rest.substr(0, colon);
        port = rest.substr(colon + 1);
    }
    if (!plain_host(host)) {
        out.why = "not a plain host name";
        return out;
    }
    out.port = out.tls ? 443 : 80;
    // The second test catches "host:", whose empty port would otherwise pass as the scheme's
    // default.
    if (!port.empty() || rest.ends_with(':')) {
        unsigned value = 0;
        // from_chars stops at the first non-digit, so "443x" is caught by comparing p with the
        // end; 70000 parses but fails the range test.
        auto [p, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
        if (port.empty() || ec != std::errc() || p != port.data() + port.size() || value == 0 || value > 65535) {
            out.why = "not a valid port";
            return out;
        }
        out.port = static_cast<std::uint16_t>(value);
    }
    // Plain WebSocket under the same rule as plain HTTP: loopback hosts only.
    if (!out.tls) {
        if (auto why = check_url("http://" + std::string(host) + "/"); !why.empty()) {
            out.why = "plain ws is allowed only for loopback hosts";
            return out;
        }
    }
    // The host is set only on success, while tls and port may already be filled in on a refusal,
    // so callers must test why first.
    out.host = std::string(host);
    return out;
}

RealtimeEndpoint realtime_endpoint() {
    RealtimeEndpoint e;
    // The service's realtime server shares the API's host.
    auto api = parse_realtime_url("wss://" + [] {
        std::string origin = origin_of(api_base());  // "scheme://host:port"
        auto start = origin.find("://");
        std::string hostport = start == std::string::npos ? std::string() : origin.substr(start + 3);
        auto colon = hostport.rfind(':');
        return colon == std::string::npos ? hostport : hostport.substr(0, colon);
    }());
    e.host = api.why.empty() ? api.host : "api.korvalen.app";

    if (std::string url = env("KORVALEN_REALTIME_URL"); !url.empty()) {
        auto r = parse_realtime_url(url);
        // Host, port and TLS flag are replaced together, so an override without a port takes its
        // own scheme's default.
        if (r.why.empty()) {
            e.host = r.host;
            e.port = r.port;
            e.tls = r.tls;
        } else {
            lg()->warn("cloud: ignoring KORVALEN_REALTIME_URL: {}", r.why);
        }
    }
    if (std::string key = env("KORVALEN_REALTIME_KEY"); !key.empty()) {
        if (valid_realtime_key(key))
            e.key = key;
        else
            lg()->warn("cloud: ignoring KORVALEN_REALTIME_KEY: not 32 lower-case hexadecimal digits");
    }
    return e;
}

}  // namespace korvalen::cloud
