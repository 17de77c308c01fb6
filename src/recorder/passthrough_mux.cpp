/*
 * Writes already encoded video samples unchanged into a fragmented MP4 and encodes PCM sound to
 * AAC beside them. create() must succeed before anything can be written: it sets up both streams
 * and the header, after which video and sound calls may alternate until finalize() drains the AAC
 * encoder and writes the trailer. Sound passes through place_audio_block(), which decides what to
 * trim or pad, then through a sample FIFO that cuts it into AAC frames. VideoSampleQueue sits in
 * front and holds samples until write_into() hands them to a muxer in order.
 */
#include "recorder/passthrough_mux.hpp"

#include "recorder/mux.hpp"
#include "util/log.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/error.h>
#include <libavutil/opt.h>
}

#include <algorithm>
#include <cstring>
#include <vector>

namespace korvalen::recorder {

namespace {

constexpr log::ModuleLogger<"korvalen::recorder::gpu_encoder"> lg;

constexpr int kRate = 48'000;
constexpr std::int64_t kUnits = 10'000'000;
constexpr std::int64_t kGapFrames = kRate / 10;  // 100 ms

// Rounds towards minus infinity, where plain division rounds towards zero. A block at time -1
// gives -48000 / 10000000: the quotient 0 has a remainder and the signs differ, so the result is
// -1 and the block still counts as before the origin.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
    std::int64_t q = a / b;
    if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
    return q;
}

}  // namespace

// With next = 48000, a block of 960 frames at 47520 ends at 48480, so 480 frames are skipped and
// 480 kept. A block that ends at or before next is skipped whole.
AudioPlacement place_audio_block(std::int64_t next, std::int64_t start, std::uint64_t frames) {
    AudioPlacement p;
    const std::int64_t end = start + static_cast<std::int64_t>(frames);
    if (frames == 0 || end <= next) {
        p.skip = frames;
        p.write = false;
        return p;
    }
    if (start < next) {
        // Since end > next here, skip is smaller than frames and at least one frame is left to
        // write.
        p.skip = static_cast<std::uint64_t>(next - start);
    } else if (start - next > kGapFrames) {
        // A gap of exactly 4800 frames is not filled; the block is joined to the previous sound
        // and lands that much early. Small gaps add up in start - next until they pass the limit,
        // and then silence makes up the whole difference.
        p.silence = static_cast<std::uint64_t>(start - next);
    }
    return p;
}

struct PassthroughMux::Impl {
    AVFormatContext* fmt = nullptr;
    AVStream* video = nullptr;
    AVStream* audio = nullptr;
    AVCodecContext* aac = nullptr;
    AVFrame* aframe = nullptr;
    // Used for both video and AAC packets without a lock, so writing calls must not overlap.
    AVPacket* pkt = nullptr;
    std::vector<float> left, right;  // samples waiting for a full AAC frame
    std::int64_t fifo_pos = 0;       // position (frames) of left[0]
    // Equals fifo_pos + left.size() between calls; left and right always have the same length.
    std::int64_t next = 0;           // where the sound written so far ends
    // Starts at -1 so that a first sample at time 0 keeps its time stamp.
    std::int64_t last_video_pts = -1;
    std::uint64_t audio_dropped = 0;
    bool header_written = false;
    bool finalized = false;

    // Also cleans up after a create() that failed halfway, as the FFmpeg free functions accept
    // null pointers. It writes no trailer; that is left to finalize(). The I/O context is closed
    // first because avformat_free_context() does not close it.
    ~Impl() {
        av_packet_free(&pkt);
        av_frame_free(&aframe);
        avcodec_free_context(&aac);
        if (fmt) {
            if (fmt->pb) avio_closep(&fmt->pb);
            avformat_free_context(fmt);
        }
    }

