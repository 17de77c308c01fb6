// A fresh folder per test under the system temp folder, made with mkdtemp (unique even across
// parallel test processes) and removed with its content afterwards, also when a test left it
// without write or search permission.
//
//   korvalen::test_util::TempDir tmp("korvalen-library");
//   auto db = tmp / "library.db";
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <stdexcept>
#include <string>

namespace korvalen::test_util {

class TempDir {
public:
    explicit TempDir(const std::string& prefix = "korvalen-test") {
        std::string pattern = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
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

private:
    std::filesystem::path path_;
};

}  // namespace korvalen::test_util
