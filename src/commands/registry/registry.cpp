#include "commands/registry/registry.hpp"

#include "util/log.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <array>

namespace korvalen::commands {

namespace {
auto lg() {
    static auto l = log::get("korvalen::commands");
    return l;
}

// Built-in commands the page may call: reading its window and the application, and events.
constexpr std::array<std::string_view, 20> kGrantedBuiltins{
    "plugin:app|version",          "plugin:app|name",
    "plugin:app|identifier",       "plugin:app|bundle_type",
    "plugin:event|emit",           "plugin:event|emit_to",
    "plugin:event|listen",         "plugin:event|unlisten",
    "plugin:window|is_maximized",  "plugin:window|is_minimized",
    "plugin:window|is_visible",    "plugin:window|is_focused",
    "plugin:window|is_fullscreen", "plugin:window|title",
    "plugin:window|inner_size",    "plugin:window|outer_size",
    "plugin:window|scale_factor",  "plugin:window|theme",
    "plugin:path|join",            "plugin:path|basename",
};
}  // namespace

Reply Reply::ok(const nlohmann::json& value) { return {Kind::Ok, value.dump()}; }
Reply Reply::error(std::string_view message) { return {Kind::Error, nlohmann::json(std::string(message)).dump()}; }
Reply Reply::error_json(const nlohmann::json& value) { return {Kind::Error, value.dump()}; }

void CommandRegistry::add(std::string name, Handler handler) {
    std::lock_guard lk(mu_);
    handlers_[std::move(name)] = std::move(handler);
}

bool CommandRegistry::contains(std::string_view name) const {
    std::lock_guard lk(mu_);
    return handlers_.find(name) != handlers_.end();
}

Reply CommandRegistry::invoke(std::string_view name, std::string_view args_json, const Invocation& inv) const {
    if (name.starts_with("plugin:") && !granted_builtin(name)) {
        return {Reply::Kind::Error, nlohmann::json(fmt::format("{} not allowed", name)).dump()};
    }
    Handler handler;
    {
        std::lock_guard lk(mu_);
        auto it = handlers_.find(name);
        if (it == handlers_.end()) {
            return {Reply::Kind::NotFound, nlohmann::json(fmt::format("command {} not found", name)).dump()};
        }
        handler = it->second;
    }
    nlohmann::json args = nlohmann::json::object();
    if (!args_json.empty()) {
        args = nlohmann::json::parse(args_json, nullptr, /*allow_exceptions=*/false);
        if (args.is_discarded() || !args.is_object()) {
            return Reply::error(fmt::format("invalid args for command `{}`: expected a JSON object", name));
        }
    }
    try {
        return handler(args, inv);
    } catch (const std::exception& e) {
        lg()->error("command {} failed: {}", name, e.what());
        return Reply::error(e.what());
    }
}

bool granted_builtin(std::string_view name) {
    for (auto g : kGrantedBuiltins) {
        if (g == name) return true;
    }
    return false;
}

std::string invalid_args(std::string_view key, std::string_view command, std::string_view reader_message) {
    return fmt::format("invalid args `{}` for command `{}`: {}", key, command, reader_message);
}

}  // namespace korvalen::commands
