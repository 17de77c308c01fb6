/*
 * Answers two questions about other programs on the desktop: which window carries a given title,
 * and which file a running process was started from. The window half opens a short-lived X
 * connection per call, resolves the atoms it needs, lists the top-level windows and filters them
 * until a title matches. The process half does not touch X: it walks the numeric folders of /proc,
 * matches names and turns the program path into a local one, through the Wine prefix where needed.
 * Nothing is cached between calls, and a window or process may vanish midway, so a failed read
 * counts as missing data.
 */
#include "platform/x11/x11_window.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

#include <xcb/xcb.h>

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>

namespace korvalen::platform {

namespace {

// xcb allocates replies with malloc and leaves them to the caller, so they must be released with
// free, not delete.
struct Free {
    void operator()(void* p) const { std::free(p); }
};
template <class T>
using Reply = std::unique_ptr<T, Free>;

// Owns the connection for the length of one call. xcb_connect reports failure through the
// connection's error state, and a failed connection still has to be disconnected, so the
// destructor does not ask ok() first.
struct Conn {
    xcb_connection_t* c = nullptr;
    Conn() : c(xcb_connect(nullptr, nullptr)) {}
    ~Conn() {
        if (c) xcb_disconnect(c);
    }
    bool ok() const { return c && !xcb_connection_has_error(c); }
};

// The 1 asks for existing atoms only, so a lookup creates nothing on the server. A name no client
// has used yet comes back as XCB_ATOM_NONE, as does a failed request; callers treat both as
// "nobody has set this".
xcb_atom_t intern(xcb_connection_t* c, const char* name) {
    Reply<xcb_intern_atom_reply_t> r(
        xcb_intern_atom_reply(c, xcb_intern_atom(c, 1, static_cast<uint16_t>(std::strlen(name)), name), nullptr));
    return r ? r->atom : xcb_atom_t(XCB_ATOM_NONE);
}

Reply<xcb_get_property_reply_t> get_prop(xcb_connection_t* c, xcb_window_t w, xcb_atom_t prop, xcb_atom_t type,
                                         uint32_t max_words = 4096) {
    // Atom 0 is not a valid property, so the server would only answer with an error; this saves
    // the round trip.
    if (prop == XCB_ATOM_NONE) return nullptr;
    return Reply<xcb_get_property_reply_t>(
        xcb_get_property_reply(c, xcb_get_property(c, 0, w, prop, type, 0, max_words), nullptr));
}

// An empty result covers a missing property, a wrong format and a failed request alike. If the
// property has another type than asked for, the server sends no data, which also ends up empty.
std::vector<uint32_t> prop_u32(xcb_connection_t* c, xcb_window_t w, xcb_atom_t prop, xcb_atom_t type) {
    auto r = get_prop(c, w, prop, type);
    if (!r || r->format != 32) return {};
    auto* v = static_cast<uint32_t*>(xcb_get_property_value(r.get()));
    // The length is in bytes: 12 bytes give 3 values. The values are copied because the reply is
    // freed on return.
    return {v, v + xcb_get_property_value_length(r.get()) / 4};
}

// Accepts any 8-bit type, as titles come in several encodings. A property that exists but is empty
// gives an empty string, not nullopt, and the caller's fallback depends on that difference.
std::optional<std::string> prop_text(xcb_connection_t* c, xcb_window_t w, xcb_atom_t prop) {
    auto r = get_prop(c, w, prop, XCB_GET_PROPERTY_TYPE_ANY);
    if (!r || r->type == XCB_ATOM_NONE || r->format != 8) return std::nullopt;
    auto* v = static_cast<const char*>(xcb_get_property_value(r.get()));
    return std::string(v, static_cast<size_t>(xcb_get_property_value_length(r.get())));
}

// ISO 8859-1 (the encoding of a STRING WM_NAME) to UTF-8.
std::string latin1_to_utf8(const std::string& s) {
    std::string out;
    for (unsigned char ch : s) {
        if (ch < 0x80) {
            out.push_back(static_cast<char>(ch));
        } else {
            // Code points 0x80 to 0xFF need two bytes: 0xE9 becomes 0xC3 (0xC0 | 3) and 0xA9 (0x80
            // | 0x29).
            out.push_back(static_cast<char>(0xC0 | (ch >> 6)));
            out.push_back(static_cast<char>(0x80 | (ch & 0x3F)));
        }
    }
    return out;
}

// Atom numbers are assigned by the running server, so they are looked up anew for each connection
// and must not be kept beyond it.
struct Atoms {
    xcb_atom_t net_client_list, net_wm_name, utf8, net_wm_pid, wm_state, net_wm_state, hidden, window_type;
    std::vector<xcb_atom_t> tool_types;
    explicit Atoms(xcb_connection_t* c) {
        net_client_list = intern(c, "_NET_CLIENT_LIST");
        net_wm_name = intern(c, "_NET_WM_NAME");
        utf8 = intern(c, "UTF8_STRING");
        net_wm_pid = intern(c, "_NET_WM_PID");
        wm_state = intern(c, "WM_STATE");
        net_wm_state = intern(c, "_NET_WM_STATE");
        hidden = intern(c, "_NET_WM_STATE_HIDDEN");
        window_type = intern(c, "_NET_WM_WINDOW_TYPE");
        for (const char* t : {"_NET_WM_WINDOW_TYPE_UTILITY", "_NET_WM_WINDOW_TYPE_TOOLBAR", "_NET_WM_WINDOW_TYPE_MENU",
                              "_NET_WM_WINDOW_TYPE_DOCK", "_NET_WM_WINDOW_TYPE_SPLASH", "_NET_WM_WINDOW_TYPE_TOOLTIP",
                              "_NET_WM_WINDOW_TYPE_DROPDOWN_MENU", "_NET_WM_WINDOW_TYPE_POPUP_MENU",
                              "_NET_WM_WINDOW_TYPE_NOTIFICATION", "_NET_WM_WINDOW_TYPE_DND"})
            if (auto a = intern(c, t); a != XCB_ATOM_NONE) tool_types.push_back(a);
    }
};

// Applies the window rule, starting with the attributes so that most later requests are spared for
// windows that fail early. Each property is its own round trip to the server.
bool is_candidate(xcb_connection_t* c, const Atoms& a, xcb_window_t w) {
    Reply<xcb_get_window_attributes_reply_t> attr(
        xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, w), nullptr));
    // The reply is null when the window was destroyed after it was listed; it is then simply
    // passed over.
    if (!attr || attr->_class != XCB_WINDOW_CLASS_INPUT_OUTPUT || attr->override_redirect) return false;
    bool visible = attr->map_state == XCB_MAP_STATE_VIEWABLE;
    // An iconified window is normally unmapped, so being unviewable is not enough to reject it.
    // Either hint will do, because not every window manager sets both; 3 is the Iconic state.
    if (!visible) {
        auto st = prop_u32(c, w, a.wm_state, a.wm_state);
        auto net = prop_u32(c, w, a.net_wm_state, XCB_ATOM_ATOM);
        visible = (!st.empty() && st[0] == 3) || std::find(net.begin(), net.end(), a.hidden) != net.end();
    }
    if (!visible) return false;
    auto pid = prop_u32(c, w, a.net_wm_pid, XCB_ATOM_CARDINAL);
    // A window that does not publish its process id cannot be recognised as our own and stays in.
    if (!pid.empty() && pid[0] == static_cast<uint32_t>(getpid())) return false;
    // A window may list several types, and one tool type among them rules it out. Without the
    // property the loop does not run and the window counts as a normal one.
    for (auto t : prop_u32(c, w, a.window_type, XCB_ATOM_ATOM))
        if (std::find(a.tool_types.begin(), a.tool_types.end(), t) != a.tool_types.end()) return false;
    return true;
}

}  // namespace

