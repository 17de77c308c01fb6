// Readable names for the rows of parameterised suites, for INSTANTIATE_TEST_SUITE_P's name
// generator. ctest lists every row by its name; names made from what a row checks stay the same
// from run to run (so --rerun-failed and ctest's cost data find them) and say what failed.
//
//   INSTANTIATE_TEST_SUITE_P(Cases, Suite, ::testing::Values(...),
//       [](const auto& info) { return korvalen::test::param_name(info.param.kind, info.param.line); });
#pragma once

#include <string>
#include <string_view>
#include <type_traits>

namespace korvalen::test {

// `text` with every run of characters outside [A-Za-z0-9] turned into one '_', and no '_' at
// either end ("enc-3133-pull-1.log" -> "enc_3133_pull_1_log").
inline std::string name_part(std::string_view text) {
    std::string out;
    bool gap = false;
    for (char c : text) {
        bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        if (!keep) {
            gap = !out.empty();
            continue;
        }
        if (gap) out += '_';
        gap = false;
        out += c;
    }
    return out;
}

// The stem of a real log's file name as a name part ("raid/x/enc-3133-pull-1.log.gz" ->
// "enc_3133_pull_1").
inline std::string log_name(std::string_view path) {
    auto slash = path.find_last_of('/');
    if (slash != std::string_view::npos) path.remove_prefix(slash + 1);
    for (std::string_view ext : {".gz", ".log", ".txt", ".clog"})
        if (path.size() > ext.size() && path.ends_with(ext)) path.remove_suffix(ext.size());
    return name_part(path);
}

// Parts joined by '_', each made a name part; numbers are written in decimal.
template <class... Parts>
std::string param_name(const Parts&... parts) {
    std::string out;
    auto add = [&](const auto& p) {
        std::string s;
        if constexpr (std::is_arithmetic_v<std::decay_t<decltype(p)>>)
            s = std::to_string(p);
        else
            s = name_part(std::string_view(p));
        if (s.empty()) return;
        if (!out.empty()) out += '_';
        out += s;
    };
    (add(parts), ...);
    return out;
}

}  // namespace korvalen::test
