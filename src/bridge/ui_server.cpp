#include "bridge/ui_server.hpp"

#include "bridge/assets.hpp"
#include "bridge/http_request.hpp"
#include "commands/registry/registry.hpp"
#include "util/log.hpp"
#include "util/log_text.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <asio.hpp>
#include <fmt/format.h>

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
using asio::ip::tcp;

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
constexpr std::size_t kFileChunk = 64 * 1024;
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

bool equal_constant_time(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    unsigned char diff = 0;
    for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

bool is_within(const fs::path& file, const fs::path& root) {
    auto f = file.begin();
    for (auto r = root.begin(); r != root.end(); ++r, ++f) {
        if (r->empty()) continue;  // a trailing separator gives an empty last element
        if (f == file.end() || *f != *r) return false;
    }
    return true;
}

void name_thread(const char* name) { pthread_setname_np(pthread_self(), name); }

std::string_view reason(int status) {
    switch (status) {
    case 200: return "OK";
    case 206: return "Partial Content";
    case 303: return "See Other";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 411: return "Length Required";
    case 413: return "Content Too Large";
    case 416: return "Range Not Satisfiable";
    case 421: return "Misdirected Request";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 503: return "Service Unavailable";
    default: return "Unknown";
    }
}

struct Response {
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    bool close = false;  // end the connection after this answer
    // A file answer: the body is `length` bytes of `fd` from `offset` (fd owned by the answer).
    int fd = -1;
    std::uint64_t offset = 0;
    std::uint64_t length = 0;

    void set(int s, std::string text, std::string_view type = "text/plain; charset=utf-8") {
        status = s;
        body = std::move(text);
        headers.emplace_back("Content-Type", std::string(type));
    }
};

enum class Phase { Head, Body, Busy, Writing, Stream };

}  // namespace

struct UiServer::Impl {
    Options options;
    asio::io_context io;
    asio::io_context commands_io;
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> commands_work;
    tcp::acceptor acceptor{io};
    asio::steady_timer ping_timer{io};
    asio::steady_timer summary_timer{io};
    std::thread listener;
    std::vector<std::thread> command_threads;
    std::uint16_t port = 0;
    const std::string session_token = random_token();
    const std::string launch_token = random_token();
    std::atomic<bool> launch_used{false};
    std::atomic<bool> stopped{false};
    std::atomic<std::size_t> stream_count{0};
    util::LogRateLimit refusal_limit;
    std::mutex sticky_mu;
    std::vector<std::string> sticky;  // guarded by sticky_mu: SSE texts of the sticky events

    std::mutex roots_mu;
    std::vector<fs::path> roots;                   // guarded by roots_mu
    std::map<std::string, fs::path> slot_roots;    // guarded by roots_mu

    class Connection;
    std::list<std::shared_ptr<Connection>> connections;  // io thread only
    std::uint64_t next_serial = 0;                        // io thread only

    const std::string csp;  // the Content-Security-Policy of every answer

    explicit Impl(Options o) : options(std::move(o)), csp(build_csp(options.connect_origins, options.cloud_origins)) {}

    std::string host() const { return fmt::format("127.0.0.1:{}", port); }
    std::string origin() const { return fmt::format("http://127.0.0.1:{}", port); }

    // Logs a refusal: the first in a second as it is, the rest of that second counted.
    void log_refusal(std::string_view method, std::string_view target, std::string_view why) {
        if (auto held = refusal_limit.admit()) {
            if (*held) {
                lg()->warn("refused {} {}: {} ({} more refused in the last second)", util::log_safe(method, 16),
                           util::log_safe(target), why, *held);
            } else {
                lg()->warn("refused {} {}: {}", util::log_safe(method, 16), util::log_safe(target), why);
            }
        }
    }

    void summarise_refusals() {
        summary_timer.expires_after(std::chrono::seconds(1));
        summary_timer.async_wait([this](const asio::error_code& ec) {
            if (ec) return;
            if (std::size_t held = refusal_limit.take_held_back()) {
                lg()->warn("refused {} more request(s) in the last second", held);
            }
            summarise_refusals();
        });
    }

