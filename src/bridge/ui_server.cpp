/*
 * Runs a loopback HTTP server whose requests enter through `handle`, which applies the access
 * rules and then picks a route. Launches, event streams and file opens are dealt with right there,
 * while embedded assets and commands are posted to `commands_io`, run by a small pool, and return
 * through `answer_later`. Tokens, policy and options are fixed at construction; the folder lists
 * change at run time under `roots_mu`. `start` must succeed before the origin or launch address is
 * of use, and `stop` shuts the server first and the pool after it.
 */
#include "bridge/ui_server.hpp"

#include "bridge/assets.hpp"
#include "bridge/json_budget.hpp"
#include "bridge/ui_access.hpp"
#include "bridge/ui_event_streams.hpp"
#include "bridge/ui_file_route.hpp"
#include "commands/registry/registry.hpp"
#include "http/server.hpp"
#include "util/log.hpp"
#include "util/log_text.hpp"
#include "util/thread.hpp"

#include <pthread.h>

#include <fmt/format.h>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>

#include <algorithm>
#include <atomic>
#include <map>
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

// Asset decompression and the reading of command arguments share these threads, so slow work in
// one delays the other.
constexpr std::size_t kCommandThreads = 4;

}  // namespace

struct UiServer::Impl {
    using Conn = std::shared_ptr<http::Connection>;

    // Members are built in the order declared here: `csp` reads `options`, `server` takes the
    // headers made from `csp`, and `streams` needs all three. Keep that order when adding or
    // moving one.
    Options options;
    const std::string csp;  // the Content-Security-Policy of every answer
    http::Server server;
    asio::io_context commands_io;
    // Held from `start` to `stop`; without it `commands_io.run()` would return as soon as the
    // queue is empty and the pool threads would end.
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> commands_work;
    EventStreams streams{server, options.limits.max_event_streams, common_headers(csp)};
    std::vector<std::thread> command_threads;
    const std::string session_token = random_token();
    const std::string launch_token = random_token();
    std::atomic<bool> launch_used{false};
    std::atomic<bool> stopped{false};

    std::mutex roots_mu;
    // `roots` only grows, while an entry of `slot_roots` is replaced or erased by its slot name; a
    // file request may match either.
    std::vector<fs::path> roots;                 // guarded by roots_mu
    std::map<std::string, fs::path> slot_roots;  // guarded by roots_mu

    explicit Impl(Options o)
        : options(std::move(o)),
          csp(build_csp(options.connect_origins, options.cloud_origins)),
          server(http::ServerOptions{"UI server", "ui-server", static_cast<const http::Limits&>(options.limits),
                                     common_headers(csp), [this](const Conn& c) { handle(c); }}) {}

    std::uint16_t port() const { return server.port(); }
    std::string origin() const { return fmt::format("http://127.0.0.1:{}", port()); }

    // The access rules first, then the route; Range is looked at only by the file route.
    void handle(const Conn& c) {
        const http::Request& req = c->request();
        // "/ipc/" is five characters, so a bare "/ipc/" names no command and ends as a 404 below.
        const bool is_command = req.method == "POST" && req.path.starts_with("/ipc/") && req.path.size() > 5;
        const Access access = check_access(req, port(), session_token);
        if (access.kind == Access::Kind::Refuse) return c->refuse(access.status, access.why);
        if (access.kind == Access::Kind::Launch) return launch(c);
        if (is_command) return read_command_body(c);
        if (req.method != "GET" && req.method != "HEAD") {
            http::Response r;
            // A POST that got this far matched no command path; other methods, such as PUT, are
            // not supported on any path.
            r.set(req.method == "POST" ? 404 : 405, "");
            return c->send(std::move(r));
        }
        if (req.path == "/events" && req.method == "GET") return streams.open(c);
        if (req.path.starts_with("/asset/") && req.path.size() > 7) return c->send(serve_file(c));
        // The job gets its own copy of the path because it runs on another thread.
        run_on_pool(c, [assets = options.assets, path = req.path] { return serve_asset(*assets, path); });
    }

