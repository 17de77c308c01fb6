// The records in which the cloud service answers.
//
// Upload records (MultipartSlot, PartUrl, PartsBatch, ResumeInfo, TrackSlot) are read strictly:
// every key but `uploaded_parts` is required, values must have exactly their JSON kind and range,
// a key given twice refuses the record; an array of the values in field order is accepted too.
// A refusal is the reader's message followed by " at line L column C".
//
// Account records (CloudUser, Plan, Guild) and cloud recording records (CloudRecording,
// CloudRecordingDetail, BulkDeleteResult) are read leniently, member by member over their one
// declaration below: a member that is missing, null or of the wrong kind gives the field's
// default and never refuses the record; a list keeps the elements that read (a record element
// always reads, as a record that is no object gives its defaults); integers are JSON integers in
// the signed 64-bit range. The codecs IntOrText, TextOrInt, InMeta and AlsoInMeta mark the
// members the service sends otherwise. The service's words (a recording's kind, status and
// result) are texts, passed on as it keeps them: it holds them in the words of the version that
// uploaded, and may add words later. The same declarations are how the commands hand the
// records to the page: every key in field order, absent values as null, lists always (empty as
// []), free-form JSON members (upload_permissions, roster, spans, meta) as the service sent them
// (null when it sent none), a floating-point number not finite as null.
//
// Example:
//   auto slot = cloud::read_multipart_slot(body);
//   if (!slot) return fail("slot parse (" + std::to_string(status) + "): " + slot.error());
//   cloud::CloudUser me = cloud::cloud_user_from_json_text(body);
//   std::string json = strict_json::to_text(me);   // {"id":…,"name":…,…,"guilds":[…]}
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/ids.hpp"
#include "util/result.hpp"
#include "util/strict_json.hpp"

#include <nlohmann/json.hpp>

#include <cmath>

