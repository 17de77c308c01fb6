#include "commands/registry/registry.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <stdexcept>

namespace korvalen::commands {
namespace {

using nlohmann::json;

void fill(CommandRegistry& r) {
    r.add("echo", [](const json& args, const Invocation&) { return Reply::ok(args); });
    r.add("fails", [](const json&, const Invocation&) { return Reply::error("no such recording"); });
    r.add("throws", [](const json&, const Invocation&) -> Reply { throw std::runtime_error("boom"); });
    r.add("plugin:app|version", [](const json&, const Invocation&) { return Reply::ok("0.1.0"); });
    r.add("plugin:window|minimize", [](const json&, const Invocation&) { return Reply::ok(true); });
}

TEST(CommandRegistry, RunsCommandsAndReportsEveryKindOfFailure) {
    CommandRegistry r;
    fill(r);
    struct Case {
        std::string name, args;
        Reply::Kind kind;
        std::string json;
    };
    const std::vector<Case> cases = {
        {"echo", R"({"a":[1,2]})", Reply::Kind::Ok, R"({"a":[1,2]})"},
        {"echo", "", Reply::Kind::Ok, "{}"},
        {"echo", "[1]", Reply::Kind::Error, R"("invalid args for command `echo`: expected a JSON object")"},
        {"echo", "{broken", Reply::Kind::Error, R"("invalid args for command `echo`: expected a JSON object")"},
        {"fails", "{}", Reply::Kind::Error, R"("no such recording")"},
        {"throws", "{}", Reply::Kind::Error, R"("boom")"},
        {"missing", "{}", Reply::Kind::NotFound, R"("command missing not found")"},
        {"plugin:app|version", "{}", Reply::Kind::Ok, R"("0.1.0")"},
        // Registered, but a built-in that changes the window: refused before it runs.
        {"plugin:window|minimize", "{}", Reply::Kind::Error, R"("plugin:window|minimize not allowed")"},
        {"plugin:updater|install", "{}", Reply::Kind::Error, R"("plugin:updater|install not allowed")"},
    };
    for (const auto& c : cases) {
        Reply reply = r.invoke(c.name, c.args, {c.name});
        EXPECT_EQ(reply.kind, c.kind) << c.name << " " << c.args;
        EXPECT_EQ(reply.json, c.json) << c.name << " " << c.args;
    }
}

TEST(CommandRegistry, GrantsReadingTheWindowButNotChangingItOrTheUpdater) {
    for (const char* ok : {"plugin:app|version", "plugin:event|listen", "plugin:event|emit", "plugin:window|is_maximized"}) {
        EXPECT_TRUE(granted_builtin(ok)) << ok;
    }
    for (const char* no : {"plugin:window|minimize", "plugin:window|set_size", "plugin:window|close",
                           "plugin:webview|create_webview_window", "plugin:updater|check",
                           "plugin:updater|download_and_install", "plugin:app|set_app_theme"}) {
        EXPECT_FALSE(granted_builtin(no)) << no;
    }
}

TEST(CommandRegistry, InvalidArgsText) {
    EXPECT_EQ(invalid_args("settings", "save_settings", "missing field `games`"),
              "invalid args `settings` for command `save_settings`: missing field `games`");
}

}  // namespace
}  // namespace korvalen::commands
