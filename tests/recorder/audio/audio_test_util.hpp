// Helpers for the audio tests: a tone player process, a private fake microphone (a null sink
// with a remapped source, so parallel tests do not hear each other), decoding with ffmpeg and
// tone measurement (Goertzel).
#pragma once

#include "platform/pulse/pulse_audio.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace korvalen::test {

inline std::string run_capture(const std::string& cmd, int* status = nullptr) {
    std::string out;
    FILE* f = popen(cmd.c_str(), "r");
    if (!f) return out;
    char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    int st = pclose(f);
    if (status) *status = st;
    return out;
}

inline std::string unique_name(const std::string& prefix) {
    static std::atomic<int> n{0};
    return prefix + std::to_string(getpid()) + "_" + std::to_string(n++);
}

// A child process with its stdout readable line by line and its stdin held open (fakegame
// quits at the end of its input); killed when destroyed.
class ChildProcess {
public:
    ChildProcess(const std::string& bin, std::vector<std::string> args) {
        int out[2], in[2];
        if (pipe2(out, O_CLOEXEC) != 0) return;
        if (pipe2(in, O_CLOEXEC) != 0) return;
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, out[1], 1);
        posix_spawn_file_actions_adddup2(&fa, in[0], 0);
        std::string b = bin;
        std::vector<char*> argv{b.data()};
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        if (posix_spawn(&pid_, b.c_str(), &fa, nullptr, argv.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&fa);
        close(out[1]);
        close(in[0]);
        fd_ = out[0];
        in_ = in[1];
    }
    ~ChildProcess() {
        stop();
        if (fd_ >= 0) close(fd_);
        if (in_ >= 0) close(in_);
    }
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t pid() const { return pid_; }
    std::string read_line(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        auto end = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            auto nl = buf_.find('\n');
            if (nl != std::string::npos) {
                std::string l = buf_.substr(0, nl);
                buf_.erase(0, nl + 1);
                return l;
            }
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            if (left.count() <= 0 || fd_ < 0) return {};
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
            char tmp[256];
            ssize_t r = read(fd_, tmp, sizeof tmp);
            if (r <= 0) return {};
            buf_.append(tmp, static_cast<size_t>(r));
        }
    }
    // Waits for the process to end by itself.
    bool wait_exit(std::chrono::milliseconds timeout) {
        auto end = std::chrono::steady_clock::now() + timeout;
        while (pid_ > 0) {
            if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
                pid_ = -1;
                return true;
            }
            if (std::chrono::steady_clock::now() >= end) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return true;
    }
    void stop() {
        if (pid_ <= 0) return;
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

private:
    pid_t pid_ = -1;
    int fd_ = -1;
    int in_ = -1;
    std::string buf_;
};

inline std::string tone_player_binary() { return TONE_PLAYER_BIN; }

// Starts the tone player; `start_at` is when the tone is to be heard.
inline std::unique_ptr<ChildProcess> play_tone(const std::string& sink, double hz, double db,
                                               std::chrono::steady_clock::time_point start_at = {}, double seconds = -1,
                                               const std::string& binary = tone_player_binary()) {
    std::vector<std::string> args{"--tone", std::to_string(hz) + ":" + std::to_string(db)};
    if (!sink.empty()) args.insert(args.end(), {"--device", sink});
    if (start_at.time_since_epoch().count() != 0)
        args.insert(args.end(),
                    {"--start-at",
                     std::to_string(
                         std::chrono::duration_cast<std::chrono::nanoseconds>(start_at.time_since_epoch()).count())});
    if (seconds >= 0) args.insert(args.end(), {"--seconds", std::to_string(seconds)});
    auto p = std::make_unique<ChildProcess>(binary, args);
    if (p->read_line() != "playing") return nullptr;
    return p;
}

// When the player's tone is heard, as the player reported it ("tone at NS", CLOCK_MONOTONIC,
// which is the steady clock here); nullopt when it never started. Tests place their
// expectations after this time rather than after the one they asked for: a loaded machine
// starts a player late, and that is the player's delay, not the recorder's.
inline std::optional<std::chrono::steady_clock::time_point> tone_heard_at(
    ChildProcess& player, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    const std::string line = player.read_line(timeout);
    if (line.rfind("tone at ", 0) != 0) return std::nullopt;
    return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(std::atoll(line.c_str() + 8)));
}

