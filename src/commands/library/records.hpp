// The argument and result records of the library commands, declared once: the registry reads
// and writes them and the TypeScript generator describes them.
#pragma once

#include "combatlog/post_process/records_json.hpp"
#include "commands/registry/typed.hpp"
#include "core/content_type.hpp"
#include "core/ids.hpp"
#include "library/db/statements.hpp"
#include "recorder/records_json.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace korvalen::commands {

// Shared by the commands that need nothing but a recording: delete_local_recording,
// get_meter_events and get_boss_hp.
struct IdArgs {
    core::RecordingId id;
};

struct SetPermanentArgs {
    core::RecordingId id;
    // Required in the JSON record below, so the default serves records built in code and not a
    // request that leaves the key out.
    bool permanent = false;
};

struct AdvancedLoggingArgs {
    core::RecordingId id;
    // The page has to send this, but the handler does not read it; the slice is found through id.
    std::string file_path;
};

// The shape of one row of `list_recordings`: the 33 keys in their order. The rows themselves are
// written in one pass by the library (serialize_recording_rows); this record only describes them
// (and lets tests read a row back).
struct RecordingRowShape {
    // Members, the field tuple below and the library's row writer describe the same keys, so a new
    // key has to be added to all three.
    core::RecordingId id;
    core::ContentTypeWord content_type;
    std::string title;
    std::optional<std::int64_t> encounter_id;
    std::optional<std::int64_t> difficulty;
    std::int64_t pull_number = 1;
    std::int64_t started_at = 0;
    std::optional<std::int64_t> ended_at;
    std::optional<std::int64_t> duration_secs;
    std::optional<bool> success;
    // The path of the video. The slice's path is this text with ".clog.gz" added.
    std::optional<std::string> file_path;
    std::vector<combatlog::DeathRecord> deaths;
    std::optional<combatlog::KeystoneInfo> keystone;
    std::optional<combatlog::PvpInfo> pvp;
    std::vector<combatlog::RosterMember> roster;
    // Replaced by reparse_phases when a slice yields new samples; an empty result leaves the
    // stored ones alone.
    std::vector<combatlog::HpSample> boss_hp;
    std::optional<std::int64_t> lowest_hp_pct;
    bool aborted = false;
    std::vector<combatlog::InterruptRecord> interrupts;
    bool permanent = false;
    std::optional<std::string> recorder;
    std::optional<std::string> recorder_guid;
    std::vector<combatlog::BossKill> bosses;
    std::optional<std::string> wcl_url;
    // Holds several kinds side by side, among them "phase" and "lust". Each reanalysis pass
    // replaces its own kind, keeps the others and sorts the result by start.
    std::vector<combatlog::TimelineSpan> spans;
    std::optional<std::int64_t> file_size;
    // When present, reparse_phases also sends the recalculated spans to the cloud under this id.
    std::optional<core::CloudRecordId> cloud_record_id;
    // Three states: yes, no, or empty when there is no verdict.
    std::optional<bool> advanced_logging;
    std::optional<recorder::RecordingTech> recorder_tech;
    std::optional<core::RecordingId> source_recording_id;
    // Written by reparse_phases together with the spans, from the encounter database that pass
    // used.
    std::optional<std::int64_t> spans_schema_version;
    // Compared by recording_phases_stale with the current hash. The signed 64-bit type holds the
    // full range of the unsigned 32-bit hash, and empty means there is nothing to compare.
    std::optional<std::int64_t> spans_phases_hash;
    std::optional<std::int64_t> lead_in_ms;
};

}  // namespace korvalen::commands

namespace korvalen::strict_json {

template <>
struct Record<commands::IdArgs> {
    using R = commands::IdArgs;
    static constexpr std::string_view name = "IdArgs";
    static constexpr auto fields = std::make_tuple(field("id", &R::id, Need::Required));
};

template <>
struct Record<commands::SetPermanentArgs> {
    using R = commands::SetPermanentArgs;
    static constexpr std::string_view name = "SetPermanentArgs";
    static constexpr auto fields =
        std::make_tuple(field("id", &R::id, Need::Required), field("permanent", &R::permanent, Need::Required));
};

template <>
struct Record<commands::AdvancedLoggingArgs> {
    using R = commands::AdvancedLoggingArgs;
    static constexpr std::string_view name = "AdvancedLoggingArgs";
    // The JSON key is "filePath" while the member is file_path; the page has to use the former.
    static constexpr auto fields =
        std::make_tuple(field("id", &R::id, Need::Required), field("filePath", &R::file_path, Need::Required));
};

template <>
struct Record<commands::RecordingRowShape> {
    using R = commands::RecordingRowShape;
    // The published name leaves out "Shape", so it differs from the C++ type.
    static constexpr std::string_view name = "RecordingRow";
    // These fields give no Need, unlike the argument records above, whose keys are marked as
    // required.
    static constexpr auto fields = std::make_tuple(
        field("id", &R::id), field("content_type", &R::content_type), field("title", &R::title),
        field("encounter_id", &R::encounter_id), field("difficulty", &R::difficulty),
        field("pull_number", &R::pull_number), field("started_at", &R::started_at), field("ended_at", &R::ended_at),
        field("duration_secs", &R::duration_secs), field("success", &R::success), field("file_path", &R::file_path),
        field("deaths", &R::deaths), field("keystone", &R::keystone), field("pvp", &R::pvp),
        field("roster", &R::roster), field("boss_hp", &R::boss_hp), field("lowest_hp_pct", &R::lowest_hp_pct),
        field("aborted", &R::aborted), field("interrupts", &R::interrupts), field("permanent", &R::permanent),
        field("recorder", &R::recorder), field("recorder_guid", &R::recorder_guid), field("bosses", &R::bosses),
        field("wcl_url", &R::wcl_url), field("spans", &R::spans), field("file_size", &R::file_size),
        field("cloud_record_id", &R::cloud_record_id), field("advanced_logging", &R::advanced_logging),
        field("recorder_tech", &R::recorder_tech), field("source_recording_id", &R::source_recording_id),
        field("spans_schema_version", &R::spans_schema_version), field("spans_phases_hash", &R::spans_phases_hash),
        field("lead_in_ms", &R::lead_in_ms));
};

// The type belongs to the library and its JSON form is declared here, where
// cloud_resumable_uploads needs it. That command returns the values themselves, so this record
// decides their keys, whereas list_recordings returns finished text.
template <>
struct Record<library::ResumableUpload> {
    using R = library::ResumableUpload;
    static constexpr std::string_view name = "ResumableUpload";
    static constexpr auto fields = std::make_tuple(
        field("id", &R::id), field("title", &R::title), field("record_id", &R::record_id),
        field("tus_location", &R::tus_location), field("offset", &R::offset), field("total", &R::total));
};

}  // namespace korvalen::strict_json
