/*
 * Builds and recognises the on-disk layout category/date/group/file under a library root, and
 * guards a clip's part file with a file lock. The folder names that library_subfolder produces are
 * the ones in_own_layout later checks for, so both sides must change together. The path checks
 * work on path text alone and never look at the disk, so symbolic links are not resolved.
 */
#include "library/storage/layout.hpp"

#include "util/utf8.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <vector>

#include "library/db/sqlite.hpp"

namespace korvalen::library {

namespace fs = std::filesystem;

std::string_view category_folder(std::string_view ct) {
    if (ct == "raid") return "Raid";
    if (ct == "mythic_plus") return "Mythic+";
    if (ct == "arena") return "Arena";
    if (ct == "battleground") return "Battleground";
    if (ct == "manual") return "Manual";
    if (ct == "clip") return "Clips";
    return "Other";
}

// Uses the local time zone, so one instant can land in different date folders on machines in
// different zones. A time that cannot be converted, or a year beyond four digits, keeps
// "unknown-date".
std::string library_subfolder(std::string_view content_type, std::int64_t epoch_ms) {
    // Floor division: -1 ms is the last millisecond of 1969-12-31 UTC.
    std::int64_t secs = epoch_ms / 1000;
    if (epoch_ms % 1000 < 0) --secs;
    std::string date = "unknown-date";
    // Beyond ±200,000 years no calendar conversion is attempted.
    constexpr std::int64_t kLimit = 200000LL * 366 * 86400;
    if (secs > -kLimit && secs < kLimit) {
        std::time_t t = static_cast<std::time_t>(secs);
        std::tm tm{};
        if (localtime_r(&t, &tm) && tm.tm_year + 1900 >= -9999 && tm.tm_year + 1900 <= 9999) {
            char buf[32];
            if (std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm) > 0) date = buf;
        }
    }
    std::string out(category_folder(content_type));
    out += '/';
    out += date;
    return out;
}

// Each non-ASCII byte of an invalid name becomes its own '?', so the result suits comparison and
// display but may no longer open the file.
std::string file_name_text(const fs::path& p) {
    std::string name = p.filename().string();
    if (util::valid_utf8(name)) return name;
    std::string out;
    for (unsigned char c : name) out += c < 0x80 ? static_cast<char>(c) : '?';
    return out;
}

// Cuts at the first dot, so "recording_5.mp4" and "recording_5.mic.m4a" share the key
// "recording_5".
std::string group_key(std::string_view name) {
    auto dot = name.find('.');
    return std::string(dot == std::string_view::npos ? name : name.substr(0, dot));
}

bool is_recording_file_name(std::string_view name) { return name.rfind("recording_", 0) == 0; }

bool is_inside(const fs::path& root, const fs::path& p) {
    std::error_code ec;
    fs::path r = fs::absolute(root, ec).lexically_normal();
    if (ec) return false;
    fs::path q = fs::absolute(p, ec).lexically_normal();
    if (ec) return false;
    auto rel = q.lexically_relative(r);
    if (rel.empty() || rel == ".") return false;
    // Compares a whole path component, so a folder called "..old" still counts as inside; the root
    // itself was refused above.
    return *rel.begin() != "..";
}

namespace {

// Must list every name category_folder can return, or files stored under the omitted one fail
// in_own_layout.
bool is_category_folder(const std::string& name) {
    for (std::string_view c : {"Raid", "Mythic+", "Arena", "Battleground", "Manual", "Clips", "Other"})
        if (name == c) return true;
    return false;
}

bool is_date_folder(const std::string& name) {
    if (name == "unknown-date") return true;
    if (name.size() < 10) return false;
    // [-]YYYY...-MM-DD: digits with two dashes before the last five characters.
    const std::size_t n = name.size();
    if (name[n - 3] != '-' || name[n - 6] != '-') return false;
    for (std::size_t i = 0; i < n; ++i) {
        if (i == n - 3 || i == n - 6 || (i == 0 && name[0] == '-')) continue;
        if (name[i] < '0' || name[i] > '9') return false;
    }
    return true;
}

}  // namespace

// Accepts, for example, Raid/2024-03-09/recording_5/recording_5.mp4: exactly four parts, with the
// third equal to the file's group key.
bool in_own_layout(const fs::path& root, const fs::path& file) {
    if (!is_inside(root, file)) return false;
    std::error_code ec;
    const fs::path rel =
        fs::absolute(file, ec).lexically_normal().lexically_relative(fs::absolute(root, ec).lexically_normal());
    std::vector<std::string> parts;
    for (const auto& part : rel) parts.push_back(file_name_text(part));
    if (parts.size() != 4) return false;
    const std::string& name = parts[3];
    return is_category_folder(parts[0]) && is_date_folder(parts[1]) && is_recording_file_name(name) &&
           parts[2] == group_key(name);
}

bool is_clip_file(const fs::path& root, const fs::path& file) {
    if (!in_own_layout(root, file)) return false;
    std::error_code ec;
    const fs::path rel =
        fs::absolute(file, ec).lexically_normal().lexically_relative(fs::absolute(root, ec).lexically_normal());
    return file_name_text(*rel.begin()) == category_folder("clip") &&
           group_key(file_name_text(file)).find("_clip_") != std::string::npos;
}

}  // namespace korvalen::library

namespace korvalen::library {

bool is_side_track_of(std::string_view stem, std::string_view file_name) {
    constexpr std::string_view kExt = ".m4a";
    // With the stem "recording_5" at least 17 characters are needed, so "recording_5.m4a" (15)
    // fails and "recording_5.mic.m4a" (19) passes.
    if (stem.empty() || file_name.size() < stem.size() + 1 + 1 + kExt.size()) return false;
    if (file_name.substr(0, stem.size()) != stem || file_name[stem.size()] != '.') return false;
    if (file_name.substr(file_name.size() - kExt.size()) != kExt) return false;
    return file_name.size() - kExt.size() > stem.size() + 1;  // a label between the two dots
}

ClipCutHold::ClipCutHold(const std::filesystem::path& part_file) {
    // No O_TRUNC, because the file may belong to another holder until the lock is won. O_CLOEXEC
    // keeps an executed child from inheriting the descriptor and prolonging the lock.
    const int fd = ::open(part_file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) {
        why_ = std::strerror(errno);
        return;
    }
    // Does not wait: a lock held elsewhere fails at once and its reason goes into why_.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        // Read errno before close, which may overwrite it.
        why_ = std::strerror(errno);
        ::close(fd);
        return;
    }
    // Set only once the lock is held, so the destructor closes nothing after a failed attempt.
    fd_ = fd;
}

ClipCutHold::~ClipCutHold() {
    if (fd_ >= 0) ::close(fd_);  // releases the lock
}

}  // namespace korvalen::library
