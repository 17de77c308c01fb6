/*
 * Reads text lines from a gzip file as a stream, going on after damaged places where it can.
 * `open` must succeed before `next`, which draws decoded chunks from `fill`; that in turn feeds
 * the decoder through `refill_input` and uses `resync` to find the next member after damage.
 * Counters and flags record what was lost, and a line cut by damage is dropped rather than joined
 * to later text.
 */
#include "combatlog/post_process/gz_lines.hpp"

#include <zlib.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>

namespace korvalen::combatlog {

namespace {
constexpr std::size_t kInBuf = 32 * 1024;
constexpr std::size_t kOutChunk = 64 * 1024;
}  // namespace

// `init` is set once the decoder is set up, so the destructor never calls inflateEnd on a stream
// that was not.
struct GzLineReader::Impl {
    z_stream s{};
    bool init = false;
    ~Impl() {
        if (init) inflateEnd(&s);
    }
};

GzLineReader::GzLineReader() : z_(std::make_unique<Impl>()) {}

GzLineReader::~GzLineReader() {
    if (file_) std::fclose(file_);
}

core::Result<void> GzLineReader::open(const std::filesystem::path& path) {
    // Non-blocking, so that a FIFO or device put where a slice belongs cannot hold the open (and
    // the command or analysis waiting on it) for good; only a regular file is read.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return core::Error{errno == ENOENT ? core::Errc::NotFound : core::Errc::Io, std::strerror(errno)};
    struct stat st {};
    // The check runs on the opened descriptor, not on the path, so it holds for the very file that
    // is read afterwards.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return core::Error{core::Errc::Invalid, "not a regular file"};
    }
    // The flag was needed for the open alone; the reads that follow should block as usual. A
    // failure here is ignored.
    if (const int fl = ::fcntl(fd, F_GETFL); fl >= 0) (void)::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
    file_ = ::fdopen(fd, "rb");
    if (!file_) {
        // Saved first, because close may overwrite errno. Once fdopen has succeeded, the
        // descriptor belongs to `file_` and the destructor closes both.
        const int why = errno;
        ::close(fd);
        return core::Error{core::Errc::Io, std::strerror(why)};
    }
    // 15 + 32: gzip or zlib header, detected automatically.
    if (inflateInit2(&z_->s, 15 + 32) != Z_OK)
        return core::Error{core::Errc::Internal, "cannot initialise the gzip decoder"};
    z_->init = true;
    in_.resize(kInBuf);
    return {};
}

// Overwrites the input buffer, so it may run only when the decoder has used up its input. A read
// error ends the input like a normal end but also sets `truncated_`, which keeps `next` from
// returning an unfinished last line.
bool GzLineReader::refill_input() {
    if (eof_in_) return false;
    std::size_t n = std::fread(in_.data(), 1, in_.size(), file_);
    if (n == 0) {
        eof_in_ = true;
        if (std::ferror(file_)) truncated_ = true;
        return false;
    }
    z_->s.next_in = reinterpret_cast<Bytef*>(in_.data());
    z_->s.avail_in = static_cast<uInt>(n);
    return true;
}

bool GzLineReader::resync() {
    // Look for the next gzip member header (1f 8b 08) after the damage.
    inflateReset(&z_->s);
    in_stream_ = false;
    if (z_->s.avail_in > 0) {  // skip the byte where the damaged member was
        ++z_->s.next_in;
        --z_->s.avail_in;
    }
    for (;;) {
        Bytef* p = z_->s.next_in;
        std::size_t n = z_->s.avail_in;
        for (std::size_t i = 0; i + 2 < n; ++i) {
            if (p[i] == 0x1f && p[i + 1] == 0x8b && p[i + 2] == 0x08) {
                z_->s.next_in = p + i;
                z_->s.avail_in = static_cast<uInt>(n - i);
                return true;
            }
        }
        // Keep the last two bytes: a header may straddle the refill.
        std::size_t keep = n >= 2 ? 2 : n;
        char tail[2];
        // The bytes go through a local copy because `p` points into the buffer they are moved to
        // the front of. If they are 1f 8b and the next read starts with 08, the header is found at
        // index 0 of the joined data.
        std::memcpy(tail, p + (n - keep), keep);
        if (eof_in_) return false;
        std::memcpy(in_.data(), tail, keep);
        std::size_t got = std::fread(in_.data() + keep, 1, in_.size() - keep, file_);
        if (got == 0) {
            eof_in_ = true;
            return false;
        }
        z_->s.next_in = reinterpret_cast<Bytef*>(in_.data());
        z_->s.avail_in = static_cast<uInt>(got + keep);
    }
}

