#include "recorder/audio/sidecar.hpp"

#include "recorder/audio/aac_file.hpp"
#include "recorder/mmcss.hpp"
#include "util/log.hpp"

#include <pthread.h>

namespace korvalen::recorder::audio {

namespace {

auto lg() {
    static auto l = log::get("korvalen::recorder::audio");
    return l;
}

struct Track {
    std::unique_ptr<AacFileWriter> file;  // absent until the source's first chunk
    uint64_t written = 0;                 // frames since the epoch the file covers
};

}  // namespace

SidecarWriter::SidecarWriter(std::vector<std::filesystem::path> paths, std::size_t capacity)
    : paths_(std::move(paths)), queue_(std::make_shared<BoundedQueue<AudioChunk>>(capacity)) {
    thread_ = std::thread([this] { run(); });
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
    pthread_setname_np(pthread_self(), "recorder-sidecars");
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
            t.written = 0;
        }
        if (chunk->position > t.written) {
            if (!t.file->write_silence(chunk->position - t.written, &err)) {
                warn(err);
                continue;
            }
            t.written = chunk->position;
        }
        const uint64_t n = chunk->samples.size() / 2;
        if (t.file->write(chunk->samples.data(), n, &err))
            t.written += n;
        else
            warn(err);
    }

    // Every track runs to the end of the recording, so all tracks and the video line up even
    // when a source stopped delivering before the end.
    uint64_t end = end_position_.load();
    for (const auto& t : tracks)
        if (t.file) end = std::max(end, t.written);
    for (auto& t : tracks) {
        if (!t.file) continue;
        if (end > t.written && !t.file->write_silence(end - t.written, &err)) warn(err);
        t.file->finish(nullptr);  // a failed finalisation is not reported
        t.file.reset();
    }
    mmcss_revert(reg);
}

}  // namespace korvalen::recorder::audio