WindowLookup find_window_by_title(std::string_view needle) {
    WindowLookup out;
    Conn conn;
    if (!conn.ok()) {
        out.error = WindowLookup::Error::System;
        out.message = "cannot connect to the X server";
        return out;
    }
    xcb_connection_t* c = conn.c;
    xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    Atoms a(c);

    // Looks at the first screen's root only. An empty list is handled like a missing one and leads
    // to the children of the root.
    std::vector<xcb_window_t> windows = prop_u32(c, screen->root, a.net_client_list, XCB_ATOM_WINDOW);
    if (windows.empty()) {
        Reply<xcb_query_tree_reply_t> tree(xcb_query_tree_reply(c, xcb_query_tree(c, screen->root), nullptr));
        if (!tree) {
            out.error = WindowLookup::Error::System;
            out.message = "cannot list the windows of the X server";
            return out;
        }
        auto* ch = xcb_query_tree_children(tree.get());
        windows.assign(ch, ch + xcb_query_tree_children_length(tree.get()));
    }
    for (xcb_window_t w : windows) {
        if (!is_candidate(c, a, w)) continue;
        std::string title;
        // WM_NAME is read only when _NET_WM_NAME is absent; an empty _NET_WM_NAME does not lead to
        // it.
        if (auto t = prop_text(c, w, a.net_wm_name)) {
            title = *t;
            if (!util::valid_utf8(title)) {
                out.error = WindowLookup::Error::BadTitle;
                out.message = "window title is not valid UTF-8";
                return out;
            }
        } else if (auto t2 = prop_text(c, w, XCB_ATOM_WM_NAME)) {
            title = latin1_to_utf8(*t2);
        }
        // A window without a title has an empty string here and matches only an empty needle,
        // which in turn matches the first candidate of all.
        if (title.find(needle) != std::string::npos) {
            out.window = w;
            return out;
        }
    }
    out.error = WindowLookup::Error::NotFound;
    out.message = "no window title contains \"" + std::string(needle) + "\"";
    return out;
}

