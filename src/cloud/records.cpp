#include "cloud/records.hpp"

#include "util/strict_json.hpp"

#include <nlohmann/json.hpp>

#include <cmath>
#include <limits>

namespace sj = korvalen::strict_json;

template <>
struct korvalen::strict_json::Record<korvalen::cloud::PartUrl> {
    static constexpr std::string_view name = "PartUrl";
    static constexpr auto fields = std::make_tuple(field("part_number", &korvalen::cloud::PartUrl::part_number, Need::Required),
                                                   field("url", &korvalen::cloud::PartUrl::url, Need::Required));
};
template <>
struct korvalen::strict_json::Record<korvalen::cloud::PartsBatch> {
    static constexpr std::string_view name = "PartsBatch";
    static constexpr auto fields = std::make_tuple(field("parts", &korvalen::cloud::PartsBatch::parts, Need::Required));
};
template <>
struct korvalen::strict_json::Record<korvalen::cloud::ResumeInfo> {
    static constexpr std::string_view name = "ResumeInfo";
    static constexpr auto fields = std::make_tuple(field("part_size", &korvalen::cloud::ResumeInfo::part_size, Need::Required),
                                                   field("part_count", &korvalen::cloud::ResumeInfo::part_count, Need::Required),
                                                   field("uploaded_parts", &korvalen::cloud::ResumeInfo::uploaded_parts),
                                                   field("parts", &korvalen::cloud::ResumeInfo::parts, Need::Required));
};
template <>
struct korvalen::strict_json::Record<korvalen::cloud::MultipartSlot> {
    static constexpr std::string_view name = "MultipartSlot";
    static constexpr auto fields = std::make_tuple(field("record_id", &korvalen::cloud::MultipartSlot::record_id, Need::Required),
                                                   field("storage_path", &korvalen::cloud::MultipartSlot::storage_path, Need::Required),
                                                   field("upload_id", &korvalen::cloud::MultipartSlot::upload_id, Need::Required),
                                                   field("part_size", &korvalen::cloud::MultipartSlot::part_size, Need::Required),
                                                   field("part_count", &korvalen::cloud::MultipartSlot::part_count, Need::Required),
                                                   field("parts", &korvalen::cloud::MultipartSlot::parts, Need::Required));
};
template <>
struct korvalen::strict_json::Record<korvalen::cloud::TrackSlot> {
    static constexpr std::string_view name = "TrackSlot";
    static constexpr auto fields = std::make_tuple(field("put_url", &korvalen::cloud::TrackSlot::put_url, Need::Required));
};

