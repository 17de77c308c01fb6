/*
 * Turns accepted connections into long-lived chunked responses and fans each event out to them.
 * `send` builds the chunk on the caller's thread and posts it to the server's thread, where `push`
 * hands the same shared buffer to each connection. Sticky texts have their own mutex, since other
 * threads may add one while `open` replays them.
 */
#include "bridge/ui_event_streams.hpp"

#include "util/log.hpp"

#include <fmt/format.h>

#include <chrono>

namespace korvalen::bridge {

namespace {

constexpr log::ModuleLogger<"korvalen::ui_server"> lg;

constexpr auto kStreamPing = std::chrono::seconds(15);
// An event stream whose reader has fallen this far behind is closed (the page reconnects).
constexpr std::size_t kStreamBacklog = 4u << 20;

}  // namespace

std::string sse_event(std::string_view event, std::string_view payload_json) {
    std::string name(event), payload(payload_json);
    std::erase_if(name, [](char c) { return c == '\n' || c == '\r'; });
    std::erase_if(payload, [](char c) { return c == '\n' || c == '\r'; });
    // The blank line ends the event: name "a\nb" with payload {} gives "event: ab", "data: {}" and
    // an empty line.
    return fmt::format("event: {}\ndata: {}\n\n", name, payload);
}

EventStreams::EventStreams(http::Server& server, std::size_t max_streams, std::string headers)
    : server_(server), max_streams_(max_streams), headers_(std::move(headers)), ping_timer_(server.io()) {}

// Event streams are capped: beyond the cap the oldest stream closes.
void EventStreams::open(const std::shared_ptr<http::Connection>& c) {
    std::size_t open = 0;
    for (const auto& other : server_.connections()) open += other->phase() == http::Connection::Phase::Stream;
    // `c` is not a stream yet, so with a cap of 16 and 16 open, one closes and `c` takes its
    // place.
    if (open >= max_streams_) {
        for (const auto& other : server_.connections()) {
            if (other->phase() == http::Connection::Phase::Stream) {
                lg()->warn("event stream limit reached: closing the oldest stream");
                // Our own reference keeps the connection alive while close() runs.
                auto keep = other;
                keep->close();
                break;
            }
        }
    }
    // Count and close handler are paired before the stream starts, so a close during the first
    // pushes is still counted down.
    count_++;
    c->on_close([this] { count_--; });
    std::string head =
        "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-store\r\n"
        "Transfer-Encoding: chunked\r\n";
    head += headers_;
    head += "\r\n";
    c->start_stream(std::move(head), kStreamBacklog);
    c->push(std::make_shared<const std::string>(http::chunked("retry: 1000\n: connected\n\n")));
    std::lock_guard lk(sticky_mu_);
    for (const auto& text : sticky_) c->push(std::make_shared<const std::string>(http::chunked(text)));
}

void EventStreams::send(std::string_view event, std::string_view payload_json) {
    auto chunk = std::make_shared<const std::string>(http::chunked(sse_event(event, payload_json)));
    server_.post([this, chunk] { push(chunk); });
}

void EventStreams::keep_sticky(std::string_view event, std::string_view payload_json) {
    std::lock_guard lk(sticky_mu_);
    sticky_.push_back(sse_event(event, payload_json));
}

void EventStreams::push(const std::shared_ptr<const std::string>& chunk) {
    auto all = server_.connections();
    for (const auto& c : all) c->push(chunk);
}

void EventStreams::start_pings() {
    ping_timer_.expires_after(kStreamPing);
    ping_timer_.async_wait([this](const std::error_code& ec) {
        // A cancelled wait arrives here with an error, which ends the chain of pings.
        if (ec) return;
        push(std::make_shared<const std::string>(http::chunked(": ping\n\n")));
        start_pings();
    });
}

}  // namespace korvalen::bridge
