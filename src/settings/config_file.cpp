// config.toml: load (with migration, recovery of a damaged file and the token's decryption)
// and atomic whole-file save, serialised by one process-wide lock.
#include "settings/settings.hpp"

#include "settings/internal/readers.hpp"
#include "settings/internal/writer.hpp"
#include "settings/token_crypto.hpp"
#include "util/atomic_file.hpp"
#include "util/log.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>

namespace korvalen::settings {
namespace {

using detail::PathSeg;
using detail::ReadError;
using detail::Value;

auto lg() {
    static auto logger = log::get("korvalen::settings");
    return logger;
}

// One lock for every load, save and load→change→save of this process. Recursive so that
// update_config can call load_config and save_config while holding it.
std::recursive_mutex& settings_mutex() {
    static std::recursive_mutex m;
    return m;
}

std::filesystem::path folder_of(const std::filesystem::path& path) {
    return path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
}

enum class FileState { Missing, Unreadable, Read };

// Reads the whole file. A path that is something other than a regular file (a folder, a pipe)
// is unreadable, and so is one that cannot be opened or read; `why` then says what is wrong.
FileState read_text(const std::filesystem::path& path, std::string& text, std::string* why = nullptr) {
    std::error_code ec;
    const auto st = std::filesystem::status(path, ec);
    if (st.type() == std::filesystem::file_type::not_found) return FileState::Missing;
    auto unreadable = [&](std::string reason) {
        if (why) *why = std::move(reason);
        return FileState::Unreadable;
    };
    if (ec) return unreadable(ec.message());
    if (st.type() == std::filesystem::file_type::directory) return unreadable("it is a folder, not a file");
    if (st.type() != std::filesystem::file_type::regular) return unreadable("it is not a regular file");
    std::ifstream in(path, std::ios::binary);
    if (!in) return unreadable(std::strerror(errno));
    std::stringstream ss;
    ss << in.rdbuf();
    if (in.bad()) return unreadable("reading it failed");
    text = ss.str();
    return FileState::Read;
}

std::string parse_error_text(const toml::parse_error& e) {
    return "line " + std::to_string(e.source().begin.line) + ", column " + std::to_string(e.source().begin.column) +
           ": " + std::string(e.description());
}

// Removes the value a reading failure points at, so that the rest of the file can be read.
// A record given as an array is removed whole (dropping one element would shift the others).
bool remove_failed_value(toml::table& root, std::vector<PathSeg> path) {
    for (std::size_t i = 0; i < path.size(); ++i)
        if (path[i].positional) {
            path.resize(i);
            break;
        }
    if (path.empty()) return false;
    toml::node* parent = &root;
    for (std::size_t i = 0; i + 1 < path.size(); ++i) {
        const auto& s = path[i];
        toml::node* next = nullptr;
        if (!s.key.empty() && parent->is_table())
            next = parent->as_table()->get(s.key);
        else if (s.key.empty() && parent->is_array())
            next = parent->as_array()->get(s.index);
        if (!next) return false;
        parent = next;
    }
    const auto& last = path.back();
    if (!last.key.empty() && parent->is_table()) return parent->as_table()->erase(last.key) > 0;
    if (last.key.empty() && parent->is_array() && last.index < parent->as_array()->size()) {
        parent->as_array()->erase(parent->as_array()->begin() + static_cast<std::ptrdiff_t>(last.index));
        return true;
    }
    return false;
}

struct Parsed {
    AppConfig cfg;
    bool clean = true;  // false: something could not be used (defaults were taken for it)
};

// Reads `text`; values that cannot be read are dropped one by one (WARN with key and line) so
// that every other setting survives. A syntax error leaves nothing to recover.
Parsed parse_config(const std::string& text, const std::filesystem::path& path, bool quiet) {
    Parsed p;
    toml::table root;
    try {
        root = toml::parse(text, path.string());
    } catch (const toml::parse_error& e) {
        if (!quiet) lg()->warn("{}: {}; every setting takes its default", path.string(), parse_error_text(e));
        p.cfg = default_app_config();
        p.clean = false;
        return p;
    }
    for (int attempt = 0; attempt < 1000; ++attempt) {
        try {
            p.cfg = detail::read_app_config(Value(static_cast<const toml::node&>(root)));
            return p;
        } catch (const ReadError& e) {
            p.clean = false;
            const std::string key = e.path_text();
            const bool removed = remove_failed_value(root, e.path);
            if (!quiet)
                lg()->warn("{}: line {}: `{}`: {}; {}", path.string(), e.line, key.empty() ? "(root)" : key, e.message,
                           removed ? "it takes its default" : "every setting takes its default");
            if (!removed) break;
        }
    }
    p.cfg = default_app_config();
    return p;
}

void migrate_log_dir(AppConfig& cfg) {
    auto legacy = std::move(cfg.wow_log_dir);
    cfg.wow_log_dir.reset();
    if (legacy && cfg.games.empty()) cfg.games.push_back(GameInstall{version_from_log_dir(*legacy), *legacy, true});
}

void migrate_quiet_hours(RecorderConfig& r) {
    if (r.upload_quiet_windows.empty() && r.upload_quiet_enabled && !r.upload_quiet_start.empty() &&
        !r.upload_quiet_end.empty())
        r.upload_quiet_windows.push_back(UploadQuietWindow{"", r.upload_quiet_start, r.upload_quiet_end, {}});
    r.upload_quiet_start.clear();
    r.upload_quiet_end.clear();
}

std::string utc_stamp() {
    const std::time_t t = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &tm);
    return buf;
}

// Keeps a file that cannot be read cleanly under `<name>.broken-<time>` before it is replaced.
std::string keep_broken(const std::filesystem::path& path) {
    std::string text, why;
    const FileState state = read_text(path, text, &why);
    if (state == FileState::Missing) return {};
    // Something else under the file's name (a folder) is the user's: it is neither moved nor
    // replaced, and the save says why it cannot write.
    std::error_code ec;
    if (state == FileState::Unreadable && !std::filesystem::is_regular_file(path, ec))
        return "cannot write " + path.string() + ": " + why;
    // Only a file that reads cleanly may be replaced without keeping it.
    if (state == FileState::Read && parse_config(text, path, true).clean) return {};
    std::filesystem::path target = path.string() + ".broken-" + utc_stamp();
    for (int i = 1; std::filesystem::exists(target); ++i)
        target = path.string() + ".broken-" + utc_stamp() + "-" + std::to_string(i);
    std::filesystem::rename(path, target, ec);
    if (ec) return "cannot keep the unreadable " + path.string() + " as " + target.string() + ": " + ec.message();
    lg()->warn("{} could not be read; kept it as {} before saving the settings", path.string(), target.string());
    return {};
}

// Writes `text` beside `path` and renames it over `path`.
std::string write_atomically(const std::filesystem::path& path, const std::string& text) {
    auto failed = util::write_file_atomically(path, text, 0600);
    if (!failed) return {};
    const auto& shown = failed->stage == util::AtomicWriteError::Stage::Create ? failed->temp : path;
    return "cannot write " + shown.string() + ": " + std::strerror(failed->error);
}

}  // namespace

