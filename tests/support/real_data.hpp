// The real combat logs the tests read in place.
//
// One place names their folder: $KORVALEN_REAL_DATA when set, else the shared test data beside
// the checkout (../shared/testdata/real). A test that reads them starts with
// KORVALEN_REQUIRE_REAL_DATA() (or derives its fixture from RealDataTest): without the folder
// it is skipped with one line naming it, and under CI (CI set and not empty) it fails instead,
// so a CI machine never passes by skipping.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace korvalen::test {

const std::filesystem::path& real_data_dir();
bool real_data_available();
// The line a test prints when it cannot run for want of the folder.
std::string real_data_missing_text();
bool skips_are_failures();

// Fixture base for suites whose every case reads real logs.
class RealDataTest : public ::testing::Test {
protected:
    void SetUp() override;
};

template <class Param>
class RealDataTestWithParam : public ::testing::TestWithParam<Param> {
protected:
    void SetUp() override {
        if (real_data_available()) return;
        if (skips_are_failures()) FAIL() << real_data_missing_text();
        GTEST_SKIP() << real_data_missing_text();
    }
};

}  // namespace korvalen::test

#define KORVALEN_REQUIRE_REAL_DATA()                                                                          \
    do {                                                                                                      \
        if (!::korvalen::test::real_data_available()) {                                                       \
            if (::korvalen::test::skips_are_failures()) FAIL() << ::korvalen::test::real_data_missing_text(); \
            GTEST_SKIP() << ::korvalen::test::real_data_missing_text();                                       \
        }                                                                                                     \
    } while (0)
