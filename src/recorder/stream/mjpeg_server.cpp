#include "recorder/stream/mjpeg_server.hpp"

#include <pthread.h>
#include "util/log.hpp"

#include <httplib.h>

#include <algorithm>
#include <csignal>
#include <thread>

#include <sys/random.h>
#include <sys/socket.h>

namespace korvalen::recorder::stream {

namespace {

auto lg() {
    static auto l = log::get("korvalen::recorder::stream");
    return l;
}

constexpr int kWaitMs = 500;

bool equal_constant_time(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    unsigned char diff = 0;
    for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

}  // namespace

bool ClientQueue::offer(const Jpeg& img) {
    {
        std::lock_guard lk(mu_);
        if (closed_ || images_.size() >= 2) return false;
        images_.push_back(img);
    }
    cv_.notify_one();
    return true;
}

std::optional<Jpeg> ClientQueue::take(int timeout_ms) {
    std::unique_lock lk(mu_);
    if (!cv_.wait_for(lk, std::chrono::milliseconds(timeout_ms), [&] { return !images_.empty(); })) return std::nullopt;
    Jpeg img = std::move(images_.front());
    images_.pop_front();
    return img;
}

void ClientQueue::close() {
    std::lock_guard lk(mu_);
    closed_ = true;
    images_.clear();
}

bool ClientQueue::closed() const {
    std::lock_guard lk(mu_);
    return closed_;
}

std::shared_ptr<ClientQueue> PreviewSubscribers::subscribe() {
    auto q = std::make_shared<ClientQueue>();
    std::lock_guard lk(mu_);
    queues_.push_back(q);
    return q;
}

std::size_t PreviewSubscribers::size() const {
    std::lock_guard lk(mu_);
    return queues_.size();
}

void publish_preview_jpeg(PreviewSubscribers& subs, Jpeg img) {
    std::lock_guard lk(subs.mu_);
    std::erase_if(subs.queues_, [&](const std::shared_ptr<ClientQueue>& q) {
        if (q->closed()) return true;
        (void)q->offer(img);  // full: this client misses this image
        return false;
    });
}

std::string mjpeg_part_head(std::size_t len) {
    return "--frame\r\nContent-Type: image/jpeg\r\nContent-Length: " + std::to_string(len) + "\r\n\r\n";
}

std::string random_token() {
    unsigned char bytes[16];
    std::size_t got = 0;
    while (got < sizeof bytes) {
        const ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
        if (n > 0) got += static_cast<std::size_t>(n);
    }
    static const char* hex = "0123456789abcdef";
    std::string out;
    for (unsigned char b : bytes) {
        out += hex[b >> 4];
        out += hex[b & 15];
    }
    return out;
}

struct MjpegServer::Impl {
    MjpegServerOptions opts;
    std::shared_ptr<PreviewSubscribers> subs;
    httplib::Server svr;
    std::thread thread;
    int port = 0;
    std::atomic<std::size_t> active{0};
    std::atomic<bool> stopping{false};

    bool host_ok(const httplib::Request& req) const {
        const std::string host = req.get_header_value("Host");
        const std::string p = std::to_string(port);
        return host == opts.host + ":" + p || host == "localhost:" + p || host == "127.0.0.1:" + p;
    }

    bool origin_ok(const httplib::Request& req) const {
        if (!req.has_header("Origin")) return true;
        const std::string origin = req.get_header_value("Origin");
        return std::find(opts.allowed_origins.begin(), opts.allowed_origins.end(), origin) != opts.allowed_origins.end();
    }

    bool token_ok(const httplib::Request& req) const {
        if (opts.token.empty()) return false;
        std::string given;
        if (req.has_param("token")) given = req.get_param_value("token");
        else if (auto auth = req.get_header_value("Authorization"); auth.rfind("Bearer ", 0) == 0) given = auth.substr(7);
        return equal_constant_time(given, opts.token);
    }

