// The UI server: the page's only way in. It listens on 127.0.0.1 on a free port and
//  - serves the embedded front end (GET /, /assets/...; unknown paths fall back to the page),
//  - serves local files to the page under GET /asset/<percent-encoded absolute path>, with
//    HTTP Range (seekable video), only from the folders added with `allow_folder`,
//  - runs commands: POST /ipc/<command> with a JSON object of arguments answers 200 and the
//    JSON result, 400 and the error (JSON, usually a text) or 404 for an unknown command,
//  - pushes events to every open GET /events stream (Server-Sent Events; the event name is the
//    SSE event field, the payload its data line as JSON).
//
// Access rules, checked before any route (ui_access.hpp; the file route is in ui_file_route.hpp,
// the event streams in ui_event_streams.hpp):
//  - every request carries the session cookie, which only `launch_url` hands out: its first
//    request sets the cookie (HttpOnly, SameSite=Strict) and redirects to "/"; the launch token
//    is good once;
//  - the Host header is exactly 127.0.0.1:<port> (no other name, so DNS rebinding fails);
//  - an Origin header, when present, is exactly http://127.0.0.1:<port>;
//  - every answer carries a strict Content-Security-Policy and no CORS header; its connect-src
//    is the page itself plus exactly the configured realtime origins (`connect_origins`), and
//    the cloud service's own origins (`cloud_origins`) are added to media-src, connect-src and
//    frame-src so that a cloud recording plays (HLS) or shows its embed page; nothing else.
//
// Under hostile or careless clients (the port is reachable by every local process) it keeps to
// the rules of the loopback server core it is built on (`http/server.hpp`: one I/O thread
// "ui-server", head and body time-outs, connection caps where the oldest waiting connection
// makes room, escaped refusal logs at most once a second), and besides:
//  - commands and embedded assets run on a small pool ("ui-command" x4); event streams are
//    sockets, capped too (the oldest closes);
//  - a command's body is capped by the registry's per-command limit (`CommandLimits`) and
//    refused with 413 before it is read; a body within the cap is scanned before its
//    arguments are built, and one holding too many values or nesting too deep is refused
//    (400) without running the command (`json_budget.hpp`);
//  - files: only regular files are served (a pipe or device is 404 at once, opened without
//    blocking), empty files are answered at once; Range is looked at only after the access
//    rules passed, its ranges are merged, at most a single range is answered as 206 (several
//    disjoint ones get the whole file, 200), so an answer is never larger than the file.
//
// Threads: see above; `emit`, `allow_folder` and `set_folder` may be called from any thread.
// `stop` ends the event streams and joins.
#pragma once

#include "core/event_sink.hpp"
#include "http/limits.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvalen::commands {
class CommandRegistry;
}

namespace korvalen::bridge {

class AssetTable;

class UiServer final : public core::EventSink {
public:
    // Limits (tests drive the server against them).
    // The loopback server core's limits, and the cap of open event streams.
    struct Limits : http::Limits {
        std::size_t max_event_streams = 16;
    };
    struct Options {
        const AssetTable* assets = nullptr;                   // required, outlives the server
        const commands::CommandRegistry* registry = nullptr;  // required, outlives the server
        Limits limits{};
        // WebSocket origins the page may connect to besides its own ("wss://host[:port]", or
        // "ws://…" for a loopback test server): the realtime server. Only these widen the
        // policy's connect-src; anything else is left out with a WARN.
        std::vector<std::string> connect_origins{};
        // Origins of the cloud service ("https://host[:port]", or http on a loopback host for a
        // service under test): where the page may load media, fetch HLS playlists and segments
        // and frame the embed page. Anything else is left out with a WARN.
        std::vector<std::string> cloud_origins{};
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

    // A named entry of the scope that is replaced rather than added to (the recordings folder:
    // each settings save sets it anew, so the scope narrows as well as widens). None removes it.
    void set_folder(const std::string& slot, std::optional<std::filesystem::path> folder);

    // Sends an event to every open event stream; streams that open later do not get it.
    void emit(std::string_view event, std::string payload_json) override;

    // Like emit, and also sent to every stream that opens later (a start-up notice the page must
    // see even when it connects after it happened).
    void emit_sticky(std::string_view event, std::string payload_json);

    // Number of open event streams (for tests and the shutdown log line).
    std::size_t event_streams() const;

    // The Content-Security-Policy sent with every answer.
    const std::string& content_security_policy() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace korvalen::bridge
