// The GPU recording path ("performance": composition and a hardware encoder). This build has no
// hardware path yet: `run_gpu_recording` looks for a usable hardware encoder device and fails at
// start-up with a clear reason, so the automatic mode falls back to the CPU path.
//
// A GPU recording can fail in two ways, and the recording thread treats them differently:
//   at start-up (nothing written)  → in automatic mode the CPU path records instead
//   after frames were written      → no fallback: the file written so far is kept and returned
//                                    (`partial`), the error is logged
#pragma once

#include "backend/backend_error.hpp"
#include "recorder/metrics.hpp"
#include "settings/records.hpp"

#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>
#include <variant>

namespace korvalen::recorder {

struct GpuFailure {
    backend::BackendError error;
    bool after_frames = false;                // frames had been written when it failed
    std::optional<RecordingOutcome> partial;  // the playable file written before the failure
};

using GpuResult = std::variant<RecordingOutcome, GpuFailure>;

GpuResult run_gpu_recording(std::shared_ptr<std::atomic<bool>> stop, const std::filesystem::path& output_dir,
                            const settings::RecorderConfig& cfg);

}  // namespace korvalen::recorder
