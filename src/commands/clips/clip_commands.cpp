/*
 * Cuts clips and exports out of recorded videos with FFmpeg, lists the audio files beside a video
 * and saves screenshots. A clip request goes from the source's row through range checks to a cut
 * under a temporary name; the result is measured, the fight records are moved to the clip's own
 * time, and file name and row are then settled together under the library lock. An export shares
 * the lookup and the cut but adds no row, and its target has to come from an earlier path pick:
 * the mutex-guarded list of granted paths links those two commands.
 */
#include "commands/clips/clip_commands.hpp"

#include "commands/registry/registry.hpp"
#include "core/audio_track_input.hpp"
#include "core/backend_error.hpp"
#include "library/db/statements.hpp"
#include "library/storage/layout.hpp"
#include "media/clip.hpp"
#include "media/thumbnail.hpp"
#include "settings/settings.hpp"
#include "util/log.hpp"
#include "util/text.hpp"
#include "util/uuid.hpp"

#include <fmt/format.h>
#include <sodium.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <deque>
#include <fstream>
#include <mutex>

namespace korvalen::commands {
namespace {

struct CreateClipArgs {
    core::RecordingId recordingId;
    std::string title;
    double startSecs = 0;
    double endSecs = 0;
    // Left out and empty differ: without the field the cut gets one default track at volume 1.0,
    // while an empty list is passed on as it is.
    std::optional<std::vector<core::AudioTrackInput>> audioTracks;
};
struct ExportVideoArgs {
    core::RecordingId recordingId;
    double startSecs = 0;
    double endSecs = 0;
    std::string outputPath;
    std::vector<core::AudioTrackInput> audioTracks;
};
struct AudioTracksArgs {
    std::string filePath;
};
struct PickExportPathArgs {
    std::optional<std::string> defaultName;
};
struct SaveScreenshotArgs {
    std::string pngBase64;
    std::string defaultName;
};

}  // namespace

// One entry of get_audio_tracks.
struct AudioTrackFile {
    std::string label;
    std::string path;
};

}  // namespace korvalen::commands

namespace korvalen::strict_json {
using namespace korvalen::commands;
template <>
struct Record<core::AudioTrackInput> {
    static constexpr std::string_view name = "AudioTrackInput";
    static constexpr auto fields = std::make_tuple(field("path", &core::AudioTrackInput::path),
                                                   field("volume", &core::AudioTrackInput::volume, Need::Required));
};
template <>
struct Record<AudioTrackFile> {
    static constexpr std::string_view name = "AudioTrackFile";
    static constexpr auto fields =
        std::make_tuple(field("label", &AudioTrackFile::label), field("path", &AudioTrackFile::path));
};
template <>
struct Record<CreateClipArgs> {
    static constexpr std::string_view name = "CreateClipArgs";
    static constexpr auto fields = std::make_tuple(field("recordingId", &CreateClipArgs::recordingId, Need::Required),
                                                   field("title", &CreateClipArgs::title, Need::Required),
                                                   field("startSecs", &CreateClipArgs::startSecs, Need::Required),
                                                   field("endSecs", &CreateClipArgs::endSecs, Need::Required),
                                                   field("audioTracks", &CreateClipArgs::audioTracks));
};
template <>
struct Record<ExportVideoArgs> {
    static constexpr std::string_view name = "ExportVideoArgs";
    static constexpr auto fields = std::make_tuple(field("recordingId", &ExportVideoArgs::recordingId, Need::Required),
                                                   field("startSecs", &ExportVideoArgs::startSecs, Need::Required),
                                                   field("endSecs", &ExportVideoArgs::endSecs, Need::Required),
                                                   field("outputPath", &ExportVideoArgs::outputPath, Need::Required),
                                                   field("audioTracks", &ExportVideoArgs::audioTracks, Need::Required));
};
template <>
struct Record<AudioTracksArgs> {
    static constexpr std::string_view name = "AudioTracksArgs";
    static constexpr auto fields = std::make_tuple(field("filePath", &AudioTracksArgs::filePath, Need::Required));
};
template <>
struct Record<PickExportPathArgs> {
    static constexpr std::string_view name = "PickExportPathArgs";
    static constexpr auto fields = std::make_tuple(field("defaultName", &PickExportPathArgs::defaultName));
};
template <>
struct Record<SaveScreenshotArgs> {
    static constexpr std::string_view name = "SaveScreenshotArgs";
    static constexpr auto fields =
        std::make_tuple(field("pngBase64", &SaveScreenshotArgs::pngBase64, Need::Required),
                        field("defaultName", &SaveScreenshotArgs::defaultName, Need::Required));
};
}  // namespace korvalen::strict_json

