/*
 * Builds and runs the ffmpeg and ffprobe command lines that cut a time range from a video or read
 * its duration. A cut goes through three steps: the request is checked, the tracks are turned into
 * an argument vector, and the child process runs to its end, after which its exit status and the
 * presence of the output decide the result. Cut errors travel back as text, and success is an
 * empty optional. No state is kept between calls. The argument builder validates nothing itself,
 * so the check has to come first.
 */
#include "media/clip.hpp"

#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include <fmt/format.h>

#include "media/process.hpp"

namespace korvalen::clip {

namespace fs = std::filesystem;

namespace {

// Fixed notation keeps large values out of exponent form: 12.5 becomes "12.500" and 1e9 becomes
// "1000000000.000".
std::string secs3(double v) { return fmt::format("{:.3f}", v); }

// Decides whether a track can do without a volume filter. At 1.001 the difference of 0.001 is
// within the limit; at 0.99 the difference of 0.01 calls for a filter.
bool unchanged(float volume) { return std::fabs(volume - 1.0f) <= 0.002f; }

// The canonical form of an existing path, or the lexically normal absolute form.
fs::path resolved(const fs::path& p) {
    std::error_code ec;
    // Links are resolved in the part of the path that exists and the rest is normalised, so an
    // output not yet created can still be compared with the inputs.
    fs::path c = fs::weakly_canonical(p, ec);
    if (ec) return fs::absolute(p, ec).lexically_normal();
    return c;
}

}  // namespace

namespace {

// `name` beside the running executable when it is an executable file there, else the bare name.
std::string find_tool(const std::string& name) {
    std::error_code ec;
    // The link leads to the running binary, so the lookup does not depend on the working
    // directory.
    const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (!ec) {
        const fs::path beside = exe.parent_path() / name;
        if (fs::is_regular_file(beside, ec) && access(beside.c_str(), X_OK) == 0) return beside.string();
    }
    return name;
}

}  // namespace

std::string find_ffmpeg() { return find_tool("ffmpeg"); }

ProbedDuration probe_duration(const std::string& path) {
    const std::string program = find_tool("ffprobe");
    const auto r = run_program(program, {"-v", "error", "-show_entries", "format=duration", "-of",
                                         "default=noprint_wrappers=1:nokey=1", ffmpeg_file_arg(path)});
    ProbedDuration out;
    if (r.spawn_error) {
        out.error = fmt::format("{} start: {}", program, std::strerror(r.spawn_error));
    } else if (!r.success()) {
        std::string joined;
        for (const auto& l : last_lines(r.err, 2)) joined += (joined.empty() ? "" : " | ") + l;
        out.error = fmt::format("{} fehlgeschlagen: {}", program, joined);
    } else {
        // "N/A" for a file without frames.
        char* end = nullptr;
        // An end pointer still at the start means that no number was parsed. A successful run
        // without a positive finite number leaves both secs and error empty.
        const double secs = std::strtod(r.out.c_str(), &end);
        if (end != r.out.c_str() && std::isfinite(secs) && secs > 0) out.secs = secs;
    }
    return out;
}

std::string ffmpeg_file_arg(const std::string& path) {
    std::error_code ec;
    return "file:" + fs::absolute(fs::path(path), ec).string();
}

std::string volume_filter(const std::string& input_label, float volume, const std::string& output_name,
                          std::vector<std::string>& filters) {
    // Passing the input label through lets the caller chain the result either way. If filters
    // stays empty, clip_ffmpeg_args can copy the audio instead of encoding it.
    if (unchanged(volume)) return input_label;
    const std::string out = "[" + output_name + "]";
    filters.push_back(fmt::format("{}volume={:.3f}{}", input_label, volume, out));
    return out;
}

std::optional<std::string> check_clip_request(const std::string& video_path, const std::string& output_path,
                                              double start, double end, const std::vector<AudioTrackInput>& tracks) {
    constexpr double kMaxSecs = 1e9;
    // NaN needs its own test because every ordered comparison with it is false. The order of start
    // and end is not checked; clip_ffmpeg_args raises a short or negative length to 0.1 s.
    if (!std::isfinite(start) || !std::isfinite(end) || start < 0 || end < 0 || start > kMaxSecs || end > kMaxSecs)
        return std::string("Ungültiger Clip-Bereich");
    const fs::path video = resolved(video_path);
    const fs::path folder = video.parent_path();
    std::vector<fs::path> inputs = {video};
    for (const auto& t : tracks) {
        if (!std::isfinite(t.volume) || t.volume < 0.0f || t.volume > 10.0f) return std::string("Ungültige Lautstärke");
        if (!t.path) continue;
        std::error_code ec;
        // symlink_status looks at the link itself, so a track that is a symbolic link is refused
        // even if its target is a regular file.
        const auto st = fs::symlink_status(fs::path(*t.path), ec);
        const fs::path track = resolved(*t.path);
        if (ec || !fs::is_regular_file(st) || track.parent_path() != folder) return "Ungültige Tonspur: " + *t.path;
        inputs.push_back(track);
    }
    // The command line carries -y, which overwrites an existing output without asking, so the
    // output must not resolve to one of the inputs.
    const fs::path out = resolved(output_path);
    for (const auto& in : inputs)
        if (out == in) return std::string("Export würde die Quelldatei überschreiben");
    return std::nullopt;
}

std::vector<std::string> clip_ffmpeg_args(const std::string& video_path, const std::string& output_path, double start,
                                          double end, const std::vector<AudioTrackInput>& tracks) {
    // Before -i, -ss seeks in that one input only, so it is repeated for each side track to keep
    // all of them aligned. The video is input 0; side tracks follow from 1 in the order of extra.
    std::vector<std::string> a = {"-y", "-ss", secs3(start), "-i", ffmpeg_file_arg(video_path)};
    const AudioTrackInput* own = nullptr;
    std::vector<const AudioTrackInput*> extra;
    // A track without a path stands for the video's own audio. Only the first such entry counts;
    // the volume of a repeated one is ignored.
    for (const auto& t : tracks) {
        if (t.path)
            extra.push_back(&t);
        else if (!own)
            own = &t;
    }
    for (const auto* t : extra) {
        a.insert(a.end(), {"-ss", secs3(start), "-i", ffmpeg_file_arg(*t->path)});
    }
    // After the last -i, -t limits the output rather than an input. A cut from 12.5 to 30.0 gives
    // "17.500", one from 5.0 to 5.0 gives "0.100".
    a.insert(a.end(), {"-t", secs3(end - start > 0.1 ? end - start : 0.1)});

    if (tracks.empty()) {
        a.insert(a.end(), {"-map", "0:v", "-an", "-c:v", "copy"});
    } else if (tracks.size() == 1 && unchanged(tracks[0].volume) && !tracks[0].path) {
        a.insert(a.end(), {"-c", "copy"});
    } else if (tracks.size() == 1 && unchanged(tracks[0].volume)) {
        a.insert(a.end(), {"-map", "0:v", "-map", "1:a", "-c:v", "copy", "-c:a", "copy"});
    } else {
        std::vector<std::string> labels, filters;
        if (own) labels.push_back(volume_filter("[0:a]", own->volume, "va", filters));
        for (std::size_t n = 1; n <= extra.size(); ++n)
            labels.push_back(
                volume_filter(fmt::format("[{}:a]", n), extra[n - 1]->volume, fmt::format("s{}", n), filters));
        std::string mapped;
        if (labels.size() == 1) {
            mapped = labels[0];
        } else {
            std::string joined;
            for (const auto& l : labels) joined += l;
            // normalize=0 stops amix from lowering each input according to their number. Own audio
            // at 0.5 plus one side track at 1.0 gives
            // "[0:a]volume=0.500[va];[va][1:a]amix=inputs=2:normalize=0[aout]".
            filters.push_back(fmt::format("{}amix=inputs={}:normalize=0[aout]", joined, labels.size()));
            mapped = "[aout]";
        }
        if (filters.empty()) {
            // Several tracks of which only one unchanged source remains (a repeated own-audio
            // track adds no input): an empty filter graph would make FFmpeg fail, so the one
            // stream is mapped and copied.
            a.insert(a.end(),
                     {"-map", "0:v", "-map", mapped.substr(1, mapped.size() - 2), "-c:v", "copy", "-c:a", "copy"});
        } else {
            std::string graph;
            for (std::size_t i = 0; i < filters.size(); ++i) graph += (i ? ";" : "") + filters[i];
            // Filtered audio exists only as decoded samples, so it has to be encoded, while the
            // video is still copied.
            a.insert(a.end(), {"-filter_complex", graph, "-map", "0:v", "-map", mapped, "-c:v", "copy", "-c:a", "aac",
                               "-b:a", "192k"});
        }
    }
    a.insert(a.end(), {"-avoid_negative_ts", "make_zero", "-movflags", "+faststart", ffmpeg_file_arg(output_path)});
    return a;
}

std::optional<std::string> run_clip_ffmpeg_with(const std::string& program, const std::string& video_path,
                                                const std::string& output_path, double start, double end,
                                                const std::vector<AudioTrackInput>& tracks) {
    if (auto bad = check_clip_request(video_path, output_path, start, end, tracks)) return bad;
    const auto r = run_program(program, clip_ffmpeg_args(video_path, output_path, start, end, tracks));
    if (r.spawn_error == ENOENT)
        return fmt::format("ffmpeg nicht gefunden ({}). Lege ffmpeg.exe neben die App oder in den PATH.", program);
    if (r.spawn_error) return fmt::format("ffmpeg start: {}", std::strerror(r.spawn_error));
    if (!r.success()) {
        std::string joined;
        for (const auto& l : last_lines(r.err, 4)) joined += (joined.empty() ? "" : " | ") + l;
        return "ffmpeg fehlgeschlagen: " + joined;
    }
    std::error_code ec;
    if (!fs::exists(fs::path(output_path), ec)) return std::string("ffmpeg erzeugte keine Ausgabedatei");
    return std::nullopt;
}

std::optional<std::string> run_clip_ffmpeg(const std::string& video_path, const std::string& output_path, double start,
                                           double end, const std::vector<AudioTrackInput>& tracks) {
    return run_clip_ffmpeg_with(find_ffmpeg(), video_path, output_path, start, end, tracks);
}

}  // namespace korvalen::clip
