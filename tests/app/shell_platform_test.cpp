// The shell's Linux stand-ins: single instance over a lock and a Unix socket, XDG autostart.
#include "platform/desktop/autostart.hpp"
#include "platform/gtk/single_instance.hpp"
#include "support/wait.hpp"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

namespace korvalen::platform {
namespace {

namespace fs = std::filesystem;

// Starts from an empty directory even if an earlier run left one under the same name; the caller
// removes it at the end.
fs::path temp_dir(const std::string& name) {
    fs::path d = fs::temp_directory_path() / ("korvalen-" + name + "-" + std::to_string(::getpid()));
    fs::remove_all(d);
    fs::create_directories(d);
    return d;
}

TEST(SingleInstance, ALaterStartHandsOverShowAndEnds) {
    const fs::path rt = temp_dir("instance");
    // Atomic and polled below, because the request to show comes from another instance and is not
    // finished when acquire returns.
    std::atomic<int> shows{0};
    auto first = SingleInstance::acquire(rt, [&] { ++shows; });
    ASSERT_EQ(first->role(), SingleInstance::Role::Primary);
    // Owner-only access (0700) keeps other users away from the lock and the socket.
    EXPECT_EQ(fs::status(rt / "korvalen").permissions() & fs::perms::all, fs::perms::owner_all);

    auto second = SingleInstance::acquire(rt, [] { ADD_FAILURE() << "a secondary never shows"; });
    EXPECT_EQ(second->role(), SingleInstance::Role::Secondary);
    EXPECT_TRUE(test::wait_until([&] { return shows.load() == 1; }));
    auto third = SingleInstance::acquire(rt, nullptr);
    EXPECT_EQ(third->role(), SingleInstance::Role::Secondary);
    EXPECT_TRUE(test::wait_until([&] { return shows.load() == 2; }));

    // Once the first ends, the next start becomes the primary (a stale socket is replaced).
    first.reset();
    auto next = SingleInstance::acquire(rt, nullptr);
    EXPECT_EQ(next->role(), SingleInstance::Role::Primary);
    fs::remove_all(rt);
}

TEST(SingleInstance, OnlyTheExactWordShowActs) {
    const fs::path rt = temp_dir("instance-words");
    std::atomic<int> shows{0};
    auto first = SingleInstance::acquire(rt, [&] { ++shows; });
    ASSERT_EQ(first->role(), SingleInstance::Role::Primary);
    // Near misses of the expected word: other words, extra text, a mere beginning, wrong case, and
    // a message of 4096 bytes.
    for (const std::string& msg :
         std::vector<std::string>{"quit\n", "show --evil\n", "sh", "SHOW\n", std::string(4096, 'x')}) {
        int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::string path = (rt / "korvalen" / "instance.sock").string();
        // The extra byte copies the terminating zero. The path must fit into sun_path, which holds
        // 108 bytes on Linux.
        std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
        ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        (void)::send(fd, msg.data(), msg.size(), MSG_NOSIGNAL);
        ::shutdown(fd, SHUT_WR);
        char buf[8];
        // Reads until the primary closes the connection, so each message has been dealt with
        // before the next one is sent.
        while (::read(fd, buf, sizeof buf) > 0) {
        }
        ::close(fd);
    }
    auto second = SingleInstance::acquire(rt, nullptr);
    EXPECT_TRUE(test::wait_until([&] { return shows.load() == 1; }));
    // Leaves time for a wrongly accepted message to raise the count past 1.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(shows.load(), 1) << "only the real hand-over showed the window";
    fs::remove_all(rt);
}

TEST(Autostart, WritesAnEntryWithAQuotedExecAndRemovesIt) {
    const fs::path cfg = temp_dir("autostart");
    ::setenv("XDG_CONFIG_HOME", cfg.c_str(), 1);
    // Asserted before anything is written, so that a wrong path ends the test instead of touching
    // the user's real autostart entry.
    ASSERT_EQ(autostart_file(), cfg / "autostart" / "korvalen.desktop");
    ASSERT_EQ(set_autostart(true, "/opt/My Games/korvalen"), "");
    std::ifstream f(autostart_file());
    std::stringstream text;
    text << f.rdbuf();
    // The quotes enclose only the path with its space; the argument stays outside them.
    EXPECT_NE(text.str().find("Exec=\"/opt/My Games/korvalen\" --minimized\n"), std::string::npos) << text.str();
    EXPECT_NE(text.str().find("[Desktop Entry]\nType=Application\n"), std::string::npos);
    ASSERT_EQ(set_autostart(false, "/opt/My Games/korvalen"), "");
    EXPECT_FALSE(fs::exists(autostart_file()));
    EXPECT_EQ(set_autostart(false, "/x"), "") << "removing an absent entry is fine";
    ::unsetenv("XDG_CONFIG_HOME");
    fs::remove_all(cfg);
}

TEST(Autostart, ExecQuoting) {
    // Two layers of escaping add up. Inside quotes a backslash goes before a dollar sign, a double
    // quote or a backslash, and then every backslash is doubled for the desktop file's string
    // format. So $ becomes \$ and then \\$, and a single backslash becomes two and then four. A
    // percent sign is doubled, since it would otherwise start a field code, but needs no quotes.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"/usr/bin/korvalen", "/usr/bin/korvalen"},
        {"/opt/a b/k", "\"/opt/a b/k\""},
        {"/opt/$x/k", "\"/opt/\\\\$x/k\""},
        {"/opt/a\"b", "\"/opt/a\\\\\"b\""},
        {"/opt/100%/k", "/opt/100%%/k"},
        {"/opt/back\\slash", "\"/opt/back\\\\\\\\slash\""},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(desktop_exec_quote(in), out) << in;
}

}  // namespace
}  // namespace korvalen::platform
