// The records in which the cloud service answers.
//
// Upload records (MultipartSlot, PartUrl, PartsBatch, ResumeInfo, TrackSlot) are read strictly:
// every key but `uploaded_parts` is required, values must have exactly their JSON kind and range,
// a key given twice refuses the record; an array of the values in field order is accepted too.
// A refusal is the reader's message followed by " at line L column C".
//
// Account records (CloudUser, Plan, Guild) and cloud recording records (CloudRecording,
// CloudRecordingDetail, BulkDeleteResult) are read leniently: a missing or mistyped member gives
// the field's default. Their writers give every key in field order, absent values as null.
// Free-form JSON members (upload_permissions, roster, spans, meta) are kept as compact JSON text.
//
// Example:
//   auto slot = cloud::read_multipart_slot(body);
//   if (!slot) return fail("slot parse (" + std::to_string(status) + "): " + slot.error());
//   cloud::CloudUser me = cloud::cloud_user_from_json_text(body);
//   std::string json = cloud::serialize_cloud_user(me);
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.hpp"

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
    std::optional<std::int64_t> retention_days;
    bool allows_extra_storage = false;
    std::int64_t price_monthly_cents = 0;
};

struct Guild {
    std::int64_t id = 0;
    std::string name;
    std::string role = "member";
    bool is_owner = false;
    bool can_delete_recordings = false;
    std::optional<std::string> upload_permissions;  // any JSON value, compact text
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
    std::int64_t storage_limit_bytes = 0;
    std::vector<Guild> guilds;
};

// The whole reply of GET /me (any text; what is not a JSON object gives the defaults).
CloudUser cloud_user_from_json_text(std::string_view body);
std::string serialize_cloud_user(const CloudUser& user);
std::string serialize_plan(const Plan& plan);
std::string serialize_guild(const Guild& guild);

// The tolerant integer of the service's JSON, given as JSON text of one value: a JSON integer in
// the signed 64-bit range, or a JSON string holding an optional sign and digits; else 0.
std::int64_t json_int_text(std::string_view json_value);

// ---- Cloud recordings ----------------------------------------------------------------------

struct CloudRecording {
    std::string id;
    std::int64_t user_id = 0;
    std::optional<std::int64_t> guild_id;
    std::string title;
    std::string status;
    bool is_public = false;
    bool advanced_combatlog_enabled = false;
    std::string content_type;
    std::optional<std::string> uploader_name;
    std::int64_t size_bytes = 0;
    std::optional<std::int64_t> encounter_id;
    std::optional<std::int64_t> map_id;
    std::optional<std::int64_t> key_level;
    std::optional<std::string> difficulty;
    std::optional<std::string> result;
    std::optional<std::string> started_at;
    std::optional<std::string> uploaded_at;
    std::optional<std::string> expires_at;
    std::optional<std::string> share_url;
    std::optional<std::int64_t> duration_s;
    std::optional<std::string> thumbnail_url;
    std::optional<std::string> event_key;
    std::optional<std::string> perspective_group_id;
    std::vector<std::string> perspective_ids;
    std::vector<std::string> clip_ids;
    std::vector<std::string> pull_clip_ids;
    std::optional<std::string> client_recording_id;
    std::string roster = "null";  // JSON text
    std::optional<double> lowest_hp_pct;
    std::string spans = "null";   // JSON text
};

struct CloudRecordingDetail {
    CloudRecording recording;   // fields 1..28 are written
    std::string meta = "null";  // JSON text
};

struct BulkDeleteFailure {
    std::string id;
    std::string reason = "unknown";
};

struct BulkDeleteResult {
    std::vector<std::string> deleted;
    std::vector<BulkDeleteFailure> failed;
};

// One element of a recordings list (any JSON text; a non-object gives the defaults).
CloudRecording cloud_recording_from_json_text(std::string_view json);
// The elements of the reply's `data` array (a list reply); none when `data` is not an array.
std::vector<CloudRecording> cloud_recordings_from_list_reply(std::string_view body);
// The detail from a reply whose `data` object is the recording.
CloudRecordingDetail cloud_recording_detail_from_reply(std::string_view body);
BulkDeleteResult bulk_delete_result_from_json_text(std::string_view body);

std::string serialize_cloud_recording(const CloudRecording& r);
std::string serialize_cloud_recording_list(const std::vector<CloudRecording>& list);
std::string serialize_cloud_recording_detail(const CloudRecordingDetail& d);
std::string serialize_bulk_delete_result(const BulkDeleteResult& r);

}  // namespace korvalen::cloud
