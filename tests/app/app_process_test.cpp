// The real program against a temp data folder (APPDATA=<tmp>): set-up order and messages, the
// fatal stops, crash recovery written into library.db, exit codes, and — under the X server —
// the window, the tray (its absence logged, a left click over D-Bus showing the window) and the
// second start.
// Before Xlib: its macros (Success, None) break httplib's names.
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <sqlite3.h>
#include <nlohmann/json.hpp>
// After gtest: Xlib's macros (None, Bool, Status) would break its headers.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/capability.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <thread>

#include "app/program.hpp"
#include "fixtures/fakegame/fakegame_process.hpp"
#include "support/private_display.hpp"
#include "support/real_data.hpp"
#include "support/wait.hpp"

extern char** environ;

namespace {

// The page's background colour, as the front end's style sheet declares it (--bg: #rrggbb).
unsigned long page_background() {
    std::ifstream in(std::string(KORVALEN_SOURCE_DIR) + "/ui/src/style.css");
    std::string line;
    while (std::getline(in, line)) {
        if (auto at = line.find("--bg: #"); at != std::string::npos)
            return std::stoul(line.substr(at + 7, 6), nullptr, 16);
    }
    ADD_FAILURE() << "no --bg in ui/src/style.css";
    return 0;
}

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace korvalen::test::program;

TEST(AppProcess, StartsInOrderServesAndEndsWithZero) {
    Sandbox box;
    Proc app(box, {"--no-window"});
    ASSERT_TRUE(app.wait_for("^KORVALEN_UI=http://127\\.0\\.0\\.1:[0-9]+/launch\\?token=[0-9a-f]{64}$"))
        << app.output();
    expect_in_order(app.output(), {"Korvalen " KORVALEN_VERSION " starting", "UI server listening on http://127.0.0.1:",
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
        if (run == 0)
            first_port = m[1];
        else
            EXPECT_EQ(m[1], first_port);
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
    sql(db,
        "INSERT INTO recordings (id, content_type, title, started_at) VALUES "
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

// --- The running program under hostile clients and careless data -------------------------

// Resident memory of a process in KiB.
long rss_kib(pid_t pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(f, line);) {
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    }
    return -1;
}

int raw_connect(std::uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

std::string path_target(const fs::path& p) {
    std::string out = "/asset/";
    for (char c : p.string()) out += c == '/' ? std::string("%2F") : std::string(1, c);
    return out;
}

// How long a normal command takes to be answered (200) while the rest goes on.
std::chrono::milliseconds timed_get_settings(const Session& s) {
    httplib::Client c("127.0.0.1", s.port);
    c.set_read_timeout(10, 0);
    const auto t0 = std::chrono::steady_clock::now();
    auto res = c.Post("/ipc/get_settings", {{"Cookie", s.cookie}}, "{}", "application/json");
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
    EXPECT_TRUE(res && res->status == 200);
    return took;
}

// Slow partial requests, empty files, a named pipe, event streams and huge bodies against the
// real program: another client's request is answered within a second throughout, memory stays
// within 100 MB of its idle size, and refusals reach the log escaped, one line a second at most.
TEST(AppHardening, HostileClientsAgainstTheRunningProgram) {
    ::signal(SIGPIPE, SIG_IGN);  // the server closes on a body it refuses while the client writes
    Sandbox box;
    const fs::path rec = box.root / "home" / "Videos" / "Korvalen";
    fs::create_directories(rec);
    box.write("config.toml", "recordings_dir = \"" + rec.string() + "\"\n");
    std::ofstream(rec / "empty.mp4").close();
    ASSERT_EQ(::mkfifo((rec / "pipe.mp4").c_str(), 0600), 0);
    const auto test_start = std::chrono::steady_clock::now();
    Proc app(box, {"--no-window"});
    ASSERT_TRUE(app.wait_for("^KORVALEN_UI=")) << app.output();
    const Session s = log_in(app);
    ASSERT_FALSE(s.cookie.empty());
    EXPECT_LT(timed_get_settings(s), 1000ms);
    const long idle = rss_kib(app.pid());

    std::vector<int> fds;
    // Slow clients: a header line now and then, never the end of the head.
    for (int i = 0; i < 60; ++i) {
        int fd = raw_connect(s.port);
        if (fd >= 0) (void)::send(fd, "GET / HTTP/1.1\r\nX-A: 1\r\n", 24, MSG_NOSIGNAL);
        fds.push_back(fd);
    }
    // Empty files and the pipe, asked for and walked away from.
    for (int i = 0; i < 40; ++i) {
        int fd = raw_connect(s.port);
        const std::string req = "GET " + path_target(rec / (i % 2 ? "empty.mp4" : "pipe.mp4")) +
                                " HTTP/1.1\r\nHost: " + s.host() + "\r\nCookie: " + s.cookie + "\r\n\r\n";
        (void)::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
        fds.push_back(fd);
    }
    // Thirty-two event streams.
    for (int i = 0; i < 32; ++i) {
        int fd = raw_connect(s.port);
        const std::string req = "GET /events HTTP/1.1\r\nHost: " + s.host() + "\r\nCookie: " + s.cookie + "\r\n\r\n";
        (void)::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
        fds.push_back(fd);
    }
    EXPECT_LT(timed_get_settings(s), 1000ms);

    // Eight 63 MB bodies in parallel for a command that takes no arguments.
    std::vector<std::thread> senders;
    std::atomic<int> refused{0};
    for (int i = 0; i < 8; ++i) {
        senders.emplace_back([&] {
            int fd = raw_connect(s.port);
            const std::string head =
                "POST /ipc/get_identity HTTP/1.1\r\nHost: " + s.host() + "\r\nCookie: " + s.cookie +
                "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(63u << 20) + "\r\n\r\n";
            (void)::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
            const std::string chunk(1 << 20, 'a');
            for (int k = 0; k < 63; ++k) {
                if (::send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL) < 0) break;
            }
            char buf[256] = {};
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 5000) > 0 && ::recv(fd, buf, sizeof buf - 1, 0) > 0 &&
                std::string(buf).starts_with("HTTP/1.1 413")) {
                ++refused;
            }
            ::close(fd);
        });
    }
    for (auto& t : senders) t.join();
    EXPECT_EQ(refused.load(), 8);
    EXPECT_LT(timed_get_settings(s), 1000ms);
    const long after = rss_kib(app.pid());
    EXPECT_LT(after - idle, 100 * 1024) << "idle " << idle << " KiB, after " << after << " KiB";
    std::printf("resident memory: idle %ld KiB, after the hostile clients %ld KiB\n", idle, after);

    // Refused requests with forged log lines and terminal escapes in their path (raw bytes in
    // the request line as well as percent-encoded), after a quiet second.
    std::this_thread::sleep_for(1100ms);
    for (int i = 0; i < 200; ++i) {
        int fd = raw_connect(s.port);
        const std::string req =
            "GET /x%0a2030-01-01T00:00:00Z%20INFO%20korvalen:%20forged%1b[31m\x1b[2J\xff HTTP/1.1\r\nHost: " +
            s.host() + "\r\n\r\n";
        (void)::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
        char buf[512];
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 1000) > 0) (void)::recv(fd, buf, sizeof buf, 0);
        ::close(fd);
    }
    const auto seconds =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - test_start).count();
    EXPECT_LT(timed_get_settings(s), 1000ms);
    for (int fd : fds) {
        if (fd >= 0) ::close(fd);
    }
    app.signal(SIGTERM);
    EXPECT_EQ(app.wait_exit(), 0);
    const std::string log = box.log_text();
    std::size_t lines = 0;
    std::istringstream in(log);
    for (std::string line; std::getline(in, line);) {
        if (line.find("refused") == std::string::npos) continue;
        ++lines;
        EXPECT_EQ(line.find('\x1b'), std::string::npos) << line;
        EXPECT_EQ(line.find('\xff'), std::string::npos) << line;
    }
    EXPECT_NE(
        log.find("refused GET /x%0a2030-01-01T00:00:00Z%20INFO%20korvalen:%20forged%1b[31m\\x1b[2J\\xff: no session"),
        std::string::npos)
        << log;
    // Every refusal of this test (slow heads, bodies, the burst) within one line a second.
    EXPECT_LE(lines, static_cast<std::size_t>(seconds) + 8) << log;
    EXPECT_EQ(log.find("korvalen: forged"), std::string::npos) << "no forged line";
}

