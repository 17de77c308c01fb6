/*
 * Turns the text of an HTTP request into the values the server and its handlers act on.
 * parse_request_head() does the main work: it takes the head line by line, cuts the query off the
 * target, decodes the path and reads the headers that decide the body length and keep-alive. The
 * cookie, query and range functions work later on single header or query texts. A malformed head
 * is refused outright, while a malformed Range header falls back to the whole file. No state is
 * kept between calls.
 */
#include "http/request.hpp"
#include "util/text.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>

namespace korvalen::http {

namespace {

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// Accepts digits alone, since from_chars takes no sign for an unsigned type and the whole text
// must be used up. At most 18 digits are allowed, so the value always fits in 64 bits; an empty
// text gives nothing.
std::optional<std::uint64_t> number(std::string_view s) {
    if (s.empty() || s.size() > 18) return std::nullopt;
    std::uint64_t v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc{} || p != s.data() + s.size()) return std::nullopt;
    return v;
}

int hex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The characters HTTP allows in a method or header name; the cast keeps isalnum defined for bytes
// above 127.
bool token_char(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) ||
           std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

}  // namespace

const std::string* Request::header(std::string_view lower_name) const {
    for (const auto& [k, v] : headers) {
        if (k == lower_name) return &v;
    }
    return nullptr;
}

std::optional<std::string> percent_decode(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '%') {
            out += s[i];
            continue;
        }
        // A sequence needs two characters after the '%': "%41" decodes to "A", while "%4" at the
        // end is cut short and fails the whole text.
        if (i + 2 >= s.size()) return std::nullopt;
        int hi = hex(s[i + 1]), lo = hex(s[i + 2]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
    }
    return out;
}

std::optional<Request> parse_request_head(std::string_view head) {
    Request req;
    auto next_line = [&]() -> std::optional<std::string_view> {
        auto end = head.find("\r\n");
        if (end == std::string_view::npos) return std::nullopt;
        std::string_view line = head.substr(0, end);
        head.remove_prefix(end + 2);
        return line;
    };
    auto first = next_line();
    if (!first) return std::nullopt;
    // METHOD SP target SP HTTP/1.x
    auto sp1 = first->find(' ');
    // Splitting at the first and last space leaves any extra space inside the target, where the
    // check below refuses it: "GET /a b HTTP/1.1" gives the target "/a b".
    auto sp2 = first->rfind(' ');
    if (sp1 == std::string_view::npos || sp2 == sp1) return std::nullopt;
    req.method = std::string(first->substr(0, sp1));
    req.target = std::string(first->substr(sp1 + 1, sp2 - sp1 - 1));
    std::string_view version = first->substr(sp2 + 1);
    if (req.method.empty() || !std::all_of(req.method.begin(), req.method.end(), token_char)) return std::nullopt;
    if (version != "HTTP/1.1" && version != "HTTP/1.0") return std::nullopt;
    req.keep_alive = version == "HTTP/1.1";
    if (req.target.empty() || req.target.front() != '/' || req.target.find(' ') != std::string::npos)
        return std::nullopt;
    std::string_view target = req.target;
    // The query is cut off before decoding, so a "%3F" in the path becomes a literal '?' and does
    // not start a query.
    if (auto q = target.find('?'); q != std::string_view::npos) {
        req.query = std::string(target.substr(q + 1));
        target = target.substr(0, q);
    }
    auto path = percent_decode(target);
    if (!path) return std::nullopt;
    req.path = std::move(*path);

    std::optional<std::uint64_t> length;
    while (auto line = next_line()) {
        if (line->empty()) break;
        auto colon = line->find(':');
        if (colon == std::string_view::npos || colon == 0) return std::nullopt;
        std::string_view name = line->substr(0, colon);
        if (!std::all_of(name.begin(), name.end(), token_char)) return std::nullopt;
        std::string key = util::ascii_lower(name);
        std::string value(trim(line->substr(colon + 1)));
        if (key == "content-length") {
            auto n = number(value);
            // A repeated Content-Length passes only when the numbers agree; two different lengths
            // would leave it unclear where the body ends.
            if (!n || (length && *length != *n)) return std::nullopt;
            length = n;
        } else if (key == "connection") {
            const std::string v = util::ascii_lower(value);
            if (v.find("close") != std::string::npos) req.keep_alive = false;
            if (v.find("keep-alive") != std::string::npos) req.keep_alive = true;
        }
        req.headers.emplace_back(std::move(key), std::move(value));
    }
    req.content_length = length.value_or(0);
    return req;
}

