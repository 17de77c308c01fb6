// A folder that takes only a few more bytes, for tests of what happens when a disk fills up.
//
//   FullFolder full(4096);           // 4 KB of room left
//   if (!full.ready()) GTEST_SKIP() << full.error();
//   record_into(full.path());        // writes beyond that fail with ENOSPC
//
// The folder is a small tmpfs, filled up to `room`, mounted in a mount namespace of the calling
// thread's own (as root directly, otherwise inside a user namespace of its own, which needs a
// process that has no other thread yet): nothing outside the test sees the mount and it goes
// with the process. Threads and processes started by the calling thread afterwards see it too,
// so make it before starting anything that writes there.
#pragma once

#include "support/temp_dir.hpp"

#include <sched.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

namespace korvalen::test {

class FullFolder {
public:
    explicit FullFolder(std::uint64_t room) : dir_("korvalen-full") {
        path_ = dir_.path() / "disk";
        std::filesystem::create_directories(path_);
        if (!own_mount_namespace()) return;
        if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount("korvalen-full", path_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=8m,nr_inodes=64,mode=0700") !=
                0) {
            error_ = std::string("cannot mount a tmpfs: ") + std::strerror(errno);
            return;
        }
        mounted_ = true;
        fill_to(room);
    }
    ~FullFolder() {
        if (mounted_) ::umount2(path_.c_str(), MNT_DETACH);
    }
    FullFolder(const FullFolder&) = delete;
    FullFolder& operator=(const FullFolder&) = delete;

    bool ready() const { return mounted_; }
    const std::string& error() const { return error_; }
    const std::filesystem::path& path() const { return path_; }
    // Fills it completely: no byte, file or folder more fits.
    void fill_up() {
        if (!mounted_) return;
        fill_to(0);
        for (int i = 0; i < 1000; ++i) {
            std::ofstream f(path_ / ("inode-" + std::to_string(i)));
            if (!f) break;
        }
    }

private:
    bool own_mount_namespace() {
        if (::unshare(CLONE_NEWNS) == 0) return true;
        // Not root: a user namespace of our own, with our ids mapped to themselves.
        const uid_t uid = ::geteuid();
        const gid_t gid = ::getegid();
        if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) {
            error_ = std::string("no mount namespace of our own: ") + std::strerror(errno);
            return false;
        }
        std::ofstream("/proc/self/setgroups") << "deny";
        std::ofstream("/proc/self/uid_map") << uid << " " << uid << " 1";
        std::ofstream("/proc/self/gid_map") << gid << " " << gid << " 1";
        return true;
    }
    void fill_to(std::uint64_t room) {
        struct statvfs v {};
        if (::statvfs(path_.c_str(), &v) != 0) return;
        const std::uint64_t free = static_cast<std::uint64_t>(v.f_bavail) * v.f_frsize;
        if (free <= room) return;
        std::ofstream f(path_ / ("filler-" + std::to_string(fills_++)), std::ios::binary);
        const std::string block(4096, 'f');
        for (std::uint64_t n = 0; n + room < free && f; n += block.size()) f.write(block.data(), block.size());
    }

    TempDir dir_;
    std::filesystem::path path_;
    bool mounted_ = false;
    std::string error_;
    int fills_ = 0;
};

}  // namespace korvalen::test
