/*
 * Serves HTTP/1.1 on a thread of its own, using Asio. listen() binds the port and start() launches
 * the thread; an accepted socket within the caps becomes a Connection that connections_ keeps
 * alive. A request passes through read_head(), on_head(), the on_request handler, send() and
 * after_write(), which returns to read_head() on a kept connection; start_stream() leaves this
 * cycle for chunks fed by push(). One deadline_ per connection guards whichever step is waiting
 * for the client. Connection state has no lock, so other threads enter through post() or
 * answer_later().
 */
#include "http/server.hpp"

#include "util/log.hpp"
#include "util/log_text.hpp"
#include "util/thread.hpp"

#include <pthread.h>
#include <unistd.h>

#include <fmt/format.h>
#include <asio/buffers_iterator.hpp>
#include <asio/read.hpp>
#include <asio/read_until.hpp>
#include <asio/write.hpp>

#include <algorithm>
#include <atomic>
#include <thread>

namespace korvalen::http {

using asio::ip::tcp;

namespace {

auto lg() {
    static auto l = log::get("korvalen::http");
    return l;
}

constexpr std::size_t kFileChunk = 64 * 1024;

}  // namespace

std::string_view reason(int status) {
    switch (status) {
        case 200:
            return "OK";
        case 206:
            return "Partial Content";
        case 303:
            return "See Other";
        case 400:
            return "Bad Request";
        case 401:
            return "Unauthorized";
        case 403:
            return "Forbidden";
        case 404:
            return "Not Found";
        case 405:
            return "Method Not Allowed";
        case 408:
            return "Request Timeout";
        case 411:
            return "Length Required";
        case 413:
            return "Content Too Large";
        case 416:
            return "Range Not Satisfiable";
        case 421:
            return "Misdirected Request";
        case 431:
            return "Request Header Fields Too Large";
        case 500:
            return "Internal Server Error";
        case 501:
            return "Not Implemented";
        case 503:
            return "Service Unavailable";
        default:
            return "Unknown";
    }
}

// One piece of a chunked body, with its size in hex: 26 bytes start with "1a". Empty data gives
// "0\r\n\r\n", which ends the body, so it must not be used for an empty piece in mid-stream.
std::string chunked(std::string_view data) { return fmt::format("{:x}\r\n{}\r\n", data.size(), data); }

// ---- Connection -----------------------------------------------------------------------------

Connection::Connection(Server& server, tcp::socket socket, std::uint64_t serial)
    : s_(server),
      socket_(std::move(socket)),
      deadline_(server.io_),
      head_buf_(server.options_.limits.max_head_bytes),
      serial_(serial) {
    std::error_code ec;
    peer_ = socket_.remote_endpoint(ec).address();
}

Connection::~Connection() { release_file(); }

// Ends the connection once; later calls return at once. closed_ is set first, so an on_close_
// callback or a pending handler finds the connection already closed, and the callback runs last,
// after the server has let go of it.
void Connection::close() {
    if (closed_) return;
    // remove() drops the server's reference, which may be the last one, and members are still used
    // after it.
    auto keep = shared_from_this();
    closed_ = true;
    std::error_code ec;
    deadline_.cancel();
    socket_.shutdown(tcp::socket::shutdown_both, ec);
    socket_.close(ec);
    release_file();
    s_.remove(this);
    if (auto fn = std::move(on_close_)) fn();
}

// Replaces the running deadline: expires_after() cancels the earlier wait, whose handler then sees
// an error and returns. The text behind what is not copied, so pass a literal, as the callers here
// do.
void Connection::arm(std::chrono::milliseconds after, std::string_view what) {
    deadline_.expires_after(after);
    deadline_.async_wait([self = shared_from_this(), what](const std::error_code& ec) {
        if (ec || self->closed_) return;
        // A kept connection that sent nothing more is closed without a log line; only a head that
        // had begun counts as refused.
        if (self->phase_ == Phase::Head && self->head_buf_.size() > 0) {
            self->s_.log_refusal("-", "-", fmt::format("{} not received in time", what));
        }
        self->close();
    });
}

// Also starts each further request on a kept connection. Bytes of it that arrived with the
// previous one are still in head_buf_ and are searched before the socket is read.
void Connection::read_head() {
    phase_ = Phase::Head;
    arm(s_.options_.limits.head_timeout, "request head");
    asio::async_read_until(
        socket_, head_buf_, "\r\n\r\n",
        [self = shared_from_this()](const std::error_code& ec, std::size_t n) { self->on_head(ec, n); });
}

void Connection::on_head(const std::error_code& ec, std::size_t n) {
    if (closed_) return;
    if (ec == asio::error::not_found) {  // the buffer filled up before the head ended
        s_.log_refusal("-", "-", "request head too large");
        Response r;
        r.set(431, "request head too large");
        r.close = true;
        return send(std::move(r));
    }
    if (ec) return close();
    std::string head(asio::buffers_begin(head_buf_.data()), asio::buffers_begin(head_buf_.data()) + n);
    head_buf_.consume(n);
    auto parsed = parse_request_head(head);
    if (!parsed) {
        s_.log_refusal("-", head.substr(0, head.find('\r')), "malformed request");
        Response r;
        r.set(400, "malformed request");
        r.close = true;
        return send(std::move(r));
    }
    req_ = std::move(*parsed);
    // A body is read only where the handler asks for it; one left unread ends the connection
    // with the answer, so its bytes are never taken for the next request.
    close_after_ = !req_.keep_alive || req_.content_length > 0;
    // Content-Length does not describe such a body, so its end would be unknown; the connection
    // has to close after the answer.
    if (req_.header("transfer-encoding")) {
        Response r;
        s_.log_refusal(req_.method, req_.target, "chunked request bodies are not accepted");
        r.set(501, "chunked request bodies are not accepted");
        r.close = true;
        return send(std::move(r));
    }
    if (s_.options_.on_request)
        s_.options_.on_request(shared_from_this());
    else
        refuse(404, "not found");
}

void Connection::refuse(int status, std::string_view why) {
    s_.log_refusal(req_.method, req_.target, why);
    Response r;
    r.set(status, std::string(why));
    send(std::move(r));
}

// Takes the part of the body that came with the head from head_buf_ and reads the rest from the
// socket: with a length of 10 and 4 bytes buffered, 6 are read. When nothing is left to read, done
// runs before this method returns.
void Connection::read_body(std::function<void(std::string)> done) {
    const std::size_t want = static_cast<std::size_t>(req_.content_length);
    const std::size_t have = std::min(want, head_buf_.size());
    body_.assign(asio::buffers_begin(head_buf_.data()), asio::buffers_begin(head_buf_.data()) + have);
    head_buf_.consume(have);
    // Once read whole, the connection may serve the next request.
    auto finish = [this, done = std::move(done)]() mutable {
        close_after_ = !req_.keep_alive;
        done(std::move(body_));
    };
    if (have == want) return finish();
    phase_ = Phase::Body;
    body_.resize(want);
    arm(s_.options_.limits.body_timeout, "request body");
    asio::async_read(
        socket_, asio::buffer(body_.data() + have, want - have),
        [self = shared_from_this(), finish = std::move(finish)](const std::error_code& ec, std::size_t) mutable {
            if (self->closed_) return;
            if (ec) return self->close();
            self->deadline_.cancel();
            finish();
        });
}

// For a handler that answers later: the head deadline would otherwise keep running and close the
// connection, and in Phase::Head make_room() could pick it.
void Connection::set_busy() {
    phase_ = Phase::Busy;
    deadline_.cancel();
}

// Only queues the work, so another thread can hand over an answer; send() then runs on the
// server's thread.
void Connection::answer_later(Response r) {
    asio::post(s_.io_, [self = shared_from_this(), r = std::move(r)]() mutable { self->send(std::move(r)); });
}

// Takes ownership of r.fd: it is closed here for a closed connection or a HEAD request, and
// otherwise by release_file().
void Connection::send(Response r) {
    if (closed_) {
        if (r.fd >= 0) ::close(r.fd);
        return;
    }
    phase_ = Phase::Writing;
    close_after_ = close_after_ || r.close;
    const std::uint64_t length = r.fd >= 0 ? r.length : r.body.size();
    std::string out = fmt::format("HTTP/1.1 {} {}\r\n", r.status, reason(r.status));
    for (const auto& [k, v] : r.headers) out += fmt::format("{}: {}\r\n", k, v);
    out += s_.options_.common_headers;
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
    // Each file piece sets this deadline anew in after_write(), so it limits one write and not a
    // whole download.
    arm(s_.options_.limits.write_stall, "answer write");
    asio::async_write(socket_, asio::buffer(out_),
                      [self = shared_from_this()](const std::error_code& ec, std::size_t) { self->after_write(ec); });
}

// Called after the head and after each file piece, and goes on until file_left_ is 0. A file of
// 150,000 bytes goes out as 65,536, 65,536 and 18,928 when each pread() is filled.
void Connection::after_write(const std::error_code& ec) {
    if (closed_) return;
    if (ec) return close();
    if (file_fd_ >= 0 && file_left_ > 0) {
        out_.resize(static_cast<std::size_t>(std::min<std::uint64_t>(kFileChunk, file_left_)));
        ssize_t n = ::pread(file_fd_, out_.data(), out_.size(), static_cast<off_t>(file_offset_));
        if (n <= 0) return close();  // the file shrank: the announced length cannot be met
        out_.resize(static_cast<std::size_t>(n));
        file_offset_ += static_cast<std::uint64_t>(n);
        file_left_ -= static_cast<std::uint64_t>(n);
        arm(s_.options_.limits.write_stall, "answer write");
        asio::async_write(socket_, asio::buffer(out_),
                          [self = shared_from_this()](const std::error_code& e, std::size_t) { self->after_write(e); });
        return;
    }
    release_file();
    if (close_after_) return close();
    // send() looks at req_.method for HEAD, and a malformed next head is answered before a new
    // request is stored.
    req_ = {};
    read_head();
}

void Connection::release_file() {
    if (file_fd_ >= 0) ::close(file_fd_);
    file_fd_ = -1;
    file_left_ = 0;
}

// The head goes out exactly as given, without the headers send() adds. write_stream() never goes
// back to read_head(), so the stream lasts until the connection closes.
void Connection::start_stream(std::string head, std::size_t max_backlog) {
    phase_ = Phase::Stream;
    deadline_.cancel();
    max_backlog_ = max_backlog;
    stream_queue_.push_back(std::make_shared<const std::string>(std::move(head)));
    write_stream();
    watch_stream_close();
}

void Connection::push(std::shared_ptr<const std::string> chunk) {
    if (closed_ || phase_ != Phase::Stream) return;
    backlog_ += chunk->size();
    // backlog_ counts the chunk being written as well as those waiting. With a limit of 1000 and
    // 900 outstanding, a chunk of 101 closes the stream, so a slow reader cannot make the queue
    // grow without end.
    if (backlog_ > max_backlog_) {
        lg()->warn("{}: stream closed: its reader fell {} bytes behind", s_.options_.name, backlog_);
        return close();
    }
    stream_queue_.push_back(std::move(chunk));
    if (!stream_writing_) write_stream();
}

// The stream needs no input, but a pending read is how a client's departure is noticed while
// nothing is being written. Received bytes are dropped.
void Connection::watch_stream_close() {
    socket_.async_read_some(asio::buffer(sink_), [self = shared_from_this()](const std::error_code& ec, std::size_t) {
        if (self->closed_) return;
        if (ec) return self->close();
        self->watch_stream_close();
    });
}

// Writes one chunk at a time and calls itself until the queue is empty, since two async_write
// calls on one socket could mix their bytes. stream_writing_ tells push() whether this loop is
// running.
void Connection::write_stream() {
    if (stream_queue_.empty() || closed_) {
        stream_writing_ = false;
        return;
    }
    stream_writing_ = true;
    auto chunk = stream_queue_.front();
    arm(s_.options_.limits.write_stall, "stream write");
    asio::async_write(socket_, asio::buffer(*chunk),
                      [self = shared_from_this(), chunk](const std::error_code& ec, std::size_t) {
                          if (self->closed_) return;
                          if (ec) return self->close();
                          self->deadline_.cancel();
                          // The head queued by start_stream() was never added to backlog_, so the
                          // cap keeps the unsigned count from wrapping below zero.
                          self->backlog_ -= std::min(self->backlog_, chunk->size());
                          self->stream_queue_.pop_front();
                          self->write_stream();
                      });
}

void Connection::end_stream(std::string_view last) {
    if (closed_) return;
    std::error_code ec;
    if (!last.empty()) {
        // Non-blocking, so a reader with a full socket buffer cannot hold up the thread; it may
        // then miss some or all of the last text.
        socket_.non_blocking(true, ec);
        asio::write(socket_, asio::buffer(last), ec);
    }
    close();
}

// ---- Server ---------------------------------------------------------------------------------

struct Server::Impl {
    explicit Impl(asio::io_context& io) : acceptor(io), summary_timer(io), accept_retry(io) {}
    tcp::acceptor acceptor;
    asio::steady_timer summary_timer;
    asio::steady_timer accept_retry;
    std::thread thread;
    std::atomic<bool> started{false};
    std::atomic<bool> stopped{false};
    util::LogRateLimit refusal_limit;
};

Server::Server(ServerOptions options) : options_(std::move(options)), impl_(std::make_unique<Impl>(io_)) {}

Server::~Server() { stop(); }

core::Result<void> Server::listen(const std::string& host, std::uint16_t port) {
    auto& acc = impl_->acceptor;
    std::error_code ec;
    const auto address = asio::ip::make_address(host, ec);
    if (ec) return core::Error{core::Errc::Invalid, "bad address " + host + ": " + ec.message()};
    if (acc.is_open()) acc.close(ec);
    acc.open(address.is_v6() ? tcp::v6() : tcp::v4(), ec);
    if (ec) return core::Error{core::Errc::Unavailable, ec.message()};
    // SO_REUSEADDR only: another listener of this user must not share the port.
    acc.set_option(tcp::acceptor::reuse_address(true), ec);
    acc.bind(tcp::endpoint(address, port), ec);
    if (!ec) acc.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
        std::error_code ignored;
        acc.close(ignored);
        const bool taken = ec == asio::error::address_in_use || ec == asio::error::access_denied;
        return core::Error{taken ? core::Errc::Busy : core::Errc::Unavailable, ec.message()};
    }
    // Read back from the socket, since port 0 asks the system to pick one.
    port_ = acc.local_endpoint(ec).port();
    return {};
}

