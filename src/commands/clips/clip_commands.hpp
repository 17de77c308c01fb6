// Clips, export and screenshots: create_clip, export_video, get_audio_tracks,
// pick_export_path, save_screenshot.
//
//   register_clip_commands(registry, {[&] { return shell.app_state(); }, data_dir / "config.toml",
//                                     platform::make_gtk_file_dialogs()});
//
// What the page may name, and what it may not:
//  - get_audio_tracks lists only beside a video that a library row names, and only regular files;
//  - a clip's or export's side tracks must be regular files in the source video's own folder
//    (clip::check_clip_request);
//  - export_video writes only to a path that pick_export_path's save dialog returned in this run
//    (a regular file, never the source itself, handed to FFmpeg as "file:").
// A clip keeps the deaths, interrupts and boss kills inside its range on its own video time: the
// analysis counts from the fight's start, the source video starts the lead-in earlier.
#pragma once

#include "platform/desktop/dialogs.hpp"
#include "state/app_state.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>

namespace korvalen::commands {

class CommandRegistry;

struct ClipCommandLinks {
    std::function<std::shared_ptr<state::AppState>()> state;  // null until the set-up managed it
    std::filesystem::path config_path;                        // config.toml, read at every clip
    std::shared_ptr<platform::FileDialogs> dialogs;
};

void register_clip_commands(CommandRegistry& registry, ClipCommandLinks links);

// The analysis records (each with a whole-second `time` from the fight's start) that fall into
// the video range [start_secs, end_secs] of a video starting `lead_in_ms` before the fight,
// moved onto the clip's own time (0 = the clip's first second).
nlohmann::ordered_json clip_records(const nlohmann::ordered_json& records, double start_secs, double end_secs,
                                    std::int64_t lead_in_ms);

}  // namespace korvalen::commands
