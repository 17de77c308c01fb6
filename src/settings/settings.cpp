#include "settings/settings.hpp"

#include "settings/fields.hpp"
#include "util/log.hpp"
#include "util/strict_json.hpp"
#include "util/text.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <system_error>
#include <type_traits>

namespace korvalen::settings {
namespace {

auto lg() {
    static auto logger = log::get("korvalen::settings");
    return logger;
}

bool clamp_u32(std::uint32_t& v, std::uint32_t lo, std::uint32_t hi, std::string_view key, std::string_view where,
               bool quiet) {
    std::uint32_t c = std::clamp(v, lo, hi);
    if (c == v) return false;
    if (!quiet) lg()->warn("{}: {} {} is out of range {}..{}; using {}", where, key, v, lo, hi, c);
    v = c;
    return true;
}

bool clamp_f32(float& v, float lo, float hi, float fallback, std::string_view key, std::string_view where, bool quiet) {
    if (!std::isfinite(v)) {
        if (!quiet) lg()->warn("{}: {} is not a finite number; using {}", where, key, fallback);
        v = fallback;
        return true;
    }
    float c = std::clamp(v, lo, hi);
    if (c == v) return false;
    if (!quiet) lg()->warn("{}: {} {} is out of range {}..{}; using {}", where, key, v, lo, hi, c);
    v = c;
    return true;
}

// Percentages may lie outside 0..100 on purpose; only values that have no position at all are
// replaced: NaN by 0, infinities by the nearest edge of the frame.
bool finite_pct(float& v, std::string_view key, std::string_view id, std::string_view where, bool quiet) {
    if (std::isfinite(v)) return false;
    float r = std::isnan(v) ? 0.0f : (v > 0 ? 100.0f : 0.0f);
    if (!quiet) lg()->warn("{}: cover slot {}: {} is not a finite number; using {}", where, id, key, r);
    v = r;
    return true;
}

std::filesystem::path comparable(const std::filesystem::path& p) {
    std::error_code ec;
    auto c = std::filesystem::weakly_canonical(p, ec);
    if (ec) c = p.lexically_normal();
    // "/a/b/" and "/a/b" name the same folder.
    if (!c.has_filename() && c.has_parent_path() && c != c.root_path()) c = c.parent_path();
    return c;
}

}  // namespace

std::filesystem::path config_path() { return data_dir() / "config.toml"; }

AppConfig default_app_config() {
    AppConfig cfg;
    const auto rec_dir = default_recordings_dir();
    cfg.recorder.cover_slots.push_back(default_cover_slot());
    cfg.backend.kind = "local";
    cfg.backend.local_root = strict_json::utf8_lossy(rec_dir.string());  // text, not a path
    cfg.recordings_dir = rec_dir;
    return cfg;
}

RecorderConfig clone_recorder_config(const RecorderConfig& cfg) { return cfg; }

std::vector<std::filesystem::path> enabled_game_log_dirs(const std::vector<GameInstall>& games) {
    std::vector<std::filesystem::path> out;
    for (const auto& g : games)
        if (g.enabled) out.push_back(g.log_dir);
    return out;
}

std::string version_from_log_dir(const std::filesystem::path& log_dir) {
    std::filesystem::path dir = log_dir;
    if (!dir.has_filename() && dir.has_parent_path() && dir != dir.root_path()) dir = dir.parent_path();
    std::string name = dir.has_parent_path() && dir.parent_path() != dir ? dir.parent_path().filename().string() : "";
    name = util::ascii_lower(name);
    auto first = name.find_first_not_of('_');
    name = first == std::string::npos ? "" : name.substr(first, name.find_last_not_of('_') - first + 1);
    if (name == "retail") return "retail";
    if (name == "ptr" || name == "xptr" || name == "ptr2") return "ptr";
    if (name == "beta") return "beta";
    if (name == "classic") return "classic";
    if (name == "classic_era") return "classic_era";
    return "other";
}

namespace {

// True when `inner` is `outer` or lies below it (both comparable forms).
bool within(const std::filesystem::path& inner, const std::filesystem::path& outer) {
    auto i = inner.begin();
    for (auto o = outer.begin(); o != outer.end(); ++o, ++i) {
        if (o->empty()) continue;
        if (i == inner.end() || *i != *o) return false;
    }
    return true;
}

// Folders of the system: never a recordings folder, and nothing below the first group either.
constexpr std::string_view kSystemTrees[] = {"/proc", "/sys", "/dev",   "/etc",   "/boot",   "/usr", "/bin",
                                             "/sbin", "/lib", "/lib32", "/lib64", "/libx32", "/run"};
constexpr std::string_view kSystemFolders[] = {"/var",  "/tmp",  "/opt",     "/srv",     "/mnt",    "/media",
                                               "/home", "/root", "/var/tmp", "/var/lib", "/var/log"};

// Secrets of the user: the hidden folders right below home (~/.ssh, ~/.gnupg, ~/.config,
// ~/.mozilla, ~/.local, ...) and ~/snap (the data of snap programs, browser profiles among
// them) with everything below them, and the settings and runtime folders of every program with
// everything below and above them. The page may read the recordings folder and the storage cap
// deletes in it, so none of these may become one.
bool holds_private_data(const std::filesystem::path& c, const std::filesystem::path& home) {
    if (c != home && within(c, home)) {
        const auto rel = c.lexically_relative(home);
        const std::string first = rel.empty() ? std::string() : rel.begin()->string();
        if (first.starts_with('.') || first == "snap") return true;
    }
    for (const auto& folder : {xdg_config_home(), xdg_runtime_dir()}) {
        if (folder.empty()) continue;
        const auto f = comparable(folder);
        if (f == f.root_path()) continue;
        if (within(c, f) || within(f, c)) return true;
    }
    return false;
}

}  // namespace

core::Result<void> check_recordings_dir(const std::filesystem::path& dir) {
    if (dir.empty()) return refusal("Kein Aufnahmeordner angegeben");
    const std::string& text = dir.native();
    if (text.find('\0') != std::string::npos) return refusal("Der Aufnahmeordner enthält ein Nullzeichen");
    if (text.size() > kMaxPathBytes)
        return refusal("Der Pfad des Aufnahmeordners ist zu lang (höchstens " + std::to_string(kMaxPathBytes) +
                       " Bytes)");
    if (!dir.is_absolute()) return refusal("Der Aufnahmeordner muss ein absoluter Pfad sein: " + dir.string());
    const auto c = comparable(dir);
    if (c == c.root_path())
        return refusal("Das Wurzelverzeichnis kann nicht als Aufnahmeordner verwendet werden: " + dir.string());
    for (std::string_view sys : kSystemTrees) {
        if (within(c, std::filesystem::path(sys)))
            return refusal("Ein Systemordner kann nicht als Aufnahmeordner verwendet werden: " + dir.string());
    }
    for (std::string_view sys : kSystemFolders) {
        if (c == std::filesystem::path(sys))
            return refusal("Ein Systemordner kann nicht als Aufnahmeordner verwendet werden: " + dir.string());
    }
    const auto home = comparable(home_dir());
    if (within(home, c))
        return refusal("Der persönliche Ordner kann nicht als Aufnahmeordner verwendet werden: " + dir.string());
    if (holds_private_data(c, home))
        return refusal(
            "Ein Ordner mit privaten Daten (Schlüssel, Einstellungen, Browserprofile) kann nicht als "
            "Aufnahmeordner verwendet werden: " +
            dir.string());
    if (within(comparable(data_dir()), c))
        return refusal("Der Datenordner von Korvalen kann nicht als Aufnahmeordner verwendet werden: " + dir.string());
    return {};
}

// Usable ranges (the `range` of a field): values outside them cannot be recorded with (or were
// never meant: a gain of 1e9), so they are moved to the nearest bound once, where they enter.
bool sanitize_recorder_config(RecorderConfig& cfg, std::string_view where, bool quiet) {
    bool changed = false;
    for_each_setting<RecorderConfig>([&](const auto& fd) {
        using M = typename std::remove_cvref_t<decltype(fd)>::member_type;
        if (fd.clamp.kind != Clamp::Kind::Range) return;
        if constexpr (std::is_same_v<M, std::uint32_t>) {
            changed |= clamp_u32(cfg.*fd.member, static_cast<std::uint32_t>(fd.clamp.lo),
                                 static_cast<std::uint32_t>(fd.clamp.hi), fd.key, where, quiet);
        } else if constexpr (std::is_same_v<M, float>) {
            changed |= clamp_f32(cfg.*fd.member, static_cast<float>(fd.clamp.lo), static_cast<float>(fd.clamp.hi),
                                 static_cast<float>(fd.clamp.fallback), fd.key, where, quiet);
        }
    });
    for (auto& s : cfg.cover_slots) {
        for_each_setting<CoverSlot>([&](const auto& fd) {
            using M = typename std::remove_cvref_t<decltype(fd)>::member_type;
            if constexpr (std::is_same_v<M, float>)
                if (fd.clamp.kind == Clamp::Kind::FinitePct)
                    changed |= finite_pct(s.*fd.member, fd.key, s.id, where, quiet);
        });
    }
    return changed;
}

}  // namespace korvalen::settings

namespace korvalen::settings {

core::Result<void> check_identity_name(std::string_view name) {
    if (name.size() > kMaxNameBytes)
        return refusal("Der Charaktername ist zu lang (höchstens " + std::to_string(kMaxNameBytes) + " Bytes)");
    for (char ch : name) {
        if (static_cast<unsigned char>(ch) < 0x20 || ch == 0x7f)
            return refusal("Der Charaktername enthält ein Steuerzeichen");
    }
    return {};
}

}  // namespace korvalen::settings
