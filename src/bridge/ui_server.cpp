#include "bridge/ui_server.hpp"

#include "bridge/assets.hpp"
#include "bridge/json_budget.hpp"
#include "commands/registry/registry.hpp"
#include "http/server.hpp"
#include "util/log.hpp"
#include "util/log_text.hpp"
#include "util/thread.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <deque>
#include <list>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace korvalen::bridge {

namespace fs = std::filesystem;

namespace {

auto lg() {
    static auto l = log::get("korvalen::ui_server");
    return l;
}

constexpr std::string_view kCookieName = "korvalen_session";
constexpr std::string_view kLaunchPath = "/launch";
// The fixed parts of the policy; build_csp adds the cloud service's origins to media-src,
// connect-src and frame-src and the realtime origins to connect-src.
constexpr std::string_view kCspHead =
    "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' data: blob:; media-src 'self' blob:";
constexpr std::string_view kCspFonts = "; font-src 'self' data:; connect-src 'self'";
constexpr std::string_view kCspFrames = "; frame-src 'self'";
constexpr std::string_view kCspTail =
    "; object-src 'none'; base-uri 'none'; form-action 'self'; frame-ancestors 'none'; worker-src 'self' blob:";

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
constexpr auto kStreamPing = std::chrono::seconds(15);
constexpr std::size_t kCommandThreads = 4;
// An event stream whose reader has fallen this far behind is closed (the page reconnects).
constexpr std::size_t kStreamBacklog = 4u << 20;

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

std::string common_headers(const std::string& csp) {
    return fmt::format(
        "Content-Security-Policy: {}\r\nX-Content-Type-Options: nosniff\r\nReferrer-Policy: no-referrer\r\n"
        "X-Frame-Options: DENY\r\nCross-Origin-Resource-Policy: same-origin\r\n",
        csp);
}

}  // namespace

struct UiServer::Impl {
    using Conn = std::shared_ptr<http::Connection>;

    Options options;
    const std::string csp;  // the Content-Security-Policy of every answer
    http::Server server;
    asio::io_context commands_io;
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> commands_work;
    asio::steady_timer ping_timer{server.io()};
    std::vector<std::thread> command_threads;
    const std::string session_token = random_token();
    const std::string launch_token = random_token();
    std::atomic<bool> launch_used{false};
    std::atomic<bool> stopped{false};
    std::atomic<std::size_t> stream_count{0};
    std::mutex sticky_mu;
    std::vector<std::string> sticky;  // guarded by sticky_mu: SSE texts of the sticky events

    std::mutex roots_mu;
    std::vector<fs::path> roots;                 // guarded by roots_mu
    std::map<std::string, fs::path> slot_roots;  // guarded by roots_mu

    explicit Impl(Options o)
        : options(std::move(o)),
          csp(build_csp(options.connect_origins, options.cloud_origins)),
          server(http::ServerOptions{"UI server", "ui-server", static_cast<const http::Limits&>(options.limits),
                                     common_headers(csp), [this](const Conn& c) { handle(c); }}) {}

    std::uint16_t port() const { return server.port(); }
    std::string host() const { return fmt::format("127.0.0.1:{}", port()); }
    std::string origin() const { return fmt::format("http://127.0.0.1:{}", port()); }

    // The access rules first, then the route; Range is looked at only by the file route.
    void handle(const Conn& c) {
        const http::Request& req = c->request();
        const bool is_command = req.method == "POST" && req.path.starts_with("/ipc/") && req.path.size() > 5;
        const std::string* host_header = req.header("host");
        if (!host_header || *host_header != host()) return c->refuse(421, "wrong host");
        if (const std::string* o = req.header("origin"); o && *o != origin()) return c->refuse(403, "foreign origin");
        if (req.path == kLaunchPath) return launch(c);
        const std::string* cookie = req.header("cookie");
        if (!http::equal_constant_time(http::cookie_value(cookie ? *cookie : std::string(), kCookieName),
                                       session_token)) {
            return c->refuse(401, "no session");
        }
        if (is_command) return read_command_body(c);
        if (req.method != "GET" && req.method != "HEAD") {
            http::Response r;
            r.set(req.method == "POST" ? 404 : 405, "");
            return c->send(std::move(r));
        }
        if (req.path == "/events" && req.method == "GET") return open_stream(c);
        if (req.path.starts_with("/asset/") && req.path.size() > 7) return c->send(serve_file(c));
        run_on_pool(c, [assets = options.assets, path = req.path] { return serve_asset(*assets, path); });
    }

