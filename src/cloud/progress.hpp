// The "cloud-upload" progress record and how the upload engine hands it to its caller.
//
// The engine knows no event sink: it calls a ProgressSink with each record, and the cloud
// commands forward it as the event "cloud-upload" (to_json gives the payload). A sink must not
// throw and must be cheap; it is called from the part threads, at most every 100 ms per part
// while bytes flow, plus once per finished part.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace korvalen::cloud {

inline constexpr const char* kUploadEvent = "cloud-upload";

struct UploadResumeRef {
    std::string record_id;
    std::string tus_location;
};

struct CloudUploadProgress {
    std::string id;  // local recording id
    std::uint64_t uploaded = 0;
    std::uint64_t confirmed = 0;
    std::uint64_t total = 0;
    std::string status;  // preparing, uploading, finalizing, uploaded, paused
    std::optional<std::string> record_id;
    std::optional<UploadResumeRef> tus;
};

// The event's JSON payload: id, uploaded, confirmed, total, status[, record_id][, tus].
std::string to_json(const CloudUploadProgress& p);

using ProgressSink = std::function<void(const CloudUploadProgress&)>;

// Both never fail; an empty sink drops the record.
void emit_upload_status(const ProgressSink& sink, const std::string& id, std::uint64_t uploaded,
                        std::uint64_t confirmed, std::uint64_t total, const char* status);
void emit_upload_paused(const ProgressSink& sink, const std::string& id, std::uint64_t bytes, std::uint64_t total,
                        const std::string& record_id);

}  // namespace korvalen::cloud
