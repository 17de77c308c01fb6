/*
 * Cuts a log line into time, event name and fields, and reads numbers out of single fields.
 * split_line_parts separates the parts, FieldViews::split_prefix breaks the field text at commas
 * outside quotes, and the parse functions turn one field into a value or nothing when it is
 * malformed or out of range. Most results are views into the caller's text, so that text must
 * outlive them; fields with irregular quotes live in strings that the next split reuses.
 */
#include "combatlog/parser/internal/text.hpp"

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

namespace korvalen::combatlog::detail {
namespace {

// Takes a code point, not a byte: 0x85 and 0xA0 are spaces here, but as bytes of a UTF-8 text they
// are continuation bytes, so bytes from 0x80 up must be decoded first.
bool is_unicode_space(char32_t c) {
    switch (c) {
        case 0x09:
        case 0x0A:
        case 0x0B:
        case 0x0C:
        case 0x0D:
        case 0x20:
        case 0x85:
        case 0xA0:
        case 0x1680:
        case 0x2028:
        case 0x2029:
        case 0x202F:
        case 0x205F:
        case 0x3000:
            return true;
        default:
            return c >= 0x2000 && c <= 0x200A;
    }
}

// Decodes the multi-byte character starting at s[i] (s[i] >= 0x80); 0 length when malformed.
std::size_t decode_at(std::string_view s, std::size_t i, char32_t& out) {
    auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char c = b(i);
    std::size_t n = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 0;
    // A continuation byte in the lead position or a character cut off by the end of the text
    // counts as malformed.
    if (n == 0 || i + n > s.size()) return 0;
    // Keeps the payload bits of the lead byte: 5, 4 or 3 for lengths 2, 3 and 4. E2 80 89 starts
    // with 2, then takes in 0 and 9 six bits at a time, giving 0x2009, a space.
    char32_t v = c & (0x3F >> (n - 1));
    for (std::size_t k = 1; k < n; ++k) {
        if ((b(i + k) & 0xC0) != 0x80) return 0;
        v = (v << 6) | (b(i + k) & 0x3F);
    }
    out = v;
    return n;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

std::string_view trim_start(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {
            if (!is_unicode_space(c)) break;
            ++i;
            continue;
        }
        char32_t cp = 0;
        std::size_t n = decode_at(s, i, cp);
        // Malformed bytes end the trimming and stay in the text.
        if (n == 0 || !is_unicode_space(cp)) break;
        i += n;
    }
    return s.substr(i);
}

std::string_view trim_end(std::string_view s) {
    std::size_t end = s.size();
    while (end > 0) {
        unsigned char c = static_cast<unsigned char>(s[end - 1]);
        if (c < 0x80) {
            if (!is_unicode_space(c)) break;
            --end;
            continue;
        }
        // Find the lead byte of the last character (at most 4 bytes back).
        std::size_t start = end - 1;
        while (start > 0 && end - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
        char32_t cp = 0;
        std::size_t n = decode_at(s, start, cp);
        // The decoded length must reach exactly to the end. For C3 A9 80 the walk back stops at
        // C3, three bytes away, but the character there is two bytes long, so the stray 80 is
        // kept.
        if (n != end - start || !is_unicode_space(cp)) break;
        end = start;
    }
    return s.substr(0, end);
}

std::optional<std::uint64_t> parse_unsigned(std::string_view s, std::uint64_t max) {
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    std::uint64_t v = 0;
    for (char c : s) {
        if (!is_digit(c)) return std::nullopt;
        unsigned d = static_cast<unsigned>(c - '0');
        // Tests for overflow before multiplying, so v never passes max. With max 255 and v 25, a 5
        // passes since (255 - 5) / 10 is 25, while a 6 fails since (255 - 6) / 10 is 24.
        if (v > (max - d) / 10) return std::nullopt;
        v = v * 10 + d;
    }
    return v;
}

std::optional<std::int64_t> parse_i64_trimmed(std::string_view s) {
    s = trim(s);
    bool neg = false;
    if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
        neg = s.front() == '-';
        s.remove_prefix(1);
    }
    if (s.empty()) return std::nullopt;
    // Magnitude up to 2^63 for the negative side.
    const std::uint64_t limit = neg ? (std::uint64_t{1} << 63) : static_cast<std::uint64_t>(INT64_MAX);
    auto mag = parse_unsigned(s, limit);
    // parse_unsigned accepts a plus of its own, so a second sign as in "-+5" has to be refused
    // here.
    if (!mag || (!s.empty() && s.front() == '+')) return std::nullopt;
    // Negates while still unsigned: 2^63 has no positive int64 counterpart, yet its wrapped
    // negation converts to INT64_MIN.
    if (neg) return static_cast<std::int64_t>(0 - *mag);
    return static_cast<std::int64_t>(*mag);
}

// Checks the whole grammar by hand before converting, since from_chars takes no leading plus and
// would stop quietly at trailing text.
std::optional<double> parse_decimal_trimmed(std::string_view s) {
    s = trim(s);
    std::string_view body = s;
    bool neg = false;
    if (!body.empty() && (body.front() == '+' || body.front() == '-')) {
        neg = body.front() == '-';
        body.remove_prefix(1);
    }
    if (body.empty()) return std::nullopt;
    auto lower_equals = [](std::string_view a, std::string_view word) {
        if (a.size() != word.size()) return false;
        for (std::size_t i = 0; i < a.size(); ++i) {
            char c = a[i];
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
            if (c != word[i]) return false;
        }
        return true;
    };
    if (lower_equals(body, "inf") || lower_equals(body, "infinity")) return neg ? -HUGE_VAL : HUGE_VAL;
    if (lower_equals(body, "nan"))
        return neg ? -std::numeric_limits<double>::quiet_NaN() : std::numeric_limits<double>::quiet_NaN();
    // digits [. digits] [e [sign] digits], with at least one digit in the mantissa.
    std::size_t i = 0, mant_digits = 0;
    while (i < body.size() && is_digit(body[i])) ++i, ++mant_digits;
    if (i < body.size() && body[i] == '.') {
        ++i;
        while (i < body.size() && is_digit(body[i])) ++i, ++mant_digits;
    }
    // Accepts "5." and ".5", refuses "." and "e5".
    if (mant_digits == 0) return std::nullopt;
    if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
        ++i;
        if (i < body.size() && (body[i] == '+' || body[i] == '-')) ++i;
        std::size_t exp_digits = 0;
        while (i < body.size() && is_digit(body[i])) ++i, ++exp_digits;
        if (exp_digits == 0) return std::nullopt;
    }
    if (i != body.size()) return std::nullopt;
    double v = 0;
    auto res = std::from_chars(body.data(), body.data() + body.size(), v);
    if (res.ec == std::errc::result_out_of_range) {
        // Overflow rounds to infinity and underflow to zero, as a decimal reader does.
        bool huge = false;
        // The exponent's sign picks the side: "1e999" becomes infinity and "1e-999" zero. Reading
        // body[e + 1] stays in range because an exponent without digits was refused above.
        std::size_t e = body.find_first_of("eE");
        if (e == std::string_view::npos || body[e + 1] != '-') huge = true;
        v = huge ? HUGE_VAL : 0.0;
    } else if (res.ec != std::errc() || res.ptr != body.data() + body.size()) {
        return std::nullopt;
    }
    return neg ? -v : v;
}

// Digits are hexadecimal with or without the prefix, so "10" gives 16.
std::optional<std::uint32_t> parse_flags(std::string_view s) {
    s = trim(s);
    if (starts_with(s, "0x") || starts_with(s, "0X")) s.remove_prefix(2);
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    std::uint32_t v = 0;
    for (char c : s) {
        unsigned d;
        if (c >= '0' && c <= '9')
            d = static_cast<unsigned>(c - '0');
        else if (c >= 'a' && c <= 'f')
            d = static_cast<unsigned>(c - 'a' + 10);
        else if (c >= 'A' && c <= 'F')
            d = static_cast<unsigned>(c - 'A' + 10);
        else
            return std::nullopt;
        // Another digit would push the top four bits out. Leading zeros do not count against this
        // limit, since it looks at the value and not at the length.
        if (v > (UINT32_MAX >> 4)) return std::nullopt;
        v = (v << 4) | d;
    }
    return v;
}

// All parts are views into `line`. A single space stays inside the time part, and a tab serves as
// separator only when the line has no double space at all.
std::optional<LineParts> split_line_parts(std::string_view line) {
    // The separator follows a short time part: a plain scan beats repeated memchr calls here.
    std::size_t sep = std::string_view::npos;
    for (std::size_t i = 0; i + 1 < line.size(); ++i) {
        if (line[i] == ' ' && line[i + 1] == ' ') {
            sep = i;
            break;
        }
    }
    std::size_t sep_len = 2;
    if (sep == std::string_view::npos) {
        sep = line.find('\t');
        if (sep == std::string_view::npos) return std::nullopt;
        sep_len = 1;
    }
    LineParts parts;
    parts.time = line.substr(0, sep);
    // Drops further spaces after the separator, which would otherwise become part of the event
    // name.
    parts.event = trim_start(line.substr(sep + sep_len));
    std::size_t comma = parts.event.find(',');
    if (comma == std::string_view::npos) {
        parts.name = parts.event;
    } else {
        parts.name = parts.event.substr(0, comma);
        parts.fields = parts.event.substr(comma + 1);
        parts.has_comma = true;
    }
    return parts;
}

namespace {

// The next ',' or '"' at or after p (end when none), eight bytes at a time.
const char* next_special(const char* p, const char* end) {
    constexpr std::uint64_t ones = 0x0101010101010101ull, highs = 0x8080808080808080ull;
    auto has = [&](std::uint64_t v, char c) {
        // Bytes equal to c become zero, and the next line sets the high bit of each zero byte. A
        // borrow can also mark bytes above a true match, so only the lowest mark is reliable.
        std::uint64_t x = v ^ (ones * static_cast<unsigned char>(c));
        return (x - ones) & ~x & highs;
    };
    while (end - p >= 8) {
        std::uint64_t w;
        std::memcpy(&w, p, 8);
        std::uint64_t m = has(w, ',') | has(w, '"');
        // The lowest mark is the first match in memory because the word is loaded in little-endian
        // order; a mark at bit 23 shifts down to byte 2.
        if (m) return p + (__builtin_ctzll(m) >> 3);
        p += 8;
    }
    while (p != end && *p != ',' && *p != '"') ++p;
    return p;
}

}  // namespace

// Stops once `limit` fields are stored and leaves the rest unread, so a caller needing only the
// leading fields does not pay for a long line. Brackets have no special meaning: commas inside
// them split as well.
void FieldViews::split_prefix(std::string_view text, std::size_t limit) {
    fields_.clear();
    // Resets the count but keeps the strings, so their buffers serve the next line.
    owned_used_ = 0;
    if (limit == 0) return;
    const char* p = text.data();
    const char* end = p + text.size();
    const char* start = p;
    int quotes = 0;  // quotes seen in the current field
    bool quoted = false;
    auto push = [&](const char* field_end) {
        std::string_view raw(start, static_cast<std::size_t>(field_end - start));
        // Plain fields and fields wrapped in one pair of quotes need no copy; any other pattern,
        // such as a"b"c, is copied without its quotes to give abc.
        if (quotes == 0) {
            fields_.push_back(raw);
        } else if (quotes == 2 && raw.size() >= 2 && raw.front() == '"' && raw.back() == '"') {
            fields_.push_back(raw.substr(1, raw.size() - 2));
        } else {
            if (owned_used_ == owned_.size()) owned_.emplace_back();
            std::string& s = owned_[owned_used_++];
            s.clear();
            for (char c : raw)
                if (c != '"') s.push_back(c);
            // The view is taken only after the string is complete, since appending could move its
            // buffer.
            fields_.push_back(s);
        }
    };
    while (p != end) {
        p = next_special(p, end);
        if (p == end) break;
        if (*p == '"') {
            // A comma between quotes is not a separator: "Foo, Bar",12 gives Foo, Bar and 12.
            quoted = !quoted;
            ++quotes;
        } else if (!quoted) {
            push(p);
            if (fields_.size() >= limit) return;
            start = p + 1;
            quotes = 0;
        }
        ++p;
    }
    // The last field has no comma after it. Empty text therefore gives one empty field, a trailing
    // comma adds an empty one, and an unclosed quote takes everything up to the end.
    push(end);
}

// Each thread has one instance, shared by all its callers: a further split through this reference
// replaces the fields of the previous one, so read or copy them first.
FieldViews& scratch_fields() {
    thread_local FieldViews fields;
    return fields;
}

}  // namespace korvalen::combatlog::detail
