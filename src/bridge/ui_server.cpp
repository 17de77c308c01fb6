#include "bridge/ui_server.hpp"

#include "commands/registry/registry.hpp"
#include "bridge/assets.hpp"
#include "util/log.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <httplib.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <fmt/format.h>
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
constexpr std::string_view kCsp =
    "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' data: blob:; "
    "media-src 'self' blob:; font-src 'self' data:; connect-src 'self'; object-src 'none'; "
    "base-uri 'none'; form-action 'self'; frame-ancestors 'none'; worker-src 'self' blob:";
constexpr auto kStreamPing = std::chrono::seconds(15);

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

// The value of cookie `name` in a Cookie header ("a=1; b=2"), or "".
std::string cookie_value(const std::string& header, std::string_view name) {
    std::size_t pos = 0;
    while (pos < header.size()) {
        std::size_t end = header.find(';', pos);
        if (end == std::string::npos) end = header.size();
        std::string_view part(header.data() + pos, end - pos);
        while (!part.empty() && part.front() == ' ') part.remove_prefix(1);
        if (part.size() > name.size() && part.substr(0, name.size()) == name && part[name.size()] == '=') {
            return std::string(part.substr(name.size() + 1));
        }
        pos = end + 1;
    }
    return {};
}

bool is_within(const fs::path& file, const fs::path& root) {
    auto f = file.begin();
    for (auto r = root.begin(); r != root.end(); ++r, ++f) {
        if (r->empty()) continue;  // a trailing separator gives an empty last element
        if (f == file.end() || *f != *r) return false;
    }
    return true;
}

// httplib 0.11.4 applies a Range header to every answer and does not check it against the
// content's length (an offset past the end makes it announce a wrapped-around length and
// stall). So ranges are checked here: out-of-range ones are answered 416, ends past the end
// are clamped (RFC 9110 14.1.2), and routes other than files ignore Range. The request object
// is httplib's own non-const local, so changing its `ranges` is well-defined.
httplib::Ranges& ranges_of(const httplib::Request& req) { return const_cast<httplib::Request&>(req).ranges; }

// False when a range cannot be satisfied for a file of `size` bytes.
bool normalise_ranges(httplib::Ranges& ranges, std::size_t size) {
    const auto last = static_cast<ssize_t>(size) - 1;
    for (auto& [first, end] : ranges) {
        if (first == -1) {  // suffix: the last `end` bytes
            if (end <= 0 || size == 0) return false;
            first = std::max<ssize_t>(0, static_cast<ssize_t>(size) - end);
            end = last;
            continue;
        }
        if (first > last || (end != -1 && end < first)) return false;
        if (end == -1 || end > last) end = last;
    }
    return true;
}

struct Stream {
    std::deque<std::string> queue;  // guarded by Impl::streams_mu
};

}  // namespace

struct UiServer::Impl {
    Options options;
    httplib::Server server;
    std::thread listener;
    std::uint16_t port = 0;
    const std::string session_token = random_token();
    const std::string launch_token = random_token();
    std::atomic<bool> launch_used{false};

    std::mutex roots_mu;
    std::vector<fs::path> roots;  // guarded by roots_mu

    mutable std::mutex streams_mu;
    std::condition_variable streams_cv;
    std::vector<std::shared_ptr<Stream>> streams;  // guarded by streams_mu
    bool stopping = false;                         // guarded by streams_mu

    explicit Impl(Options o) : options(o) {}

    std::string host() const { return fmt::format("127.0.0.1:{}", port); }
    std::string origin() const { return fmt::format("http://127.0.0.1:{}", port); }

    void refuse(httplib::Response& res, int status, std::string_view why, const httplib::Request& req) {
        lg()->warn("refused {} {}: {}", req.method, req.path, why);
        res.status = status;
        res.set_content(std::string(why), "text/plain; charset=utf-8");
    }

    httplib::Server::HandlerResponse check_access(const httplib::Request& req, httplib::Response& res) {
        if (req.get_header_value("Host") != host()) {
            refuse(res, 421, "wrong host", req);
            return httplib::Server::HandlerResponse::Handled;
        }
        if (req.has_header("Origin") && req.get_header_value("Origin") != origin()) {
            refuse(res, 403, "foreign origin", req);
            return httplib::Server::HandlerResponse::Handled;
        }
        if (!req.path.starts_with("/asset/")) ranges_of(req).clear();
        if (req.path == kLaunchPath) {
            launch(req, res);
            return httplib::Server::HandlerResponse::Handled;
        }
        if (!equal_constant_time(cookie_value(req.get_header_value("Cookie"), kCookieName), session_token)) {
            refuse(res, 401, "no session", req);
            return httplib::Server::HandlerResponse::Handled;
        }
        return httplib::Server::HandlerResponse::Unhandled;
    }

