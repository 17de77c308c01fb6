// The hardware video encoder of the GPU recording path: a libavcodec encoder that runs on the
// graphics card (VAAPI on a render node, or NVENC), chosen by codec from the `encoder` setting.
//
//   auto r = HwEncoder::open({.setting = "hevc", .quality = "high", .width = 1920, .height = 1080, .fps = 60});
//   if (auto* err = std::get_if<std::string>(&r)) fail(*err);   // "no hardware H.265/HEVC encoder: …"
//   auto& enc = *std::get<std::unique_ptr<HwEncoder>>(r);
//   std::vector<EncodedSample> out;
//   enc.encode(nv12_frame, time, duration, out);   // zero or more samples, in input order
//   enc.drain(out);                                 // at the end
//
// Input frames are NV12: VAAPI surfaces when the compositor runs on the card (the encoder is then
// opened with the compositor's surface pool, see `card_frames`), or frames in system memory,
// which a VAAPI encoder uploads into a surface pool of its own. Samples carry the times of the inputs in input order
// (no B-frames), in 100-ns units, whatever the encoder stamps itself. Which encoders exist is probed at run time: on a
// machine without a usable device every candidate fails to open and the error names the codec asked for with each
// candidate's reason.
#pragma once

#include "core/error.hpp"

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

struct AVBufferRef;
struct AVCodecContext;
struct AVFrame;

namespace korvalen::recorder {

enum class VideoCodec { H264, Hevc, Av1 };

// "av1" → AV1, "hevc" or "h265" → HEVC, any other text → H.264 (exact comparison).
VideoCodec codec_for_setting(std::string_view encoder_setting);
// "H.264", "H.265/HEVC", "AV1".
std::string_view codec_display_name(VideoCodec codec);
// "h264", "hevc", "av1": the setting value and libavcodec's codec name.
std::string_view codec_id_text(VideoCodec codec);

// One hardware encoder that may exist on this machine.
struct HwEncoderCandidate {
    std::string encoder;       // libavcodec name, e.g. "hevc_vaapi"
    std::string family;        // "VAAPI", "NVIDIA NVENC"
    bool vaapi = false;        // needs a VAAPI device and surface upload
    bool needs_device = true;  // false only for a software encoder a test puts in its place
};
std::vector<HwEncoderCandidate> hw_encoder_candidates(VideoCodec codec);

struct EncodedSample {
    std::vector<std::uint8_t> data;
    std::int64_t time = 0;      // 100-ns units
    std::int64_t duration = 0;  // 100-ns units
    bool key = false;
};

struct HwEncoderOptions {
    std::string setting = "auto";  // the `encoder` setting text
    std::string quality = "high";
    std::uint32_t width = 0;  // even, at least 2
    std::uint32_t height = 0;
    std::uint32_t fps = 60;
    // Tests: encoders tried instead of the codec's hardware candidates.
    std::vector<HwEncoderCandidate> candidates;
    // VAAPI: called with the device once it is open. A surface pool returned (borrowed) is where
    // the encoder's input frames come from (composed on the card); none: the encoder uploads
    // frames from memory.
    std::function<AVBufferRef*(AVBufferRef* device)> card_frames;
};

class HwEncoder {
public:
    // Opens the first candidate of the codec that works; NotFound when none does, its text naming
    // the codec and every candidate's reason.
    static core::Result<std::unique_ptr<HwEncoder>> open(const HwEncoderOptions& options);
    // Opens one named candidate (used by the encoder listing as well): NotFound when this build
    // or machine lacks it, Invalid for a size it cannot take, Unavailable when its device or
    // surfaces cannot be had, Internal when the encoder refuses to open.
    static core::Result<std::unique_ptr<HwEncoder>> open_candidate(const HwEncoderCandidate& candidate,
                                                                   const HwEncoderOptions& options);
    ~HwEncoder();
    HwEncoder(const HwEncoder&) = delete;
    HwEncoder& operator=(const HwEncoder&) = delete;

    // Feeds one NV12 frame; appends finished samples. Duration ≤ 0 becomes one frame interval.
    std::string encode(const AVFrame* nv12, std::int64_t time, std::int64_t duration, std::vector<EncodedSample>& out);
    // End of stream: appends every sample still inside the encoder.
    std::string drain(std::vector<EncodedSample>& out);

    // The encoder's name, e.g. "hevc_vaapi (Intel iHD driver …)".
    const std::string& name() const { return name_; }
    const std::string& family() const { return family_; }
    // Its input comes as surfaces of the pool `card_frames` gave.
    bool takes_card_frames() const { return card_input_; }
    // For the muxer's stream parameters (codec, size, extradata).
    const AVCodecContext* context() const { return ctx_; }

private:
    HwEncoder() = default;
    std::string receive(std::vector<EncodedSample>& out);

    AVCodecContext* ctx_ = nullptr;
    struct Hw;
    std::unique_ptr<Hw> hw_;
    std::deque<std::pair<std::int64_t, std::int64_t>> timestamps_;
    std::string name_;
    std::string family_;
    std::uint32_t fps_ = 60;
    std::int64_t next_pts_ = 0;
    bool card_input_ = false;
};

// Display name of a codec's hardware entry in the encoder list: "VAAPI H.264 (Hardware)".
std::string hw_entry_name(const std::string& family, VideoCodec codec);

}  // namespace korvalen::recorder
