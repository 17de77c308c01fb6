// The side-track writer of a recording: the thread "rec-sidecars" writes every source's
// chunks, unmixed and at unit gain, into that source's own .m4a file (index i of the path list
// belongs to source index i). Every track starts at the recording epoch (silence up to the
// source's first chunk); gaps become silence; chunks of one source that overlap (an application
// playing two streams) are summed; at the end each track is padded with silence to
// the end of the recording, so a source that went away mid-recording (voice chat closed) leaves
// silence, not a short file. A source that never delivered anything has no file.
//
// Used by the mixer of either recording path:
//   SidecarWriter sc(paths);
//   sc.push(chunk);           // never waits; a full queue drops its oldest chunk (counted)
//   sc.finish(end_position);  // pads, finalises every file, joins the thread
#pragma once

#include "recorder/audio/capture.hpp"

#include <filesystem>
#include <memory>
#include <thread>
#include <vector>

namespace korvalen::recorder::audio {

constexpr std::size_t kSidecarQueueCapacity = 128;

class SidecarWriter {
public:
    explicit SidecarWriter(std::vector<std::filesystem::path> paths, std::size_t capacity = kSidecarQueueCapacity);
    ~SidecarWriter();  // finish() at the furthest written position if not done yet
    SidecarWriter(const SidecarWriter&) = delete;
    SidecarWriter& operator=(const SidecarWriter&) = delete;

    // Hands a chunk to the writer thread; false when the queue was full and its oldest chunk
    // was dropped (that stretch of the track becomes silence) or the writer has finished.
    bool push(AudioChunk chunk);

    // Closes the queue, waits until every queued chunk is written, pads every open track with
    // silence to `end_position` (48 kHz frames since the epoch), finalises the files and joins
    // the thread. Later calls do nothing.
    void finish(uint64_t end_position);

    // Chunks lost because the queue was full.
    uint64_t dropped() const;
    // Chunks waiting for the writer thread.
    std::size_t queued() const { return queue_->size(); }
    const std::vector<std::filesystem::path>& paths() const { return paths_; }

private:
    void run();

    std::vector<std::filesystem::path> paths_;
    std::shared_ptr<BoundedQueue<AudioChunk>> queue_;
    std::atomic<uint64_t> end_position_{0};
    std::thread thread_;
    bool finished_ = false;
};

}  // namespace korvalen::recorder::audio
