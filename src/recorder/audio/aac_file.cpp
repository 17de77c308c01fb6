/*
 * Encodes 16-bit stereo PCM to AAC and muxes it into an .m4a file as it arrives. Samples are split
 * into two float queues, left and right, and leave them in whole encoder frames; after each frame
 * the finished packets are drained into the muxer. open() hands out a writer only once the file
 * header is written, so finish() can rely on it when it encodes the remainder, flushes the
 * encoder, writes the trailer and closes the file. Positions come purely from counting samples, so
 * gaps must be filled with write_silence().
 */
#include "recorder/audio/aac_file.hpp"

#include "recorder/mux.hpp"
extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/error.h>
}

#include <algorithm>
#include <vector>

namespace korvalen::recorder::audio {

namespace {

constexpr int kRate = 48000;

struct CodecCtxDel {
    void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
struct FrameDel {
    void operator()(AVFrame* f) const { av_frame_free(&f); }
};
struct PacketDel {
    void operator()(AVPacket* p) const { av_packet_free(&p); }
};

}  // namespace

// Both the writer and a half-built open() rely on this type for cleanup. Destroying it closes the
// file but writes no trailer; that is finish()'s job.
struct AacFileWriter::Impl {
    AVFormatContext* fmt = nullptr;  // owned; closed in close()
    std::unique_ptr<AVCodecContext, CodecCtxDel> enc;
    std::unique_ptr<AVFrame, FrameDel> frame;
    std::unique_ptr<AVPacket, PacketDel> pkt;
    // Belongs to fmt and is invalid once close() has run.
    AVStream* stream = nullptr;
    int frame_size = 1024;
    bool small_last_frame = false;
    // Always the same length; between calls they hold less than one encoder frame, unless an
    // encode failed.
    std::vector<float> left, right;  // pending samples, not yet a whole encoder frame
    int64_t next_pts = 0;            // in samples
    // Counts frames accepted, including those still pending, but not the padding added at the end.
    uint64_t written = 0;
    bool header_written = false;
    bool finished = false;

    ~Impl() { close(); }

    // May be called repeatedly, as a null fmt marks it done. The I/O handle has to be closed
    // before the context that holds it is freed.
    void close() {
        if (!fmt) return;
        if (!(fmt->oformat->flags & AVFMT_NOFILE)) avio_closep(&fmt->pb);
        avformat_free_context(fmt);
        fmt = nullptr;
    }

    // Must run after every frame sent, since an encoder with unfetched output may refuse more
    // input. EAGAIN means it wants another frame and EOF that a flush is complete; both are a
    // normal end.
    bool drain(std::string* error) {
        for (;;) {
            int rc = avcodec_receive_packet(enc.get(), pkt.get());
            if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) return true;
            if (rc < 0) {
                if (error) *error = "aac encode: " + av_error_text(rc);
                return false;
            }
            // Writing the header may change the stream's time base, so the timestamps are
            // converted even though both were set to 1/48000.
            av_packet_rescale_ts(pkt.get(), enc->time_base, stream->time_base);
            pkt->stream_index = stream->index;
            rc = av_interleaved_write_frame(fmt, pkt.get());
            av_packet_unref(pkt.get());
            if (rc < 0) {
                if (error) *error = "m4a write: " + av_error_text(rc);
                return false;
            }
        }
    }

    // nb must not exceed frame_size, the size the frame's buffers were allocated for.
    bool encode(const float* lsrc, const float* rsrc, int nb, std::string* error) {
        frame->nb_samples = nb;
        // The encoder may still hold a reference to the buffers of the previous frame, in which
        // case this swaps in new ones. The data pointers below are therefore fetched afterwards.
        int rc = av_frame_make_writable(frame.get());
        if (rc < 0) {
            if (error) *error = "aac frame: " + av_error_text(rc);
            return false;
        }
        auto* l = reinterpret_cast<float*>(frame->data[0]);
        auto* r = reinterpret_cast<float*>(frame->data[1]);
        std::copy_n(lsrc, nb, l);
        std::copy_n(rsrc, nb, r);
        frame->pts = next_pts;
        next_pts += nb;
        rc = avcodec_send_frame(enc.get(), frame.get());
        if (rc < 0) {
            if (error) *error = "aac encode: " + av_error_text(rc);
            return false;
        }
        return drain(error);
    }

