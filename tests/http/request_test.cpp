// Request heads as the loopback servers read them.
#include "http/request.hpp"

#include <gtest/gtest.h>

namespace korvalen::http {
namespace {

// Percent escapes are decoded in the path and in query values, so %2F yields a second slash and
// %2B a plus. Header names match in any case.
TEST(HttpRequest, ParsesHeadsAndRefusesMalformedOnes) {
    auto ok = parse_request_head("GET /asset/%2Fa%20b?token=x%2By HTTP/1.1\r\nHost: h\r\nCONTENT-length: 5\r\n\r\n");
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->path, "/asset//a b");
    EXPECT_EQ(query_value(ok->query, "token"), "x+y");
    EXPECT_EQ(ok->content_length, 5u);
    ASSERT_NE(ok->header("host"), nullptr);
    // Conflicting lengths are refused instead of picking one, and the 20-digit length exceeds 64
    // bits.
    for (const char* bad : {"GET /x HTTP/2\r\n\r\n", "GET x HTTP/1.1\r\n\r\n", "GET /%zz HTTP/1.1\r\n\r\n",
                            "GET /x HTTP/1.1\r\nno colon\r\n\r\n", "GET /x HTTP/1.1\r\nContent-Length: -1\r\n\r\n",
                            "GET /x HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n",
                            "GET /x HTTP/1.1\r\nContent-Length: 99999999999999999999\r\n\r\n", "\r\n\r\n"}) {
        EXPECT_FALSE(parse_request_head(bad)) << bad;
    }
}

}  // namespace
}  // namespace korvalen::http
