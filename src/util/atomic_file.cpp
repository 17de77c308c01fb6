/*
 * Writes a file through a temporary beside it and sweeps up the temporaries that killed processes
 * left behind. The two halves are tied together by the name pattern alone, so a change to how the
 * writer builds names must be repeated in the sweep. The sweep does not test whether the process
 * in a name still lives, which is why it must run before the first save of the same path.
 */
#include "util/atomic_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string>
#include <string_view>
#include <vector>

namespace korvalen::util {

std::optional<AtomicWriteError> write_file_atomically(const std::filesystem::path& path, std::string_view data,
                                                      mode_t mode) {
    // The process id separates processes and this counter separates threads and repeated saves
    // within one. The first save of `/a/b.json` by process 812 uses `/a/.b.json.tmp-812-0`.
    static std::atomic<unsigned> counter{0};
    const auto dir = path.parent_path().empty() ? std::filesystem::path(".") : path.parent_path();
    const auto tmp =
        dir / ("." + path.filename().string() + ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
    // Nothing is unlinked here: with O_EXCL a file already under that name belongs to someone
    // else.
    if (fd < 0) return AtomicWriteError{AtomicWriteError::Stage::Create, tmp, errno};

    // Takes the error as a value, because close and unlink may overwrite errno.
    auto fail = [&](AtomicWriteError::Stage stage, int err) {
        if (fd >= 0) ::close(fd);
        ::unlink(tmp.c_str());
        return AtomicWriteError{stage, tmp, err};
    };
    std::size_t done = 0;
    while (done < data.size()) {
        ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR) continue;
        // A write that returns zero sets no errno, so EIO stands in for it.
        if (n <= 0) return fail(AtomicWriteError::Stage::Write, n < 0 ? errno : EIO);
        done += static_cast<std::size_t>(n);
    }
    // Must come before the rename, or a crash could leave the final name on incomplete data.
    if (::fsync(fd) != 0) return fail(AtomicWriteError::Stage::Write, errno);
    const int closed = ::close(fd);
    // Keeps `fail` from closing the descriptor twice; its number may already belong to another
    // thread's file.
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

namespace {

bool all_digits(std::string_view s) {
    return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
}

}  // namespace

std::size_t remove_stale_temporaries(const std::filesystem::path& path) {
    namespace fs = std::filesystem;
    const auto dir = path.parent_path().empty() ? fs::path(".") : path.parent_path();
    const std::string prefix = "." + path.filename().string() + ".tmp-";
    std::size_t removed = 0;
    std::error_code ec;
    fs::directory_iterator it(dir, ec), end;
    if (ec) return 0;
    // Collected first and removed afterwards, so that the folder does not change under the
    // iterator.
    std::vector<fs::path> stale;
    for (; it != end; it.increment(ec)) {
        if (ec) break;
        const std::string name = it->path().filename().string();
        if (!name.starts_with(prefix)) continue;
        const std::string_view rest = std::string_view(name).substr(prefix.size());
        const auto dash = rest.find('-');
        // `812-0` splits into 812 and 0 and passes; `812-0-1` fails because the part after the
        // first dash is not all digits.
        if (dash == std::string_view::npos || !all_digits(rest.substr(0, dash)) || !all_digits(rest.substr(dash + 1)))
            continue;
        std::error_code sec;
        if (fs::is_regular_file(it->symlink_status(sec)) && !sec) stale.push_back(it->path());
    }
    for (const auto& p : stale) {
        std::error_code rec;
        if (fs::remove(p, rec) && !rec) ++removed;
    }
    return removed;
}

}  // namespace korvalen::util
