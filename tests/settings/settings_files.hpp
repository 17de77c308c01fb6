// A fresh folder per test under the system temp folder, removed afterwards; file helpers.
#pragma once

#include "support/temp_dir.hpp"

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace korvalen::test {}

// Helpers of one area; the shared helpers (korvalen::test) are reached through it as well.
namespace korvalen::settings::test {

using namespace korvalen::test;

inline void write_file(const std::filesystem::path& p, const std::string& text) {
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
}

inline std::string read_file(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

}  // namespace korvalen::settings::test
