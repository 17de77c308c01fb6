// Reading the small text files of /proc and /sys: at most a few kilobytes, no error text (a
// file that vanished or cannot be read simply has no content to offer).
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

namespace korvalen::platform::gpu {

// The file's first `limit` bytes; none when it cannot be opened or read.
std::optional<std::string> read_small_file(const std::filesystem::path& file, std::size_t limit = 64 * 1024);

}  // namespace korvalen::platform::gpu
