/*
 * Sums the chunks of several sources into one 16-bit stereo stream and hands it on in contiguous
 * blocks. The loop in run_mixer takes chunks from the queue, adds them to a MixBuffer and passes
 * them on to the side-track writer, then picks a target position and flushes up to it. Frames are
 * summed as 32-bit values at their offset from the emitted position and clipped only when flushed,
 * so add must precede the flush that covers its frames.
 */
#include "recorder/audio/mixer.hpp"

#include "util/log.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace korvalen::recorder::audio {

namespace {

// Float product → int32: truncated toward zero, saturating, NaN gives 0.
int32_t scaled(int16_t s, float gain) {
    const float v = static_cast<float>(s) * gain;
    // NaN must go first: it fails both range tests below and would reach the cast, which is
    // undefined for it.
    if (std::isnan(v)) return 0;
    // As a float this constant rounds to 2147483648, so >= catches exactly the values too large
    // for the cast.
    if (v >= 2147483647.0f) return std::numeric_limits<int32_t>::max();
    if (v <= -2147483648.0f) return std::numeric_limits<int32_t>::min();
    return static_cast<int32_t>(v);
}

// The sum goes through unsigned arithmetic because signed overflow is undefined; an extreme gain
// therefore wraps around.
int32_t wrap_add(int32_t a, int32_t b) {
    return static_cast<int32_t>(static_cast<uint32_t>(a) + static_cast<uint32_t>(b));
}

int16_t clip(int32_t v) { return static_cast<int16_t>(std::clamp(v, -32768, 32767)); }

}  // namespace

bool MixBuffer::add(const AudioChunk& c) {
    const uint64_t n = c.samples.size() / 2;
    furthest_ = std::max(furthest_, c.position + n);
    // Counts the leading frames already emitted. With 4800 emitted, a 960-frame chunk at 4320 has
    // late = 480, and its frame 480 lands in buf_[0].
    const uint64_t late = c.position < emitted_ ? std::min(n, emitted_ - c.position) : 0;
    // An empty chunk counts as success, a wholly late one does not. Returning here also keeps the
    // subtraction below from going under zero.
    if (late == n) return n == 0;
    const uint64_t end = c.position + n - emitted_;
    if (buf_.size() < end) buf_.resize(end, {0, 0});
    const float gain = c.source_index < gains_.size() ? gains_[c.source_index] : 1.0f;
    for (uint64_t k = late; k < n; ++k) {
        auto& f = buf_[c.position + k - emitted_];
        f.first = wrap_add(f.first, scaled(c.samples[2 * k], gain));
        f.second = wrap_add(f.second, scaled(c.samples[2 * k + 1], gain));
    }
    return late == 0;
}

std::optional<MixBlock> MixBuffer::flush(uint64_t target) {
    if (target <= emitted_) return std::nullopt;
    const uint64_t k = target - emitted_;
    MixBlock b;
    b.pcm.resize(k * 4);
    for (uint64_t i = 0; i < k; ++i) {
        int16_t l = 0, r = 0;
        if (i < buf_.size()) {
            l = clip(buf_[i].first);
            r = clip(buf_[i].second);
        }
        uint8_t* p = b.pcm.data() + i * 4;
        p[0] = static_cast<uint8_t>(l & 0xFF);
        p[1] = static_cast<uint8_t>((l >> 8) & 0xFF);
        p[2] = static_cast<uint8_t>(r & 0xFF);
        p[3] = static_cast<uint8_t>((r >> 8) & 0xFF);
    }
    // The buffer may be shorter than the block when the tail was silence, hence the min.
    buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(std::min<uint64_t>(k, buf_.size())));
    b.time = frames_to_hns(emitted_);
    b.duration = frames_to_hns(k);
    emitted_ = target;
    return b;
}

void run_mixer(std::shared_ptr<ChunkQueue> chunks, MixerOutput out, SidecarWriter& sidecars, std::vector<float> gains,
               std::shared_ptr<std::atomic<bool>> stop, std::chrono::steady_clock::time_point epoch) {
    constexpr log::ModuleLogger<"korvalen::recorder::audio"> lg;
    constexpr log::ModuleLogger<"korvalen::recorder::record_gpu"> lg_gpu;
    MixBuffer mix(std::move(gains));
    uint64_t not_forwarded = 0;

    // A refused block is not retried: the mix has already moved past it, so later blocks keep
    // their times.
    auto deliver = [&](std::optional<MixBlock> b) {
        if (!b || out.sink(std::move(*b))) return;
        if (!out.dropped) return;  // CPU path: the writer has gone
        const uint64_t total = out.dropped->fetch_add(1) + 1;
        if (total == 1 || total % 200 == 0) lg_gpu()->warn("audio mix backlog full — dropped {} block(s)", total);
    };
    auto clock_frames = [&] { return frames_since(epoch, std::chrono::steady_clock::now()); };
    // At most one second per block: a long stretch of silence leaves as several contiguous
    // blocks rather than one huge one.
    auto flush_to = [&](uint64_t target) {
        while (mix.emitted() < target) deliver(mix.flush(std::min(target, mix.emitted() + 48000)));
    };

    for (;;) {
        if (auto c = chunks->pop_for(std::chrono::milliseconds(20))) {
            // The mix reads the chunk before the push below moves it away.
            mix.add(*c);
            if (!sidecars.push(std::move(*c))) {
                ++not_forwarded;
                if (not_forwarded == 1 || not_forwarded % 500 == 0)
                    lg()->warn(
                        "sidecar writer behind — dropped {} chunk(s); the master mix is "
                        "unaffected",
                        not_forwarded);
            }
        }
        const uint64_t clock = clock_frames();
        if (stop->load() && chunks->empty()) {
            flush_to(std::max(mix.furthest(), clock));
            break;
        }
        // The guards stop the unsigned subtraction from wrapping early on. With furthest 50000 and
        // clock 96000, the targets are 45200 and 72000, so the clock wins and the gap leaves as
        // silence.
        const uint64_t by_sources = mix.furthest() > kMixLatencyFrames ? mix.furthest() - kMixLatencyFrames : 0;
        const uint64_t by_clock = clock > kClockLatencyFrames ? clock - kClockLatencyFrames : 0;
        flush_to(std::max(by_sources, by_clock));
    }
    sidecars.finish(mix.emitted());
    if (not_forwarded > 0) lg()->warn("sidecar backup incomplete: {} chunk(s) dropped", not_forwarded);
}

}  // namespace korvalen::recorder::audio
