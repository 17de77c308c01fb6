// Small helpers for the recorder tests that need the X server.
#pragma once

#include <gtest/gtest.h>

#include <unistd.h>
#include <xcb/xcb.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>

namespace korvalen::test {

// Tests share one X server with other test binaries that also start fakegame windows called
// "World of Warcraft": every test names its own window uniquely and looks for that name.
inline std::string unique_title(const std::string& tag) {
    static std::atomic<int> n{0};
    return "Korvalen " + tag + " " + std::to_string(getpid()) + "-" + std::to_string(++n) + "-" +
           std::to_string(std::random_device{}() % 100000);
}

// Xvfb resets itself (and refuses connections for a moment) whenever its last client leaves;
// holding one connection for the life of the test process keeps it up between fakegame runs.
inline const bool kXServerKeptUp = [] {
    const char* d = std::getenv("DISPLAY");
    if (d && *d) (void)xcb_connect(nullptr, nullptr);  // deliberately never closed
    return true;
}();

inline bool have_display() {
    const char* d = std::getenv("DISPLAY");
    return d && *d;
}

inline std::filesystem::path temp_dir(const std::string& tag) {
    auto base = std::filesystem::temp_directory_path() /
                ("korvalen-" + tag + "-" + std::to_string(getpid()) + "-" + std::to_string(std::random_device{}()));
    std::filesystem::create_directories(base);
    return base;
}

}  // namespace korvalen::test

#define KORVALEN_REQUIRE_DISPLAY() \
    if (!korvalen::test::have_display()) GTEST_SKIP() << "needs an X server (run through scripts/test)"
