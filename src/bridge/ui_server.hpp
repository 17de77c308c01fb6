// The UI server: the page's only way in. It listens on 127.0.0.1 on a free port and
//  - serves the embedded front end (GET /, /assets/...; unknown paths fall back to the page),
//  - serves local files to the page under GET /asset/<percent-encoded absolute path>, with
//    HTTP Range (seekable video), only from the folders added with `allow_folder`,
//  - runs commands: POST /ipc/<command> with a JSON object of arguments answers 200 and the
//    JSON result, 400 and the error (JSON, usually a text) or 404 for an unknown command,
//  - pushes events to every open GET /events stream (Server-Sent Events; the event name is the
//    SSE event field, the payload its data line as JSON).
//
// Access rules, checked before any route:
//  - every request carries the session cookie, which only `launch_url` hands out: its first
//    request sets the cookie (HttpOnly, SameSite=Strict) and redirects to "/"; the launch token
//    is good once;
//  - the Host header is exactly 127.0.0.1:<port> (no other name, so DNS rebinding fails);
//  - an Origin header, when present, is exactly http://127.0.0.1:<port>;
//  - every answer carries a strict Content-Security-Policy and no CORS header.
//
// Threads: the server runs on its own listener thread and a pool of request threads; `emit`
// and `allow_folder` may be called from any thread. `stop` ends the event streams and joins.
#pragma once

#include "core/event_sink.hpp"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace korvalen::commands {
class CommandRegistry;
}

namespace korvalen::bridge {

class AssetTable;

class UiServer final : public core::EventSink {
public:
    struct Options {
        const AssetTable* assets = nullptr;                   // required, outlives the server
        const commands::CommandRegistry* registry = nullptr;  // required, outlives the server
    };

    explicit UiServer(Options options);
    ~UiServer() override;
    UiServer(const UiServer&) = delete;
    UiServer& operator=(const UiServer&) = delete;

    // Binds 127.0.0.1 on `preferred_port` when it is free (the port of the last run, so the
    // page's origin and its local storage stay the same), else on a free port, and starts
    // serving. False when no port could be bound.
    bool start(std::uint16_t preferred_port = 0);
    // Ends the event streams, stops listening and joins the server threads. Idempotent.
    void stop();

    std::uint16_t port() const;
    std::string origin() const;      // "http://127.0.0.1:<port>"
    std::string launch_url() const;  // the one-time log-in address for the window (or a test)

    // Lets the page load files in `folder` and below. The folder is resolved (symlinks,
    // "..") at every request, so a folder created later works; "/" is never added.
    void allow_folder(const std::filesystem::path& folder);

    // Sends an event to every open event stream; streams that open later do not get it.
    void emit(std::string_view event, std::string payload_json) override;

    // Number of open event streams (for tests and the shutdown log line).
    std::size_t event_streams() const;

    // The Content-Security-Policy sent with every answer.
    static std::string_view content_security_policy();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace korvalen::bridge
