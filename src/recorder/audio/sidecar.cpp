#include "recorder/audio/sidecar.hpp"

#include "recorder/audio/aac_file.hpp"
#include "recorder/audio/mixer.hpp"
#include "recorder/mmcss.hpp"
#include "util/log.hpp"
#include "util/thread.hpp"

#include <pthread.h>

#include <algorithm>
#include <cstring>

namespace korvalen::recorder::audio {

namespace {

constexpr log::ModuleLogger<"korvalen::recorder::audio"> lg;

// Room for a second stream of the same source (an application playing two streams) to be
// summed in before a stretch is encoded.
constexpr uint64_t kHoldFrames = 9600;  // 200 ms

struct Track {
    std::unique_ptr<AacFileWriter> file;  // absent until the source's first chunk
    std::unique_ptr<MixBuffer> mix;       // what is not yet encoded; its emitted position is
                                          // how far (frames since the epoch) the file reaches
};

// Encodes everything of `t` before `target` (silence where nothing arrived), in 1 s steps.
bool write_until(Track& t, uint64_t target, std::string* err) {
    std::vector<int16_t> s;
    while (t.mix->emitted() < target) {
        auto b = t.mix->flush(std::min(target, t.mix->emitted() + 48000));
        s.resize(b->pcm.size() / 2);
        std::memcpy(s.data(), b->pcm.data(), b->pcm.size());
        if (!t.file->write(s.data(), s.size() / 2, err)) return false;
    }
    return true;
}

}  // namespace

SidecarWriter::SidecarWriter(std::vector<std::filesystem::path> paths, std::size_t capacity)
    : paths_(std::move(paths)), queue_(std::make_shared<BoundedQueue<AudioChunk>>(capacity)) {
    thread_ = util::start_thread("rec-sidecars", [this] { run(); });
}

SidecarWriter::~SidecarWriter() { finish(0); }

bool SidecarWriter::push(AudioChunk chunk) {
    return queue_->push(std::move(chunk)) == BoundedQueue<AudioChunk>::Push::Ok;
}

uint64_t SidecarWriter::dropped() const { return queue_->dropped(); }

void SidecarWriter::finish(uint64_t end_position) {
    if (finished_) return;
    finished_ = true;
    end_position_.store(end_position);
    queue_->close();
    if (thread_.joinable()) thread_.join();
}

void SidecarWriter::run() {
    const auto reg = mmcss_register(MmcssTask::Playback);
    std::vector<Track> tracks(paths_.size());
    std::string err;
    auto warn = [&](const std::string& e) { lg()->warn("sidecar write failed: {}", e); };

    for (;;) {
        auto chunk = queue_->pop_for(std::chrono::milliseconds(200));
        if (!chunk) {
            if (queue_->closed() && queue_->empty()) break;
            continue;
        }
        if (chunk->source_index >= tracks.size()) continue;
        Track& t = tracks[chunk->source_index];
        if (!t.file) {
            t.file = AacFileWriter::open(paths_[chunk->source_index], &err);
            if (!t.file) {
                warn("sidecar writer: " + err);
                continue;
            }
            t.mix = std::make_unique<MixBuffer>(std::vector<float>{1.0f});
        }
        // A long gap is written out as silence before the chunk goes in, so the buffer stays
        // small; a chunk behind what is written already goes at the end of the file.
        if (chunk->position > kHoldFrames && !write_until(t, chunk->position - kHoldFrames, &err)) warn(err);
        chunk->position = std::max(chunk->position, t.mix->emitted());
        chunk->source_index = 0;
        t.mix->add(*chunk);
        const uint64_t ready = t.mix->furthest();
        if (ready > kHoldFrames && !write_until(t, ready - kHoldFrames, &err)) warn(err);
    }

    // Every track runs to the end of the recording, so all tracks and the video line up even
    // when a source stopped delivering before the end.
    uint64_t end = end_position_.load();
    for (const auto& t : tracks)
        if (t.mix) end = std::max(end, t.mix->furthest());
    for (auto& t : tracks) {
        if (!t.file) continue;
        if (!write_until(t, end, &err)) warn(err);
        t.file->finish(nullptr);  // a failed finalisation is not reported
        t.file.reset();
    }
    mmcss_revert(reg);
}

}  // namespace korvalen::recorder::audio
