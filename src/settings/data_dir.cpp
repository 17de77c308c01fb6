/*
 * Resolves base folders from environment variables, trying candidates in a fixed order and passing
 * over any that is unset, empty or relative. home_dir() anchors the other fallbacks, except for
 * the runtime folder, which has none and comes back empty. Nothing is cached, so each call reads
 * the environment again.
 */
#include "settings/data_dir.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>

namespace korvalen::settings {
namespace {

// An environment value usable as a base folder: set, non-empty and absolute.
std::optional<std::filesystem::path> absolute_env(const char* name) {
    const char* v = std::getenv(name);
    if (v == nullptr || *v == '\0') return std::nullopt;
    std::filesystem::path p(v);
    if (!p.is_absolute()) return std::nullopt;
    return p;
}

// XDG_VIDEOS_DIR from user-dirs.dirs: a line like XDG_VIDEOS_DIR="$HOME/Videos".
std::optional<std::filesystem::path> xdg_videos_dir(const std::filesystem::path& home) {
    // A missing file needs no check of its own: the first getline fails and the caller falls back
    // to ~/Videos.
    std::ifstream in(absolute_env("XDG_CONFIG_HOME").value_or(home / ".config") / "user-dirs.dirs");
    std::string line;
    while (std::getline(in, line)) {
        const std::string key = "XDG_VIDEOS_DIR=";
        if (line.rfind(key, 0) != 0) continue;
        std::string value = line.substr(key.size());
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
        if (value.rfind("$HOME", 0) == 0) {
            // Leading slashes must go, since joining an absolute right side would discard `home`:
            // "$HOME/Videos" leaves "/Videos", then "Videos", which gives home/Videos.
            std::string rest = value.substr(5);
            while (!rest.empty() && rest.front() == '/') rest.erase(0, 1);
            if (rest.empty()) return std::nullopt;  // "$HOME" alone means: no videos folder
            return home / rest;
        }
        std::filesystem::path p(value);
        // A relative value does not end the search; later lines may still match.
        if (p.is_absolute()) return p;
    }
    return std::nullopt;
}

}  // namespace

std::filesystem::path home_dir() {
    if (auto home = absolute_env("HOME")) return *home;
    if (const passwd* pw = getpwuid(getuid()); pw != nullptr && pw->pw_dir != nullptr && pw->pw_dir[0] == '/')
        return pw->pw_dir;
    return "/";
}

std::filesystem::path xdg_config_home() { return absolute_env("XDG_CONFIG_HOME").value_or(home_dir() / ".config"); }

std::filesystem::path xdg_runtime_dir() { return absolute_env("XDG_RUNTIME_DIR").value_or(std::filesystem::path()); }

std::filesystem::path data_dir() {
    // Paths are POSIX here, so a value like C:\Users has no leading slash, counts as relative and
    // falls through to XDG_DATA_HOME.
    if (auto appdata = absolute_env("APPDATA")) return *appdata / kProductFolder;
    if (auto xdg = absolute_env("XDG_DATA_HOME")) return *xdg / kProductFolder;
    return home_dir() / ".local" / "share" / kProductFolder;
}

std::filesystem::path default_recordings_dir() {
    if (auto profile = absolute_env("USERPROFILE")) return *profile / "Videos" / kProductFolder;
    auto home = home_dir();
    return xdg_videos_dir(home).value_or(home / "Videos") / kProductFolder;
}

}  // namespace korvalen::settings
