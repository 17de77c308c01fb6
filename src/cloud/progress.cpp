/*
 * Builds progress records and passes them to the caller's sink synchronously, on the calling
 * thread, swallowing exceptions so that reporting cannot abort a transfer.
 */
#include "cloud/progress.hpp"

namespace korvalen::cloud {

void emit_upload_status(const ProgressSink& sink, const core::RecordingId& id, std::uint64_t uploaded,
                        std::uint64_t confirmed, std::uint64_t total, core::UploadStatus status) {
    if (!sink) return;
    try {
        sink(CloudUploadProgress{id, uploaded, confirmed, total, status, std::nullopt, std::nullopt});
    } catch (...) {
        // A failed delivery is dropped: progress is fire-and-forget.
    }
}

void emit_upload_paused(const ProgressSink& sink, const core::RecordingId& id, std::uint64_t bytes, std::uint64_t total,
                        const core::CloudRecordId& record_id) {
    if (!sink) return;
    try {
        // One byte count fills both the uploaded and the confirmed field, so a paused record shows
        // no unconfirmed bytes.
        sink(CloudUploadProgress{id, bytes, bytes, total, "paused", record_id, UploadResumeRef{record_id, record_id}});
    } catch (...) {
    }
}

}  // namespace korvalen::cloud