bool equal_constant_time(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    unsigned char diff = 0;
    // Collects the differences with OR instead of returning at the first one, so the number of
    // steps depends on the size alone.
    for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

std::string cookie_value(std::string_view header, std::string_view name) {
    std::size_t pos = 0;
    while (pos < header.size()) {
        std::size_t end = header.find(';', pos);
        if (end == std::string_view::npos) end = header.size();
        std::string_view part = trim(header.substr(pos, end - pos));
        // The strict size test makes part[name.size()] a valid index, and the '=' there stops
        // "token" from matching "token2=x".
        if (part.size() > name.size() && part.substr(0, name.size()) == name && part[name.size()] == '=') {
            return std::string(part.substr(name.size() + 1));
        }
        pos = end + 1;
    }
    return {};
}

std::string query_value(std::string_view query, std::string_view name) {
    std::size_t pos = 0;
    while (pos <= query.size()) {
        std::size_t end = query.find('&', pos);
        if (end == std::string_view::npos) end = query.size();
        std::string_view part = query.substr(pos, end - pos);
        if (part.size() > name.size() && part.substr(0, name.size()) == name && part[name.size()] == '=') {
            std::string raw(part.substr(name.size() + 1));
            // Must come before decoding: "a+b%2Bc" becomes "a b+c", whereas the reverse order
            // would turn the encoded plus into a space as well.
            std::replace(raw.begin(), raw.end(), '+', ' ');
            return percent_decode(raw).value_or("");
        }
        pos = end + 1;
    }
    return {};
}

RangeAnswer answer_range(std::string_view header, std::uint64_t size) {
    constexpr std::size_t kMaxRanges = 32;
    RangeAnswer whole;
    header = trim(header);
    // An empty file is answered whole here, which also keeps size - 1 below from wrapping.
    if (!header.starts_with("bytes=") || size == 0) return whole;
    header.remove_prefix(6);
    std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges;  // inclusive, clamped
    std::size_t specs = 0;
    std::size_t pos = 0;
    while (pos <= header.size()) {
        std::size_t end = header.find(',', pos);
        if (end == std::string_view::npos) end = header.size();
        std::string_view spec = trim(header.substr(pos, end - pos));
        pos = end + 1;
        if (spec.empty()) continue;  // "a-b, , c-d": empty elements are allowed
        if (++specs > kMaxRanges) return whole;
        auto dash = spec.find('-');
        if (dash == std::string_view::npos) return whole;
        std::string_view a = spec.substr(0, dash), b = spec.substr(dash + 1);
        if (a.empty()) {  // suffix: the last b bytes
            auto n = number(b);
            if (!n) return whole;
            // A suffix of zero bytes selects nothing but still counts in specs, so "bytes=-0"
            // alone ends as Unsatisfiable.
            if (*n == 0) continue;
            // With size 1000, "-200" gives 800 to 999; "-5000" is capped and gives 0 to 999.
            ranges.emplace_back(size - std::min(*n, size), size - 1);
            continue;
        }
        auto f = number(a);
        if (!f) return whole;
        std::uint64_t l = size - 1;
        if (!b.empty()) {
            auto n = number(b);
            if (!n || *n < *f) return whole;
            l = std::min(*n, size - 1);
        }
        if (*f >= size) continue;  // unsatisfiable; others may still be served
        ranges.emplace_back(*f, l);
    }
    if (specs == 0) return whole;
    if (ranges.empty()) return {RangeAnswer::Kind::Unsatisfiable};
    // Sorting by first byte lets one pass merge everything: 0-99 and 100-199 touch and become
    // 0-199, and a range inside an earlier one leaves its end unchanged.
    std::sort(ranges.begin(), ranges.end());
    std::vector<std::pair<std::uint64_t, std::uint64_t>> merged{ranges.front()};
    for (std::size_t i = 1; i < ranges.size(); ++i) {
        auto& back = merged.back();
        // Ends are at most size - 1, so adding 1 cannot overflow.
        if (ranges[i].first <= back.second + 1)
            back.second = std::max(back.second, ranges[i].second);
        else
            merged.push_back(ranges[i]);
    }
    if (merged.size() > 1) return whole;
    return {RangeAnswer::Kind::Partial, merged.front().first, merged.front().second};
}

}  // namespace korvalen::http