namespace korvalen::cloud {

namespace {

using J = nlohmann::json;
using OJ = nlohmann::ordered_json;

// Line and column (from 1) just after the document's value, where a record check stops.
std::string end_position(std::string_view body) {
    std::size_t end = body.size();
    while (end > 0 && (body[end - 1] == ' ' || body[end - 1] == '\t' || body[end - 1] == '\n' || body[end - 1] == '\r')) --end;
    std::size_t line = 1, col = 0;
    for (std::size_t i = 0; i < end; ++i) {
        if (body[i] == '\n') {
            ++line;
            col = 0;
        } else {
            ++col;
        }
    }
    return " at line " + std::to_string(line) + " column " + std::to_string(col);
}

template <class T>
ReadResult<T> read_strict(std::string_view body) {
    sj::Value v;
    try {
        v = sj::parse(body);
    } catch (const std::exception& e) {
        std::string text = e.what();
        if (text.find(" at line ") == std::string::npos && text.find("at line") == std::string::npos) text += end_position(body);
        return text;
    }
    try {
        return sj::read<T>(v);
    } catch (const std::exception& e) {
        return std::string(e.what()) + end_position(body);
    }
}

J parse_lenient(std::string_view text) {
    J j = J::parse(text.begin(), text.end(), nullptr, false);
    if (j.is_discarded()) return J();
    return j;
}

const J* member(const J& obj, const char* key) {
    if (!obj.is_object()) return nullptr;
    auto it = obj.find(key);
    return it == obj.end() ? nullptr : &*it;
}

std::int64_t json_int(const J* v) {
    if (!v) return 0;
    if (v->is_number_integer() && !v->is_number_unsigned()) return v->get<std::int64_t>();
    if (v->is_number_unsigned()) {
        auto u = v->get<std::uint64_t>();
        return u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) ? 0 : static_cast<std::int64_t>(u);
    }
    if (v->is_string()) {
        const auto& s = v->get_ref<const std::string&>();
        std::size_t i = 0;
        bool neg = false;
        if (i < s.size() && (s[i] == '+' || s[i] == '-')) neg = s[i++] == '-';
        if (i == s.size()) return 0;
        // Accumulate as a negative number so that -2^63 fits.
        std::int64_t acc = 0;
        for (; i < s.size(); ++i) {
            if (s[i] < '0' || s[i] > '9') return 0;
            int d = s[i] - '0';
            if (acc < (std::numeric_limits<std::int64_t>::min() + d) / 10) return 0;
            acc = acc * 10 - d;
        }
        if (!neg) {
            if (acc == std::numeric_limits<std::int64_t>::min()) return 0;
            return -acc;
        }
        return acc;
    }
    return 0;
}

// A JSON integer (no fraction or exponent) in the signed 64-bit range.
std::optional<std::int64_t> strict_int(const J* v) {
    if (!v) return std::nullopt;
    if (v->is_number_unsigned()) {
        auto u = v->get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
        return static_cast<std::int64_t>(u);
    }
    if (v->is_number_integer()) return v->get<std::int64_t>();
    return std::nullopt;
}

std::string text_or(const J* v, std::string fallback) {
    return v && v->is_string() ? v->get<std::string>() : fallback;
}
std::optional<std::string> opt_text(const J* v) {
    if (v && v->is_string()) return v->get<std::string>();
    return std::nullopt;
}
bool boolean(const J* v) { return v && v->is_boolean() && v->get<bool>(); }

std::string compact(const J& v) { return v.dump(-1, ' ', false, J::error_handler_t::replace); }

OJ raw(const std::string& text) {
    OJ j = OJ::parse(text, nullptr, false);
    return j.is_discarded() ? OJ() : j;
}

std::optional<Plan> plan_from_json(const J* v) {
    if (!v || v->is_null()) return std::nullopt;
    Plan p;
    p.name = text_or(member(*v, "name"), "");
    p.slug = text_or(member(*v, "slug"), "");
    p.storage_gb = strict_int(member(*v, "storage_gb")).value_or(20);
    p.retention_days = strict_int(member(*v, "retention_days"));
    p.allows_extra_storage = boolean(member(*v, "allows_extra_storage"));
    p.price_monthly_cents = strict_int(member(*v, "price_monthly_cents")).value_or(0);
    return p;
}

Guild guild_from_json(const J& v) {
    Guild g;
    g.id = json_int(member(v, "id"));
    g.name = text_or(member(v, "name"), "");
    g.role = text_or(member(v, "role"), "member");
    g.is_owner = boolean(member(v, "is_owner"));
    g.can_delete_recordings = boolean(member(v, "can_delete_recordings"));
    if (const J* p = member(v, "upload_permissions"); p && !p->is_null()) g.upload_permissions = compact(*p);
    g.plan = plan_from_json(member(v, "plan"));
    g.storage_used_bytes = json_int(member(v, "storage_used_bytes"));
    g.storage_reserved_bytes = json_int(member(v, "storage_reserved_bytes"));
    g.storage_limit_bytes = json_int(member(v, "storage_limit_bytes"));
    return g;
}

OJ plan_json(const std::optional<Plan>& p) {
    if (!p) return nullptr;
    OJ o = OJ::object();
    o["name"] = p->name;
    o["slug"] = p->slug;
    o["storage_gb"] = p->storage_gb;
    o["retention_days"] = p->retention_days ? OJ(*p->retention_days) : OJ();
    o["allows_extra_storage"] = p->allows_extra_storage;
    o["price_monthly_cents"] = p->price_monthly_cents;
    return o;
}

OJ guild_json(const Guild& g) {
    OJ o = OJ::object();
    o["id"] = g.id;
    o["name"] = g.name;
    o["role"] = g.role;
    o["is_owner"] = g.is_owner;
    o["can_delete_recordings"] = g.can_delete_recordings;
    o["upload_permissions"] = g.upload_permissions ? raw(*g.upload_permissions) : OJ();
    o["plan"] = plan_json(g.plan);
    o["storage_used_bytes"] = g.storage_used_bytes;
    o["storage_reserved_bytes"] = g.storage_reserved_bytes;
    o["storage_limit_bytes"] = g.storage_limit_bytes;
    return o;
}

std::string dump(const OJ& j) { return j.dump(-1, ' ', false, OJ::error_handler_t::replace); }

std::vector<std::string> strings_of(const J* v) {
    std::vector<std::string> out;
    if (v && v->is_array())
        for (const auto& e : *v)
            if (e.is_string()) out.push_back(e.get<std::string>());
    return out;
}

CloudRecording recording_from(const J& v) {
    CloudRecording r;
    r.id = text_or(member(v, "id"), "");
    r.user_id = json_int(member(v, "user_id"));
    r.guild_id = strict_int(member(v, "guild_id"));
    r.title = text_or(member(v, "title"), "");
    r.status = text_or(member(v, "status"), "");
    r.is_public = boolean(member(v, "is_public"));
    r.advanced_combatlog_enabled = boolean(member(v, "advanced_combatlog_enabled"));
    r.content_type = text_or(member(v, "content_type"), "");
    r.uploader_name = opt_text(member(v, "uploader_name"));
    r.size_bytes = json_int(member(v, "size_bytes"));
    r.encounter_id = strict_int(member(v, "encounter_id"));
    r.map_id = strict_int(member(v, "map_id"));
    r.key_level = strict_int(member(v, "key_level"));
    r.difficulty = opt_text(member(v, "difficulty"));
    r.result = opt_text(member(v, "result"));
    r.started_at = opt_text(member(v, "started_at"));
    if (!r.started_at)
        if (auto n = strict_int(member(v, "started_at"))) r.started_at = std::to_string(*n);
    r.uploaded_at = opt_text(member(v, "uploaded_at"));
    r.expires_at = opt_text(member(v, "expires_at"));
    r.share_url = opt_text(member(v, "share_url"));
    r.duration_s = strict_int(member(v, "duration_s"));
    r.thumbnail_url = opt_text(member(v, "thumbnail_url"));
    r.event_key = opt_text(member(v, "event_key"));
    r.perspective_group_id = opt_text(member(v, "perspective_group_id"));
    r.perspective_ids = strings_of(member(v, "perspective_ids"));
    r.clip_ids = strings_of(member(v, "clip_ids"));
    r.pull_clip_ids = strings_of(member(v, "pull_clip_ids"));
    const J* meta = member(v, "meta");
    r.client_recording_id = opt_text(member(v, "client_recording_id"));
    if (!r.client_recording_id && meta) r.client_recording_id = opt_text(member(*meta, "client_recording_id"));
    if (meta)
        if (const J* roster = member(*meta, "roster")) r.roster = compact(*roster);
    if (const J* hp = member(v, "lowest_hp_pct"); hp && hp->is_number()) r.lowest_hp_pct = hp->get<double>();
    if (const J* spans = member(v, "spans")) r.spans = compact(*spans);
    return r;
}

template <class T>
OJ opt(const std::optional<T>& v) {
    return v ? OJ(*v) : OJ();
}

void recording_fields(const CloudRecording& r, OJ& o) {
    o["id"] = r.id;
    o["user_id"] = r.user_id;
    o["guild_id"] = opt(r.guild_id);
    o["title"] = r.title;
    o["status"] = r.status;
    o["is_public"] = r.is_public;
    o["advanced_combatlog_enabled"] = r.advanced_combatlog_enabled;
    o["content_type"] = r.content_type;
    o["uploader_name"] = opt(r.uploader_name);
    o["size_bytes"] = r.size_bytes;
    o["encounter_id"] = opt(r.encounter_id);
    o["map_id"] = opt(r.map_id);
    o["key_level"] = opt(r.key_level);
    o["difficulty"] = opt(r.difficulty);
    o["result"] = opt(r.result);
    o["started_at"] = opt(r.started_at);
    o["uploaded_at"] = opt(r.uploaded_at);
    o["expires_at"] = opt(r.expires_at);
    o["share_url"] = opt(r.share_url);
    o["duration_s"] = opt(r.duration_s);
    o["thumbnail_url"] = opt(r.thumbnail_url);
    o["event_key"] = opt(r.event_key);
    o["perspective_group_id"] = opt(r.perspective_group_id);
    o["perspective_ids"] = r.perspective_ids;
    o["clip_ids"] = r.clip_ids;
    o["pull_clip_ids"] = r.pull_clip_ids;
    o["client_recording_id"] = opt(r.client_recording_id);
    o["roster"] = raw(r.roster);
}

OJ recording_json(const CloudRecording& r) {
    OJ o = OJ::object();
    recording_fields(r, o);
    o["lowest_hp_pct"] = r.lowest_hp_pct && std::isfinite(*r.lowest_hp_pct) ? OJ(*r.lowest_hp_pct) : OJ();
    o["spans"] = raw(r.spans);
    return o;
}

}  // namespace