// Waits until `source` delivers in small steady fragments: a null sink that was idle renders in
// 2 s blocks for a while after a feeder starts, which would delay every tone by up to 2 s.
inline bool wait_realtime(const std::string& source, std::chrono::milliseconds timeout = std::chrono::seconds(8)) {
    namespace pulse = korvalen::platform::pulse;
    std::string err;
    auto pa = pulse::Connection::open("korvalen test", &err);
    if (!pa) return false;
    auto st =
        pa->record(source, {pulse::SampleFormat::S16LE, 48000, 2}, std::nullopt, std::chrono::milliseconds(20), &err);
    if (!st) return false;
    const auto end = std::chrono::steady_clock::now() + timeout;
    auto last = std::chrono::steady_clock::now();
    int steady = 0;
    std::vector<uint8_t> b;
    while (std::chrono::steady_clock::now() < end) {
        b.clear();
        st->read(b);
        const auto now = std::chrono::steady_clock::now();
        if (!b.empty()) {
            // At most ~40 ms of sound, and the previous delivery less than 60 ms ago.
            const bool small = b.size() <= 48 * 4 * 40;
            steady = (small && now - last < std::chrono::milliseconds(60)) ? steady + 1 : 0;
            last = now;
            if (steady >= 25) return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

// A private sink "<name>" and a source "<name>_mic" that carries what the sink plays; unloaded
// when destroyed. A steady silent feeder keeps the null sink in real time.
class PrivateMic {
public:
    explicit PrivateMic(const std::string& rate_format = "rate=48000") {
        name_ = unique_name("korvtest_");
        const std::string sink_answer =
            run_capture("pactl load-module module-null-sink sink_name=" + name_ + " " + rate_format +
                        " sink_properties=device.description=" + name_ + " 2>&1");
        sink_module_ = trim(sink_answer);
        const std::string source_answer =
            run_capture("pactl load-module module-remap-source source_name=" + name_ + "_mic master=" + name_ +
                        ".monitor source_properties=device.description=" + name_ + "_mic 2>&1");
        source_module_ = trim(source_answer);
        feeder_ = play_tone(name_, 1000, -200);
        realtime_ = ok() && wait_realtime(name_ + ".monitor") && wait_realtime(source());
        if (sink_module_.empty())
            why_ = "the null sink did not load: '" + sink_answer + "'";
        else if (source_module_.empty())
            why_ = "the remapped source did not load: '" + source_answer + "'";
        else if (!feeder_)
            why_ = "the silent feeder did not start";
        else if (!realtime_)
            why_ = "the sink or its source does not deliver in real time";
    }
    // Why ok() or realtime() is false, for a failing assertion.
    const std::string& why() const { return why_; }
    ~PrivateMic() {
        feeder_.reset();
        if (!source_module_.empty()) run_capture("pactl unload-module " + source_module_);
        if (!sink_module_.empty()) run_capture("pactl unload-module " + sink_module_);
    }
    bool ok() const { return !sink_module_.empty() && !source_module_.empty() && feeder_; }
    bool realtime() const { return realtime_; }
    const std::string& sink() const { return name_; }
    std::string source() const { return name_ + "_mic"; }
    // Removes the source now (a microphone unplugged mid-recording).
    void unplug() {
        if (!source_module_.empty()) run_capture("pactl unload-module " + source_module_);
        source_module_.clear();
    }

private:
    static std::string trim(std::string s) {
        while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
        if (s.find_first_not_of("0123456789") != std::string::npos) return {};
        return s;
    }
    std::string name_, sink_module_, source_module_, why_;
    std::unique_ptr<ChildProcess> feeder_;
    bool realtime_ = false;
};

// Decodes an audio file to 48 kHz stereo 16-bit with the ffmpeg program.
inline std::vector<int16_t> decode_audio(const std::filesystem::path& file) {
    std::string raw = run_capture("ffmpeg -v error -i '" + file.string() + "' -f s16le -ac 2 -ar 48000 - 2>/dev/null");
    std::vector<int16_t> s(raw.size() / 2);
    std::memcpy(s.data(), raw.data(), s.size() * 2);
    return s;
}

// Amplitude (full scale 1.0) of `hz` in the left channel of frames [from, from + len).
inline double tone_amplitude(const std::vector<int16_t>& st, size_t from, size_t len, double hz) {
    if ((from + len) * 2 > st.size() || len == 0) return 0;
    const double w = 2 * M_PI * hz / 48000.0;
    double re = 0, im = 0;
    for (size_t i = 0; i < len; ++i) {
        const double x = st[2 * (from + i)] / 32768.0;
        re += x * std::cos(w * i);
        im -= x * std::sin(w * i);
    }
    return 2 * std::sqrt(re * re + im * im) / len;
}

// The level of a steady tone in [from, from + len): the median over 20 ms windows, 10 ms apart.
// A capture glitch of a loaded test machine (a short gap or a repeated block) breaks the phase
// of the few windows it touches, not the level of the tone the recorder applied its gain to.
inline double steady_tone_amplitude(const std::vector<int16_t>& st, size_t from, size_t len, double hz) {
    const size_t win = 960, step = 480;
    std::vector<double> levels;
    for (size_t f = from; f + win <= from + len; f += step) levels.push_back(tone_amplitude(st, f, win, hz));
    if (levels.empty()) return 0;
    std::nth_element(levels.begin(), levels.begin() + levels.size() / 2, levels.end());
    return levels[levels.size() / 2];
}

// First frame at which `hz` reaches half of `amp` (5 ms steps, refined to 1 ms), or -1.
inline long tone_onset(const std::vector<int16_t>& st, double hz, double amp) {
    const size_t win = 480;
    const size_t frames = st.size() / 2;
    for (size_t f = 0; f + win <= frames; f += 240) {
        if (tone_amplitude(st, f, win, hz) >= amp / 2) {
            // The window first half-covered by the tone: its start is ~ half a window earlier.
            size_t g = f > 240 ? f - 240 : 0;
            for (; g + win <= frames; g += 48)
                if (tone_amplitude(st, g, win, hz) >= amp / 2) break;
            return static_cast<long>(g + win / 2);
        }
    }
    return -1;
}

inline double db_to_amp(double db) { return std::pow(10.0, db / 20.0); }

}  // namespace korvalen::test
