// Semantic versions (Semantic Versioning 2.0.0): parsing and precedence.
//
// A version is MAJOR.MINOR.PATCH with an optional pre-release ("-beta.1") and optional build
// metadata ("+build.5"); numbers have no leading zeros. Precedence orders major, minor and patch
// numerically, then a version without pre-release above the same version with one, then the
// pre-release identifiers one by one (numeric ones numerically and below alphanumeric ones,
// alphanumeric ones by their bytes, a shorter list below a longer one with the same start).
// Build metadata does not take part in precedence; `compare` uses it only as a last, fixed
// tie-break (by its bytes) so that two different versions never compare equal.
//
//   auto v = updater::parse_semver("0.2.0-beta.1");   // v->pre == {"beta", "1"}
//   updater::compare(*v, *updater::parse_semver("0.2.0")) < 0
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvalen::updater {

struct SemVer {
    std::uint64_t major = 0;
    std::uint64_t minor = 0;
    std::uint64_t patch = 0;
    std::vector<std::string> pre;    // pre-release identifiers, empty for a release
    std::vector<std::string> build;  // build metadata identifiers
};

// parse_semver: the version of `text`, or nothing when it is not a semantic version.
std::optional<SemVer> parse_semver(std::string_view text);

// precedence: the order of Semantic Versioning 2.0.0 (build metadata ignored).
std::strong_ordering precedence(const SemVer& a, const SemVer& b);

// compare: precedence, then build metadata as a last tie-break; equal only when all parts are.
std::strong_ordering compare(const SemVer& a, const SemVer& b);

}  // namespace korvalen::updater
