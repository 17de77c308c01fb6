// The core of an HTTP/1.1 server on the loopback interface, for ports every local process can
// reach and so for clients that may be slow, careless or hostile. The UI server and the live
// preview's stream are built on it; each decides what a request gets (`on_request`), the core
// keeps the connections in order:
//  - event-driven: one thread does all socket work without blocking, so a slow or stalled
//    client costs a socket, never a thread; work that takes a while is handed elsewhere
//    (`Connection::set_busy`) and its answer comes back (`Connection::answer_later`);
//  - a request head must arrive within `head_timeout` (at most `max_head_bytes`), a body within
//    `body_timeout`; an idle keep-alive connection closes after `head_timeout`; an answer or a
//    stream whose reader takes nothing for `write_stall` is closed;
//  - connections are capped per client address and in total; at the cap the oldest connection
//    still waiting for its request head makes room, so a flood of slow clients cannot lock
//    anyone out; a request body is read only where the handler asks for it (a connection whose
//    request carried a body it did not read ends with the answer);
//  - chunked request bodies are refused (501); malformed heads get 400, too large ones 431;
//  - refusals are logged at most once a second (the rest counted and summed up a second later),
//    with everything that came from the client escaped and cut (`util::log_safe`).
//
//   http::Server server({.name = "MJPEG preview", .thread_name = "preview-server",
//                        .on_request = [](const auto& c) { c->refuse(404, "not found"); }});
//   if (auto bound = server.listen("127.0.0.1", 9788); !bound) fail(bound.error().message);
//   server.start();
//   ...
//   server.stop();  // ends the streams, closes every connection, joins the thread
//
// Threads: the server's one I/O thread runs `on_request` and every member of Connection but
// `answer_later`, `post` and `log_refusal`, which any thread may call.
#pragma once

#include "core/error.hpp"
#include "http/limits.hpp"
#include "http/request.hpp"

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <asio/streambuf.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace korvalen::http {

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

// The reason phrase of a status code ("Not Found").
std::string_view reason(int status);

// `data` as one chunk of a chunked answer body.
std::string chunked(std::string_view data);

class Server;

class Connection : public std::enable_shared_from_this<Connection> {
public:
    enum class Phase { Head, Body, Busy, Writing, Stream };

    const Request& request() const { return req_; }
    Phase phase() const { return phase_; }
    bool closed() const { return closed_; }
    const asio::ip::address& peer() const { return peer_; }
    std::uint64_t serial() const { return serial_; }
    Server& server() { return s_; }

    // Answers; afterwards the connection reads its next request, or ends (Connection: close,
    // HTTP/1.0, an unread request body, `r.close`).
    void send(Response r);
    // Logs the refusal (rate-limited) and answers `status` with `why` as its text.
    void refuse(int status, std::string_view why);
    // Reads the request's body (`Content-Length` bytes, the part that came with the head first)
    // within the body time-out, then calls `done` with it on the I/O thread.
    void read_body(std::function<void(std::string)> done);
    // The answer will come from elsewhere: no time-out runs meanwhile.
    void set_busy();
    // From any thread: sends `r` on the I/O thread (dropped if the connection has gone).
    void answer_later(Response r);

    // Turns the connection into an endless answer: `head` (the complete response head, which
    // should say "Connection: close" or use chunked coding) is written first, then each pushed
    // chunk in order. A reader that falls more than `max_backlog` bytes behind is closed; a
    // reader that goes away is noticed at once.
    void start_stream(std::string head, std::size_t max_backlog);
    void push(std::shared_ptr<const std::string> chunk);
    // Chunks pushed but not yet written.
    std::size_t queued() const { return stream_queue_.size(); }
    // Writes `last` without waiting (an end marker) and closes.
    void end_stream(std::string_view last);
    // Called once when the connection closes (on the I/O thread).
    void on_close(std::function<void()> fn) { on_close_ = std::move(fn); }
    void close();

    Connection(Server& server, asio::ip::tcp::socket socket, std::uint64_t serial);
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

private:
    friend class Server;
    void start() { read_head(); }
    void arm(std::chrono::milliseconds after, std::string_view what);
    void read_head();
    void on_head(const std::error_code& ec, std::size_t n);
    void after_write(const std::error_code& ec);
    void release_file();
    void write_stream();
    void watch_stream_close();

    Server& s_;
    asio::ip::tcp::socket socket_;
    asio::steady_timer deadline_;
    asio::streambuf head_buf_;
    std::uint64_t serial_;
    asio::ip::address peer_;
    Phase phase_ = Phase::Head;
    bool closed_ = false;
    bool close_after_ = false;
    bool body_read_ = false;
    Request req_;
    std::string body_;
    std::string out_;
    int file_fd_ = -1;
    std::uint64_t file_offset_ = 0;
    std::uint64_t file_left_ = 0;
    std::deque<std::shared_ptr<const std::string>> stream_queue_;
    std::size_t backlog_ = 0;
    std::size_t max_backlog_ = 0;
    bool stream_writing_ = false;
    char sink_[512];
    std::function<void()> on_close_;
};

struct ServerOptions {
    std::string name;         // in log lines: "UI server", "MJPEG preview"
    std::string thread_name;  // of the I/O thread (15 characters at most)
    Limits limits{};
    // Header lines ("Name: value\r\n") that every answer carries, streams' heads excepted.
    std::string common_headers;
    // A request whose head has arrived (access rules and routing are the handler's).
    std::function<void(const std::shared_ptr<Connection>&)> on_request;
    // Whether refusal log lines show a target's query (false where it may carry a token).
    bool log_queries = true;
};

class Server {
public:
    explicit Server(ServerOptions options);
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Binds `host`:`port` (0: a free port). Fails with the system's reason: Busy when the port
    // is taken ("Address already in use"), Invalid for an address that is none, else
    // Unavailable.
    core::Result<void> listen(const std::string& host, std::uint16_t port);
    // Starts accepting and the I/O thread. After a successful `listen` only.
    void start();
    // Ends the streams (`stream_end` is written to each), closes every connection, stops
    // listening and joins the I/O thread. Idempotent.
    void stop(std::string_view stream_end = {});

    std::uint16_t port() const { return port_; }
    bool running() const;
    const ServerOptions& options() const { return options_; }
    asio::io_context& io() { return io_; }
    // Runs `fn` on the I/O thread.
    void post(std::function<void()> fn);
    // The open connections, oldest first (I/O thread only).
    const std::vector<std::shared_ptr<Connection>>& connections() const { return connections_; }

    // Logs a refused request: the first in a second as it is, the rest of that second counted.
    // `method` and `target` are escaped here (the query left out unless `log_queries`); `why`
    // must already be safe to log.
    void log_refusal(std::string_view method, std::string_view target, std::string_view why);

private:
    friend class Connection;
    struct Impl;
    void accept();
    void make_room(const asio::ip::address& peer);
    void remove(const Connection* c);
    void summarise_refusals();

    ServerOptions options_;
    asio::io_context io_;
    std::unique_ptr<Impl> impl_;
    std::vector<std::shared_ptr<Connection>> connections_;  // I/O thread only
    std::uint64_t next_serial_ = 0;                         // I/O thread only
    std::uint16_t port_ = 0;
};

}  // namespace korvalen::http
