/*
 * Opens a resolved path and describes its bytes as a descriptor, an offset and a length; no
 * content is read here. A Range header then narrows the offset and length or turns the answer into
 * a 416.
 */
#include "bridge/ui_file_route.hpp"

#include "bridge/assets.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

namespace korvalen::bridge {

http::Response file_answer(const std::filesystem::path& file, const std::string* range) {
    http::Response r;
    // Without blocking: a named pipe must not hold the open up; only regular files are served.
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    struct stat st {};
    // The type is read from the open descriptor, not the path, so it belongs to the very file that
    // would be sent.
    if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        if (fd >= 0) ::close(fd);
        r.status = 404;
        return r;
    }
    const auto size = static_cast<std::uint64_t>(st.st_size);
    r.headers.emplace_back("Accept-Ranges", "bytes");
    r.headers.emplace_back("Cache-Control", "no-cache");
    r.headers.emplace_back("Content-Type", std::string(content_type_for(file.filename().string())));
    r.fd = fd;
    r.offset = 0;
    r.length = size;
    // An empty file has no byte a range could name.
    if (!range || size == 0) return r;
    http::RangeAnswer ranged = http::answer_range(*range, size);
    switch (ranged.kind) {
        case http::RangeAnswer::Kind::Whole:
            break;
        case http::RangeAnswer::Kind::Unsatisfiable:
            ::close(fd);
            // The descriptor is closed already; -1 keeps the response from carrying it on.
            r.fd = -1;
            r.length = 0;
            r.status = 416;
            r.headers.emplace_back("Content-Range", fmt::format("bytes */{}", size));
            break;
        case http::RangeAnswer::Kind::Partial:
            r.status = 206;
            r.offset = ranged.first;
            // `last` is inclusive: 0 to 499 is 500 bytes.
            r.length = ranged.last - ranged.first + 1;
            r.headers.emplace_back("Content-Range", fmt::format("bytes {}-{}/{}", ranged.first, ranged.last, size));
            break;
    }
    return r;
}

}  // namespace korvalen::bridge
