/*
 * Encodes raw pictures to H.264 and 16-bit stereo sound to AAC and writes both into an MP4 file
 * through FFmpeg. A picture is converted or scaled to the output size, or lent to the encoder as
 * it is, then gets a rising time stamp, and finished packets go to the muxer at once. Sound waits
 * in a FIFO until a whole encoder frame is there. Creation opens encoders, streams and file in
 * that order; finalize flushes the encoders before the trailer, and later writes are refused.
 * Errors travel as text, an empty string meaning success.
 */
#include "recorder/mux.hpp"

#include "util/log.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/imgutils.h>
#include <libavutil/opt.h>
#include <libswscale/swscale.h>
}

#include <libyuv/convert_from_argb.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include <fmt/format.h>

namespace korvalen::recorder {

namespace {

// Video time stamps count these ticks: one second is 10,000,000, a frame at 60 fps about 166,666.
constexpr AVRational kTimeBase100ns{1, 10'000'000};
constexpr int kAudioRate = 48000;

// FFmpeg's free functions take the pointer's address and null it, so these deleters pass their own
// copy of the pointer.
struct CodecCtxFree {
    void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
struct FrameFree {
    void operator()(AVFrame* f) const { av_frame_free(&f); }
};
struct PacketFree {
    void operator()(AVPacket* p) const { av_packet_free(&p); }
};
struct SwsFree {
    void operator()(SwsContext* s) const { sws_freeContext(s); }
};
using CodecCtx = std::unique_ptr<AVCodecContext, CodecCtxFree>;
using Frame = std::unique_ptr<AVFrame, FrameFree>;
using Packet = std::unique_ptr<AVPacket, PacketFree>;
using Sws = std::unique_ptr<SwsContext, SwsFree>;

constexpr log::ModuleLogger<"korvalen::recorder::record_cpu"> lg;

// libx264's own choice (1.5 threads per core) oversubscribes a many-core machine: more frames in
// flight, a slow start while they are allocated, and more processor time for the same output.
// Six threads carry 1080p60 at "veryfast" with room to spare; the count grows with the pixel rate
// and stays within the cores there are.
int encoder_threads(std::uint32_t w, std::uint32_t h, std::uint32_t fps) {
    // Pixel rate relative to 1080p60, which gives 1.0 and six threads. 1440p60 gives 1.78, so 11
    // threads, cut to 8 on an eight-core machine.
    const double rate = double(w) * h * fps / (1920.0 * 1080.0 * 60.0);
    const int cores = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    // The min and max keep the lower bound at or below the upper one, as std::clamp requires: on a
    // single core the range is 1 to 2.
    return std::clamp(static_cast<int>(std::ceil(6.0 * rate)), std::min(2, cores), std::max(2, cores));
}

}  // namespace

// State of one output file. Video and audio calls share fmt and pkt and nothing in here locks, so
// calls on one writer must not overlap.
struct Mp4Writer::Impl {
    Mp4WriterOptions opt;
    AVFormatContext* fmt = nullptr;
    bool header_written = false;
    bool finalized = false;
    CodecCtx venc, aenc;
    AVStream* vst = nullptr;
    AVStream* ast = nullptr;
    // vframe is reused for each converted picture, while aframe gets a new buffer for each block
    // of sound.
    Frame vframe, aframe;
    Packet pkt;
    Sws sws;
    // The source size and format that sws was built for; a change in one of them rebuilds it.
    std::uint32_t sws_w = 0, sws_h = 0;
    AVPixelFormat sws_fmt = AV_PIX_FMT_NONE;
    bool full_frame = false;            // the scaler fills the whole output frame
    Frame src_frame{av_frame_alloc()};  // borrowed view of the caller's pixels
    std::uint32_t first_w = 0, first_h = 0;
    std::uint64_t fitted = 0;
    // Lower than any real time stamp, so the first frame keeps its own.
    std::int64_t last_vpts = INT64_MIN;
    std::int64_t frame_duration = 0;  // nominal, 100-ns units
    // Audio FIFO (planar float) and its timeline position in samples.
    std::deque<float> fifo_l, fifo_r;
    bool audio_started = false;
    std::int64_t audio_next_pts = 0;  // pts of the first sample in the FIFO
    std::int64_t audio_end = 0;       // sample position just after the FIFO's last sample

