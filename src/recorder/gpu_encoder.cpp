/*
 * Opens a hardware video encoder through libavcodec and runs frames through it. Opening tries
 * candidates in order; for VAAPI each attempt builds device, surface pool and codec context in
 * that sequence, since each needs the one before. encode() brings a frame into the form the
 * encoder takes, queues its time and duration, sends it and collects finished packets; drain()
 * collects the rest after the end of input. The queue in timestamps_ links both sides: an entry
 * goes in per frame sent and comes out per packet received, which requires packets to leave in
 * input order.
 */
#include "recorder/gpu_encoder.hpp"

#include "recorder/mux.hpp"
#include "recorder/record_cpu.hpp"
#include "util/log.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/error.h>
#include <libavutil/hwcontext.h>
#include <libavutil/opt.h>
}

#include <algorithm>
#include <filesystem>

namespace korvalen::recorder {

namespace {

auto lg() {
    static auto l = log::get("korvalen::recorder::gpu_encoder");
    return l;
}

constexpr std::int64_t kUnitsPerSecond = 10'000'000;

bool any_render_node() {
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator("/dev/dri", ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
        if (it->path().filename().string().rfind("renderD", 0) == 0) return true;
    return false;
}

}  // namespace

VideoCodec codec_for_setting(std::string_view s) {
    if (s == "av1") return VideoCodec::Av1;
    if (s == "hevc" || s == "h265") return VideoCodec::Hevc;
    return VideoCodec::H264;
}

std::string_view codec_display_name(VideoCodec c) {
    switch (c) {
        case VideoCodec::Hevc:
            return "H.265/HEVC";
        case VideoCodec::Av1:
            return "AV1";
        default:
            return "H.264";
    }
}

std::string_view codec_id_text(VideoCodec c) {
    switch (c) {
        case VideoCodec::Hevc:
            return "hevc";
        case VideoCodec::Av1:
            return "av1";
        default:
            return "h264";
    }
}

// The order is the preference: open() and the encoder listing both stop at the first candidate
// that opens, so VAAPI wins where both work.
std::vector<HwEncoderCandidate> hw_encoder_candidates(VideoCodec codec) {
    const std::string id(codec_id_text(codec));
    return {{id + "_vaapi", "VAAPI", true}, {id + "_nvenc", "NVIDIA NVENC", false}};
}

std::string hw_entry_name(const std::string& family, VideoCodec codec) {
    return family + " " + std::string(codec_display_name(codec)) + " (Hardware)";
}

struct HwEncoder::Hw {
    AVBufferRef* device = nullptr;
    AVBufferRef* frames = nullptr;
    AVFrame* surface = nullptr;
    // Surface, pool and device go in reverse order of creation. The free functions accept null, so
    // a half-built set is released the same way.
    ~Hw() {
        av_frame_free(&surface);
        av_buffer_unref(&frames);
        av_buffer_unref(&device);
    }
};

// The context goes first, while hw_ still exists, because members are destroyed after this body
// runs.
HwEncoder::~HwEncoder() { avcodec_free_context(&ctx_); }

// With no usable device the text reads, for example, "no hardware H.265/HEVC encoder (hevc_vaapi:
// no render node in /dev/dri; hevc_nvenc: no NVIDIA device)".
core::Result<std::unique_ptr<HwEncoder>> HwEncoder::open(const HwEncoderOptions& o) {
    const VideoCodec codec = codec_for_setting(o.setting);
    std::string reasons;
    for (const auto& c : o.candidates.empty() ? hw_encoder_candidates(codec) : o.candidates) {
        auto r = open_candidate(c, o);
        if (r) return r;
        reasons += (reasons.empty() ? "" : "; ") + c.encoder + ": " + r.error().message;
    }
    return core::Error{core::Errc::NotFound,
                       "no hardware " + std::string(codec_display_name(codec)) + " encoder (" + reasons + ")"};
}

core::Result<std::unique_ptr<HwEncoder>> HwEncoder::open_candidate(const HwEncoderCandidate& c,
                                                                   const HwEncoderOptions& o) {
    const AVCodec* codec = avcodec_find_encoder_by_name(c.encoder.c_str());
    if (!codec) return core::Error{core::Errc::NotFound, "not in this FFmpeg build"};
    if (o.width < 2 || o.height < 2 || o.width % 2 || o.height % 2)
        return core::Error{core::Errc::Invalid,
                           "invalid size " + std::to_string(o.width) + "×" + std::to_string(o.height)};
    std::unique_ptr<HwEncoder> enc(new HwEncoder());
    enc->fps_ = std::max<std::uint32_t>(o.fps, 1);
    enc->family_ = c.family;
    enc->hw_ = std::make_unique<Hw>();
    // Devices are opened only where their nodes exist, so a machine without them gets a clear
    // reason and no library error lines.
    std::error_code ec;
    if (c.vaapi && !any_render_node()) return core::Error{core::Errc::NotFound, "no render node in /dev/dri"};
    if (!c.vaapi && c.needs_device && !std::filesystem::exists("/dev/nvidiactl", ec))
        return core::Error{core::Errc::NotFound, "no NVIDIA device"};
    if (c.vaapi) {
        // The device of the first render node.
        const int rc = av_hwdevice_ctx_create(&enc->hw_->device, AV_HWDEVICE_TYPE_VAAPI, nullptr, nullptr, 0);
        if (rc < 0) return core::Error{core::Errc::Unavailable, "no VAAPI device (" + av_error_text(rc) + ")"};
        if (o.card_frames)
            if (AVBufferRef* pool = o.card_frames(enc->hw_->device)) {
                // The callback only lends its pool, so the encoder takes a reference of its own.
                // If it returns null, card_input_ stays false and the branch below creates a pool
                // for uploads.
                enc->hw_->frames = av_buffer_ref(pool);
                if (!enc->hw_->frames) return core::Error{core::Errc::Internal, "av_buffer_ref failed"};
                enc->card_input_ = true;
            }
    }
    if (c.vaapi && !enc->card_input_) {
        enc->hw_->frames = av_hwframe_ctx_alloc(enc->hw_->device);
        if (!enc->hw_->frames) return core::Error{core::Errc::Internal, "av_hwframe_ctx_alloc failed"};
        auto* fc = reinterpret_cast<AVHWFramesContext*>(enc->hw_->frames->data);
        // These fields must be filled before av_hwframe_ctx_init, which sets the pool up from
        // them: VAAPI surfaces whose contents are NV12.
        fc->format = AV_PIX_FMT_VAAPI;
        fc->sw_format = AV_PIX_FMT_NV12;
        fc->width = static_cast<int>(o.width);
        fc->height = static_cast<int>(o.height);
        fc->initial_pool_size = 8;
        if (const int r2 = av_hwframe_ctx_init(enc->hw_->frames); r2 < 0)
            return core::Error{core::Errc::Unavailable, "VAAPI surfaces " + std::to_string(o.width) + "×" +
                                                            std::to_string(o.height) + ": " + av_error_text(r2)};
    }
    AVCodecContext* ctx = avcodec_alloc_context3(codec);
    if (!ctx) return core::Error{core::Errc::Internal, "avcodec_alloc_context3 failed"};
    // Handing the context over at once lets the destructor free it on the error return below.
    enc->ctx_ = ctx;
    const std::int64_t bitrate = bitrate_for_quality(o.quality);
    ctx->width = static_cast<int>(o.width);
    ctx->height = static_cast<int>(o.height);
    ctx->time_base = AVRational{1, static_cast<int>(enc->fps_)};
    ctx->framerate = AVRational{static_cast<int>(enc->fps_), 1};
    ctx->sample_aspect_ratio = AVRational{1, 1};
    ctx->bit_rate = bitrate;
    // Peak equals average for a constant rate, and the buffer holds one second of it, clamped
    // because the field is an int.
    ctx->rc_max_rate = bitrate;
    ctx->rc_buffer_size = static_cast<int>(std::min<std::int64_t>(bitrate, INT32_MAX));
    // Without B-frames packets leave in input order, which the pairing in receive() relies on.
    ctx->max_b_frames = 0;
    ctx->gop_size = static_cast<int>(enc->fps_ * 2);
    // Puts the parameter sets in the context's extradata for the muxer; the flag must be set
    // before the encoder is opened.
    ctx->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    ctx->color_range = AVCOL_RANGE_MPEG;
    ctx->colorspace = AVCOL_SPC_BT709;
    ctx->color_primaries = AVCOL_PRI_BT709;
    ctx->color_trc = AVCOL_TRC_BT709;
    if (c.vaapi) {
        ctx->pix_fmt = AV_PIX_FMT_VAAPI;
        ctx->hw_frames_ctx = av_buffer_ref(enc->hw_->frames);
        // Private options are read at opening, so they have to be set before avcodec_open2.
        av_opt_set(ctx->priv_data, "rc_mode", "CBR", 0);
    } else {
        ctx->pix_fmt = AV_PIX_FMT_NV12;
        if (c.encoder.find("nvenc") != std::string::npos) {
            av_opt_set(ctx->priv_data, "rc", "cbr", 0);
            av_opt_set(ctx->priv_data, "preset", "p4", 0);
        }
    }
    if (const int rc = avcodec_open2(ctx, codec, nullptr); rc < 0)
        return core::Error{core::Errc::Internal, "cannot open: " + av_error_text(rc)};
    enc->name_ = c.encoder;
    lg()->info("hardware encoder ready ({}): {}×{} at {} fps, {} bit/s", c.encoder, o.width, o.height, enc->fps_,
               bitrate);
    return enc;
}

// Collects packets until the encoder wants more input (EAGAIN) or has ended (EOF), neither of
// which is an error. An empty string means success; on failure the samples already appended stay
// in `out`.
std::string HwEncoder::receive(std::vector<EncodedSample>& out) {
    AVPacket* pkt = av_packet_alloc();
    if (!pkt) return "av_packet_alloc failed";
    std::string err;
    for (;;) {
        const int rc = avcodec_receive_packet(ctx_, pkt);
        if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) break;
        if (rc < 0) {
            err = "receive packet: " + av_error_text(rc);
            break;
        }
        EncodedSample s;
        s.data.assign(pkt->data, pkt->data + pkt->size);
        s.key = (pkt->flags & AV_PKT_FLAG_KEY) != 0;
        if (!timestamps_.empty()) {
            std::tie(s.time, s.duration) = timestamps_.front();
            timestamps_.pop_front();
        } else {
            // More outputs than inputs: keep the encoder's own time.
            s.time = av_rescale_q(pkt->pts, ctx_->time_base, AVRational{1, static_cast<int>(kUnitsPerSecond)});
            s.duration = kUnitsPerSecond / fps_;
        }
        out.push_back(std::move(s));
        av_packet_unref(pkt);
    }
    av_packet_free(&pkt);
    return err;
}

std::string HwEncoder::encode(const AVFrame* nv12, std::int64_t time, std::int64_t duration,
                              std::vector<EncodedSample>& out) {
    if (!nv12) return "no frame";
    // At 60 fps the interval is 10,000,000 / 60 = 166,666 units.
    if (duration <= 0) duration = kUnitsPerSecond / fps_;
    AVFrame* in = nullptr;
    AVFrame* owned = nullptr;
    if (nv12->format == AV_PIX_FMT_VAAPI) {
        // Composed on the card: the surface goes to the encoder as it is.
        owned = av_frame_clone(nv12);
        if (!owned) return "av_frame_clone failed";
        in = owned;
    } else if (hw_->frames) {
        if (!hw_->surface) hw_->surface = av_frame_alloc();
        // Drops the hold on the previous surface so the pool can reuse it once the encoder is done
        // with it too.
        av_frame_unref(hw_->surface);
        if (const int rc = av_hwframe_get_buffer(hw_->frames, hw_->surface, 0); rc < 0)
            return "surface: " + av_error_text(rc);
        if (const int rc = av_hwframe_transfer_data(hw_->surface, nv12, 0); rc < 0)
            return "upload: " + av_error_text(rc);
        in = hw_->surface;
    } else {
        // The clone shares the pixels but has its own pts field, so the caller's const frame stays
        // untouched.
        owned = av_frame_clone(nv12);
        if (!owned) return "av_frame_clone failed";
        in = owned;
    }
    // The encoder sees a plain frame counter in 1/fps steps, so uneven or repeated capture times
    // do not reach it; the real times travel through timestamps_.
    in->pts = next_pts_++;
    timestamps_.emplace_back(time, duration);
    const int rc = avcodec_send_frame(ctx_, in);
    av_frame_free(&owned);
    if (rc < 0) {
        // The refused frame will yield no packet, and its entry left behind would shift the times
        // of later samples.
        timestamps_.pop_back();
        return "send frame: " + av_error_text(rc);
    }
    return receive(out);
}

std::string HwEncoder::drain(std::vector<EncodedSample>& out) {
    // The null frame marks the end of input, after which encode() fails. AVERROR_EOF means the end
    // was already marked, so a repeated drain() is no error.
    if (const int rc = avcodec_send_frame(ctx_, nullptr); rc < 0 && rc != AVERROR_EOF)
        return "drain: " + av_error_text(rc);
    return receive(out);
}

}  // namespace korvalen::recorder
