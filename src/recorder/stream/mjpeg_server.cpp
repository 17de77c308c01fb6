/*
 * Serves a stream of JPEG images over HTTP, with the publisher and the server thread meeting only
 * in small per-client queues. A request that passes the checks in handle() gets a response head
 * that never states a length, then a queue of its own. publish_preview_jpeg() puts a shared
 * pointer to the same image into the queues; each accepted image runs a waker, which posts a task
 * to the server, and that task frames the image and pushes it to the connection. When the
 * connection closes, its queue is marked closed and the next publish removes it from the list.
 */
#include "recorder/stream/mjpeg_server.hpp"

#include "http/server.hpp"
#include "util/log.hpp"
#include "util/log_text.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>

#include <sys/random.h>
#include <sys/socket.h>

namespace korvalen::recorder::stream {

namespace {

auto lg() {
    static auto l = log::get("korvalen::recorder::stream");
    return l;
}

// Headers of every answer: nothing of the stream is kept or read as another type, and no page
// of another site may embed it.
constexpr const char* kCommonHeaders =
    "Cache-Control: no-cache, no-store\r\nX-Content-Type-Options: nosniff\r\nCross-Origin-Resource-Policy: "
    "same-site\r\n";
// Far more than two images: the stream drops images long before, this only ends a stream whose
// socket takes nothing at all.
constexpr std::size_t kMaxBacklog = 16u << 20;

}  // namespace

bool ClientQueue::offer(const Jpeg& img) {
    {
        // The waker is called with this lock held. close() clears it under the same lock, so a
        // waker is either finished or never called once close() returns.
        std::lock_guard lk(mu_);
        if (closed_ || images_.size() >= 2) return false;
        images_.push_back(img);
        if (wake_) wake_();
    }
    cv_.notify_one();
    return true;
}

void ClientQueue::set_waker(std::function<void()> wake) {
    std::lock_guard lk(mu_);
    wake_ = std::move(wake);
}

std::optional<Jpeg> ClientQueue::take(int timeout_ms) {
    std::unique_lock lk(mu_);
    // The predicate is tested before any waiting, so a timeout of 0 simply polls. After close()
    // the list stays empty and the result is nullopt.
    if (!cv_.wait_for(lk, std::chrono::milliseconds(timeout_ms), [&] { return !images_.empty(); })) return std::nullopt;
    Jpeg img = std::move(images_.front());
    images_.pop_front();
    return img;
}

void ClientQueue::close() {
    std::lock_guard lk(mu_);
    closed_ = true;
    images_.clear();
    // Also breaks an ownership cycle: the waker set in handle() holds a shared pointer to this
    // very queue, which would otherwise keep itself alive.
    wake_ = nullptr;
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
    // Lock order: the list's lock first, then a queue's. Wakers run under both, so a waker must
    // not call into the subscriber list or its own queue directly.
    std::lock_guard lk(subs.mu_);
    std::erase_if(subs.queues_, [&](const std::shared_ptr<ClientQueue>& q) {
        // A queue that closes between this test and the offer refuses the image and is removed at
        // the next publish.
        if (q->closed()) return true;
        (void)q->offer(img);  // full: this client misses this image
        return false;
    });
}

// The length covers the image bytes alone, not the line break that handle() appends after them.
std::string mjpeg_part_head(std::size_t len) {
    return "--frame\r\nContent-Type: image/jpeg\r\nContent-Length: " + std::to_string(len) + "\r\n\r\n";
}

std::string random_token() {
    unsigned char bytes[16];
    std::size_t got = 0;
    while (got < sizeof bytes) {
        // getrandom may return fewer bytes than asked, or -1 when a signal interrupts it. Only
        // positive counts advance `got`, so the next round asks for just the rest.
        const ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
        if (n > 0) got += static_cast<std::size_t>(n);
    }
    static const char* hex = "0123456789abcdef";
    std::string out;
    for (unsigned char b : bytes) {
        // High half first, so the byte 0xA7 becomes "a7" and 16 bytes give 32 digits.
        out += hex[b >> 4];
        out += hex[b & 15];
    }
    return out;
}

namespace {

// The loopback server core's limits for a stream of a few clients on this machine.
http::Limits stream_limits() {
    http::Limits l;
    l.head_timeout = std::chrono::seconds(5);
    l.body_timeout = std::chrono::seconds(5);
    l.write_stall = std::chrono::seconds(10);
    // Counts connections, not streams: handle() limits the streams separately by max_clients.
    l.max_connections = 32;
    l.max_per_client = 32;
    l.max_head_bytes = 8 * 1024;
    return l;
}

}  // namespace

struct MjpegServer::Impl {
    using Conn = std::shared_ptr<http::Connection>;

    MjpegServerOptions opts;
    std::shared_ptr<PreviewSubscribers> subs;
    std::atomic<std::size_t> active{0};
    // Declared last so that it is destroyed first: its handler uses the three members above
    // through `this`. That captured pointer is also why an Impl must stay at one address.
    http::Server server;

    Impl(MjpegServerOptions o, std::shared_ptr<PreviewSubscribers> s)
        : opts(std::move(o)),
          subs(std::move(s)),
          server(http::ServerOptions{"MJPEG preview", "preview-server", stream_limits(), kCommonHeaders,
                                     [this](const Conn& c) { handle(c); }, false}) {}

    bool host_ok(const http::Request& req) const {
        const std::string* host = req.header("host");
        // The port really bound, which differs from opts.port when that is 0. The comparison is
        // exact, so a Host header without the port is refused.
        const std::string p = std::to_string(server.port());
        return host && (*host == opts.host + ":" + p || *host == "localhost:" + p || *host == "127.0.0.1:" + p);
    }

