// Storage accounting, orphan sweep, size cap, deletion of one recording's files, the start-up
// housekeeping and the folder-sort migration. Nothing here reports errors: unreadable folders,
// entries and failed deletions are passed over.
//
// Safety rules of everything that deletes or moves on its own (sweep, size cap, migration):
//   - only inside the recordings folder; symbolic links are never followed nor deleted;
//   - the sweep deletes only files in the library's own layout (layout.hpp), and never a group
//     whose folder still holds its video: a video without a row — a raid's, an arena's, a
//     manual recording's or a clip's alike — is a recording whose row was lost (a library kept
//     aside or deleted, another library's recordings folder, a copy back from a backup), not
//     litter. Beside a library that is new or has no rows it deletes nothing but abandoned cuts;
//   - an abandoned cut (a clip's "<stem>.part.mp4" that no cut holds, layout.hpp) is the only
//     file that goes whatever the rows say, with its folder when that is left empty;
//   - the size cap deletes only finished, non-permanent rows whose video lies in the folder, and
//     nothing beside a read-only library (its rows could not follow the files).
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "library/db/library_db.hpp"

namespace korvalen::library {

// Appends every regular file below `folder` (any depth) to `out`. Symbolic links (to files or
// folders) are neither followed nor listed.
void walk_files(const std::filesystem::path& folder, std::vector<std::filesystem::path>& out);

// Group key -> total bytes of the recording files with that key (a clip still being cut,
// "<stem>.part.mp4", is left out).
std::map<std::string, std::uint64_t> recording_group_sizes(const std::filesystem::path& recordings_dir);
std::uint64_t storage_used_bytes(const std::filesystem::path& recordings_dir);

// Deletes abandoned clip cuts, and the files of groups that no row names and whose folder lacks
// their video (a deleted recording's thumbnail and slice). Returns the number deleted. With
// `row_file_paths` empty only abandoned cuts are deleted.
std::size_t sweep_orphan_files(const std::filesystem::path& recordings_dir,
                               const std::vector<std::string>& row_file_paths);

// Deletes the oldest finished, non-permanent recordings (files and rows) until the used total
// is within cap_gb × 1,000,000,000 bytes. A cap of 0 does nothing. The caller holds the lock.
// Returns the number of recordings removed.
std::size_t run_storage_cleanup(LibraryDb& db, const std::filesystem::path& recordings_dir, std::uint32_t cap_gb);

// Deletes a recording's video, its ".clog.gz" slice and its ".m4a" side tracks, then its own
// folder when that is empty. The thumbnail stays (the next sweep takes it).
void delete_recording_files(const std::string& video_path);

// The program's start-up housekeeping, under the library lock: crash recovery (every unfinished
// row -> aborted with ended_at = started_at), orphan sweep (only abandoned cuts for a new or empty
// library), size cap. `folder_refused` is why the recordings folder may not be cleaned (a
// hand-edited recordings_dir naming the home folder, "/", the data folder: the caller's check);
// when it is set, only the crash recovery runs and the skip is logged. Beside a read-only library
// neither the recovery nor the cap runs (both would write rows).
void startup_housekeeping(LibraryDb& db, const std::filesystem::path& recordings_dir, std::uint32_t cap_gb,
                          std::string_view folder_refused = {});

// Moves recordings not yet in a folder of their own into <category>/<date>/<stem>/ below the
// recordings folder and updates their rows. Takes the lock itself (list, then each update).
// Returns the number of recordings moved; none beside a read-only library.
std::size_t folder_sort_migration(SharedLibrary& lib, const std::filesystem::path& recordings_dir);

}  // namespace korvalen::library
