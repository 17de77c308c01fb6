// The real program in a test: a temp home for one run (data folder, HOME, runtime folder), the
// process with its output read line by line, its UI session and command calls over HTTP, and the
// library file read and written with SQL.
//
//   Sandbox box;
//   Proc app(box, {"--no-window"});
//   ASSERT_TRUE(app.wait_for("^KORVALEN_UI=")) << app.output();
//   auto [status, body] = post_command(log_in(app), "start_recording", "{}");
//   app.signal(SIGTERM);
//   EXPECT_EQ(app.wait_exit(), 0);
//   query(box.data_dir() / "library.db", "SELECT id FROM recordings");
#pragma once

#include <gtest/gtest.h>
#include <httplib.h>
#include <sqlite3.h>

#include <fcntl.h>
#include <linux/capability.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

extern char** environ;

namespace korvalen::test::program {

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
    Proc(const Sandbox& box, std::vector<std::string> args) : Proc(box.env(), std::move(args)) {}
    // `bound_by_permissions`: a program started by root loses the capabilities that let it
    // write or search past file permissions, so it sees them as their owner does. It keeps its
    // user id: an ordinary user could not reach the binary in a build below a private folder.
    Proc(const std::map<std::string, std::string>& env, std::vector<std::string> args,
         bool bound_by_permissions = false) {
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
        for (const auto& [k, v] : env) env_strings.push_back(k + "=" + v);
        std::vector<char*> envp;
        for (auto& s : env_strings) envp.push_back(s.data());
        envp.push_back(nullptr);
        if (bound_by_permissions) {
            pid_ = ::fork();
            if (pid_ == 0) {
                ::dup2(out[1], 1);
                ::dup2(out[1], 2);
                // Dropped from the bounding set, they stay dropped through the execve below.
                for (int cap : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH, CAP_FOWNER}) {
                    if (::prctl(PR_CAPBSET_READ, cap) == 1 && ::prctl(PR_CAPBSET_DROP, cap) != 0) {
                        static const char why[] = "cannot drop a capability from the bounding set\n";
                        (void)!::write(2, why, sizeof why - 1);
                        ::_exit(126);
                    }
                }
                ::execve(KORVALEN_BIN, argv.data(), envp.data());
                ::_exit(127);
            }
        } else {
            EXPECT_EQ(posix_spawn(&pid_, KORVALEN_BIN, &fa, nullptr, argv.data(), envp.data()), 0);
        }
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
inline void expect_in_order(const std::string& text, const std::vector<std::string>& needles) {
    std::size_t pos = 0;
    for (const auto& n : needles) {
        auto at = text.find(n, pos);
        ASSERT_NE(at, std::string::npos) << "missing or out of order: " << n << "\n--- output:\n" << text;
        pos = at + n.size();
    }
}

inline void sql(const fs::path& db, const std::string& statement) {
    sqlite3* c = nullptr;
    ASSERT_EQ(sqlite3_open(db.c_str(), &c), SQLITE_OK);
    char* err = nullptr;
    EXPECT_EQ(sqlite3_exec(c, statement.c_str(), nullptr, nullptr, &err), SQLITE_OK) << (err ? err : "");
    sqlite3_free(err);
    sqlite3_close(c);
}

inline std::string query(const fs::path& db, const std::string& statement) {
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

// The UI address, port and session cookie of a program started with --no-window.
struct Session {
    std::uint16_t port = 0;
    std::string cookie;
    std::string host() const { return "127.0.0.1:" + std::to_string(port); }
};

inline Session log_in(Proc& app) {
    Session s;
    std::smatch m;
    const std::string out = app.output();
    EXPECT_TRUE(std::regex_search(
        out, m, std::regex("KORVALEN_UI=http://127\\.0\\.0\\.1:([0-9]+)(/launch\\?token=[0-9a-f]+)")));
    if (m.empty()) return s;
    s.port = static_cast<std::uint16_t>(std::stoi(m[1]));
    httplib::Client c("127.0.0.1", s.port);
    auto res = c.Get(m[2].str());
    EXPECT_TRUE(res);
    if (res) {
        const std::string set = res->get_header_value("Set-Cookie");
        s.cookie = set.substr(0, set.find(';'));
    }
    return s;
}

// A command call on the running program: the status and the answer's text.
inline std::pair<int, std::string> post_command(const Session& s, const std::string& command, const std::string& body) {
    httplib::Client c("127.0.0.1", s.port);
    c.set_read_timeout(60, 0);
    c.set_write_timeout(60, 0);
    auto res = c.Post("/ipc/" + command, {{"Cookie", s.cookie}}, body, "application/json");
    if (!res) return {0, ""};
    return {res->status, res->body};
}

}  // namespace korvalen::test::program
