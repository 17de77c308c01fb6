/*
 * Answers the page's library requests from the database and registers one handler per command. A
 * handler asks for the application state on each call, reports an error when there is none, and
 * then runs its statements while a lock guard is alive. Handlers that also touch files copy the
 * path out in an inner block, so the guard is gone before the slow work starts. Deletion goes row
 * first and files second, which means a failed statement leaves the video in place.
 */
#include "commands/library/library_commands.hpp"

#include "combatlog/post_process/post_process.hpp"
#include "commands/library/records.hpp"
#include "commands/registry/registry.hpp"
#include "library/db/recording_row.hpp"
#include "library/db/statements.hpp"
#include "library/storage/layout.hpp"
#include "util/log.hpp"

#include <filesystem>
#include <system_error>

namespace korvalen::commands {

namespace fs = std::filesystem;
using combatlog::HpSample;
using combatlog::MeterEvent;

namespace {

constexpr log::ModuleLogger<"korvalen::commands"> lg;

// Completes the "db lock: " prefix in list_recordings and get_library_rev; the deletion answers a
// plain "db lock".
constexpr const char* kPoisoned = "poisoned lock: another task failed inside";
constexpr const char* kStillRecording = "still recording: stop the recording before deleting it";

// Removes the video and its audio side tracks ("<stem>.<label>.m4a" beside it). The slice, the
// thumbnail and the folder stay for the start-up sweep. Failures are passed over.
void remove_video_and_tracks(const std::string& video_path) {
    const fs::path video(video_path);
    std::error_code ec;
    fs::remove(video, ec);
    // A bare name such as "raid.mp4" has no parent path, so there is no folder to search for
    // tracks.
    if (!video.has_filename() || !video.has_parent_path()) return;
    const std::string name = library::file_name_text(video);
    const auto dot = name.rfind('.');
    // Only the last extension goes: "raid.2.mp4" gives "raid.2". A name whose only dot leads, such
    // as ".mp4", is kept whole.
    const std::string stem = (dot == std::string::npos || dot == 0) ? name : name.substr(0, dot);
    // Tracks are collected first and removed after the loop, because deleting entries from a
    // folder while iterating it leaves unspecified what the iterator still reports.
    std::vector<fs::path> tracks;
    // Opening the folder overwrites ec, so a failed removal of the video does not stop the search
    // for its tracks.
    fs::directory_iterator it(video.parent_path(), ec), end;
    if (ec) return;
    // A failing step ends the listing, yet the tracks gathered up to then are still removed.
    for (; it != end; it.increment(ec)) {
        if (ec) break;
        std::error_code sec;
        // The link test is needed because is_regular_file follows links and would accept a link to
        // a file. An entry whose type cannot be read counts as not regular and is skipped. The
        // separate sec keeps ec for the iteration alone.
        if (it->is_symlink(sec) || !it->is_regular_file(sec)) continue;
        if (library::is_side_track_of(stem, library::file_name_text(it->path()))) tracks.push_back(it->path());
    }
    for (const auto& t : tracks) fs::remove(t, ec);
}

// The library's list and its revision (the page refreshes when it changes).
void add_listing_commands(CommandRegistry& r, const auto& st) {
    r.add_typed<NoArgs, JsonText<std::vector<RecordingRowShape>>>(
        {"list_recordings", RunOn::Task},
        [st](const NoArgs&, const Invocation&) -> CommandResult<JsonText<std::vector<RecordingRowShape>>> {
            auto s = st();
            if (!s) return state_not_managed();
            // The rows are moved out of the locked block, so turning a long library into text does
            // not hold up other users of the database.
            std::vector<library::RecordingRow> rows;
            {
                auto g = s->db->lock();
                if (!g) return fail(std::string("db lock: ") + kPoisoned);
                auto listed = library::list_recent_recordings(g->db());
                if (!listed) return fail(listed.error().message);
                rows = std::move(*listed);
            }
            return JsonText<std::vector<RecordingRowShape>>{library::serialize_recording_rows(rows)};
        });

    r.add_typed<NoArgs, std::uint64_t>({"get_library_rev", RunOn::Task},
                                       [st](const NoArgs&, const Invocation&) -> CommandResult<std::uint64_t> {
                                           auto s = st();
                                           if (!s) return state_not_managed();
                                           auto g = s->db->lock();
                                           if (!g) return fail(std::string("db lock: ") + kPoisoned);
                                           return g->db().rev();
                                       });
}

// What the user changes about a recording: deleting it, keeping it from the storage cap.
void add_edit_commands(CommandRegistry& r, const auto& st) {
    r.add_typed<IdArgs, Unit>(
        {"delete_local_recording", RunOn::Task}, [st](const IdArgs& a, const Invocation&) -> CommandResult<Unit> {
            auto s = st();
            if (!s) return state_not_managed();
            // The recording still being written keeps its row and file: deleting them now would
            // leave the recorder writing a video that no row names.
            if (s->active_recording && s->active_recording->with([&](const std::optional<core::StartRequest>& r) {
                    return r && r->start.id == a.id;
                }))
                return fail(kStillRecording);
            std::optional<std::string> video;
            {
                auto g = s->db->lock();
                if (!g) return fail("db lock");
                // The path has to be read before the row is deleted, since the row is where it is
                // stored.
                auto path = library::get_file_path(g->db(), a.id);
                if (!path) return fail(path.error().message);
                // A missing or empty path is no error: the row is still deleted and the file step
                // is skipped.
                if (*path && !(*path)->empty()) video = **path;
                // Both statements run under one guard, so no other holder of the lock can change
                // the row between the lookup and the deletion.
                auto del = library::delete_recording_row(g->db(), a.id);
                if (!del) return fail(del.error().message);
            }
            // Runs after the guard is released. What happens to the files does not alter the
            // answer, because the row is already gone.
            if (video) remove_video_and_tracks(*video);
            return Unit{};
        });

    r.add_typed<SetPermanentArgs, Unit>({"set_permanent", RunOn::Task},
                                        [st](const SetPermanentArgs& a, const Invocation&) -> CommandResult<Unit> {
                                            auto s = st();
                                            if (!s) return state_not_managed();
                                            auto g = s->db->lock();
                                            if (!g) return Unit{};
                                            // The flag is stored as given, so the same command
                                            // both sets and clears it.
                                            auto u = library::update_permanent(g->db(), a.id, a.permanent);
                                            if (!u) return fail(u.error().message);
                                            return Unit{};
                                        });
}

// A recording's analysis as the page reads it, and the uploads that can be resumed.
void add_analysis_commands(CommandRegistry& r, const auto& st) {
    r.add_typed<IdArgs, JsonText<std::vector<MeterEvent>>>(
        {"get_meter_events", RunOn::Task},
        [st](const IdArgs& a, const Invocation&) -> CommandResult<JsonText<std::vector<MeterEvent>>> {
            auto s = st();
            if (!s) return state_not_managed();
            auto g = s->db->lock();
            // An unavailable lock answers a valid empty list, while a failing statement below is
            // reported as an error.
            if (!g) return JsonText<std::vector<MeterEvent>>{"[]"};
            auto text = library::get_meter_events_text(g->db(), a.id);
            if (!text) return fail(text.error().message);
            // The text is handed on as the library returned it; this handler does not build
            // MeterEvent values from it.
            return JsonText<std::vector<MeterEvent>>{std::move(*text)};
        });

    r.add_typed<IdArgs, JsonText<std::vector<HpSample>>>(
        {"get_boss_hp", RunOn::Task},
        [st](const IdArgs& a, const Invocation&) -> CommandResult<JsonText<std::vector<HpSample>>> {
            auto s = st();
            if (!s) return state_not_managed();
            auto g = s->db->lock();
            if (!g) return JsonText<std::vector<HpSample>>{"[]"};
            auto samples = library::read_boss_hp(g->db(), a.id);
            if (!samples) return fail(samples.error().message);
            // Unlike the meter events, the samples arrive as a value and are written to text here.
            return JsonText<std::vector<HpSample>>{library::write_compact(*samples)};
        });

    // The slice is found from the recording's own row, never from the page's path: the page
    // names a recording, not a file to read.
    r.add_typed<AdvancedLoggingArgs, std::optional<bool>>(
        {"recording_advanced_logging", RunOn::Task},
        [st](const AdvancedLoggingArgs& a, const Invocation&) -> CommandResult<std::optional<bool>> {
            auto s = st();
            if (!s) return state_not_managed();
            std::optional<std::string> video;
            {
                auto g = s->db->lock();
                if (!g) return std::optional<bool>{};
                auto path = library::get_file_path(g->db(), a.id);
                // A failed lookup is treated like a recording without a file: video stays empty
                // and so does the verdict.
                if (path && *path) video = **path;
            }
            std::optional<bool> verdict;
            // The suffix is added to the whole name, so "raid.mp4" leads to "raid.mp4.clog.gz".
            // The slice is read between two separate lockings, not during one.
            if (video) verdict = combatlog::detect_advanced_logging(fs::path(*video + ".clog.gz"));
            // The verdict is still answered; only the cached copy is lost (found again next time).
            if (auto g = s->db->lock()) {
                if (auto w = library::update_advanced_logging(g->db(), a.id, verdict); !w)
                    lg()->error("library write failed for recording {}: advanced-logging verdict not stored: {}", a.id,
                                w.error().message);
            }
            return verdict;
        });

    r.add_typed<NoArgs, std::vector<library::ResumableUpload>>(
        {"cloud_resumable_uploads", RunOn::Main},
        [st](const NoArgs&, const Invocation&) -> CommandResult<std::vector<library::ResumableUpload>> {
            auto s = st();
            if (!s) return state_not_managed();
            // This handler passes the database object itself and takes no guard here, unlike the
            // others, which pass the guard's db().
            auto list = library::list_resumable_uploads(*s->db);
            if (!list) return fail(list.error().message);
            return std::move(*list);
        });
}

}  // namespace

void register_library_commands(CommandRegistry& r, LibraryCommandLinks links) {
    // The links are copied into the closure, so they outlive this call. The state is fetched on
    // each command rather than once here, which lets commands be registered before the state
    // exists. An empty function counts as no state.
    auto st = [links] { return links.state ? links.state() : nullptr; };
    add_listing_commands(r, st);
    add_edit_commands(r, st);
    add_analysis_commands(r, st);
}

}  // namespace korvalen::commands