    // avformat_free_context does not close the file, so that comes first. After finalize, pb is
    // already null and only the context is left to free. No trailer is written here.
    ~Impl() {
        if (fmt) {
            if (fmt->pb) avio_closep(&fmt->pb);
            avformat_free_context(fmt);
        }
    }

    // Drains the encoder after each frame sent. EAGAIN (it wants more input) and EOF (it is
    // flushed) are the normal ends. Draining to that point is also what lets the next
    // avcodec_send_frame be accepted.
    std::string write_packets(AVCodecContext* enc, AVStream* st) {
        for (;;) {
            int r = avcodec_receive_packet(enc, pkt.get());
            if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) return {};
            if (r < 0) return "encode: " + av_error_text(r);
            // Set in encoder ticks before the rescale, which converts the duration along with the
            // time stamps.
            if (enc == venc.get()) pkt->duration = frame_duration;
            // The muxer may choose another time base for the stream when the header is written, so
            // the stream's present value is used for each packet.
            av_packet_rescale_ts(pkt.get(), enc->time_base, st->time_base);
            pkt->stream_index = st->index;
            // Takes over the packet's data and leaves pkt blank, ready for the next turn.
            r = av_interleaved_write_frame(fmt, pkt.get());
            if (r < 0) return "write: " + av_error_text(r);
        }
    }

    // Sets up the H.264 encoder, its stream and the reusable vframe. The encoder's settings must
    // be in place before avcodec_open2; later changes to most of them have no effect.
    std::string open_video() {
        const AVCodec* codec = avcodec_find_encoder_by_name("libx264");
        if (!codec) return "no H.264 software encoder (libx264) in this FFmpeg";
        venc.reset(avcodec_alloc_context3(codec));
        AVCodecContext* c = venc.get();
        c->width = static_cast<int>(opt.width);
        c->height = static_cast<int>(opt.height);
        c->pix_fmt = AV_PIX_FMT_YUV420P;
        c->time_base = kTimeBase100ns;
        c->framerate = AVRational{static_cast<int>(opt.fps), 1};
        c->bit_rate = opt.bitrate;
        c->rc_max_rate = opt.bitrate;
        // The buffer holds one second at the maximum rate. The field is a signed int, so a larger
        // bit rate is cut to INT32_MAX.
        c->rc_buffer_size = static_cast<int>(std::min<std::uint32_t>(opt.bitrate, INT32_MAX));
        // A key frame at least every two seconds, 120 frames at 60 fps, which bounds how far a
        // player has to decode after a seek.
        c->gop_size = static_cast<int>(opt.fps * 2);
        // Without B-frames the packets leave in the order the frames came in.
        c->max_b_frames = 0;
        c->color_range = AVCOL_RANGE_MPEG;
        // The captured frames are sRGB (BT.709 primaries and transfer); the conversion to YCbCr
        // uses the BT.601 matrix (the one the SIMD converter offers), and the stream says so.
        c->colorspace = AVCOL_SPC_SMPTE170M;
        c->color_primaries = AVCOL_PRI_BT709;
        c->color_trc = AVCOL_TRC_BT709;
        // MP4 keeps the codec's parameter sets in its header rather than in the stream, and the
        // encoder has to know that before it opens.
        if (fmt->oformat->flags & AVFMT_GLOBALHEADER) c->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
        AVDictionary* o = nullptr;
        av_dict_set(&o, "preset", opt.preset.c_str(), 0);
        c->thread_count = encoder_threads(opt.width, opt.height, opt.fps);
        int r = avcodec_open2(c, codec, &o);
        // The open call leaves options it did not use in the dictionary, so it is freed on success
        // and failure alike.
        av_dict_free(&o);
        if (r < 0) return "open video encoder: " + av_error_text(r);
        vst = avformat_new_stream(fmt, nullptr);
        if (!vst) return "AddStream video: out of memory";
        vst->time_base = kTimeBase100ns;
        vst->avg_frame_rate = c->framerate;
        // Must follow the open, which produces the extradata that the MP4 header needs.
        r = avcodec_parameters_from_context(vst->codecpar, c);
        if (r < 0) return "AddStream video: " + av_error_text(r);
        vframe.reset(av_frame_alloc());
        vframe->format = c->pix_fmt;
        vframe->width = c->width;
        vframe->height = c->height;
        vframe->color_range = c->color_range;
        vframe->colorspace = c->colorspace;
        r = av_frame_get_buffer(vframe.get(), 0);
        if (r < 0) return "video frame: " + av_error_text(r);
        // Rounded down, 166,666 at 60 fps. It serves as packet duration only; time stamps come
        // from the caller, so the rounding does not add up.
        frame_duration = 10'000'000 / opt.fps;
        return {};
    }

