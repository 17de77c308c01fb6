// The real program against a temp data folder (APPDATA=<tmp>): set-up order and messages, the
// fatal stops, crash recovery written into library.db, exit codes, and — under the X server —
// the window, the tray's absence and the second start.
#include <gtest/gtest.h>
#include <sqlite3.h>
// After gtest: Xlib's macros (None, Bool, Status) would break its headers.
#include <X11/Xlib.h>
#include <X11/Xatom.h>
#include <X11/Xutil.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <thread>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A temp home for one run of the program: data folder, HOME, runtime folder.
struct Sandbox {
    fs::path root;
    Sandbox() {
        root = fs::temp_directory_path() / ("korvalen-app-" + std::to_string(::getpid()) + "-" +
                                           ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(root);
        fs::create_directories(root / "home");
        fs::create_directories(data_dir());
        fs::create_directory(root / "runtime");
        fs::permissions(root / "runtime", fs::perms::owner_all);
    }
    ~Sandbox() { fs::remove_all(root); }
    fs::path data_dir() const { return root / "appdata" / "Korvalen"; }
    std::map<std::string, std::string> env() const {
        std::map<std::string, std::string> e;
        for (char** p = environ; *p; ++p) {
            std::string kv = *p;
            auto eq = kv.find('=');
            if (eq != std::string::npos) e[kv.substr(0, eq)] = kv.substr(eq + 1);
        }
        e.erase("USERPROFILE");
        e["APPDATA"] = (root / "appdata").string();
        e["HOME"] = (root / "home").string();
        e["XDG_CONFIG_HOME"] = (root / "home" / ".config").string();
        e["XDG_DATA_HOME"] = (root / "home" / ".local" / "share").string();
        e["XDG_RUNTIME_DIR"] = (root / "runtime").string();
        e["NO_COLOR"] = "1";
        // No accessibility bus: its launcher would outlive the test inside the runtime folder.
        e["NO_AT_BRIDGE"] = "1";
        // No traffic leaves the machine: the cloud service is a closed loopback port.
        e["KORVALEN_API_BASE"] = "http://127.0.0.1:9/api";
        e["KORVALEN_WEB_BASE"] = "http://127.0.0.1:9";
        return e;
    }
    void write(const fs::path& rel, const std::string& text) const {
        fs::create_directories((data_dir() / rel).parent_path());
        std::ofstream(data_dir() / rel) << text;
    }
    std::string log_text() const {
        std::string all;
        for (const auto& e : fs::directory_iterator(data_dir() / "logs")) {
            std::ifstream f(e.path());
            std::stringstream s;
            s << f.rdbuf();
            all += s.str();
        }
        return all;
    }
};

class Proc {
public:
    Proc(const Sandbox& box, std::vector<std::string> args) {
        int out[2];
        EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, out[1], 1);
        posix_spawn_file_actions_adddup2(&fa, out[1], 2);
        args.insert(args.begin(), KORVALEN_BIN);
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        std::vector<std::string> env_strings;
        for (const auto& [k, v] : box.env()) env_strings.push_back(k + "=" + v);
        std::vector<char*> envp;
        for (auto& s : env_strings) envp.push_back(s.data());
        envp.push_back(nullptr);
        EXPECT_EQ(posix_spawn(&pid_, KORVALEN_BIN, &fa, nullptr, argv.data(), envp.data()), 0);
        posix_spawn_file_actions_destroy(&fa);
        ::close(out[1]);
        fd_ = out[0];
    }
    ~Proc() {
        if (!exited_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        ::close(fd_);
    }
    // Reads output until `pattern` matches a line; false at the time-out or the end.
    bool wait_for(const std::string& pattern, std::chrono::seconds timeout = 60s) {
        std::regex re(pattern);
        auto deadline = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < deadline) {
            std::istringstream lines(output_);
            for (std::string line; std::getline(lines, line);) {
                if (std::regex_search(line, re)) return true;
            }
            if (!read_some(200)) return false;
        }
        return false;
    }
    // Waits for the exit; the exit code, or nullopt at the time-out.
    std::optional<int> wait_exit(std::chrono::seconds timeout = 60s) {
        auto deadline = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < deadline) {
            int status = 0;
            pid_t r = ::waitpid(pid_, &status, WNOHANG);
            if (r == pid_) {
                exited_ = true;
                while (read_some(0)) {
                }
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            read_some(100);
        }
        return std::nullopt;
    }
    void signal(int sig) { ::kill(pid_, sig); }
    pid_t pid() const { return pid_; }
    const std::string& output() const { return output_; }

private:
    bool read_some(int timeout_ms) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, timeout_ms) <= 0) return true;
        char buf[4096];
        ssize_t n = ::read(fd_, buf, sizeof buf);
        if (n <= 0) return false;
        output_.append(buf, static_cast<std::size_t>(n));
        return true;
    }
    pid_t pid_ = -1;
    int fd_ = -1;
    bool exited_ = false;
    std::string output_;
};

