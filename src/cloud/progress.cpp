#include "cloud/progress.hpp"

#include <nlohmann/json.hpp>

namespace korvalen::cloud {

std::string to_json(const CloudUploadProgress& p) {
    nlohmann::ordered_json o;
    o["id"] = p.id;
    o["uploaded"] = p.uploaded;
    o["confirmed"] = p.confirmed;
    o["total"] = p.total;
    o["status"] = p.status;
    if (p.record_id) o["record_id"] = *p.record_id;
    if (p.tus) o["tus"] = {{"record_id", p.tus->record_id}, {"tus_location", p.tus->tus_location}};
    return o.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

void emit_upload_status(const ProgressSink& sink, const std::string& id, std::uint64_t uploaded,
                        std::uint64_t confirmed, std::uint64_t total, const char* status) {
    if (!sink) return;
    try {
        sink(CloudUploadProgress{id, uploaded, confirmed, total, status, std::nullopt, std::nullopt});
    } catch (...) {
        // A failed delivery is dropped: progress is fire-and-forget.
    }
}

void emit_upload_paused(const ProgressSink& sink, const std::string& id, std::uint64_t bytes, std::uint64_t total,
                        const std::string& record_id) {
    if (!sink) return;
    try {
        sink(CloudUploadProgress{id, bytes, bytes, total, "paused", record_id, UploadResumeRef{record_id, record_id}});
    } catch (...) {
    }
}

}  // namespace korvalen::cloud