    // Moves every packet the encoder has ready into the file. EAGAIN means it wants more input and
    // EOF that it is drained; both are normal ends.
    std::string write_packets() {
        for (;;) {
            const int rc = avcodec_receive_packet(aac, pkt);
            if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) return {};
            if (rc < 0) return "AAC receive: " + av_error_text(rc);
            pkt->stream_index = audio->index;
            av_packet_rescale_ts(pkt, aac->time_base, audio->time_base);
            if (const int w = av_interleaved_write_frame(fmt, pkt); w < 0)
                return "WriteSample audio: " + av_error_text(w);
        }
    }

    // Sends whole AAC frames and keeps the remainder for the next call. With 1024-sample frames,
    // 2500 waiting samples give two frames and leave 452, which go out only with flush.
    std::string encode_fifo(bool flush) {
        const auto fs = static_cast<std::size_t>(aac->frame_size > 0 ? aac->frame_size : 1024);
        while (left.size() >= fs || (flush && !left.empty())) {
            const std::size_t n = std::min(fs, left.size());
            // The encoder may still hold a reference to the previous frame's data. This call can
            // replace the buffers, so the plane pointers are taken after it.
            if (const int rc = av_frame_make_writable(aframe); rc < 0) return "AAC frame: " + av_error_text(rc);
            aframe->nb_samples = static_cast<int>(fs);
            auto* l = reinterpret_cast<float*>(aframe->data[0]);
            auto* r = reinterpret_cast<float*>(aframe->data[1]);
            std::copy_n(left.begin(), n, l);
            std::copy_n(right.begin(), n, r);
            std::fill(l + n, l + fs, 0.0f);  // the last frame is padded with silence
            std::fill(r + n, r + fs, 0.0f);
            aframe->pts = fifo_pos;
            left.erase(left.begin(), left.begin() + static_cast<std::ptrdiff_t>(n));
            right.erase(right.begin(), right.begin() + static_cast<std::ptrdiff_t>(n));
            fifo_pos += static_cast<std::int64_t>(n);
            if (const int rc = avcodec_send_frame(aac, aframe); rc < 0) return "AAC send: " + av_error_text(rc);
            if (auto e = write_packets(); !e.empty()) return e;
        }
        return {};
    }
};

PassthroughMux::PassthroughMux(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
PassthroughMux::~PassthroughMux() = default;

// Any early return frees what was built so far through Impl's destructor. The video context is
// only read here, and its parameters are copied into the stream.
PassthroughMux::Created PassthroughMux::create(const std::filesystem::path& path, const AVCodecContext* video,
                                               bool audio) {
    auto m = std::make_unique<Impl>();
    if (!video) return {nullptr, "no video encoder"};
    int rc = avformat_alloc_output_context2(&m->fmt, nullptr, "mp4", path.c_str());
    if (rc < 0 || !m->fmt) return {nullptr, "avformat_alloc_output_context2: " + av_error_text(rc)};
    m->pkt = av_packet_alloc();
    m->video = avformat_new_stream(m->fmt, nullptr);
    if (!m->pkt || !m->video) return {nullptr, "AddStream video: out of memory"};
    if ((rc = avcodec_parameters_from_context(m->video->codecpar, video)) < 0)
        return {nullptr, "AddStream video: " + av_error_text(rc)};
    m->video->time_base = AVRational{1, static_cast<int>(kUnits)};
    m->video->avg_frame_rate = video->framerate;
    if (audio) {
        const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_AAC);
        if (!codec) return {nullptr, "AddStream audio: no AAC encoder"};
        m->aac = avcodec_alloc_context3(codec);
        if (!m->aac) return {nullptr, "AddStream audio: out of memory"};
        m->aac->sample_fmt = AV_SAMPLE_FMT_FLTP;
        m->aac->sample_rate = kRate;
        av_channel_layout_default(&m->aac->ch_layout, 2);
        m->aac->bit_rate = 128'000;
        m->aac->time_base = AVRational{1, kRate};
        // Must be set before avcodec_open2(), which then puts the AAC configuration into
        // extradata; MP4 stores it in the header, not in the packets.
        if (m->fmt->oformat->flags & AVFMT_GLOBALHEADER) m->aac->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
        if ((rc = avcodec_open2(m->aac, codec, nullptr)) < 0)
            return {nullptr, "SetInputMediaType audio: " + av_error_text(rc)};
        m->audio = avformat_new_stream(m->fmt, nullptr);
        if (!m->audio) return {nullptr, "AddStream audio: out of memory"};
        // Done after opening, when extradata and frame size are known.
        avcodec_parameters_from_context(m->audio->codecpar, m->aac);
        m->audio->time_base = AVRational{1, kRate};
        m->aframe = av_frame_alloc();
        if (!m->aframe) return {nullptr, "AddStream audio: out of memory"};
        m->aframe->format = AV_SAMPLE_FMT_FLTP;
        av_channel_layout_copy(&m->aframe->ch_layout, &m->aac->ch_layout);
        m->aframe->sample_rate = kRate;
        m->aframe->nb_samples = m->aac->frame_size > 0 ? m->aac->frame_size : 1024;
        // Needs format, channel layout and nb_samples set beforehand, as they determine the buffer
        // size.
        if ((rc = av_frame_get_buffer(m->aframe, 0)) < 0) return {nullptr, "AddStream audio: " + av_error_text(rc)};
    }
    if ((rc = avio_open(&m->fmt->pb, path.c_str(), AVIO_FLAG_WRITE)) < 0)
        return {nullptr, "open " + path.string() + ": " + av_error_text(rc)};
    // Each fragment (at least one a second) goes to the file at once, not when the I/O buffer
    // fills: a recording that fails on its way (a full disk, a lost device) keeps a file that
    // plays up to its last second.
    m->fmt->flush_packets = 1;
    AVDictionary* opts = nullptr;
    // empty_moov writes the index header up front without samples, so stream parameters must be
    // complete by now. frag_duration is in microseconds: 1000000 is one second.
    av_dict_set(&opts, "movflags", "frag_keyframe+empty_moov+default_base_moof", 0);
    av_dict_set(&opts, "frag_duration", "1000000", 0);
    rc = avformat_write_header(m->fmt, &opts);
    av_dict_free(&opts);
    if (rc < 0) return {nullptr, "BeginWriting: " + av_error_text(rc)};
    m->header_written = true;
    lg()->info("PassthroughMux ready → {}", path.string());
    return {std::unique_ptr<PassthroughMux>(new PassthroughMux(std::move(m))), {}};
}

