// Side files of a recording (audio tracks "<stem>.<label>.m4a" and the thumbnail
// "<video>.thumb.jpg"), backed up to the cloud recording after its video was uploaded.
//
// SidecarBackups owns the background threads that do it: spawn() returns at once, the
// destructor (or wait_idle) waits for running backups; each backup ends on its own within its
// requests' time limits, and stop() makes it end after the file in progress.
//
//   cloud::SidecarBackups backups;                   // owned by the application state
//   backups.spawn(record_id, video, token);          // called by the upload flows
#pragma once

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <list>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace korvalen::cloud {

struct SidecarEntry {
    std::string name;  // track name, unique within the list
    std::filesystem::path path;
};

// Audio side files of `video`, in folder-listing order; never fails (problems give fewer entries).
std::vector<SidecarEntry> list_sidecars(const std::filesystem::path& video);
// "image/jpeg", "image/png" or "audio/mp4" by the extension (ASCII case ignored).
const char* sidecar_content_type(const std::filesystem::path& path);
// The audio side files, then the thumbnail as "thumbnail" when it exists.
std::vector<SidecarEntry> backup_list(const std::filesystem::path& video);

struct SidecarReport {
    int attempted = 0;
    int backed_up = 0;
    int skipped_existing = 0;
    int skipped_empty = 0;
    std::vector<std::string> failures;  // "name: text"
};

// Sends every side file (slot, PUT, complete), one after the other; failures are logged and
// reported, never fatal. `stop` ends it after the current file.
SidecarReport backup_sidecars(const std::string& record_id, const std::string& token,
                              const std::filesystem::path& video, const std::atomic<bool>* stop = nullptr);

class SidecarBackups {
public:
    SidecarBackups() = default;
    ~SidecarBackups();
    SidecarBackups(const SidecarBackups&) = delete;
    SidecarBackups& operator=(const SidecarBackups&) = delete;

    void spawn(std::string record_id, std::filesystem::path video, std::string token);
    // Blocks until no backup runs.
    void wait_idle();
    // Asks running backups to end after their current file.
    void stop();
    // Reports of finished backups, oldest first (tests and diagnostics).
    std::vector<SidecarReport> reports() const;

private:
    void reap();
    mutable std::mutex mu_;
    std::condition_variable cv_;
    int running_ = 0;
    std::atomic<bool> stop_{false};
    std::list<std::thread> threads_;
    std::vector<std::thread::id> finished_;
    std::vector<SidecarReport> reports_;
};

}  // namespace korvalen::cloud
