// Commands that ask the service: guild join, cloud recordings, sharing, the Warcraft Logs link,
// the diagnostics upload and the announcements.
#include "cloud/diagnostics.hpp"
#include "commands/cloud/common.hpp"
#include "commands/cloud/requests.hpp"
#include "library/db/library_db.hpp"
#include "library/db/statements.hpp"

namespace korvalen::commands::cloud_cmd {

namespace {

using cloud::BulkDeleteResult;
using cloud::CloudRecording;
using cloud::CloudRecordingDetail;

// Runs `body` with the stored token, or fails with "not_logged_in" before any request.
template <class F>
auto signed_in(const CloudCommandLinks& l, F&& body) -> decltype(body(std::string())) {
    // The token is read once, so a whole command runs with the same one even if the account
    // changes meanwhile.
    std::string token = token_of(l);
    // An empty token stands for signed out; `body` is then not called at all, so a command's
    // follow-up work on the library is skipped too.
    if (token.empty()) return fail("not_logged_in");
    return body(token);
}

// A request's text result as a command result.
template <class T>
CommandResult<T> result_of(TextResult<T> r) {
    // The error text is passed on unchanged, because the page matches on texts such as "not_found"
    // or "forbidden".
    if (!r) return fail(r.error());
    return std::move(*r);
}

// The service deleted the recording: the local links go too. When that bookkeeping fails the
// deletion still happened; it is logged, and the page drops stale links at its next listing.
void clear_local_links(const CloudCommandLinks& l, const std::vector<core::CloudRecordId>& cloud_ids) {
    // `l.state` may be unset or may yield null; both end in the same logged return below, and the
    // caller still reports success.
    auto st = l.state ? l.state() : nullptr;
    if (!st || !st->db) {
        lg()->warn("[cloud] deleted in the cloud; local links not cleared: {}", kNotManaged);
        return;
    }
    // One hold of the lock covers the whole loop, and `g` must stay alive as long as `g->db()` is
    // used.
    auto g = st->db->lock();
    if (!g) {
        lg()->warn("[cloud] deleted in the cloud; local links not cleared: db lock");
        return;
    }
    // A failed id is logged and the loop goes on, so one bad row does not keep the other links
    // from being cleared. cloud_clear_stale_ids, by contrast, stops at its first failure.
    for (const auto& cid : cloud_ids)
        if (auto r = library::clear_cloud_record_id_by_cloud_id(g->db(), cid); !r)
            lg()->warn("[cloud] deleted {} in the cloud; clearing its local link failed: {}", cid, r.error().message);
}

// The service is asked first and the library touched second. If the request fails, the local link
// stays, since the cloud copy may still exist.
CommandResult<Unit> cloud_delete_recording(const CloudCommandLinks& l, const CloudIdArgs& a) {
    return signed_in(l, [&](const std::string& token) -> CommandResult<Unit> {
        auto r = delete_recording(token, a.cloudId);
        if (!r) return fail(r.error());
        clear_local_links(l, {a.cloudId});
        return Unit{};
    });
}

CommandResult<BulkDeleteResult> cloud_bulk_delete_recordings(const CloudCommandLinks& l, const CloudIdsArgs& a) {
    return signed_in(l, [&](const std::string& token) -> CommandResult<BulkDeleteResult> {
        auto r = bulk_delete_recordings(token, a.cloudIds);
        if (!r) return fail(r.error());
        // Only the ids the service reports as deleted lose their link, not all that were asked
        // for: with a, b and c requested and a and c confirmed, b stays linked. This has to come
        // before the move below, which empties `r`.
        clear_local_links(l, r->deleted);
        return std::move(*r);
    });
}

// Both tests are written as !(x > y), so a NaN bound is refused as well. Examples: 5 to 5 and -3
// to 0 are refused; -2 to 4 passes and goes out as 0 to 4000 ms.
CommandResult<core::CloudRecordId> cloud_clip(const CloudCommandLinks& l, const CloudClipArgs& a) {
    // An empty or reversed range is refused before anything else (also when signed out). The
    // bounds are clamped at 0 on the wire, so a range that lies wholly before 0 is empty too.
    if (!(a.endSecs > a.startSecs) || !(a.endSecs > 0)) return fail("Ungültiger Clip-Bereich");
    return signed_in(l, [&](const std::string& token) -> CommandResult<core::CloudRecordId> {
        // The values fill ClipRequest by position. Both bounds are doubles, so swapping them, or
        // reordering the struct's fields, would still compile.
        auto r = create_clip(token, {a.recordingId, a.startSecs, a.endSecs, a.title, a.guildId, a.visibility});
        if (!r) return fail(r.error());
        return core::CloudRecordId(r->id);
    });
}

CommandResult<std::optional<std::string>> find_wcl_link_cmd(const CloudCommandLinks& l, const WclLinkArgs& a) {
    return signed_in(l, [&](const std::string& token) -> CommandResult<std::optional<std::string>> {
        // Filled by position as well: name, realm and region are neighbouring fields of one type
        // in WclQuery, so their order matters.
        auto r = find_wcl_link(token, {a.name, a.realm, a.region, a.encounterId, a.startedAt});
        if (!r) return fail(r.error());
        // Success without a report is an answer of null, not an error. Returning here also
        // guarantees that `**r` below has a value.
        if (!*r) return std::optional<std::string>{};
        // Without a library row (a cloud run) the address found is not remembered.
        auto st = l.state ? l.state() : nullptr;
        // Remembering the address is best effort: with no id, an empty id, no library or no lock,
        // the page still gets the address. Only a failed write is logged.
        if (a.id && !a.id->empty() && st && st->db) {
            if (auto g = st->db->lock()) {
                if (auto w = library::update_wcl_url(g->db(), *a.id, **r); !w)
                    lg()->warn("caching WCL url failed: {}", w.error().message);
            }
        }
        return *r;
    });
}

// This does not go through signed_in, because a report may also be sent while signed out; the
// empty token then makes the upload anonymous.
CommandResult<DiagnosticsUploadResult> upload_diagnostics_cmd(const CloudCommandLinks& l) {
    std::string token = token_of(l);
    // The report is built before any request, so a failure here ends the command with nothing
    // sent.
    auto report = cloud::build_diagnostics_report(l.data_dir);
    if (!report) return fail(report.error().message);
    auto r = upload_diagnostics(token, *report);
    if (!r) return fail(r.error());
    lg()->info("diagnostics uploaded (authed={}) → code {}", r->authed, r->code);
    return std::move(*r);
}

}  // namespace

// Every command here is registered for RunOn::Network, as the requests block. The handlers that
// need the links hold their own copy of the shared pointer, which keeps the links alive as long as
// the registry keeps the handler.
void register_service_commands(CommandRegistry& r, const std::shared_ptr<CloudCommandLinks>& l) {
    r.add_typed<JoinGuildArgs, GuildInfo>(
        {"cloud_join_guild", RunOn::Network}, [l](const JoinGuildArgs& a, const Invocation&) {
            // Capturing `a` and the token by reference is sound because signed_in calls the lambda
            // before it returns; it must not be stored or run later.
            return signed_in(*l, [&](const std::string& token) { return result_of(join_guild(token, a.code)); });
        });
    r.add_typed<NoArgs, std::vector<CloudRecording>>(
        {"cloud_list_recordings", RunOn::Network}, [l](const NoArgs&, const Invocation&) {
            return signed_in(*l, [](const std::string& token) { return result_of(list_recordings(token)); });
        });
    r.add_typed<RecordingIdArgs, CloudRecordingDetail>(
        {"cloud_recording_detail", RunOn::Network}, [l](const RecordingIdArgs& a, const Invocation&) {
            return signed_in(
                *l, [&](const std::string& token) { return result_of(recording_detail(token, a.recordingId)); });
        });
    // Deletions use named functions instead of result_of, since they also have local links to
    // clear after the service's answer.
    r.add_typed<CloudIdArgs, Unit>(
        {"cloud_delete_recording", RunOn::Network},
        [l](const CloudIdArgs& a, const Invocation&) { return cloud_delete_recording(*l, a); });
    r.add_typed<CloudIdsArgs, BulkDeleteResult>(
        {"cloud_bulk_delete_recordings", RunOn::Network},
        [l](const CloudIdsArgs& a, const Invocation&) { return cloud_bulk_delete_recordings(*l, a); });
    r.add_typed<UpdateRecordingArgs, CloudRecording>(
        {"cloud_update_recording", RunOn::Network}, [l](const UpdateRecordingArgs& a, const Invocation&) {
            return signed_in(*l, [&](const std::string& token) {
                return result_of(update_recording(token, a.cloudId, a.isPublic, a.guildId));
            });
        });
    r.add_typed<RecordingIdArgs, PlaybackUrls>({"cloud_playback_url", RunOn::Network}, [l](const RecordingIdArgs& a,
                                                                                           const Invocation&) {
        return signed_in(*l, [&](const std::string& token) { return result_of(playback_urls(token, a.recordingId)); });
    });
    r.add_typed<CloudClipArgs, core::CloudRecordId>(
        {"cloud_clip", RunOn::Network}, [l](const CloudClipArgs& a, const Invocation&) { return cloud_clip(*l, a); });
    r.add_typed<WclLinkArgs, std::optional<std::string>>(
        {"find_wcl_link", RunOn::Network},
        [l](const WclLinkArgs& a, const Invocation&) { return find_wcl_link_cmd(*l, a); });
    r.add_typed<NoArgs, DiagnosticsUploadResult>(
        {"upload_diagnostics", RunOn::Network},
        [l](const NoArgs&, const Invocation&) { return upload_diagnostics_cmd(*l); });
    // This handler takes no links and no token, so it works signed out. A failed fetch arrives as
    // an empty list, which the page cannot tell from having no announcements.
    r.add_typed<NoArgs, std::vector<Announcement>>(
        {"fetch_announcements", RunOn::Network},
        [](const NoArgs&, const Invocation&) -> CommandResult<std::vector<Announcement>> {
            return fetch_announcements();
        });
}

}  // namespace korvalen::commands::cloud_cmd
