// The update commands: check_update, install_update, install_stable.
//
// check_update asks the release manifest twice, one after the other: once with the account's
// token (the account's release channel; only a newer build counts), once anonymously (the
// stable build; any different version counts, a lower one included). It answers UpdateCheck
// and keeps both builds in the pending-update slots. install_update / install_stable take their
// slot's build out (the slot is empty from then on, whatever happens), refuse with
// "recording_in_progress" while a recording runs, and hand it to the updater, which downloads it
// without any token, sends "update:progress" per chunk, verifies the signature over the exact
// bytes, asks once more whether a recording runs right before the switch, switches and
// restarts. install_update never installs a lower version; only install_stable may.
//
//   register_update_commands(registry, {config_path, [&] { return pending; },
//                                       [&] { return shell.app_state(); }, shell.shared_events()});
#pragma once

#include "core/event_sink.hpp"
#include "state/app_state.hpp"
#include "updater/updater.hpp"
#include "util/strict_json.hpp"

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

namespace korvalen::commands {

class CommandRegistry;

struct UpdateCommandLinks {
    std::filesystem::path config_path;
    std::function<std::shared_ptr<state::PendingUpdate>()> pending;
    std::function<std::shared_ptr<state::AppState>()> state;
    std::shared_ptr<core::EventSink> events;  // "update:progress"
    updater::UpdaterSettings settings;        // manifest address, public key, running version
    // Where the program is installed; default: updater::discover_install_root().
    std::function<updater::UpdateResult<std::filesystem::path>()> install_root;
    // Starts the new build after the switch; default: updater::exec_new_build (does not return).
    std::function<updater::UpdateResult<void>(const std::filesystem::path&)> restart;
};

// The result of check_update (keys in this order, absent values as null).
struct UpdateCheck {
    bool available = false;
    std::string current;
    std::string latest;
    std::string notes;
    bool latest_is_stable = false;
    std::optional<std::string> stable_version;
    std::optional<std::string> stable_notes;
    bool stable_is_downgrade = false;
};
// UpdateCheck from the two checks' outcomes.
UpdateCheck derive_update_check(const std::string& current, const std::optional<updater::Update>& latest,
                                const std::optional<updater::Update>& stable);

void register_update_commands(CommandRegistry& registry, UpdateCommandLinks links);

}  // namespace korvalen::commands

template <>
struct korvalen::strict_json::Record<korvalen::commands::UpdateCheck> {
    using T = korvalen::commands::UpdateCheck;
    static constexpr std::string_view name = "UpdateCheck";
    static constexpr auto fields =
        std::make_tuple(field("available", &T::available), field("current", &T::current), field("latest", &T::latest),
                        field("notes", &T::notes), field("latest_is_stable", &T::latest_is_stable),
                        field("stable_version", &T::stable_version), field("stable_notes", &T::stable_notes),
                        field("stable_is_downgrade", &T::stable_is_downgrade));
};