    void ping_streams();
    void accept();
    void make_room(const asio::ip::address& peer);
    void remove(const Connection* c) {
        connections.remove_if([c](const auto& p) { return p.get() == c; });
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
};

// One client connection. Every member runs on the io thread; the command pool hands its answer
// back there.
class UiServer::Impl::Connection : public std::enable_shared_from_this<Connection> {
public:
    Connection(Impl& server, tcp::socket socket, std::uint64_t serial)
        : s_(server), socket_(std::move(socket)), deadline_(server.io), serial_(serial),
          head_buf_(server.options.limits.max_head_bytes) {
        std::error_code ec;
        peer_ = socket_.remote_endpoint(ec).address();
    }

    void start() { read_head(); }
    Phase phase() const { return phase_; }
    std::uint64_t serial() const { return serial_; }
    const asio::ip::address& peer() const { return peer_; }
    bool closed() const { return closed_; }

    void close() {
        if (closed_) return;
        closed_ = true;
        std::error_code ec;
        deadline_.cancel();
        socket_.shutdown(tcp::socket::shutdown_both, ec);
        socket_.close(ec);
        release_file();
        if (phase_ == Phase::Stream) s_.stream_count--;
        s_.remove(this);
    }

    // Ends an event stream in good order at stop: the last chunk, then the close.
    void end_stream() {
        if (closed_) return;
        std::error_code ec;
        socket_.non_blocking(true, ec);
        asio::write(socket_, asio::buffer(std::string_view("0\r\n\r\n")), ec);
        close();
    }

    void push_event(const std::shared_ptr<const std::string>& chunk) {
        if (closed_ || phase_ != Phase::Stream) return;
        backlog_ += chunk->size();
        if (backlog_ > kStreamBacklog) {
            lg()->warn("event stream closed: its reader fell {} bytes behind", backlog_);
            close();
            return;
        }
        stream_queue_.push_back(chunk);
        if (!stream_writing_) write_stream();
    }

private:
    void arm(std::chrono::milliseconds after, std::string_view what) {
        deadline_.expires_after(after);
        deadline_.async_wait([self = shared_from_this(), what](const asio::error_code& ec) {
            if (ec || self->closed_) return;
            if (self->phase_ == Phase::Head && self->head_buf_.size() > 0) {
                self->s_.log_refusal("-", "-", fmt::format("{} not received in time", what));
            }
            self->close();
        });
    }

    void read_head() {
        phase_ = Phase::Head;
        arm(s_.options.limits.head_timeout, "request head");
        asio::async_read_until(socket_, head_buf_, "\r\n\r\n",
                               [self = shared_from_this()](const asio::error_code& ec, std::size_t n) {
                                   self->on_head(ec, n);
                               });
    }

    void on_head(const asio::error_code& ec, std::size_t n) {
        if (closed_) return;
        if (ec == asio::error::not_found) {  // the buffer filled up before the head ended
            s_.log_refusal("-", "-", "request head too large");
            Response r;
            r.set(431, "request head too large");
            r.close = true;
            send(std::move(r));
            return;
        }
        if (ec) {
            close();
            return;
        }
        std::string head(asio::buffers_begin(head_buf_.data()), asio::buffers_begin(head_buf_.data()) + n);
        head_buf_.consume(n);
        auto parsed = parse_request_head(head);
        if (!parsed) {
            s_.log_refusal("-", head.substr(0, head.find('\r')), "malformed request");
            Response r;
            r.set(400, "malformed request");
            r.close = true;
            send(std::move(r));
            return;
        }
        req_ = std::move(*parsed);
        handle_head();
    }

    // A refusal comes before any body is read: a connection whose request announced one ends
    // with the answer, so the unread bytes are never taken for the next request.
    Response refusal(int status, std::string_view why) {
        s_.log_refusal(req_.method, req_.target, why);
        Response r;
        r.set(status, std::string(why));
        if (req_.content_length > 0) r.close = true;
        return r;
    }

