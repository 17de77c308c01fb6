/*
 * Turns version text into three numbers and two identifier lists, and orders such versions.
 * Parsing is all or nothing: build metadata is cut off first, then the pre-release, and what
 * remains must be exactly three numbers. The ordering relies on the parser having refused leading
 * zeros, so a SemVer filled in by hand must keep to that too. check_for_update uses `precedence`
 * to ask whether an offer is newer and `compare` to ask whether it differs at all.
 */
#include "updater/semver.hpp"

#include <algorithm>
#include <charconv>

namespace korvalen::updater {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ident_char(char c) { return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-'; }
// The empty check is needed because all_of is true for an empty range.
bool all_digits(std::string_view s) { return !s.empty() && std::all_of(s.begin(), s.end(), is_digit); }

// Accepts "0" but not "01" or an empty text. A value beyond 64 bits, such as 18446744073709551616,
// is refused rather than wrapped.
std::optional<std::uint64_t> parse_number(std::string_view s) {
    if (!all_digits(s) || (s.size() > 1 && s[0] == '0')) return std::nullopt;
    std::uint64_t v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc{} || p != s.data() + s.size()) return std::nullopt;
    return v;
}

// Splits dot-separated identifiers; each must be non-empty and of [0-9A-Za-z-].
std::optional<std::vector<std::string>> parse_identifiers(std::string_view s, bool numeric_without_zeros) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (true) {
        std::size_t dot = s.find('.', start);
        std::string_view id = s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        // Also refuses an empty list and a stray dot, so "1.0.0-", "1.0.0+" and "1.0.0-beta." are
        // not versions.
        if (id.empty() || !std::all_of(id.begin(), id.end(), is_ident_char)) return std::nullopt;
        if (numeric_without_zeros && all_digits(id) && id.size() > 1 && id[0] == '0') return std::nullopt;
        out.emplace_back(id);
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    return out;
}

std::strong_ordering compare_identifier(const std::string& a, const std::string& b) {
    // Numeric identifiers stay text, so their length is not limited by an integer type: "9" is
    // below "10" because it is shorter, and at equal length byte order is numeric order.
    bool an = all_digits(a), bn = all_digits(b);
    if (an && bn) {
        // Numeric identifiers have no leading zeros, so a longer one is the larger.
        if (a.size() != b.size()) return a.size() <=> b.size();
        return a.compare(b) <=> 0;
    }
    if (an != bn) return an ? std::strong_ordering::less : std::strong_ordering::greater;
    return a.compare(b) <=> 0;
}

std::strong_ordering compare_lists(const std::vector<std::string>& a, const std::vector<std::string>& b) {
    for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) {
        if (auto c = compare_identifier(a[i], b[i]); c != 0) return c;
    }
    return a.size() <=> b.size();
}

}  // namespace

std::optional<SemVer> parse_semver(std::string_view text) {
    SemVer v;
    std::string_view core = text;
    // The "+" is searched first because build metadata may contain "-": in "1.0.0+a-b" the dash
    // must not start a pre-release.
    std::size_t plus = core.find('+');
    if (plus != std::string_view::npos) {
        auto build = parse_identifiers(core.substr(plus + 1), false);
        if (!build) return std::nullopt;
        v.build = std::move(*build);
        core = core.substr(0, plus);
    }
    // Only the first dash separates; later ones belong to the identifiers, so "1.0.0-x-y" has the
    // single identifier "x-y".
    std::size_t dash = core.find('-');
    if (dash != std::string_view::npos) {
        auto pre = parse_identifiers(core.substr(dash + 1), true);
        if (!pre) return std::nullopt;
        v.pre = std::move(*pre);
        core = core.substr(0, dash);
    }
    std::size_t d1 = core.find('.');
    if (d1 == std::string_view::npos) return std::nullopt;
    std::size_t d2 = core.find('.', d1 + 1);
    if (d2 == std::string_view::npos || core.find('.', d2 + 1) != std::string_view::npos) return std::nullopt;
    auto major = parse_number(core.substr(0, d1));
    auto minor = parse_number(core.substr(d1 + 1, d2 - d1 - 1));
    auto patch = parse_number(core.substr(d2 + 1));
    if (!major || !minor || !patch) return std::nullopt;
    v.major = *major;
    v.minor = *minor;
    v.patch = *patch;
    return v;
}

std::strong_ordering precedence(const SemVer& a, const SemVer& b) {
    if (auto c = a.major <=> b.major; c != 0) return c;
    if (auto c = a.minor <=> b.minor; c != 0) return c;
    if (auto c = a.patch <=> b.patch; c != 0) return c;
    if (a.pre.empty() != b.pre.empty())
        return a.pre.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
    return compare_lists(a.pre, b.pre);
}

std::strong_ordering compare(const SemVer& a, const SemVer& b) {
    if (auto c = precedence(a, b); c != 0) return c;
    // The number of identifiers decides before their content, so "+z" sorts below "+a.b".
    if (a.build.size() != b.build.size()) return a.build.size() <=> b.build.size();
    for (std::size_t i = 0; i < a.build.size(); ++i) {
        // Plain byte order even for digits, unlike in the pre-release: "10" sorts below "9".
        // Leading zeros are allowed here, so "01" and "1" remain different.
        if (auto c = a.build[i].compare(b.build[i]) <=> 0; c != 0) return c;
    }
    return std::strong_ordering::equal;
}

}  // namespace korvalen::updater