// Needs a successful listen() first. The accept and the timer are queued before the thread starts,
// as io_.run() would return at once with no work.
void Server::start() {
    if (impl_->started.exchange(true)) return;
    accept();
    summarise_refusals();
    impl_->thread = util::start_thread(options_.thread_name, [this] { io_.run(); });
}

bool Server::running() const { return impl_->started && !impl_->stopped; }

// Closes everything on the server's thread, where the sockets and timers are used, then joins that
// thread, so it must not be called from it. Streams get stream_end as their last bytes; other
// connections are cut off even in mid-answer.
void Server::stop(std::string_view stream_end) {
    if (impl_->stopped.exchange(true)) return;
    if (impl_->thread.joinable()) {
        asio::post(io_, [this, end = std::string(stream_end)] {
            std::error_code ec;
            impl_->acceptor.close(ec);
            impl_->summary_timer.cancel();
            impl_->accept_retry.cancel();
            // A copy, because each close() removes its entry from connections_ during the loop.
            auto all = connections_;
            for (const auto& c : all) {
                if (c->phase() == Connection::Phase::Stream)
                    c->end_stream(end);
                else
                    c->close();
            }
            io_.stop();
        });
        impl_->thread.join();
    } else {
        std::error_code ec;
        impl_->acceptor.close(ec);
    }
    connections_.clear();
}

