/*
 * Starts a child process, collects what it writes to standard output and standard error, and
 * reports how it ended; the captured text can then be cut down to its last lines for error
 * messages. run_program blocks its caller without a time limit and keeps no state between calls.
 * After a failed start only spawn_error is set, and the other result fields keep their defaults.
 */
#include "media/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

extern char** environ;

namespace korvalen::clip {

namespace {

// Owns one descriptor and closes it at scope exit, which covers the early returns of run_program.
// reset sets -1 so that the destructor does not close the same number again.
struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) close(fd);
    }
    void reset() {
        if (fd >= 0) close(fd);
        fd = -1;
    }
};

// Replaces bytes that are not part of valid UTF-8 with U+FFFD.
std::string utf8_lossy(const std::string& s) {
    std::string out;
    out.reserve(s.size());
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    std::size_t i = 0, n = s.size();
    while (i < n) {
        unsigned char c = p[i];
        // The lead byte gives the sequence length; 0 marks a byte that cannot start one. C0 and C1
        // are refused below because they would only encode ASCII in overlong form.
        int len = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
        bool ok = len > 0 && i + len <= n && !(len == 2 && c < 0xC2);
        for (int k = 1; ok && k < len; ++k) ok = (p[i + k] & 0xC0) == 0x80;
        if (ok) {
            out.append(s, i, len);
            i += len;
        } else {
            // Skipping a single byte lets decoding resume at once: E4 followed by "n" gives
            // U+FFFD, then "n".
            out += "\xEF\xBF\xBD";
            ++i;
        }
    }
    return out;
}

}  // namespace

std::string ProcessResult::status_text() const {
    if (!exited) return "signal: " + std::to_string(exit_code);
    return "exit code: " + std::to_string(exit_code);
}

std::vector<std::string> last_lines(const std::string& text, std::size_t n) {
    std::vector<std::string> lines;
    const std::string t = utf8_lossy(text);
    std::size_t start = 0;
    while (start < t.size()) {
        std::size_t nl = t.find('\n', start);
        std::string line = t.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines.push_back(std::move(line));
        if (nl == std::string::npos) break;
        start = nl + 1;
    }
    // With n = 1, "a\nb\n" is split into "a" and "b", and "b" stays.
    if (lines.size() > n) lines.erase(lines.begin(), lines.end() - static_cast<std::ptrdiff_t>(n));
    return lines;
}

ProcessResult run_program(const std::string& program, const std::vector<std::string>& args) {
    ProcessResult res;
    int out_pipe[2], err_pipe[2];
    // Close-on-exec keeps the original pipe ends out of the started program; the copies made on 1
    // and 2 do not carry the flag.
    if (pipe2(out_pipe, O_CLOEXEC) != 0) {
        res.spawn_error = errno;
        return res;
    }
    Fd out_r{out_pipe[0]}, out_w{out_pipe[1]};
    if (pipe2(err_pipe, O_CLOEXEC) != 0) {
        res.spawn_error = errno;
        return res;
    }
    Fd err_r{err_pipe[0]}, err_w{err_pipe[1]};

    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, out_w.fd, 1);
    posix_spawn_file_actions_adddup2(&fa, err_w.fd, 2);
    pid_t pid = 0;
    int rc = posix_spawnp(&pid, program.c_str(), &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) {
        // posix_spawnp returns the error number instead of setting errno.
        res.spawn_error = rc;
        return res;
    }
    // While the parent held a write end, the pipe would never report end of file and the read loop
    // would not finish.
    out_w.reset();
    err_w.reset();

    // Read both pipes until both are closed, so neither can fill up and stall the child.
    pollfd fds[2] = {{out_r.fd, POLLIN, 0}, {err_r.fd, POLLIN, 0}};
    std::string* sinks[2] = {&res.out, &res.err};
    int open_fds = 2;
    char buf[65536];
    while (open_fds > 0) {
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            ssize_t n = read(fds[i].fd, buf, sizeof buf);
            if (n > 0) {
                sinks[i]->append(buf, static_cast<std::size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                // poll ignores negative descriptors, so a finished pipe drops out while the other
                // is still read. An interrupted read keeps its pipe for the next round.
                fds[i].fd = -1;
                --open_fds;
            }
        }
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status)) {
        res.exited = true;
        res.exit_code = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        res.exit_code = WTERMSIG(status);
    }
    return res;
}

}  // namespace korvalen::clip
