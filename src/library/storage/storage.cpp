#include "library/storage/storage.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <set>

#include <fmt/format.h>

#include "library/db/statements.hpp"
#include "library/storage/layout.hpp"
#include "util/log.hpp"

namespace korvalen::library {

namespace fs = std::filesystem;

namespace {

constexpr korvalen::log::ModuleLogger<"korvalen"> lg;

// The debug form of a path: quoted, backslashes doubled.
std::string quoted_path(const fs::path& p) {
    std::string out = "\"";
    for (char c : p.string()) {
        if (c == '\\' || c == '"') out += '\\';
        out += c;
    }
    return out + "\"";
}

// Stem of a file name: without its last extension, unless that "." is the first character.
std::string stem_of(const std::string& name) {
    auto dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0) return name;
    return name.substr(0, dot);
}

enum class Cut { Removed, Held, Failed };

// Removes a clip's temporary file unless a cut still holds it (ClipCutHold): the lock is taken
// before the file goes, so a cut that starts meanwhile is not deleted under its feet.
Cut remove_abandoned_cut(const fs::path& part) {
    const int fd = ::open(part.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) return Cut::Failed;
    Cut result = Cut::Failed;
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        result = errno == EWOULDBLOCK ? Cut::Held : Cut::Failed;
    } else {
        std::error_code ec;
        if (fs::remove(part, ec) && !ec) result = Cut::Removed;
    }
    ::close(fd);
    return result;
}

}  // namespace

void walk_files(const fs::path& folder, std::vector<fs::path>& out) {
    std::error_code ec;
    fs::directory_iterator it(folder, ec), end;
    if (ec) return;
    for (; it != end; it.increment(ec)) {
        if (ec) return;
        std::error_code sec;
        const fs::file_status st = it->symlink_status(sec);
        if (sec || fs::is_symlink(st)) continue;
        if (fs::is_directory(st))
            walk_files(it->path(), out);
        else if (fs::is_regular_file(st))
            out.push_back(it->path());
    }
}

std::map<std::string, std::uint64_t> recording_group_sizes(const fs::path& recordings_dir) {
    std::vector<fs::path> files;
    walk_files(recordings_dir, files);
    std::map<std::string, std::uint64_t> groups;
    for (const auto& f : files) {
        const std::string name = file_name_text(f);
        if (!is_recording_file_name(name)) continue;
        // A clip still being cut (or left by a cut that never finished) is no recording the
        // library shows, so it never counts against the cap.
        if (name.ends_with(kClipPartSuffix)) continue;
        std::error_code ec;
        std::uint64_t n = fs::file_size(f, ec);
        groups[group_key(name)] += ec ? 0 : n;
    }
    return groups;
}

std::uint64_t storage_used_bytes(const fs::path& recordings_dir) {
    std::uint64_t total = 0;
    for (const auto& [key, n] : recording_group_sizes(recordings_dir)) total += n;
    return total;
}