// The position of each needle in `text`, in order; fails the test when one is missing or out
// of order.
void expect_in_order(const std::string& text, const std::vector<std::string>& needles) {
    std::size_t pos = 0;
    for (const auto& n : needles) {
        auto at = text.find(n, pos);
        ASSERT_NE(at, std::string::npos) << "missing or out of order: " << n << "\n--- output:\n" << text;
        pos = at + n.size();
    }
}

void sql(const fs::path& db, const std::string& statement) {
    sqlite3* c = nullptr;
    ASSERT_EQ(sqlite3_open(db.c_str(), &c), SQLITE_OK);
    char* err = nullptr;
    EXPECT_EQ(sqlite3_exec(c, statement.c_str(), nullptr, nullptr, &err), SQLITE_OK) << (err ? err : "");
    sqlite3_free(err);
    sqlite3_close(c);
}

std::string query(const fs::path& db, const std::string& statement) {
    sqlite3* c = nullptr;
    sqlite3_open(db.c_str(), &c);
    std::string out;
    sqlite3_exec(
        c, statement.c_str(),
        [](void* o, int n, char** v, char**) {
            auto* s = static_cast<std::string*>(o);
            for (int i = 0; i < n; ++i) *s += std::string(v[i] ? v[i] : "NULL") + (i + 1 < n ? "|" : "\n");
            return 0;
        },
        &out, nullptr);
    sqlite3_close(c);
    return out;
}

TEST(AppProcess, StartsInOrderServesAndEndsWithZero) {
    Sandbox box;
    Proc app(box, {"--no-window"});
    ASSERT_TRUE(app.wait_for("^KORVALEN_UI=http://127\\.0\\.0\\.1:[0-9]+/launch\\?token=[0-9a-f]{64}$"))
        << app.output();
    expect_in_order(app.output(), {"Korvalen 0.1.0 starting", "UI server listening on http://127.0.0.1:",
                                   "combat log tailer running; watching []", "KORVALEN_UI="});
    EXPECT_TRUE(fs::exists(box.data_dir() / "library.db"));
    const std::string cfg = [&] {
        std::ifstream f(box.data_dir() / "config.toml");
        std::stringstream s;
        s << f.rdbuf();
        return s.str();
    }();
    EXPECT_TRUE(std::regex_search(cfg, std::regex("client_id = \"[0-9a-f-]{36}\""))) << cfg;
    app.signal(SIGTERM);
    EXPECT_EQ(app.wait_exit(), 0);
    EXPECT_NE(box.log_text().find("Korvalen exiting with code 0"), std::string::npos);
}

// The page's origin stays the same from run to run (its local storage belongs to it).
TEST(AppProcess, KeepsTheUiPortOfTheLastRun) {
    Sandbox box;
    std::string first_port;
    for (int run = 0; run < 2; ++run) {
        Proc app(box, {"--no-window"});
        ASSERT_TRUE(app.wait_for("^KORVALEN_UI=")) << app.output();
        std::smatch m;
        std::string out = app.output();
        ASSERT_TRUE(std::regex_search(out, m, std::regex("KORVALEN_UI=http://127\\.0\\.0\\.1:([0-9]+)/")));
        if (run == 0) first_port = m[1];
        else EXPECT_EQ(m[1], first_port);
        app.signal(SIGTERM);
        ASSERT_EQ(app.wait_exit(), 0);
    }
    std::ifstream f(box.data_dir() / "ui_port");
    std::string stored;
    f >> stored;
    EXPECT_EQ(stored, first_port);
}