namespace korvalen::commands {

namespace fs = std::filesystem;
using core::BackendError;
using OJson = nlohmann::ordered_json;

namespace {

constexpr log::ModuleLogger<"korvalen::commands"> lg;

// Upper bound of the granted list; the 65th pick pushes out the oldest path, which can then no
// longer be exported to.
constexpr std::size_t kGrantedExports = 64;

// Cuts off the fraction and clamps to the 32-bit range, since converting a double outside that
// range is undefined: 12.9 gives 12, -3 gives 0. The negated test also sends NaN to 0.
std::uint32_t whole_secs(double v) {
    if (!(v > 0)) return 0;
    if (v >= 4294967295.0) return 4294967295u;
    return static_cast<std::uint32_t>(v);
}

struct Source {
    library::ClipSource clip;
    std::int64_t lead_in_ms = 0;
};

class ClipCommands {
public:
    explicit ClipCommands(ClipCommandLinks links) : links_(std::move(links)) {
        if (!links_.dialogs) links_.dialogs = platform::make_cancelling_file_dialogs();
    }

    CommandResult<core::RecordingId> create_clip(const CreateClipArgs& a) {
        const CreateClipArgs* args = &a;
        // Negated so that a NaN at either end is refused too, as > with NaN is false.
        if (!(args->endSecs > args->startSecs)) return fail("Ungültiger Clip-Bereich");
        auto st = links_.state ? links_.state() : nullptr;
        if (!st) return state_not_managed();
        Source src;
        // lookup gives the library lock back when it returns, so the long cut below does not hold
        // up other users of the database.
        if (auto err = lookup(*st, args->recordingId, src)) return *err;
        std::error_code ec;
        if (!fs::exists(src.clip.file_path, ec)) return fail("Aufnahmedatei fehlt");
        // A range that starts after the end of the video would give a clip of its last frames
        // under a time it does not show.
        if (const auto source = clip::probe_duration(src.clip.file_path); !source.error.empty()) {
            lg()->warn("clip range not checked against the video: {}", source.error);
        } else if (!source.secs || args->startSecs >= *source.secs) {
            return fail(
                fmt::format("Ungültiger Clip-Bereich: die Aufnahme ist nur {:.1f} s lang", source.secs.value_or(0.0)));
        }

        const std::int64_t now =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
                .count();
        std::string stem = fs::path(src.clip.file_path).stem().string();
        if (stem.empty()) stem = "clip";
        // The millisecond time keeps two clips of one video apart: raid.mp4 at 1700000000000
        // becomes raid_clip_1700000000000, used for the folder and for the files in it.
        const std::string clip_stem = fmt::format("{}_clip_{}", stem, now);
        const settings::AppConfig cfg = settings::load_config(links_.config_path);
        const fs::path folder = cfg.recordings_dir / library::library_subfolder("clip", now) / clip_stem;
        // Said at once and by its cause (a read-only or full recordings folder), not later as
        // FFmpeg's "No such file or directory" for the output.
        if (fs::create_directories(folder, ec); ec) {
            return fail(fmt::format("Clip-Ordner {} kann nicht angelegt werden: {}", folder.string(), ec.message()));
        }
        const fs::path clip_path = folder / (clip_stem + ".mp4");
        // FFmpeg writes under a temporary name; the clip gets its final name only together with
        // its row, so a program ended mid-cut leaves no clip that the library cannot show (the
        // start-up sweep removes the temporary file). The hold keeps the sweep of another
        // program sharing the recordings folder off it while the cut runs.
        const fs::path part_path = folder / (clip_stem + std::string(library::kClipPartSuffix));
        // A named object, so it lasts to the end of the method: through the probe, the rename and
        // the insert, not just the cut.
        const library::ClipCutHold hold(part_path);
        if (!hold.held()) lg()->warn("clip cut {} not held against the sweep: {}", part_path.string(), hold.why());
        // What a failed cut leaves: its own files, and the folder when nothing else is in it.
        auto drop = [&] {
            // A separate code keeps these removals from touching ec, and missing files are no
            // error, so drop fits at any stage: before the rename as well as after it. The folder
            // goes last because remove deletes a directory only when it is empty.
            std::error_code rec;
            fs::remove(part_path, rec);
            fs::remove(clip_path, rec);
            fs::remove(folder, rec);
        };

        std::vector<core::AudioTrackInput> tracks =
            args->audioTracks ? *args->audioTracks : std::vector<core::AudioTrackInput>{{std::nullopt, 1.0f}};
        if (auto err =
                clip::run_clip_ffmpeg(src.clip.file_path, part_path.string(), args->startSecs, args->endSecs, tracks)) {
            // Each failing exit from here on calls drop first; one that did not would leave a part
            // file or a clip without a row.
            drop();
            return fail(*err);
        }
        // The row, the kept deaths and the thumbnail follow what the clip holds: a range that
        // runs past the end of the video gives a shorter clip.
        const double asked = args->endSecs - args->startSecs;
        double length = asked;
        if (const auto held = clip::probe_duration(part_path.string()); !held.error.empty()) {
            lg()->warn("clip length not checked, taking the asked {:.1f}s: {}", asked, held.error);
        } else if (!held.secs) {
            drop();
            return fail("Ungültiger Clip-Bereich: der Clip enthält kein Bild");
        } else {
            // Asking for 100 to 130 s of a 110 s video gives a file of about 10 s, so length is 10
            // and end_secs 110. The asked length stays the upper limit, so a file that measures
            // slightly longer does not widen the row.
            length = std::min(asked, *held.secs);
        }
        const double end_secs = args->startSecs + length;
        OJson deaths = clip_records(src.clip.deaths, args->startSecs, end_secs, src.lead_in_ms);
        OJson interrupts = clip_records(src.clip.interrupts, args->startSecs, end_secs, src.lead_in_ms);
        OJson bosses = clip_records(src.clip.bosses, args->startSecs, end_secs, src.lead_in_ms);

        std::string title = util::trimmed(args->title);
        if (title.empty()) title = src.clip.title + " (Clip)";
        library::ClipInsert row;
        row.id = util::new_uuid_v4();
        row.title = title;
        row.file_path = clip_path.string();
        row.started_at = now;
        // The row's times say when the clip was made, not when the fight took place: started_at is
        // now, and a 12.5 s clip ends 12500 ms later.
        row.ended_at = now + static_cast<std::int64_t>(length * 1000.0);
        row.deaths = deaths;
        row.interrupts = interrupts;
        row.bosses = bosses;
        row.roster = src.clip.roster;
        row.source_recording_id = args->recordingId;
        row.recorder = src.clip.recorder;
        row.recorder_guid = src.clip.recorder_guid;
        {
            // A library without a database and a lock that cannot be had both end up as an empty
            // guard and give the same error. The block exists to give the lock back before the
            // thumbnail is queued.
            auto g = st->db ? st->db->lock() : std::nullopt;
            if (!g) {
                drop();
                return fail("db lock: poisoned lock: another task failed inside");
            }
            // Renamed under the library lock, right before the row: a kill in between leaves a
            // finished clip without a row, which the sweep keeps like any video without one.
            if (fs::rename(part_path, clip_path, ec); ec) {
                const std::string why = ec.message();
                drop();
                return fail(fmt::format("Clip kann nicht abgelegt werden: {}", why));
            }
            auto ins = library::insert_clip_recording(g->db(), row);
            if (!ins.ok()) {
                // The file already has its final name here, which is why drop removes clip_path
                // besides part_path.
                drop();
                return fail(ins.error().message);
            }
        }
        thumbnail::queue_thumbnail(row.file_path, std::nullopt, static_cast<std::uint64_t>(length));
        lg()->info("clip created: {} ({:.1f}s, {} deaths, {} interrupts) → {}", title, length, deaths.size(),
                   interrupts.size(), row.file_path);
        return core::RecordingId(row.id);
    }

