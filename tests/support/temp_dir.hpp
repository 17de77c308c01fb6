// A fresh folder per test under the system temp folder, made with mkdtemp (unique even across
// parallel test processes) and removed with its content afterwards, also when a test left it
// without write or search permission.
//
//   korvalen::test::TempDir tmp("korvalen-library");
//   auto db = tmp / "library.db";
//   korvalen::test::TempDir fast("korvalen-db", korvalen::test::TempDir::memory_parent());
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <stdexcept>
#include <string>

namespace korvalen::test {

class TempDir {
public:
    explicit TempDir(const std::string& prefix = "korvalen-test",
                     const std::filesystem::path& parent = std::filesystem::temp_directory_path()) {
        std::string pattern = (parent / (prefix + "-XXXXXX")).string();
        if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed for " + pattern);
        path_ = pattern;
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::permissions(path_, std::filesystem::perms::owner_all, ec);
        std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

    // A folder in memory (/dev/shm) where there is one, for files whose disk flushes a test
    // must not wait for; else the system temp folder.
    static std::filesystem::path memory_parent() {
        std::error_code ec;
        return std::filesystem::is_directory("/dev/shm", ec) ? std::filesystem::path("/dev/shm")
                                                             : std::filesystem::temp_directory_path();
    }

private:
    std::filesystem::path path_;
};

}  // namespace korvalen::test
