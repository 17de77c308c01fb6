#include "util/atomic_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string>

namespace korvalen::util {

std::optional<AtomicWriteError> write_file_atomically(const std::filesystem::path& path, std::string_view data,
                                                      mode_t mode) {
    static std::atomic<unsigned> counter{0};
    const auto dir = path.parent_path().empty() ? std::filesystem::path(".") : path.parent_path();
    const auto tmp =
        dir / ("." + path.filename().string() + ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
    if (fd < 0) return AtomicWriteError{AtomicWriteError::Stage::Create, tmp, errno};

    auto fail = [&](AtomicWriteError::Stage stage, int err) {
        if (fd >= 0) ::close(fd);
        ::unlink(tmp.c_str());
        return AtomicWriteError{stage, tmp, err};
    };
    std::size_t done = 0;
    while (done < data.size()) {
        ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return fail(AtomicWriteError::Stage::Write, n < 0 ? errno : EIO);
        done += static_cast<std::size_t>(n);
    }
    if (::fsync(fd) != 0) return fail(AtomicWriteError::Stage::Write, errno);
    const int closed = ::close(fd);
    fd = -1;
    if (closed != 0) return fail(AtomicWriteError::Stage::Write, errno);
    if (::rename(tmp.c_str(), path.c_str()) != 0) return fail(AtomicWriteError::Stage::Rename, errno);

    // Make the rename itself durable; a failure here loses nothing that is already written.
    if (int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
        (void)::fsync(dfd);
        ::close(dfd);
    }
    return std::nullopt;
}

}  // namespace korvalen::util
