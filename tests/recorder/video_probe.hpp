// Test helpers that look at a recorded video with the real ffprobe and ffmpeg programs: stream
// facts, per-frame time stamps and the fakegame frame counter decoded from every frame.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <cstdio>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace korvalen::test {

inline std::string shell_quote(const std::string& s) {
    std::string out = "'";
    for (char c : s) {
        if (c == '\'')
            out += "'\\''";
        else
            out += c;
    }
    return out + "'";
}

// Runs `cmd` and returns its standard output (binary-safe).
inline std::string run_capture(const std::string& cmd) {
    std::string out;
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return out;
    char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
    return out;
}

struct StreamInfo {
    std::string codec_type, codec_name, pix_fmt;
    int width = 0, height = 0;
    int sample_rate = 0, channels = 0;
};

struct ProbeResult {
    bool ok = false;
    double duration = 0;  // format duration, seconds
    std::vector<StreamInfo> streams;
    const StreamInfo* video() const {
        for (auto& s : streams)
            if (s.codec_type == "video") return &s;
        return nullptr;
    }
    const StreamInfo* audio() const {
        for (auto& s : streams)
            if (s.codec_type == "audio") return &s;
        return nullptr;
    }
};

inline ProbeResult probe(const std::string& path) {
    ProbeResult r;
    auto out =
        run_capture("ffprobe -v error -show_format -show_streams -of json " + shell_quote(path) + " 2>/dev/null");
    auto j = nlohmann::json::parse(out, nullptr, false);
    if (j.is_discarded() || !j.contains("streams")) return r;
    for (auto& s : j["streams"]) {
        StreamInfo i;
        i.codec_type = s.value("codec_type", "");
        i.codec_name = s.value("codec_name", "");
        i.pix_fmt = s.value("pix_fmt", "");
        i.width = s.value("width", 0);
        i.height = s.value("height", 0);
        i.sample_rate = std::atoi(s.value("sample_rate", "0").c_str());
        i.channels = s.value("channels", 0);
        r.streams.push_back(i);
    }
    if (j.contains("format") && j["format"].contains("duration"))
        r.duration = std::atof(j["format"]["duration"].get<std::string>().c_str());
    r.ok = true;
    return r;
}

// Presentation times (seconds) of every video frame, in decoding order.
inline std::vector<double> frame_times(const std::string& path) {
    std::vector<double> t;
    std::istringstream in(run_capture("ffprobe -v error -select_streams v:0 -show_entries frame=pts_time -of csv=p=0 " +
                                      shell_quote(path) + " 2>/dev/null"));
    std::string line;
    while (std::getline(in, line))
        if (!line.empty() && line != "N/A") t.push_back(std::atof(line.c_str()));
    return t;
}

// Presentation time stamps of every video frame in the stream's time base.
inline std::vector<long long> frame_pts(const std::string& path) {
    std::vector<long long> t;
    std::istringstream in(run_capture("ffprobe -v error -select_streams v:0 -show_entries frame=pts -of csv=p=0 " +
                                      shell_quote(path) + " 2>/dev/null"));
    std::string line;
    while (std::getline(in, line))
        if (!line.empty() && line != "N/A") t.push_back(std::atoll(line.c_str()));
    return t;
}

// The fakegame counter of every video frame (16 blocks across the top eighth, MSB first),
// decoded from a 256×144 grey rendering of each frame. Assumes the picture fills the frame.
inline std::vector<uint32_t> frame_counters(const std::string& path) {
    constexpr int W = 256, H = 144;
    auto raw = run_capture("ffmpeg -v error -i " + shell_quote(path) +
                           " -map 0:v:0 -vsync passthrough -vf scale=256:144 -f rawvideo -pix_fmt gray - 2>/dev/null");
    std::vector<uint32_t> out;
    for (size_t off = 0; off + W * H <= raw.size(); off += W * H) {
        uint32_t v = 0;
        for (int i = 0; i < 16; ++i) {
            int x = (2 * i + 1) * W / 32, y = H / 16;
            bool bit = static_cast<unsigned char>(raw[off + y * W + x]) > 128;
            v = (v << 1) | (bit ? 1u : 0u);
        }
        out.push_back(v);
    }
    return out;
}

}  // namespace korvalen::test
