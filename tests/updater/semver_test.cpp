// Semantic versions: what parses, and the precedence order the update rules rely on.
#include "updater/semver.hpp"

#include <gtest/gtest.h>

using namespace korvalen::updater;

namespace {

// Each number must fit 64 unsigned bits: 18446744073709551615 is the largest accepted, and one
// more is refused rather than wrapped to 0. A leading zero is refused in the three numbers and in
// a numeric pre-release part such as "01".
TEST(SemVerParse, AcceptsOnlyStrictVersions) {
    const char* good[] = {"0.1.0",
                          "1.2.3",
                          "10.20.30",
                          "0.1.1-beta.1",
                          "1.0.0-alpha-1.x.7",
                          "1.0.0+build.5",
                          "1.0.0-rc.1+sha.abc-1",
                          "18446744073709551615.0.0"};
    for (const char* text : good) EXPECT_TRUE(parse_semver(text).has_value()) << text;
    const char* bad[] = {"",
                         "1",
                         "1.2",
                         "1.2.3.4",
                         "01.2.3",
                         "1.02.3",
                         "1.2.03",
                         "v1.2.3",
                         "1.2.3-",
                         "1.2.3+",
                         "1.2.3-beta..1",
                         "1.2.3-01",
                         "1.2.3-be_ta",
                         " 1.2.3",
                         "1.2.3 ",
                         "-1.2.3",
                         "1.2.3-beta+",
                         "18446744073709551616.0.0"};
    for (const char* text : bad) EXPECT_FALSE(parse_semver(text).has_value()) << '"' << text << '"';

    auto v = parse_semver("1.0.0-rc.1+sha.abc-1");
    ASSERT_TRUE(v);
    EXPECT_EQ(v->major, 1u);
    // Identifiers are split at dots only and kept as text, so "1" stays a string and the hyphen in
    // "abc-1" does not divide it.
    EXPECT_EQ(v->pre, (std::vector<std::string>{"rc", "1"}));
    EXPECT_EQ(v->build, (std::vector<std::string>{"sha", "abc-1"}));
}

TEST(SemVerOrder, FollowsTheStandardPrecedence) {
    // Each is lower than the next.
    const char* chain[] = {"0.0.9",      "0.1.0-beta.1", "0.1.0",         "0.1.1-beta.1",
                           "0.1.1",      "1.0.0-alpha",  "1.0.0-alpha.1", "1.0.0-alpha.beta",
                           "1.0.0-beta", "1.0.0-beta.2", "1.0.0-beta.11", "1.0.0-rc.1",
                           "1.0.0",      "2.0.0",        "10.0.0"};
    // Only neighbours are compared, 14 pairs from 15 versions. The pairs cover the rules one by
    // one: beta.2 before beta.11 shows numeric parts compared as numbers, and alpha.1 before
    // alpha.beta puts numbers below words.
    for (std::size_t i = 0; i + 1 < std::size(chain); ++i) {
        auto a = parse_semver(chain[i]), b = parse_semver(chain[i + 1]);
        ASSERT_TRUE(a && b);
        EXPECT_TRUE(precedence(*a, *b) < 0) << chain[i] << " < " << chain[i + 1];
        EXPECT_TRUE(compare(*b, *a) > 0) << chain[i + 1] << " > " << chain[i];
    }
}

// Precedence ignores build metadata, while compare tells such versions apart. Which of +a and +b
// comes first is left open here; only that they differ is checked.
TEST(SemVerOrder, BuildMetadataOnlyBreaksTies) {
    auto a = parse_semver("0.1.0+a"), b = parse_semver("0.1.0+b"), plain = parse_semver("0.1.0");
    ASSERT_TRUE(a && b && plain);
    EXPECT_TRUE(precedence(*a, *b) == 0);
    EXPECT_TRUE(compare(*a, *b) != 0);
    EXPECT_TRUE(compare(*a, *plain) != 0);
    EXPECT_TRUE(compare(*a, *parse_semver("0.1.0+a")) == 0);
    EXPECT_TRUE(precedence(*parse_semver("0.1.0+zzz"), *parse_semver("0.1.1")) < 0);
}

}  // namespace
