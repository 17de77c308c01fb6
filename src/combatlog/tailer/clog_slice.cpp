/*
 * Streams text lines through zlib into a gzip file inside a private folder. SliceFolder checks the
 * directory and holds its descriptor; ClogSlice creates its file relative to that and shares
 * ownership, so the descriptor outlives the slice. write_line updates checksum and length,
 * deflate_some gathers compressed bytes in out_, and write_out passes full blocks to the file.
 * finish comes last, as it adds the trailer and releases the compressor. The first failure sets
 * damaged_, which turns later writes into no-ops.
 */
#include "combatlog/tailer/clog_slice.hpp"

#include "util/log.hpp"
#include "util/text.hpp"

#include <zlib.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>
#include <fstream>

namespace korvalen::combatlog {
namespace {

auto& lg() {
    static auto l = log::get("korvalen::combatlog::tailer");
    return l;
}

constexpr std::size_t kBlock = 8192;
constexpr unsigned char kHeader[10] = {0x1F, 0x8B, 0x08, 0x00, 0, 0, 0, 0, 0x00, 0xFF};

bool is_slice_name(const std::string& n) {
    return n.rfind("korvalen-clog-", 0) == 0 && n.size() > 3 && n.compare(n.size() - 3, 3, ".gz") == 0;
}

}  // namespace

// ready is set only after deflateInit2 succeeds, so the destructor never ends a stream that was
// not started.
struct ClogSlice::Z {
    z_stream s{};
    bool ready = false;
    ~Z() {
        if (ready) deflateEnd(&s);
    }
};

std::shared_ptr<SliceFolder> SliceFolder::open(const std::filesystem::path& dir, std::string* error,
                                               std::chrono::hours stale_after) {
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
        if (error) *error = "cannot create " + dir.string() + ": " + util::errno_text(errno);
        return nullptr;
    }
    // The checks below use this descriptor and not the path, so they apply to the very directory
    // in which create makes its files, even if the path is renamed meanwhile.
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        if (error) *error = "cannot open " + dir.string() + ": " + util::errno_text(errno);
        return nullptr;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) {
        ::close(fd);
        if (error) *error = dir.string() + " is not a folder of this user";
        return nullptr;
    }
    // An existing folder with mode 0755 has 055 in the group and other bits; it is narrowed to
    // 0700, not refused.
    if ((st.st_mode & 077) != 0 && ::fchmod(fd, 0700) != 0) {
        ::close(fd);
        if (error) *error = dir.string() + " cannot be made private: " + util::errno_text(errno);
        return nullptr;
    }
    auto folder = std::shared_ptr<SliceFolder>(new SliceFolder(dir, fd));
    // Slice files of an earlier run: nothing can claim them any more.
    std::error_code ec;
    auto now = std::filesystem::file_time_type::clock::now();
    for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
        std::error_code e2;
        if (!e.is_regular_file(e2) || !is_slice_name(e.path().filename().string())) continue;
        auto t = e.last_write_time(e2);
        if (!e2 && now - t > stale_after) std::filesystem::remove(e.path(), e2);
    }
    return folder;
}

std::shared_ptr<SliceFolder> SliceFolder::open_default(std::string* error) {
    std::error_code ec;
    std::filesystem::path tmp = std::filesystem::temp_directory_path(ec);
    if (ec) tmp = "/tmp";
    std::string err;
    auto f = open(tmp / ("korvalen-clog-" + std::to_string(::geteuid())), &err);
    if (f) return f;
    lg()->warn("combat-log save: {} — using a fresh private folder", err);
    std::string templ = (tmp / "korvalen-clog-XXXXXX").string();
    // mkdtemp replaces the X's in templ in place, so open below gets the real name and accepts the
    // folder as already existing.
    if (!::mkdtemp(templ.data())) {
        if (error) *error = "cannot create a private folder in " + tmp.string() + ": " + util::errno_text(errno);
        return nullptr;
    }
    return open(templ, error);
}

SliceFolder::~SliceFolder() {
    if (fd_ >= 0) ::close(fd_);
}

