// The GPU recording path ("performance"): the game window captured into a pool of three frame
// buffers (latest-frame mailbox), an encoder thread "recorder-encode" that ticks at the frame
// rate, composes the newest frame (cover slots, scaling, NV12) and feeds a hardware encoder
// (VAAPI or NVENC through libavcodec), and an MP4 muxer that stores the encoded samples unchanged
// with the mixed sound as AAC. Path label "gpu-dxgi", or "gpu-blur-bgra" with a blur slot; vfr.
//
// Without a hardware encoder for the chosen codec `run_gpu_recording` fails at once, before it
// creates a folder or starts a thread ("gpu recorder: init: no hardware H.264 encoder (…)"), so
// the automatic mode falls back to the CPU path.
//
// A GPU recording can fail in two ways, and the recording thread treats them differently:
//   at start-up (nothing written)  → in automatic mode the CPU path records instead
//   after frames were written      → no fallback: the file written so far is kept and returned
//                                    (`partial`), the error is logged
#pragma once

#include "core/backend_error.hpp"
#include "recorder/gpu_encoder.hpp"
#include "recorder/metrics.hpp"
#include "recorder/record_cpu.hpp"
#include "settings/records.hpp"
#include "util/result.hpp"

#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>
#include <variant>

namespace korvalen::recorder {

// Why a GPU recording failed, with what the caller needs to choose between falling back to the
// CPU path, keeping the file written so far and reporting the failure.
struct GpuFailure {
    core::BackendError error;
    bool after_frames = false;                // frames had been written when it failed
    std::optional<RecordingOutcome> partial;  // the playable file written before the failure
    bool file_refused = false;                // the file refused data while recording: it ended itself
};

using GpuResult = util::Result<RecordingOutcome, GpuFailure>;

GpuResult run_gpu_recording(std::shared_ptr<std::atomic<bool>> stop, const std::filesystem::path& output_dir,
                            const settings::RecorderConfig& cfg);

// What a test may change about a GPU recording; the product uses the defaults.
struct GpuPathOptions {
    std::string window_title = "World of Warcraft";  // the capture target's title (substring)
    std::vector<HwEncoderCandidate> encoders;        // empty: the codec's hardware encoders
    VideoPathSink on_video_path;                     // told the video's path once its folder exists
};
GpuResult run_gpu_recording(std::shared_ptr<std::atomic<bool>> stop, const std::filesystem::path& output_dir,
                            const settings::RecorderConfig& cfg, const GpuPathOptions& options);

}  // namespace korvalen::recorder
