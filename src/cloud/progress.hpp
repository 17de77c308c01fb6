// How the upload engine hands its progress records (the payload of "cloud-upload", declared in
// core/events.hpp) to its caller.
//
// The engine knows no event sink: it calls a ProgressSink with each record, and the cloud
// commands forward it as the event. A sink must not throw and must be cheap; it is called from
// the part threads, at most every 100 ms per part while bytes flow, plus once per finished part.
#pragma once

#include "core/events.hpp"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace korvalen::cloud {

using core::CloudUploadProgress;
using core::UploadResumeRef;

using ProgressSink = std::function<void(const CloudUploadProgress&)>;

// Both never fail; an empty sink drops the record.
void emit_upload_status(const ProgressSink& sink, const core::RecordingId& id, std::uint64_t uploaded,
                        std::uint64_t confirmed, std::uint64_t total, core::UploadStatus status);
void emit_upload_paused(const ProgressSink& sink, const core::RecordingId& id, std::uint64_t bytes, std::uint64_t total,
                        const core::CloudRecordId& record_id);

}  // namespace korvalen::cloud
