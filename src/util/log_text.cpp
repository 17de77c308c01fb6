#include "util/log_text.hpp"

#include "util/utf8.hpp"

#include <fmt/format.h>

#include <utility>

namespace korvalen::util {

namespace {

// Length of the well-formed UTF-8 sequence starting at s[i] (2-4), or 0 for an ill-formed one
// and for the characters that would change how a terminal or a reader shows the line.
std::size_t printable_sequence(std::string_view s, std::size_t i) {
    std::uint32_t cp;
    const std::size_t len = utf8_sequence(s, i, cp);
    if (len == 0) return 0;
    // C1 controls (U+0080..U+009F) act on terminals like ESC sequences.
    if (cp >= 0x80 && cp <= 0x9F) return 0;
    // Bidirectional overrides and isolates reorder what a reader sees.
    if ((cp >= 0x202A && cp <= 0x202E) || (cp >= 0x2066 && cp <= 0x2069) || cp == 0x2028 || cp == 0x2029) return 0;
    return len;
}

}  // namespace

std::string log_safe(std::string_view text, std::size_t max_bytes) {
    std::string out;
    out.reserve(std::min(text.size(), max_bytes) + 16);
    std::size_t i = 0;
    while (i < text.size() && i < max_bytes) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c >= 0x20 && c < 0x7F) {
            if (c == '\\') out += '\\';
            out += static_cast<char>(c);
            ++i;
            continue;
        }
        if (c == '\n')
            out += "\\n";
        else if (c == '\r')
            out += "\\r";
        else if (c == '\t')
            out += "\\t";
        else if (c >= 0x80) {
            if (std::size_t len = printable_sequence(text, i); len != 0 && i + len <= max_bytes) {
                out.append(text.substr(i, len));
                i += len;
                continue;
            } else if (len != 0) {
                break;  // the cut would fall inside this character
            }
            out += fmt::format("\\x{:02x}", c);
        } else {
            out += fmt::format("\\x{:02x}", c);
        }
        ++i;
    }
    if (i < text.size()) out += fmt::format("…(+{} bytes)", text.size() - i);
    return out;
}

std::optional<std::size_t> LogRateLimit::admit(Clock::time_point now) {
    std::lock_guard lk(mu_);
    if (last_ && now - *last_ < period_) {
        ++held_back_;
        return std::nullopt;
    }
    last_ = now;
    return std::exchange(held_back_, 0);
}

std::size_t LogRateLimit::take_held_back(Clock::time_point now) {
    std::lock_guard lk(mu_);
    if (held_back_ == 0 || (last_ && now - *last_ < period_)) return 0;
    last_ = now;
    return std::exchange(held_back_, 0);
}

}  // namespace korvalen::util
