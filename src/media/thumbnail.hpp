// Thumbnails: a JPEG beside each finished recording and clip, named after the video
// ("<video path>.thumb.jpg"), at most 1280 pixels wide with the height made even, cut by the
// FFmpeg program a few seconds into the fight. spawn_thumbnail returns at once; a failure is
// logged (WARN, target korvalen::thumbnail) and otherwise ignored.
//
// Seek time: 8 s + lead-in (when known), at least 0.5 s and, with a duration d, at most
// max(d - 1.5, 0.5) s; a failed run above 1 s is retried once at 0.5 s.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace korvalen::thumbnail {

std::string thumbnail_path(const std::string& video_path);

// The seek time in seconds for a lead-in (ms) and a duration (whole seconds).
double thumbnail_seek_secs(std::optional<std::int64_t> lead_in_ms, std::optional<std::uint64_t> duration_secs);

struct ThumbResult {
    std::optional<std::string> path;  // the thumbnail, on success
    std::string error;                // otherwise
};

// Runs FFmpeg once; none on success, else the error text ("ffmpeg spawn: ...",
// "ffmpeg exit <status>: <last three lines of stderr, last first, joined by ' | '>",
// "ffmpeg produced no output file").
std::optional<std::string> run_ffmpeg_thumbnail(const std::string& program, const std::string& video_path,
                                                const std::string& thumb_path, double seek_secs);

// Makes the thumbnail with the FFmpeg of find_ffmpeg (or `program` when given). Blocks.
ThumbResult make_thumbnail(const std::string& video_path, std::optional<std::int64_t> lead_in_ms,
                           std::optional<std::uint64_t> duration_secs, const std::string& program = {});

// Starts make_thumbnail on a detached thread and returns at once.
void spawn_thumbnail(const std::string& video_path, std::optional<std::int64_t> lead_in_ms,
                     std::optional<std::uint64_t> duration_secs);

}  // namespace korvalen::thumbnail
