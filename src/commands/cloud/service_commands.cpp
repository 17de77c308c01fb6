// Commands that ask the service: guild join, cloud recordings, sharing, the Warcraft Logs link,
// the diagnostics upload and the announcements.
#include "cloud/diagnostics.hpp"
#include "commands/cloud/common.hpp"
#include "commands/cloud/requests.hpp"
#include "library/db/library_db.hpp"
#include "library/db/statements.hpp"

namespace korvalen::commands::cloud_cmd {

namespace {

// Runs `body` with the stored token, or fails with "not_logged_in" before any request.
template <class F>
Reply signed_in(const CloudCommandLinks& l, F&& body) {
    std::string token = token_of(l);
    if (token.empty()) return fail("not_logged_in");
    return body(token);
}

Reply cloud_join_guild(const CloudCommandLinks& l, const json& args) {
    Args a(args, "cloud_join_guild");
    auto code = a.text("code");
    if (a.failed()) return a.reply();
    return signed_in(l, [&](const std::string& token) {
        auto g = join_guild(token, *code);
        return g ? ok_text(strict_json::to_text(*g)) : fail(g.error());
    });
}

Reply cloud_recording_detail(const CloudCommandLinks& l, const json& args) {
    Args a(args, "cloud_recording_detail");
    auto id = a.text("recordingId");
    if (a.failed()) return a.reply();
    return signed_in(l, [&](const std::string& token) {
        auto d = recording_detail(token, *id);
        return d ? ok_text(cloud::serialize_cloud_recording_detail(*d)) : fail(d.error());
    });
}

// The service deleted the recording: the local links go too. When that bookkeeping fails the
// deletion still happened; it is logged, and the page drops stale links at its next listing.
void clear_local_links(const CloudCommandLinks& l, const std::vector<std::string>& cloud_ids) {
    auto st = l.state();
    if (!st || !st->db) {
        lg()->warn("[cloud] deleted in the cloud; local links not cleared: {}", kNotManaged);
        return;
    }
    auto g = st->db->lock();
    if (!g) {
        lg()->warn("[cloud] deleted in the cloud; local links not cleared: db lock");
        return;
    }
    for (const auto& cid : cloud_ids)
        if (auto r = library::clear_cloud_record_id_by_cloud_id(g->db(), cid); !r)
            lg()->warn("[cloud] deleted {} in the cloud; clearing its local link failed: {}", cid, r.error().message);
}

Reply cloud_delete_recording(const CloudCommandLinks& l, const json& args) {
    Args a(args, "cloud_delete_recording");
    auto id = a.text("cloudId");
    if (a.failed()) return a.reply();
    return signed_in(l, [&](const std::string& token) {
        auto r = delete_recording(token, *id);
        if (!r) return fail(r.error());
        clear_local_links(l, {*id});
        return Reply::ok_null();
    });
}

Reply cloud_bulk_delete_recordings(const CloudCommandLinks& l, const json& args) {
    Args a(args, "cloud_bulk_delete_recordings");
    auto ids = a.texts("cloudIds");
    if (a.failed()) return a.reply();
    return signed_in(l, [&](const std::string& token) {
        auto r = bulk_delete_recordings(token, *ids);
        if (!r) return fail(r.error());
        clear_local_links(l, r->deleted);
        return ok_text(cloud::serialize_bulk_delete_result(*r));
    });
}

Reply cloud_update_recording(const CloudCommandLinks& l, const json& args) {
    Args a(args, "cloud_update_recording");
    auto id = a.text("cloudId");
    auto is_public = a.boolean("isPublic");
    auto guild = a.opt_i64("guildId");
    if (a.failed()) return a.reply();
    return signed_in(l, [&](const std::string& token) {
        auto r = update_recording(token, *id, *is_public, *guild);
        return r ? ok_text(cloud::serialize_cloud_recording(*r)) : fail(r.error());
    });
}

Reply cloud_playback_url(const CloudCommandLinks& l, const json& args) {
    Args a(args, "cloud_playback_url");
    auto id = a.text("recordingId");
    if (a.failed()) return a.reply();
    return signed_in(l, [&](const std::string& token) {
        auto r = playback_urls(token, *id);
        return r ? ok_text(strict_json::to_text(*r)) : fail(r.error());
    });
}

Reply cloud_clip(const CloudCommandLinks& l, const json& args) {
    Args a(args, "cloud_clip");
    auto id = a.text("recordingId");
    auto start = a.number("startSecs");
    auto end = a.number("endSecs");
    auto title = a.text("title");
    auto guild = a.opt_i64("guildId");
    auto visibility = a.opt_text("visibility");
    if (a.failed()) return a.reply();
    // An empty or reversed range is refused before anything else (also when signed out). The
    // bounds are clamped at 0 on the wire, so a range that lies wholly before 0 is empty too.
    if (!(*end > *start) || !(*end > 0)) return fail("Ungültiger Clip-Bereich");
    return signed_in(l, [&](const std::string& token) {
        auto r = create_clip(token, {*id, *start, *end, *title, *guild, *visibility});
        return r ? Reply::ok(r->id) : fail(r.error());
    });
}

Reply find_wcl_link_cmd(const CloudCommandLinks& l, const json& args) {
    Args a(args, "find_wcl_link");
    auto id = a.text("id");
    auto name = a.text("name");
    auto realm = a.text("realm");
    auto region = a.text("region");
    auto encounter = a.u32("encounterId");
    auto started = a.i64("startedAt");
    if (a.failed()) return a.reply();
    return signed_in(l, [&](const std::string& token) {
        auto r = find_wcl_link(token, {*name, *realm, *region, *encounter, *started});
        if (!r) return fail(r.error());
        if (!*r) return Reply::ok(nullptr);
        auto st = l.state();
        if (st && st->db) {
            if (auto g = st->db->lock()) {
                if (auto w = library::update_wcl_url(g->db(), *id, **r); !w)
                    lg()->warn("caching WCL url failed: {}", w.error().message);
            }
        }
        return Reply::ok(**r);
    });
}

Reply upload_diagnostics_cmd(const CloudCommandLinks& l) {
    std::string token = token_of(l);
    auto report = cloud::build_diagnostics_report(l.data_dir);
    if (!report) return fail(report.error());
    auto r = upload_diagnostics(token, *report);
    if (!r) return fail(r.error());
    lg()->info("diagnostics uploaded (authed={}) → code {}", r->authed, r->code);
    return ok_text(strict_json::to_text(*r));
}

}  // namespace

void register_service_commands(CommandRegistry& r, const std::shared_ptr<CloudCommandLinks>& l) {
    r.add("cloud_join_guild", [l](const json& a, const Invocation&) { return cloud_join_guild(*l, a); });
    r.add("cloud_list_recordings", [l](const json&, const Invocation&) {
        return signed_in(*l, [](const std::string& token) {
            auto list = list_recordings(token);
            return list ? ok_text(cloud::serialize_cloud_recording_list(*list)) : fail(list.error());
        });
    });
    r.add("cloud_recording_detail", [l](const json& a, const Invocation&) { return cloud_recording_detail(*l, a); });
    r.add("cloud_delete_recording", [l](const json& a, const Invocation&) { return cloud_delete_recording(*l, a); });
    r.add("cloud_bulk_delete_recordings",
          [l](const json& a, const Invocation&) { return cloud_bulk_delete_recordings(*l, a); });
    r.add("cloud_update_recording", [l](const json& a, const Invocation&) { return cloud_update_recording(*l, a); });
    r.add("cloud_playback_url", [l](const json& a, const Invocation&) { return cloud_playback_url(*l, a); });
    r.add("cloud_clip", [l](const json& a, const Invocation&) { return cloud_clip(*l, a); });
    r.add("find_wcl_link", [l](const json& a, const Invocation&) { return find_wcl_link_cmd(*l, a); });
    r.add("upload_diagnostics", [l](const json&, const Invocation&) { return upload_diagnostics_cmd(*l); });
    r.add("fetch_announcements", [](const json&, const Invocation&) {
        return ok_text(strict_json::to_text(fetch_announcements()));
    });
}

}  // namespace korvalen::commands::cloud_cmd
