// Costs on the audio threads per second of sound: mixing, converting captured packets, and
// encoding a side track. Each must be a small fraction of real time (1 s of sound per item).
#include "recorder/audio/aac_file.hpp"
#include "recorder/audio/convert.hpp"
#include "recorder/audio/mixer.hpp"

#include <benchmark/benchmark.h>

#include <unistd.h>
#include <cmath>
#include <filesystem>

namespace ra = korvalen::recorder::audio;

namespace {

std::vector<int16_t> tone_frames(std::size_t frames, double hz) {
    std::vector<int16_t> s(frames * 2);
    for (std::size_t i = 0; i < frames; ++i)
        s[2 * i] = s[2 * i + 1] = static_cast<int16_t>(8000 * std::sin(2 * M_PI * hz * i / 48000.0));
    return s;
}

// One second of three sources in 10 ms chunks, mixed and emitted.
void BM_MixOneSecondThreeSources(benchmark::State& state) {
    const auto chunk = tone_frames(480, 440);
    for (auto _ : state) {
        ra::MixBuffer mix({1.0f, 0.5f, 0.8f});
        for (uint64_t k = 0; k < 100; ++k) {
            for (uint32_t s = 0; s < 3; ++s) mix.add(ra::AudioChunk{chunk, s, k * 480});
            benchmark::DoNotOptimize(mix.flush(k * 480));
        }
        benchmark::DoNotOptimize(mix.flush(48000));
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MixOneSecondThreeSources);

// One second of a 24-bit 44.1 kHz stereo microphone, converted in 10 ms packets.
void BM_ConvertOneSecond24Bit44k(benchmark::State& state) {
    std::vector<uint8_t> packet(441 * 2 * 3);
    for (std::size_t i = 0; i < packet.size(); ++i) packet[i] = static_cast<uint8_t>(i * 7);
    for (auto _ : state) {
        for (int k = 0; k < 100; ++k) {
            auto s = ra::samples_to_i16(packet.data(), 441, 2, ra::SampleEncoding::S24);
            benchmark::DoNotOptimize(ra::to_stereo_48k(s, 44100, 2));
        }
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ConvertOneSecond24Bit44k);

// One second of a side track encoded to AAC (the file is finished after 60 s of sound).
void BM_EncodeOneSecondSideTrack(benchmark::State& state) {
    const auto path = std::filesystem::temp_directory_path() / ("korv_bench_" + std::to_string(getpid()) + ".m4a");
    const auto second = tone_frames(48000, 440);
    std::string err;
    auto file = ra::AacFileWriter::open(path, &err);
    if (!file) {
        state.SkipWithError(err.c_str());
        return;
    }
    int n = 0;
    for (auto _ : state) {
        file->write(second.data(), 48000, &err);
        if (++n % 60 == 0) {
            state.PauseTiming();
            file->finish(&err);
            file = ra::AacFileWriter::open(path, &err);
            state.ResumeTiming();
        }
    }
    file->finish(&err);
    std::filesystem::remove(path);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EncodeOneSecondSideTrack);

}  // namespace

BENCHMARK_MAIN();