    void launch(const Conn& c) {
        // The token is compared first, so a wrong guess does not use up the launch. The atomic
        // exchange lets just one of two simultaneous correct requests through.
        if (!launch_token_ok(c->request(), launch_token) || launch_used.exchange(true)) {
            return c->refuse(403, "launch token invalid or used");
        }
        http::Response r;
        r.status = 303;
        r.headers.emplace_back("Set-Cookie",
                               fmt::format("{}={}; HttpOnly; SameSite=Strict; Path=/", kCookieName, session_token));
        r.headers.emplace_back("Location", "/");
        lg()->info("page session started");
        c->send(std::move(r));
    }

    static http::Response serve_asset(const AssetTable& assets, const std::string& path) {
        http::Response r;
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
        // The choice goes by the entry found, not the path asked for, so another path that
        // resolves to /index.html is not cached for a year (31536000 s).
        r.headers.emplace_back("Cache-Control", e->key == "/index.html" ? "no-cache" : "max-age=31536000, immutable");
        r.set(200, std::move(*body), content_type_for(e->key));
        return r;
    }

    // A command's body is capped by the registry's limit for it and refused before it is read.
    void read_command_body(const Conn& c) {
        const http::Request& req = c->request();
        std::string name = req.path.substr(5);
        const std::size_t cap = options.registry->max_body(name);
        // The declared length decides, before any of the body is read; a body of exactly `cap`
        // bytes is accepted.
        if (req.content_length > cap) {
            return c->refuse(413, fmt::format("body of {} bytes over the {} bytes command {} accepts",
                                              req.content_length, cap, util::log_safe(name, 64)));
        }
        c->read_body([this, c, name = std::move(name)](std::string body) mutable {
            run_command(c, std::move(name), std::move(body));
        });
    }

    // The arguments are read on the command pool; the command then runs where the registry says
    // (main thread, task or blocking pool) and its answer comes back to the connection, so a
    // long command (an upload) holds no thread of the server while it runs.
    void run_command(const Conn& c, std::string name, std::string body) {
        c->set_busy();
        const std::string* type = c->request().header("content-type");
        // Only the start is compared, so parameters after the type do not matter. Such a body is
        // raw bytes and skips the JSON scan below.
        const bool bytes = type && type->starts_with("application/octet-stream");
        asio::post(commands_io, [this, c, name = std::move(name), target = c->request().target, body = std::move(body),
                                 bytes]() mutable {
            // Holding `c` keeps the connection object alive until the command replies, however
            // late that is.
            auto answer = [c](commands::Reply reply) {
                http::Response r;
                r.headers.emplace_back("Cache-Control", "no-store");
                r.set(reply.kind == commands::Reply::Kind::Ok      ? 200
                      : reply.kind == commands::Reply::Kind::Error ? 400
                                                                   : 404,
                      std::move(reply.json), "application/json");
                c->answer_later(std::move(r));
            };
            // What reading the arguments may cost is bounded before they are read.
            if (!bytes) {
                if (std::string why = json_budget_refusal(body); !why.empty()) {
                    server.log_refusal("POST", target, why);
                    return answer(commands::Reply::error(
                        fmt::format("invalid args for command `{}`: {}", util::log_safe(name, 64), why)));
                }
            }
            commands::Invocation inv{name, "main"};
            inv.bytes_payload = bytes;
            options.registry->invoke_async(name, body, inv, std::move(answer));
        });
    }

    // Work that may take a while runs on the command pool; its answer comes back to `c`.
    template <class F>
    void run_on_pool(const Conn& c, F work) {
        c->set_busy();
        asio::post(commands_io, [c, work = std::move(work)]() mutable {
            http::Response r;
            try {
                r = work();
            } catch (const std::exception& e) {
                lg()->error("request failed: {}", e.what());
                r = http::Response{};
                r.set(500, "internal error");
            }
            c->answer_later(std::move(r));
        });
    }