    // The access rules first, then the route; Range is looked at only by the file route.
    void handle_head() {
        if (req_.header("transfer-encoding")) {
            Response r = refusal(501, "chunked request bodies are not accepted");
            r.close = true;
            return send(std::move(r));
        }
        const bool has_body = req_.content_length > 0;
        const bool is_command = req_.method == "POST" && req_.path.starts_with("/ipc/") && req_.path.size() > 5;
        // A body only a command reads: anything else with a body is answered and the connection
        // ends, so leftover bytes are never taken for a request.
        if (has_body && !is_command) close_after_ = true;
        if (!req_.keep_alive) close_after_ = true;

        const std::string* host = req_.header("host");
        if (!host || *host != s_.host()) return send(refusal(421, "wrong host"));
        if (const std::string* o = req_.header("origin"); o && *o != s_.origin()) {
            return send(refusal(403, "foreign origin"));
        }
        if (req_.path == kLaunchPath) return send(launch());
        const std::string* cookie = req_.header("cookie");
        if (!equal_constant_time(cookie_value(cookie ? *cookie : std::string(), kCookieName), s_.session_token)) {
            return send(refusal(401, "no session"));
        }

        if (is_command) return read_command_body();
        if (req_.method != "GET" && req_.method != "HEAD") {
            Response r;
            r.set(req_.method == "POST" ? 404 : 405, "");
            return send(std::move(r));
        }
        if (req_.path == "/events" && req_.method == "GET") return open_stream();
        if (req_.path.starts_with("/asset/") && req_.path.size() > 7) return send(serve_file());
        run_on_pool([assets = s_.options.assets, path = req_.path] { return serve_asset(*assets, path); });
    }

    Response launch() {
        const std::string token = query_value(req_.query, "token");
        if (req_.method != "GET" || !equal_constant_time(token, s_.launch_token) || s_.launch_used.exchange(true)) {
            return refusal(403, "launch token invalid or used");
        }
        Response r;
        r.status = 303;
        r.headers.emplace_back("Set-Cookie", fmt::format("{}={}; HttpOnly; SameSite=Strict; Path=/", kCookieName,
                                                          s_.session_token));
        r.headers.emplace_back("Location", "/");
        lg()->info("page session started");
        return r;
    }

    static Response serve_asset(const AssetTable& assets, const std::string& path) {
        Response r;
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
        r.headers.emplace_back("Cache-Control",
                               e->key == "/index.html" ? "no-cache" : "max-age=31536000, immutable");
        r.set(200, std::move(*body), content_type_for(e->key));
        return r;
    }

    void read_command_body() {
        const std::string name = req_.path.substr(5);
        const std::size_t cap = s_.options.registry->max_body(name);
        if (req_.content_length > cap) {
            Response r = refusal(413, fmt::format("body of {} bytes over the {} bytes command {} accepts",
                                                  req_.content_length, cap, util::log_safe(name, 64)));
            r.close = true;  // the body is never read
            return send(std::move(r));
        }
        body_.clear();
        const std::size_t want = static_cast<std::size_t>(req_.content_length);
        const std::size_t have = std::min(want, head_buf_.size());
        body_.assign(asio::buffers_begin(head_buf_.data()), asio::buffers_begin(head_buf_.data()) + have);
        head_buf_.consume(have);
        if (have == want) return run_command(name);
        phase_ = Phase::Body;
        body_.resize(want);
        arm(s_.options.limits.body_timeout, "request body");
        asio::async_read(socket_, asio::buffer(body_.data() + have, want - have),
                         [self = shared_from_this(), name](const asio::error_code& ec, std::size_t) {
                             if (self->closed_) return;
                             if (ec) return self->close();
                             self->run_command(name);
                         });
    }

    // The arguments are read on the command pool; the command then runs where the registry says
    // (main thread, task or blocking pool) and its answer comes back here, so a long command
    // (an upload) holds no thread of the server while it runs.
    void run_command(std::string name) {
        phase_ = Phase::Busy;
        deadline_.cancel();
        const bool bytes = [&] {
            const std::string* type = req_.header("content-type");
            return type && type->starts_with("application/octet-stream");
        }();
        asio::post(s_.commands_io, [self = shared_from_this(), registry = s_.options.registry, name = std::move(name),
                                    body = std::move(body_), bytes]() mutable {
            commands::Invocation inv{name, "main"};
            inv.bytes_payload = bytes;
            registry->invoke_async(name, body, inv, [self](commands::Reply reply) {
                Response r;
                r.headers.emplace_back("Cache-Control", "no-store");
                r.set(reply.kind == commands::Reply::Kind::Ok      ? 200
                      : reply.kind == commands::Reply::Kind::Error ? 400
                                                                   : 404,
                      std::move(reply.json), "application/json");
                asio::post(self->s_.io, [self, r = std::move(r)]() mutable { self->send(std::move(r)); });
            });
        });
    }

