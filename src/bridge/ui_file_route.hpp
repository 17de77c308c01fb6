// The UI server's file route, GET /asset/<percent-encoded absolute path>: the answer for a file
// the access rules let through. Only regular files are served, opened without blocking (a named
// pipe cannot hold the open up) and without following a last symlink; an empty file is answered
// at once. Range is looked at only here, after the access rules: its ranges are merged, a single
// range is answered as 206, several disjoint ones get the whole file (200), so an answer is never
// larger than the file; a range past the end is 416.
#pragma once

#include "http/server.hpp"

#include <filesystem>
#include <string>

namespace korvalen::bridge {

// The answer for `file` (already resolved and inside the scope) to a request with the Range
// header `range` (nullptr: none). Its body is the open file (`fd`, `offset`, `length`), which the
// server closes; 404 when it is no regular file.
http::Response file_answer(const std::filesystem::path& file, const std::string* range);

}  // namespace korvalen::bridge