    void launch(const Conn& c) {
        const http::Request& req = c->request();
        const std::string token = http::query_value(req.query, "token");
        if (req.method != "GET" || !http::equal_constant_time(token, launch_token) || launch_used.exchange(true)) {
            return c->refuse(403, "launch token invalid or used");
        }
        http::Response r;
        r.status = 303;
        r.headers.emplace_back("Set-Cookie",
                               fmt::format("{}={}; HttpOnly; SameSite=Strict; Path=/", kCookieName, session_token));
        r.headers.emplace_back("Location", "/");
        lg()->info("page session started");
        c->send(std::move(r));
    }

    static http::Response serve_asset(const AssetTable& assets, const std::string& path) {
        http::Response r;
        const AssetEntry* e = assets.resolve(path);
        if (!e) {
            r.status = 404;
            return r;
        }
        auto body = AssetTable::decompress(*e);
        if (!body) {
            lg()->error("embedded asset {} is corrupt", e->key);
            r.status = 500;
            return r;
        }
        r.headers.emplace_back("Cache-Control", e->key == "/index.html" ? "no-cache" : "max-age=31536000, immutable");
        r.set(200, std::move(*body), content_type_for(e->key));
        return r;
    }

    // A command's body is capped by the registry's limit for it and refused before it is read.
    void read_command_body(const Conn& c) {
        const http::Request& req = c->request();
        std::string name = req.path.substr(5);
        const std::size_t cap = options.registry->max_body(name);
        if (req.content_length > cap) {
            return c->refuse(413, fmt::format("body of {} bytes over the {} bytes command {} accepts",
                                              req.content_length, cap, util::log_safe(name, 64)));
        }
        c->read_body([this, c, name = std::move(name)](std::string body) mutable {
            run_command(c, std::move(name), std::move(body));
        });
    }

    // The arguments are read on the command pool; the command then runs where the registry says
    // (main thread, task or blocking pool) and its answer comes back to the connection, so a
    // long command (an upload) holds no thread of the server while it runs.
    void run_command(const Conn& c, std::string name, std::string body) {
        c->set_busy();
        const std::string* type = c->request().header("content-type");
        const bool bytes = type && type->starts_with("application/octet-stream");
        asio::post(commands_io, [this, c, name = std::move(name), target = c->request().target, body = std::move(body),
                                 bytes]() mutable {
            auto answer = [c](commands::Reply reply) {
                http::Response r;
                r.headers.emplace_back("Cache-Control", "no-store");
                r.set(reply.kind == commands::Reply::Kind::Ok      ? 200
                      : reply.kind == commands::Reply::Kind::Error ? 400
                                                                   : 404,
                      std::move(reply.json), "application/json");
                c->answer_later(std::move(r));
            };
            // What reading the arguments may cost is bounded before they are read.
            if (!bytes) {
                if (std::string why = json_budget_refusal(body); !why.empty()) {
                    server.log_refusal("POST", target, why);
                    return answer(commands::Reply::error(
                        fmt::format("invalid args for command `{}`: {}", util::log_safe(name, 64), why)));
                }
            }
            commands::Invocation inv{name, "main"};
            inv.bytes_payload = bytes;
            options.registry->invoke_async(name, body, inv, std::move(answer));
        });
    }

