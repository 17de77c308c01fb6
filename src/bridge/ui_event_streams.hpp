// The UI server's event streams, GET /events: Server-Sent Events to every open stream (the event
// name is the SSE event field, the payload its data line as JSON). Streams are capped (beyond the
// cap the oldest closes), a stream whose reader falls too far behind is closed (the page
// reconnects), a comment line every 15 s keeps idle streams open, and sticky events reach the
// streams that open later too.
//
// Threads: `open` and `start_pings` run on the server's I/O thread; `send` and `keep_sticky` may
// be called from any thread (the push is posted to the I/O thread).
#pragma once

#include "http/server.hpp"

#include <asio/steady_timer.hpp>

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace korvalen::bridge {

// One event as SSE text; line breaks are taken out of the name and the payload (a name ends at
// the line, a JSON payload has no raw line breaks), so neither can forge another field.
std::string sse_event(std::string_view event, std::string_view payload_json);

class EventStreams {
public:
    // `headers`: the security headers every answer carries, each line ending in CRLF.
    EventStreams(http::Server& server, std::size_t max_streams, std::string headers);

    // Turns the connection into an event stream (after the access rules passed).
    void open(const std::shared_ptr<http::Connection>& c);
    // Sends one event to every open stream.
    void send(std::string_view event, std::string_view payload_json);
    // Keeps an event for the streams that open later.
    void keep_sticky(std::string_view event, std::string_view payload_json);
    // Starts the keep-alive comment, every 15 s until the server stops.
    void start_pings();

    std::size_t count() const { return count_.load(); }

private:
    void push(const std::shared_ptr<const std::string>& chunk);

    http::Server& server_;
    const std::size_t max_streams_;
    const std::string headers_;
    asio::steady_timer ping_timer_;
    std::atomic<std::size_t> count_{0};
    std::mutex sticky_mu_;
    std::vector<std::string> sticky_;  // guarded by sticky_mu_: SSE texts of the sticky events
};

}  // namespace korvalen::bridge