    void handle(const httplib::Request& req, httplib::Response& res) {
        res.set_header("Cache-Control", "no-cache, no-store");
        res.set_header("X-Content-Type-Options", "nosniff");
        res.set_header("Cross-Origin-Resource-Policy", "same-site");
        if (!host_ok(req) || !origin_ok(req) || !token_ok(req)) {
            lg()->warn("MJPEG preview: refused a request from {} (host '{}', origin '{}')", req.remote_addr,
                       req.get_header_value("Host"), req.get_header_value("Origin"));
            res.status = 403;
            res.set_content("forbidden\n", "text/plain");
            return;
        }
        // The page reads the stream with fetch from its own origin (the UI server's port): an
        // allowed origin that passed the token check may read this answer, nobody else.
        if (req.has_header("Origin")) {
            res.set_header("Access-Control-Allow-Origin", req.get_header_value("Origin"));
            res.set_header("Vary", "Origin");
        }
        if (active.fetch_add(1) >= opts.max_clients) {
            active.fetch_sub(1);
            res.status = 503;
            res.set_content("too many preview clients\n", "text/plain");
            return;
        }
        auto queue = subs->subscribe();
        res.set_header("Connection", "close");
        res.set_chunked_content_provider(
            "multipart/x-mixed-replace; boundary=frame",
            [this, queue](std::size_t, httplib::DataSink& sink) {
                if (stopping.load()) {
                    sink.done();
                    return true;
                }
                auto img = queue->take(kWaitMs);
                if (!img) return true;  // nothing new yet; the server checks for its own stop
                const std::string head = mjpeg_part_head((*img)->size());
                return sink.write(head.data(), head.size()) &&
                       sink.write(reinterpret_cast<const char*>((*img)->data()), (*img)->size()) &&
                       sink.write("\r\n", 2);
            },
            [this, queue](bool) {
                queue->close();
                active.fetch_sub(1);
            });
    }
};

std::unique_ptr<MjpegServer> MjpegServer::start(const MjpegServerOptions& options,
                                                std::shared_ptr<PreviewSubscribers> subscribers, std::string* error) {
    // A client that disappears must end only its own stream: writes to a closed socket would
    // otherwise raise SIGPIPE and end the whole program.
    std::signal(SIGPIPE, SIG_IGN);
    auto impl = std::make_unique<Impl>();
    impl->opts = options;
    impl->subs = std::move(subscribers);
    const std::size_t workers = options.max_clients + 4;
    impl->svr.new_task_queue = [workers] { return new httplib::ThreadPool(workers); };
    impl->svr.set_keep_alive_timeout(1);
    // SO_REUSEADDR only: with httplib's default SO_REUSEPORT a second listener (of any program of
    // this user) could bind the same port and take over the stream's connections.
    impl->svr.set_socket_options([](int sock) {
        int yes = 1;
        setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    });
    impl->svr.set_read_timeout(5, 0);
    impl->svr.set_write_timeout(5, 0);
    Impl* raw = impl.get();
    impl->svr.Get("/mjpeg", [raw](const httplib::Request& req, httplib::Response& res) { raw->handle(req, res); });
    impl->svr.set_error_handler([](const httplib::Request&, httplib::Response& res) {
        res.set_header("Cache-Control", "no-cache, no-store");
        if (res.body.empty()) res.set_content("not found\n", "text/plain");
    });
    if (options.port == 0) {
        impl->port = impl->svr.bind_to_any_port(options.host);
    } else {
        impl->port = impl->svr.bind_to_port(options.host, options.port) ? options.port : -1;
    }
    if (impl->port <= 0) {
        const std::string why = std::strerror(errno);
        lg()->error("MJPEG bind :{} failed: {}", options.port, why);
        if (error) *error = "MJPEG bind :" + std::to_string(options.port) + " failed: " + why;
        return nullptr;
    }
    impl->thread = std::thread([raw] {
        pthread_setname_np(pthread_self(), "preview-server");
        raw->svr.listen_after_bind();
    });
    // stop() is ignored until the server runs: wait for it so that an early stop cannot hang.
    for (int i = 0; i < 5000 && !impl->svr.is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    lg()->info("MJPEG preview at http://{}:{}/mjpeg", options.host, impl->port);
    return std::unique_ptr<MjpegServer>(new MjpegServer(std::move(impl)));
}

MjpegServer::MjpegServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

MjpegServer::~MjpegServer() { stop(); }

void MjpegServer::stop() {
    if (!impl_) return;
    impl_->stopping.store(true);
    impl_->svr.stop();
    if (impl_->thread.joinable()) impl_->thread.join();
}

std::uint16_t MjpegServer::port() const { return static_cast<std::uint16_t>(impl_->port); }

std::string MjpegServer::url() const {
    return "http://" + impl_->opts.host + ":" + std::to_string(impl_->port) + "/mjpeg?token=" + impl_->opts.token;
}

std::size_t MjpegServer::active_clients() const { return impl_->active.load(); }

}  // namespace korvalen::recorder::stream