void Server::post(std::function<void()> fn) { asio::post(io_, std::move(fn)); }

void Server::log_refusal(std::string_view method, std::string_view target, std::string_view why) {
    // Queries can carry a token, so "/a?token=x" is logged as "/a" unless log_queries is set.
    if (!options_.log_queries) target = target.substr(0, target.find('?'));
    if (auto held = impl_->refusal_limit.admit()) {
        if (*held) {
            lg()->warn("{}: refused {} {}: {} ({} more refused in the last second)", options_.name,
                       util::log_safe(method, 16), util::log_safe(target), why, *held);
        } else {
            lg()->warn("{}: refused {} {}: {}", options_.name, util::log_safe(method, 16), util::log_safe(target), why);
        }
    }
}

// Without this timer, refusals held back at the end of a burst would stay unreported until another
// one was logged. It sets itself again each second until stop() cancels it.
void Server::summarise_refusals() {
    impl_->summary_timer.expires_after(std::chrono::seconds(1));
    impl_->summary_timer.async_wait([this](const std::error_code& ec) {
        if (ec) return;
        if (std::size_t held = impl_->refusal_limit.take_held_back()) {
            lg()->warn("{}: refused {} more request(s) in the last second", options_.name, held);
        }
        summarise_refusals();
    });
}

