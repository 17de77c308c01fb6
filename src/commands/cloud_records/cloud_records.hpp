// The result records of the cloud and update commands, declared once with the strict record
// layer: the writer gives every key in declaration order, absent values as null, lists always
// (empty as []), pass-through JSON values as the service sent them (null when it sent none), and
// floating-point numbers in their shortest exact form (null when absent or not finite).
//
//   CloudUser u = ...;
//   std::string text = strict_json::to_text(u);   // {"id":1,"name":"…",…,"guilds":[]}
//
// The cloud commands that answer with them register later; until then nothing is registered.
#pragma once

#include "util/strict_json.hpp"

#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace korvalen::commands {

// Held as an optional by both Guild and CloudUser, so an owner without a plan is written as
// "plan": null rather than as an object full of zeros and empty strings.
struct Plan {
    std::string name;
    std::string slug;
    std::int64_t storage_gb = 0;
    // Optional because 0 is a value of its own: an absent period is written as null, a period of
    // zero as 0.
    std::optional<std::int64_t> retention_days;
    bool allows_extra_storage = false;
    std::int64_t price_monthly_cents = 0;
};

struct Guild {
    std::int64_t id = 0;
    std::string name;
    std::string role;
    bool is_owner = false;
    bool can_delete_recordings = false;
    // A default-constructed nlohmann::json is null, so a Guild whose permissions were not filled
    // in is written with null here and needs no optional.
    nlohmann::json upload_permissions;  // as the service sent it
    std::optional<Plan> plan;
    std::int64_t storage_used_bytes = 0;
    std::int64_t storage_reserved_bytes = 0;
    std::int64_t storage_limit_bytes = 0;
};

struct CloudUser {
    std::int64_t id = 0;
    std::string name;
    std::string email;
    // Unlike the other strings here this one does not start empty: a CloudUser built without a
    // role is written with "user".
    std::string role = "user";
    std::optional<std::string> release_channel;
    std::optional<Plan> plan;
    std::int64_t storage_used_bytes = 0;
    std::int64_t storage_reserved_bytes = 0;
    std::int64_t storage_limit_bytes = 0;  // 0: none known
    std::vector<Guild> guilds;
};

struct GuildInfo {
    std::int64_t id = 0;
    std::string name;
    std::string slug;
};

// Keys 1 to 28, shared by the detail and the list element.
struct CloudRecordingCommon {
    // A member added to this struct is not written by itself. It also needs an entry in
    // detail::cloud_recording_common_fields, at the position its key should take; that one entry
    // serves both derived records.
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
    // The three lists have no optional around them, so "none" and "not given" cannot be told
    // apart: both are written as [].
    std::vector<std::string> perspective_ids;
    std::vector<std::string> clip_ids;
    std::vector<std::string> pull_clip_ids;
    std::optional<std::string> client_recording_id;
    nlohmann::json roster;
};

// Inherits the shared members and adds one, which becomes key 29, after roster.
struct CloudRecordingDetail : CloudRecordingCommon {
    nlohmann::json meta;
};

// Inherits the shared members and adds two, which become keys 29 and 30. It has no meta, and the
// detail has no spans.
struct CloudRecording : CloudRecordingCommon {
    // Written through FiniteOrNull, not the plain double codec. The choice is made in this
    // record's field list, so a further double gets the same treatment only if its entry names
    // FiniteOrNull too.
    std::optional<double> lowest_hp_pct;
    nlohmann::json spans;
};

struct BulkDeleteFailure {
    std::string id;
    std::string reason;
};

// Keeps successes and failures side by side, so a delete that worked for some ids only can be told
// in one answer. Each failed id carries its own reason.
struct BulkDeleteResult {
    std::vector<std::string> deleted;
    std::vector<BulkDeleteFailure> failed;
};

// Both addresses may be absent independently. With neither set the text is still
// {"stream_url":null,"embed_url":null}, not an empty object.
struct PlaybackUrls {
    std::optional<std::string> stream_url;
    std::optional<std::string> embed_url;
};

struct DiagnosticsUploadResult {
    std::string code;
    std::optional<std::string> url;
    bool authed = false;
};

// The latest version and its notes are plain strings and come out as "" when unset, while the
// stable ones are optional and come out as null. A reader has to test the two pairs differently.
struct UpdateCheck {
    bool available = false;
    std::string current;
    std::string latest;
    std::string notes;
    bool latest_is_stable = false;
    std::optional<std::string> stable_version;
    std::optional<std::string> stable_notes;
    bool stable_is_downgrade = false;
};

