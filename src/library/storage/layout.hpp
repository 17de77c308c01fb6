// The recordings folder layout and the file naming every part of the program relies on.
//
//   <recordings folder>/<category>/<date>/<stem>/<files>
//     category  by content type: Raid, Mythic+, Arena, Battleground, Manual, Clips, Other
//     date      local calendar date "%Y-%m-%d", or "unknown-date"
//     stem      "recording_" + local start time "%Y%m%d_%H%M%S" (a clip: source stem + "_clip_" + ms)
//   files of one recording, all beginning with "<stem>.":
//     <stem>.mp4               video
//     <stem>.mp4.clog.gz       combat-log slice
//     <stem>.<label>.m4a       audio side track, one per source
//     <stem>.mp4.thumb.jpg     thumbnail
//     <stem>.part.mp4          a clip while FFmpeg writes it (renamed to <stem>.mp4 with its row)
//
// Group key of a file name: the text before its first "." (the whole name without one). All
// files of one recording share it. A recording file is a file whose name begins with
// "recording_" (case-sensitive); only those are counted, swept or summed.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace korvalen::library {

// The name ending of a clip that is still being cut: "<stem>.part.mp4".
inline constexpr std::string_view kClipPartSuffix = ".part.mp4";

// A clip cut in progress holds its temporary file "<stem>.part.mp4" (created empty when missing)
// under an advisory lock for as long as the hold lives, so that the sweep — of this program or
// of another one sharing the recordings folder — can tell a cut still being written from one
// that was ended before it was stored (the lock goes with the process that held it).
class ClipCutHold {
public:
    explicit ClipCutHold(const std::filesystem::path& part_file);
    ~ClipCutHold();
    ClipCutHold(const ClipCutHold&) = delete;
    ClipCutHold& operator=(const ClipCutHold&) = delete;
    // False when the file could not be created or locked (`why` says why); the cut may go on,
    // it is then only as safe from another program's sweep as before.
    bool held() const { return fd_ >= 0; }
    const std::string& why() const { return why_; }

private:
    int fd_ = -1;
    std::string why_;
};

// "Raid" for "raid" ... "Other" for any other text (exact, case-sensitive).
std::string_view category_folder(std::string_view content_type);

// "<category>/<local date>" for a content type and an instant (epoch ms UTC). Never fails.
std::string library_subfolder(std::string_view content_type, std::int64_t epoch_ms);

// Text before the first "." of a file name, or the whole name.
std::string group_key(std::string_view file_name);

// The file name as text, invalid characters replaced (for comparisons on names).
std::string file_name_text(const std::filesystem::path& p);

bool is_recording_file_name(std::string_view file_name);

// True when `file_name` is an audio side track of the video whose stem (file name up to its last
// ".") is `stem`: exactly "<stem>.<label>.m4a" with a non-empty label. A clip cut from that video
// ("<stem>_clip_<ms>.<label>.m4a") or any other file that merely begins with the stem is not.
bool is_side_track_of(std::string_view stem, std::string_view file_name);

// True when `file` lies in the library's own layout below `root`:
// <root>/<category folder>/<date folder>/<stem>/<recording file whose group key is stem>.
// Files anywhere else (the root itself, flat or older layouts, folders of other names, outside
// the root) are not the housekeeping's to delete.
bool in_own_layout(const std::filesystem::path& root, const std::filesystem::path& file);

// True when `file` is a clip's file in the library's own layout below `root`: in the clips'
// category folder, with a group key of the form "<source stem>_clip_<ms>".
bool is_clip_file(const std::filesystem::path& root, const std::filesystem::path& file);

// True when `p` lies inside `root` (lexically, after both are made absolute and normal).
bool is_inside(const std::filesystem::path& root, const std::filesystem::path& p);

}  // namespace korvalen::library
