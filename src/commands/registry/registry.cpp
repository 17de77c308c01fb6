#include "commands/registry/registry.hpp"

#include "core/events.hpp"
#include "util/log.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <array>
#include <future>

namespace korvalen::commands {

namespace {
constexpr log::ModuleLogger<"korvalen::commands"> lg;

// Built-in commands the page may call: reading its window and the application, and events.
// Each one is answered by the bridge's built-ins; a name granted here without an answer there
// would pass this check only to fail as unknown.
constexpr std::array<std::string_view, 13> kGrantedBuiltins{
    "plugin:app|version",         "plugin:app|name",          "plugin:app|identifier",
    "plugin:app|bundle_type",     "plugin:event|emit",        "plugin:event|emit_to",
    "plugin:event|listen",        "plugin:event|unlisten",    "plugin:window|is_maximized",
    "plugin:window|is_minimized", "plugin:window|is_visible", "plugin:window|is_focused",
    "plugin:window|title",
};

// "list_recordings" -> "ListRecordings"; with `first_up` false, "listRecordings".
std::string pascal(std::string_view name, bool first_up = true) {
    std::string out;
    bool up = first_up;
    for (char c : name) {
        if (c == '_' || c == ':' || c == '|' || c == '-') {
            up = true;
            continue;
        }
        out += up ? static_cast<char>(std::toupper(static_cast<unsigned char>(c))) : c;
        up = false;
    }
    return out;
}

std::string camel(std::string_view name) { return pascal(name, false); }

}  // namespace

Reply Reply::ok(const nlohmann::json& value) { return {Kind::Ok, value.dump()}; }
Reply Reply::error(std::string_view message) { return {Kind::Error, nlohmann::json(std::string(message)).dump()}; }
Reply Reply::error_json(const nlohmann::json& value) { return {Kind::Error, value.dump()}; }

CommandRegistry::CommandRegistry() = default;

void CommandRegistry::add(CommandDecl decl, Handler handler) {
    Entry e;
    e.run = [handler = std::move(handler)](const Payload& p, const Invocation& inv) {
        nlohmann::json args = p.object ? strict_json::to_json_value(*p.object) : nlohmann::json::object();
        return handler(args, inv);
    };
    add_raw(std::move(decl), std::move(e));
}

void CommandRegistry::add_raw(CommandDecl decl, Entry entry) {
    entry.runs = decl.runs;
    entry.limits = decl.limits;
    std::string name = std::move(decl.name);
    std::lock_guard lk(mu_);
    if (auto it = handlers_.find(name); it != handlers_.end()) {
        // Two areas claiming one name is a wiring fault that would otherwise leave one of them
        // unreachable without a trace.
        lg()->error("command {} is registered twice: the later registration replaces the earlier one", name);
        duplicates_.push_back(name);
        it->second = std::move(entry);
        return;
    }
    handlers_.emplace(std::move(name), std::move(entry));
}

std::vector<std::string> CommandRegistry::names() const {
    std::lock_guard lk(mu_);
    std::vector<std::string> out;
    out.reserve(handlers_.size());
    for (const auto& [name, entry] : handlers_) out.push_back(name);
    return out;
}

std::vector<std::string> CommandRegistry::duplicate_registrations() const {
    std::lock_guard lk(mu_);
    return duplicates_;
}

std::size_t CommandRegistry::max_body(std::string_view name) const {
    std::lock_guard lk(mu_);
    auto it = handlers_.find(name);
    return it == handlers_.end() ? kDefaultMaxBody : it->second.limits.max_body;
}

std::optional<RunOn> CommandRegistry::runs_on(std::string_view name) const {
    std::lock_guard lk(mu_);
    auto it = handlers_.find(name);
    if (it == handlers_.end()) return std::nullopt;
    return it->second.runs;
}

bool CommandRegistry::contains(std::string_view name) const {
    std::lock_guard lk(mu_);
    return handlers_.find(name) != handlers_.end();
}

void CommandRegistry::set_executors(Executors executors) {
    std::lock_guard lk(mu_);
    executors_ = std::move(executors);
}

void CommandRegistry::invoke_async(std::string_view name, std::string_view args_json, const Invocation& inv,
                                   std::function<void(Reply)> done) const {
    if (name.starts_with("plugin:") && !granted_builtin(name)) {
        return done({Reply::Kind::Error, nlohmann::json(fmt::format("{} not allowed", name)).dump()});
    }
    RawHandler handler;
    Post post;
    {
        std::lock_guard lk(mu_);
        auto it = handlers_.find(name);
        if (it == handlers_.end()) {
            return done({Reply::Kind::NotFound, nlohmann::json(fmt::format("Command {} not found", name)).dump()});
        }
        handler = it->second.run;
        switch (it->second.runs) {
            case RunOn::Main:
                post = executors_.main;
                break;
            case RunOn::Task:
                post = executors_.task;
                break;
            case RunOn::Blocking:
                post = executors_.blocking ? executors_.blocking : executors_.task;
                break;
            case RunOn::Network:
                post = executors_.network    ? executors_.network
                       : executors_.blocking ? executors_.blocking
                                             : executors_.task;
                break;
        }
    }
    // The payload is read before the command is handed on, so a malformed call costs no task.
    auto args = std::make_shared<strict_json::Value>(strict_json::Value::object({}));
    if (!inv.bytes_payload && !args_json.empty()) {
        try {
            *args = strict_json::parse(args_json);
        } catch (const std::exception&) {
            *args = strict_json::Value::null();
        }
        if (!args->is_object()) {
            return done(Reply::error(fmt::format("invalid args for command `{}`: expected a JSON object", name)));
        }
    }
    auto run = [handler, args, inv, cmd = std::string(name)]() -> Reply {
        try {
            return handler(Payload{args.get(), inv.bytes_payload}, inv);
        } catch (const std::exception& e) {
            lg()->error("command {} failed: {}", cmd, e.what());
            return Reply::error(e.what());
        }
    };
    if (!post) return done(run());
    post([run, done = std::move(done)] { done(run()); });
}

Reply CommandRegistry::invoke(std::string_view name, std::string_view args_json, const Invocation& inv) const {
    auto promise = std::make_shared<std::promise<Reply>>();
    auto future = promise->get_future();
    invoke_async(name, args_json, inv, [promise](Reply r) { promise->set_value(std::move(r)); });
    return future.get();
}

std::string CommandRegistry::typescript() const {
    TsDecls decls;
    std::string commands;
    std::string wrappers;
    std::string events;
    {
        std::lock_guard lk(mu_);
        for (const auto& [name, entry] : handlers_) {
            if (name.starts_with("plugin:")) continue;
            TsCommand types{"Record<string, unknown>", "unknown", false};
            if (entry.describe) types = entry.describe(decls, pascal(name));
            commands += fmt::format("  \"{}\": {{ args: {}; result: {} }};\n", name, types.args, types.result);
            // A command without arguments takes none; one whose arguments may all be left out
            // takes an object that may be left out too. An argument the caller leaves out is sent
            // as null, never left out.
            const std::string params = types.args == kNoArgsTs ? ""
                                       : types.args_optional   ? "args: " + types.args + " = {}"
                                                               : "args: " + types.args;
            std::string sent = types.args == kNoArgsTs ? "" : ", args";
            if (!types.optional_keys.empty()) {
                sent = ", { ...args";
                for (const auto& key : types.optional_keys) sent += fmt::format(", {0}: args.{0} ?? null", key);
                sent += " }";
            }
            wrappers += fmt::format("export const {} = ({}) => invoke(\"{}\"{});\n", camel(name), params, name, sent);
        }
    }
    std::apply(
        [&](auto... e) {
            ((events +=
              fmt::format("  \"{}\": {};\n", decltype(e)::name, ts_type<typename decltype(e)::Payload>(decls))),
             ...);
        },
        core::AllEvents{});
    std::string out =
        "// Generated at build time from the command registry (the argument and result records of\n"
        "// every command, the payloads of the events, and one wrapper per command). Do not edit.\n"
        "import { invoke } from \"../ipc\";\n\n";
    for (const auto& [name, text] : decls.decls) out += text + "\n";
    out += "export interface Commands {\n" + commands + "}\n\n";
    out += "export type CommandName = keyof Commands;\n";
    out += "export type CommandArgs<C extends CommandName> = Commands[C][\"args\"];\n";
    out += "export type CommandResult<C extends CommandName> = Commands[C][\"result\"];\n\n";
    out += "export interface Events {\n" + events + "}\n\n";
    out += "export type EventName = keyof Events;\n\n";
    out +=
        "// One wrapper per command, named in lower camel case: it takes the command's arguments as one\n"
        "// object whose members are the argument keys, and answers the command's result.\n";
    out += wrappers;
    return out;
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
