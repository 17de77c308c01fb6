// The request side of HTTP/1.1 as the loopback servers read it: the request head, percent-decoding,
// the cookie and query values it looks up, and the Range header. Pure functions, no sockets.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace korvalen::http {

struct Request {
    std::string method;
    std::string target;                                        // as received (for the log)
    std::string path;                                          // percent-decoded, without the query
    std::string query;                                         // raw, after '?'
    std::vector<std::pair<std::string, std::string>> headers;  // names in lower case
    std::uint64_t content_length = 0;
    bool keep_alive = true;

    // The value of the first header `lower_name`, or nullptr.
    const std::string* header(std::string_view lower_name) const;
};

// Reads a request head (request line and header lines, each ending in CRLF, up to and with the
// empty line). None when it is malformed: a bad request line, a version other than HTTP/1.0 or
// 1.1, a target that is not an absolute path, a header line without a colon, or a Content-Length
// that is not one decimal number.
std::optional<Request> parse_request_head(std::string_view head);

// %XX sequences decoded ('+' stays, as in a path); None when a sequence is cut or not hex.
std::optional<std::string> percent_decode(std::string_view s);

// Compares a secret the client sent (a token, a cookie) in a time that does not depend on
// where the texts differ.
bool equal_constant_time(std::string_view a, std::string_view b);

// The value of cookie `name` in a Cookie header ("a=1; b=2"), or "".
std::string cookie_value(std::string_view header, std::string_view name);

// The decoded value of `name` in a query ("a=1&token=x", '+' as space), or "".
std::string query_value(std::string_view query, std::string_view name);

// What to answer to a Range header for a file of `size` bytes (size > 0). A header that does not
// parse or asks for more than 32 ranges is ignored (Whole, as HTTP allows); ranges past the end
// are dropped and ends past the end clamped; if none is left: Unsatisfiable. The rest are merged
// where they overlap or touch: one range is answered Partial [first, last]; several disjoint
// ones get the whole file, so an answer never exceeds the file.
struct RangeAnswer {
    enum class Kind { Whole, Partial, Unsatisfiable };
    Kind kind = Kind::Whole;
    std::uint64_t first = 0, last = 0;
};
RangeAnswer answer_range(std::string_view header, std::uint64_t size);

}  // namespace korvalen::http