// A failed connection and a window that is gone both give nullopt; the caller cannot tell them
// apart.
std::optional<WindowGeometry> window_geometry(std::uint32_t window) {
    Conn conn;
    if (!conn.ok()) return std::nullopt;
    Reply<xcb_get_geometry_reply_t> g(xcb_get_geometry_reply(conn.c, xcb_get_geometry(conn.c, window), nullptr));
    if (!g) return std::nullopt;
    return WindowGeometry{g->width, g->height};
}

// ---- /proc ----------------------------------------------------------------------------------

namespace {

// What cannot be read counts as empty: a process that ends while it is scanned fails its reads
// (ESRCH), which the stream reports by throwing.
std::string read_all(const std::filesystem::path& p) {
    std::ifstream f(p, std::ios::binary);
    if (!f) return {};
    try {
        // Reads up to the end instead of asking for the size first, because files in /proc report
        // a size of 0.
        return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
    } catch (const std::ios_base::failure&) {
        return {};
    }
}

// The final NUL closes the last entry and does not open another: "a\0b\0" gives two strings. Empty
// entries in the middle are kept, so argument positions stay right.
std::vector<std::string> split_nul(const std::string& s) {
    std::vector<std::string> out;
    size_t b = 0;
    while (b < s.size()) {
        size_t e = s.find('\0', b);
        if (e == std::string::npos) e = s.size();
        out.push_back(s.substr(b, e - b));
        b = e + 1;
    }
    return out;
}

std::string base_name(const std::string& p) {
    auto pos = p.find_last_of("/\\");
    return pos == std::string::npos ? p : p.substr(pos + 1);
}

// Needs the separator as well: "C:\x" passes, while "C:x", which is relative to a drive's current
// folder, does not.
bool is_windows_path(const std::string& p) {
    return p.size() >= 3 && std::isalpha(static_cast<unsigned char>(p[0])) && p[1] == ':' &&
           (p[2] == '\\' || p[2] == '/');
}

std::optional<std::filesystem::path> translate(const std::string& prog, const std::vector<std::string>& env) {
    if (!is_windows_path(prog)) {
        // An absolute Unix path is used as it stands. A relative one is refused, since it depends
        // on the process's working directory.
        if (!prog.empty() && prog[0] == '/') return std::filesystem::path(prog);
        return std::nullopt;
    }
    std::string prefix, home;
    for (auto& kv : env) {
        if (kv.rfind("WINEPREFIX=", 0) == 0) prefix = kv.substr(11);
        if (kv.rfind("HOME=", 0) == 0) home = kv.substr(5);
    }
    if (prefix.empty()) {
        if (home.empty()) return std::nullopt;
        prefix = home + "/.wine";
    }
    std::string drive = util::ascii_lower(prog.substr(0, 2));
    // Skips the separator after the colon too: "C:\Games\Wow.exe" leaves "Games/Wow.exe". With a
    // leading slash the rest would be an absolute path, and joining it would throw the prefix
    // away.
    std::string rest = prog.substr(3);
    std::replace(rest.begin(), rest.end(), '\\', '/');
    std::filesystem::path dos = std::filesystem::path(prefix) / "dosdevices" / drive;
    std::error_code ec;
    // Follows the drive link, so one that points nowhere counts as missing and the fixed places
    // for c: and z: are tried. Whether the program file itself exists is not checked.
    if (std::filesystem::exists(dos, ec)) return dos / rest;
    if (drive == "c:") return std::filesystem::path(prefix) / "drive_c" / rest;
    if (drive == "z:") return std::filesystem::path("/") / rest;
    return std::nullopt;
}

}  // namespace

