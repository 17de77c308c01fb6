// Clips and exports: one FFmpeg run cuts a time range of a recording's video. The video stream
// is copied, never re-encoded; the audio is copied, dropped, taken from one side track, or
// scaled and mixed from several tracks and encoded as AAC.
//
// Command line (each item one argument; every input and the output as a "file:" path so that
// FFmpeg never reads a name as another protocol):
//   -y -ss <start> -i file:<video> [-ss <start> -i file:<track>]... -t <length>
//   <audio arguments by the tracks> -avoid_negative_ts make_zero -movflags +faststart file:<output>
// Times are written with three decimals; the length is end - start, at least 0.100.
//
// Example:
//   auto err = run_clip_ffmpeg(video, out, 12.5, 30.0, {AudioTrackInput{std::nullopt, 1.0f}});
//   if (err) return BackendError::backend(*err);
#pragma once

#include "core/audio_track_input.hpp"

#include <optional>
#include <string>
#include <vector>

namespace korvalen::clip {

using core::AudioTrackInput;

// "ffmpeg" beside the running executable when that file exists, else the bare name "ffmpeg"
// (searched on PATH when started).
std::string find_ffmpeg();

// The duration of a media file as ffprobe (beside the executable, else on PATH) reads it.
struct ProbedDuration {
    std::optional<double> secs;  // none: the file holds nothing that lasts (no frames)
    std::string error;           // not empty: ffprobe could not tell (not started, failed)
};
// Blocks; call it from the blocking pool.
ProbedDuration probe_duration(const std::string& path);

// Appends "<input>volume=<v:.3>[<output>]" unless |volume - 1| <= 0.002; returns the label
// that carries the track afterwards.
std::string volume_filter(const std::string& input_label, float volume, const std::string& output_name,
                          std::vector<std::string>& filters);

// Checks the arguments of a cut; the error text, or none when they are acceptable:
//   start/end not finite or negative, or beyond 10^9 s -> "Ungültiger Clip-Bereich"
//   a volume not finite or outside 0..10               -> "Ungültige Lautstärke"
//   a side track that is not a regular file in the video's own folder
//                                                      -> "Ungültige Tonspur: <path>"
//   an output that is the video itself or one of the tracks
//                                                      -> "Export würde die Quelldatei überschreiben"
std::optional<std::string> check_clip_request(const std::string& video_path, const std::string& output_path,
                                              double start, double end, const std::vector<AudioTrackInput>& tracks);

// The argument vector (without the program) for already checked arguments.
std::vector<std::string> clip_ffmpeg_args(const std::string& video_path, const std::string& output_path, double start,
                                          double end, const std::vector<AudioTrackInput>& tracks);

// Checks, runs FFmpeg and waits. None on success, else the error text:
//   "ffmpeg nicht gefunden (<program>). Lege ffmpeg.exe neben die App oder in den PATH."
//   "ffmpeg start: <system error>"
//   "ffmpeg fehlgeschlagen: <last four lines of its error output, oldest first, joined by ' | '>"
//   "ffmpeg erzeugte keine Ausgabedatei"
// Blocks; call it from the blocking pool.
std::optional<std::string> run_clip_ffmpeg(const std::string& video_path, const std::string& output_path, double start,
                                           double end, const std::vector<AudioTrackInput>& tracks);

// The same with a given program (tests).
std::optional<std::string> run_clip_ffmpeg_with(const std::string& program, const std::string& video_path,
                                                const std::string& output_path, double start, double end,
                                                const std::vector<AudioTrackInput>& tracks);

// "file:" + the absolute path.
std::string ffmpeg_file_arg(const std::string& path);

}  // namespace korvalen::clip