ReadResult<MultipartSlot> read_multipart_slot(std::string_view body) { return read_strict<MultipartSlot>(body); }
ReadResult<PartsBatch> read_parts_batch(std::string_view body) { return read_strict<PartsBatch>(body); }
ReadResult<ResumeInfo> read_resume_info(std::string_view body) { return read_strict<ResumeInfo>(body); }
ReadResult<TrackSlot> read_track_slot(std::string_view body) { return read_strict<TrackSlot>(body); }

std::int64_t json_int_text(std::string_view json_value) {
    J v = parse_lenient(json_value);
    return json_int(&v);
}

CloudUser cloud_user_from_json_text(std::string_view body) {
    J v = parse_lenient(body);
    CloudUser u;
    u.id = json_int(member(v, "id"));
    u.name = text_or(member(v, "name"), "");
    u.email = text_or(member(v, "email"), "");
    u.role = text_or(member(v, "role"), "user");
    u.release_channel = opt_text(member(v, "release_channel"));
    u.plan = plan_from_json(member(v, "plan"));
    u.storage_used_bytes = json_int(member(v, "storage_used_bytes"));
    u.storage_reserved_bytes = json_int(member(v, "storage_reserved_bytes"));
    u.storage_limit_bytes = json_int(member(v, "storage_limit_bytes"));
    if (const J* g = member(v, "guilds"); g && g->is_array())
        for (const auto& e : *g) u.guilds.push_back(guild_from_json(e));
    return u;
}

