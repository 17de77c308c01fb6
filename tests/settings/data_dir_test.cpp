/*
 * Checks how the data folder and the recordings folder are derived from environment variables and,
 * for recordings, from the XDG user-dirs file. Each test sets the variables, calls the function
 * and compares the path. The environment is process-wide, so what one step sets stays in force for
 * the next.
 */
#include "settings/data_dir.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

using korvalen::settings::data_dir;
using korvalen::settings::default_recordings_dir;

namespace {
// Null removes the variable, which differs from setting it to an empty string.
void set(const char* k, const char* v) {
    if (v)
        setenv(k, v, 1);
    else
        unsetenv(k);
}
}  // namespace

TEST(DataDir, ChoosesAbsoluteBaseAndNeverRelative) {
    struct Case {
        const char* appdata;
        const char* xdg;
        const char* home;
        const char* expect;
    };
    // APPDATA wins, then XDG_DATA_HOME, then .local/share under HOME. An empty or relative value
    // is passed over: "relative" with "/x/share" gives /x/share/Korvalen.
    const Case cases[] = {
        {"/a/Roaming", nullptr, "/h", "/a/Roaming/Korvalen"}, {"/a/Roaming/", nullptr, "/h", "/a/Roaming/Korvalen"},
        {"relative", "/x/share", "/h", "/x/share/Korvalen"},  {"", nullptr, "/h", "/h/.local/share/Korvalen"},
        {nullptr, "rel", "/h", "/h/.local/share/Korvalen"},
    };
    for (const auto& c : cases) {
        set("APPDATA", c.appdata);
        set("XDG_DATA_HOME", c.xdg);
        set("HOME", c.home);
        auto p = data_dir();
        EXPECT_TRUE(p.is_absolute());
        EXPECT_EQ(p.lexically_normal(), std::filesystem::path(c.expect)) << (c.appdata ? c.appdata : "-");
    }
    unsetenv("APPDATA");
    unsetenv("XDG_DATA_HOME");
}

TEST(DataDir, RecordingsFolderFollowsXdgVideos) {
    auto tmp = std::filesystem::temp_directory_path() / ("korvalen-dd-" + std::to_string(getpid()));
    std::filesystem::create_directories(tmp / "cfg");
    set("USERPROFILE", nullptr);
    set("HOME", "/home/p");
    set("XDG_CONFIG_HOME", (tmp / "cfg").c_str());
    // No user-dirs.dirs exists yet, so the folder falls back to Videos under HOME.
    EXPECT_EQ(default_recordings_dir(), std::filesystem::path("/home/p/Videos/Korvalen"));
    // The temporary stream closes at the end of this statement, so the text is on disk before the
    // next call.
    std::ofstream(tmp / "cfg" / "user-dirs.dirs") << "# c\nXDG_VIDEOS_DIR=\"$HOME/Filme\"\n";
    EXPECT_EQ(default_recordings_dir(), std::filesystem::path("/home/p/Filme/Korvalen"));
    set("USERPROFILE", "/win/u");
    // USERPROFILE takes precedence although the user-dirs file is still there.
    EXPECT_EQ(default_recordings_dir(), std::filesystem::path("/win/u/Videos/Korvalen"));
    set("USERPROFILE", "relative");
    EXPECT_TRUE(default_recordings_dir().is_absolute());
    unsetenv("USERPROFILE");
    unsetenv("XDG_CONFIG_HOME");
    std::filesystem::remove_all(tmp);
}