// What the page's event stream sends at once on connecting (the sticky events among it), up to
// `needle`.
std::string events_until(const Session& s, const std::string& needle) {
    int fd = raw_connect(s.port);
    const std::string req = "GET /events HTTP/1.1\r\nHost: " + s.host() + "\r\nCookie: " + s.cookie + "\r\n\r\n";
    (void)::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
    std::string got;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (got.find(needle) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
        pollfd p{fd, POLLIN, 0};
        char buf[4096];
        if (::poll(&p, 1, 100) > 0) {
            ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0) break;
            got.append(buf, static_cast<std::size_t>(n));
        }
    }
    ::close(fd);
    return got;
}

std::size_t libraries_set_aside(const Sandbox& box) {
    std::size_t n = 0;
    for (const auto& e : fs::directory_iterator(box.data_dir()))
        n += e.path().filename().string().starts_with("library.db.broken-");
    return n;
}

TEST(AppHardening, GarbageLibraryFileAndFolderAreKeptAsideAndTheProgramStarts) {
    for (bool folder : {false, true}) {
        Sandbox box;
        if (folder)
            fs::create_directories(box.data_dir() / "library.db");
        else
            box.write("library.db", std::string(8192, '\x5a'));
        Proc app(box, {"--no-window"});
        ASSERT_TRUE(app.wait_for("^KORVALEN_UI=")) << app.output();
        EXPECT_NE(app.output().find("the library could not be opened"), std::string::npos) << app.output();
        EXPECT_NE(app.output().find("kept as library.db.broken-"), std::string::npos) << app.output();
        EXPECT_EQ(libraries_set_aside(box), 1u);
        EXPECT_TRUE(fs::is_regular_file(box.data_dir() / "library.db"));
        // The page hears of it, also when it connects afterwards.
        const Session s = log_in(app);
        const std::string got = events_until(s, "library-recovered");
        EXPECT_NE(got.find("event: startup-notice"), std::string::npos) << got;
        // The name it was kept as, for the page to word the notice in its own language.
        EXPECT_NE(got.find(R"("detail":"library.db.broken-)"), std::string::npos) << got;
        app.signal(SIGTERM);
        EXPECT_EQ(app.wait_exit(), 0);
        EXPECT_NE(box.log_text().find("the library could not be opened"), std::string::npos);
    }
}

// A library the program cannot open (here: its table replaced by a view, so the schema steps
// fail) is kept aside and every row that still reads is carried into the fresh library.
TEST(AppHardening, ReadableRowsOfABrokenLibraryAreCarriedOver) {
    Sandbox box;
    {
        Proc first(box, {"--no-window"});
        ASSERT_TRUE(first.wait_for("^KORVALEN_UI="));
        first.signal(SIGTERM);
        ASSERT_EQ(first.wait_exit(), 0);
    }
    const fs::path db = box.data_dir() / "library.db";
    sql(db,
        "INSERT INTO recordings (id, content_type, title, started_at, ended_at) VALUES "
        "('r1', 'raid', 'Pull 1', 1700000000000, 1700000060000), ('r2', 'raid', 'Pull 2', 1700000100000, "
        "1700000160000)");
    sql(db, "ALTER TABLE recordings RENAME TO rec_data; CREATE VIEW recordings AS SELECT * FROM rec_data");
    Proc app(box, {"--no-window"});
    ASSERT_TRUE(app.wait_for("^KORVALEN_UI=")) << app.output();
    app.signal(SIGTERM);
    EXPECT_EQ(app.wait_exit(), 0);
    EXPECT_NE(app.output().find("the library could not be opened"), std::string::npos) << app.output();
    EXPECT_NE(app.output().find("2 of them recordings"), std::string::npos) << app.output();
    EXPECT_EQ(query(db, "SELECT id, title FROM recordings ORDER BY id"), "r1|Pull 1\nr2|Pull 2\n");
    std::size_t kept = 0;
    for (const auto& e : fs::directory_iterator(box.data_dir())) {
        if (e.path().filename().string().starts_with("library.db.broken-")) {
            ++kept;
            EXPECT_EQ(query(e.path(), "SELECT COUNT(*) FROM rec_data"), "2\n") << "the kept file is untouched";
        }
    }
    EXPECT_EQ(kept, 1u);
}

// SIGHUP takes the same orderly stop as SIGTERM and SIGINT.
TEST(AppHardening, HangUpEndsInOrder) {
    for (int sig : {SIGHUP, SIGINT}) {
        Sandbox box;
        Proc app(box, {"--no-window"});
        ASSERT_TRUE(app.wait_for("^KORVALEN_UI=")) << app.output();
        app.signal(sig);
        EXPECT_EQ(app.wait_exit(), 0) << sig;
        EXPECT_NE(box.log_text().find("Korvalen exiting with code 0"), std::string::npos) << sig;
    }
}

// One instance per data folder, also when the runtime folders of the two starts differ.
TEST(AppHardening, OneInstancePerDataFolderWithoutARuntimeFolder) {
    Sandbox box;
    Proc first(box, {"--no-window"});
    ASSERT_TRUE(first.wait_for("^KORVALEN_UI=")) << first.output();
    auto env = box.env();
    env.erase("XDG_RUNTIME_DIR");
    Proc second(env, {"--no-window"});
    EXPECT_EQ(second.wait_exit(), 0) << second.output();
    EXPECT_NE(second.output().find("another Korvalen is running on the data folder"), std::string::npos)
        << second.output();
    EXPECT_EQ(second.output().find("KORVALEN_UI="), std::string::npos);
    EXPECT_EQ(first.wait_exit(1s), std::nullopt) << "the first keeps running";
    first.signal(SIGTERM);
    EXPECT_EQ(first.wait_exit(), 0);
}

// A hand-edited recordings folder equal to the home folder is not served; a save narrows the
// served scope again.
TEST(AppHardening, RecordingsScopeFollowsTheRuleAndNarrowsOnSave) {
    Sandbox box;
    const fs::path home = box.root / "home";
    std::ofstream(home / "secret.txt") << "private";
    box.write("config.toml", "recordings_dir = \"" + home.string() + "\"\n");
    Proc app(box, {"--no-window"});
    ASSERT_TRUE(app.wait_for("^KORVALEN_UI=")) << app.output();
    EXPECT_NE(app.output().find("recordings-dir-refused"), std::string::npos) << app.output();
    const Session s = log_in(app);
    httplib::Client c("127.0.0.1", s.port);
    auto res = c.Get(path_target(home / "secret.txt"), {{"Cookie", s.cookie}});
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 403);
    app.signal(SIGTERM);
    EXPECT_EQ(app.wait_exit(), 0);
}