bool PassthroughMux::has_audio() const { return impl_->audio != nullptr; }
// Reads the error kept by the I/O context. After finalize() has closed the file there is no
// context left, and the answer is none.
std::optional<std::string> PassthroughMux::file_refused() const {
    const AVFormatContext* f = impl_->fmt;
    if (!f || !f->pb || f->pb->error >= 0) return std::nullopt;
    return "video file: " + av_error_text(f->pb->error);
}
std::uint64_t PassthroughMux::audio_frames_dropped() const { return impl_->audio_dropped; }

// Copies the sample into the packet and leaves the sample itself untouched. Presentation and
// decoding times are set equal, so samples must arrive in decoding order without reordered frames.
std::string PassthroughMux::write_video(const EncodedSample& s) {
    auto& m = *impl_;
    if (m.finalized) return "WriteSample video: already finalized";
    AVPacket* pkt = m.pkt;
    av_packet_unref(pkt);
    if (const int rc = av_new_packet(pkt, static_cast<int>(s.data.size())); rc < 0)
        return "WriteSample video: " + av_error_text(rc);
    std::memcpy(pkt->data, s.data.data(), s.data.size());
    // Negative times become 0. After a sample at 100, samples at 90 and 95 are stored at 101 and
    // 102.
    std::int64_t pts = std::max<std::int64_t>(s.time, 0);
    if (pts <= m.last_video_pts) pts = m.last_video_pts + 1;  // time stamps must increase
    m.last_video_pts = pts;
    pkt->pts = pkt->dts = pts;
    pkt->duration = std::max<std::int64_t>(s.duration, 0);
    if (s.key) pkt->flags |= AV_PKT_FLAG_KEY;
    pkt->stream_index = m.video->index;
    // avformat_write_header() may have changed the stream's time base, so the units are converted
    // even though create() asked for the same ones.
    av_packet_rescale_ts(pkt, AVRational{1, static_cast<int>(kUnits)}, m.video->time_base);
    if (const int rc = av_interleaved_write_frame(m.fmt, pkt); rc < 0) return "WriteSample video: " + av_error_text(rc);
    return {};
}