    CommandResult<Unit> export_video(const ExportVideoArgs& a) {
        const ExportVideoArgs* args = &a;
        if (!(args->endSecs > args->startSecs)) return fail("Ungültiger Export-Bereich");
        auto st = links_.state ? links_.state() : nullptr;
        if (!st) return state_not_managed();
        Source src;
        if (auto err = lookup(*st, args->recordingId, src)) return *err;
        std::error_code ec;
        if (!fs::exists(src.clip.file_path, ec)) return fail("Aufnahmedatei fehlt");
        if (!export_target_allowed(args->outputPath, src.clip.file_path)) return fail("Exportziel nicht erlaubt");
        if (auto err = clip::run_clip_ffmpeg(src.clip.file_path, args->outputPath, args->startSecs, args->endSecs,
                                             args->audioTracks)) {
            return fail(*err);
        }
        lg()->info("export done → {}", args->outputPath);
        return Unit{};
    }

    // Answers with an empty list, not an error, for an unknown video, an unreadable folder or a
    // library that cannot be locked; just a missing state is an error.
    CommandResult<std::vector<AudioTrackFile>> audio_tracks(const AudioTracksArgs& a) {
        const AudioTracksArgs* args = &a;
        std::vector<AudioTrackFile> out;
        auto st = links_.state ? links_.state() : nullptr;
        if (!st) return state_not_managed();
        // Only beside a video that the library knows.
        bool known = false;
        if (st->db) {
            if (auto g = st->db->lock()) {
                auto id = library::find_id_by_file_path(g->db(), args->filePath);
                known = id.ok() && id->has_value();
            }
        }
        if (!known) return out;
        const fs::path video(args->filePath);
        const fs::path folder = video.parent_path();
        const std::string stem = video.stem().string();
        if (folder.empty() || stem.empty()) return out;
        std::error_code ec;
        fs::directory_iterator it(folder, ec);
        if (ec) return out;
        for (const auto& entry : it) {
            std::error_code fec;
            if (!entry.is_regular_file(fec)) continue;
            const std::string name = strict_json::utf8_lossy(entry.path().filename().string());
            // The 6 is two characters for the label part and four for ".m4a", so raid.m4a beside
            // raid.mp4 is passed over while raid.x.m4a is taken.
            if (name.size() < stem.size() + 6 || !name.starts_with(stem) || !name.ends_with(".m4a")) continue;
            // The 4 is the length of ".m4a": raid.mic.m4a with the stem raid gives .mic, and the
            // next step strips the dot to leave mic.
            std::string label = name.substr(stem.size(), name.size() - stem.size() - 4);
            label.erase(
                0, label.find_first_not_of('.') == std::string::npos ? label.size() : label.find_first_not_of('.'));
            if (label.empty()) continue;
            out.push_back({label, entry.path().string()});
        }
        std::stable_sort(out.begin(), out.end(), [](const auto& x, const auto& y) { return x.label < y.label; });
        return out;
    }

