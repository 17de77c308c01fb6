// Finding a top-level window by its title on the X server, and the folder of a running program
// from /proc. These are the Linux stand-ins for window enumeration and the process snapshot.
//
//   auto w = korvalen::platform::find_window_by_title("World of Warcraft");
//   if (w.window) capture(*w.window); else log(w.error);
//
// Window rule: the candidates are the top-level windows (the window manager's _NET_CLIENT_LIST
// when it has one, else the children of the root window, in stacking order bottom to top) that
//   - are InputOutput windows and not override-redirect (menus, tooltips),
//   - are visible: mapped and viewable, or iconified (WM_STATE Iconic, _NET_WM_STATE_HIDDEN) —
//     minimised windows count, withdrawn ones do not,
//   - do not belong to this process (_NET_WM_PID),
//   - are not tool windows (_NET_WM_WINDOW_TYPE utility, toolbar, menu, dock, splash, tooltip…).
// The first candidate whose title (_NET_WM_NAME as UTF-8, else WM_NAME) contains the text
// (exact, case-sensitive) is the result.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvalen::platform {

struct WindowLookup {
    enum class Error { None, NotFound, BadTitle, System };
    std::optional<std::uint32_t> window;  // X window id
    Error error = Error::None;
    std::string message;  // what failed, for logs ("no window title contains \"World of Warcraft\"")
};

// Looks on the X server named by DISPLAY. Opens and closes its own connection.
WindowLookup find_window_by_title(std::string_view needle);

// The size of a window's contents, or none when it does not exist (any more).
struct WindowGeometry {
    std::uint32_t width = 0, height = 0;
};
std::optional<WindowGeometry> window_geometry(std::uint32_t window);

// The executable of a running program as the operating system sees it: for a Windows program
// under Wine, the Windows path of its executable translated into the Wine prefix.
struct ProcessImage {
    int pid = 0;
    std::filesystem::path path;
};

// The first process (lowest process id) under `proc_root` whose executable file name equals one
// of `names`, ignoring ASCII case. The name is taken from the program path of the command line
// (argv[0], "/" or "\" separated, as Wine keeps the Windows path there), else from `comm`.
// A Windows path ("C:\Games\Wow.exe") is translated through the process's WINEPREFIX
// (environment; default ~/.wine of that process's HOME): <prefix>/dosdevices/c:/Games/Wow.exe,
// or <prefix>/drive_c/… when dosdevices is missing. Processes that cannot be read are skipped;
// only the first matching process is tried. Never fails: none when nothing matches.
std::optional<ProcessImage> find_process_image(const std::vector<std::string>& names,
                                               const std::filesystem::path& proc_root = "/proc");

}  // namespace korvalen::platform