std::optional<ProcessImage> find_process_image(const std::vector<std::string>& names,
                                               const std::filesystem::path& proc_root) {
    std::vector<std::string> wanted;
    for (auto& n : names) wanted.push_back(util::ascii_lower(n));
    std::vector<int> pids;
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator(proc_root, ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
        const std::string n = it->path().filename().string();
        if (!n.empty() && std::all_of(n.begin(), n.end(), [](char ch) { return ch >= '0' && ch <= '9'; }))
            pids.push_back(std::atoi(n.c_str()));
    }
    // Sorted as numbers, because the directory order is unspecified and as text "1000" would come
    // before "900".
    std::sort(pids.begin(), pids.end());
    for (int pid : pids) {
        auto dir = proc_root / std::to_string(pid);
        auto argv = split_nul(read_all(dir / "cmdline"));
        std::string prog = argv.empty() ? std::string() : argv[0];
        std::string name = base_name(prog);
        if (std::find(wanted.begin(), wanted.end(), util::ascii_lower(name)) == wanted.end()) {
            std::string comm = read_all(dir / "comm");
            while (!comm.empty() && (comm.back() == '\n' || comm.back() == '\0')) comm.pop_back();
            if (std::find(wanted.begin(), wanted.end(), util::ascii_lower(comm)) == wanted.end()) continue;
            // comm alone names the program; the path must come from the command line or exe.
            if (util::ascii_lower(name) != util::ascii_lower(comm)) {
                // The command line named something else, so its path cannot be used. The exe link
                // is accepted only if its file name agrees with comm; a loader running the program
                // under another name would fail this test.
                std::filesystem::path exe = std::filesystem::read_symlink(dir / "exe", ec);
                if (ec || util::ascii_lower(exe.filename().string()) != util::ascii_lower(comm)) return std::nullopt;
                return ProcessImage{pid, exe};
            }
        }
        // The first matching process decides, even when its path cannot be worked out.
        auto path = translate(prog, split_nul(read_all(dir / "environ")));
        if (!path) return std::nullopt;
        return ProcessImage{pid, *path};
    }
    return std::nullopt;
}

}  // namespace korvalen::platform
