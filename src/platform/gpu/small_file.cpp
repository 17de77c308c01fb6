#include "platform/gpu/small_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace korvalen::platform::gpu {

std::optional<std::string> read_small_file(const std::filesystem::path& file, std::size_t limit) {
    // Plain read(2): proc and sysfs files report a size of 0 or 4096 whatever they hold, so the
    // content is read until the end or the limit.
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) return std::nullopt;
    std::string text;
    char buf[4096];
    while (text.size() < limit) {
        const ssize_t n = ::read(fd, buf, std::min(sizeof buf, limit - text.size()));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            ::close(fd);
            return std::nullopt;
        }
        if (n == 0) break;
        text.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return text;
}

}  // namespace korvalen::platform::gpu