// Returns success also when the whole block is dropped; only audio_dropped shows it.
std::string PassthroughMux::write_audio(const std::uint8_t* pcm, std::size_t bytes, std::int64_t time, std::int64_t) {
    auto& m = *impl_;
    if (!m.audio) return "WriteSample audio: no audio stream";
    if (m.finalized) return "WriteSample audio: already finalized";
    // Four bytes make one stereo frame, so 1920 bytes are 480 frames; an incomplete frame at the
    // end is ignored.
    const std::uint64_t frames = bytes / 4;
    const std::int64_t start = floor_div(time * kRate, kUnits);
    const AudioPlacement p = place_audio_block(m.next, start, frames);
    m.audio_dropped += p.skip;
    if (!p.write) return {};
    m.left.insert(m.left.end(), p.silence, 0.0f);
    m.right.insert(m.right.end(), p.silence, 0.0f);
    for (std::uint64_t i = p.skip; i < frames; ++i) {
        std::int16_t l, r;
        std::memcpy(&l, pcm + i * 4, 2);
        std::memcpy(&r, pcm + i * 4 + 2, 2);
        // Maps -32768 to -1.0 and 32767 to just under 1.0, the range the float encoder expects.
        m.left.push_back(static_cast<float>(l) / 32768.0f);
        m.right.push_back(static_cast<float>(r) / 32768.0f);
    }
    m.next += static_cast<std::int64_t>(p.silence + frames - p.skip);
    return m.encode_fifo(false);
}

// Keeps the first error but still goes on to the trailer and the close, so a failed audio flush
// does not stop the file from being finished.
std::string PassthroughMux::finalize() {
    auto& m = *impl_;
    if (m.finalized) return {};
    // Set before the work starts: a second call returns an empty text without doing anything, even
    // if the first one failed.
    m.finalized = true;
    std::string err;
    if (m.aac) {
        err = m.encode_fifo(true);
        if (err.empty()) {
            // A null frame tells the encoder that no more input comes, so it releases the packets
            // it was holding back.
            avcodec_send_frame(m.aac, nullptr);
            err = m.write_packets();
        }
    }
    if (const int rc = av_write_trailer(m.fmt); rc < 0 && err.empty()) err = av_error_text(rc);
    if (m.fmt->pb) {
        if (const int rc = avio_closep(&m.fmt->pb); rc < 0 && err.empty()) err = av_error_text(rc);
    }
    return err.empty() ? std::string() : "PassthroughMux Finalize: " + err;
}

void VideoSampleQueue::push(EncodedSample&& s) {
    samples_.push_back(std::move(s));
    trim_to_key_frame();
    // Over the limit: give up whole groups of pictures from the front.
    while (samples_.size() > max_) {
        // Removes the front sample, then everything up to the next key frame. With a limit of 4
        // and key, delta, delta, key, delta queued, three samples go and the second group stays.
        samples_.pop_front();
        ++dropped_;
        while (!samples_.empty() && !samples_.front().key) {
            samples_.pop_front();
            ++dropped_;
        }
    }
}

void VideoSampleQueue::trim_to_key_frame() {
    // A file must start with a key frame: samples before the first one cannot be decoded.
    if (keyed_) return;
    while (!samples_.empty() && !samples_.front().key) {
        samples_.pop_front();
        ++dropped_;
    }
    // The loop stops at a key frame or an empty queue, so a non-empty queue means one was found.
    // The flag stays set after write_into() empties the queue, letting later delta frames through.
    keyed_ = !samples_.empty();
}

// Each sample is removed whether or not its write succeeded, so failed ones are not retried and
// one failure does not hold up the rest.
VideoSampleQueue::Result VideoSampleQueue::write_into(PassthroughMux& mux) {
    Result r;
    while (!samples_.empty()) {
        auto e = mux.write_video(samples_.front());
        samples_.pop_front();
        if (e.empty()) {
            ++r.written;
        } else {
            ++r.errors;
            if (r.first_error.empty()) r.first_error = e;
        }
    }
    return r;
}

}  // namespace korvalen::recorder
