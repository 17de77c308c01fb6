// The shared text helpers: ASCII trimming and lower-casing, errno texts, folder lists, UTF-8.
#include "util/text.hpp"
#include "util/utf8.hpp"

#include <gtest/gtest.h>

#include <cerrno>

namespace korvalen::util {
namespace {

TEST(Trim, AsciiWhiteSpaceAtBothEndsOnly) {
    const std::pair<std::string, std::string> cases[] = {
        {"", ""},
        {" \t\r\n\f\v", ""},
        {"  token \n", "token"},
        {"a b", "a b"},
        {"\tinner  space\t", "inner  space"},
        {"\xc2\xa0kept\xc2\xa0", "\xc2\xa0kept\xc2\xa0"},  // no-break space is not ASCII white space
        {std::string("x\0", 2), std::string("x\0", 2)},
    };
    for (const auto& [in, out] : cases) {
        EXPECT_EQ(trim(in), out) << '"' << in << '"';
        EXPECT_EQ(trimmed(in), out) << '"' << in << '"';
    }
}

TEST(AsciiLower, OnlyAToZChanges) {
    EXPECT_EQ(ascii_lower("HTTPS://Example.COM:8080"), "https://example.com:8080");
    EXPECT_EQ(ascii_lower("Solo Shuffle"), "solo shuffle");
    // UTF-8 and Latin-1 bytes stay as they are.
    EXPECT_EQ(ascii_lower("\xc3\x84RGER \xc4 @[`{"), "\xc3\x84rger \xc4 @[`{");
}

TEST(ErrnoText, SystemTextAndNumber) {
    EXPECT_EQ(errno_text(ENOENT), "No such file or directory (os error 2)");
    EXPECT_EQ(errno_text(EACCES), "Permission denied (os error 13)");
    EXPECT_NE(errno_text(99999).find("(os error 99999)"), std::string::npos);
}

TEST(FolderListText, QuotedAndEscaped) {
    EXPECT_EQ(folder_list_text({}), "[]");
    EXPECT_EQ(folder_list_text({"/games/wow/Logs"}), R"(["/games/wow/Logs"])");
    EXPECT_EQ(folder_list_text({"/games/wow/Logs", "C:\\WoW\\Logs", "/a \"b\""}),
              R"(["/games/wow/Logs", "C:\\WoW\\Logs", "/a \"b\""])");
}

TEST(Utf8, WellFormedOnly) {
    const std::pair<std::string, bool> cases[] = {
        {"", true},
        {"plain ascii text, long enough for the fast path", true},
        {"Ярослав 納葛蘭競技場 😀", true},
        {"eight by\xc3\xa4", true},   // multi-byte right after an ASCII block
        {"\xf4\x8f\xbf\xbf", true},   // U+10FFFF
        {"\xc3", false},              // cut character
        {"abcdefgh\xc3", false},      // cut after the fast path
        {"\xc0\xaf", false},          // overlong
        {"\xe0\x80\xaf", false},      // overlong, three bytes
        {"\xed\xa0\x80", false},      // surrogate
        {"\xf4\x90\x80\x80", false},  // above U+10FFFF
        {"abcdefgh\xff", false},
        {"\x80", false},     // lone continuation byte
        {"a\xc3(b", false},  // lead byte without continuation
    };
    for (const auto& [in, ok] : cases) EXPECT_EQ(valid_utf8(in), ok) << testing::PrintToString(in);
}

}  // namespace
}  // namespace korvalen::util
