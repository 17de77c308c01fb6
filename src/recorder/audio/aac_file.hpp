// One audio file (.m4a: MPEG-4 with one AAC-LC stream, 48 kHz stereo, 128 kbit/s) written from
// interleaved 16-bit stereo PCM at 48 kHz. The file's time line starts at its first sample; the
// encoder's start-up delay is recorded in the file so that decoders drop it.
//
//   std::string err;
//   auto f = AacFileWriter::open("rec.mic.m4a", &err);
//   f->write(samples.data(), samples.size() / 2, &err);
//   f->finish(&err);     // the destructor finishes too, ignoring errors
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

namespace korvalen::recorder::audio {

class AacFileWriter {
public:
    static std::unique_ptr<AacFileWriter> open(const std::filesystem::path& path, std::string* error);
    ~AacFileWriter();
    AacFileWriter(const AacFileWriter&) = delete;
    AacFileWriter& operator=(const AacFileWriter&) = delete;

    // Appends `frames` stereo frames (2 × frames samples).
    bool write(const int16_t* samples, std::size_t frames, std::string* error);
    // Appends `frames` frames of silence.
    bool write_silence(uint64_t frames, std::string* error);
    // Frames appended so far.
    uint64_t frames_written() const;
    // Encodes what is pending and writes the file's index. Idempotent.
    bool finish(std::string* error);

private:
    struct Impl;
    explicit AacFileWriter(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace korvalen::recorder::audio
