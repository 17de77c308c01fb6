// tone_player: plays a sine into a PulseAudio sink, for the audio tests.
// Usage: tone_player [--device SINK] [--tone HZ[:dB]] [--start-at NS] [--seconds S]
//                    [--tone2 HZ[:dB]]
//   --start-at  CLOCK_MONOTONIC time (ns) at which the tone is to be heard in the sink; before
//               that the player sends silence (its stream already exists)
//   --seconds   length of the tone; the player exits after it (default: until killed)
//   --tone2     a second tone in a second stream of the same process, from the start on
// Prints "playing" once its stream is connected, and "tone at NS" when it writes the first frame
// of the tone: the CLOCK_MONOTONIC time at which that frame will be heard. On a loaded machine
// that may be later than --start-at asked for; tests measure against what was really played.
#include <pulse/error.h>
#include <pulse/simple.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

namespace {

int64_t mono_ns() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

void parse_tone(const std::string& v, double& hz, double& db) {
    hz = std::atof(v.c_str());
    auto c = v.find(':');
    if (c != std::string::npos) db = std::atof(v.c_str() + c + 1);
}

// The second stream: a plain steady tone until the process ends.
void play_second(const std::string& device, double hz, double db) {
    pa_sample_spec ss{PA_SAMPLE_S16LE, 48000, 2};
    int err = 0;
    pa_simple* s = pa_simple_new(nullptr, "tone_player", PA_STREAM_PLAYBACK, device.empty() ? nullptr : device.c_str(),
                                 "tone2", &ss, nullptr, nullptr, &err);
    if (!s) return;
    const double amp = 32767.0 * std::pow(10.0, db / 20.0);
    std::vector<int16_t> buf(480 * 2);
    for (uint64_t f = 0;;) {
        for (int i = 0; i < 480; ++i, ++f)
            buf[2 * i] = buf[2 * i + 1] = static_cast<int16_t>(amp * std::sin(2 * M_PI * hz * f / 48000.0));
        if (pa_simple_write(s, buf.data(), buf.size() * 2, &err) < 0) break;
    }
    pa_simple_free(s);
}

}  // namespace

int main(int argc, char** argv) {
    std::string device;
    double hz = 440, db = -12, seconds = -1, hz2 = 0, db2 = -12;
    int64_t start_at = 0;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string a = argv[i], v = argv[i + 1];
        if (a == "--device")
            device = v;
        else if (a == "--tone")
            parse_tone(v, hz, db);
        else if (a == "--tone2")
            parse_tone(v, hz2, db2);
        else if (a == "--start-at")
            start_at = std::atoll(v.c_str());
        else if (a == "--seconds")
            seconds = std::atof(v.c_str());
        else {
            std::fprintf(stderr, "tone_player: unknown argument %s\n", a.c_str());
            return 2;
        }
    }
    pa_sample_spec ss{PA_SAMPLE_S16LE, 48000, 2};
    pa_buffer_attr attr;
    attr.maxlength = static_cast<uint32_t>(-1);
    // Enough buffer that a busy machine (the player or the sound server starved for a while)
    // does not cut the tone; the start time accounts for it.
    attr.tlength = static_cast<uint32_t>(pa_usec_to_bytes(250000, &ss));
    attr.prebuf = static_cast<uint32_t>(-1);
    attr.minreq = static_cast<uint32_t>(-1);
    attr.fragsize = static_cast<uint32_t>(-1);
    int err = 0;
    pa_simple* s = pa_simple_new(nullptr, "tone_player", PA_STREAM_PLAYBACK, device.empty() ? nullptr : device.c_str(),
                                 "tone", &ss, nullptr, &attr, &err);
    if (!s) {
        std::fprintf(stderr, "tone_player: %s\n", pa_strerror(err));
        return 1;
    }
    if (hz2 > 0) std::thread(play_second, device, hz2, db2).detach();
    std::printf("playing\n");
    std::fflush(stdout);
    const double amp = 32767.0 * std::pow(10.0, db / 20.0);
    constexpr int kBlock = 240;  // 5 ms
    std::vector<int16_t> buf(kBlock * 2);
    uint64_t tone_frames = 0;
    bool told = false;
    const uint64_t tone_limit = seconds < 0 ? UINT64_MAX : static_cast<uint64_t>(seconds * 48000);
    for (;;) {
        // Where this block will be heard: now plus what is still queued before it.
        const pa_usec_t lat = pa_simple_get_latency(s, &err);
        const int64_t heard_at = mono_ns() + static_cast<int64_t>(lat) * 1000;
        for (int i = 0; i < kBlock; ++i) {
            int16_t v = 0;
            const int64_t t = heard_at + static_cast<int64_t>(i) * 1000000000LL / 48000;
            if (t >= start_at && tone_frames < tone_limit) {
                if (!told) {
                    std::printf("tone at %lld\n", static_cast<long long>(t));
                    std::fflush(stdout);
                    told = true;
                }
                v = static_cast<int16_t>(amp * std::sin(2 * M_PI * hz * tone_frames / 48000.0));
                ++tone_frames;
            }
            buf[2 * i] = buf[2 * i + 1] = v;
        }
        if (pa_simple_write(s, buf.data(), buf.size() * 2, &err) < 0) {
            std::fprintf(stderr, "tone_player: write: %s\n", pa_strerror(err));
            return 1;
        }
        if (tone_frames >= tone_limit) break;
    }
    pa_simple_drain(s, &err);
    pa_simple_free(s);
    return 0;
}