namespace korvalen::cloud {

struct PartUrl {
    std::uint32_t part_number = 0;
    std::string url;
};

struct PartsBatch {
    std::vector<PartUrl> parts;
};

struct ResumeInfo {
    std::uint64_t part_size = 0;
    std::uint32_t part_count = 0;
    std::vector<std::uint32_t> uploaded_parts;
    std::vector<PartUrl> parts;
};

struct MultipartSlot {
    std::string record_id;
    std::string storage_path;
    std::string upload_id;
    std::uint64_t part_size = 0;
    std::uint32_t part_count = 0;
    std::vector<PartUrl> parts;
};

struct TrackSlot {
    std::string put_url;
};

template <class T>
using ReadResult = util::Result<T, std::string>;

ReadResult<MultipartSlot> read_multipart_slot(std::string_view body);
ReadResult<PartsBatch> read_parts_batch(std::string_view body);
ReadResult<ResumeInfo> read_resume_info(std::string_view body);
ReadResult<TrackSlot> read_track_slot(std::string_view body);

// ---- Account -----------------------------------------------------------------------------

struct Plan {
    std::string name;
    std::string slug;
    std::int64_t storage_gb = 20;
    std::optional<std::int64_t> retention_days;  // none: recordings do not expire
    bool allows_extra_storage = false;
    std::int64_t price_monthly_cents = 0;
};

struct Guild {
    std::int64_t id = 0;
    std::string name;
    std::string role = "member";
    bool is_owner = false;
    bool can_delete_recordings = false;
    nlohmann::json upload_permissions;  // as the service sent it; null when it sent none
    std::optional<Plan> plan;
    std::int64_t storage_used_bytes = 0;
    std::int64_t storage_reserved_bytes = 0;
    std::int64_t storage_limit_bytes = 0;
};

struct CloudUser {
    std::int64_t id = 0;
    std::string name;
    std::string email;
    std::string role = "user";
    std::optional<std::string> release_channel;
    std::optional<Plan> plan;
    std::int64_t storage_used_bytes = 0;
    std::int64_t storage_reserved_bytes = 0;
    std::int64_t storage_limit_bytes = 0;  // 0: none known
    std::vector<Guild> guilds;
};

// The whole reply of GET /me (any text; what is not a JSON object gives the defaults).
CloudUser cloud_user_from_json_text(std::string_view body);

// The tolerant integer of the service's JSON, given as JSON text of one value: a JSON integer in
// the signed 64-bit range, or a JSON string holding an optional sign and digits; else 0.
std::int64_t json_int_text(std::string_view json_value);

// ---- Cloud recordings ----------------------------------------------------------------------

// Keys 1 to 28, shared by the detail and the list element.
struct CloudRecordingCommon {
    core::CloudRecordId id;
    std::int64_t user_id = 0;
    std::optional<std::int64_t> guild_id;  // none: private
    std::string title;
    std::string status;
    bool is_public = false;
    bool advanced_combatlog_enabled = false;
    std::string content_type;  // the service's word for the kind, as it keeps it ("mplus", "mythic_plus", …)
    std::optional<std::string> uploader_name;
    std::int64_t size_bytes = 0;
    std::optional<std::int64_t> encounter_id;
    std::optional<std::int64_t> map_id;
    std::optional<std::int64_t> key_level;
    std::optional<std::string> difficulty;
    std::optional<std::string> result;  // as the service keeps it ("kill", "in_time", …)
    std::optional<std::string> started_at;
    std::optional<std::string> uploaded_at;
    std::optional<std::string> expires_at;
    std::optional<std::string> share_url;
    std::optional<std::int64_t> duration_s;
    std::optional<std::string> thumbnail_url;
    std::optional<std::string> event_key;
    std::optional<std::string> perspective_group_id;
    std::vector<core::CloudRecordId> perspective_ids;
    std::vector<core::CloudRecordId> clip_ids;
    std::vector<core::CloudRecordId> pull_clip_ids;
    std::optional<core::RecordingId> client_recording_id;  // the local recording the upload came from
    nlohmann::json roster;                                 // the service's meta.roster, or null
};

// An element of the recordings list (and the answer to an update).
struct CloudRecording : CloudRecordingCommon {
    std::optional<double> lowest_hp_pct;
    nlohmann::json spans;
};

// One recording in detail: keys 1 to 28, then the service's additional data.
struct CloudRecordingDetail : CloudRecordingCommon {
    nlohmann::json meta;
};

struct BulkDeleteFailure {
    core::CloudRecordId id;
    std::string reason = "unknown";
};

struct BulkDeleteResult {
    std::vector<core::CloudRecordId> deleted;
    std::vector<BulkDeleteFailure> failed;
};

// One element of a recordings list (any JSON text; a non-object gives the defaults).
CloudRecording cloud_recording_from_json_text(std::string_view json);
// The elements of the reply's `data` array (a list reply); none when `data` is not an array.
std::vector<CloudRecording> cloud_recordings_from_list_reply(std::string_view body);
// The detail from a reply whose `data` object is the recording.
CloudRecordingDetail cloud_recording_detail_from_reply(std::string_view body);
BulkDeleteResult bulk_delete_result_from_json_text(std::string_view body);

// Codecs that mark how the lenient readers take a member; written, and read strictly, as the
// plain type they derive from.
// An id or byte count the service may also send as decimal text ("12"; json_int_text's rule).
struct IntOrText : strict_json::Codec<std::int64_t> {};
// A time the service may also send as an integer, kept as its decimal text.
struct TextOrInt : strict_json::Codec<std::optional<std::string>> {};
// A member of the recording's `meta` object (under the same key), never read from the top.
struct InMeta : strict_json::Codec<nlohmann::json> {};
// A member read from the top, or from the recording's `meta` object when the top has none.
struct AlsoInMeta : strict_json::Codec<std::optional<std::string>> {};

// A floating-point number written as null when absent or not finite.
struct FiniteOrNull {
    static std::string expected() { return "f64"; }
    static std::optional<double> read(const strict_json::Value& v) {
        if (v.is_null()) return std::nullopt;
        return strict_json::Codec<double>::read(v);
    }
    static nlohmann::ordered_json write(const std::optional<double>& d) {
        if (!d || !std::isfinite(*d)) return nullptr;
        return *d;
    }
};

}  // namespace korvalen::cloud