    // With 2500 samples pending and a frame size of 1024, two frames are encoded and 452 samples
    // stay. The used part is erased once at the end rather than per frame, and a frame that failed
    // is dropped with it.
    bool encode_whole_frames(std::string* error) {
        std::size_t off = 0;
        bool ok = true;
        while (ok && left.size() - off >= static_cast<std::size_t>(frame_size)) {
            ok = encode(left.data() + off, right.data() + off, frame_size, error);
            off += frame_size;
        }
        left.erase(left.begin(), left.begin() + off);
        right.erase(right.begin(), right.begin() + off);
        return ok;
    }
};

AacFileWriter::AacFileWriter(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

AacFileWriter::~AacFileWriter() {
    // Errors have nowhere to go from a destructor. After an explicit finish() this does nothing.
    if (impl_) finish(nullptr);
}

std::unique_ptr<AacFileWriter> AacFileWriter::open(const std::filesystem::path& path, std::string* error) {
    auto fail = [&](const std::string& what, int rc) -> std::unique_ptr<AacFileWriter> {
        if (error) *error = what + (rc ? av_error_text(rc) : std::string("failed"));
        return nullptr;
    };
    auto im = std::make_unique<Impl>();
    int rc = avformat_alloc_output_context2(&im->fmt, nullptr, "ipod", path.c_str());
    if (rc < 0 || !im->fmt) return fail("m4a container: ", rc);
    const AVCodec* codec = avcodec_find_encoder_by_name("aac");
    if (!codec) return fail("aac encoder missing", 0);
    im->enc.reset(avcodec_alloc_context3(codec));
    if (!im->enc) return fail("aac context: ", AVERROR(ENOMEM));
    AVCodecContext* c = im->enc.get();
    c->sample_fmt = AV_SAMPLE_FMT_FLTP;
    c->sample_rate = kRate;
    av_channel_layout_default(&c->ch_layout, 2);
    c->bit_rate = 128000;
    c->time_base = AVRational{1, kRate};
    // The container keeps the codec configuration in its header, not in the packets. The flag has
    // to be set before the encoder is opened to have an effect.
    if (im->fmt->oformat->flags & AVFMT_GLOBALHEADER) c->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    rc = avcodec_open2(c, codec, nullptr);
    if (rc < 0) return fail("aac open: ", rc);
    // Known only after the encoder is opened; 0 would mean that it takes frames of any size.
    im->frame_size = c->frame_size > 0 ? c->frame_size : 1024;
    im->small_last_frame = codec->capabilities & AV_CODEC_CAP_SMALL_LAST_FRAME;

    im->stream = avformat_new_stream(im->fmt, nullptr);
    if (!im->stream) return fail("m4a stream: ", AVERROR(ENOMEM));
    // Copied after avcodec_open2, which is what fills in the configuration data the header needs.
    rc = avcodec_parameters_from_context(im->stream->codecpar, c);
    if (rc < 0) return fail("m4a stream: ", rc);
    im->stream->time_base = AVRational{1, kRate};

    im->frame.reset(av_frame_alloc());
    im->pkt.reset(av_packet_alloc());
    if (!im->frame || !im->pkt) return fail("aac frame: ", AVERROR(ENOMEM));
    im->frame->format = c->sample_fmt;
    im->frame->sample_rate = kRate;
    rc = av_channel_layout_copy(&im->frame->ch_layout, &c->ch_layout);
    if (rc < 0) return fail("aac frame: ", rc);
    im->frame->nb_samples = im->frame_size;
    // Allocates according to the format, layout and sample count set above, so those must come
    // first.
    rc = av_frame_get_buffer(im->frame.get(), 0);
    if (rc < 0) return fail("aac frame: ", rc);

    // The file is created only now, so that a failure in the encoder setup leaves nothing on disk.
    rc = avio_open(&im->fmt->pb, path.c_str(), AVIO_FLAG_WRITE);
    if (rc < 0) return fail("open " + path.string() + ": ", rc);
    rc = avformat_write_header(im->fmt, nullptr);
    if (rc < 0) {
        // Closed before the removal, so no open handle is left on the deleted file.
        im->close();
        std::error_code ec;
        std::filesystem::remove(path, ec);
        return fail("m4a header: ", rc);
    }
    im->header_written = true;
    return std::unique_ptr<AacFileWriter>(new AacFileWriter(std::move(im)));
}

bool AacFileWriter::write(const int16_t* samples, std::size_t frames, std::string* error) {
    if (impl_->finished) {
        if (error) *error = "m4a already finished";
        return false;
    }
    for (std::size_t i = 0; i < frames; ++i) {
        // Maps -32768 to -1.0 and 32767 to just below 1.0.
        impl_->left.push_back(samples[2 * i] / 32768.0f);
        impl_->right.push_back(samples[2 * i + 1] / 32768.0f);
    }
    impl_->written += frames;
    return impl_->encode_whole_frames(error);
}

bool AacFileWriter::write_silence(uint64_t frames, std::string* error) {
    if (impl_->finished) {
        if (error) *error = "m4a already finished";
        return false;
    }
    // In slices, so a long gap does not hold minutes of samples at once.
    while (frames > 0) {
        // A gap of 100000 frames is queued as 48000, 48000 and 4000. What does not fill an encoder
        // frame stays pending, so sound and silence share frames without a seam.
        const auto n = static_cast<std::size_t>(std::min<uint64_t>(frames, 48000));
        impl_->left.insert(impl_->left.end(), n, 0.0f);
        impl_->right.insert(impl_->right.end(), n, 0.0f);
        impl_->written += n;
        frames -= n;
        if (!impl_->encode_whole_frames(error)) return false;
    }
    return true;
}

uint64_t AacFileWriter::frames_written() const { return impl_->written; }

bool AacFileWriter::finish(std::string* error) {
    Impl& im = *impl_;
    if (im.finished) return true;
    im.finished = true;
    bool ok = true;
    if (!im.left.empty()) {
        const int rest = static_cast<int>(im.left.size());
        // An encoder that cannot take a short last frame gets one padded with zeros: 452 pending
        // samples grow to 1024.
        if (!im.small_last_frame) {
            im.left.resize(im.frame_size, 0.0f);
            im.right.resize(im.frame_size, 0.0f);
        }
        ok = im.encode(im.left.data(), im.right.data(), im.small_last_frame ? rest : im.frame_size, error);
        im.left.clear();
        im.right.clear();
    }
    if (ok) {
        // A null frame tells the encoder that the input is over, and the drain then fetches the
        // packets it held back.
        int rc = avcodec_send_frame(im.enc.get(), nullptr);
        ok = rc >= 0 && im.drain(error);
    }
    // Written even if encoding failed, because without the index the audio already in the file
    // could not be played.
    int rc = av_write_trailer(im.fmt);
    if (rc < 0 && ok) {
        if (error) *error = "m4a trailer: " + av_error_text(rc);
        ok = false;
    }
    im.close();
    return ok;
}

}  // namespace korvalen::recorder::audio