TEST(AppProcess, CrashRecoveryClosesUnfinishedRowsAsAborted) {
    Sandbox box;
    {
        // A first run creates the library with its schema.
        Proc first(box, {"--no-window"});
        ASSERT_TRUE(first.wait_for("^KORVALEN_UI="));
        first.signal(SIGTERM);
        ASSERT_EQ(first.wait_exit(), 0);
    }
    const fs::path db = box.data_dir() / "library.db";
    sql(db, "INSERT INTO recordings (id, content_type, title, started_at) VALUES "
            "('r1', 'raid', 'Pull 1', 1700000000000), ('r2', 'raid', 'Pull 2', 1700000100000)");
    Proc app(box, {"--no-window"});
    ASSERT_TRUE(app.wait_for("^KORVALEN_UI=")) << app.output();
    EXPECT_NE(app.output().find("recovered 2 interrupted recording(s) as aborted"), std::string::npos) << app.output();
    EXPECT_EQ(query(db, "SELECT id, ended_at, aborted FROM recordings ORDER BY id"),
              "r1|1700000000000|1\nr2|1700000100000|1\n");
    app.signal(SIGTERM);
    EXPECT_EQ(app.wait_exit(), 0);
}

TEST(AppProcess, FatalStopsOfTheSetUp) {
    struct Case {
        std::string name;
        std::function<void(Sandbox&)> prepare;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"library", [](Sandbox& b) { fs::create_directories(b.data_dir() / "library.db"); },
         "Failed to open library DB: "},
        {"backend", [](Sandbox& b) { b.write("config.toml", "[backend]\nkind = \"\"\nlocal_root = \"/tmp\"\n"); },
         "backend init failed: unknown backend \"\""},
    };
    for (const auto& c : cases) {
        Sandbox box;
        c.prepare(box);
        Proc app(box, {"--no-window"});
        EXPECT_EQ(app.wait_exit(), 101) << c.name << "\n" << app.output();
        EXPECT_NE(app.output().find(c.message), std::string::npos) << c.name << "\n" << app.output();
        EXPECT_EQ(app.output().find("KORVALEN_UI="), std::string::npos) << c.name;
    }
}

TEST(AppProcess, ASecondStartHandsOverAndEndsWithZero) {
    Sandbox box;
    Proc first(box, {"--no-window"});
    ASSERT_TRUE(first.wait_for("^KORVALEN_UI="));
    Proc second(box, {"--no-window", "--minimized"});
    EXPECT_EQ(second.wait_exit(), 0);
    EXPECT_NE(second.output().find("Korvalen is already running"), std::string::npos) << second.output();
    EXPECT_EQ(second.output().find("KORVALEN_UI="), std::string::npos);
    EXPECT_TRUE(first.wait_for("second start: showing the window"));
    first.signal(SIGTERM);
    EXPECT_EQ(first.wait_exit(), 0);
}

// Under the X server: the window "Korvalen" appears at 1200 x 800 (no window manager here to
// maximise it), the tray's absence is logged, a second start brings it back and exits 0.
struct XWindowInfo {
    bool found = false;
    bool viewable = false;
    int width = 0, height = 0;
    unsigned long id = 0;
};

// Other tests' windows come and go on the same display while a test walks the window tree; a
// request about a window that just vanished must fail that request, not end the test process
// (Xlib's default handler exits).
Display* open_display() {
    static const bool handler_set = [] {
        XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
        return true;
    }();
    (void)handler_set;
    return XOpenDisplay(nullptr);
}

// The colour of one pixel of a window, as 0xRRGGBB; nullopt when it cannot be read.
std::optional<unsigned long> pixel(unsigned long window, int x, int y) {
    Display* d = open_display();
    if (!d) return std::nullopt;
    std::optional<unsigned long> out;
    if (XImage* img = XGetImage(d, window, x, y, 1, 1, AllPlanes, ZPixmap)) {
        out = XGetPixel(img, 0, 0) & 0xffffff;
        XDestroyImage(img);
    }
    XCloseDisplay(d);
    return out;
}

// The process that owns a window (_NET_WM_PID), or 0.
long window_pid(Display* d, Window w) {
    Atom type;
    int format;
    unsigned long n = 0, after = 0;
    unsigned char* data = nullptr;
    long pid = 0;
    if (XGetWindowProperty(d, w, XInternAtom(d, "_NET_WM_PID", True), 0, 1, False, XA_CARDINAL, &type, &format, &n,
                           &after, &data) == Success &&
        data && n == 1) {
        pid = static_cast<long>(*reinterpret_cast<unsigned long*>(data));
    }
    if (data) XFree(data);
    return pid;
}