    // Work that may take a while runs on the command pool; its answer comes back to `c`.
    template <class F>
    void run_on_pool(const Conn& c, F work) {
        c->set_busy();
        asio::post(commands_io, [c, work = std::move(work)]() mutable {
            http::Response r;
            try {
                r = work();
            } catch (const std::exception& e) {
                lg()->error("request failed: {}", e.what());
                r = http::Response{};
                r.set(500, "internal error");
            }
            c->answer_later(std::move(r));
        });
    }

    std::optional<fs::path> scoped_file(const std::string& raw) {
        fs::path requested(raw);
        if (!requested.is_absolute()) return std::nullopt;
        for (const auto& part : requested) {
            if (part == "..") return std::nullopt;
        }
        std::error_code ec;
        fs::path real = fs::canonical(requested, ec);
        if (ec) return std::nullopt;
        std::vector<fs::path> all;
        {
            std::lock_guard lk(roots_mu);
            all = roots;
            for (const auto& [slot, root] : slot_roots) all.push_back(root);
        }
        for (const auto& root : all) {
            fs::path real_root = fs::canonical(root, ec);
            if (ec || real_root == real_root.root_path()) continue;
            if (is_within(real, real_root)) return real;
        }
        return std::nullopt;
    }

    http::Response serve_file(const Conn& c) {
        const http::Request& req = c->request();
        http::Response r;
        auto file = scoped_file(req.path.substr(7));
        if (!file) {
            server.log_refusal(req.method, req.target, "outside the allowed folders");
            r.set(403, "outside the allowed folders");
            return r;
        }
        // Without blocking: a named pipe must not hold the open up; only regular files are served.
        int fd = ::open(file->c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
        struct stat st {};
        if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
            if (fd >= 0) ::close(fd);
            r.status = 404;
            return r;
        }
        const auto size = static_cast<std::uint64_t>(st.st_size);
        r.headers.emplace_back("Accept-Ranges", "bytes");
        r.headers.emplace_back("Cache-Control", "no-cache");
        r.headers.emplace_back("Content-Type", std::string(content_type_for(file->filename().string())));
        r.fd = fd;
        r.offset = 0;
        r.length = size;
        const std::string* range = req.header("range");
        if (!range || size == 0) return r;
        http::RangeAnswer ranged = http::answer_range(*range, size);
        switch (ranged.kind) {
            case http::RangeAnswer::Kind::Whole:
                break;
            case http::RangeAnswer::Kind::Unsatisfiable:
                ::close(fd);
                r.fd = -1;
                r.length = 0;
                r.status = 416;
                r.headers.emplace_back("Content-Range", fmt::format("bytes */{}", size));
                break;
            case http::RangeAnswer::Kind::Partial:
                r.status = 206;
                r.offset = ranged.first;
                r.length = ranged.last - ranged.first + 1;
                r.headers.emplace_back("Content-Range", fmt::format("bytes {}-{}/{}", ranged.first, ranged.last, size));
                break;
        }
        return r;
    }

    // Event streams are capped: beyond the cap the oldest stream closes.
    void open_stream(const Conn& c) {
        std::size_t open = 0;
        for (const auto& other : server.connections()) open += other->phase() == http::Connection::Phase::Stream;
        if (open >= options.limits.max_event_streams) {
            for (const auto& other : server.connections()) {
                if (other->phase() == http::Connection::Phase::Stream) {
                    lg()->warn("event stream limit reached: closing the oldest stream");
                    auto keep = other;
                    keep->close();
                    break;
                }
            }
        }
        stream_count++;
        c->on_close([this] { stream_count--; });
        std::string head =
            "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-store\r\n"
            "Transfer-Encoding: chunked\r\n";
        head += common_headers(csp);
        head += "\r\n";
        c->start_stream(std::move(head), kStreamBacklog);
        c->push(std::make_shared<const std::string>(http::chunked("retry: 1000\n: connected\n\n")));
        std::lock_guard lk(sticky_mu);
        for (const auto& text : sticky) c->push(std::make_shared<const std::string>(http::chunked(text)));
    }