namespace korvalen::strict_json {

template <>
struct Record<cloud::Plan> {
    using T = cloud::Plan;
    static constexpr std::string_view name = "Plan";
    static constexpr auto fields = std::make_tuple(
        field("name", &T::name), field("slug", &T::slug), field("storage_gb", &T::storage_gb),
        field("retention_days", &T::retention_days), field("allows_extra_storage", &T::allows_extra_storage),
        field("price_monthly_cents", &T::price_monthly_cents));
};

template <>
struct Record<cloud::Guild> {
    using T = cloud::Guild;
    static constexpr std::string_view name = "Guild";
    static constexpr auto fields =
        std::make_tuple(field<cloud::IntOrText>("id", &T::id), field("name", &T::name), field("role", &T::role),
                        field("is_owner", &T::is_owner), field("can_delete_recordings", &T::can_delete_recordings),
                        field("upload_permissions", &T::upload_permissions), field("plan", &T::plan),
                        field<cloud::IntOrText>("storage_used_bytes", &T::storage_used_bytes),
                        field<cloud::IntOrText>("storage_reserved_bytes", &T::storage_reserved_bytes),
                        field<cloud::IntOrText>("storage_limit_bytes", &T::storage_limit_bytes));
};

template <>
struct Record<cloud::CloudUser> {
    using T = cloud::CloudUser;
    static constexpr std::string_view name = "CloudUser";
    static constexpr auto fields = std::make_tuple(
        field<cloud::IntOrText>("id", &T::id), field("name", &T::name), field("email", &T::email),
        field("role", &T::role), field("release_channel", &T::release_channel), field("plan", &T::plan),
        field<cloud::IntOrText>("storage_used_bytes", &T::storage_used_bytes),
        field<cloud::IntOrText>("storage_reserved_bytes", &T::storage_reserved_bytes),
        field<cloud::IntOrText>("storage_limit_bytes", &T::storage_limit_bytes), field("guilds", &T::guilds));
};

namespace detail {
// The fields of CloudRecordingCommon as fields of the record T derived from it.
template <class T>
constexpr auto cloud_recording_common_fields() {
    using C = cloud::CloudRecordingCommon;
    using S = std::string;
    using Id = core::CloudRecordId;
    using L = std::vector<Id>;
    using I = std::int64_t;
    using OS = std::optional<std::string>;
    using OI = std::optional<std::int64_t>;
    return std::make_tuple(
        field("id", static_cast<Id T::*>(&C::id)), field<cloud::IntOrText>("user_id", static_cast<I T::*>(&C::user_id)),
        field("guild_id", static_cast<OI T::*>(&C::guild_id)), field("title", static_cast<S T::*>(&C::title)),
        field("status", static_cast<S T::*>(&C::status)), field("is_public", static_cast<bool T::*>(&C::is_public)),
        field("advanced_combatlog_enabled", static_cast<bool T::*>(&C::advanced_combatlog_enabled)),
        field("content_type", static_cast<S T::*>(&C::content_type)),
        field("uploader_name", static_cast<OS T::*>(&C::uploader_name)),
        field<cloud::IntOrText>("size_bytes", static_cast<I T::*>(&C::size_bytes)),
        field("encounter_id", static_cast<OI T::*>(&C::encounter_id)),
        field("map_id", static_cast<OI T::*>(&C::map_id)), field("key_level", static_cast<OI T::*>(&C::key_level)),
        field("difficulty", static_cast<OS T::*>(&C::difficulty)), field("result", static_cast<OS T::*>(&C::result)),
        field<cloud::TextOrInt>("started_at", static_cast<OS T::*>(&C::started_at)),
        field("uploaded_at", static_cast<OS T::*>(&C::uploaded_at)),
        field("expires_at", static_cast<OS T::*>(&C::expires_at)),
        field("share_url", static_cast<OS T::*>(&C::share_url)),
        field("duration_s", static_cast<OI T::*>(&C::duration_s)),
        field("thumbnail_url", static_cast<OS T::*>(&C::thumbnail_url)),
        field("event_key", static_cast<OS T::*>(&C::event_key)),
        field("perspective_group_id", static_cast<OS T::*>(&C::perspective_group_id)),
        field("perspective_ids", static_cast<L T::*>(&C::perspective_ids)),
        field("clip_ids", static_cast<L T::*>(&C::clip_ids)),
        field("pull_clip_ids", static_cast<L T::*>(&C::pull_clip_ids)),
        field<cloud::AlsoInMeta>("client_recording_id",
                                 static_cast<std::optional<core::RecordingId> T::*>(&C::client_recording_id)),
        field<cloud::InMeta>("roster", static_cast<nlohmann::json T::*>(&C::roster)));
}
}  // namespace detail

template <>
struct Record<cloud::CloudRecordingDetail> {
    using T = cloud::CloudRecordingDetail;
    static constexpr std::string_view name = "CloudRecordingDetail";
    static constexpr auto fields =
        std::tuple_cat(detail::cloud_recording_common_fields<T>(), std::make_tuple(field("meta", &T::meta)));
};

template <>
struct Record<cloud::CloudRecording> {
    using T = cloud::CloudRecording;
    static constexpr std::string_view name = "CloudRecording";
    static constexpr auto fields = std::tuple_cat(
        detail::cloud_recording_common_fields<T>(),
        std::make_tuple(field<cloud::FiniteOrNull>("lowest_hp_pct", &T::lowest_hp_pct), field("spans", &T::spans)));
};

template <>
struct Record<cloud::BulkDeleteFailure> {
    using T = cloud::BulkDeleteFailure;
    static constexpr std::string_view name = "BulkDeleteFailure";
    static constexpr auto fields = std::make_tuple(field("id", &T::id), field("reason", &T::reason));
};

template <>
struct Record<cloud::BulkDeleteResult> {
    using T = cloud::BulkDeleteResult;
    static constexpr std::string_view name = "BulkDeleteResult";
    static constexpr auto fields = std::make_tuple(field("deleted", &T::deleted), field("failed", &T::failed));
};

}  // namespace korvalen::strict_json
