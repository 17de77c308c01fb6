// Test media made at test time with the ffmpeg program (lavfi testsrc and sine), and ffprobe
// to look at what a cut produced.
#pragma once

#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "media/process.hpp"
#include "support/temp_dir.hpp"

namespace korvalen::test {}

// Helpers of one area; the shared helpers (korvalen::test) are reached through it as well.
namespace korvalen::clip::test {

using namespace korvalen::test;

// A video with a test picture and a 440 Hz tone (H.264 + AAC, MP4).
inline void make_video(const std::filesystem::path& out, int secs = 3, const std::string& size = "640x360") {
    std::filesystem::create_directories(out.parent_path());
    auto r = run_program("ffmpeg", {"-y",
                                    "-v",
                                    "error",
                                    "-f",
                                    "lavfi",
                                    "-i",
                                    "testsrc=size=" + size + ":rate=30:d=" + std::to_string(secs),
                                    "-f",
                                    "lavfi",
                                    "-i",
                                    "sine=frequency=440:d=" + std::to_string(secs),
                                    "-c:v",
                                    "libx264",
                                    "-preset",
                                    "ultrafast",
                                    "-g",
                                    "15",
                                    "-c:a",
                                    "aac",
                                    "-shortest",
                                    out.string()});
    ASSERT_TRUE(r.success()) << r.err;
}

// A side track: an 880 Hz tone as AAC in .m4a.
inline void make_track(const std::filesystem::path& out, int secs = 3) {
    auto r = run_program("ffmpeg", {"-y", "-v", "error", "-f", "lavfi", "-i",
                                    "sine=frequency=880:d=" + std::to_string(secs), "-c:a", "aac", out.string()});
    ASSERT_TRUE(r.success()) << r.err;
}

inline nlohmann::json probe(const std::filesystem::path& file) {
    auto r = run_program("ffprobe", {"-v", "error", "-show_entries",
                                     "stream=codec_type,codec_name,width,height:format=duration,format_name", "-of",
                                     "json", file.string()});
    EXPECT_TRUE(r.success()) << r.err;
    return nlohmann::json::parse(r.out);
}

inline int count_streams(const nlohmann::json& p, const std::string& type) {
    int n = 0;
    for (const auto& s : p["streams"])
        if (s["codec_type"] == type) ++n;
    return n;
}

inline std::string codec_of(const nlohmann::json& p, const std::string& type) {
    for (const auto& s : p["streams"])
        if (s["codec_type"] == type) return s["codec_name"];
    return {};
}

inline double duration_of(const nlohmann::json& p) { return std::stod(p["format"]["duration"].get<std::string>()); }

}  // namespace korvalen::clip::test
