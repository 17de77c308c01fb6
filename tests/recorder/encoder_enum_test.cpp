/*
 * Checks how an encoder setting becomes a codec, which encoders are offered to the user, and which
 * display sizes are listed. The encoder tests compare the list and the error texts with what
 * HwEncoder::open really does on the machine, so they hold with or without hardware. The display
 * tests check sorting on fixed sizes and then compare the real list with what xdpyinfo reports.
 */
#include "recorder/encoder_enum.hpp"
#include "recorder/gpu_encoder.hpp"
#include "support/result_matchers.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <regex>

namespace korvalen::recorder {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Only the exact lower-case words select AV1 or HEVC; other spellings, "auto", "cpu" and the empty
// setting fall back to H.264.
TEST(EncoderChoice, SettingSelectsCodec) {
    struct Case {
        const char* setting;
        VideoCodec codec;
    };
    for (Case c : {Case{"av1", VideoCodec::Av1}, Case{"hevc", VideoCodec::Hevc}, Case{"h265", VideoCodec::Hevc},
                   Case{"HEVC", VideoCodec::H264}, Case{"AV1", VideoCodec::H264}, Case{"auto", VideoCodec::H264},
                   Case{"cpu", VideoCodec::H264}, Case{"", VideoCodec::H264}})
        EXPECT_EQ(codec_for_setting(c.setting), c.codec) << c.setting;
}

TEST(EncoderChoice, FailureNamesTheCodecAskedFor) {
    // Every codec either opens a hardware encoder or says which codec had none, with reasons.
    for (const char* setting : {"h264", "hevc", "av1"}) {
        const auto codec = codec_for_setting(setting);
        auto r = HwEncoder::open({.setting = setting, .quality = "high", .width = 1280, .height = 720, .fps = 30});
        if (!r) {
            EXPECT_THAT(
                r, test::FailsWith(core::Errc::NotFound,
                                   StartsWith("no hardware " + std::string(codec_display_name(codec)) + " encoder (")));
            // The message has to give a reason for each candidate tried, not just for the last
            // one.
            for (const auto& cand : hw_encoder_candidates(codec))
                EXPECT_THAT(r.error().message, HasSubstr(cand.encoder + ": "));
        }
    }
}

TEST(EncoderList, ListsWhatReallyOpensBetweenAutoAndCpu) {
    const auto list = list_encoders();
    ASSERT_GE(list.size(), 2u);
    EXPECT_EQ(list.front(), (EncoderInfo{"auto", "Auto (recommended)", true}));
    EXPECT_EQ(list.back(), (EncoderInfo{"cpu", "CPU H.264 (Software)", false}));
    EXPECT_NE(list.back().name.find("Software"), std::string::npos);
    for (const char* id : {"h264", "hevc", "av1"}) {
        const bool listed = std::any_of(list.begin(), list.end(), [&](const EncoderInfo& e) { return e.id == id; });
        // Opening the encoder for real is the reference: an entry that cannot open, or one that
        // opens but is not listed, fails the comparison.
        auto r = HwEncoder::open({.setting = id, .quality = "medium", .width = 1280, .height = 720, .fps = 30});
        const bool opens = r.ok();
        EXPECT_EQ(listed, opens) << id;
    }
    // Skips "auto" at the front and "cpu" at the back. With only those two, 1 + 1 < 2 is false and
    // the loop does not run.
    for (std::size_t i = 1; i + 1 < list.size(); ++i) {
        EXPECT_TRUE(list[i].hw);
        EXPECT_NE(list[i].name.find("(Hardware)"), std::string::npos);
    }
    EXPECT_EQ(encoders_to_json({list.front()}), R"J([{"id":"auto","name":"Auto (recommended)","hw":true}])J");
}

TEST(DisplayList, DistinctSizesLargestFirst) {
    EXPECT_EQ(distinct_by_area({{2560, 1440}, {1920, 1080}, {2560, 1440}}),
              (std::vector<DisplayResolution>{{2560, 1440}, {1920, 1080}}));
    // 1920x1080 and 1080x1920 have the same area but are different sizes, so both stay, in the
    // order given. A size with a zero side is dropped.
    EXPECT_EQ(distinct_by_area({{1920, 1080}, {1080, 1920}, {0, 1080}, {3840, 2160}}),
              (std::vector<DisplayResolution>{{3840, 2160}, {1920, 1080}, {1080, 1920}}));
    EXPECT_EQ(display_resolutions_to_json({{1920, 1080}}), R"([{"width":1920,"height":1080}])");
}

TEST(DisplayList, ShowsTheDisplayOfTheXServer) {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs an X server";
    // xdpyinfo tells the screen size independently of RandR.
    std::unique_ptr<FILE, decltype(&pclose)> p(popen("xdpyinfo 2>/dev/null", "r"), &pclose);
    // popen starts a shell, so the pipe is valid even if xdpyinfo is not installed; that case
    // shows up as empty text and fails at the regex check.
    ASSERT_TRUE(p);
    std::string text;
    char buf[4096];
    while (std::size_t n = fread(buf, 1, sizeof buf, p.get())) text.append(buf, n);
    // The matches point into text, which must stay alive and unchanged until both numbers are
    // read.
    std::smatch m;
    ASSERT_TRUE(std::regex_search(text, m, std::regex(R"(dimensions:\s+(\d+)x(\d+) pixels)")));
    const DisplayResolution screen{static_cast<std::uint32_t>(std::stoul(m[1])),
                                   static_cast<std::uint32_t>(std::stoul(m[2]))};
    const auto list = list_display_resolutions();
    ASSERT_FALSE(list.empty());
    // The list starts with the largest display, while xdpyinfo gives the size of the whole X
    // screen, so this expects one display that spans the screen.
    EXPECT_EQ(list.front(), screen);
}

}  // namespace
}  // namespace korvalen::recorder