core::Result<std::unique_ptr<ClogSlice>> ClogSlice::create(std::shared_ptr<SliceFolder> folder, std::uint64_t ts_ms) {
    std::unique_ptr<ClogSlice> slice(new ClogSlice());
    std::string base = "korvalen-clog-" + std::to_string(ts_ms);
    int fd = -1;
    std::string name;
    // For 75600000 the names tried are korvalen-clog-75600000.gz, then the same with -2 up to
    // -1000. Only a taken name leads to another try, so Busy means that all 1000 exist.
    for (int k = 1; k <= 1000 && fd < 0; ++k) {
        name = k == 1 ? base + ".gz" : base + "-" + std::to_string(k) + ".gz";
        fd = ::openat(folder->fd(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0 && errno != EEXIST) break;
    }
    slice->path_ = folder->path() / name;
    if (fd < 0) {
        const int e = errno;
        std::string text = util::errno_text(e);
        lg()->warn("combat-log save: cannot create {}: {}", slice->path_.string(), text);
        return core::Error{e == EEXIST ? core::Errc::Busy : core::Errc::Io, text};
    }
    slice->fd_ = fd;
    slice->folder_ = std::move(folder);
    slice->z_ = std::make_unique<Z>();
    // Negative window bits ask zlib for raw deflate without a wrapper, because this class writes
    // the gzip header and trailer itself.
    if (deflateInit2(&slice->z_->s, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
        lg()->warn("combat-log save: cannot create {}: compressor failed to start", slice->path_.string());
        ::close(fd);
        ::unlinkat(slice->folder_->fd(), name.c_str(), 0);
        return core::Error{core::Errc::Internal, "compressor failed to start"};
    }
    slice->z_->ready = true;
    slice->crc_ = static_cast<std::uint32_t>(crc32(0L, Z_NULL, 0));
    slice->out_.reserve(kBlock);
    // The header waits in out_ like compressed data, so a full first block holds 10 header bytes
    // and 8182 compressed ones.
    slice->out_.assign(kHeader, kHeader + sizeof kHeader);
    return slice;
}

ClogSlice::~ClogSlice() {
    if (!finished_) finish();
}

void ClogSlice::fail(int err) {
    if (!damaged_)
        lg()->warn("combat-log save: writing {} failed: {} — the slice is marked damaged", path_.string(),
                   util::errno_text(err));
    damaged_ = true;
}

// write may take only part of the data: if 5000 of 8192 bytes go out, the loop goes on with the
// remaining 3192.
void ClogSlice::write_out(const unsigned char* data, std::size_t n) {
    while (n > 0 && !damaged_) {
        ssize_t w = ::write(fd_, data, n);
        if (w < 0) {
            if (errno == EINTR) continue;
            fail(errno);
            return;
        }
        data += w;
        n -= static_cast<std::size_t>(w);
    }
}

void ClogSlice::deflate_some(int flush) {
    z_stream& s = z_->s;
    unsigned char chunk[kBlock];
    // A full chunk may mean that zlib holds more output, so the loop runs until a call leaves
    // room. Z_BUF_ERROR only says that nothing was left to do and is not treated as a failure.
    do {
        s.next_out = chunk;
        s.avail_out = sizeof chunk;
        int rc = deflate(&s, flush);
        if (rc == Z_STREAM_ERROR) {
            fail(EIO);
            return;
        }
        std::size_t have = sizeof chunk - s.avail_out;
        // Collect compressed bytes into whole blocks before they reach the file.
        std::size_t off = 0;
        while (off < have) {
            // out_ is below kBlock here, so take is at least 1. With 8000 bytes held and 500 new
            // ones, 192 complete the block and 308 start the next.
            std::size_t take = std::min(have - off, kBlock - out_.size());
            out_.insert(out_.end(), chunk + off, chunk + off + take);
            off += take;
            if (out_.size() == kBlock) {
                write_out(out_.data(), out_.size());
                out_.clear();
            }
        }
    } while (s.avail_out == 0 || (flush == Z_FINISH && s.avail_in != 0));
}

void ClogSlice::write_line(std::string_view line) {
    // After finish z_ is null, so this test also keeps feed from touching it.
    if (finished_ || damaged_) return;
    static const unsigned char nl = '\n';
    auto feed = [&](const unsigned char* p, std::size_t n) {
        // Checksum and length cover the uncompressed bytes, line feed included, as the gzip
        // trailer requires.
        crc_ = static_cast<std::uint32_t>(crc32(crc_, p, static_cast<uInt>(n)));
        length_ += n;
        z_->s.next_in = const_cast<unsigned char*>(p);
        z_->s.avail_in = static_cast<uInt>(n);
        deflate_some(Z_NO_FLUSH);
    };
    feed(reinterpret_cast<const unsigned char*>(line.data()), line.size());
    feed(&nl, 1);
}

ClogSlice::Finished ClogSlice::finish() {
    if (finished_) return {path_, damaged_};
    finished_ = true;
    if (!damaged_) {
        z_->s.next_in = nullptr;
        z_->s.avail_in = 0;
        deflate_some(Z_FINISH);
        unsigned char trailer[8];
        // The gzip length field is modulo 2^32: 4294967301 bytes are stored as 5.
        std::uint32_t len = static_cast<std::uint32_t>(length_);
        for (int i = 0; i < 4; ++i) {
            trailer[i] = static_cast<unsigned char>(crc_ >> (8 * i));
            trailer[4 + i] = static_cast<unsigned char>(len >> (8 * i));
        }
        out_.insert(out_.end(), trailer, trailer + 8);
        write_out(out_.data(), out_.size());
        out_.clear();
    }
    // Closed before the result is built, since a failing close can still set damaged_.
    close_file();
    z_.reset();
    return {path_, damaged_};
}

void ClogSlice::close_file() {
    if (fd_ < 0) return;
    if (::close(fd_) != 0 && errno != EINTR) fail(errno);
    fd_ = -1;
}

std::optional<std::string> read_gzip_file(const std::filesystem::path& path) {
    gzFile f = gzopen(path.c_str(), "rb");
    if (!f) return std::nullopt;
    std::string out;
    char buf[65536];
    int n;
    while ((n = gzread(f, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
    int err = 0;
    gzerror(f, &err);
    // gzread does not return an error for a file cut off mid-stream; gzerror then gives
    // Z_BUF_ERROR, so both are tested.
    bool ok = n == 0 && err == Z_OK;
    gzclose(f);
    if (!ok) return std::nullopt;
    return out;
}

}  // namespace korvalen::combatlog