void Server::remove(const Connection* c) {
    std::erase_if(connections_, [c](const auto& p) { return p.get() == c; });
}

// At the caps, the oldest connection still waiting for its request head makes room; a request
// in progress or a stream is never ended for a newcomer.
void Server::make_room(const asio::ip::address& peer) {
    const auto& lim = options_.limits;
    auto over = [&] {
        std::size_t same = 0;
        for (const auto& c : connections_) same += c->peer() == peer;
        return connections_.size() >= lim.max_connections || same >= lim.max_per_client;
    };
    while (over()) {
        std::shared_ptr<Connection> oldest;
        for (const auto& c : connections_) {
            if (c->phase() != Connection::Phase::Head) continue;
            // Below the total cap the client's own cap is the cause, so only its own connections
            // help; at the total cap any client's will do.
            if (connections_.size() < lim.max_connections && c->peer() != peer) continue;
            if (!oldest || c->serial() < oldest->serial()) oldest = c;
        }
        if (!oldest) return;
        oldest->close();
    }
}

void Server::accept() {
    impl_->acceptor.async_accept([this](const std::error_code& ec, tcp::socket socket) {
        if (impl_->stopped) return;
        if (!ec) {
            std::error_code e2;
            const auto peer = socket.remote_endpoint(e2).address();
            if (!e2) {
                make_room(peer);
                const auto& lim = options_.limits;
                std::size_t same = 0;
                for (const auto& c : connections_) same += c->peer() == peer;
                // Checked again because make_room() gives up when no connection is waiting for its
                // head.
                if (connections_.size() >= lim.max_connections || same >= lim.max_per_client) {
                    log_refusal("-", "-", "connection limit reached");
                    socket.close(e2);
                } else {
                    auto c = std::make_shared<Connection>(*this, std::move(socket), next_serial_++);
                    connections_.push_back(c);
                    c->start();
                }
            }
            accept();
            return;
        }
        // The acceptor was closed, as stop() does, so there is nothing to retry.
        if (ec == asio::error::operation_aborted) return;
        if (ec == asio::error::no_descriptors) {
            lg()->warn("{}: out of file descriptors; closing waiting connections", options_.name);
            auto all = connections_;
            for (const auto& c : all)
                if (c->phase() == Connection::Phase::Head) c->close();
        }
        // A failing accept is tried again a little later, never in a busy loop.
        impl_->accept_retry.expires_after(std::chrono::milliseconds(50));
        impl_->accept_retry.async_wait([this](const std::error_code& e) {
            if (!e && !impl_->stopped) accept();
        });
    });
}

}  // namespace korvalen::http