// The top-level window titled `title` of process `pid` (tests run side by side on one display).
XWindowInfo find_window(const std::string& title, pid_t pid) {
    XWindowInfo info;
    Display* d = open_display();
    if (!d) return info;
    std::function<void(Window)> walk = [&](Window w) {
        char* name = nullptr;
        if (XFetchName(d, w, &name) && name) {
            XWindowAttributes a;
            if (title == name && window_pid(d, w) == pid && XGetWindowAttributes(d, w, &a) && a.width > 100) {
                info.found = true;
                info.viewable = info.viewable || a.map_state == IsViewable;
                info.width = a.width;
                info.height = a.height;
                info.id = w;
            }
            XFree(name);
        }
        Window root, parent, *children = nullptr;
        unsigned n = 0;
        if (XQueryTree(d, w, &root, &parent, &children, &n)) {
            for (unsigned i = 0; i < n; ++i) walk(children[i]);
            if (children) XFree(children);
        }
    };
    walk(DefaultRootWindow(d));
    XCloseDisplay(d);
    return info;
}

TEST(AppProcess, WindowUnderTheXServerAndSecondStartShowsIt) {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs an X server (scripts/test runs one)";
    Sandbox box;
    // Starts in the tray: the window exists hidden until the second start shows it.
    box.write("config.toml", "start_minimized = true\nhide_to_tray = true\n");
    Proc first(box, {"--minimized"});
    ASSERT_TRUE(first.wait_for("combat log tailer running")) << first.output();
    ASSERT_TRUE(first.wait_for("tray")) << first.output();
    EXPECT_NE(first.output().find("no tray host on the session bus: the tray icon is not shown"), std::string::npos)
        << first.output();
    std::this_thread::sleep_for(500ms);
    EXPECT_FALSE(find_window("Korvalen", first.pid()).viewable) << "started in the tray";

    Proc second(box, {});
    EXPECT_EQ(second.wait_exit(), 0) << second.output();
    ASSERT_TRUE(first.wait_for("second start: showing the window"));
    XWindowInfo w;
    for (int i = 0; i < 100 && !(w = find_window("Korvalen", first.pid())).viewable; ++i) std::this_thread::sleep_for(100ms);
    EXPECT_TRUE(w.viewable);
    EXPECT_EQ(w.width, 1200);
    EXPECT_EQ(w.height, 800);
    // The web view logged in through the one-time address and renders the embedded page: its
    // dark background fills the window's middle.
    EXPECT_TRUE(first.wait_for("page session started")) << first.output();
    std::optional<unsigned long> colour;
    for (int i = 0; i < 300; ++i) {
        colour = pixel(w.id, 600, 500);
        if (colour == 0x15161cul) break;
        std::this_thread::sleep_for(100ms);
    }
    EXPECT_EQ(colour, 0x15161cul);
    first.signal(SIGTERM);
    EXPECT_EQ(first.wait_exit(), 0);
}

// Asks a window to close as a window manager does (WM_DELETE_WINDOW).
void send_close(unsigned long window) {
    Display* d = open_display();
    ASSERT_NE(d, nullptr);
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = window;
    e.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
    e.xclient.format = 32;
    e.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
    e.xclient.data.l[1] = CurrentTime;
    XSendEvent(d, window, False, NoEventMask, &e);
    XFlush(d);
    XCloseDisplay(d);
}

XWindowInfo wait_viewable(pid_t pid, bool viewable) {
    XWindowInfo w;
    for (int i = 0; i < 300; ++i) {
        w = find_window("Korvalen", pid);
        if (w.found && w.viewable == viewable) break;
        std::this_thread::sleep_for(100ms);
    }
    return w;
}

TEST(AppProcess, ClosingTheWindowHidesToTrayOrEndsTheProgram) {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs an X server (scripts/test runs one)";
    {
        Sandbox box;  // hide_to_tray is on by default
        Proc app(box, {});
        ASSERT_TRUE(app.wait_for("page session started")) << app.output();
        XWindowInfo w = wait_viewable(app.pid(), true);
        ASSERT_TRUE(w.viewable);
        send_close(w.id);
        EXPECT_FALSE(wait_viewable(app.pid(), false).viewable) << "hidden to the tray";
        EXPECT_EQ(app.wait_exit(2s), std::nullopt) << "the program keeps running";
        app.signal(SIGTERM);
        EXPECT_EQ(app.wait_exit(), 0);
    }
    {
        Sandbox box;
        box.write("config.toml", "hide_to_tray = false\n");
        Proc app(box, {});
        ASSERT_TRUE(app.wait_for("page session started")) << app.output();
        XWindowInfo w = wait_viewable(app.pid(), true);
        ASSERT_TRUE(w.viewable);
        send_close(w.id);
        EXPECT_EQ(app.wait_exit(), 0) << app.output();
        EXPECT_NE(app.output().find("Korvalen exiting with code 0"), std::string::npos);
    }
}

}  // namespace