    void launch(const httplib::Request& req, httplib::Response& res) {
        const std::string token = req.get_param_value("token");
        if (req.method != "GET" || !equal_constant_time(token, launch_token) || launch_used.exchange(true)) {
            refuse(res, 403, "launch token invalid or used", req);
            return;
        }
        res.set_header("Set-Cookie", fmt::format("{}={}; HttpOnly; SameSite=Strict; Path=/", kCookieName,
                                                 session_token));
        lg()->info("page session started");
        res.set_redirect("/", 303);
    }

    void serve_asset(const httplib::Request& req, httplib::Response& res) {
        const AssetEntry* e = options.assets->resolve(req.path);
        if (!e) {
            res.status = 404;
            return;
        }
        auto body = AssetTable::decompress(*e);
        if (!body) {
            lg()->error("embedded asset {} is corrupt", e->key);
            res.status = 500;
            return;
        }
        res.set_header("Cache-Control", e->key == "/index.html" ? "no-cache" : "max-age=31536000, immutable");
        res.set_content(std::move(*body), std::string(content_type_for(e->key)));
    }

    void serve_command(const httplib::Request& req, httplib::Response& res) {
        const std::string name = req.matches[1];
        commands::Invocation inv{name, "main"};
        commands::Reply reply = options.registry->invoke(name, req.body, inv);
        res.status = reply.kind == commands::Reply::Kind::Ok       ? 200
                     : reply.kind == commands::Reply::Kind::Error ? 400
                                                                   : 404;
        res.set_header("Cache-Control", "no-store");
        res.set_content(std::move(reply.json), "application/json");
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
        std::lock_guard lk(roots_mu);
        for (const auto& root : roots) {
            fs::path real_root = fs::canonical(root, ec);
            if (ec || real_root == real_root.root_path()) continue;
            if (is_within(real, real_root)) return real;
        }
        return std::nullopt;
    }

    void serve_file(const httplib::Request& req, httplib::Response& res) {
        auto file = scoped_file(req.matches[1]);
        if (!file) {
            refuse(res, 403, "outside the allowed folders", req);
            return;
        }
        int fd = ::open(file->c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
        struct stat st {};
        if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
            if (fd >= 0) ::close(fd);
            res.status = 404;
            return;
        }
        res.set_header("Accept-Ranges", "bytes");
        res.set_header("Cache-Control", "no-cache");
        if (!normalise_ranges(ranges_of(req), static_cast<std::size_t>(st.st_size))) {
            ::close(fd);
            ranges_of(req).clear();
            res.status = 416;
            res.set_header("Content-Range", fmt::format("bytes */{}", st.st_size));
            return;
        }
        res.set_content_provider(
            static_cast<std::size_t>(st.st_size), std::string(content_type_for(file->filename().string())),
            [fd](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                char buf[64 * 1024];
                while (length > 0) {
                    ssize_t n = ::pread(fd, buf, std::min(length, sizeof buf), static_cast<off_t>(offset));
                    if (n <= 0) return false;
                    if (!sink.write(buf, static_cast<std::size_t>(n))) return false;
                    offset += static_cast<std::size_t>(n);
                    length -= static_cast<std::size_t>(n);
                }
                return true;
            },
            [fd](bool) { ::close(fd); });
    }

    void serve_events(httplib::Response& res) {
        auto stream = std::make_shared<Stream>();
        {
            std::lock_guard lk(streams_mu);
            if (stopping) {
                res.status = 503;
                return;
            }
            stream->queue.push_back("retry: 1000\n: connected\n\n");
            streams.push_back(stream);
        }
        res.set_header("Cache-Control", "no-store");
        res.set_chunked_content_provider(
            "text/event-stream",
            [this, stream](std::size_t, httplib::DataSink& sink) {
                std::unique_lock lk(streams_mu);
                bool woke = streams_cv.wait_for(lk, kStreamPing, [&] { return stopping || !stream->queue.empty(); });
                if (stopping) {
                    lk.unlock();
                    sink.done();
                    return true;
                }
                std::deque<std::string> out;
                out.swap(stream->queue);
                lk.unlock();
                if (!woke) out.push_back(": ping\n\n");
                for (const auto& chunk : out) {
                    if (!sink.write(chunk.data(), chunk.size())) return false;
                }
                return true;
            },
            [this, stream](bool) {
                std::lock_guard lk(streams_mu);
                std::erase(streams, stream);
            });
    }