std::size_t sweep_orphan_files(const fs::path& recordings_dir, const std::vector<std::string>& row_file_paths) {
    std::set<std::string> known;
    for (const auto& p : row_file_paths) {
        const fs::path path(p);
        if (path.has_filename()) known.insert(group_key(file_name_text(path)));
    }
    std::vector<fs::path> files;
    walk_files(recordings_dir, files);

    // Candidates: own-layout recording files of unknown groups; a group whose folder still
    // holds its video is kept whole, a clip's as much as any other recording's. Without a row
    // at all the library cannot tell litter from recordings: only abandoned cuts go then.
    std::set<fs::path> folders_with_video;
    std::vector<fs::path> candidates;
    std::vector<fs::path> cuts;
    for (const auto& f : files) {
        if (!in_own_layout(recordings_dir, f)) continue;
        const std::string name = file_name_text(f);
        const std::string key = group_key(name);
        if (name == key + std::string(kClipPartSuffix) && is_clip_file(recordings_dir, f)) {
            cuts.push_back(f);
            continue;
        }
        if (row_file_paths.empty() || known.count(key)) continue;
        if (name == key + ".mp4") folders_with_video.insert(f.parent_path());
        candidates.push_back(f);
    }
    std::size_t deleted = 0;
    std::size_t held = 0;
    for (const auto& f : cuts) {
        switch (remove_abandoned_cut(f)) {
            case Cut::Removed: {
                ++deleted;
                std::error_code ec;
                fs::remove(f.parent_path(), ec);  // the cut's own folder, only when nothing else is in it
                break;
            }
            case Cut::Held:
                ++held;
                break;
            case Cut::Failed:
                break;
        }
    }
    for (const auto& f : candidates) {
        if (folders_with_video.count(f.parent_path())) continue;
        std::error_code ec;
        if (fs::remove(f, ec) && !ec) ++deleted;
    }
    if (held > 0) lg()->info("kept {} clip(s) that are still being cut", held);
    if (deleted > 0) lg()->info("swept {} orphaned recording file(s) from {}", deleted, quoted_path(recordings_dir));
    return deleted;
}

void delete_recording_files(const std::string& video_path) {
    const fs::path video(video_path);
    std::error_code ec;
    fs::remove(video, ec);
    fs::remove(fs::path(video_path + ".clog.gz"), ec);
    if (!video.has_filename() || !video.has_parent_path()) return;
    const std::string stem = stem_of(file_name_text(video));
    const fs::path folder = video.parent_path();
    fs::directory_iterator it(folder, ec), end;
    if (!ec) {
        std::vector<fs::path> tracks;
        for (; it != end; it.increment(ec)) {
            if (ec) break;
            const std::string name = file_name_text(it->path());
            if (is_side_track_of(stem, name)) tracks.push_back(it->path());
        }
        for (const auto& t : tracks) fs::remove(t, ec);
    }
    if (file_name_text(folder).rfind("recording_", 0) == 0) fs::remove(folder, ec);  // only when empty
}

std::size_t run_storage_cleanup(LibraryDb& db, const fs::path& recordings_dir, std::uint32_t cap_gb) {
    if (cap_gb == 0) return 0;
    const std::uint64_t limit = static_cast<std::uint64_t>(cap_gb) * 1000000000ull;
    const auto groups = recording_group_sizes(recordings_dir);
    std::uint64_t used = 0;
    for (const auto& [k, n] : groups) used += n;
    if (used <= limit) return 0;
    // A row that cannot be deleted would be left naming files that are gone.
    if (db.read_only()) {
        lg()->info("storage cleanup skipped: the library is read-only, so no recording can be removed from it");
        return 0;
    }
    auto candidates = list_cleanup_candidates(db);
    if (!candidates) {
        lg()->warn("storage cleanup: cleanup_order failed: {}", candidates.error().message);
        return 0;
    }
    std::size_t removed = 0;
    for (const auto& c : *candidates) {
        if (used <= limit) break;
        if (!c.file_path || c.permanent) continue;
        // A video outside the recordings folder is not the cap's to delete.
        if (!is_inside(recordings_dir, fs::path(*c.file_path))) continue;
        const fs::path video(*c.file_path);
        if (video.has_filename()) {
            auto it = groups.find(group_key(file_name_text(video)));
            if (it != groups.end()) used = used > it->second ? used - it->second : 0;
        }
        delete_recording_files(*c.file_path);
        // Only a row really deleted counts as removed.
        if (delete_recording_row(db, c.id)) ++removed;
    }
    if (removed > 0)
        lg()->info("storage cleanup: removed {} oldest non-permanent recording(s) to stay under {} GB", removed,
                   cap_gb);
    return removed;
}

