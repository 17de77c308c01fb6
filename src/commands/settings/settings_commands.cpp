#include "commands/settings/settings_commands.hpp"

#include "combatlog/tailer/shared.hpp"
#include "commands/registry/registry.hpp"
#include "commands/settings/records.hpp"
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

constexpr log::ModuleLogger<"korvalen::commands"> lg;

constexpr const char* kNotManaged = "state not managed: korvalen::state::AppState";

CommandResult<Unit> save_settings(const SettingsCommandLinks& links, const SaveSettingsArgs& args) {
    auto st = links.state();
    if (!st) return state_not_managed();
    const settings::UserSettings& view = args.settings;

    // The file first: a refused view or a failed write changes nothing, neither on disk nor in
    // the running program, so the two never disagree.
    settings::AppConfig saved;
    auto result = settings::update_config_checked(
        [&](settings::AppConfig& cfg) {
            auto applied = settings::apply_user_settings(cfg, view);
            saved = cfg;
            return applied;
        },
        links.config_path);
    if (!result.ok()) return fail(result.error().message);

    if (st->upload_speed_limit) st->upload_speed_limit->store(saved.recorder.upload_speed_limit_kbps);
    if (st->hide_to_tray) st->hide_to_tray->store(saved.hide_to_tray);
    if (links.set_autostart) links.set_autostart(saved.autostart);
    // The page's file scope follows the saved folder (the link refuses a folder the rules do not
    // allow, and so narrows the scope again).
    if (links.allow_folder) links.allow_folder(saved.recordings_dir);
    if (st->recorder) st->recorder->update_preview_cover_slots(saved.recorder.cover_slots);
    if (st->log_dirs) st->log_dirs->set(settings::enabled_game_log_dirs(saved.games));
    if (st->recorder_settings_updates) st->recorder_settings_updates->push(saved.recorder);
    // A stored folder the rules refuse (a hand-edited file keeps it) is never capped or swept.
    if (auto allowed = settings::check_recordings_dir(saved.recordings_dir); !allowed) {
        lg()->warn("save_settings: storage cleanup skipped: {}", allowed.error().message);
    } else if (st->db) {
        if (auto guard = st->db->lock()) {
            library::run_storage_cleanup(guard->db(), saved.recordings_dir, saved.recorder.storage_cap_gb);
        } else {
            lg()->warn("save_settings: storage cleanup skipped: db lock");
        }
    }
    return Unit{};
}

}  // namespace

void register_settings_commands(CommandRegistry& r, SettingsCommandLinks links) {
    auto l = std::make_shared<SettingsCommandLinks>(std::move(links));
    r.add_typed<NoArgs, JsonText<settings::UserSettings>>(
        {"get_settings", RunOn::Task},
        [l](const NoArgs&, const Invocation&) -> CommandResult<JsonText<settings::UserSettings>> {
            return JsonText<settings::UserSettings>{strict_json::dump_compact(settings::user_settings_to_json(
                settings::user_settings_from_config(settings::load_config(l->config_path))))};
        });
    // A whole settings view with its cover slots and rules: more than the default body cap, and
    // room for the largest view the settings' limits let a file hold (every path and text at
    // its longest, escaped), so that whatever loads can be sent back.
    r.add_typed<SaveSettingsArgs, Unit>(
        {"save_settings", RunOn::Task, {.max_body = 4 * 1024 * 1024}},
        [l](const SaveSettingsArgs& a, const Invocation&) { return save_settings(*l, a); });

    // Main thread: swaps the list the live preview and the next recording use.
    r.add_typed<CoverSlotsArgs, Unit>({"update_preview_cover_slots", RunOn::Main},
                                      [l](const CoverSlotsArgs& a, const Invocation&) -> CommandResult<Unit> {
                                          auto st = l->state();
                                          if (!st) return state_not_managed();
                                          if (st->recorder) st->recorder->update_preview_cover_slots(a.slots);
                                          return Unit{};
                                      });
}

}  // namespace korvalen::commands