    std::string open_audio() {
        const AVCodec* codec = avcodec_find_encoder_by_name("aac");
        if (!codec) return "no AAC encoder in this FFmpeg";
        aenc.reset(avcodec_alloc_context3(codec));
        AVCodecContext* c = aenc.get();
        // FFmpeg's AAC encoder takes planar float, which is why left and right have a FIFO each.
        c->sample_fmt = AV_SAMPLE_FMT_FLTP;
        c->sample_rate = kAudioRate;
        AVChannelLayout stereo = AV_CHANNEL_LAYOUT_STEREO;
        av_channel_layout_copy(&c->ch_layout, &stereo);
        c->bit_rate = 128'000;
        c->time_base = AVRational{1, kAudioRate};
        if (fmt->oformat->flags & AVFMT_GLOBALHEADER) c->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
        int r = avcodec_open2(c, codec, nullptr);
        if (r < 0) return "open audio encoder: " + av_error_text(r);
        ast = avformat_new_stream(fmt, nullptr);
        if (!ast) return "AddStream audio: out of memory";
        ast->time_base = c->time_base;
        r = avcodec_parameters_from_context(ast->codecpar, c);
        if (r < 0) return "AddStream audio: " + av_error_text(r);
        // No buffer yet: encode_audio_frames allocates one per frame, as the last one may be
        // shorter.
        aframe.reset(av_frame_alloc());
        return {};
    }

    // The streams must exist before the header, which describes them. The file is opened only once
    // the encoders work, so a missing encoder leaves the path untouched.
    std::string open() {
        install_ffmpeg_log();
        const std::string path = opt.path.string();
        int r = avformat_alloc_output_context2(&fmt, nullptr, "mp4", path.c_str());
        if (r < 0 || !fmt) return "create mp4 muxer: " + av_error_text(r);
        if (auto e = open_video(); !e.empty()) return e;
        if (opt.audio)
            if (auto e = open_audio(); !e.empty()) return e;
        pkt.reset(av_packet_alloc());
        r = avio_open(&fmt->pb, path.c_str(), AVIO_FLAG_WRITE);
        if (r < 0) return "open " + path + ": " + av_error_text(r);
        AVDictionary* o = nullptr;
        if (opt.fragmented) {
            // Each finished fragment goes to the file at once, not when the I/O buffer fills.
            fmt->flush_packets = 1;
            // The index at the front is written without samples and each fragment carries its own,
            // so if the process dies the file stays playable up to the last finished fragment. The
            // duration below is in microseconds, one second.
            av_dict_set(&o, "movflags", "+empty_moov+default_base_moof+frag_keyframe", 0);
            av_dict_set(&o, "frag_duration", "1000000", 0);
        }
        r = avformat_write_header(fmt, &o);
        av_dict_free(&o);
        if (r < 0) return "BeginWriting: " + av_error_text(r);
        // finalize writes a trailer only when this is set, since FFmpeg does not allow one without
        // a header.
        header_written = true;
        return {};
    }

    // Counts a frame whose size differs from the first one's.
    void note_size(std::uint32_t w, std::uint32_t h) {
        // Width 0 can mean "no frame yet" because both write methods refuse empty sizes before
        // they get here.
        if (first_w == 0) {
            first_w = w;
            first_h = h;
        }
        // Counts changes against the first frame, not scalings: a recording that stays at 1280x720
        // with a 1920x1080 output is scaled throughout, yet fitted remains 0.
        if (w != first_w || h != first_h) ++fitted;
    }

