// cloud_upload, cloud_resume_upload, cloud_pause_upload, cloud_cancel, and the cloud-id link
// commands (cloud_set_record_id, cloud_clear_stale_ids, cloud_relink_recordings).
#include "cloud/api.hpp"
#include "cloud/progress.hpp"
#include "cloud/upload.hpp"
#include "commands/cloud/common.hpp"
#include "commands/cloud/results.hpp"
#include "core/events.hpp"
#include "library/db/library_db.hpp"
#include "library/db/statements.hpp"

#include "util/log_text.hpp"

#include <fmt/format.h>

namespace korvalen::commands::cloud_cmd {

namespace {

using state::AppState;
using state::Flag;

// The two registrations of a running upload. Made under one hold of the cancel map's lock, so
// of two starts of the same recording exactly one proceeds; removed when the flow has ended.
class UploadRegistration {
public:
    static std::optional<UploadRegistration> take(AppState& st, const std::string& id, std::string& refusal) {
        UploadRegistration reg(st, id);
        bool taken = st.upload_cancel_flags->with([&](state::UploadFlags& m) {
            if (m.count(id)) return false;
            m[id] = reg.cancel;
            return true;
        });
        if (!taken) {
            lg()->warn("[cloud] upload already in progress for id={} — ignoring duplicate start", util::log_safe(id));
            refusal = "already_uploading";
            return std::nullopt;
        }
        if (st.upload_pause_flags) st.upload_pause_flags->with([&](state::UploadFlags& m) { m[id] = reg.pause; });
        reg.active_ = true;
        return reg;
    }
    UploadRegistration(UploadRegistration&& o) noexcept
        : st_(o.st_),
          id_(std::move(o.id_)),
          cancel(std::move(o.cancel)),
          pause(std::move(o.pause)),
          active_(o.active_) {
        o.active_ = false;
    }
    ~UploadRegistration() {
        if (!active_) return;
        st_.upload_cancel_flags->with([&](state::UploadFlags& m) { m.erase(id_); });
        if (st_.upload_pause_flags) st_.upload_pause_flags->with([&](state::UploadFlags& m) { m.erase(id_); });
    }

private:
    UploadRegistration(AppState& st, std::string id)
        : st_(st), id_(std::move(id)), cancel(std::make_shared<Flag>(false)), pause(std::make_shared<Flag>(false)) {}
    AppState& st_;
    std::string id_;

public:
    std::shared_ptr<Flag> cancel;
    std::shared_ptr<Flag> pause;

private:
    bool active_ = false;
};

std::shared_ptr<std::atomic<std::uint32_t>> speed_limit_of(AppState& st) {
    static auto unlimited = std::make_shared<std::atomic<std::uint32_t>>(0);
    return st.upload_speed_limit ? st.upload_speed_limit : unlimited;
}

cloud::ProgressSink sink_of(const CloudCommandLinks& l) {
    auto events = l.events;
    return [events](const cloud::CloudUploadProgress& p) {
        if (events) core::emit<core::CloudUploadEvent>(*events, p);
    };
}

CommandResult<core::CloudRecordId> cloud_upload(const CloudCommandLinks& l, const UploadArgs& a) {
    const std::string* id = &a.id;
    const std::optional<std::int64_t>* guild = &a.guildId;
    auto st = l.state ? l.state() : nullptr;
    if (!st || !st->db || !st->upload_cancel_flags) return state_not_managed();
    lg()->info("[cloud] cloud_upload command invoked id={} guild_id={}", util::log_safe(*id),
               *guild ? fmt::format("Some({})", **guild) : "None");
    std::string token = token_of(l);
    if (token.empty()) return fail("not_logged_in");

    auto row = cloud::find_recording_for_upload(*st->db, *id);
    if (!row) return fail(row.error().message);

    std::string refusal;
    auto reg = UploadRegistration::take(*st, *id, refusal);
    if (!reg) return fail(refusal);

    auto limit = speed_limit_of(*st);
    cloud::UploadDeps deps{*st->db, cloud::UploadControl{*reg->cancel, *reg->pause, *limit}, sink_of(l),
                           l.sidecars.get()};
    auto out = cloud::upload_recording({std::move(*row), *guild, token}, deps);

    // A paused upload keeps its cloud record for resuming. A failed one drops the link this
    // run made; a run that failed before the service granted a slot leaves an earlier upload's
    // link alone (that cloud copy still exists). The link is dropped while the upload is still
    // registered: a new start is refused until then, so the link it makes cannot be lost here.
    if (!out.ok() && out.end != cloud::UploadEnd::Paused && out.slot_granted) {
        if (auto g = st->db->lock()) {
            // A stale link would offer a cloud copy that was never completed; say so in the log.
            auto w = library::clear_cloud_record_id(g->db(), *id);
            if (!w.ok())
                lg()->error("[cloud] library write failed for recording {}: stale cloud link not cleared: {}",
                            util::log_safe(*id), w.error().message);
        }
    }
    reg.reset();  // unregistered before the answer: a new start is accepted from now on
    if (out.ok()) return core::CloudRecordId(out.record_id);
    return out.error ? *out.error : fail("upload failed");
}

CommandResult<core::CloudRecordId> cloud_resume_upload(const CloudCommandLinks& l, const ResumeUploadArgs& a) {
    const std::string* id = &a.id;
    const std::string* record_id = &a.recordId;
    auto st = l.state ? l.state() : nullptr;
    if (!st || !st->db || !st->upload_cancel_flags) return state_not_managed();
    lg()->info("[cloud] cloud_resume_upload id={} record={}", util::log_safe(*id), util::log_safe(*record_id));
    std::string token = token_of(l);
    if (token.empty()) return fail("not_logged_in");

    std::optional<std::string> path;
    {
        auto g = st->db->lock();
        if (!g) return fail("db lock");
        auto p = library::get_file_path(g->db(), *id);
        if (!p) return fail(p.error().message);
        path = *p;
    }
    if (!path) return fail("no video file for this recording");

    std::string refusal;
    auto reg = UploadRegistration::take(*st, *id, refusal);
    if (!reg) return fail(refusal);

    std::map<std::uint32_t, std::string> etags;
    {
        auto g = st->db->lock();
        if (!g) return fail("db lock");
        auto e = library::load_part_etags(g->db(), *id);
        if (!e) return fail(e.error().message);
        etags = std::move(*e);
    }
    auto limit = speed_limit_of(*st);
    cloud::UploadDeps deps{*st->db, cloud::UploadControl{*reg->cancel, *reg->pause, *limit}, sink_of(l),
                           l.sidecars.get()};
    auto out = cloud::resume_upload({*id, *record_id, *path, std::move(etags), token}, deps);
    // The link is stored while the upload is still registered, as cloud_upload clears it.
    if (out.ok()) {
        if (auto g = st->db->lock()) {
            auto w = library::set_cloud_record_id(g->db(), *id, out.record_id);
            if (!w.ok())
                lg()->error("[cloud] library write failed for recording {}: cloud record id {} not stored: {}",
                            util::log_safe(*id), util::log_safe(out.record_id), w.error().message);
        }
    }
    reg.reset();
    if (!out.ok()) return out.error ? *out.error : fail("upload failed");
    return core::CloudRecordId(out.record_id);
}

// cloud_pause_upload / cloud_cancel: set the flag of a running upload; null whatever happens.
CommandResult<Unit> raise_flag(const CloudCommandLinks& l, const IdArgs& a, bool cancel) {
    const std::string* id = &a.id;
    auto st = l.state ? l.state() : nullptr;
    if (!st) return state_not_managed();
    auto& map = cancel ? st->upload_cancel_flags : st->upload_pause_flags;
    if (map) {
        map->with([&](state::UploadFlags& m) {
            if (auto it = m.find(*id); it != m.end()) it->second->store(true);
        });
    }
    return Unit{};
}

// ---- Cloud-id links -------------------------------------------------------------------------

CommandResult<Unit> cloud_set_record_id(const CloudCommandLinks& l, const SetRecordIdArgs& a) {
    auto st = l.state ? l.state() : nullptr;
    if (!st || !st->db) return state_not_managed();
    auto g = st->db->lock();
    if (!g) return fail("db lock");
    if (auto r = library::set_cloud_record_id(g->db(), a.id, a.cloudId); !r) return fail(r.error().message);
    return Unit{};
}

CommandResult<Unit> cloud_clear_stale_ids(const CloudCommandLinks& l, const CloudIdsArgs& a) {
    auto st = l.state ? l.state() : nullptr;
    if (!st || !st->db) return state_not_managed();
    auto g = st->db->lock();
    if (!g) return fail("db lock");
    for (const auto& cid : a.cloudIds)
        if (auto r = library::clear_cloud_record_id_by_cloud_id(g->db(), cid); !r) return fail(r.error().message);
    return Unit{};
}

CommandResult<std::int64_t> cloud_relink_recordings(const CloudCommandLinks& l, const RelinkArgs& a) {
    const std::vector<RelinkPair>& pairs = a.pairs;
    auto st = l.state ? l.state() : nullptr;
    if (!st || !st->db) return state_not_managed();
    auto g = st->db->lock();
    if (!g) return fail("db lock");
    std::int64_t linked = 0;
    for (const auto& p : pairs) {
        // A link holds only an id that can later go into a request path as one segment; one bad
        // id from the listing does not cost the other links.
        if (!cloud::valid_cloud_id(p.cloud_id)) {
            lg()->warn("[cloud] relink {} skipped: invalid cloud id {}", util::log_safe(p.local_id),
                       util::log_safe(p.cloud_id));
            continue;
        }
        auto r = library::set_cloud_record_id_if_unset(g->db(), p.local_id, p.cloud_id);
        if (!r) {
            lg()->warn("[cloud] relink {} failed: {}", util::log_safe(p.local_id), r.error().message);
        } else if (*r) {
            ++linked;
            lg()->info("[cloud] relinked {} → {}", util::log_safe(p.local_id), util::log_safe(p.cloud_id));
        }
    }
    return linked;
}

}  // namespace

void register_upload_commands(CommandRegistry& r, const std::shared_ptr<CloudCommandLinks>& l) {
    r.add_typed<UploadArgs, core::CloudRecordId>(
        {"cloud_upload", RunOn::Network}, [l](const UploadArgs& a, const Invocation&) { return cloud_upload(*l, a); });
    r.add_typed<ResumeUploadArgs, core::CloudRecordId>(
        {"cloud_resume_upload", RunOn::Network},
        [l](const ResumeUploadArgs& a, const Invocation&) { return cloud_resume_upload(*l, a); });
    r.add_typed<IdArgs, Unit>({"cloud_pause_upload", RunOn::Task},
                              [l](const IdArgs& a, const Invocation&) { return raise_flag(*l, a, false); });
    r.add_typed<IdArgs, Unit>({"cloud_cancel", RunOn::Task},
                              [l](const IdArgs& a, const Invocation&) { return raise_flag(*l, a, true); });
    r.add_typed<SetRecordIdArgs, Unit>(
        {"cloud_set_record_id", RunOn::Task},
        [l](const SetRecordIdArgs& a, const Invocation&) { return cloud_set_record_id(*l, a); });
    r.add_typed<CloudIdsArgs, Unit>(
        {"cloud_clear_stale_ids", RunOn::Task},
        [l](const CloudIdsArgs& a, const Invocation&) { return cloud_clear_stale_ids(*l, a); });
    r.add_typed<RelinkArgs, std::int64_t>(
        {"cloud_relink_recordings", RunOn::Task},
        [l](const RelinkArgs& a, const Invocation&) { return cloud_relink_recordings(*l, a); });
}

}  // namespace korvalen::commands::cloud_cmd
