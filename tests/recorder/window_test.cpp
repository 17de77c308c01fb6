/*
 * Checks how the game is located, first as a window and then as a process. The window tests start
 * small fakegame windows, or create one directly through XCB, on a real X server and look them up
 * by title; without a display they are skipped. The process tests need no display: they write a
 * small imitation of /proc into a temporary folder and pass its root to the lookup. From there the
 * command line and the environment lead to the path of the executable, including Windows paths
 * that must be translated through a Wine prefix.
 */
#include "platform/x11/x11_window.hpp"
#include "recorder/wgc.hpp"

#include "fixtures/fakegame/fakegame_process.hpp"
#include "x11_test_util.hpp"

#include <xcb/xcb.h>

#include <gtest/gtest.h>

#include <fstream>

namespace korvalen::platform {
namespace {

using korvalen::test::FakeGameProcess;
using korvalen::test::unique_title;

// One window per case, each put into its state before the lookup. Minimised windows still count as
// found, while withdrawn, never-mapped and utility windows do not.
TEST(FindWindow, VisibilityRules) {
    KORVALEN_REQUIRE_DISPLAY();
    struct Case {
        const char* what;
        std::vector<std::string> args;
        const char* command;  // sent after start, or null
        bool found;
    } cases[] = {
        {"normal window", {}, nullptr, true},
        {"minimised window", {}, "minimize", true},
        {"restored window", {}, "restore", true},
        {"withdrawn (hidden) window", {}, "hide", false},
        {"never-mapped window", {"--unmapped"}, nullptr, false},
        {"tool window", {"--utility"}, nullptr, false},
        {"title only in WM_NAME", {"--wm-name-only"}, nullptr, true},
    };
    for (auto& c : cases) {
        std::string title = unique_title("find") + " World of Warcraft";
        auto args = c.args;
        // The case's own switches come first and the common ones are appended, so every window has
        // the title searched for and differs only in the tested property.
        args.insert(args.end(), {"--title", title, "--size", "64x64", "--fps", "5"});
        FakeGameProcess game(args);
        ASSERT_TRUE(game.started()) << game.error();
        if (c.command) {
            // rfind with position 0 tests whether the reply begins with "ok". A refused command
            // would leave the window in its old state and make the lookup result meaningless.
            ASSERT_EQ(game.command(c.command).rfind("ok", 0), 0u) << c.what;
        }
        auto r = find_window_by_title(title);
        EXPECT_EQ(r.window.has_value(), c.found) << c.what << ": " << r.message;
        // A missing window was already reported above; the second condition keeps the empty
        // optional from being dereferenced.
        if (c.found && r.window) {
            EXPECT_EQ(*r.window, game.window()) << c.what;
        }
        if (!c.found) {
            EXPECT_EQ(r.error, WindowLookup::Error::NotFound) << c.what;
        }
    }
}

TEST(FindWindow, TitleMatchIsCaseSensitiveSubstring) {
    KORVALEN_REQUIRE_DISPLAY();
    std::string token = unique_title("case");
    FakeGameProcess game({"--title", "[" + token + "] world of warcraft", "--size", "64x64", "--fps", "5"});
    ASSERT_TRUE(game.started()) << game.error();
    // Differs from the real title only in its capitals, so a lookup that ignored case would find
    // the window here.
    EXPECT_FALSE(find_window_by_title(token + "] World of Warcraft").window);
    // This text starts after the opening bracket and stops before the end of the title, so only a
    // substring match finds it.
    auto r = find_window_by_title(token + "] world");
    ASSERT_TRUE(r.window);
    EXPECT_EQ(*r.window, game.window());
    auto none = find_window_by_title(token + " nothing");
    EXPECT_EQ(none.error, WindowLookup::Error::NotFound);
    // The closing quote belongs to the expected text: the message has to show the searched title
    // in quotes.
    EXPECT_NE(none.message.find("nothing\""), std::string::npos) << none.message;
}

// Both titles are identical, so only the order decides. The first game must be up before the
// second is launched, otherwise the enumeration order would be open.
TEST(FindWindow, TwoMatchingWindowsTheFirstEnumeratedWins) {
    KORVALEN_REQUIRE_DISPLAY();
    std::string title = unique_title("two");
    FakeGameProcess first({"--title", title, "--size", "64x64", "--fps", "5"});
    ASSERT_TRUE(first.started()) << first.error();
    FakeGameProcess second({"--title", title, "--size", "64x64", "--fps", "5"});
    ASSERT_TRUE(second.started()) << second.error();
    auto r = find_window_by_title(title);
    ASSERT_TRUE(r.window);
    EXPECT_EQ(*r.window, first.window());
}

// Builds a window that would match by title and is mapped, so that its process id is the only
// thing left to exclude it.
TEST(FindWindow, WindowsOfThisProcessAreNeverFound) {
    KORVALEN_REQUIRE_DISPLAY();
    std::string title = unique_title("own") + " World of Warcraft";
    xcb_connection_t* c = xcb_connect(nullptr, nullptr);
    ASSERT_FALSE(xcb_connection_has_error(c));
    xcb_screen_t* s = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    xcb_window_t w = xcb_generate_id(c);
    xcb_create_window(c, XCB_COPY_FROM_PARENT, w, s->root, 0, 0, 32, 32, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                      s->root_visual, 0, nullptr);
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, w, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8,
                        static_cast<uint32_t>(title.size()), title.data());
    // 11 is the length of "_NET_WM_PID"; XCB takes names with an explicit length and not by their
    // terminator.
    auto ck = xcb_intern_atom(c, 0, 11, "_NET_WM_PID");
    auto* a = xcb_intern_atom_reply(c, ck, nullptr);
    uint32_t pid = static_cast<uint32_t>(getpid());
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, w, a->atom, XCB_ATOM_CARDINAL, 32, 1, &pid);
    free(a);
    xcb_map_window(c, w);
    // Requests are only queued until something forces them out. Waiting for this reply makes sure
    // the server has handled the mapping; otherwise the lookup could miss the window simply
    // because it does not exist yet, and the test would pass for the wrong reason.
    free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
    EXPECT_FALSE(find_window_by_title(title).window);
    xcb_disconnect(c);
}

