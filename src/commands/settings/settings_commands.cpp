#include "commands/settings/settings_commands.hpp"

#include "combatlog/tailer/shared.hpp"
#include "commands/registry/registry.hpp"
#include "library/db/library_db.hpp"
#include "library/storage/storage.hpp"
#include "recorder/wgc.hpp"
#include "settings/settings.hpp"
#include "settings/user_settings.hpp"
#include "util/log.hpp"

#include <nlohmann/json.hpp>

namespace korvalen::commands {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

auto lg() {
    static auto l = log::get("korvalen::commands");
    return l;
}

constexpr const char* kNotManaged = "state not managed: korvalen::state::AppState";

std::string trim(const std::string& s) {
    auto b = s.find_first_not_of(" \t\r\n\f\v");
    if (b == std::string::npos) return {};
    auto e = s.find_last_not_of(" \t\r\n\f\v");
    return s.substr(b, e - b + 1);
}

json identity_json(const std::optional<settings::Identity>& id) {
    return id ? json(settings::to_json(*id)) : json(nullptr);
}

Reply save_settings(const SettingsCommandLinks& links, const json& args) {
    auto st = links.state();
    if (!st) return Reply::error(kNotManaged);
    auto arg = args.find("settings");
    if (arg == args.end()) {
        return Reply::error(settings::invalid_args_message("settings", "save_settings",
                                                           "command save_settings missing required key settings"));
    }
    auto view = settings::read_user_settings(*arg);
    if (!view.ok()) return Reply::error(settings::invalid_args_message("settings", "save_settings", view.error));

    settings::AppConfig saved;
    std::string refused;
    auto result = settings::update_config(
        [&](settings::AppConfig& cfg) {
            refused = settings::apply_user_settings(cfg, *view.value);
            saved = cfg;
        },
        links.config_path);
    if (!refused.empty()) return Reply::error(refused);
    if (!result.ok()) return Reply::error(result.error);

    // The live values, into the very objects the tasks hold.
    if (st->recorder) st->recorder->update_preview_cover_slots(saved.recorder.cover_slots);
    if (st->upload_speed_limit) st->upload_speed_limit->store(saved.recorder.upload_speed_limit_kbps);
    if (st->hide_to_tray) st->hide_to_tray->store(saved.hide_to_tray);
    if (st->log_dirs) st->log_dirs->set(settings::enabled_game_log_dirs(saved.games));
    if (st->recorder_settings_updates) st->recorder_settings_updates->push(saved.recorder);
    if (links.allow_folder) links.allow_folder(saved.recordings_dir);
    if (links.set_autostart) links.set_autostart(saved.autostart);
    if (st->db) {
        if (auto guard = st->db->lock()) {
            library::run_storage_cleanup(guard->db(), saved.recordings_dir, saved.recorder.storage_cap_gb);
        } else {
            lg()->warn("save_settings: storage cleanup skipped: db lock");
        }
    }
    return Reply::ok_null();
}

Reply get_identity(const SettingsCommandLinks& links) {
    auto st = links.state();
    if (!st) return Reply::error(kNotManaged);
    std::optional<settings::Identity> live = st->local_player ? st->local_player->get() : std::nullopt;
    if (!live) return Reply::ok(identity_json(settings::load_config(links.config_path).identity));
    if (settings::load_config(links.config_path).identity != live) {
        (void)settings::update_config([&](settings::AppConfig& cfg) { cfg.identity = live; }, links.config_path);
    }
    return Reply::ok(identity_json(live));
}

Reply set_identity(const SettingsCommandLinks& links, const json& args) {
    auto st = links.state();
    if (!st) return Reply::error(kNotManaged);
    auto name = args.find("name");
    if (name == args.end()) {
        return Reply::error(invalid_args("name", "set_identity", "command set_identity missing required key name"));
    }
    if (!name->is_string()) {
        return Reply::error(invalid_args("name", "set_identity", "invalid type: " + std::string(name->type_name()) +
                                                                     ", expected a string"));
    }
    const std::string trimmed = trim(name->get<std::string>());
    std::optional<settings::Identity> value;
    if (!trimmed.empty()) value = settings::Identity{trimmed, std::nullopt, ""};
    if (st->local_player) st->local_player->set(value);
    (void)settings::update_config([&](settings::AppConfig& cfg) { cfg.identity = value; }, links.config_path);
    return Reply::ok_null();
}

}  // namespace

void register_settings_commands(CommandRegistry& r, SettingsCommandLinks links) {
    auto l = std::make_shared<SettingsCommandLinks>(std::move(links));
    r.add("get_settings", [l](const json&, const Invocation&) {
        return Reply::ok(settings::user_settings_to_json(
            settings::user_settings_from_config(settings::load_config(l->config_path))));
    });
    r.add("save_settings", [l](const json& args, const Invocation&) { return save_settings(*l, args); });
    r.add("get_identity", [l](const json&, const Invocation&) { return get_identity(*l); });
    r.add("set_identity", [l](const json& args, const Invocation&) { return set_identity(*l, args); });
}

}  // namespace korvalen::commands
