// Small text helpers shared by every layer: ASCII trimming and lower-casing, the text of an
// errno value, and the bracketed folder list that log lines show.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace korvalen::util {

// `s` without leading and trailing ASCII white space (space, \t, \r, \n, \f, \v). Other
// characters, including non-ASCII spaces, are kept.
std::string_view trim(std::string_view s);
// The same as a string of its own.
std::string trimmed(std::string_view s);

// `s` with A-Z turned into a-z; every other byte (UTF-8 included) unchanged, whatever the locale.
std::string ascii_lower(std::string_view s);

// "No such file or directory (os error 2)": the system's text for `err` and its number.
std::string errno_text(int err);

// ["/a/b", "C:\\Logs"]: each folder in double quotes, with backslashes and quotes escaped,
// separated by ", ".
std::string folder_list_text(const std::vector<std::filesystem::path>& folders);

}  // namespace korvalen::util
