/*
 * Registers the page's built-in commands for app facts, events and window state. App facts are
 * constants and events go straight to the event sink, both on the calling worker. Window queries
 * are posted to the main thread, while the worker waits for a reply through a promise. Handlers
 * keep their own copy of `WindowAccess`, so the caller's object may go away, but not the sink it
 * points to.
 */
#include "bridge/builtin_commands.hpp"

#include "commands/registry/registry.hpp"
#include "core/event_sink.hpp"
#include "platform/gtk/main_loop.hpp"
#include "platform/gtk/window.hpp"

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <future>

namespace korvalen::bridge {

using commands::Invocation;
using commands::Reply;
using nlohmann::json;

namespace {

// Compares against ASCII ranges, so the result does not depend on the locale and each byte of a
// non-ASCII letter fails. "rec:done/1" passes; "rec done" and "rec.done" do not.
bool valid_event_name(const std::string& name) {
    if (name.empty()) return false;
    for (char c : name) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '/' ||
                  c == ':' || c == '_';
        if (!ok) return false;
    }
    return true;
}

// Runs a window query on the main thread and waits for it (bounded).
Reply query_window(const WindowAccess& access, std::function<json(platform::AppWindow&)> query) {
    // Shared between the waiting worker and the posted callback, because after a timeout the
    // callback may still run and needs a live promise to set.
    auto promise = std::make_shared<std::promise<Reply>>();
    auto future = promise->get_future();
    // Everything is captured by value since the callback can outlive this call. Do not call this
    // function on the main thread: it would block the loop that has to run the callback.
    platform::post_to_main([main_window = access.main_window, promise, query = std::move(query)] {
        platform::AppWindow* w = main_window ? main_window() : nullptr;
        promise->set_value(w ? Reply::ok(query(*w)) : Reply::error("window not found"));
    });
    // Giving up does not cancel the query; it may run later, and its answer is then dropped.
    if (future.wait_for(std::chrono::seconds(5)) != std::future_status::ready) return Reply::error("window busy");
    return future.get();
}

}  // namespace

void register_builtin_commands(commands::CommandRegistry& r, WindowAccess access) {
    // Short answers (a window query waits at most 5 s for the main loop): the workers' kind.
    constexpr auto kRuns = commands::RunOn::Task;
    r.add({"plugin:app|version", kRuns}, [](const json&, const Invocation&) { return Reply::ok(KORVALEN_VERSION); });
    r.add({"plugin:app|name", kRuns}, [](const json&, const Invocation&) { return Reply::ok("Korvalen"); });
    r.add({"plugin:app|identifier", kRuns},
          [](const json&, const Invocation&) { return Reply::ok("app.korvalen.recorder"); });
    r.add({"plugin:app|bundle_type", kRuns}, [](const json&, const Invocation&) { return Reply::ok(nullptr); });

    // One handler serves both emit commands and reads only `event` and `payload`.
    auto emit = [events = access.events](const json& args, const Invocation& inv) {
        auto ev = args.find("event");
        // An `event` that is present but not a string gets the same "missing field" answer as an
        // absent one.
        if (ev == args.end() || !ev->is_string()) {
            return Reply::error(commands::invalid_args("event", inv.command, "missing field `event`"));
        }
        const std::string name = ev->get<std::string>();
        if (!valid_event_name(name)) {
            return Reply::error("Event name must include only alphanumeric characters, `-`, `/`, `:` and `_`.");
        }
        auto payload = args.find("payload");
        // The sink takes the payload as JSON text, so an absent payload becomes the text "null",
        // just like an explicit null. Without a sink the event is dropped and the command still
        // succeeds.
        if (events) events->emit(name, payload == args.end() ? "null" : payload->dump());
        return Reply::ok_null();
    };
    r.add({"plugin:event|emit", kRuns}, emit);
    r.add({"plugin:event|emit_to", kRuns}, emit);
    // Listening happens on the page's event stream; these only keep the built-in's contract.
    static std::atomic<std::uint32_t> next_listener{1};
    // Ids count up from 1 and are shared by all registries in the process; the counter is atomic
    // because workers may run this at the same time.
    r.add({"plugin:event|listen", kRuns}, [](const json&, const Invocation&) { return Reply::ok(next_listener++); });
    r.add({"plugin:event|unlisten", kRuns}, [](const json&, const Invocation&) { return Reply::ok_null(); });

    // The window is looked up anew for each call, so a query made after it closes answers "window
    // not found" instead of using an old pointer.
    r.add({"plugin:window|is_maximized", kRuns}, [access](const json&, const Invocation&) {
        return query_window(access, [](platform::AppWindow& w) { return json(w.is_maximized()); });
    });
    r.add({"plugin:window|is_minimized", kRuns}, [access](const json&, const Invocation&) {
        return query_window(access, [](platform::AppWindow& w) { return json(w.is_minimized()); });
    });
    r.add({"plugin:window|is_visible", kRuns}, [access](const json&, const Invocation&) {
        return query_window(access, [](platform::AppWindow& w) { return json(w.is_visible()); });
    });
    r.add({"plugin:window|is_focused", kRuns}, [access](const json&, const Invocation&) {
        return query_window(access, [](platform::AppWindow& w) { return json(w.is_focused()); });
    });
    r.add({"plugin:window|title", kRuns}, [access](const json&, const Invocation&) {
        return query_window(access, [](platform::AppWindow& w) { return json(w.title()); });
    });
}

}  // namespace korvalen::bridge