std::string serialize_plan(const Plan& plan) { return dump(plan_json(plan)); }
std::string serialize_guild(const Guild& guild) { return dump(guild_json(guild)); }

std::string serialize_cloud_user(const CloudUser& u) {
    OJ o = OJ::object();
    o["id"] = u.id;
    o["name"] = u.name;
    o["email"] = u.email;
    o["role"] = u.role;
    o["release_channel"] = opt(u.release_channel);
    o["plan"] = plan_json(u.plan);
    o["storage_used_bytes"] = u.storage_used_bytes;
    o["storage_reserved_bytes"] = u.storage_reserved_bytes;
    o["storage_limit_bytes"] = u.storage_limit_bytes;
    o["guilds"] = OJ::array();
    for (const auto& g : u.guilds) o["guilds"].push_back(guild_json(g));
    return dump(o);
}

CloudRecording cloud_recording_from_json_text(std::string_view json) { return recording_from(parse_lenient(json)); }

std::vector<CloudRecording> cloud_recordings_from_list_reply(std::string_view body) {
    J v = parse_lenient(body);
    std::vector<CloudRecording> out;
    if (const J* data = member(v, "data"); data && data->is_array())
        for (const auto& e : *data) out.push_back(recording_from(e));
    return out;
}

CloudRecordingDetail cloud_recording_detail_from_reply(std::string_view body) {
    J v = parse_lenient(body);
    CloudRecordingDetail d;
    const J* data = member(v, "data");
    J empty;
    d.recording = recording_from(data ? *data : empty);
    if (data)
        if (const J* meta = member(*data, "meta")) d.meta = compact(*meta);
    return d;
}

BulkDeleteResult bulk_delete_result_from_json_text(std::string_view body) {
    J v = parse_lenient(body);
    BulkDeleteResult r;
    r.deleted = strings_of(member(v, "deleted"));
    if (const J* f = member(v, "failed"); f && f->is_array())
        for (const auto& e : *f) r.failed.push_back({text_or(member(e, "id"), ""), text_or(member(e, "reason"), "unknown")});
    return r;
}

std::string serialize_cloud_recording(const CloudRecording& r) { return dump(recording_json(r)); }

std::string serialize_cloud_recording_list(const std::vector<CloudRecording>& list) {
    OJ a = OJ::array();
    for (const auto& r : list) a.push_back(recording_json(r));
    return dump(a);
}

std::string serialize_cloud_recording_detail(const CloudRecordingDetail& d) {
    OJ o = OJ::object();
    recording_fields(d.recording, o);
    o["meta"] = raw(d.meta);
    return dump(o);
}

std::string serialize_bulk_delete_result(const BulkDeleteResult& r) {
    OJ o = OJ::object();
    o["deleted"] = r.deleted;
    o["failed"] = OJ::array();
    for (const auto& f : r.failed) o["failed"].push_back(OJ{{"id", f.id}, {"reason", f.reason}});
    return dump(o);
}

}  // namespace korvalen::cloud