TEST(FindWindow, GameWindowLookupUsesTheGameTitle) {
    KORVALEN_REQUIRE_DISPLAY();
    // Whether another test's "World of Warcraft" is open right now is unknown; a miss must carry
    // the searched text.
    auto r = recorder::find_game_window();
    if (!r.window) {
        EXPECT_NE(r.error.find("World of Warcraft"), std::string::npos) << r.error;
    }
}

// ---- process images from a /proc tree -------------------------------------------------------

struct ProcTree {
    // Each tree gets a folder of its own, which the destructor deletes, so two trees in one test
    // do not mix their processes.
    std::filesystem::path root = korvalen::test::temp_dir("proc");
    ~ProcTree() { std::filesystem::remove_all(root); }
    // Writes one process folder in the layout of Linux: cmdline and environ end each entry with a
    // NUL byte, comm ends with a newline. The default comm matches none of the game names, so a
    // hit has to come from the command line.
    void add(int pid, std::vector<std::string> argv, std::vector<std::string> env, std::string comm = "x") {
        auto d = root / std::to_string(pid);
        std::filesystem::create_directories(d);
        std::string cmd, e;
        // The character '\0' is really appended. As a string literal "\0" it would count as empty
        // text and the entries would run together.
        for (auto& a : argv) cmd += a + '\0';
        for (auto& a : env) e += a + '\0';
        std::ofstream(d / "cmdline", std::ios::binary) << cmd;
        std::ofstream(d / "environ", std::ios::binary) << e;
        std::ofstream(d / "comm") << comm << "\n";
    }
};

// Kept in lower case, while the processes below use spellings such as WowClassic.exe and WOWB.EXE:
// the lookup has to match them regardless of case.
const std::vector<std::string> kGame = {"wow.exe", "wowt.exe", "wowb.exe", "wowclassic.exe", "wowclassict.exe"};