    void push_to_streams(const std::shared_ptr<const std::string>& chunk) {
        auto all = server.connections();
        for (const auto& c : all) c->push(chunk);
    }

    void ping_streams() {
        ping_timer.expires_after(kStreamPing);
        ping_timer.async_wait([this](const std::error_code& ec) {
            if (ec) return;
            push_to_streams(std::make_shared<const std::string>(http::chunked(": ping\n\n")));
            ping_streams();
        });
    }
};

UiServer::UiServer(Options options) : impl_(std::make_unique<Impl>(std::move(options))) {}

UiServer::~UiServer() { stop(); }

bool UiServer::start(std::uint16_t preferred_port) {
    auto& server = impl_->server;
    if (!(preferred_port != 0 && server.listen("127.0.0.1", preferred_port).empty())) {
        if (std::string error = server.listen("127.0.0.1", 0); !error.empty()) {
            lg()->error("UI server: no port on 127.0.0.1 could be bound: {}", error);
            return false;
        }
    }
    impl_->commands_work.emplace(impl_->commands_io.get_executor());
    for (std::size_t i = 0; i < kCommandThreads; ++i) {
        impl_->command_threads.push_back(util::start_thread("ui-command", [this] { impl_->commands_io.run(); }));
    }
    impl_->ping_streams();
    server.start();
    lg()->info("UI server listening on {}", impl_->origin());
    return true;
}

void UiServer::stop() {
    if (impl_->stopped.exchange(true)) return;
    impl_->server.stop("0\r\n\r\n");
    impl_->commands_work.reset();
    impl_->commands_io.stop();
    for (auto& t : impl_->command_threads) t.join();
    impl_->command_threads.clear();
}

std::uint16_t UiServer::port() const { return impl_->port(); }
std::string UiServer::origin() const { return impl_->origin(); }
std::string UiServer::launch_url() const {
    return fmt::format("{}{}?token={}", impl_->origin(), kLaunchPath, impl_->launch_token);
}

void UiServer::allow_folder(const std::filesystem::path& folder) {
    if (!folder.is_absolute()) {
        lg()->warn("asset scope: ignoring relative folder {}", util::log_safe(folder.string()));
        return;
    }
    std::lock_guard lk(impl_->roots_mu);
    if (std::find(impl_->roots.begin(), impl_->roots.end(), folder) == impl_->roots.end()) {
        impl_->roots.push_back(folder);
    }
}

void UiServer::set_folder(const std::string& slot, std::optional<std::filesystem::path> folder) {
    std::lock_guard lk(impl_->roots_mu);
    if (!folder || !folder->is_absolute()) {
        impl_->slot_roots.erase(slot);
        return;
    }
    impl_->slot_roots[slot] = *folder;
}

void UiServer::emit(std::string_view event, std::string payload_json) {
    // An event name ends at the line; a payload is one JSON text, which has no raw line breaks.
    std::string name(event);
    std::erase_if(name, [](char c) { return c == '\n' || c == '\r'; });
    std::erase_if(payload_json, [](char c) { return c == '\n' || c == '\r'; });
    auto chunk =
        std::make_shared<const std::string>(http::chunked(fmt::format("event: {}\ndata: {}\n\n", name, payload_json)));
    if (impl_->stopped) return;
    impl_->server.post([impl = impl_.get(), chunk] { impl->push_to_streams(chunk); });
}

void UiServer::emit_sticky(std::string_view event, std::string payload_json) {
    std::string name(event);
    std::erase_if(name, [](char c) { return c == '\n' || c == '\r'; });
    std::erase_if(payload_json, [](char c) { return c == '\n' || c == '\r'; });
    {
        std::lock_guard lk(impl_->sticky_mu);
        impl_->sticky.push_back(fmt::format("event: {}\ndata: {}\n\n", name, payload_json));
    }
    emit(event, std::move(payload_json));
}

std::size_t UiServer::event_streams() const { return impl_->stream_count.load(); }

const std::string& UiServer::content_security_policy() const { return impl_->csp; }

}  // namespace korvalen::bridge