AppConfig read_config_text(const std::string& text, bool* clean) {
    Parsed p = parse_config(text, "config.toml", true);
    if (clean) *clean = p.clean;
    AppConfig cfg = std::move(p.cfg);
    migrate_log_dir(cfg);
    migrate_quiet_hours(cfg.recorder);
    (void)sanitize_recorder_config(cfg.recorder, "config.toml", true);
    return cfg;
}

AppConfig load_config(const std::filesystem::path& path) {
    std::lock_guard lock(settings_mutex());
    // Problems of a file are reported once per content, not at every load (the heartbeat and
    // the recorder load the settings again and again).
    static std::map<std::string, std::size_t> reported;  // guarded by settings_mutex()
    std::string text, why;
    switch (read_text(path, text, &why)) {
        case FileState::Missing:
            return default_app_config();
        case FileState::Unreadable: {
            const std::size_t why_hash = std::hash<std::string>{}("unreadable: " + why);
            if (auto& seen = reported[path.string()]; seen != why_hash) {
                seen = why_hash;
                std::error_code ec;
                const bool file = std::filesystem::is_regular_file(path, ec);
                lg()->warn("{} cannot be read ({}); every setting takes its default{}", path.string(), why,
                           file ? "" : ", and saving the settings fails until it is moved away");
            }
            return default_app_config();
        }
        case FileState::Read:
            break;
    }
    const std::size_t text_hash = std::hash<std::string>{}(text);
    const auto seen = reported.find(path.string());
    const bool quiet = seen != reported.end() && seen->second == text_hash;
    Parsed p = parse_config(text, path, quiet);
    if (!p.clean && !quiet)
        lg()->warn("{} will be kept as {}.broken-<time> before the settings are saved again", path.string(),
                   path.filename().string());
    AppConfig cfg = std::move(p.cfg);
    migrate_log_dir(cfg);
    migrate_quiet_hours(cfg.recorder);
    const bool clamped = sanitize_recorder_config(cfg.recorder, path.filename().string(), quiet);

    const std::string stored = cfg.recorder.auth_token;
    bool undecryptable = false;
    if (auto token = decrypt_token(stored, folder_of(path))) {
        cfg.recorder.auth_token = *token;
    } else {
        undecryptable = true;
        if (!quiet)
            lg()->warn("{}: auth_token cannot be decrypted for this user; signed out, the token is kept in the file",
                       path.string());
        cfg.recorder.auth_token.clear();
        cfg.recorder.auth_token_unreadable = stored;
    }
    if (!p.clean || clamped || undecryptable) reported[path.string()] = text_hash;
    // A token an older version wrote in the clear is re-saved encrypted at once.
    if (p.clean && !stored.empty() && !is_encrypted_token(stored)) {
        if (auto r = save_config(cfg, path); r.ok())
            lg()->info("{}: stored the account token encrypted", path.string());
        else
            lg()->warn("{}: could not store the account token encrypted: {}", path.string(), r.error().message);
    }
    return cfg;
}

