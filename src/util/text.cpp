/*
 * Stateless text helpers: trimming and lowercasing that treat only ASCII characters, and message
 * texts for system error numbers and path lists.
 */
#include "util/text.hpp"

#include <cstring>

namespace korvalen::util {

namespace {
constexpr std::string_view kAsciiSpace = " \t\r\n\f\v";
}

// The result points into the caller's text and must not outlive it.
std::string_view trim(std::string_view s) {
    const auto b = s.find_first_not_of(kAsciiSpace);
    // Empty or all-blank input ends here, so the search from the back surely finds a character.
    if (b == std::string_view::npos) return {};
    return s.substr(b, s.find_last_not_of(kAsciiSpace) - b + 1);
}

std::string trimmed(std::string_view s) { return std::string(trim(s)); }

std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

std::string errno_text(int err) {
    // The GNU strerror_r: thread-safe, returns the text (in buf or a static string).
    char buf[256];
    // Read the returned pointer, since buf may stay unfilled.
    const char* text = ::strerror_r(err, buf, sizeof buf);
    return std::string(text) + " (os error " + std::to_string(err) + ")";
}

std::string folder_list_text(const std::vector<std::filesystem::path>& folders) {
    std::string out = "[";
    for (std::size_t i = 0; i < folders.size(); ++i) {
        if (i) out += ", ";
        out += '"';
        for (char c : folders[i].string()) {
            // A folder a"b is listed as "a\"b"; control characters pass unchanged.
            if (c == '\\' || c == '"') out += '\\';
            out += c;
        }
        out += '"';
    }
    return out + "]";
}

}  // namespace korvalen::util
