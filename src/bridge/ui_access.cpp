#include "bridge/ui_access.hpp"

#include "util/log.hpp"
#include "util/log_text.hpp"

#include <sys/random.h>

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <system_error>

namespace korvalen::bridge {

namespace fs = std::filesystem;

namespace {

constexpr log::ModuleLogger<"korvalen::ui_server"> lg;

// The fixed parts of the policy; build_csp adds the cloud service's origins to media-src,
// connect-src and frame-src and the realtime origins to connect-src.
constexpr std::string_view kCspHead =
    "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' data: blob:; media-src 'self' blob:";
constexpr std::string_view kCspFonts = "; font-src 'self' data:; connect-src 'self'";
constexpr std::string_view kCspFrames = "; frame-src 'self'";
constexpr std::string_view kCspTail =
    "; object-src 'none'; base-uri 'none'; form-action 'self'; frame-ancestors 'none'; worker-src 'self' blob:";

std::vector<std::string> checked(const std::vector<std::string>& origins, bool (*fits)(std::string_view),
                                 std::string_view what) {
    std::vector<std::string> out;
    for (const auto& o : origins) {
        if (!fits(o)) {
            lg()->warn("ui server: not an origin {}, left out: {}", what, util::log_safe(o));
        } else if (std::find(out.begin(), out.end(), o) == out.end()) {
            out.push_back(o);
        }
    }
    return out;
}

}  // namespace

Access check_access(const http::Request& req, std::uint16_t port, std::string_view session_token) {
    const std::string* host_header = req.header("host");
    if (!host_header || *host_header != fmt::format("127.0.0.1:{}", port))
        return {Access::Kind::Refuse, 421, "wrong host"};
    if (const std::string* o = req.header("origin"); o && *o != fmt::format("http://127.0.0.1:{}", port))
        return {Access::Kind::Refuse, 403, "foreign origin"};
    if (req.path == kLaunchPath) return {Access::Kind::Launch};
    const std::string* cookie = req.header("cookie");
    if (!http::equal_constant_time(http::cookie_value(cookie ? *cookie : std::string(), kCookieName), session_token))
        return {Access::Kind::Refuse, 401, "no session"};
    return {};
}

bool launch_token_ok(const http::Request& req, std::string_view launch_token) {
    return req.method == "GET" && http::equal_constant_time(http::query_value(req.query, "token"), launch_token);
}

// "host[:port]" of an origin: a host of letters, digits, '-', '.', or a bracketed IPv6 literal,
// and an optional port of up to five digits. Nothing that could end a directive (space, ';',
// ',', quotes) or widen it (wildcards, paths) passes.
bool host_and_port(std::string_view rest) {
    if (rest.empty()) return false;
    std::string_view host = rest, port;
    if (rest.front() == '[') {
        auto close = rest.find(']');
        if (close == std::string_view::npos || close < 3) return false;
        host = rest.substr(0, close + 1);
        for (char c : host.substr(1, host.size() - 2))
            if (!std::isxdigit(static_cast<unsigned char>(c)) && c != ':' && c != '.') return false;
        rest = rest.substr(close + 1);
        if (!rest.empty() && rest.front() != ':') return false;
        if (!rest.empty()) port = rest.substr(1);
    } else {
        auto colon = rest.find(':');
        host = rest.substr(0, colon);
        if (colon != std::string_view::npos) port = rest.substr(colon + 1);
        if (host.empty()) return false;
        for (char c : host)
            if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '.') return false;
    }
    if (rest.find(':') != std::string_view::npos && port.empty()) return false;
    if (port.size() > 5) return false;
    for (char c : port)
        if (!std::isdigit(static_cast<unsigned char>(c))) return false;
    return true;
}

// An origin fit for connect-src: "wss://" or "ws://" (the realtime server), or
// "http://127.0.0.1:<port>" (the live preview's stream on this machine), with a host of letters,
// digits, '-', '.', or a bracketed IPv6 literal, and an optional port. Nothing that could end
// the directive (space, ';', ',', quotes) or widen it (wildcards, paths) passes.
bool websocket_origin(std::string_view o) {
    if (o.starts_with("wss://")) return host_and_port(o.substr(6));
    if (o.starts_with("ws://")) return host_and_port(o.substr(5));
    if (o.starts_with("http://127.0.0.1:")) return host_and_port(o.substr(7));
    return false;
}

// An origin of the cloud service (its API and web bases): "https://host[:port]", or plain http
// to this machine ("http://127.0.0.1:<port>", "http://[::1]:<port>", "http://localhost:<port>")
// for a service under test. The page plays its streams and shows its embed page from there.
bool service_origin(std::string_view o) {
    if (o.starts_with("https://")) return host_and_port(o.substr(8));
    for (std::string_view loopback : {"http://127.0.0.1:", "http://[::1]:", "http://localhost:"})
        if (o.starts_with(loopback)) return host_and_port(o.substr(7));
    return false;
}

std::string build_csp(const std::vector<std::string>& connect_origins, const std::vector<std::string>& cloud_origins) {
    const auto realtime = checked(connect_origins, websocket_origin, "the page may connect to");
    const auto cloud = checked(cloud_origins, service_origin, "of the cloud service");
    auto add = [](std::string& csp, const std::vector<std::string>& list) {
        for (const auto& o : list) {
            csp += ' ';
            csp += o;
        }
    };
    std::string csp(kCspHead);
    add(csp, cloud);  // media-src: a cloud recording's stream
    csp += kCspFonts;
    add(csp, realtime);
    // connect-src: the HLS player fetches playlists and segments with script.
    for (const auto& o : cloud)
        if (std::find(realtime.begin(), realtime.end(), o) == realtime.end()) csp += ' ' + o;
    csp += kCspFrames;
    add(csp, cloud);  // frame-src: the service's embed page (sandboxed by the page)
    csp += kCspTail;
    return csp;
}

std::string common_headers(const std::string& csp) {
    return fmt::format(
        "Content-Security-Policy: {}\r\nX-Content-Type-Options: nosniff\r\nReferrer-Policy: no-referrer\r\n"
        "X-Frame-Options: DENY\r\nCross-Origin-Resource-Policy: same-origin\r\n",
        csp);
}

// 256 random bits as 64 hex digits.
std::string random_token() {
    unsigned char bytes[32];
    std::size_t got = 0;
    while (got < sizeof bytes) {
        ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            log::fatal_stop("no random numbers for the UI session token");
        }
        got += static_cast<std::size_t>(n);
    }
    std::string out;
    out.reserve(64);
    for (unsigned char b : bytes) out += fmt::format("{:02x}", b);
    return out;
}

bool is_within(const fs::path& file, const fs::path& root) {
    auto f = file.begin();
    for (auto r = root.begin(); r != root.end(); ++r, ++f) {
        if (r->empty()) continue;  // a trailing separator gives an empty last element
        if (f == file.end() || *f != *r) return false;
    }
    return true;
}

std::optional<fs::path> file_in_scope(const std::string& raw, const std::vector<fs::path>& roots) {
    fs::path requested(raw);
    if (!requested.is_absolute()) return std::nullopt;
    for (const auto& part : requested) {
        if (part == "..") return std::nullopt;
    }
    std::error_code ec;
    fs::path real = fs::canonical(requested, ec);
    if (ec) return std::nullopt;
    for (const auto& root : roots) {
        fs::path real_root = fs::canonical(root, ec);
        if (ec || real_root == real_root.root_path()) continue;
        if (is_within(real, real_root)) return real;
    }
    return std::nullopt;
}

}  // namespace korvalen::bridge