SaveResult save_config(const AppConfig& cfg, const std::filesystem::path& path) {
    std::lock_guard lock(settings_mutex());
    const auto dir = folder_of(path);
    AppConfig out = cfg;
    std::string text;
    try {
        if (cfg.recorder.auth_token.empty() && !cfg.recorder.auth_token_unreadable.empty()) {
            out.recorder.auth_token = cfg.recorder.auth_token_unreadable;  // kept as it was
        } else {
            auto stored = encrypt_token(cfg.recorder.auth_token, dir);
            if (!stored) return stored.error();
            out.recorder.auth_token = *stored;
        }
        text = detail::write_app_config_toml(out);
    } catch (const detail::WriteError& e) {
        return core::Error{core::Errc::Invalid, e.what()};
    }
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) return core::Error{core::Errc::Io, "cannot create " + dir.string() + ": " + ec.message()};
    if (std::string e = keep_broken(path); !e.empty()) return core::Error{core::Errc::Io, e};
    if (std::string e = write_atomically(path, text); !e.empty()) return core::Error{core::Errc::Io, e};
    return {};
}

SaveResult update_config(const std::function<void(AppConfig&)>& change, const std::filesystem::path& path) {
    std::lock_guard lock(settings_mutex());
    AppConfig cfg = load_config(path);
    change(cfg);
    return save_config(cfg, path);
}

SaveResult update_config_checked(const std::function<core::Result<void>(AppConfig&)>& change,
                                 const std::filesystem::path& path) {
    std::lock_guard lock(settings_mutex());
    AppConfig cfg = load_config(path);
    if (auto changed = change(cfg); !changed) return changed.error();
    return save_config(cfg, path);
}

}  // namespace korvalen::settings
