// Combat-log slices: the lines of one fight, written gzip-compressed into a private temporary
// folder while the fight lasts, then handed over as a file.
//
//   auto folder = SliceFolder::open_default(&err);
//   auto created = ClogSlice::create(folder, 75'600'000);       // korvalen-clog-75600000.gz
//   std::unique_ptr<ClogSlice> slice = std::move(*created);     // after checking `created`
//   slice->write_line(line);
//   ClogSlice::Finished done = slice->finish();                 // path, damaged
//
// File format: one gzip member (RFC 1952) with the header 1F 8B 08 00 00000000 00 FF, one deflate
// stream at level 6, then CRC-32 and length (little-endian). The text is UTF-8 lines, each ended
// by one line feed, with the line feeds, carriage returns and spaces at the end of each log line
// removed.
//
// Safety: the folder is private (mode 0700, owned by this user, never a symbolic link); files are
// created with O_EXCL and O_NOFOLLOW (mode 0600), so a name that exists is never overwritten or
// followed: a slice whose name is taken gets "-2", "-3", ... before ".gz". A failed write marks
// the slice damaged (and it stays damaged); nothing is written after the failure.
#pragma once

#include "core/error.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvalen::combatlog {

class SliceFolder {
public:
    // Opens `dir`, creating it with mode 0700. Fails (nothing, `error` set) when it is not a
    // directory of this user that others cannot reach. Slice files older than `stale_after` are
    // removed: no recording of this run can claim them.
    static std::shared_ptr<SliceFolder> open(const std::filesystem::path& dir, std::string* error,
                                             std::chrono::hours stale_after = std::chrono::hours(1));
    // <temporary folder>/korvalen-clog-<uid>, or a fresh private folder when that one is unsafe.
    static std::shared_ptr<SliceFolder> open_default(std::string* error);
    ~SliceFolder();
    SliceFolder(const SliceFolder&) = delete;
    SliceFolder& operator=(const SliceFolder&) = delete;

    const std::filesystem::path& path() const { return path_; }
    int fd() const { return fd_; }

private:
    SliceFolder(std::filesystem::path path, int fd) : path_(std::move(path)), fd_(fd) {}
    std::filesystem::path path_;
    int fd_ = -1;
};

class ClogSlice {
public:
    struct Finished {
        std::filesystem::path path;
        bool damaged = false;
    };

    // Creates the slice file for a fight whose opening line has `ts_ms`. Fails (logged as a
    // WARN "combat-log save: cannot create …") with Io when the file cannot be created, Busy
    // when every name of that time is taken, Internal when the compressor does not start.
    static core::Result<std::unique_ptr<ClogSlice>> create(std::shared_ptr<SliceFolder> folder, std::uint64_t ts_ms);
    // Completes and closes the file if `finish` was not called (its path is then dropped).
    ~ClogSlice();
    ClogSlice(const ClogSlice&) = delete;
    ClogSlice& operator=(const ClogSlice&) = delete;

    // Appends the line's bytes and one line feed.
    void write_line(std::string_view line);
    // Completes the gzip stream, flushes and closes the file.
    Finished finish();

    const std::filesystem::path& path() const { return path_; }
    bool damaged() const { return damaged_; }
    const std::shared_ptr<SliceFolder>& folder() const { return folder_; }

private:
    ClogSlice() = default;
    void deflate_some(int flush);
    void write_out(const unsigned char* data, std::size_t n);
    void fail(int err);
    void close_file();

    std::shared_ptr<SliceFolder> folder_;
    std::filesystem::path path_;
    int fd_ = -1;
    struct Z;
    std::unique_ptr<Z> z_;
    std::vector<unsigned char> out_;  // 8 192-byte block for the file
    std::uint32_t crc_ = 0;
    std::uint64_t length_ = 0;
    bool damaged_ = false;
    bool finished_ = false;
};

// Reads a whole gzip file into text (tests and tools); nothing when it is not complete gzip.
std::optional<std::string> read_gzip_file(const std::filesystem::path& path);

}  // namespace korvalen::combatlog
