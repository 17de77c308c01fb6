/*
 * Fills the command registry with handlers under "plugin:" names: fixed replies about the program,
 * event sending through the shell, and questions about the main window. A window question is
 * posted to the main thread while the calling thread blocks for the reply. The handlers for events
 * and windows keep a reference to the shell, so it must live as long as they can be called.
 */
#include "main/builtin_commands.hpp"

#include "commands/registry.hpp"
#include "main/shell.hpp"
#include "platform/main_loop.hpp"

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <future>

namespace korvalen::app {

using commands::Invocation;
using commands::Reply;
using nlohmann::json;

namespace {

bool valid_event_name(const std::string& name) {
    // The loop would let an empty name through, so it is refused here. The ranges below are plain
    // ASCII whatever the locale: "a/b:c-1" passes, "a b" and "a.b" do not.
    if (name.empty()) return false;
    for (char c : name) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                  c == '/' || c == ':' || c == '_';
        if (!ok) return false;
    }
    return true;
}

// Runs a window query on the main thread and waits for it (bounded).
Reply query_window(Shell& shell, std::function<json(platform::AppWindow&)> query) {
    // Shared with the posted task, because this function may give up waiting first. The task's
    // later set_value then still finds a live promise, and its reply is dropped.
    auto promise = std::make_shared<std::promise<Reply>>();
    auto future = promise->get_future();
    platform::post_to_main([&shell, promise, query = std::move(query)] {
        platform::AppWindow* w = shell.main_window();
        promise->set_value(w ? Reply::ok(query(*w)) : Reply::error("window not found"));
    });
    // Giving up does not cancel the query: it may still run afterwards, so it must not refer to
    // the caller's locals.
    if (future.wait_for(std::chrono::seconds(5)) != std::future_status::ready) return Reply::error("window busy");
    return future.get();
}

}  // namespace

void register_builtin_commands(commands::CommandRegistry& r, Shell& shell) {
    r.add("plugin:app|version", [](const json&, const Invocation&) { return Reply::ok(KORVALEN_VERSION); });
    r.add("plugin:app|name", [](const json&, const Invocation&) { return Reply::ok("Korvalen"); });
    r.add("plugin:app|identifier", [](const json&, const Invocation&) { return Reply::ok("app.korvalen.recorder"); });
    r.add("plugin:app|bundle_type", [](const json&, const Invocation&) { return Reply::ok(nullptr); });

    auto emit = [&shell](const json& args, const Invocation& inv) {
        auto ev = args.find("event");
        if (ev == args.end() || !ev->is_string()) {
            return Reply::error(commands::invalid_args("event", inv.command, "missing field `event`"));
        }
        const std::string name = ev->get<std::string>();
        if (!valid_event_name(name)) {
            return Reply::error("Event name must include only alphanumeric characters, `-`, `/`, `:` and `_`.");
        }
        auto payload = args.find("payload");
        // The payload goes out as JSON text: a missing one becomes null, and the string hi keeps
        // its quotes as "hi".
        shell.events().emit(name, payload == args.end() ? "null" : payload->dump());
        return Reply::ok_null();
    };
    r.add("plugin:event|emit", emit);
    r.add("plugin:event|emit_to", emit);
    // Listening happens on the page's event stream; these only keep the built-in's contract.
    static std::atomic<std::uint32_t> next_listener{1};
    // The counter is static, so the handler needs no capture and the count outlives this call. The
    // atomic increment gives simultaneous callers different ids, starting at 1.
    r.add("plugin:event|listen", [](const json&, const Invocation&) { return Reply::ok(next_listener++); });
    r.add("plugin:event|unlisten", [](const json&, const Invocation&) { return Reply::ok_null(); });

    r.add("plugin:window|is_maximized", [&shell](const json&, const Invocation&) {
        return query_window(shell, [](platform::AppWindow& w) { return json(w.is_maximized()); });
    });
    r.add("plugin:window|is_minimized", [&shell](const json&, const Invocation&) {
        return query_window(shell, [](platform::AppWindow& w) { return json(w.is_minimized()); });
    });
    r.add("plugin:window|is_visible", [&shell](const json&, const Invocation&) {
        return query_window(shell, [](platform::AppWindow& w) { return json(w.is_visible()); });
    });
    r.add("plugin:window|is_focused", [&shell](const json&, const Invocation&) {
        return query_window(shell, [](platform::AppWindow& w) { return json(w.is_focused()); });
    });
    r.add("plugin:window|title", [&shell](const json&, const Invocation&) {
        return query_window(shell, [](platform::AppWindow& w) { return json(w.title()); });
    });
}

}  // namespace korvalen::app
