/*
 * Looks up the log folder and its presence once per process and keeps both answers, so later
 * changes to the variable or the disk go unnoticed; CI is read afresh on each call.
 */
#include "support/real_data.hpp"

#include <cstdlib>

namespace korvalen::test {

const std::filesystem::path& real_data_dir() {
    static const std::filesystem::path dir = [] {
        const char* env = std::getenv("KORVALEN_REAL_DATA");
        // A variable set to nothing counts as unset.
        return std::filesystem::path(env && *env ? env : KORVALEN_DEFAULT_REAL_DATA);
    }();
    return dir;
}

bool real_data_available() {
    static const bool available = [] {
        std::error_code ec;
        // With `ec`, a failed lookup gives false instead of throwing.
        return std::filesystem::is_directory(real_data_dir(), ec);
    }();
    return available;
}

std::string real_data_missing_text() {
    return "real combat logs not found at " + real_data_dir().string() + " (set KORVALEN_REAL_DATA to their folder)";
}

bool skips_are_failures() {
    const char* ci = std::getenv("CI");
    return ci && *ci;
}

void RealDataTest::SetUp() {
    if (real_data_available()) return;
    if (skips_are_failures()) FAIL() << real_data_missing_text();
    GTEST_SKIP() << real_data_missing_text();
}

}  // namespace korvalen::test
