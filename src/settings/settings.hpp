// The settings of Korvalen: the records of config.toml (records.hpp), their defaults, loading
// with the migration of old keys, and whole-file saving.
//
// There is no settings cache: every user loads the file when it needs a value. A change is
// load → change → save; do it through `update_config`, which holds one process-wide lock over
// the three steps so that concurrent savers do not lose each other's changes:
//
//   auto r = korvalen::settings::update_config([](AppConfig& c) { c.autostart = true; });
//   if (!r.ok()) show(r.error().message);
//
// Reading is strict about what is present (a value of the wrong type fails the read) and lenient
// about what is absent (missing keys take their defaults, unknown keys are skipped). A file that
// fails to read is never overwritten: it is kept as config.toml.broken-<time> (with a WARN
// naming the key or line) before anything writes config.toml again.
#pragma once

#include "core/error.hpp"
#include "settings/data_dir.hpp"
#include "settings/records.hpp"

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace korvalen::settings {

// The outcome of a save: ok, or the failure with its display text (shown to the user as is).
// Codes: Refused (update_config_checked's change said no), Invalid (a value cannot be written as
// TOML, e.g. a path that is not UTF-8), Io (the file, its folder or the token's new key could
// not be written), Unavailable (no encryption for the token). Nothing is written on any failure.
using SaveResult = core::Result<void>;

// data_dir() / "config.toml".
std::filesystem::path config_path();

// The complete default settings: every key at its default, one built-in cover slot, the
// recordings folder and the local back end's root at `default_recordings_dir()`. Cannot fail.
AppConfig default_app_config();

// An independent copy of `cfg` (the set-up hands one to the recorder and keeps one).
RecorderConfig clone_recorder_config(const RecorderConfig& cfg);

// Reads `path` into an AppConfig and applies the migrations (legacy `wow_log_dir` → `games`,
// legacy quiet hours → `upload_quiet_windows`). Never fails:
//  - a missing file yields `default_app_config()` silently;
//  - a file that cannot be read (not UTF-8, TOML syntax error, a value of the wrong type) yields
//    the defaults, logs a WARN naming the key/line, and marks the file so that the next save
//    first keeps it as `<path>.broken-<UTC time>`;
//  - unusable values that can be repaired (non-finite floats, fps 0, 0×0 output) are clamped to
//    the nearest valid value with a WARN.
// Takes the settings lock for the read.
AppConfig load_config(const std::filesystem::path& path);

// Reads a config.toml text as `load_config` does (values that do not read take their defaults,
// migrations, clamping) without a file, the token's key or a log line. `clean` (if given) tells
// whether every value read. The account token is returned as stored.
AppConfig read_config_text(const std::string& text, bool* clean = nullptr);

// Writes `cfg` whole to `path`: creates the parent folder, writes a temp file in the same folder
// and renames it over `path` (atomic; an interrupted save leaves the old file). A file that
// failed to load is first kept under its `.broken-<time>` name. The account token is written
// encrypted. Takes the settings lock.
SaveResult save_config(const AppConfig& cfg, const std::filesystem::path& path);

// load → `change` → save under one process-wide lock. `change` may throw nothing it wants kept;
// it runs with the lock held, so it must not call load_config/save_config itself.
SaveResult update_config(const std::function<void(AppConfig&)>& change,
                         const std::filesystem::path& path = config_path());

// Like update_config, but `change` may refuse: an error it returns is handed back as it stands
// and nothing is saved (e.g. `apply_user_settings` refusing the recordings folder).
SaveResult update_config_checked(const std::function<core::Result<void>(AppConfig&)>& change,
                                 const std::filesystem::path& path = config_path());

// The `log_dir` of every enabled install, in list order (duplicates and empty paths kept).
std::vector<std::filesystem::path> enabled_game_log_dirs(const std::vector<GameInstall>& games);

// The game flavour of a legacy Logs folder, from its parent folder's name: retail, ptr, beta,
// classic, classic_era or other.
std::string version_from_log_dir(const std::filesystem::path& log_dir);

// Refuses a recordings folder that would mix recordings with other files the program could
// then sweep, cap or serve to the page: empty, relative, with a NUL byte or longer than
// kMaxPathBytes, the root folder, a system folder (/etc, /usr, /proc, /sys, /dev, /boot, /run and
// everything below them; /var, /tmp, /home, /mnt, ... themselves), the home folder or any folder
// above it, the data folder or any folder above it, a folder of the user's secrets (a hidden
// folder right below home such as ~/.ssh or ~/.config, ~/snap, and everything below them; the
// settings and runtime folders of every program, everything below and above them), also when
// reached through "..", a trailing slash or a symlink. Refused, with the reason to show the
// user, unless the folder is acceptable.
core::Result<void> check_recordings_dir(const std::filesystem::path& dir);

// Limits of values that enter from the page or a hand-edited file.
inline constexpr std::size_t kMaxPathBytes = 4096;
inline constexpr std::size_t kMaxNameBytes = 64;        // a character name (with realm)
inline constexpr std::size_t kMaxShortTextBytes = 256;  // language tag, labels, times, choices

// Refuses a character name for `set_identity`: longer than kMaxNameBytes or with a control
// character (NUL included), with the reason to show.
core::Result<void> check_identity_name(std::string_view name);

// A refusal of a settings check: a value the user can change, with the reason to show.
inline core::Error refusal(std::string reason) { return core::Error{core::Errc::Refused, std::move(reason)}; }

// Clamps the values of `cfg` that no user can have meant (fps 0, a zero output size, non-finite
// or absurd gains/percentages) to the nearest valid value and logs a WARN per change, naming
// `where` (e.g. "config.toml" or "settings view"), unless `quiet`. Returns true when it changed
// anything.
bool sanitize_recorder_config(RecorderConfig& cfg, std::string_view where, bool quiet = false);

}  // namespace korvalen::settings
