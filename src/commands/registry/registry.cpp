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

constexpr RunOn M = RunOn::Main, T = RunOn::Task, B = RunOn::Blocking, N = RunOn::Network;

// Every command of the application and where it runs. Blocking: native dialogs, FFmpeg runs,
// device and process listings, and the re-analysis passes (which fan their slices out over the
// blocking pool themselves). Network: every command that waits on the cloud service (its
// requests take up to 30 s, an upload as long as the upload), on the update download or on the
// browser of a Battle.net sign-in (up to 300 s).
constexpr std::array<CommandSpec, 82> kCommands{{
    {"open_url", T},
    {"cloud_clip", N},
    {"cloud_ping", N},
    {"cloud_login", N},
    {"create_clip", B},
    {"get_boss_hp", T},
    {"check_update", N},
    {"cloud_cancel", T},
    {"cloud_get_me", N},
    {"cloud_logout", N},
    {"cloud_upload", N},
    {"export_video", B},
    {"get_identity", T},
    {"get_settings", T},
    {"open_log_dir", M},
    {"pick_log_dir", B},
    {"set_identity", T},
    {"stop_preview", T},
    {"find_wcl_link", N},
    {"open_licenses", T},
    {"reparse_spans", B},
    {"save_settings", T},
    {"set_permanent", T},
    {"start_preview", T},
    {"detect_log_dir", T},
    {"gamedata_fetch", N},
    {"install_stable", N},
    {"install_update", N},
    {"reparse_phases", B},
    {"stop_recording", T},
    {"cloud_get_token", T},
    {"get_library_rev", T},
    {"is_game_running", T},
    {"list_audio_apps", B},
    {"list_recordings", T},
    {"run_cleanup_now", T},
    {"save_screenshot", B},
    {"start_recording", T},
    {"cloud_join_guild", N},
    {"get_audio_tracks", T},
    {"get_meter_events", T},
    {"list_mic_devices", B},
    {"pick_cover_image", B},
    {"pick_export_path", B},
    {"stop_mic_monitor", T},
    {"stop_mic_preview", T},
    {"get_storage_usage", T},
    {"start_mic_monitor", T},
    {"start_mic_preview", T},
    {"cloud_pause_upload", T},
    {"cloud_playback_url", N},
    {"reveal_in_explorer", B},
    {"upload_diagnostics", N},
    {"cloud_resume_upload", N},
    {"cloud_set_record_id", T},
    {"fetch_announcements", N},
    {"pick_recordings_dir", B},
    {"reload_encounter_db", N},
    {"reparse_all_talents", B},
    {"get_recording_status", T},
    {"set_defensives_cache", T},
    {"cloud_clear_stale_ids", T},
    {"cloud_list_recordings", N},
    {"cloud_login_battlenet", N},
    {"get_abandon_countdown", T},
    {"get_encounter_db_info", T},
    {"get_storage_breakdown", T},
    {"cloud_delete_recording", N},
    {"cloud_login_with_token", N},
    {"cloud_recording_detail", N},
    {"cloud_update_recording", N},
    {"delete_local_recording", T},
    {"get_available_encoders", T},
    {"recording_phases_stale", T},
    {"reparse_all_defensives", B},
    {"cloud_relink_recordings", T},
    {"cloud_resumable_uploads", M},
    {"get_display_resolutions", T},
    {"preview_storage_cleanup", T},
    {"recording_advanced_logging", T},
    {"update_preview_cover_slots", M},
    {"cloud_bulk_delete_recordings", N},
}};

// "list_recordings" -> "ListRecordings"
std::string pascal(std::string_view name) {
    std::string out;
    bool up = true;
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

}  // namespace

std::span<const CommandSpec> command_table() { return kCommands; }

std::optional<RunOn> table_run_mode(std::string_view name) {
    for (const auto& c : kCommands) {
        if (c.name.size() == name.size() && c.name == name) return c.runs;
    }
    return std::nullopt;
}

Reply Reply::ok(const nlohmann::json& value) { return {Kind::Ok, value.dump()}; }
Reply Reply::error(std::string_view message) { return {Kind::Error, nlohmann::json(std::string(message)).dump()}; }
Reply Reply::error_json(const nlohmann::json& value) { return {Kind::Error, value.dump()}; }

CommandRegistry::CommandRegistry() = default;

void CommandRegistry::add(std::string name, Handler handler) {
    Entry e;
    e.run = [handler = std::move(handler)](const Payload& p, const Invocation& inv) {
        nlohmann::json args = p.object ? strict_json::to_json_value(*p.object) : nlohmann::json::object();
        return handler(args, inv);
    };
    add_raw(std::move(name), std::move(e));
}

void CommandRegistry::add_raw(std::string name, Entry entry) {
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

void CommandRegistry::set_limits(std::string name, CommandLimits limits) {
    std::lock_guard lk(mu_);
    limits_[std::move(name)] = limits;
}

std::size_t CommandRegistry::max_body(std::string_view name) const {
    std::lock_guard lk(mu_);
    auto it = limits_.find(name);
    return it == limits_.end() ? kDefaultMaxBody : it->second.max_body;
}

void CommandRegistry::set_runs(std::string name, RunOn runs) {
    std::lock_guard lk(mu_);
    extra_runs_[std::move(name)] = runs;
}

RunOn CommandRegistry::runs_on(std::string_view name) const {
    std::lock_guard lk(mu_);
    return runs_on_locked(name);
}

RunOn CommandRegistry::runs_on_locked(std::string_view name) const {
    if (auto t = table_run_mode(name)) return *t;
    auto it = extra_runs_.find(name);
    return it == extra_runs_.end() ? RunOn::Task : it->second;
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
        switch (runs_on_locked(name)) {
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
    std::string events;
    {
        std::lock_guard lk(mu_);
        for (const auto& [name, entry] : handlers_) {
            if (name.starts_with("plugin:")) continue;
            std::pair<std::string, std::string> types{"Record<string, unknown>", "unknown"};
            if (entry.describe) types = entry.describe(decls, pascal(name));
            commands += fmt::format("  \"{}\": {{ args: {}; result: {} }};\n", name, types.first, types.second);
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
        "// every command, and the payloads of the events). Do not edit.\n\n";
    for (const auto& [name, text] : decls.decls) out += text + "\n";
    out += "export interface Commands {\n" + commands + "}\n\n";
    out += "export type CommandName = keyof Commands;\n";
    out += "export type CommandArgs<C extends CommandName> = Commands[C][\"args\"];\n";
    out += "export type CommandResult<C extends CommandName> = Commands[C][\"result\"];\n\n";
    out += "export interface Events {\n" + events + "}\n\n";
    out += "export type EventName = keyof Events;\n";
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
