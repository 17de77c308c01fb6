/*
 * Checks the audio sample helpers with small hand-computed inputs: decoding to 16-bit, conversion
 * to 48 kHz stereo, level metering, the noise gate and the monitor gain. Two byte builders turn
 * plain numbers into raw streams for the decoding tests; the other tests pass 16-bit samples
 * directly. The gate is the one stateful subject, so its calls form a single timeline whose order
 * matters. Time is handed to it as an argument, which lets the hold be tested without sleeping.
 */
#include "recorder/audio/convert.hpp"
#include "recorder/audio/mic_preview.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

namespace korvalen::recorder::audio {
namespace {

// Emits the low `width` bytes of each value, lowest byte first. Taking int64_t lets one helper
// serve every width, and negative values come out in two's complement: -1000 at width 2 gives
// 0x18, 0xFC.
std::vector<uint8_t> le_bytes(const std::vector<int64_t>& values, int width) {
    std::vector<uint8_t> out;
    for (int64_t v : values)
        for (int b = 0; b < width; ++b) out.push_back(static_cast<uint8_t>((v >> (8 * b)) & 0xFF));
    return out;
}

std::vector<uint8_t> float_bytes(const std::vector<float>& values) {
    std::vector<uint8_t> out(values.size() * 4);
    std::memcpy(out.data(), values.data(), out.size());
    return out;
}

// Every integer width is read by its real size: a packed 24-bit stream must not be read in
// 4-byte steps (which would mix neighbouring samples into garbage).
TEST(SamplesToI16, ConvertsEachFormatByItsRealWidth) {
    struct Case {
        const char* name;
        SampleEncoding enc;
        std::vector<uint8_t> bytes;
        std::vector<int16_t> expected;
    };
    // Integers keep their top 16 bits and round downward: -0x123456 without its low byte is
    // -0x1235, not -0x1234. Floats scale by 32767 and truncate toward zero (0.5 gives 16383.5,
    // then 16383), 2.0 clips and NaN becomes silence.
    const std::vector<Case> cases = {
        {"s16", SampleEncoding::S16, le_bytes({1000, -1000, 32767, -32768}, 2), {1000, -1000, 32767, -32768}},
        {"s24 packed",
         SampleEncoding::S24,
         le_bytes({0x123456, -0x123456, 0x7FFFFF, -0x800000}, 3),
         {0x1234, static_cast<int16_t>(-0x1235), 32767, -32768}},
        {"s24 in 32",
         SampleEncoding::S24In32,
         le_bytes({0x123456, -0x123456, 0x7FFFFF, -0x800000}, 4),
         {0x1234, static_cast<int16_t>(-0x1235), 32767, -32768}},
        {"s32",
         SampleEncoding::S32,
         le_bytes({0x12345678, -0x12345678, 0x7FFFFFFF, -0x80000000LL}, 4),
         {0x1234, static_cast<int16_t>(-0x1235), 32767, -32768}},
        {"f32",
         SampleEncoding::F32,
         float_bytes({0.5f, -0.5f, 2.0f, std::numeric_limits<float>::quiet_NaN()}),
         {16383, -16383, 32767, 0}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(samples_to_i16(c.bytes.data(), 2, 2, c.enc), c.expected) << c.name;
    }
}

TEST(SamplesToI16, KeepsTheFirstTwoOfSixChannels) {
    const auto bytes = le_bytes({1, 2, 3, 4, 5, 6, 11, 12, 13, 14, 15, 16}, 3);
    const auto out = samples_to_i16(bytes.data(), 2, 6, SampleEncoding::S24);
    // 24-bit values 1, 2, … have no upper 16 bits; use shifted ones to see the selection.
    EXPECT_EQ(out.size(), 4u);
    const auto shifted = le_bytes(
        {1 << 8, 2 << 8, 3 << 8, 4 << 8, 5 << 8, 6 << 8, 11 << 8, 12 << 8, 13 << 8, 14 << 8, 15 << 8, 16 << 8}, 3);
    EXPECT_EQ(samples_to_i16(shifted.data(), 2, 6, SampleEncoding::S24), (std::vector<int16_t>{1, 2, 11, 12}));
}

TEST(ToStereo48k, ResamplesMono44100ToStereo) {
    std::vector<int16_t> mono(441);
    for (size_t i = 0; i < mono.size(); ++i) mono[i] = static_cast<int16_t>(i * 10);
    // 441 frames at 44.1 kHz last 10 ms, which is 480 frames or 960 interleaved samples at 48 kHz.
    const auto out = to_stereo_48k(mono, 44100, 1);
    ASSERT_EQ(out.size(), 960u);
    for (size_t i = 0; i < 480; ++i) EXPECT_EQ(out[2 * i], out[2 * i + 1]);
    EXPECT_EQ(out[0], 0);
    // Output frame 479 falls at input position 479 * 441 / 480 = 440.08, past the last index 440,
    // whose value is 4400.
    EXPECT_EQ(out[2 * 479], 4400);  // the last input frame is held, not overshot
}

TEST(ToStereo48k, PassesStereoAt48kAndRejectsShortInput) {
    const std::vector<int16_t> st{1, 2, 3, 4};
    EXPECT_EQ(to_stereo_48k(st, 48000, 2), st);
    // A single sample does not fill one stereo frame, so nothing comes out.
    EXPECT_TRUE(to_stereo_48k({7}, 48000, 2).empty());
    EXPECT_EQ(to_stereo_48k({7, 8}, 48000, 1), (std::vector<int16_t>{7, 7, 8, 8}));
}

TEST(LevelDb, MeterReadings) {
    EXPECT_EQ(level_db({}), -96.0f);
    EXPECT_EQ(level_db(std::vector<int16_t>(960, 0)), -96.0f);
    std::vector<int16_t> square(960);
    // `i / 2` is the frame index, so both channels flip together.
    for (size_t i = 0; i < square.size(); ++i) square[i] = (i / 2) % 2 ? 32767 : -32768;
    EXPECT_NEAR(level_db(square), 0.0f, 0.001f);
    std::vector<int16_t> sine(96000);
    for (size_t i = 0; i < sine.size() / 2; ++i)
        sine[2 * i] = sine[2 * i + 1] = static_cast<int16_t>(16384 * std::sin(2 * M_PI * 1000 * i / 48000.0));
    // Amplitude 0.5 has an RMS of 0.354, about -9.03 dB.
    EXPECT_NEAR(level_db(sine), 20 * std::log10(0.5 / std::sqrt(2.0)), 0.05);
    EXPECT_EQ(level_db(std::vector<int16_t>{1}), std::max(-96.0f, 20 * std::log10(1 / 32768.0f)));
}

TEST(ChunkGate, OpensHoldsFor200msThenSilences) {
    using namespace std::chrono_literals;
    const float threshold = gate_threshold_of(-40.0f);
    EXPECT_NEAR(threshold, 0.01f, 1e-6f);
    ChunkGate gate(threshold);
    const auto t0 = std::chrono::steady_clock::now();
    auto chunk = [](int16_t v) { return std::vector<int16_t>(960, v); };
    auto loud = chunk(static_cast<int16_t>(0.02 * 32768));
    auto quiet = chunk(static_cast<int16_t>(0.005 * 32768));

    // The gate overwrites a closed chunk with zeros in place, so each call gets its own copy of
    // `quiet`.
    auto q0 = quiet;
    EXPECT_FALSE(gate.apply(q0, t0));  // starts closed
    EXPECT_EQ(q0, chunk(0));
    EXPECT_TRUE(gate.apply(loud, t0 + 10ms));
    auto q1 = quiet;
    EXPECT_TRUE(gate.apply(q1, t0 + 20ms));  // hold starts at the first quiet chunk
    EXPECT_EQ(q1, quiet);
    auto q2 = quiet;
    // The hold began at 20 ms: 199 ms later the gate is still open, and at exactly 200 ms it
    // closes.
    EXPECT_TRUE(gate.apply(q2, t0 + 219ms));
    auto q3 = quiet;
    EXPECT_FALSE(gate.apply(q3, t0 + 220ms));
    EXPECT_EQ(q3, chunk(0));
    // 0.01 * 32768 is 327.68; rounding up to 328 reaches the threshold, while truncating to 327
    // would fall below it.
    auto at = chunk(static_cast<int16_t>(std::ceil(0.01 * 32768)));
    EXPECT_TRUE(gate.apply(at, t0 + 300ms));  // reopens at once at the threshold
}

TEST(MicMonitor, GainIsOneAndAHalfWithClipping) {
    std::vector<int16_t> s{0, 1, -1, 3, 20000, 30000, -30000, -32768};
    apply_monitor_gain(s);
    // Products truncate toward zero: 1.5 becomes 1 and 4.5 becomes 4.
    EXPECT_EQ(s, (std::vector<int16_t>{0, 1, -1, 4, 30000, 32767, -32768, -32768}));
}

}  // namespace
}  // namespace korvalen::recorder::audio
