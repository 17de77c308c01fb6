// The upload engine: a recording's video goes to the cloud service as a multipart upload, fresh
// or resumed, its parts sent in parallel to presigned addresses, followed by its side files.
//
// The caller (the cloud commands) owns everything long-lived and hands the engine:
//   - UploadControl: references to its cancel and pause flags and the live speed limit;
//   - a ProgressSink for the "cloud-upload" records;
//   - the shared library (ETags and resume records are written as parts finish);
//   - optionally a SidecarBackups runner that sends the side files after a completed upload.
// Both flows block until the upload has ended; run them on a worker thread.
//
// Outcomes are a status, never a text to search: Uploaded (record id), Paused (resumable at
// `paused_at`, after a pause or a failed completion), Cancelled and Failed (the service session
// aborted, the resume record cleared). `slot_granted` tells whether a cloud record was made by
// this run, so a caller keeps the link to an existing cloud copy when a re-upload failed before.
//
// Example:
//   std::atomic<bool> cancel{false}, pause{false};
//   cloud::UploadControl control{cancel, pause, state.upload_speed_limit};
//   auto out = cloud::upload_recording({row, guild_id, token}, {library, control, sink, &backups});
//   if (out.end == cloud::UploadEnd::Paused) ...;
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "cloud/progress.hpp"
#include "core/backend_error.hpp"
#include "core/error.hpp"
#include "library/db/library_db.hpp"
#include "library/db/recording_row.hpp"

namespace korvalen::cloud {

class SidecarBackups;

struct UploadControl {
    const std::atomic<bool>& cancel;
    const std::atomic<bool>& pause;
    const std::atomic<std::uint32_t>& speed_limit_kib;  // KiB/s, 0: no limit; read live
};

struct UploadDeps {
    library::SharedLibrary& library;
    UploadControl control;
    ProgressSink progress;
    SidecarBackups* sidecars = nullptr;  // none: no side-file backup
    std::chrono::milliseconds retry_delay{2000};
    // A part attempt fails when nothing went out or came back for this long. It is a stall
    // limit, not a time limit for the part: under a speed limit a part may take any time.
    std::chrono::milliseconds part_stall_timeout{60'000};
};

enum class UploadEnd { Uploaded = 1, Paused, Cancelled, Failed };

struct UploadOutcome {
    UploadEnd end = UploadEnd::Failed;
    std::string record_id;                    // the cloud record (empty before a slot)
    bool slot_granted = false;                // this run created the cloud record
    std::uint64_t paused_at = 0;              // Paused: the resume offset
    std::optional<core::BackendError> error;  // Paused: "paused"; Cancelled: "cancelled"
    bool ok() const { return end == UploadEnd::Uploaded; }
};

struct FreshUpload {
    library::RecordingRow recording;  // with boss_hp filled in (see find_recording_for_upload)
    std::optional<std::int64_t> guild_id;
    std::string token;
};

struct ResumeUpload {
    std::string recording_id;
    std::string record_id;  // the cloud record id (also the resume location)
    std::filesystem::path video;
    std::map<std::uint32_t, std::string> local_etags;  // load_part_etags
    std::string token;
};

UploadOutcome upload_recording(const FreshUpload& up, UploadDeps& deps);
UploadOutcome resume_upload(const ResumeUpload& up, UploadDeps& deps);

// The recording by id, whatever its age, with its boss health samples. NotFound: "recording not
// found"; Unavailable: the library is closed; Io: the database's error.
core::Result<library::RecordingRow> find_recording_for_upload(library::SharedLibrary& lib, const std::string& id);

// ---- Geometry -----------------------------------------------------------------------------

// Length of part n (from 1): min(S, T − S·(n−1)), 0 past the end; no overflow.
std::uint64_t part_length(std::uint64_t part_size, std::uint64_t total, std::uint32_t n);
std::uint64_t sum_done_part_bytes(std::uint32_t part_count, const std::set<std::uint32_t>& parts,
                                  std::uint64_t part_size, std::uint64_t total);
// Whether part_count parts of part_size cover exactly `total` bytes (every part but the last
// full, the last not empty) within sane limits; Invalid, saying why, when not.
core::Result<void> check_geometry(std::uint64_t part_size, std::uint32_t part_count, std::uint64_t total);

// ---- The part engine (shared by both flows; exposed for tests) ---------------------------

struct PartRun {
    std::string recording_id;
    std::filesystem::path video;
    std::uint64_t total = 0;
    std::uint64_t part_size = 0;
    std::uint32_t part_count = 0;
    std::set<std::uint32_t> stored;      // parts the service holds
    std::vector<std::uint32_t> to_send;  // ascending
    std::map<std::uint32_t, std::string> urls;
};

struct PartRunResult {
    enum class End { Completed = 1, Paused, Failed } end = End::Failed;
    std::uint64_t paused_at = 0;
    std::string error;                           // Failed: "cancelled" or the first part error
    std::map<std::uint32_t, std::string> etags;  // parts finished in this run
    std::uint32_t parts_sent = 0;
    std::uint32_t max_in_flight = 0;
};

PartRunResult run_multipart_parts(const PartRun& run, UploadDeps& deps);

}  // namespace korvalen::cloud
