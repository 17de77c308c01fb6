/*
 * Turns starting at login on or off by writing or deleting a desktop entry in the user's autostart
 * folder. The path is worked out from the environment on each call, and an empty string means
 * success.
 */
#include "platform/desktop/autostart.hpp"

#include <cstdlib>
#include <fstream>

namespace korvalen::platform {

namespace fs = std::filesystem;

fs::path autostart_file() {
    const char* xdg = std::getenv("XDG_CONFIG_HOME");
    fs::path base;
    // A relative XDG_CONFIG_HOME is ignored, as the base directory rules ask.
    if (xdg && *xdg && fs::path(xdg).is_absolute()) {
        base = xdg;
    } else {
        const char* home = std::getenv("HOME");
        base = fs::path(home && *home ? home : "/") / ".config";
    }
    return base / "autostart" / "korvalen.desktop";
}

std::string desktop_exec_quote(const std::string& arg) {
    // Reserved characters force quoting; inside quotes ", `, $ and \ are escaped with a
    // backslash. The Exec value is then escaped once more as a desktop-entry string value
    // (each backslash doubled).
    bool needs = arg.empty() || arg.find_first_of(" \t\n\"'\\><~|&;$*?#()`") != std::string::npos;
    std::string q;
    if (needs) {
        q += '"';
        for (char c : arg) {
            if (c == '"' || c == '`' || c == '$' || c == '\\') q += '\\';
            q += c;
        }
        q += '"';
    } else {
        q = arg;
    }
    std::string out;
    // The path /a$b is first quoted as "/a\$b" and leaves here as "/a\\$b". A percent sign is
    // doubled because it would otherwise start a field code.
    for (char c : q) {
        if (c == '\\') out += '\\';
        if (c == '%') {
            out += "%%";
            continue;
        }
        out += c;
    }
    return out;
}

std::string set_autostart(bool on, const fs::path& executable) {
    const fs::path file = autostart_file();
    std::error_code ec;
    if (!on) {
        // Removing a file that is not there sets no error, so switching off twice succeeds.
        fs::remove(file, ec);
        return ec ? ec.message() : std::string();
    }
    fs::create_directories(file.parent_path(), ec);
    if (ec) return ec.message();
    // The temporary file lies in the same folder, so the rename replaces the old entry in one
    // step.
    const fs::path tmp = file.string() + ".tmp";
    {
        std::ofstream f(tmp, std::ios::trunc);
        f << "[Desktop Entry]\nType=Application\nName=Korvalen\n"
          << "Exec=" << desktop_exec_quote(executable.string()) << " --minimized\n"
          << "X-GNOME-Autostart-enabled=true\nTerminal=false\n";
        if (!f) return "cannot write " + tmp.string();
    }
    fs::rename(tmp, file, ec);
    return ec ? ec.message() : std::string();
}

}  // namespace korvalen::platform
