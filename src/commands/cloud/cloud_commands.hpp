// The cloud commands: uploads (cloud_upload, cloud_resume_upload, cloud_pause_upload,
// cloud_cancel), cloud-id links (cloud_set_record_id, cloud_clear_stale_ids,
// cloud_relink_recordings), the account (cloud_login, cloud_login_with_token,
// cloud_login_battlenet and cloud_cancel_login, cloud_logout, cloud_get_token, cloud_get_me,
// cloud_ping, cloud_realtime_auth), cloud_join_guild, cloud recordings (cloud_list_recordings,
// cloud_recording_detail, cloud_delete_recording, cloud_bulk_delete_recordings), sharing
// (cloud_update_recording, cloud_playback_url, cloud_clip), find_wcl_link, upload_diagnostics
// and fetch_announcements.
//
//   register_cloud_commands(registry, {data_dir / "config.toml", data_dir,
//                                      [&] { return shell.app_state(); }, shell.shared_events()});
//
// Every command reads config.toml afresh and keeps nothing between calls. Errors reach the
// page as "backend: " followed by the code or text ("backend: not_logged_in"); argument errors
// as "invalid args `<key>` for command `<cmd>`: <reason>". The account token never leaves the
// native side: cloud_get_token answers the empty text, and the page's realtime client has its
// private channels signed through cloud_realtime_auth {socketId, channelName}.
//
// A Battle.net sign-in waits for the browser's callback up to 300 s; cloud_cancel_login ends
// the one that waits (it answers "backend: oauth_cancelled"), and a new sign-in replaces one
// still waiting the same way. Ids from the page are written to the log escaped.
#pragma once

#include "cloud/battlenet.hpp"
#include "cloud/sidecars.hpp"
#include "core/event_sink.hpp"
#include "state/app_state.hpp"

#include <filesystem>
#include <functional>
#include <memory>

namespace korvalen::commands {

class CommandRegistry;

struct CloudCommandLinks {
    std::filesystem::path config_path;
    std::filesystem::path data_dir;                           // config.toml and logs/ for the diagnostics report
    std::function<std::shared_ptr<state::AppState>()> state;  // null until the set-up managed it
    std::shared_ptr<core::EventSink> events;                  // "cloud-upload"
    std::shared_ptr<cloud::SidecarBackups> sidecars;          // null: one of its own
    cloud::BattlenetOptions battlenet;                        // tests inject the browser
    std::shared_ptr<cloud::BattlenetSignIns> sign_ins;        // null: one of its own
};

void register_cloud_commands(CommandRegistry& registry, CloudCommandLinks links);

}  // namespace korvalen::commands