    // Converts a BGRX frame into vframe, fitted into the output with its aspect kept.
    std::string convert(const std::uint8_t* bgra, std::uint32_t w, std::uint32_t h) {
        note_size(w, h);
        if (w == opt.width && h == opt.height) {
            // The usual case, a frame of the output size: one SIMD pass from BGRX to I420 (BT.601,
            // limited range), some twenty times cheaper than the scaler's generic path.
            int r = av_frame_make_writable(vframe.get());
            if (r < 0) return "video frame: " + av_error_text(r);
            AVFrame* f = vframe.get();
            // libyuv names formats by the little-endian word, so its ARGB is B, G, R, A in memory,
            // which matches the BGRX input. Rows are expected without padding, 4 bytes per pixel.
            r = libyuv::ARGBToI420(bgra, static_cast<int>(w * 4), f->data[0], f->linesize[0], f->data[1],
                                   f->linesize[1], f->data[2], f->linesize[2], static_cast<int>(w),
                                   static_cast<int>(h));
            if (r != 0) return "convert: libyuv failed";
            return {};
        }
        const std::uint8_t* src[4] = {bgra, nullptr, nullptr, nullptr};
        const int stride[4] = {static_cast<int>(w * 4), 0, 0, 0};
        return scale(src, stride, AV_PIX_FMT_BGR0, w, h);
    }

    // Scales a frame of another size into vframe with its aspect kept (black bars around it).
    std::string scale(const std::uint8_t* const src[4], const int src_stride[4], AVPixelFormat src_fmt, std::uint32_t w,
                      std::uint32_t h) {
        const std::uint32_t W = opt.width, H = opt.height;
        std::uint32_t dw = W, dh = H;
        // Cross-multiplied in 64 bits, so neither rounding nor overflow matters: for 1280x720 into
        // 1920x1080 both sides are 1,382,400, and the picture fills the output without bars.
        const bool same_aspect = std::uint64_t(w) * H == std::uint64_t(h) * W;
        if (!same_aspect) {
            // The smaller factor makes both sides fit: 1000x1000 into 1920x1080 gives 1.08, so
            // 1080x1080.
            double s = std::min(double(W) / w, double(H) / h);
            // Even sizes, because the chroma planes have half the resolution. The lower bound of 2
            // keeps a very narrow source from rounding down to 0.
            dw = std::clamp<std::uint32_t>(static_cast<std::uint32_t>(std::lround(w * s)) & ~1u, 2, W);
            dh = std::clamp<std::uint32_t>(static_cast<std::uint32_t>(std::lround(h * s)) & ~1u, 2, H);
        }
        // The output size is fixed, so dw and dh follow from the source size and need no check of
        // their own.
        if (!sws || sws_w != w || sws_h != h || sws_fmt != src_fmt) {
            // Slice threads keep the conversion of a large frame well inside one frame interval.
            sws.reset(sws_alloc_context());
            SwsContext* ctx = sws.get();
            if (ctx) {
                av_opt_set_int(ctx, "srcw", w, 0);
                av_opt_set_int(ctx, "srch", h, 0);
                av_opt_set_int(ctx, "src_format", src_fmt, 0);
                av_opt_set_int(ctx, "dstw", dw, 0);
                av_opt_set_int(ctx, "dsth", dh, 0);
                av_opt_set_int(ctx, "dst_format", AV_PIX_FMT_YUV420P, 0);
                av_opt_set_int(ctx, "sws_flags", SWS_BILINEAR, 0);
                av_opt_set_int(ctx, "threads", std::uint64_t(w) * h >= 1280 * 720 ? 4 : 1, 0);
                // A context that failed to initialise is dropped, so the next frame tries again
                // instead of using it.
                if (sws_init_context(ctx, nullptr, nullptr) < 0) sws.reset();
            }
            if (!sws) return fmt::format("scaler for {}x{} → {}x{} unavailable", w, h, dw, dh);
            full_frame = dw == W && dh == H;
            // The same matrix as the direct conversion, so a resized window keeps its colours.
            const int* coef = sws_getCoefficients(SWS_CS_ITU601);
            // Full-range RGB in, limited-range YCbCr out; 1 << 16 is a contrast and saturation of
            // 1.0. An I420 source stays YCbCr and needs no matrix.
            if (src_fmt == AV_PIX_FMT_BGR0) sws_setColorspaceDetails(sws.get(), coef, 1, coef, 0, 0, 1 << 16, 1 << 16);
            sws_w = w;
            sws_h = h;
            sws_fmt = src_fmt;
        }
        int r = av_frame_make_writable(vframe.get());
        if (r < 0) return "video frame: " + av_error_text(r);
        AVFrame* f = vframe.get();
        // Even offsets keep luma and chroma aligned: the 1080-wide picture above starts at 420 in
        // luma and 210 in chroma.
        const std::uint32_t ox = ((W - dw) / 2) & ~1u, oy = ((H - dh) / 2) & ~1u;
        if (dw != W || dh != H) {
            // Black in limited range is 16 for luma and 128 for both chroma planes. It is painted
            // for each frame, since vframe may still hold an earlier picture of another shape.
            for (std::uint32_t y = 0; y < H; ++y) std::memset(f->data[0] + y * f->linesize[0], 16, W);
            for (std::uint32_t y = 0; y < H / 2; ++y) {
                std::memset(f->data[1] + y * f->linesize[1], 128, W / 2);
                std::memset(f->data[2] + y * f->linesize[2], 128, W / 2);
            }
        }
        std::uint8_t* dst[3] = {f->data[0] + oy * f->linesize[0] + ox, f->data[1] + (oy / 2) * f->linesize[1] + ox / 2,
                                f->data[2] + (oy / 2) * f->linesize[2] + ox / 2};
        // sws_scale_frame writes from the frame's top left corner, so it serves only a picture
        // without bars; the others need the shifted dst pointers.
        if (full_frame) {
            // The frame API runs the slice threads; the plain call would not.
            for (int i = 0; i < 4; ++i) {
                src_frame->data[i] = const_cast<std::uint8_t*>(src[i]);
                src_frame->linesize[i] = src_stride[i];
            }
            src_frame->width = static_cast<int>(w);
            src_frame->height = static_cast<int>(h);
            src_frame->format = src_fmt;
            int r2 = sws_scale_frame(sws.get(), f, src_frame.get());
            // The pixels belong to the caller, so no pointer to them stays behind, whether or not
            // the scaling worked.
            for (auto& d : src_frame->data) d = nullptr;
            if (r2 < 0) return "convert: " + av_error_text(r2);
            return {};
        }
        sws_scale(sws.get(), src, src_stride, 0, static_cast<int>(h), dst, f->linesize);
        return {};
    }