    // The picked path is both returned and remembered, which is what lets export_video accept it
    // later. The dialog runs before the lock is taken, so an open dialog does not block an
    // export's check.
    CommandResult<std::optional<std::string>> pick_export_path(const PickExportPathArgs& args) {
        auto chosen = links_.dialogs->save_file("Video exportieren", {"MP4-Video", {"mp4"}},
                                                args.defaultName.value_or("export.mp4"));
        if (!chosen) return std::optional<std::string>{};
        const std::string path = chosen->string();
        {
            std::lock_guard lk(granted_mu_);
            granted_.push_back(path);
            if (granted_.size() > kGrantedExports) granted_.pop_front();
        }
        return std::optional<std::string>(strict_json::utf8_lossy(path));
    }

    // Decodes before it asks for a path, so bad text fails without showing a dialog. The dialog's
    // path is used directly and needs no grant.
    CommandResult<std::optional<std::string>> save_screenshot(const SaveScreenshotArgs& args) {
        const std::string& text = args.pngBase64;
        // A data URL such as data:image/png;base64,iVBO keeps its payload after the comma, and
        // Base64 itself has no comma, so the last one is the border; plain Base64 has none and is
        // taken whole.
        const auto comma = text.rfind(',');
        const std::string b64 = comma == std::string::npos ? text : text.substr(comma + 1);
        // Room for the decoded bytes: four characters give at most three, and the extra 3 cover a
        // rest below four. Eight characters get 9 bytes, of which up to 6 are filled.
        std::string bytes(b64.size() / 4 * 3 + 3, '\0');
        std::size_t len = 0;
        const char* end = nullptr;
        // With an end pointer given, sodium reports success even when it stops at a foreign
        // character, so the end has to be compared with the end of the text. No characters are
        // ignored, so a line break inside fails too.
        if (sodium_base642bin(reinterpret_cast<unsigned char*>(bytes.data()), bytes.size(), b64.data(), b64.size(),
                              nullptr, &len, &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
            end != b64.data() + b64.size()) {
            return fail("screenshot decode: invalid Base64 text");
        }
        bytes.resize(len);
        auto chosen = links_.dialogs->save_file("Screenshot speichern", {"PNG-Bild", {"png"}}, args.defaultName);
        if (!chosen) return std::optional<std::string>{};
        std::ofstream f(*chosen, std::ios::binary | std::ios::trunc);
        if (f) f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        // Closed before the check so that an error in the final flush counts; a failed open, write
        // or close each leave f false.
        f.close();
        if (!f) return fail("screenshot write: " + std::string(std::strerror(errno ? errno : EIO)));
        return std::optional<std::string>(strict_json::utf8_lossy(chosen->string()));
    }

private:
    // The source row and its lead-in; the error when it cannot be had.
    static std::optional<BackendError> lookup(state::AppState& st, const std::string& id, Source& out) {
        auto g = st.db ? st.db->lock() : std::nullopt;
        if (!g) return fail("db lock: poisoned lock: another task failed inside");
        auto src = library::get_clip_source(g->db(), id);
        if (!src.ok()) return fail(src.error().message);
        if (!src->has_value()) return fail("Aufnahme nicht gefunden");
        out.clip = std::move(**src);
        auto lead = library::get_lead_in_ms(g->db(), id);
        // A missing lead-in, or a failed query for it, counts as 0 and does not fail the request.
        out.lead_in_ms = lead.ok() && lead->has_value() ? **lead : 0;
        return std::nullopt;
    }

    // A path the save dialog handed out, naming a regular file (or none yet) in an existing
    // folder, and not the source video.
    bool export_target_allowed(const std::string& output, const std::string& source) {
        {
            std::lock_guard lk(granted_mu_);
            if (std::find(granted_.begin(), granted_.end(), output) == granted_.end()) return false;
        }
        const fs::path out(output);
        if (!out.is_absolute() || output.front() == '-' || !out.has_filename()) return false;
        std::error_code ec;
        if (!fs::is_directory(out.parent_path(), ec)) return false;
        // symlink_status looks at the link itself, so a symbolic link counts as no regular file
        // and is refused, wherever it points.
        auto status = fs::symlink_status(out, ec);
        if (fs::exists(status) && !fs::is_regular_file(status)) return false;
        if (fs::exists(status) && fs::equivalent(out, source, ec)) return false;
        // Works for a target that does not exist yet: both paths are resolved as far as they exist
        // and then compared as paths.
        return fs::weakly_canonical(out, ec) != fs::weakly_canonical(source, ec);
    }

    ClipCommandLinks links_;
    std::mutex granted_mu_;
    std::deque<std::string> granted_;  // paths the save dialog returned, newest last
};

}  // namespace

// Keeps the records whose time falls in the range and counts them from the clip's start. With a
// lead-in of 5000 ms, a record at 95 s sits at 100 s of the video; in a clip from 90 to 120 s it
// becomes 10. Anything but an array gives an empty array.
OJson clip_records(const OJson& records, double start_secs, double end_secs, std::int64_t lead_in_ms) {
    OJson out = OJson::array();
    if (!records.is_array()) return out;
    // The fraction is cut from both bounds, as the records have whole seconds: 90.7 to 120.9 is
    // treated as 90 to 120, both included.
    const std::int64_t s = whole_secs(start_secs);
    const std::int64_t e = whole_secs(end_secs);
    for (const auto& rec : records) {
        auto t = rec.find("time");
        if (t == rec.end() || !t->is_number_integer()) continue;
        const std::int64_t video_ms = t->get<std::int64_t>() * 1000 + lead_in_ms;
        if (video_ms < 0) continue;  // before the video began
        // Division rounds towards zero, so without the check above -500 ms would become second 0
        // and look valid.
        const std::int64_t v = video_ms / 1000;
        if (v < s || v > e) continue;
        OJson moved = rec;
        // v is at least s here, so the difference does not wrap when made unsigned.
        moved["time"] = static_cast<std::uint32_t>(v - s);
        out.push_back(std::move(moved));
    }
    return out;
}

void register_clip_commands(CommandRegistry& r, ClipCommandLinks links) {
    if (sodium_init() < 0) lg()->error("libsodium failed to initialise");
    // One object for all handlers, so that a path granted by pick_export_path is known to
    // export_video.
    auto c = std::make_shared<ClipCommands>(std::move(links));
    r.add_typed<CreateClipArgs, core::RecordingId>(
        {"create_clip", RunOn::Blocking},
        [c](const CreateClipArgs& a, const Invocation&) { return c->create_clip(a); });
    r.add_typed<ExportVideoArgs, Unit>({"export_video", RunOn::Blocking},
                                       [c](const ExportVideoArgs& a, const Invocation&) { return c->export_video(a); });
    r.add_typed<AudioTracksArgs, std::vector<AudioTrackFile>>(
        {"get_audio_tracks", RunOn::Task},
        [c](const AudioTracksArgs& a, const Invocation&) { return c->audio_tracks(a); });
    r.add_typed<PickExportPathArgs, std::optional<std::string>>(
        {"pick_export_path", RunOn::Blocking},
        [c](const PickExportPathArgs& a, const Invocation&) { return c->pick_export_path(a); });
    // A PNG of the whole frame as base64: a few megabytes.
    r.add_typed<SaveScreenshotArgs, std::optional<std::string>>(
        {"save_screenshot", RunOn::Blocking, {.max_body = 48 * 1024 * 1024}},
        [c](const SaveScreenshotArgs& a, const Invocation&) { return c->save_screenshot(a); });
}

}  // namespace korvalen::commands