TEST(FindProcessImage, WindowsPathUnderWineIsTranslatedIntoThePrefix) {
    ProcTree t;
    auto prefix = t.root / "prefix";
    std::filesystem::create_directories(prefix / "drive_c");
    std::filesystem::create_directories(prefix / "dosdevices");
    // The relative target is resolved from inside dosdevices, so the link leads to drive_c next to
    // it, as in a real Wine prefix.
    std::filesystem::create_directory_symlink("../drive_c", prefix / "dosdevices" / "c:");
    t.add(10, {"/usr/bin/bash"}, {});
    t.add(42, {"C:\\Program Files (x86)\\World of Warcraft\\_classic_\\WowClassic.exe", "-launch"},
          {"HOME=/home/x", "WINEPREFIX=" + prefix.string()});
    auto img = find_process_image(kGame, t.root);
    ASSERT_TRUE(img);
    EXPECT_EQ(img->pid, 42);
    // The drive letter becomes the dosdevices entry and backslashes become slashes. The link
    // itself stays in the path and is not resolved to drive_c, and upper and lower case are kept.
    EXPECT_EQ(img->path,
              prefix / "dosdevices" / "c:" / "Program Files (x86)/World of Warcraft/_classic_/WowClassic.exe");
}

// The prefix falls back to .wine under HOME when WINEPREFIX is not set, and drive Z stands for the
// root of the file system. A Windows path with neither variable yields no result at all instead of
// a guess.
TEST(FindProcessImage, Cases) {
    struct Case {
        const char* what;
        std::vector<std::string> argv;
        std::vector<std::string> env;
        std::optional<std::string> want;
    } cases[] = {
        {"native path", {"/games/wow/_retail_/Wow.exe"}, {}, "/games/wow/_retail_/Wow.exe"},
        {"default prefix from HOME",
         {"C:\\Games\\WoW\\Wow.exe"},
         {"HOME=/home/p"},
         "/home/p/.wine/drive_c/Games/WoW/Wow.exe"},
        {"drive z is the root", {"Z:\\opt\\wow\\WOWB.EXE"}, {"HOME=/h"}, "/opt/wow/WOWB.EXE"},
        {"other program", {"C:\\Games\\WoW\\Launcher.exe"}, {"HOME=/h"}, std::nullopt},
        {"no prefix and no home", {"C:\\Games\\Wow.exe"}, {}, std::nullopt},
    };
    for (auto& c : cases) {
        // A fresh tree for each case, so the process of the previous case cannot be found again.
        ProcTree t;
        t.add(7, c.argv, c.env);
        auto img = find_process_image(kGame, t.root);
        EXPECT_EQ(img.has_value(), c.want.has_value()) << c.what;
        if (img && c.want) {
            EXPECT_EQ(img->path, std::filesystem::path(*c.want)) << c.what;
        }
    }
}

// Once a process matches by name the search is over, even if its path cannot be translated:
// process 200 would give a usable path but is not considered.
TEST(FindProcessImage, TheFirstMatchingProcessDecides) {
    ProcTree t;
    t.add(100, {"C:\\a\\Wow.exe"}, {});  // cannot be translated (no prefix, no home)
    t.add(200, {"/b/Wow.exe"}, {});
    EXPECT_FALSE(find_process_image(kGame, t.root));
    ProcTree u;
    u.add(300, {"/b/wowt.exe"}, {});
    // Added second but with the lower id, so the result must not depend on the order in which the
    // folders were created.
    u.add(25, {"/a/WowT.exe"}, {});
    auto img = find_process_image(kGame, u.root);
    ASSERT_TRUE(img);
    EXPECT_EQ(img->pid, 25);
}

// A process that ends while the scan reads it fails its reads; it is passed over and the scan
// goes on (here its command line cannot be read: a folder stands in its place).
TEST(FindProcessImage, AProcessThatCannotBeReadIsPassedOver) {
    ProcTree t;
    // A folder can stand where a file is expected, but reading it as one fails. Process 5 comes
    // before 7, so the scan meets the failure first.
    std::filesystem::create_directories(t.root / "5" / "cmdline");
    std::filesystem::create_directories(t.root / "5" / "comm");
    t.add(7, {"/games/wow/Wow.exe"}, {});
    auto img = find_process_image(kGame, t.root);
    ASSERT_TRUE(img);
    EXPECT_EQ(img->pid, 7);
}

TEST(FindProcessImage, NoGameProcessMeansNoLogsFolder) {
    ProcTree t;
    t.add(1, {"/sbin/init"}, {});
    EXPECT_FALSE(find_process_image(kGame, t.root));
    // A root that does not exist must give an empty result as well; an exception would fail the
    // test.
    EXPECT_FALSE(find_process_image(kGame, t.root / "missing"));
}

}  // namespace
}  // namespace korvalen::platform
