// An X server of the test's own (Xvfb with Composite, as the test command's shared one), for
// tests whose program finds the game's window by its title: on the shared display, a fake game
// window of another test running beside it would be taken for theirs (and vanish mid-recording
// when that test ends). Sets DISPLAY for the test process and what it starts afterwards, and
// puts the old value back when it goes.
//
//   korvalen::test_util::PrivateDisplay x;
//   if (!x.ready()) GTEST_SKIP() << x.error();
//   FakeGameProcess game(...);   // and the program under test: on `x`'s display
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

extern char** environ;

namespace korvalen::test_util {

class PrivateDisplay {
public:
    explicit PrivateDisplay(const std::string& screen = "1280x720x24") {
        if (const char* old = std::getenv("DISPLAY")) old_ = old;
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) {
            error_ = "pipe failed";
            return;
        }
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        // The display number comes back on descriptor 3; the server's chatter goes nowhere.
        posix_spawn_file_actions_adddup2(&fa, fds[1], 3);
        posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
        std::vector<std::string> args = {"Xvfb", "-displayfd", "3",         "-screen",   "0",
                                         screen, "+extension", "Composite", "-nolisten", "tcp"};
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        const int rc = ::posix_spawnp(&pid_, "Xvfb", &fa, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&fa);
        ::close(fds[1]);
        if (rc != 0) {
            ::close(fds[0]);
            pid_ = -1;
            error_ = "cannot start Xvfb";
            return;
        }
        // Xvfb writes the number once it accepts clients.
        std::string number;
        for (;;) {
            pollfd p{fds[0], POLLIN, 0};
            if (::poll(&p, 1, 30'000) <= 0) break;
            char c;
            if (::read(fds[0], &c, 1) != 1 || c == '\n') break;
            number += c;
        }
        ::close(fds[0]);
        if (number.empty()) {
            error_ = "Xvfb reported no display";
            return;
        }
        name_ = ":" + number;
        ::setenv("DISPLAY", name_.c_str(), 1);
    }
    ~PrivateDisplay() {
        if (old_)
            ::setenv("DISPLAY", old_->c_str(), 1);
        else
            ::unsetenv("DISPLAY");
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    PrivateDisplay(const PrivateDisplay&) = delete;
    PrivateDisplay& operator=(const PrivateDisplay&) = delete;

    bool ready() const { return !name_.empty(); }
    const std::string& error() const { return error_; }
    const std::string& name() const { return name_; }

private:
    pid_t pid_ = -1;
    std::optional<std::string> old_;
    std::string name_, error_;
};

}  // namespace korvalen::test_util
