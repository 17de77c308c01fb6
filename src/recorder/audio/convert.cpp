/*
 * Turns raw captured bytes into 48 kHz stereo 16-bit samples in two steps and measures loudness on
 * the result. samples_to_i16 decodes the bytes and drops channels past the second, so
 * to_stereo_48k has to be given min(channels, 2) for its output, not the device's channel count.
 * rms_of feeds both the meter value and the gate, which therefore judge loudness on the same
 * scale. Only ChunkGate keeps state between calls, and it relies on chunks arriving in time order.
 */
#include "recorder/audio/convert.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace korvalen::recorder::audio {

std::size_t bytes_of(SampleEncoding e) {
    switch (e) {
        case SampleEncoding::S16:
            return 2;
        case SampleEncoding::S24:
            return 3;
        case SampleEncoding::S24In32:
        case SampleEncoding::S32:
        case SampleEncoding::F32:
            return 4;
    }
    // Reached only by a value outside the enumerators, such as a zero-initialised one, since they
    // start at 1.
    return 2;
}

namespace {

int16_t read_one(const uint8_t* p, SampleEncoding e) {
    switch (e) {
        case SampleEncoding::S16: {
            return static_cast<int16_t>(static_cast<uint16_t>(p[0] | (p[1] << 8)));
        }
        case SampleEncoding::S24: {
            // The top two bytes of the three carry the upper 16 bits.
            return static_cast<int16_t>(static_cast<uint16_t>(p[1] | (p[2] << 8)));
        }
        // The fourth byte is skipped: 0x123456 is stored as 56 34 12 plus one more byte and gives
        // 0x1234.
        case SampleEncoding::S24In32: {
            return static_cast<int16_t>(static_cast<uint16_t>(p[1] | (p[2] << 8)));
        }
        case SampleEncoding::S32: {
            return static_cast<int16_t>(static_cast<uint16_t>(p[2] | (p[3] << 8)));
        }
        case SampleEncoding::F32: {
            float f;
            std::memcpy(&f, p, 4);
            // Tested before the clamp, which lets NaN through; converting NaN to an integer is
            // undefined.
            if (std::isnan(f)) return 0;
            f = std::clamp(f, -1.0f, 1.0f);
            return static_cast<int16_t>(f * 32767.0f);
        }
    }
    return 0;
}

}  // namespace

std::vector<int16_t> samples_to_i16(const uint8_t* data, std::size_t frames, uint32_t channels,
                                    SampleEncoding encoding) {
    std::vector<int16_t> out;
    if (!data || channels == 0) return out;
    const std::size_t width = bytes_of(encoding);
    const uint32_t keep = std::min<uint32_t>(channels, 2);
    out.reserve(frames * keep);
    for (std::size_t f = 0; f < frames; ++f) {
        // The stride spans all channels of the frame, including those that are not kept.
        const uint8_t* frame = data + f * channels * width;
        for (uint32_t c = 0; c < keep; ++c) out.push_back(read_one(frame + c * width, encoding));
    }
    return out;
}

std::vector<int16_t> to_stereo_48k(const std::vector<int16_t>& s, uint32_t rate, uint32_t channels) {
    const std::size_t c = std::max<uint32_t>(channels, 1);
    const std::size_t m = s.size() / c;
    std::vector<int16_t> out;
    if (s.size() < c || m == 0) return out;
    const bool mono = c == 1;
    if (rate == 48000) {
        out.reserve(m * 2);
        for (std::size_t i = 0; i < m; ++i) {
            const int16_t l = s[i * c];
            out.push_back(l);
            out.push_back(mono ? l : s[i * c + 1]);
        }
        return out;
    }
    if (rate == 0) return out;
    const double ratio = 48000.0 / rate;
    // Three frames at 24000 Hz give ratio 2 and six output frames. Output 3 lies at x = 1.5,
    // halfway between frames 1 and 2; output 5 lies at 2.5, past the last frame, so u stays at 2
    // and that frame is repeated.
    const auto n = static_cast<std::size_t>(std::floor(m * ratio));
    out.reserve(n * 2);
    auto lerp = [](double a, double b, double f) {
        const double v = std::clamp(a + (b - a) * f, -32768.0, 32767.0);
        return static_cast<int16_t>(v);
    };
    for (std::size_t i = 0; i < n; ++i) {
        const double x = i / ratio;
        const std::size_t t = std::min(static_cast<std::size_t>(x), m - 1);
        const std::size_t u = std::min(t + 1, m - 1);
        const double f = x - static_cast<double>(t);
        const int16_t l = lerp(s[t * c], s[u * c], f);
        out.push_back(l);
        out.push_back(mono ? l : lerp(s[t * c + 1], s[u * c + 1], f));
    }
    return out;
}

double rms_of(const std::vector<int16_t>& samples) {
    if (samples.empty()) return 0.0;
    double sum = 0.0;
    for (int16_t v : samples) {
        const double x = v / 32768.0;
        sum += x * x;
    }
    return std::sqrt(sum / static_cast<double>(samples.size()));
}

float level_db(const std::vector<int16_t>& samples) {
    if (samples.empty()) return -96.0f;
    const double rms = rms_of(samples);
    if (rms == 0.0 || static_cast<float>(rms) == 0.0f) return -96.0f;
    const float db = 20.0f * std::log10(static_cast<float>(rms));
    return std::max(db, -96.0f);
}

bool ChunkGate::apply(std::vector<int16_t>& samples, std::chrono::steady_clock::time_point now) {
    const auto level = static_cast<float>(rms_of(samples));
    if (level >= threshold_) {
        open_ = true;
        hold_until_.reset();
        return true;
    }
    if (open_) {
        // The hold starts at the first quiet chunk, not at the last loud one: quiet chunks at 0
        // and 199 ms pass, one at 200 ms is silenced. A loud chunk in between clears the hold, so
        // the next pause gets its full 200 ms.
        if (!hold_until_) hold_until_ = now + std::chrono::milliseconds(200);
        if (now < *hold_until_) return true;
        open_ = false;
        hold_until_.reset();
    }
    std::fill(samples.begin(), samples.end(), int16_t{0});
    return false;
}

float gate_threshold_of(float db) { return std::pow(10.0f, db / 20.0f); }

}  // namespace korvalen::recorder::audio