    http::Response serve_file(const Conn& c) {
        const http::Request& req = c->request();
        std::vector<fs::path> all;
        {
            // The lists are copied so that resolving paths on disk happens outside the lock and
            // does not hold up `allow_folder` or `set_folder`.
            std::lock_guard lk(roots_mu);
            all = roots;
            for (const auto& [slot, root] : slot_roots) all.push_back(root);
        }
        // "/asset/" is seven characters: "/asset//tmp/a.png" leaves "/tmp/a.png".
        auto file = file_in_scope(req.path.substr(7), all);
        if (!file) {
            server.log_refusal(req.method, req.target, "outside the allowed folders");
            http::Response r;
            r.set(403, "outside the allowed folders");
            return r;
        }
        return file_answer(*file, req.header("range"));
    }
};

UiServer::UiServer(Options options) : impl_(std::make_unique<Impl>(std::move(options))) {}

UiServer::~UiServer() { stop(); }

bool UiServer::start(std::uint16_t preferred_port) {
    auto& server = impl_->server;
    // A preferred port of 0 skips the first attempt; a taken one falls through to port 0, where
    // the system picks a free port.
    if (!(preferred_port != 0 && server.listen("127.0.0.1", preferred_port))) {
        if (auto bound = server.listen("127.0.0.1", 0); !bound) {
            lg()->error("UI server: no port on 127.0.0.1 could be bound: {}", bound.error().message);
            return false;
        }
    }
    // The work guard comes before the threads, which would otherwise find nothing to do and leave
    // `run()` at once.
    impl_->commands_work.emplace(impl_->commands_io.get_executor());
    for (std::size_t i = 0; i < kCommandThreads; ++i) {
        impl_->command_threads.push_back(util::start_thread("ui-command", [this] { impl_->commands_io.run(); }));
    }
    // The first ping is armed before the server starts serving.
    impl_->streams.start_pings();
    server.start();
    lg()->info("UI server listening on {}", impl_->origin());
    return true;
}

// The destructor calls this too, so a repeated call returns at once. It must not run on a command
// thread, which would then join itself.
void UiServer::stop() {
    if (impl_->stopped.exchange(true)) return;
    // A zero-length chunk is how a chunked body ends, so open event streams finish properly. The
    // server goes first, so that requests stop feeding the pool.
    impl_->server.stop("0\r\n\r\n");
    impl_->commands_work.reset();
    // Jobs still queued are dropped; one already running finishes before its thread can be joined.
    impl_->commands_io.stop();
    for (auto& t : impl_->command_threads) t.join();
    impl_->command_threads.clear();
}

std::uint16_t UiServer::port() const { return impl_->port(); }
std::string UiServer::origin() const { return impl_->origin(); }
// Call after `start`, since the address contains the bound port.
std::string UiServer::launch_url() const {
    return fmt::format("{}{}?token={}", impl_->origin(), kLaunchPath, impl_->launch_token);
}

void UiServer::allow_folder(const std::filesystem::path& folder) {
    if (!folder.is_absolute()) {
        lg()->warn("asset scope: ignoring relative folder {}", util::log_safe(folder.string()));
        return;
    }
    std::lock_guard lk(impl_->roots_mu);
    // Paths are compared as given, unresolved, so two spellings of one folder may both be kept.
    if (std::find(impl_->roots.begin(), impl_->roots.end(), folder) == impl_->roots.end()) {
        impl_->roots.push_back(folder);
    }
}

void UiServer::set_folder(const std::string& slot, std::optional<std::filesystem::path> folder) {
    std::lock_guard lk(impl_->roots_mu);
    // A relative path clears the slot just as none does, so the previous folder does not stay in
    // scope.
    if (!folder || !folder->is_absolute()) {
        impl_->slot_roots.erase(slot);
        return;
    }
    impl_->slot_roots[slot] = *folder;
}

void UiServer::emit(std::string_view event, std::string payload_json) {
    if (impl_->stopped) return;
    impl_->streams.send(event, payload_json);
}

void UiServer::emit_sticky(std::string_view event, std::string payload_json) {
    // Kept first, then sent: a stream opening between the two steps may get the event twice,
    // whereas the other order could let it miss the event.
    impl_->streams.keep_sticky(event, payload_json);
    emit(event, std::move(payload_json));
}

std::size_t UiServer::event_streams() const { return impl_->streams.count(); }

const std::string& UiServer::content_security_policy() const { return impl_->csp; }

}  // namespace korvalen::bridge
