// The window shell's built-ins as the page reaches them: each one the permission check lets
// through is answered (none passes the check only to be "not found"), the rest are refused.
#include "bridge/builtin_commands.hpp"

#include "commands/registry/registry.hpp"

#include <gtest/gtest.h>

namespace korvalen::bridge {
namespace {

using commands::Reply;

TEST(BuiltinCommands, EveryGrantedBuiltinIsAnsweredTheRestRefused) {
    commands::CommandRegistry registry;
    register_builtin_commands(registry, {[] { return nullptr; }, nullptr});
    // The built-ins of the modules the page's window may read (app, event, window, path), as
    // the shell knows them.
    const std::vector<std::string> candidates = {
        "plugin:app|version",
        "plugin:app|name",
        "plugin:app|identifier",
        "plugin:app|bundle_type",
        "plugin:app|app_hide",
        "plugin:app|set_app_theme",
        "plugin:event|emit",
        "plugin:event|emit_to",
        "plugin:event|listen",
        "plugin:event|unlisten",
        "plugin:window|is_maximized",
        "plugin:window|is_minimized",
        "plugin:window|is_visible",
        "plugin:window|is_focused",
        "plugin:window|is_fullscreen",
        "plugin:window|title",
        "plugin:window|inner_size",
        "plugin:window|outer_size",
        "plugin:window|inner_position",
        "plugin:window|scale_factor",
        "plugin:window|theme",
        "plugin:window|current_monitor",
        "plugin:window|minimize",
        "plugin:window|close",
        "plugin:window|set_title",
        "plugin:path|join",
        "plugin:path|basename",
        "plugin:path|dirname",
        "plugin:path|resolve_directory",
        "plugin:webview|print",
    };
    std::size_t granted = 0;
    for (const auto& name : candidates) {
        if (commands::granted_builtin(name)) {
            ++granted;
            EXPECT_TRUE(registry.contains(name)) << name << " passes the permission check but has no answer";
        } else {
            const Reply r = registry.invoke(name, "{}", {name});
            EXPECT_EQ(r.kind, Reply::Kind::Error) << name;
            EXPECT_EQ(r.json, "\"" + name + " not allowed\"");
        }
    }
    EXPECT_GT(granted, 0u);
    EXPECT_EQ(registry.invoke("plugin:app|version", "{}", {"plugin:app|version"}).json, "\"" KORVALEN_VERSION "\"");
}

}  // namespace
}  // namespace korvalen::bridge
