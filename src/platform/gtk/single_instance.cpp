/*
 * Makes the first start the primary through a non-blocking flock and lets later starts reach it
 * over a Unix socket. acquire() tries the runtime lock, then the lock in the data folder, then
 * opens the socket. A later start runs hand_over(), whose word the primary's listener thread
 * checks in handle(), answers and passes on as on_show. The locks last only while the Guard's
 * descriptors are open, so the caller must keep the Guard for the whole run.
 */
#include "platform/gtk/single_instance.hpp"

#include <pthread.h>

#include "core/data_files.hpp"
#include "util/log.hpp"
#include "util/thread.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace korvalen::platform {

namespace fs = std::filesystem;

namespace {

constexpr log::ModuleLogger<"korvalen::single_instance"> lg;

// Sent without its terminating zero: the array has 6 bytes, so sizeof kShow - 1 puts 5 on the
// wire.
constexpr char kShow[] = "show\n";

bool make_address(const fs::path& sock, sockaddr_un& addr) {
    std::memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    const std::string s = sock.string();
    // sun_path is a fixed array, 108 bytes on Linux, and the zero needs a place too: 107
    // characters fit, 108 are refused.
    if (s.size() >= sizeof addr.sun_path) return false;
    std::memcpy(addr.sun_path, s.c_str(), s.size() + 1);
    return true;
}

// Owns the descriptors it is given, where -1 stands for none, and closes them at the end.
class Guard final : public SingleInstance {
public:
    Guard(Role role, int lock_fd, int listen_fd, std::function<void()> on_show)
        : role_(role), lock_fd_(lock_fd), listen_fd_(listen_fd), on_show_(std::move(on_show)) {
        // Secondary and unavailable guards have no socket and so no thread, and neither has a
        // primary whose socket could not be opened.
        if (listen_fd_ >= 0) {
            // Without the pipe the listener still notices stop_, only later, when its poll times
            // out after at most a second.
            if (::pipe2(wake_, O_CLOEXEC) != 0) wake_[0] = wake_[1] = -1;
            listener_ = util::start_thread("single-instance", [this] { listen_loop(); });
        }
    }
    ~Guard() override {
        if (listener_.joinable()) {
            // Set before the wake-up byte, so that the woken thread finds it true.
            stop_ = true;
            if (wake_[1] >= 0) (void)::write(wake_[1], "x", 1);
            listener_.join();
        }
        // Only after the join, as the listener uses these descriptors until it ends. Closing the
        // lock descriptors releases the locks.
        for (int fd : {listen_fd_, wake_[0], wake_[1], lock_fd_, data_lock_fd_}) {
            if (fd >= 0) ::close(fd);
        }
    }
    Role role() const override { return role_; }
    void keep_data_lock(int fd) { data_lock_fd_ = fd; }

private:
    void listen_loop() {
        while (!stop_) {
            pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
            // A timeout or an error leads back to the test of stop_. Without a pipe only the first
            // entry is polled.
            if (::poll(fds, wake_[0] >= 0 ? 2 : 1, 1000) <= 0) continue;
            if (stop_) break;
            if (!(fds[0].revents & POLLIN)) continue;
            int c = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) continue;
            handle(c);
            ::close(c);
        }
    }

    // Reads at most a few bytes within a second; acts only on exactly "show\n" from our own user.
    void handle(int c) {
        // The kernel recorded these credentials when the peer connected; they are not something
        // the peer sends.
        ucred cred{};
        socklen_t len = sizeof cred;
        if (::getsockopt(c, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != ::getuid()) {
            lg()->warn("second-start hand-over from another user ignored");
            return;
        }
        char buf[16] = {};
        std::size_t got = 0;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
        // A stream may deliver the word in pieces: "sh" and then "ow\n" bring got to 2 and then 5.
        // The deadline keeps a silent peer from blocking the listener for long.
        while (got < sizeof kShow - 1 && std::chrono::steady_clock::now() < deadline) {
            pollfd p{c, POLLIN, 0};
            if (::poll(&p, 1, 200) <= 0) continue;
            ssize_t n = ::read(c, buf + got, sizeof kShow - 1 - got);
            if (n <= 0) break;
            got += static_cast<std::size_t>(n);
        }
        // The answer goes out before on_show_ runs, so the later start does not wait for that
        // work.
        if (got == sizeof kShow - 1 && std::memcmp(buf, kShow, got) == 0) {
            (void)::send(c, "ok\n", 3, MSG_NOSIGNAL);
            if (on_show_) on_show_();
        }
    }

    Role role_;
    int lock_fd_;
    int listen_fd_;
    int wake_[2] = {-1, -1};
    int data_lock_fd_ = -1;
    std::function<void()> on_show_;
    // Written by the destroying thread and read by the listener, hence atomic.
    std::atomic<bool> stop_{false};
    std::thread listener_;
};

// Tries at least once, even with a timeout of 0, then again after pauses of 100 ms. The deadline
// is tested only between tries, so waiting for an answer can run past it.
bool hand_over(const fs::path& sock, int timeout_ms) {
    sockaddr_un addr;
    if (!make_address(sock, addr)) return false;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    do {
        int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
            bool ok = ::send(fd, kShow, sizeof kShow - 1, MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof kShow - 1);
            char ack[4] = {};
            pollfd p{fd, POLLIN, 0};
            // A connection can succeed before the primary has accepted it, so only the three bytes
            // of the answer count as a hand-over.
            ok = ok && ::poll(&p, 1, 2000) > 0 && ::read(fd, ack, 3) == 3;
            ::close(fd);
            if (ok) return true;
        } else if (fd >= 0) {
            ::close(fd);
        }
        // The running instance may still be starting: its socket appears shortly.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    } while (std::chrono::steady_clock::now() < deadline);
    return false;
}

}  // namespace