// Replaces `buf_` with the next decoded bytes. True means at least one byte is there; steps that
// decode nothing go round the loop again.
bool GzLineReader::fill() {
    buf_.resize(kOutChunk);
    pos_ = 0;
    for (;;) {
        if (dead_) break;
        if (z_->s.avail_in == 0 && !refill_input()) {
            if (in_stream_) truncated_ = true;
            break;
        }
        // Applies only after a first complete member, since the first one may carry a zlib header,
        // which does not begin with 0x1f.
        if (!in_stream_ && member_done_ && z_->s.next_in[0] != 0x1f) {
            // Bytes after a complete member that start no new member: damage.
            ++damaged_;
            line_.clear();
            if (!resync()) dead_ = true;
            continue;
        }
        in_stream_ = true;
        z_->s.next_out = reinterpret_cast<Bytef*>(buf_.data());
        z_->s.avail_out = static_cast<uInt>(buf_.size());
        int rc = inflate(&z_->s, Z_NO_FLUSH);
        std::size_t produced = buf_.size() - z_->s.avail_out;
        // A file may hold several members in a row. The reset readies the decoder for the next one
        // and leaves the unread input in place.
        if (rc == Z_STREAM_END) {
            in_stream_ = false;
            member_done_ = true;
            inflateReset(&z_->s);
        } else if (rc != Z_OK && rc != Z_BUF_ERROR) {
            // Corrupt data: keep the complete lines decoded before it, drop the line it cut.
            ++damaged_;
            std::size_t keep = 0;
            // From "a\nb\nc" the first four bytes stay and "c" is dropped. With no line end in the
            // chunk, the part carried over in `line_` belongs to the cut line too and is cleared
            // below.
            for (std::size_t i = produced; i > 0; --i)
                if (buf_[i - 1] == '\n') {
                    keep = i;
                    break;
                }
            if (keep == 0) line_.clear();
            produced = keep;
            if (!resync()) dead_ = true;
        }
        if (produced > 0) {
            buf_.resize(produced);
            bytes_out_ += produced;
            return true;
        }
    }
    buf_.clear();
    return false;
}

// The returned view points into `buf_` or `held_` and is good only until the next call. A line
// lying whole within one chunk is not copied; one that crosses chunks is gathered in `line_` and
// then moved to `held_`.
bool GzLineReader::next(std::string_view& line) {
    for (;;) {
        if (pos_ >= buf_.size()) {
            if (done_ || !fill()) {
                done_ = true;
                // A last line without a line end counts only when the stream ended cleanly.
                if (!line_.empty() && !skip_line_ && !truncated_ && !dead_) {
                    held_ = std::move(line_);
                    line_.clear();
                    line = held_;
                    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
                    return true;
                }
                line_.clear();
                return false;
            }
        }
        const char* start = buf_.data() + pos_;
        std::size_t avail = buf_.size() - pos_;
        const void* nl = std::memchr(start, '\n', avail);
        if (!nl) {
            if (!skip_line_) {
                // An overlong line is counted once, here, and its remaining pieces are passed over
                // until the next line end clears `skip_line_`.
                if (line_.size() + avail > kMaxLine) {
                    ++overlong_;
                    skip_line_ = true;
                    line_.clear();
                } else {
                    line_.append(start, avail);
                }
            }
            pos_ = buf_.size();
            continue;
        }
        std::size_t len = static_cast<std::size_t>(static_cast<const char*>(nl) - start);
        pos_ += len + 1;
        if (skip_line_) {
            skip_line_ = false;
            continue;
        }
        if (line_.empty()) {
            line = std::string_view(start, len);
        } else {
            if (line_.size() + len > kMaxLine) {
                ++overlong_;
                line_.clear();
                continue;
            }
            line_.append(start, len);
            held_ = std::move(line_);
            line_.clear();
            line = held_;
        }
        // Done after the pieces are joined, so a "\r\n" split between two chunks is handled as
        // well.
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        return true;
    }
}

std::string_view trim_end_unicode(std::string_view s) {
    // Captures `s` by reference, so each test sees the text as shortened so far. "x", a no-break
    // space and a blank lose the blank first, then the two-byte space, leaving "x".
    auto ends = [&](std::string_view suf) { return s.size() >= suf.size() && s.substr(s.size() - suf.size()) == suf; };
    for (;;) {
        if (s.empty()) return s;
        unsigned char c = static_cast<unsigned char>(s.back());
        if (c == ' ' || (c >= 0x09 && c <= 0x0D)) {
            s.remove_suffix(1);
            continue;
        }
        if (c < 0x80) return s;
        // Multi-byte white space: U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F,
        // U+205F, U+3000.
        if (ends("\xC2\x85") || ends("\xC2\xA0")) {
            s.remove_suffix(2);
            continue;
        }
        if (ends("\xE1\x9A\x80") || ends("\xE2\x80\xA8") || ends("\xE2\x80\xA9") || ends("\xE2\x80\xAF") ||
            ends("\xE2\x81\x9F") || ends("\xE3\x80\x80")) {
            s.remove_suffix(3);
            continue;
        }
        // The range U+2000..U+200A is encoded as E2 80 80 to E2 80 8A, so the last byte decides.
        // Any other multi-byte character ends the trimming and stays whole.
        if (s.size() >= 3 && static_cast<unsigned char>(s[s.size() - 3]) == 0xE2 &&
            static_cast<unsigned char>(s[s.size() - 2]) == 0x80 && c >= 0x80 && c <= 0x8A) {
            s.remove_suffix(3);
            continue;
        }
        return s;
    }
}

}  // namespace korvalen::combatlog
