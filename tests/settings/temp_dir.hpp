// A fresh folder per test under the system temp folder, removed afterwards.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace korvalen::settings::testing {

// Owns one folder for its lifetime. Process id, counter and test name together keep parallel
// processes and several objects in one test apart, as in korvalen-settings-4711-0-SomeTest.
class TempDir {
public:
    TempDir() {
        static std::atomic<int> n{0};
        // Null outside a running test, hence the "x" in place of a name.
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        path_ = std::filesystem::temp_directory_path() /
                ("korvalen-settings-" + std::to_string(::getpid()) + "-" + std::to_string(n++) + "-" +
                 (info ? std::string(info->name()) : std::string("x")));
        // Process ids are reused, so a folder left by an aborted run could bear the same name.
        std::filesystem::remove_all(path_);
        std::filesystem::create_directories(path_);
    }
    ~TempDir() {
        // With an error code a failed removal is ignored; an exception leaving a destructor would
        // end the process.
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& s) const { return path_ / s; }

private:
    std::filesystem::path path_;
};

inline void write_file(const std::filesystem::path& p, const std::string& text) {
    std::filesystem::create_directories(p.parent_path());
    // Binary mode keeps line ends as given, so texts compare byte for byte.
    std::ofstream(p, std::ios::binary) << text;
}

inline std::string read_file(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

}  // namespace korvalen::settings::testing