// A floating-point number that is written as null when absent or not finite.
struct FiniteOrNull {
    // Names a plain f64 although read accepts null as well.
    static std::string expected() { return "f64"; }
    // Handles null itself and leaves any other value to the plain double codec, so that codec's
    // rules decide what counts as a number.
    static std::optional<double> read(const strict_json::Value& v) {
        if (v.is_null()) return std::nullopt;
        return strict_json::Codec<double>::read(v);
    }
    // JSON has no literal for NaN or infinity, so both become null. For example 12.5 stays 12.5,
    // while an empty optional and NaN both give null. A NaN therefore does not survive a round
    // trip: read turns that null into an empty optional.
    static nlohmann::ordered_json write(const std::optional<double>& d) {
        if (!d || !std::isfinite(*d)) return nullptr;
        return *d;
    }
};

}  // namespace korvalen::commands

namespace korvalen::strict_json {

// C++ wants a specialisation declared before any use that would instantiate the primary template.
// Plan therefore comes before Guild, and both before CloudUser, which contains them; keep that
// order when adding nested records.
template <>
struct Record<commands::Plan> {
    using T = commands::Plan;
    static constexpr std::string_view name = "Plan";
    // Each entry ties a JSON key to a member pointer. The key is a separate string, so renaming a
    // member leaves the JSON unchanged, while moving an entry moves its key in the output.
    static constexpr auto fields = std::make_tuple(
        field("name", &T::name), field("slug", &T::slug), field("storage_gb", &T::storage_gb),
        field("retention_days", &T::retention_days), field("allows_extra_storage", &T::allows_extra_storage),
        field("price_monthly_cents", &T::price_monthly_cents));
};

template <>
struct Record<commands::Guild> {
    using T = commands::Guild;
    static constexpr std::string_view name = "Guild";
    static constexpr auto fields = std::make_tuple(
        field("id", &T::id), field("name", &T::name), field("role", &T::role), field("is_owner", &T::is_owner),
        field("can_delete_recordings", &T::can_delete_recordings), field("upload_permissions", &T::upload_permissions),
        field("plan", &T::plan), field("storage_used_bytes", &T::storage_used_bytes),
        field("storage_reserved_bytes", &T::storage_reserved_bytes),
        field("storage_limit_bytes", &T::storage_limit_bytes));
};

template <>
struct Record<commands::CloudUser> {
    using T = commands::CloudUser;
    static constexpr std::string_view name = "CloudUser";
    // The guilds entry needs only the member pointer: the element type has its own Record above,
    // which supplies the keys of each list element.
    static constexpr auto fields = std::make_tuple(
        field("id", &T::id), field("name", &T::name), field("email", &T::email), field("role", &T::role),
        field("release_channel", &T::release_channel), field("plan", &T::plan),
        field("storage_used_bytes", &T::storage_used_bytes), field("storage_reserved_bytes", &T::storage_reserved_bytes),
        field("storage_limit_bytes", &T::storage_limit_bytes), field("guilds", &T::guilds));
};

template <>
struct Record<commands::GuildInfo> {
    using T = commands::GuildInfo;
    static constexpr std::string_view name = "GuildInfo";
    static constexpr auto fields = std::make_tuple(field("id", &T::id), field("name", &T::name), field("slug", &T::slug));
};

namespace detail {
// Builds the shared entries for a derived record T. Naming an inherited member through T still
// gives a pointer to a member of the base: &CloudRecording::id has type std::string
// CloudRecordingCommon::*. The casts turn it into std::string CloudRecording::*, so these entries
// have the same class type as the ones the record adds itself.
template <class T>
constexpr auto cloud_recording_common_fields() {
    // Every cast spells out the member's exact type. Changing a type in CloudRecordingCommon
    // without changing it here stops the build, as a member pointer cannot be cast to another
    // value type.
    return std::make_tuple(
        field("id", static_cast<std::string T::*>(&T::id)), field("user_id", static_cast<std::int64_t T::*>(&T::user_id)),
        field("guild_id", static_cast<std::optional<std::int64_t> T::*>(&T::guild_id)),
        field("title", static_cast<std::string T::*>(&T::title)), field("status", static_cast<std::string T::*>(&T::status)),
        field("is_public", static_cast<bool T::*>(&T::is_public)),
        field("advanced_combatlog_enabled", static_cast<bool T::*>(&T::advanced_combatlog_enabled)),
        field("content_type", static_cast<std::string T::*>(&T::content_type)),
        field("uploader_name", static_cast<std::optional<std::string> T::*>(&T::uploader_name)),
        field("size_bytes", static_cast<std::int64_t T::*>(&T::size_bytes)),
        field("encounter_id", static_cast<std::optional<std::int64_t> T::*>(&T::encounter_id)),
        field("map_id", static_cast<std::optional<std::int64_t> T::*>(&T::map_id)),
        field("key_level", static_cast<std::optional<std::int64_t> T::*>(&T::key_level)),
        field("difficulty", static_cast<std::optional<std::string> T::*>(&T::difficulty)),
        field("result", static_cast<std::optional<std::string> T::*>(&T::result)),
        field("started_at", static_cast<std::optional<std::string> T::*>(&T::started_at)),
        field("uploaded_at", static_cast<std::optional<std::string> T::*>(&T::uploaded_at)),
        field("expires_at", static_cast<std::optional<std::string> T::*>(&T::expires_at)),
        field("share_url", static_cast<std::optional<std::string> T::*>(&T::share_url)),
        field("duration_s", static_cast<std::optional<std::int64_t> T::*>(&T::duration_s)),
        field("thumbnail_url", static_cast<std::optional<std::string> T::*>(&T::thumbnail_url)),
        field("event_key", static_cast<std::optional<std::string> T::*>(&T::event_key)),
        field("perspective_group_id", static_cast<std::optional<std::string> T::*>(&T::perspective_group_id)),
        field("perspective_ids", static_cast<std::vector<std::string> T::*>(&T::perspective_ids)),
        field("clip_ids", static_cast<std::vector<std::string> T::*>(&T::clip_ids)),
        field("pull_clip_ids", static_cast<std::vector<std::string> T::*>(&T::pull_clip_ids)),
        field("client_recording_id", static_cast<std::optional<std::string> T::*>(&T::client_recording_id)),
        field("roster", static_cast<nlohmann::json T::*>(&T::roster)));
}
}  // namespace detail

template <>
struct Record<commands::CloudRecordingDetail> {
    using T = commands::CloudRecordingDetail;
    static constexpr std::string_view name = "CloudRecordingDetail";
    // The 28 shared entries come first and meta is appended, which gives 29 keys. Swapping the
    // arguments of tuple_cat would put meta ahead of id.
    static constexpr auto fields =
        std::tuple_cat(detail::cloud_recording_common_fields<T>(), std::make_tuple(field("meta", &T::meta)));
};

template <>
struct Record<commands::CloudRecording> {
    using T = commands::CloudRecording;
    static constexpr std::string_view name = "CloudRecording";
    // Adds two entries to the 28 shared ones, 30 in all. The explicit template argument on
    // lowest_hp_pct replaces the codec that would otherwise follow from the member's type.
    static constexpr auto fields = std::tuple_cat(
        detail::cloud_recording_common_fields<T>(),
        std::make_tuple(field<commands::FiniteOrNull>("lowest_hp_pct", &T::lowest_hp_pct), field("spans", &T::spans)));
};

// Stands before the record of BulkDeleteResult because that one holds a list of these.
template <>
struct Record<commands::BulkDeleteFailure> {
    using T = commands::BulkDeleteFailure;
    static constexpr std::string_view name = "BulkDeleteFailure";
    static constexpr auto fields = std::make_tuple(field("id", &T::id), field("reason", &T::reason));
};

template <>
struct Record<commands::BulkDeleteResult> {
    using T = commands::BulkDeleteResult;
    static constexpr std::string_view name = "BulkDeleteResult";
    static constexpr auto fields = std::make_tuple(field("deleted", &T::deleted), field("failed", &T::failed));
};

template <>
struct Record<commands::PlaybackUrls> {
    using T = commands::PlaybackUrls;
    static constexpr std::string_view name = "PlaybackUrls";
    static constexpr auto fields = std::make_tuple(field("stream_url", &T::stream_url), field("embed_url", &T::embed_url));
};

template <>
struct Record<commands::DiagnosticsUploadResult> {
    using T = commands::DiagnosticsUploadResult;
    static constexpr std::string_view name = "DiagnosticsUploadResult";
    static constexpr auto fields =
        std::make_tuple(field("code", &T::code), field("url", &T::url), field("authed", &T::authed));
};

template <>
struct Record<commands::UpdateCheck> {
    using T = commands::UpdateCheck;
    static constexpr std::string_view name = "UpdateCheck";
    static constexpr auto fields = std::make_tuple(
        field("available", &T::available), field("current", &T::current), field("latest", &T::latest),
        field("notes", &T::notes), field("latest_is_stable", &T::latest_is_stable),
        field("stable_version", &T::stable_version), field("stable_notes", &T::stable_notes),
        field("stable_is_downgrade", &T::stable_is_downgrade));
};

}  // namespace korvalen::strict_json