void startup_housekeeping(LibraryDb& db, const fs::path& recordings_dir, std::uint32_t cap_gb,
                          std::string_view folder_refused) {
    if (db.read_only()) {
        lg()->info("crash recovery and storage cap skipped: the library is read-only");
    } else if (auto recovered = recover_unfinished_recordings(db); !recovered) {
        lg()->warn("crash recovery: listing unfinished failed: {}", recovered.error().message);
    } else if (*recovered > 0) {
        lg()->info("recovered {} interrupted recording(s) as aborted", *recovered);
    }

    if (!folder_refused.empty()) {
        lg()->warn("orphan sweep and storage cap skipped: recordings folder {} refused: {}", recordings_dir.string(),
                   folder_refused);
        return;
    }
    auto rows = count_recordings(db);
    if (db.created_fresh() || !rows || *rows == 0) {
        sweep_orphan_files(recordings_dir, {});
    } else if (auto paths = list_all_file_paths(db)) {
        sweep_orphan_files(recordings_dir, *paths);
    }
    if (!db.read_only()) run_storage_cleanup(db, recordings_dir, cap_gb);
}

std::size_t folder_sort_migration(SharedLibrary& lib, const fs::path& recordings_dir) {
    std::vector<FolderSortRow> rows;
    {
        auto g = lib.lock();
        if (!g) return 0;
        // No row could follow a move.
        if (g->db().read_only()) return 0;
        auto r = list_rows_for_folder_sort(g->db());
        if (r) rows = std::move(*r);
    }
    std::size_t moved = 0;
    for (const auto& row : rows) {
        const fs::path video(row.file_path);
        if (!video.has_filename() || !video.has_parent_path()) continue;
        const std::string name = file_name_text(video);
        const std::string stem = stem_of(name);
        const fs::path parent = video.parent_path();
        if (file_name_text(parent) == stem) continue;  // already in a folder of its own
        // Only recordings inside the recordings folder are moved; a video elsewhere is the
        // user's own arrangement.
        if (!is_inside(recordings_dir, video)) continue;
        const fs::path target = recordings_dir / library_subfolder(row.content_type, row.started_at) / stem;
        std::error_code ec;
        fs::create_directories(target, ec);
        if (ec) continue;

        bool video_moved = false;
        std::vector<std::pair<fs::path, fs::path>> renamed;  // (from, to), to undo a move the row cannot follow
        const std::string prefix = stem + ".";
        std::vector<fs::path> entries;
        fs::directory_iterator it(parent, ec), end;
        if (ec) continue;
        for (; it != end; it.increment(ec)) {
            if (ec) break;
            std::error_code sec;
            if (!it->is_regular_file(sec) || it->is_symlink(sec)) continue;
            if (file_name_text(it->path()).rfind(prefix, 0) == 0) entries.push_back(it->path());
        }
        for (const auto& e : entries) {
            const fs::path dest = target / e.filename();
            if (fs::exists(fs::symlink_status(dest, ec))) continue;  // never replace a file already there
            fs::rename(e, dest, ec);
            if (ec) continue;
            renamed.emplace_back(e, dest);
            if (e.filename() == video.filename()) video_moved = true;
        }
        if (!video_moved) continue;  // the row keeps naming where the video still lies
        std::string not_stored;
        {
            auto g = lib.lock();
            if (!g) {
                not_stored = "the library is closed";
            } else if (auto w = update_file_path(g->db(), row.id, (target / video.filename()).string()); !w) {
                not_stored = w.error().message;
            }
        }
        if (!not_stored.empty()) {
            // The row still names the old place: put the files back there, so that the library
            // and the disk agree and the next start tries again.
            std::size_t back = 0;
            for (const auto& [from, to] : renamed) {
                std::error_code bec;
                fs::rename(to, from, bec);
                if (!bec) ++back;
            }
            lg()->error(
                "folder-sort migration: recording {} not moved: its new path was not stored ({}); {} of {} "
                "file(s) put back",
                row.id, not_stored, back, renamed.size());
            continue;
        }
        ++moved;
    }
    if (moved > 0) lg()->info("folder-sort migration: moved {} recording(s) into per-recording folders", moved);
    return moved;
}

}  // namespace korvalen::library
