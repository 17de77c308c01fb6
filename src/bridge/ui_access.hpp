// The UI server's access rules, as functions of what a request carries and what the server
// knows, so that each rule is checked without a socket:
//  - the Host header is exactly 127.0.0.1:<port> (DNS rebinding fails), an Origin header, when
//    present, exactly http://127.0.0.1:<port>;
//  - every request but the one-time launch carries the session cookie;
//  - a file is served only from inside an allowed folder, after symlinks and ".." are resolved;
//  - the Content-Security-Policy admits only origins that cannot end or widen a directive.
// The server (ui_server.cpp) applies them in that order before any route.
#pragma once

#include "http/request.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvalen::bridge {

inline constexpr std::string_view kCookieName = "korvalen_session";
inline constexpr std::string_view kLaunchPath = "/launch";

// What the access rules make of a request before its route.
struct Access {
    enum class Kind { Pass, Launch, Refuse };
    Kind kind = Kind::Pass;
    int status = 0;        // Refuse: the answer's status
    std::string_view why;  // Refuse: for the refusal log
};

// The rules every request passes, in order: host (421), origin (403), the launch path (its token
// is checked by `launch_token_ok`), the session cookie (401). `port` is the server's own.
Access check_access(const http::Request& req, std::uint16_t port, std::string_view session_token);

// The launch request: a GET with the launch token. (That the token is good once is the server's
// state, checked after this.)
bool launch_token_ok(const http::Request& req, std::string_view launch_token);

// 256 random bits as 64 hex digits (session and launch tokens).
std::string random_token();

// "host[:port]" of an origin: a host of letters, digits, '-', '.', or a bracketed IPv6 literal,
// and an optional port of up to five digits.
bool host_and_port(std::string_view rest);
// An origin the page may connect to besides itself: "wss://", "ws://" or "http://127.0.0.1:<port>".
bool websocket_origin(std::string_view o);
// An origin of the cloud service: "https://host[:port]", or plain http to this machine.
bool service_origin(std::string_view o);

// The Content-Security-Policy with the cloud service's origins in media-src, connect-src and
// frame-src and the realtime origins in connect-src; origins that do not fit are left out with a
// WARN.
std::string build_csp(const std::vector<std::string>& connect_origins, const std::vector<std::string>& cloud_origins);
// The security headers of every answer (the policy among them), each line ending in CRLF.
std::string common_headers(const std::string& csp);

// Whether `file` is `root` or below it (both already resolved).
bool is_within(const std::filesystem::path& file, const std::filesystem::path& root);
// The resolved file for a requested absolute path when it lies inside one of `roots` (each
// resolved now, so a folder created later works; "/" never counts); none otherwise.
std::optional<std::filesystem::path> file_in_scope(const std::string& raw,
                                                   const std::vector<std::filesystem::path>& roots);

}  // namespace korvalen::bridge
