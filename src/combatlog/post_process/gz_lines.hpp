// GzLineReader: reads a gzip-compressed combat-log slice line by line with bounded buffers
// (32 KiB of compressed input, 64 KiB of decompressed text plus the current line).
//
// Line ends ("\n" or "\r\n") are removed. Several gzip members one after the other are read as
// one text. Damage does not end the reading: when the compressed data turns out to be corrupt,
// the line in progress is dropped, the reader looks for the next gzip member in the file and goes
// on from there; a stream that ends early (a slice cut mid-write) gives the complete lines before
// the cut. Both are counted, so the caller can mark its result as incomplete.
#pragma once

#include "core/error.hpp"

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace korvalen::combatlog {

class GzLineReader {
public:
    // Longer lines are dropped (counted in overlong_lines) to keep memory bounded.
    static constexpr std::size_t kMaxLine = 1 << 20;

    GzLineReader();
    ~GzLineReader();
    GzLineReader(const GzLineReader&) = delete;
    GzLineReader& operator=(const GzLineReader&) = delete;

    // Opens the file. NotFound: no such file; Invalid: not a regular file; Io: the system's
    // error text; Internal: the decoder cannot start.
    core::Result<void> open(const std::filesystem::path& path);

    // The next line (valid until the next call), false at the end of the readable data.
    bool next(std::string_view& line);

    // Times corrupt compressed data was met (each costs the line in progress and what lies
    // between the damage and the next readable gzip member).
    std::uint32_t damaged_blocks() const { return damaged_; }
    // True when the data ended before the end of a gzip stream, or a read error stopped it.
    bool truncated() const { return truncated_; }
    std::uint32_t overlong_lines() const { return overlong_; }
    std::uint64_t bytes_out() const { return bytes_out_; }

private:
    bool fill();  // decompresses more text into buf_; false at the end
    bool refill_input();
    bool resync();  // after corrupt data: skip to the next gzip member header

    struct Impl;
    std::unique_ptr<Impl> z_;
    std::FILE* file_ = nullptr;
    std::string in_;   // compressed input buffer
    std::string buf_;  // decompressed text not yet handed out
    std::size_t pos_ = 0;
    std::string line_;  // the start of a line that spans a refill
    std::string held_;  // storage of the line handed out when it spanned a refill
    bool eof_in_ = false;
    bool done_ = false;
    bool dead_ = false;         // corrupt data with no later gzip member: nothing more to read
    bool member_done_ = false;  // at least one gzip member ended
    bool in_stream_ = false;    // inside a gzip member that has not ended yet
    bool skip_line_ = false;    // dropping the rest of an overlong line
    std::uint32_t damaged_ = 0;
    std::uint32_t overlong_ = 0;
    bool truncated_ = false;
    std::uint64_t bytes_out_ = 0;
};

// Removes trailing white space (ASCII and the Unicode space characters) from a line.
std::string_view trim_end_unicode(std::string_view s);

}  // namespace korvalen::combatlog