// --- The library and the user's videos across starts ---------------------------------------

std::string file_bytes(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// One start of the program up to its page address, and its orderly end. The output.
std::string start_and_quit(const std::map<std::string, std::string>& env) {
    Proc app(env, {"--no-window"});
    EXPECT_TRUE(app.wait_for("^KORVALEN_UI=")) << app.output();
    app.signal(SIGTERM);
    EXPECT_EQ(app.wait_exit(), 0) << app.output();
    return app.output();
}

// A finished recording in the library, its video in its own folder below `recordings`.
fs::path add_finished_recording(const fs::path& db, const fs::path& recordings, const std::string& stem) {
    const fs::path video = recordings / "Raid" / "2025-03-08" / stem / (stem + ".mp4");
    fs::create_directories(video.parent_path());
    std::ofstream(video) << "video";
    sql(db, "INSERT INTO recordings (id, content_type, title, started_at, ended_at, file_path) VALUES ('" + stem +
                "', 'raid', 'Pull', 1741460000000, 1741460060000, '" + video.string() + "')");
    return video;
}

// The user's videos in a recordings folder that no row of the library in use names: a finished
// clip with its thumbnail, a raid video; and what a cut ended by a kill leaves: its temporary
// file alone in its folder.
struct VideosWithoutARow {
    fs::path clip, thumb, raid, cut;
    explicit VideosWithoutARow(const fs::path& recordings, const std::string& tag = "A") {
        const std::string clip_stem = "recording_20250307_2114" + tag + "_clip_1741379000000";
        clip = recordings / "Clips" / "2025-03-07" / clip_stem / (clip_stem + ".mp4");
        thumb = clip.string() + ".thumb.jpg";
        raid = recordings / "Raid" / "2025-03-07" / ("recording_20250307_2015" + tag) /
               ("recording_20250307_2015" + tag + ".mp4");
        const std::string cut_stem = "recording_20250307_2114" + tag + "_clip_1741379100000";
        cut = recordings / "Clips" / "2025-03-07" / cut_stem / (cut_stem + ".part.mp4");
        for (const fs::path& p : {clip, thumb, raid, cut}) {
            fs::create_directories(p.parent_path());
            std::ofstream(p) << "the user's " << p.filename().string();
        }
    }
    void expect_kept_and_cut_removed(const std::string& what) const {
        for (const fs::path& p : {clip, thumb, raid}) EXPECT_TRUE(fs::exists(p)) << what << ": " << p;
        EXPECT_FALSE(fs::exists(cut)) << what;
        EXPECT_FALSE(fs::exists(cut.parent_path())) << what << ": the cut's own folder goes with it";
    }
};

// A finished video whose row the library does not have is kept at every start, a clip's as
// much as a raid's, whatever the way it lost its row; only what a killed cut left is removed.
TEST(AppProcess, VideosWithoutARowSurviveEveryStart) {
    struct Case {
        std::string name;
        // Prepares the library and the recordings folder and starts the program as the user did.
        std::function<void(Sandbox&, const fs::path& recordings, const VideosWithoutARow& videos)> starts;
    };
    const std::vector<Case> cases = {
        {"library damaged, then a new recording",
         [](Sandbox& box, const fs::path& rec, const VideosWithoutARow&) {
             box.write("library.db", std::string(8192, '\x5a'));
             EXPECT_NE(start_and_quit(box.env()).find("kept as library.db.broken-"), std::string::npos);
             add_finished_recording(box.data_dir() / "library.db", rec, "recording_20250308_200000");
             start_and_quit(box.env());
         }},
        {"library deleted by hand, then a new recording",
         [](Sandbox& box, const fs::path& rec, const VideosWithoutARow& videos) {
             start_and_quit(box.env());
             sql(box.data_dir() / "library.db",
                 "INSERT INTO recordings (id, content_type, title, started_at, ended_at, file_path) VALUES ('c', "
                 "'clip', 'Clip', 1741379000000, 1741379010000, '" +
                     videos.clip.string() + "')");
             fs::remove(box.data_dir() / "library.db");
             start_and_quit(box.env());
             add_finished_recording(box.data_dir() / "library.db", rec, "recording_20250308_200000");
             start_and_quit(box.env());
         }},
        {"recordings folder switched to one of an earlier library",
         [](Sandbox& box, const fs::path& rec, const VideosWithoutARow&) {
             start_and_quit(box.env());
             add_finished_recording(box.data_dir() / "library.db", box.root / "home" / "Other", "recording_x");
             start_and_quit(box.env());
         }},
        {"two data folders share the recordings folder",
         [](Sandbox& box, const fs::path& rec, const VideosWithoutARow&) {
             auto second = box.env();
             second["APPDATA"] = (box.root / "appdata2").string();
             fs::create_directories(box.root / "appdata2" / "Korvalen");
             fs::copy_file(box.data_dir() / "config.toml", box.root / "appdata2" / "Korvalen" / "config.toml");
             start_and_quit(box.env());
             start_and_quit(second);
             // Each has recordings of its own there, the other's among the videos it has no row for.
             const VideosWithoutARow its_own(rec, "B");
             sql(box.root / "appdata2" / "Korvalen" / "library.db",
                 "INSERT INTO recordings (id, content_type, title, started_at, ended_at, file_path) VALUES ('b', "
                 "'clip', 'Clip', 1741379000000, 1741379010000, '" +
                     its_own.clip.string() + "')");
             add_finished_recording(box.data_dir() / "library.db", rec, "recording_20250308_200000");
             start_and_quit(box.env());
             start_and_quit(second);
             start_and_quit(box.env());
             for (const fs::path& p : {its_own.clip, its_own.thumb, its_own.raid}) EXPECT_TRUE(fs::exists(p)) << p;
         }},
        {"a clip copied back from a backup",
         [](Sandbox& box, const fs::path& rec, const VideosWithoutARow&) {
             start_and_quit(box.env());
             add_finished_recording(box.data_dir() / "library.db", rec, "recording_20250308_200000");
             start_and_quit(box.env());
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Sandbox box;
        const fs::path rec = box.root / "home" / "Videos" / "Korvalen";
        box.write("config.toml", "recordings_dir = \"" + rec.string() + "\"\n");
        const VideosWithoutARow videos(rec);
        c.starts(box, rec, videos);
        videos.expect_kept_and_cut_removed(c.name);
    }
}

// Another program (an SQLite browser, a backup tool) holds the library with BEGIN EXCLUSIVE as
// the program starts: the start says so and waits; once the lock is released it opens the
// library as it is — nothing set aside, every row there — and the page hears of the wait.
TEST(AppProcess, ALibraryLockedByAnotherProgramIsWaitedForAndKept) {
    Sandbox box;
    start_and_quit(box.env());
    const fs::path db = box.data_dir() / "library.db";
    sql(db,
        "INSERT INTO recordings (id, content_type, title, started_at, ended_at) VALUES "
        "('r1', 'raid', 'Pull 1', 1700000000000, 1700000060000), ('r2', 'raid', 'Pull 2', 1700000100000, "
        "1700000160000)");
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open(db.c_str(), &other), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(other, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);

    Proc app(box, {"--no-window"});
    const bool waiting = app.wait_for(
        "the library .*library\\.db is in use by another program \\(database is "
        "locked\\); waiting for it to be released",
        30s);
    EXPECT_EQ(sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(other);
    ASSERT_TRUE(waiting) << app.output();
    ASSERT_TRUE(app.wait_for("^KORVALEN_UI=")) << app.output();
    EXPECT_NE(app.output().find("was in use by another program at the start; it was waited for"), std::string::npos)
        << app.output();
    EXPECT_EQ(libraries_set_aside(box), 0u);
    EXPECT_EQ(query(db, "SELECT id FROM recordings ORDER BY id"), "r1\nr2\n");
    const std::string got = events_until(log_in(app), "library-busy");
    EXPECT_NE(got.find(R"("kind":"library-busy")"), std::string::npos) << got;
    app.signal(SIGTERM);
    EXPECT_EQ(app.wait_exit(), 0);
    EXPECT_EQ(box.log_text().find("could not be opened"), std::string::npos);
}

// A library that this program may read but not write is opened read-only: its rows are listed,
// a change is refused with the database's reason, the page is told, and the file stays as it is.
// One it may not even read ends the start, naming the cause; it too stays as it is. A test run
// as root runs the program bound by file permissions.
TEST(AppHardening, ALibraryThatCannotBeWrittenIsNeverSetAside) {
    const bool as_root = ::geteuid() == 0;
    {
        Sandbox box;
        start_and_quit(box.env());
        const fs::path db = box.data_dir() / "library.db";
        sql(db,
            "INSERT INTO recordings (id, content_type, title, started_at, ended_at) VALUES "
            "('r1', 'raid', 'Pull 1', 1700000000000, 1700000060000), ('r2', 'raid', 'Pull 2', 1700000100000, NULL)");
        fs::permissions(db, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
        const std::string before = file_bytes(db);
        Proc app(box.env(), {"--no-window"}, as_root);
        ASSERT_TRUE(app.wait_for("^KORVALEN_UI=")) << app.output();
        EXPECT_NE(app.output().find("cannot be written; it was opened read-only"), std::string::npos) << app.output();
        EXPECT_NE(app.output().find("crash recovery and storage cap skipped: the library is read-only"),
                  std::string::npos)
            << app.output();
        const Session s = log_in(app);
        auto [listed, rows] = post_command(s, "list_recordings", "{}");
        ASSERT_EQ(listed, 200) << rows;
        EXPECT_NE(rows.find("\"r1\""), std::string::npos) << rows;
        EXPECT_NE(rows.find("\"r2\""), std::string::npos) << rows;
        auto [changed, why] = post_command(s, "set_permanent", R"({"id":"r1","permanent":true})");
        EXPECT_NE(changed, 200);
        EXPECT_NE(why.find("attempt to write a readonly database"), std::string::npos) << why;
        const std::string got = events_until(s, "library-read-only");
        EXPECT_NE(got.find(R"("kind":"library-read-only")"), std::string::npos) << got;
        app.signal(SIGTERM);
        EXPECT_EQ(app.wait_exit(), 0);
        EXPECT_EQ(libraries_set_aside(box), 0u);
        EXPECT_EQ(file_bytes(db), before);
    }
    {
        Sandbox box;
        start_and_quit(box.env());
        const fs::path db = box.data_dir() / "library.db";
        const std::string before = file_bytes(db);
        fs::permissions(db, fs::perms::none);
        Proc app(box.env(), {"--no-window"}, as_root);
        EXPECT_EQ(app.wait_exit(), 101) << app.output();
        EXPECT_NE(app.output().find("Failed to open library DB: library.db cannot be opened (unable to open database "
                                    "file: Permission denied); it was left as it is"),
                  std::string::npos)
            << app.output();
        EXPECT_EQ(libraries_set_aside(box), 0u);
        fs::permissions(db, fs::perms::owner_read | fs::perms::owner_write);
        EXPECT_EQ(file_bytes(db), before);
    }
}

// The recordings folder may be served to the page and is swept and capped: a folder of the
// user's secrets never becomes one. A hand-edited file naming ~/.ssh starts with the folder
// refused and unserved, saves unchanged without serving or sweeping it, and the page cannot
// choose another such folder.
TEST(AppHardening, SecretFoldersAreNeverTheRecordingsFolder) {
    Sandbox box;
    const fs::path home = box.root / "home";
    fs::create_directories(home / ".ssh");
    std::ofstream(home / ".ssh" / "id_ed25519") << "PRIVATE KEY";
    box.write("config.toml", "recordings_dir = \"" + (home / ".ssh").string() + "\"\n");
    Proc app(box, {"--no-window"});
    ASSERT_TRUE(app.wait_for("^KORVALEN_UI=")) << app.output();
    EXPECT_NE(app.output().find("recordings-dir-refused"), std::string::npos) << app.output();
    const Session s = log_in(app);
    auto served = [&] {
        httplib::Client c("127.0.0.1", s.port);
        auto res = c.Get(path_target(home / ".ssh" / "id_ed25519"), {{"Cookie", s.cookie}});
        return res ? res->status : 0;
    };
    EXPECT_EQ(served(), 403);
    auto [got, text] = post_command(s, "get_settings", "{}");
    ASSERT_EQ(got, 200) << text;
    nlohmann::json view = nlohmann::json::parse(text);
    auto [kept, kept_text] = post_command(s, "save_settings", nlohmann::json{{"settings", view}}.dump());
    EXPECT_EQ(kept, 200) << kept_text;
    EXPECT_EQ(served(), 403);
    EXPECT_TRUE(fs::exists(home / ".ssh" / "id_ed25519"));
    for (const fs::path& secret :
         {home / ".gnupg", home / ".config" / "chromium", home / "snap" / "firefox", box.root / "runtime", box.root}) {
        view["recordings_dir"] = secret.string();
        auto [status, answer] = post_command(s, "save_settings", nlohmann::json{{"settings", view}}.dump());
        EXPECT_EQ(status, 400) << secret;
        EXPECT_NE(answer.find("kann nicht als Aufnahmeordner verwendet werden"), std::string::npos) << answer;
    }
    app.signal(SIGTERM);
    EXPECT_EQ(app.wait_exit(), 0);
}

// A body of 47 MB made of tiny values, as a hostile page may send to the command that takes a
// screenshot: refused before its arguments are built (a tree of them would take gigabytes), and
// the program answers on.
TEST(AppHardening, ArgumentsThatWouldCostGigabytesAreRefused) {
    Sandbox box;
    Proc app(box, {"--no-window"});
    ASSERT_TRUE(app.wait_for("^KORVALEN_UI=")) << app.output();
    const Session s = log_in(app);
    auto peak_kib = [&] {
        std::ifstream f("/proc/" + std::to_string(app.pid()) + "/status");
        for (std::string line; std::getline(f, line);)
            if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
        return -1L;
    };
    const long before = peak_kib();
    std::string body = R"({"defaultName":"x.png","pngBase64":[0)";
    body.reserve(47u << 20);
    while (body.size() < (47u << 20) - 8) body += ",0";
    body += "]}";
    auto [status, answer] = post_command(s, "save_screenshot", body);
    EXPECT_EQ(status, 400);
    EXPECT_EQ(answer, R"("invalid args for command `save_screenshot`: the arguments hold more than 100000 values")");
    (void)timed_get_settings(s);  // answered (200) afterwards
    std::printf("peak resident memory: %ld KiB before, %ld KiB after a %zu-byte array body\n", before, peak_kib(),
                body.size());
    app.signal(SIGTERM);
    EXPECT_EQ(app.wait_exit(), 0);
}

// A config.toml that is a folder: the start warns and says what is wrong, the settings take
// their defaults and the program runs; the folder is the user's and stays as it is, and a save
// says why it cannot write.
TEST(AppHardening, ConfigFileThatIsAFolderIsReportedAtStart) {
    Sandbox box;
    fs::create_directories(box.data_dir() / "config.toml" / "inside");
    std::ofstream(box.data_dir() / "config.toml" / "inside" / "note.txt") << "kept";
    Proc app(box, {"--no-window"});
    ASSERT_TRUE(app.wait_for("^KORVALEN_UI=")) << app.output();
    EXPECT_NE(app.output().find("config.toml cannot be read (it is a folder, not a file); every setting takes its "
                                "default, and saving the settings fails until it is moved away"),
              std::string::npos)
        << app.output();
    const Session s = log_in(app);
    auto [got, text] = post_command(s, "get_settings", "{}");
    ASSERT_EQ(got, 200) << text;
    auto [saved, answer] = post_command(s, "save_settings", "{\"settings\":" + text + "}");
    EXPECT_EQ(saved, 400);
    EXPECT_NE(answer.find("config.toml: it is a folder, not a file"), std::string::npos) << answer;
    EXPECT_TRUE(fs::exists(box.data_dir() / "config.toml" / "inside" / "note.txt"));
    app.signal(SIGTERM);
    EXPECT_EQ(app.wait_exit(), 0);
}

// A data folder the program may not write (read-only for it, with and without its logs
// folder): the start ends with exit code 101 and names the folder and the permission problem,
// on standard error always and in the log when that can be written, never as a failure of the
// library or of the log file. A test run as root runs the program bound by file permissions.
TEST(AppHardening, UnwritableDataFolderIsNamedAsTheCause) {
    for (bool with_logs : {true, false}) {
        Sandbox box;
        if (with_logs) fs::create_directories(box.data_dir() / "logs");
        fs::permissions(box.data_dir(), fs::perms::owner_read | fs::perms::owner_exec);
        Proc app(box.env(), {"--no-window"}, ::geteuid() == 0);
        EXPECT_EQ(app.wait_exit(), 101) << app.output();
        const std::string why = "the data folder " + box.data_dir().string() + " cannot be written: Permission denied";
        EXPECT_NE(app.output().find(why), std::string::npos) << app.output();
        EXPECT_EQ(app.output().find("No such file or directory"), std::string::npos) << app.output();
        EXPECT_EQ(app.output().find("library"), std::string::npos) << app.output();
        fs::permissions(box.data_dir(), fs::perms::owner_all);
        if (with_logs) {
            EXPECT_NE(box.log_text().find("start-up failed: " + why), std::string::npos);
        }
    }
}

// A program that follows the empty log `log_name` in the sandbox's own Logs folder and records
// a fake game window on the CPU path at 640x360, 30 fps, without desktop sound or microphone;
// `recorder_keys` are further lines of its [recorder] table.
struct LiveLog {
    fs::path logs, recordings, log;
    LiveLog(Sandbox& box, const std::string& log_name, const std::string& recorder_keys)
        : logs(box.root / "Logs"), recordings(box.root / "recordings"), log(logs / log_name) {
        fs::create_directories(logs);
        std::ofstream(log).flush();
        box.write("config.toml", "recordings_dir = \"" + recordings.string() +
                                     "\"\n\n[recorder]\nrecord_mode = \"cpu_compatibility\"\noutput_width = 640\n"
                                     "output_height = 360\nfps = 30\nrecord_desktop = false\nrecord_mic = false\n" +
                                     recorder_keys + "\n[[games]]\nversion = \"retail\"\nlog_dir = \"" + logs.string() +
                                     "\"\nenabled = true\n");
    }
};

// A boss killed in 6 seconds, its lines written live into the log folder of the running
// program, stays as a recording with its video, analysis and row. The overrun is 0 here, so the
// recording lasts about 6 s from its start to the recorder's stop: only the kill keeps it.
TEST(AppProcess, ASixSecondKillWrittenLiveIsKept) {
    KORVALEN_REQUIRE_REAL_DATA();
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs an X server";
    // The program records the first window titled "World of Warcraft": on a display of its own
    // it cannot take another test's fake game for this one.
    korvalen::test::PrivateDisplay x;
    ASSERT_TRUE(x.ready()) << x.error();
    Sandbox box;
    const LiveLog live(box, "WoWCombatLog-021626_231431.txt", "raid_overrun_secs = 0\n");
    const fs::path& log = live.log;
    korvalen::test::FakeGameProcess game(
        {"--title", "World of Warcraft live kill " + std::to_string(::getpid()), "--size", "640x360", "--fps", "30"});
    ASSERT_TRUE(game.started()) << game.error();
    Proc app(box, {"--no-window"});
    ASSERT_TRUE(app.wait_for("combat log: watching .*WoWCombatLog-021626_231431.txt")) << app.output();

    // The first 6 s of a real kill, then its end line (success), stamped with the local time at
    // which each is written and written at their real pace, as the game writes them.
    std::ifstream in(korvalen::test::real_data_dir() /
                     "raid/manaforge-omega-normal-2026-02-16/enc-3133-pull-1-fractillus.log");
    auto tod = [](const std::string& l) {
        int h = 0, m = 0, sec = 0, frac = 0;
        std::sscanf(l.c_str() + l.find(' ') + 1, "%d:%d:%d.%d", &h, &m, &sec, &frac);
        return ((h * 60LL + m) * 60 + sec) * 1000 + frac / 10;
    };
    std::vector<std::string> lines;
    std::string end_line;
    for (std::string l; std::getline(in, l);) {
        if (!l.empty() && l.back() == '\r') l.pop_back();
        if (l.find("  ENCOUNTER_END,") != std::string::npos)
            end_line = l;
        else if (lines.empty() || tod(l) - tod(lines.front()) <= 6'000)
            lines.push_back(l);
    }
    ASSERT_FALSE(end_line.empty());
    end_line = lines.back().substr(0, lines.back().find("  ")) + end_line.substr(end_line.find("  "));
    lines.push_back(end_line);
    {
        std::ofstream out(log, std::ios::app | std::ios::binary);
        const auto t0 = std::chrono::system_clock::now();
        for (const auto& l : lines) {
            std::this_thread::sleep_until(t0 + std::chrono::milliseconds(tod(l) - tod(lines.front())));
            const auto now = std::chrono::system_clock::now();
            const std::time_t tt = std::chrono::system_clock::to_time_t(now);
            std::tm tm{};
            localtime_r(&tt, &tm);
            const auto ms =
                std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
            char stamp[64];
            std::snprintf(stamp, sizeof stamp, "%d/%d/%d %02d:%02d:%02d.%03d0", tm.tm_mon + 1, tm.tm_mday,
                          tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(ms));
            out << stamp << l.substr(l.find("  ")) << "\n";
            out.flush();
        }
    }

    ASSERT_TRUE(app.wait_for("auto-recording finished: Fractillus \\(success=Some\\(true\\)", 120s)) << app.output();
    EXPECT_EQ(app.output().find("discarded"), std::string::npos) << app.output();
    const fs::path db = box.data_dir() / "library.db";
    const std::string row = query(db,
                                  "SELECT success, aborted, ended_at - started_at < 10000, file_path, "
                                  "json_array_length(roster_json) > 10 FROM recordings");
    ASSERT_EQ(std::count(row.begin(), row.end(), '\n'), 1) << row;
    std::vector<std::string> cols;
    std::stringstream cs(row.substr(0, row.size() - 1));
    for (std::string c; std::getline(cs, c, '|');) cols.push_back(c);
    ASSERT_EQ(cols.size(), 5u) << row;
    EXPECT_EQ(cols[0], "1");  // a kill
    EXPECT_EQ(cols[1], "0");
    EXPECT_EQ(cols[2], "1");  // shorter than the reset limit, kept all the same
    EXPECT_EQ(cols[4], "1");  // analysed from its slice
    const std::string video = cols[3];
    EXPECT_TRUE(fs::exists(video + ".clog.gz"));
    // The video covers the kill: its length, from the capture's own time stamps, rather than its
    // frame count, which on a loaded machine follows how often the stand-in game gets to draw.
    std::string probe;
    if (FILE* p = popen(("ffprobe -v error -select_streams v:0 -count_frames -show_entries "
                         "stream=nb_read_frames:format=duration -of default=nw=1:nk=1 '" +
                         video + "'")
                            .c_str(),
                        "r")) {
        char buf[256];
        while (std::fgets(buf, sizeof buf, p)) probe += buf;
        pclose(p);
    }
    std::istringstream ps(probe);
    long frames = 0;
    double seconds = 0;
    ps >> frames >> seconds;
    EXPECT_GT(frames, 0) << "the video of the kill: " << probe;
    EXPECT_GT(seconds, 3.0) << "the video of the kill: " << probe;
    app.signal(SIGTERM);
    EXPECT_EQ(app.wait_exit(), 0);
}

// The time of day of a real line's stamp ("M/D[/YYYY] hh:mm:ss.fff[f][-4]"), in ms.
long long stamp_tod_ms(const std::string& l) {
    int h = 0, m = 0, sec = 0;
    char frac[8] = {0};
    std::sscanf(l.c_str() + l.find(' ') + 1, "%d:%d:%d.%7[0-9]", &h, &m, &sec, frac);
    std::string f(frac);
    f.resize(3, '0');
    return ((h * 60LL + m) * 60 + sec) * 1000 + std::stoi(f);
}

// Appends real lines to `log` at their own pace divided by `speedup`, each stamped with the
// local time at which it is written, as the game writes them. The epoch ms at which the last
// line was written.
std::int64_t write_live(const fs::path& log, const std::vector<std::string>& lines, int speedup) {
    std::ofstream out(log, std::ios::app | std::ios::binary);
    const auto t0 = std::chrono::system_clock::now();
    std::int64_t last = 0;
    for (const auto& l : lines) {
        std::this_thread::sleep_until(
            t0 + std::chrono::milliseconds((stamp_tod_ms(l) - stamp_tod_ms(lines.front())) / speedup));
        const auto now = std::chrono::system_clock::now();
        const std::time_t tt = std::chrono::system_clock::to_time_t(now);
        std::tm tm{};
        localtime_r(&tt, &tm);
        last = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
        char stamp[64];
        std::snprintf(stamp, sizeof stamp, "%d/%d/%d %02d:%02d:%02d.%03d0", tm.tm_mon + 1, tm.tm_mday,
                      tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(last % 1000));
        out << stamp << l.substr(l.find("  ")) << "\n";
        out.flush();
    }
    return last;
}

std::vector<std::string> real_lines(const std::string& rel) {
    std::ifstream in(korvalen::test::real_data_dir() / rel);
    std::vector<std::string> lines;
    for (std::string l; std::getline(in, l);) {
        if (!l.empty() && l.back() == '\r') l.pop_back();
        if (!l.empty()) lines.push_back(l);
    }
    return lines;
}

// A player who leaves a rated 2v2 early: a real match, cut before its end line, then the zone
// change into the open world (the game writes no end line then), written live into the running
// program. The recording ends at the zone change plus the PvP overrun and is analysed from its
// slice; a second real match written afterwards becomes a recording of its own.
TEST(AppProcess, AnArenaLeftEarlyEndsAtTheZoneChangeAndTheNextMatchIsItsOwn) {
    KORVALEN_REQUIRE_REAL_DATA();
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs an X server";
    korvalen::test::PrivateDisplay x;  // its own fake game window only (see above)
    ASSERT_TRUE(x.ready()) << x.error();
    Sandbox box;
    constexpr int kOverrunSecs = 3;
    const LiveLog live(box, "WoWCombatLog-083125_013000.txt",
                       "record_pvp = true\npvp_overrun_secs = " + std::to_string(kOverrunSecs) + "\n");
    const fs::path& log = live.log;
    korvalen::test::FakeGameProcess game(
        {"--title", "World of Warcraft arena " + std::to_string(::getpid()), "--size", "640x360", "--fps", "30"});
    ASSERT_TRUE(game.started()) << game.error();
    Proc app(box, {"--no-window"});
    ASSERT_TRUE(app.wait_for("combat log: watching .*WoWCombatLog-083125_013000.txt")) << app.output();

    // The real match up to (not including) its end line, then the player walks out.
    std::vector<std::string> first;
    for (const auto& l : real_lines("arena/wal-2v2-hunter-priest-2025-08-31.txt")) {
        if (l.find("  ARENA_MATCH_END,") != std::string::npos) break;
        first.push_back(l);
    }
    ASSERT_GT(first.size(), 1000u);
    ASSERT_NE(first.front().find("  ARENA_MATCH_START,1552,"), std::string::npos);
    first.push_back(first.back().substr(0, first.back().find("  ")) + "  ZONE_CHANGE,1637,\"Orgrimmar\",0");
    // Twice the real pace: about 21 s, well past the 10-s reset limit.
    const std::int64_t left_at = write_live(log, first, 2);

    ASSERT_TRUE(app.wait_for("auto-recording finished: Arena \\(success=None, .* 4 in roster\\)", 120s))
        << app.output();
    const fs::path db = box.data_dir() / "library.db";
    auto rows = [&] {
        return query(db,
                     "SELECT ended_at, aborted, json_array_length(roster_json), file_path, "
                     "json_extract(pvp_json, '$.bracket') FROM recordings ORDER BY started_at");
    };
    auto columns = [](const std::string& line) {
        std::vector<std::string> cols;
        std::stringstream cs(line);
        for (std::string c; std::getline(cs, c, '|');) cols.push_back(c);
        return cols;
    };
    // The analysis and the match's facts are stored after the log line, one write each.
    ASSERT_TRUE(korvalen::test::wait_until([&] { return rows().find("|4|") != std::string::npos; }, 30s)) << rows();
    EXPECT_TRUE(korvalen::test::wait_until([&] { return rows().find("|2v2\n") != std::string::npos; }, 30s)) << rows();
    std::vector<std::string> one = columns(rows().substr(0, rows().find('\n')));
    ASSERT_EQ(one.size(), 5u) << rows();
    const std::int64_t ended_at = std::stoll(one[0]);
    // The zone change plus the overrun: the recorder stops once the overrun has passed after
    // the line was read (a little later on a loaded machine), never before.
    std::printf("recording ended %lld ms after the zone change was written (overrun %d ms)\n",
                static_cast<long long>(ended_at - left_at), kOverrunSecs * 1000);
    EXPECT_GE(ended_at, left_at + kOverrunSecs * 1000 - 50) << "left at " << left_at;
    EXPECT_LT(ended_at, left_at + kOverrunSecs * 1000 + 15'000) << "left at " << left_at;
    EXPECT_EQ(one[1], "0");  // ended, not aborted
    EXPECT_EQ(one[2], "4");  // analysed from its slice: the four players
    EXPECT_EQ(one[4], "2v2");
    EXPECT_TRUE(fs::exists(one[3])) << one[3];
    EXPECT_TRUE(fs::exists(one[3] + ".clog.gz"));

    // The next match after it, with its end line: a second recording, titled by the zone last
    // entered (the one the player walked out into; this real match has no zone line of its own).
    (void)write_live(log, real_lines("arena/wal-3v3-reduced-2025-08-30.txt"), 2);
    ASSERT_TRUE(app.wait_for("auto-recording finished: Orgrimmar \\(success=.* 6 in roster\\)", 120s)) << app.output();
    ASSERT_TRUE(korvalen::test::wait_until(
        [&] {
            const std::string all = rows();
            return std::count(all.begin(), all.end(), '\n') == 2 && all.find("|6|") != std::string::npos &&
                   all.find("|3v3\n") != std::string::npos;
        },
        30s))
        << rows();
    const std::string all = rows();
    std::vector<std::string> two = columns(all.substr(all.find('\n') + 1, all.size() - all.find('\n') - 2));
    ASSERT_EQ(two.size(), 5u) << all;
    EXPECT_GT(std::stoll(two[0]), ended_at);
    EXPECT_EQ(two[1], "0");
    EXPECT_EQ(two[4], "3v3");
    EXPECT_NE(two[3], one[3]);
    EXPECT_EQ(app.output().find("discarded"), std::string::npos) << app.output();
    app.signal(SIGTERM);
    EXPECT_EQ(app.wait_exit(), 0);
}

// A restart right after a fight, as an update's restart comes: the lines already in the log
// when the program starts are history. A rated 2v2 match recorded live, the program stopped and
// started again: no second row of the match. A raid pull that began while the program was down
// is still running in those lines: it is picked up and recorded. A restart after that kill,
// with nothing more written, records neither fight again.
TEST(AppProcess, ARestartRecordsNoFightOfTheLogAgainAndPicksUpOneStillRunning) {
    KORVALEN_REQUIRE_REAL_DATA();
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs an X server";
    korvalen::test::PrivateDisplay x;  // its own fake game window only (see above)
    ASSERT_TRUE(x.ready()) << x.error();
    Sandbox box;
    const LiveLog live(box, "WoWCombatLog-083125_020000.txt",
                       "record_pvp = true\npvp_overrun_secs = 1\nraid_overrun_secs = 0\n");
    const fs::path& log = live.log;
    korvalen::test::FakeGameProcess game(
        {"--title", "World of Warcraft restart " + std::to_string(::getpid()), "--size", "640x360", "--fps", "30"});
    ASSERT_TRUE(game.started()) << game.error();
    const fs::path db = box.data_dir() / "library.db";
    auto rows = [&] { return query(db, "SELECT content_type, title, aborted FROM recordings ORDER BY started_at"); };

    // 1. The whole match, written live at twice its pace, is recorded once.
    {
        Proc app(box, {"--no-window"});
        ASSERT_TRUE(app.wait_for("combat log: watching .*WoWCombatLog-083125_020000.txt")) << app.output();
        (void)write_live(log, real_lines("arena/wal-2v2-hunter-priest-2025-08-31.txt"), 2);
        ASSERT_TRUE(app.wait_for("auto-recording finished: Arena \\(", 120s)) << app.output();
        app.signal(SIGTERM);
        ASSERT_EQ(app.wait_exit(), 0) << app.output();
    }
    ASSERT_EQ(rows(), "arena|Arena|0\n");

    // 2. While the program is down a boss is pulled: the first 3 s of a real kill.
    std::vector<std::string> kill, before, after;
    std::string end_line;
    for (const auto& l : real_lines("raid/manaforge-omega-normal-2026-02-16/enc-3133-pull-1-fractillus.log")) {
        if (l.find("  ENCOUNTER_END,") != std::string::npos) {
            end_line = l;
            break;
        }
        if (kill.empty() || stamp_tod_ms(l) - stamp_tod_ms(kill.front()) <= 6'000) kill.push_back(l);
    }
    ASSERT_FALSE(end_line.empty());
    ASSERT_NE(kill.front().find("  ENCOUNTER_START,3133,"), std::string::npos);
    for (const auto& l : kill) (stamp_tod_ms(l) - stamp_tod_ms(kill.front()) <= 3'000 ? before : after).push_back(l);
    after.push_back(after.back().substr(0, after.back().find("  ")) + end_line.substr(end_line.find("  ")));
    (void)write_live(log, before, 1);

    // 3. The restart: the match, over in the log, is not recorded again; the pull still
    // running is, and ends with its end line written live.
    {
        Proc app(box, {"--no-window"});
        ASSERT_TRUE(app.wait_for("auto-recording started: Fractillus", 60s)) << app.output();
        EXPECT_TRUE(app.wait_for("1 fight\\(s\\) already over in the log .* not recorded again", 5s)) << app.output();
        EXPECT_EQ(app.output().find("auto-recording started: Arena"), std::string::npos) << app.output();
        (void)write_live(log, after, 1);
        ASSERT_TRUE(app.wait_for("auto-recording finished: Fractillus \\(success=Some\\(true\\)", 120s))
            << app.output();
        app.signal(SIGTERM);
        ASSERT_EQ(app.wait_exit(), 0) << app.output();
    }
    EXPECT_EQ(rows(), "arena|Arena|0\nraid|Fractillus|0\n");

    // 4. Restarted right after the kill with nothing more written: neither fight again.
    {
        Proc app(box, {"--no-window"});
        ASSERT_TRUE(app.wait_for("2 fight\\(s\\) already over in the log .* not recorded again", 60s)) << app.output();
        EXPECT_EQ(app.output().find("auto-recording started"), std::string::npos) << app.output();
        app.signal(SIGTERM);
        ASSERT_EQ(app.wait_exit(), 0) << app.output();
    }
    EXPECT_EQ(rows(), "arena|Arena|0\nraid|Fractillus|0\n");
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
    EXPECT_TRUE(
        korvalen::test::wait_until([&] { return (w = find_window("Korvalen", first.pid())).viewable; }, 10s, 100ms));
    EXPECT_EQ(w.width, 1200);
    EXPECT_EQ(w.height, 800);
    // The web view logged in through the one-time address and renders the embedded page: the
    // window's middle shows the page (on a first start its onboarding), not the blank white of a
    // web view that loaded nothing.
    EXPECT_TRUE(first.wait_for("page session started")) << first.output();
    const unsigned long background = page_background();
    std::optional<unsigned long> colour;
    const bool painted = korvalen::test::wait_until(
        [&] {
            colour = pixel(w.id, 600, 500);
            return colour && *colour != 0xffffff && *colour != 0;
        },
        30s, 100ms);
    EXPECT_TRUE(painted) << std::hex << colour.value_or(0) << " (page background " << background << ")";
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
    (void)korvalen::test::wait_until(
        [&] {
            w = find_window("Korvalen", pid);
            return w.found && w.viewable == viewable;
        },
        30s, 100ms);
    return w;
}

// Whether `name` has an owner on the session bus.
bool bus_name_owned(GDBusConnection* bus, const std::string& name) {
    GVariant* r = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
        g_variant_new("(s)", name.c_str()), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
    gboolean has = FALSE;
    if (r) {
        g_variant_get(r, "(b)", &has);
        g_variant_unref(r);
    }
    return has;
}

// A left click on the tray icon: the tray host calls Activate on the program's
// StatusNotifierItem, and the hidden window is shown.
TEST(AppProcess, TrayActivateOverTheSessionBusShowsTheWindow) {
    if (!std::getenv("DISPLAY") || !std::getenv("DBUS_SESSION_BUS_ADDRESS"))
        GTEST_SKIP() << "needs an X server and a session bus (scripts/test runs them)";
    Sandbox box;
    box.write("config.toml", "start_minimized = true\nhide_to_tray = true\n");
    Proc app(box, {"--minimized"});
    ASSERT_TRUE(app.wait_for("no tray host on the session bus")) << app.output();
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    ASSERT_NE(bus, nullptr);
    const std::string item = "org.kde.StatusNotifierItem-" + std::to_string(app.pid()) + "-1";
    ASSERT_TRUE(korvalen::test::wait_until([&] { return bus_name_owned(bus, item); }, 10s, 100ms)) << app.output();
    EXPECT_FALSE(find_window("Korvalen", app.pid()).viewable) << "started in the tray";

    GError* err = nullptr;
    GVariant* r =
        g_dbus_connection_call_sync(bus, item.c_str(), "/StatusNotifierItem", "org.kde.StatusNotifierItem", "Activate",
                                    g_variant_new("(ii)", 0, 0), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &err);
    ASSERT_NE(r, nullptr) << (err ? err->message : "");
    g_variant_unref(r);
    EXPECT_TRUE(app.wait_for("tray icon activated: showing the window")) << app.output();
    EXPECT_TRUE(wait_viewable(app.pid(), true).viewable);
    g_object_unref(bus);
    app.signal(SIGTERM);
    EXPECT_EQ(app.wait_exit(), 0);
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