fs::path runtime_dir(const fs::path& fallback) {
    const char* xdg = std::getenv("XDG_RUNTIME_DIR");
    // An empty variable counts as unset.
    if (xdg && *xdg && fs::path(xdg).is_absolute()) return xdg;
    return fallback;
}

namespace {

// The lock in the data folder: its descriptor, -2 when another process holds it, -1 when it
// cannot be made (then the runtime lock alone decides).
int lock_data_dir(const fs::path& data_dir) {
    if (data_dir.empty()) return -1;
    std::error_code ec;
    fs::create_directories(data_dir, ec);
    // O_CLOEXEC keeps a child program from inheriting the descriptor, which would hold the lock
    // after this process ends. O_NOFOLLOW refuses a symbolic link in the file's place.
    int fd = ::open((data_dir / core::kInstanceLockFile).c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        lg()->warn("single instance: cannot open the lock in the data folder: {}", std::strerror(errno));
        return -1;
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        return -2;
    }
    return fd;
}

}  // namespace

std::unique_ptr<SingleInstance> SingleInstance::acquire(const fs::path& runtime_dir, std::function<void()> on_show,
                                                        int handover_timeout_ms, const fs::path& data_dir) {
    const fs::path dir = runtime_dir / "korvalen";
    std::error_code ec;
    fs::create_directories(dir, ec);
    struct stat st {};
    // lstat looks at the entry itself, so a symbolic link does not pass as a folder. A failed
    // create_directories shows up here as well, which is why ec is not read.
    if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid()) {
        lg()->warn("single instance: {} is not a folder of ours; running without the guard", dir.string());
        return std::make_unique<Guard>(Role::Unavailable, -1, -1, nullptr);
    }
    ::chmod(dir.c_str(), 0700);
    int lock_fd = ::open((dir / core::kInstanceLockFile).c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (lock_fd < 0) {
        lg()->warn("single instance: cannot open the lock file: {}", std::strerror(errno));
        return std::make_unique<Guard>(Role::Unavailable, -1, -1, nullptr);
    }
    const fs::path sock = dir / "instance.sock";
    if (::flock(lock_fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(lock_fd);
        // Without an answer the role is still Secondary, since the lock shows that another process
        // is there.
        if (!hand_over(sock, handover_timeout_ms)) {
            lg()->warn("single instance: the running instance did not answer");
        }
        return std::make_unique<Guard>(Role::Secondary, -1, -1, nullptr);
    }
    // Starts with different runtime folders take different runtime locks but may share their data;
    // this second lock catches that. No hand-over follows, as the other instance's socket is not
    // in this runtime folder. A result of -1 lets the start go on.
    const int data_fd = lock_data_dir(data_dir);
    if (data_fd == -2) {
        ::close(lock_fd);
        lg()->warn("single instance: another Korvalen is running on the data folder {}", data_dir.string());
        return std::make_unique<Guard>(Role::Secondary, -1, -1, nullptr);
    }
    sockaddr_un addr;
    int listen_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ::unlink(sock.c_str());  // a socket left by a crashed run; we hold the lock, so it is stale
    // Failing here costs only the hand-over: the role stays Primary with the locks held, and later
    // starts get no answer.
    if (listen_fd < 0 || !make_address(sock, addr) ||
        ::bind(listen_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_fd, 4) != 0) {
        lg()->warn("single instance: cannot listen on {}: {}", sock.string(), std::strerror(errno));
        if (listen_fd >= 0) ::close(listen_fd);
        listen_fd = -1;
    }
    auto guard = std::make_unique<Guard>(Role::Primary, lock_fd, listen_fd, std::move(on_show));
    guard->keep_data_lock(data_fd);
    return guard;
}

}  // namespace korvalen::platform