    // Gives the frame to the encoder, its time stamps moved past the previous frame's if needed.
    std::string encode(AVFrame* frame, std::int64_t time) {
        // Encoder and muxer need strictly rising time stamps. Times 500, 500, 498 become 500, 501,
        // 502.
        if (time <= last_vpts) time = last_vpts + 1;
        last_vpts = time;
        frame->pts = time;
        int r = avcodec_send_frame(venc.get(), frame);
        if (r < 0) return "video encode: " + av_error_text(r);
        return write_packets(venc.get(), vst);
    }

    // Sends whole encoder frames and keeps the rest for the next call; with flush the rest goes
    // out too. From 2500 samples at 1024 per frame two frames leave, and 452 samples wait.
    std::string encode_audio_frames(bool flush) {
        const int fs = aenc->frame_size > 0 ? aenc->frame_size : 1024;
        while (fifo_l.size() >= static_cast<std::size_t>(fs) || (flush && !fifo_l.empty())) {
            int n = static_cast<int>(std::min<std::size_t>(fifo_l.size(), fs));
            const bool small_ok = aenc->codec->capabilities & AV_CODEC_CAP_SMALL_LAST_FRAME;
            // On a flush the 452 left over go out as they are if the encoder accepts a short last
            // frame, else with 572 zeros behind them.
            int frame_n = (n < fs && !small_ok) ? fs : n;
            // The encoder may still refer to the last buffer, so each frame starts afresh. The
            // unref also clears the fields, which are therefore set again each time.
            av_frame_unref(aframe.get());
            aframe->format = AV_SAMPLE_FMT_FLTP;
            aframe->sample_rate = kAudioRate;
            av_channel_layout_copy(&aframe->ch_layout, &aenc->ch_layout);
            aframe->nb_samples = frame_n;
            int r = av_frame_get_buffer(aframe.get(), 0);
            if (r < 0) return "audio frame: " + av_error_text(r);
            auto* L = reinterpret_cast<float*>(aframe->data[0]);
            auto* R = reinterpret_cast<float*>(aframe->data[1]);
            std::copy_n(fifo_l.begin(), n, L);
            std::copy_n(fifo_r.begin(), n, R);
            std::fill(L + n, L + frame_n, 0.f);
            std::fill(R + n, R + frame_n, 0.f);
            fifo_l.erase(fifo_l.begin(), fifo_l.begin() + n);
            fifo_r.erase(fifo_r.begin(), fifo_r.begin() + n);
            // Shifted by the encoder's priming delay so that no packet gets a negative time
            // stamp (the fragmented muxer would otherwise move the other stream's frames).
            aframe->pts = audio_next_pts + aenc->initial_padding;
            // Advances by the real samples, without the padding.
            audio_next_pts += n;
            r = avcodec_send_frame(aenc.get(), aframe.get());
            if (r < 0) return "audio encode: " + av_error_text(r);
            if (auto e = write_packets(aenc.get(), ast); !e.empty()) return e;
        }
        return {};
    }
};

Mp4Writer::Created Mp4Writer::create(const Mp4WriterOptions& options) {
    Created out;
    // 4:2:0 pictures need even sides here, and open_video divides by fps.
    if (options.width < 2 || options.height < 2 || options.width % 2 || options.height % 2 || options.fps == 0 ||
        options.bitrate == 0) {
        out.error = fmt::format("invalid video format {}x{} at {} fps, {} bit/s", options.width, options.height,
                                options.fps, options.bitrate);
        return out;
    }
    auto impl = std::make_unique<Impl>();
    impl->opt = options;
    if (auto e = impl->open(); !e.empty()) {
        // Asked before the reset, which frees fmt. An open pb means avio_open has created or
        // emptied the file; without it, a file already at that path is none of this call's making
        // and stays.
        bool created = impl->fmt && impl->fmt->pb;
        // Closes the file before it is removed.
        impl.reset();
        if (created) {
            std::error_code ec;
            std::filesystem::remove(options.path, ec);
        }
        out.error = e;
        return out;
    }
    out.writer.reset(new Mp4Writer(std::move(impl)));
    return out;
}

Mp4Writer::Mp4Writer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// A destructor cannot return the error, so it only reaches the log; a caller who needs it calls
// finalize first.
Mp4Writer::~Mp4Writer() {
    if (impl_ && !impl_->finalized) {
        if (auto e = finalize(); !e.empty()) lg()->error("closing the video file: {}", e);
    }
}

std::string Mp4Writer::encoder_name() const { return impl_->venc->codec->name; }

std::uint64_t Mp4Writer::fitted_frames() const { return impl_->fitted; }

// FFmpeg keeps the first I/O error in pb, and as output is buffered it can appear later than the
// write that caused it. After finalize the file is closed and the answer is false.
bool Mp4Writer::file_refused() const {
    const AVFormatContext* f = impl_->fmt;
    return f && f->pb && f->pb->error < 0;
}

// The pixels are converted into vframe before the return, so the caller may reuse bgra at once.
std::string Mp4Writer::write_video(const std::uint8_t* bgra, std::uint32_t width, std::uint32_t height,
                                   std::int64_t time, std::int64_t duration) {
    Impl& m = *impl_;
    if (m.finalized) return "writer already finalised";
    if (!bgra || width == 0 || height == 0) return "empty frame";
    if (auto e = m.convert(bgra, width, height); !e.empty()) return e;
    return m.encode(m.vframe.get(), time);
}

// Odd sides round up in the chroma planes: 5x3 needs 15 + 2 * 3 * 2 = 27 bytes. Widening to size_t
// first keeps large sizes from overflowing 32 bits.
std::size_t i420_size(std::uint32_t width, std::uint32_t height) {
    const std::size_t cw = (std::size_t(width) + 1) / 2, ch = (std::size_t(height) + 1) / 2;
    return std::size_t(width) * height + 2 * cw * ch;
}

namespace {

// A caller's I420 buffer lent to the encoder; returned to the caller when FFmpeg lets go of it.
struct LentPlanes {
    std::vector<std::uint8_t> planes;
    BufferReturn give_back;
    // Has the signature of FFmpeg's buffer-free callback and runs wherever the last reference is
    // dropped, so give_back must not count on a particular thread. Without give_back the planes
    // are simply freed.
    static void release(void* opaque, std::uint8_t*) {
        auto* l = static_cast<LentPlanes*>(opaque);
        if (l->give_back) l->give_back(std::move(l->planes));
        delete l;
    }
};

}  // namespace

std::string Mp4Writer::write_video_i420(std::vector<std::uint8_t>&& planes, std::uint32_t width, std::uint32_t height,
                                        std::int64_t time, std::int64_t duration, BufferReturn give_back) {
    Impl& m = *impl_;
    // The buffer is taken over even when the frame is then refused, so the caller gets it back
    // through give_back and not through `planes`.
    auto* lent = new LentPlanes{std::move(planes), std::move(give_back)};
    // Owns the lent buffer until it is handed to FFmpeg: every early return gives it back.
    std::unique_ptr<LentPlanes, void (*)(LentPlanes*)> hold(lent,
                                                            [](LentPlanes* l) { LentPlanes::release(l, nullptr); });
    if (m.finalized) return "writer already finalised";
    if (width == 0 || height == 0 || lent->planes.size() < i420_size(width, height)) return "empty frame";
    m.note_size(width, height);
    const int cw = static_cast<int>((width + 1) / 2), ch = static_cast<int>((height + 1) / 2);
    // The three planes lie one after the other without padding, in the order i420_size counts
    // them.
    std::uint8_t* y = lent->planes.data();
    std::uint8_t* u = y + std::size_t(width) * height;
    std::uint8_t* v = u + std::size_t(cw) * ch;
    if (width != m.opt.width || height != m.opt.height) {
        const std::uint8_t* src[4] = {y, u, v, nullptr};
        const int stride[4] = {static_cast<int>(width), cw, cw, 0};
        if (auto e = m.scale(src, stride, AV_PIX_FMT_YUV420P, width, height); !e.empty()) return e;
        // The scaled picture is in vframe now, so the buffer can return before the encoder starts;
        // y, u and v must not be used after this.
        hold.reset();
        return m.encode(m.vframe.get(), time);
    }
    // A frame of the output size goes to the encoder as it is: the encoder copies it into its
    // own picture, then FFmpeg drops its reference and the buffer goes back to the caller.
    Frame f(av_frame_alloc());
    if (!f) return "video frame: out of memory";
    f->buf[0] = av_buffer_create(y, lent->planes.size(), &LentPlanes::release, lent, 0);
    // On failure FFmpeg has not taken the buffer, and hold still gives it back.
    if (!f->buf[0]) return "video frame: out of memory";
    (void)hold.release();  // the buffer reference owns it now
    f->format = AV_PIX_FMT_YUV420P;
    f->width = static_cast<int>(width);
    f->height = static_cast<int>(height);
    f->data[0] = y;
    f->data[1] = u;
    f->data[2] = v;
    f->linesize[0] = static_cast<int>(width);
    f->linesize[1] = cw;
    f->linesize[2] = cw;
    f->color_range = m.vframe->color_range;
    f->colorspace = m.vframe->colorspace;
    return m.encode(f.get(), time);
}

std::string Mp4Writer::write_audio(const std::uint8_t* pcm, std::size_t bytes, std::int64_t time,
                                   std::int64_t duration) {
    Impl& m = *impl_;
    if (m.finalized) return "writer already finalised";
    if (!m.aenc) return "no audio stream";
    // One frame is two 16-bit samples, 4 bytes; an incomplete one at the end is left out.
    const std::size_t frames = bytes / 4;
    // From 100-ns ticks to samples: 5,000,000 (half a second) becomes 24,000. Negative times count
    // as 0.
    const std::int64_t start = av_rescale(std::max<std::int64_t>(time, 0), kAudioRate, 10'000'000);
    // The first block fixes where the sound starts; no silence is put in front of it.
    if (!m.audio_started) {
        m.audio_started = true;
        m.audio_next_pts = start;
        // Only more than 4800 samples (0.1 s) counts as a gap. With audio_end at 48,000, a start
        // of 60,000 inserts 12,000 zeros, while 50,000 counts as jitter and the block is simply
        // appended. Overlaps are appended too.
        m.audio_end = start;
    } else if (start > m.audio_end + kAudioRate / 10) {
        // A gap in the delivered sound: fill it with silence (at most a minute per gap, so a
        // wild time stamp cannot make the buffer explode).
        std::size_t gap = static_cast<std::size_t>(std::min<std::int64_t>(start - m.audio_end, 60 * kAudioRate));
        m.fifo_l.insert(m.fifo_l.end(), gap, 0.f);
        m.fifo_r.insert(m.fifo_r.end(), gap, 0.f);
        m.audio_end += static_cast<std::int64_t>(gap);
    }
    const auto* s = reinterpret_cast<const std::int16_t*>(pcm);
    for (std::size_t i = 0; i < frames; ++i) {
        std::int16_t l, r;
        std::memcpy(&l, s + 2 * i, 2);
        std::memcpy(&r, s + 2 * i + 1, 2);
        // Dividing by 32768 maps -32768 to -1.0 and 16384 to 0.5.
        m.fifo_l.push_back(l / 32768.f);
        m.fifo_r.push_back(r / 32768.f);
    }
    m.audio_end += static_cast<std::int64_t>(frames);
    return m.encode_audio_frames(false);
}

std::string Mp4Writer::finalize() {
    Impl& m = *impl_;
    if (m.finalized) return {};
    // Set before the work, so a failed attempt is not repeated, neither by a second call nor by
    // the destructor.
    m.finalized = true;
    std::string err;
    // Keeps the first error, while the later steps still run so that the file gets its trailer and
    // is closed.
    auto keep = [&](std::string e) {
        if (err.empty()) err = std::move(e);
    };
    if (m.aenc) {
        keep(m.encode_audio_frames(true));
        // A null frame tells the encoder that no more input comes; write_packets then runs until
        // EOF and collects what was held back.
        avcodec_send_frame(m.aenc.get(), nullptr);
        keep(m.write_packets(m.aenc.get(), m.ast));
    }
    avcodec_send_frame(m.venc.get(), nullptr);
    keep(m.write_packets(m.venc.get(), m.vst));
    if (m.header_written) {
        // Comes after both encoders are empty. Without fragments the index is written here, and
        // players cannot read the file without it.
        int r = av_write_trailer(m.fmt);
        if (r < 0) keep("Finalize: " + av_error_text(r));
    }
    if (m.fmt && m.fmt->pb) {
        // Closing writes out what is still buffered, so a full disk may show up only here.
        int r = avio_closep(&m.fmt->pb);
        if (r < 0) keep("Finalize: " + av_error_text(r));
    }
    return err;
}

// ---- FFmpeg's log ---------------------------------------------------------------------------

namespace {

void ffmpeg_log_callback(void* avcl, int level, const char* fmt_str, va_list vl) {
    // In FFmpeg a higher level means a less important message.
    if (level > AV_LOG_INFO) return;
    constexpr log::ModuleLogger<"korvalen::ffmpeg"> ffmpeg_lg;
    // FFmpeg logs from several threads and often in pieces, so each thread gathers its own text
    // until a newline. print_prefix remembers between calls whether the next piece starts a line.
    // A line is logged at the level of the piece that completes it.
    thread_local std::string pending;
    thread_local int print_prefix = 1;
    char line[1024];
    av_log_format_line2(avcl, level, fmt_str, vl, line, sizeof line, &print_prefix);
    pending += line;
    std::size_t nl;
    while ((nl = pending.find('\n')) != std::string::npos) {
        std::string text = pending.substr(0, nl);
        pending.erase(0, nl + 1);
        while (!text.empty() && (text.back() == '\r' || text.back() == ' ')) text.pop_back();
        if (text.empty()) continue;
        if (level <= AV_LOG_ERROR)
            ffmpeg_lg()->error("{}", text);
        else if (level <= AV_LOG_WARNING)
            ffmpeg_lg()->warn("{}", text);
        else
            ffmpeg_lg()->info("{}", text);
    }
    // Bounds the memory when no newline ever comes; the unfinished text is dropped.
    if (pending.size() > 4096) pending.clear();
}

}  // namespace

// The callback belongs to the whole process, so it is set once however many writers are opened.
void install_ffmpeg_log() {
    static std::once_flag once;
    std::call_once(once, [] { av_log_set_callback(ffmpeg_log_callback); });
}

std::string av_error_text(int code) {
    char buf[AV_ERROR_MAX_STRING_SIZE] = {};
    // The result can be ignored: for an unknown code FFmpeg still writes a generic text into buf.
    av_strerror(code, buf, sizeof buf);
    return buf;
}

}  // namespace korvalen::recorder