    bool origin_ok(const http::Request& req) const {
        const std::string* origin = req.header("origin");
        // A request without an Origin header passes here and is left to the token check.
        return !origin || std::find(opts.allowed_origins.begin(), opts.allowed_origins.end(), *origin) !=
                              opts.allowed_origins.end();
    }

    bool token_ok(const http::Request& req) const {
        if (opts.token.empty()) return false;
        std::string given = http::query_value(req.query, "token");
        // The header counts only when the query has no token or an empty one. A wrong token in the
        // query is refused even if the header holds the right one.
        if (given.empty()) {
            if (const std::string* auth = req.header("authorization"); auth && auth->starts_with("Bearer ")) {
                given = auth->substr(7);
            }
        }
        return http::equal_constant_time(given, opts.token);
    }

    void handle(const Conn& c) {
        const http::Request& req = c->request();
        // The order of the checks matters: the client limit comes after the token, so a caller
        // without a token gets 403 and never learns whether the streams are all taken.
        if (req.path != "/mjpeg") return c->refuse(404, "not found");
        if (req.method != "GET") return c->refuse(405, "only GET");
        if (!host_ok(req)) {
            const std::string* host = req.header("host");
            return c->refuse(403, fmt::format("foreign host '{}'", util::log_safe(host ? *host : "", 64)));
        }
        if (!origin_ok(req)) {
            // The dereference relies on origin_ok(), which fails only when the header is present.
            // A missing Host header does fail host_ok(), hence the null test above.
            return c->refuse(403, fmt::format("foreign origin '{}'", util::log_safe(*req.header("origin"), 64)));
        }
        if (!token_ok(req)) return c->refuse(403, "no valid access token");
        if (active.load() >= opts.max_clients) return c->refuse(503, "too many preview clients");
        // Paired with the decrement in the on_close handler below. Any new early return between
        // the two would use up a client slot for good.
        ++active;
        std::string head = "HTTP/1.1 200 OK\r\nContent-Type: multipart/x-mixed-replace; boundary=frame\r\n";
        head += kCommonHeaders;
        // The page reads the stream with fetch from its own origin (the UI server's port): an
        // allowed origin that passed the token check may read this answer, nobody else.
        if (const std::string* origin = req.header("origin")) {
            head += "Access-Control-Allow-Origin: " + *origin + "\r\nVary: Origin\r\n";
        }
        head += "Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n";
        c->start_stream(std::move(head), kMaxBacklog);
        auto queue = subs->subscribe();
        // Weak, because the connection's close handler holds the queue and the queue holds the
        // waker: a strong pointer would close that circle.
        std::weak_ptr<http::Connection> weak = c;
        // Runs on the publisher's thread with the queue locked. Calling take() here directly would
        // lock the same mutex twice, so the work is posted. An image accepted before the waker is
        // set waits for the next wake, whose task empties the whole queue.
        queue->set_waker([this, weak, queue] {
            server.post([weak, queue] {
                auto conn = weak.lock();
                if (!conn) return;
                // Images are taken even when the connection has two pieces waiting; `continue`
                // then discards them, so the queue keeps room for newer ones. A second task may
                // find nothing left and end at once.
                while (auto img = queue->take(0)) {
                    // At most two images wait for a client; a slow one misses the rest.
                    if (conn->queued() >= 2) continue;
                    std::string part = mjpeg_part_head((*img)->size());
                    part.append(reinterpret_cast<const char*>((*img)->data()), (*img)->size());
                    part += "\r\n";
                    // The whole part travels as one chunk. For an image of 50000 bytes that is a
                    // head of 60 bytes, the image and 2 bytes of line break: 50062 bytes.
                    conn->push(std::make_shared<const std::string>(http::chunked(part)));
                }
            });
        });
        c->on_close([this, queue] {
            queue->close();
            --active;
        });
    }
};

core::Result<std::unique_ptr<MjpegServer>> MjpegServer::start(const MjpegServerOptions& options,
                                                              std::shared_ptr<PreviewSubscribers> subscribers) {
    auto impl = std::make_unique<Impl>(options, std::move(subscribers));
    if (auto bound = impl->server.listen(options.host, options.port); !bound) {
        lg()->error("MJPEG bind :{} failed: {}", options.port, bound.error().message);
        return core::Error{bound.error().code,
                           "MJPEG bind :" + std::to_string(options.port) + " failed: " + bound.error().message};
    }
    impl->server.start();
    lg()->info("MJPEG preview at http://{}:{}/mjpeg", options.host, impl->server.port());
    // The constructor is private, so make_unique cannot be used here.
    return std::unique_ptr<MjpegServer>(new MjpegServer(std::move(impl)));
}

MjpegServer::MjpegServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

MjpegServer::~MjpegServer() { stop(); }

void MjpegServer::stop() {
    // The argument is the zero-length chunk that ends a chunked body, so a client sees a finished
    // answer and not a broken one. The destructor calls stop() again after an explicit stop, so
    // the server must accept a second call.
    if (impl_) impl_->server.stop("0\r\n\r\n");
}

std::uint16_t MjpegServer::port() const { return impl_->server.port(); }

// Holds the token, which start() leaves out of its log line. The token is inserted as it is; the
// digits from random_token() need no escaping.
std::string MjpegServer::url() const {
    return "http://" + impl_->opts.host + ":" + std::to_string(impl_->server.port()) +
           "/mjpeg?token=" + impl_->opts.token;
}

std::size_t MjpegServer::active_clients() const { return impl_->active.load(); }

}  // namespace korvalen::recorder::stream
