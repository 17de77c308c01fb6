// A raw HTTP client for the MJPEG stream: sends one request with chosen headers, reads the head,
// undoes the chunked transfer coding and splits the multipart body into JPEG images.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace korvalen::test {}

// Helpers of one area; the shared helpers (korvalen::test) are reached through it as well.
namespace korvalen::recorder::test {

using namespace korvalen::test;

class MjpegClient {
public:
    // `complete`: false leaves the request head unfinished (a slow client).
    MjpegClient(std::uint16_t port, const std::string& target, const std::vector<std::string>& headers,
                bool default_host = true, bool complete = true) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            ::close(fd_);
            fd_ = -1;
            return;
        }
        std::string req = "GET " + target + " HTTP/1.1\r\n";
        if (default_host) req += "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
        for (const auto& h : headers) req += h + "\r\n";
        if (complete) req += "\r\n";
        (void)!::send(fd_, req.data(), req.size(), MSG_NOSIGNAL);
    }
    ~MjpegClient() { close(); }
    void close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    // Closes the connection at once with a reset, as a crashed client would.
    void abort() {
        if (fd_ < 0) return;
        linger l{1, 0};
        setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
        close();
    }
    bool connected() const { return fd_ >= 0; }
    void send_raw(const std::string& s) {
        if (fd_ >= 0) (void)!::send(fd_, s.data(), s.size(), MSG_NOSIGNAL);
    }
    // Whether the server closes the connection within `timeout` (what it sends is dropped).
    bool wait_closed(std::chrono::milliseconds timeout) {
        const auto end = std::chrono::steady_clock::now() + timeout;
        while (fd_ >= 0 && std::chrono::steady_clock::now() < end) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0) continue;
            char buf[4096];
            if (::recv(fd_, buf, sizeof buf, 0) <= 0) return true;
        }
        return false;
    }

    // Reads the status line and headers; the status code (0 on failure).
    int read_head(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        while (raw_.find("\r\n\r\n") == std::string::npos)
            if (!fill(timeout)) return 0;
        const auto end = raw_.find("\r\n\r\n");
        head_ = raw_.substr(0, end + 4);
        raw_.erase(0, end + 4);
        return std::atoi(head_.c_str() + 9);
    }
    const std::string& head() const { return head_; }
    bool head_has(const std::string& s) const { return head_.find(s) != std::string::npos; }

    // The next JPEG image of the stream, or none on time-out / end.
    std::optional<std::string> next_image(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        for (;;) {
            const auto hdr_end = body_.find("\r\n\r\n");
            if (hdr_end != std::string::npos) {
                const auto cl = body_.find("Content-Length: ");
                if (body_.rfind("--frame\r\nContent-Type: image/jpeg\r\nContent-Length: ", 0) != 0) {
                    bad_ = true;
                    return std::nullopt;
                }
                const std::size_t len = std::strtoul(body_.c_str() + cl + 16, nullptr, 10);
                if (body_.size() >= hdr_end + 4 + len + 2) {
                    std::string img = body_.substr(hdr_end + 4, len);
                    if (body_.compare(hdr_end + 4 + len, 2, "\r\n") != 0) bad_ = true;
                    body_.erase(0, hdr_end + 4 + len + 2);
                    return img;
                }
            }
            if (!dechunk(timeout)) return std::nullopt;
        }
    }
    bool malformed() const { return bad_; }

private:
    bool fill(std::chrono::milliseconds timeout) {
        pollfd p{fd_, POLLIN, 0};
        if (fd_ < 0 || ::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return false;
        char buf[65536];
        const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
        if (n <= 0) return false;
        raw_.append(buf, static_cast<std::size_t>(n));
        return true;
    }
    // Moves one chunk from raw_ to body_.
    bool dechunk(std::chrono::milliseconds timeout) {
        for (;;) {
            const auto eol = raw_.find("\r\n");
            if (eol != std::string::npos) {
                const std::size_t size = std::strtoul(raw_.c_str(), nullptr, 16);
                if (size == 0) return false;  // last chunk
                if (raw_.size() >= eol + 2 + size + 2) {
                    body_.append(raw_, eol + 2, size);
                    raw_.erase(0, eol + 2 + size + 2);
                    return true;
                }
            }
            if (!fill(timeout)) return false;
        }
    }

    int fd_ = -1;
    std::string raw_, head_, body_;
    bool bad_ = false;
};

}  // namespace korvalen::recorder::test