    void routes() {
        server.set_pre_routing_handler([this](const auto& req, auto& res) { return check_access(req, res); });
        server.set_post_routing_handler([](const auto&, auto& res) {
            res.set_header("Content-Security-Policy", std::string(kCsp));
            res.set_header("X-Content-Type-Options", "nosniff");
            res.set_header("Referrer-Policy", "no-referrer");
            res.set_header("X-Frame-Options", "DENY");
            res.set_header("Cross-Origin-Resource-Policy", "same-origin");
        });
        server.Post(R"(/ipc/(.+))", [this](const auto& req, auto& res) { serve_command(req, res); });
        server.Get("/events", [this](const auto&, auto& res) { serve_events(res); });
        server.Get(R"(/asset/(.+))", [this](const auto& req, auto& res) { serve_file(req, res); });
        server.Get(R"(/.*)", [this](const auto& req, auto& res) { serve_asset(req, res); });
        server.set_keep_alive_timeout(1);
        server.set_payload_max_length(64u << 20);
        // Event streams hold a thread each; leave plenty for commands and file reads.
        server.new_task_queue = [] { return new httplib::ThreadPool(32); };
    }
};

UiServer::UiServer(Options options) : impl_(std::make_unique<Impl>(options)) { impl_->routes(); }

UiServer::~UiServer() { stop(); }

bool UiServer::start(std::uint16_t preferred_port) {
    int port = preferred_port != 0 && impl_->server.bind_to_port("127.0.0.1", preferred_port)
                   ? preferred_port
                   : impl_->server.bind_to_any_port("127.0.0.1");
    if (port <= 0) {
        lg()->error("UI server: no port on 127.0.0.1 could be bound");
        return false;
    }
    impl_->port = static_cast<std::uint16_t>(port);
    impl_->listener = std::thread([this] { impl_->server.listen_after_bind(); });
    lg()->info("UI server listening on {}", impl_->origin());
    return true;
}

void UiServer::stop() {
    {
        std::lock_guard lk(impl_->streams_mu);
        impl_->stopping = true;
    }
    impl_->streams_cv.notify_all();
    impl_->server.stop();
    if (impl_->listener.joinable()) impl_->listener.join();
}

std::uint16_t UiServer::port() const { return impl_->port; }
std::string UiServer::origin() const { return impl_->origin(); }
std::string UiServer::launch_url() const {
    return fmt::format("{}{}?token={}", impl_->origin(), kLaunchPath, impl_->launch_token);
}

void UiServer::allow_folder(const std::filesystem::path& folder) {
    if (!folder.is_absolute()) {
        lg()->warn("asset scope: ignoring relative folder {}", folder.string());
        return;
    }
    std::lock_guard lk(impl_->roots_mu);
    if (std::find(impl_->roots.begin(), impl_->roots.end(), folder) == impl_->roots.end()) {
        impl_->roots.push_back(folder);
    }
}

void UiServer::emit(std::string_view event, std::string payload_json) {
    // An event name ends at the line; a payload is one JSON text, which has no raw line breaks.
    std::string name(event);
    std::erase_if(name, [](char c) { return c == '\n' || c == '\r'; });
    std::erase_if(payload_json, [](char c) { return c == '\n' || c == '\r'; });
    std::string chunk = fmt::format("event: {}\ndata: {}\n\n", name, payload_json);
    {
        std::lock_guard lk(impl_->streams_mu);
        for (auto& s : impl_->streams) s->queue.push_back(chunk);
    }
    impl_->streams_cv.notify_all();
}

std::size_t UiServer::event_streams() const {
    std::lock_guard lk(impl_->streams_mu);
    return impl_->streams.size();
}

std::string_view UiServer::content_security_policy() { return kCsp; }

}  // namespace korvalen::bridge