    // Work that may take a while runs on the command pool; its answer comes back here.
    template <class F>
    void run_on_pool(F work) {
        phase_ = Phase::Busy;
        deadline_.cancel();
        asio::post(s_.commands_io, [self = shared_from_this(), work = std::move(work)]() mutable {
            Response r;
            try {
                r = work();
            } catch (const std::exception& e) {
                lg()->error("request failed: {}", e.what());
                r = Response{};
                r.set(500, "internal error");
            }
            asio::post(self->s_.io, [self, r = std::move(r)]() mutable { self->send(std::move(r)); });
        });
    }

    Response serve_file() {
        auto file = s_.scoped_file(req_.path.substr(7));
        if (!file) return refusal(403, "outside the allowed folders");
        // Without blocking: a named pipe must not hold the open up; only regular files are served.
        int fd = ::open(file->c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
        struct stat st {};
        Response r;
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
        const std::string* range = req_.header("range");
        if (!range || size == 0) return r;
        RangeAnswer ranged = answer_range(*range, size);
        switch (ranged.kind) {
        case RangeAnswer::Kind::Whole: break;
        case RangeAnswer::Kind::Unsatisfiable:
            ::close(fd);
            r.fd = -1;
            r.length = 0;
            r.status = 416;
            r.headers.emplace_back("Content-Range", fmt::format("bytes */{}", size));
            break;
        case RangeAnswer::Kind::Partial:
            r.status = 206;
            r.offset = ranged.first;
            r.length = ranged.last - ranged.first + 1;
            r.headers.emplace_back("Content-Range", fmt::format("bytes {}-{}/{}", ranged.first, ranged.last, size));
            break;
        }
        return r;
    }

    void open_stream() {
        auto& streams = s_.connections;
        std::size_t open = 0;
        for (const auto& c : streams) open += c->phase() == Phase::Stream;
        if (open >= s_.options.limits.max_event_streams) {
            for (const auto& c : streams) {
                if (c->phase() == Phase::Stream) {
                    lg()->warn("event stream limit reached: closing the oldest stream");
                    auto keep = c;
                    keep->close();
                    break;
                }
            }
        }
        phase_ = Phase::Stream;
        s_.stream_count++;
        deadline_.cancel();
        std::string head = "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-store\r\n"
                           "Transfer-Encoding: chunked\r\n";
        head += common_headers();
        head += "\r\n";
        stream_queue_.push_back(std::make_shared<const std::string>(std::move(head)));
        stream_queue_.push_back(std::make_shared<const std::string>(chunked("retry: 1000\n: connected\n\n")));
        {
            std::lock_guard lk(s_.sticky_mu);
            for (const auto& text : s_.sticky) stream_queue_.push_back(std::make_shared<const std::string>(chunked(text)));
        }
        write_stream();
        watch_stream_close();
    }

    // A reader that goes away is noticed at once, not at the next event.
    void watch_stream_close() {
        socket_.async_read_some(asio::buffer(sink_), [self = shared_from_this()](const asio::error_code& ec, std::size_t) {
            if (self->closed_) return;
            if (ec) return self->close();
            self->watch_stream_close();
        });
    }

    void write_stream() {
        if (stream_queue_.empty() || closed_) {
            stream_writing_ = false;
            return;
        }
        stream_writing_ = true;
        auto chunk = stream_queue_.front();
        arm(s_.options.limits.write_stall, "event stream write");
        asio::async_write(socket_, asio::buffer(*chunk), [self = shared_from_this(), chunk](const asio::error_code& ec, std::size_t) {
            if (self->closed_) return;
            if (ec) return self->close();
            self->deadline_.cancel();
            self->backlog_ -= std::min(self->backlog_, chunk->size());
            self->stream_queue_.pop_front();
            self->write_stream();
        });
    }

    std::string common_headers() const {
        return fmt::format(
            "Content-Security-Policy: {}\r\nX-Content-Type-Options: nosniff\r\nReferrer-Policy: no-referrer\r\n"
            "X-Frame-Options: DENY\r\nCross-Origin-Resource-Policy: same-origin\r\n",
            s_.csp);
    }

    void send(Response r) {
        if (closed_) {
            if (r.fd >= 0) ::close(r.fd);
            return;
        }
        phase_ = Phase::Writing;
        close_after_ = close_after_ || r.close;
        const std::uint64_t length = r.fd >= 0 ? r.length : r.body.size();
        std::string out = fmt::format("HTTP/1.1 {} {}\r\n", r.status, reason(r.status));
        for (const auto& [k, v] : r.headers) out += fmt::format("{}: {}\r\n", k, v);
        out += common_headers();
        out += fmt::format("Content-Length: {}\r\n", length);
        out += close_after_ ? "Connection: close\r\n\r\n" : "Connection: keep-alive\r\n\r\n";
        const bool head_only = req_.method == "HEAD";
        if (!head_only && r.fd < 0) out += r.body;
        out_ = std::move(out);
        if (r.fd >= 0 && !head_only) {
            file_fd_ = r.fd;
            file_offset_ = r.offset;
            file_left_ = r.length;
        } else if (r.fd >= 0) {
            ::close(r.fd);
        }
        arm(s_.options.limits.write_stall, "answer write");
        asio::async_write(socket_, asio::buffer(out_), [self = shared_from_this()](const asio::error_code& ec, std::size_t) {
            self->after_write(ec);
        });
    }

    void after_write(const asio::error_code& ec) {
        if (closed_) return;
        if (ec) return close();
        if (file_fd_ >= 0 && file_left_ > 0) {
            out_.resize(static_cast<std::size_t>(std::min<std::uint64_t>(kFileChunk, file_left_)));
            ssize_t n = ::pread(file_fd_, out_.data(), out_.size(), static_cast<off_t>(file_offset_));
            if (n <= 0) return close();  // the file shrank: the announced length cannot be met
            out_.resize(static_cast<std::size_t>(n));
            file_offset_ += static_cast<std::uint64_t>(n);
            file_left_ -= static_cast<std::uint64_t>(n);
            arm(s_.options.limits.write_stall, "answer write");
            asio::async_write(socket_, asio::buffer(out_), [self = shared_from_this()](const asio::error_code& e, std::size_t) {
                self->after_write(e);
            });
            return;
        }
        release_file();
        if (close_after_) return close();
        req_ = {};
        read_head();
    }

    void release_file() {
        if (file_fd_ >= 0) ::close(file_fd_);
        file_fd_ = -1;
        file_left_ = 0;
    }

    static std::string chunked(std::string_view data) { return fmt::format("{:x}\r\n{}\r\n", data.size(), data); }

    Impl& s_;
    tcp::socket socket_;
    asio::steady_timer deadline_;
    std::uint64_t serial_;
    asio::ip::address peer_;
    asio::streambuf head_buf_;
    Phase phase_ = Phase::Head;
    bool closed_ = false;
    bool close_after_ = false;
    HttpRequest req_;
    std::string body_;
    std::string out_;
    int file_fd_ = -1;
    std::uint64_t file_offset_ = 0;
    std::uint64_t file_left_ = 0;
    std::deque<std::shared_ptr<const std::string>> stream_queue_;
    std::size_t backlog_ = 0;
    bool stream_writing_ = false;
    char sink_[512];

    friend struct UiServer::Impl;

public:
    static std::shared_ptr<const std::string> event_chunk(std::string_view data) {
        return std::make_shared<const std::string>(chunked(data));
    }
};

// At the caps, the oldest connection still waiting for its request head makes room; a
// request in progress or an event stream is never ended for a newcomer.
void UiServer::Impl::make_room(const asio::ip::address& peer) {
    const auto& lim = options.limits;
    auto over = [&] {
        std::size_t same = 0;
        for (const auto& c : connections) same += c->peer() == peer;
        return connections.size() >= lim.max_connections || same >= lim.max_per_client;
    };
    while (over()) {
        std::shared_ptr<Connection> oldest;
        for (const auto& c : connections) {
            if (c->phase() != Phase::Head) continue;
            if (connections.size() < lim.max_connections && c->peer() != peer) continue;
            if (!oldest || c->serial() < oldest->serial()) oldest = c;
        }
        if (!oldest) return;
        oldest->close();
    }
}

void UiServer::Impl::accept() {
    acceptor.async_accept([this](const asio::error_code& ec, tcp::socket socket) {
        if (stopped) return;
        if (!ec) {
            std::error_code e2;
            const auto peer = socket.remote_endpoint(e2).address();
            if (!e2) {
                make_room(peer);
                const auto& lim = options.limits;
                std::size_t same = 0;
                for (const auto& c : connections) same += c->peer() == peer;
                if (connections.size() >= lim.max_connections || same >= lim.max_per_client) {
                    log_refusal("-", "-", "connection limit reached");
                    socket.close(e2);
                } else {
                    auto c = std::make_shared<Connection>(*this, std::move(socket), next_serial++);
                    connections.push_back(c);
                    c->start();
                }
            }
        } else if (ec == asio::error::no_descriptors) {
            lg()->warn("UI server: out of file descriptors; closing waiting connections");
            for (auto it = connections.begin(); it != connections.end();) {
                auto c = *it++;
                if (c->phase() == Phase::Head) c->close();
            }
        }
        accept();
    });
}

void UiServer::Impl::ping_streams() {
    ping_timer.expires_after(kStreamPing);
    ping_timer.async_wait([this](const asio::error_code& ec) {
        if (ec) return;
        auto chunk = Connection::event_chunk(": ping\n\n");
        auto all = connections;
        for (const auto& c : all) c->push_event(chunk);
        ping_streams();
    });
}

UiServer::UiServer(Options options) : impl_(std::make_unique<Impl>(std::move(options))) {}

UiServer::~UiServer() { stop(); }

bool UiServer::start(std::uint16_t preferred_port) {
    auto& acc = impl_->acceptor;
    auto try_bind = [&](std::uint16_t p) {
        std::error_code ec;
        if (acc.is_open()) acc.close(ec);
        acc.open(tcp::v4(), ec);
        if (ec) return false;
        acc.set_option(tcp::acceptor::reuse_address(true), ec);
        acc.bind(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), p), ec);
        if (ec) return false;
        acc.listen(asio::socket_base::max_listen_connections, ec);
        return !ec;
    };
    if (!(preferred_port != 0 && try_bind(preferred_port)) && !try_bind(0)) {
        lg()->error("UI server: no port on 127.0.0.1 could be bound");
        return false;
    }
    impl_->port = acc.local_endpoint().port();
    impl_->commands_work.emplace(impl_->commands_io.get_executor());
    for (std::size_t i = 0; i < kCommandThreads; ++i) {
        impl_->command_threads.emplace_back([this] {
            name_thread("ui-command");
            impl_->commands_io.run();
        });
    }
    impl_->accept();
    impl_->ping_streams();
    impl_->summarise_refusals();
    impl_->listener = std::thread([this] {
        name_thread("ui-server");
        impl_->io.run();
    });
    lg()->info("UI server listening on {}", impl_->origin());
    return true;
}

void UiServer::stop() {
    if (impl_->stopped.exchange(true)) return;
    if (impl_->listener.joinable()) {
        asio::post(impl_->io, [impl = impl_.get()] {
            std::error_code ec;
            impl->acceptor.close(ec);
            impl->ping_timer.cancel();
            impl->summary_timer.cancel();
            auto all = impl->connections;
            for (const auto& c : all) {
                if (c->phase() == Phase::Stream) c->end_stream();
                else c->close();
            }
            impl->io.stop();
        });
        impl_->listener.join();
    }
    impl_->commands_work.reset();
    impl_->commands_io.stop();
    for (auto& t : impl_->command_threads) t.join();
    impl_->command_threads.clear();
    impl_->connections.clear();
}

std::uint16_t UiServer::port() const { return impl_->port; }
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
    auto chunk = Impl::Connection::event_chunk(fmt::format("event: {}\ndata: {}\n\n", name, payload_json));
    if (impl_->stopped) return;
    asio::post(impl_->io, [impl = impl_.get(), chunk] {
        auto all = impl->connections;
        for (const auto& c : all) c->push_event(chunk);
    });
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
