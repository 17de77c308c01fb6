#include "recorder/metrics.hpp"

#include "util/log.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace korvalen::recorder {
namespace {

TEST(RecorderMetrics, ToTechOfARecordingWithoutFrames) {
    auto m = RecorderMetrics::create(60, "cpu");
    m->set_path("cpu");
    auto t = m->to_tech("high", false);
    EXPECT_EQ(t.width, 0u);
    EXPECT_EQ(t.height, 0u);
    EXPECT_FALSE(t.first_frame_epoch_ms.has_value());
    EXPECT_EQ(t.path, "cpu");
    EXPECT_EQ(t.encoder, "cpu");
    EXPECT_EQ(t.fps, 60u);
    EXPECT_EQ(t.app_version, KORVALEN_VERSION);
    EXPECT_EQ(recording_tech_to_json(t),
              R"({"fps":60,"width":0,"height":0,"encoder":"cpu","path":"cpu","vfr":false,"quality":"high",)"
              R"("app_version":")" KORVALEN_VERSION R"(","first_frame_epoch_ms":null})");
}

TEST(RecorderMetrics, EncoderNameIsTheTextAfterTheLastArrow) {
    struct Case {
        const char* text;
        const char* name;
    } cases[] = {
        {"cpu→Microsoft H264 (software)", "Microsoft H264 (software)"},
        {"cpu", "cpu"},
        {"h264→ NVENC →  libx264  ", "libx264"},
        {"cpu→", ""},
        {"", ""},
    };
    for (auto& c : cases) EXPECT_EQ(encoder_name_of(c.text), c.name) << c.text;
}

TEST(RecorderMetrics, FirstWrittenFrameStoresTheEpochOnce) {
    auto m = RecorderMetrics::create(30, "cpu");
    EXPECT_EQ(m->count_written_frame(), 0u);
    auto first = m->first_frame_epoch_ms.load();
    EXPECT_GT(first, 1'600'000'000'000u);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    m->count_written_frame();
    EXPECT_EQ(m->first_frame_epoch_ms.load(), first);
    m->set_size(1280, 720);
    auto t = m->to_tech("medium", true);
    ASSERT_TRUE(t.first_frame_epoch_ms);
    EXPECT_EQ(*t.first_frame_epoch_ms, first);
    EXPECT_EQ(t.width, 1280u);
    EXPECT_TRUE(t.vfr);
}

TEST(RecorderMetrics, FrameTimesAccumulateAndKeepTheMaximum) {
    auto m = RecorderMetrics::create(60, "cpu");
    for (std::uint64_t us : {100u, 900u, 300u}) m->add_frame_time_us(us);
    EXPECT_EQ(m->cb_total_us.load(), 1300u);
    EXPECT_EQ(m->cb_count.load(), 3u);
    EXPECT_EQ(m->cb_max_us.load(), 900u);
}

TEST(RecorderMetrics, CadenceCountersClassifyOutputIntervals) {
    auto m = RecorderMetrics::create(60, "gpu");  // nominal 166,666
    m->count_cadence(0);                           // first: not measured
    m->count_cadence(166'666);                     // on time
    m->count_cadence(166'666 + 208'332);           // 1.25 intervals: on time
    m->count_cadence(166'666 + 208'332 + 240'000); // ~1.44: late
    m->count_cadence(2'000'000);                   // long gap: lost
    m->count_cadence(1'000'000);                   // not later: ignored
    EXPECT_EQ(m->on_time.load(), 2u);
    EXPECT_EQ(m->late.load(), 1u);
    EXPECT_EQ(m->lost_frame.load(), 1u);
    EXPECT_EQ(m->worst_gap_us.load(), (2'000'000u - 614'998u) / 10);
}

TEST(RecordingTechJson, RoundTripAndTolerance) {
    RecordingTech t{60, 1920, 1080, "libx264", "cpu", false, "high", "0.1.0", 1700000000123ull};
    auto back = recording_tech_from_json(recording_tech_to_json(t));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, t);

    auto without = recording_tech_from_json(
        R"({"fps":30,"width":2,"height":2,"encoder":"e","path":"cpu","vfr":false,"quality":"low","app_version":"0.1.0"})");
    ASSERT_TRUE(without);
    EXPECT_FALSE(without->first_frame_epoch_ms);

    std::string err;
    EXPECT_FALSE(recording_tech_from_json(
        R"({"fps":30,"width":2,"height":2,"encoder":"e","path":"cpu","quality":"low","app_version":"0.1.0"})", &err));
    EXPECT_NE(err.find("missing field `vfr`"), std::string::npos) << err;
    EXPECT_FALSE(recording_tech_from_json("[1,2", &err));
}

TEST(RecordingTechJson, RefusesWhatItCannotKeepExactlyAndWritesAnyText) {
    const std::string rest = R"("height":2,"encoder":"e","path":"cpu","vfr":false,"quality":"low","app_version":"0.1.0"})";
    struct Case {
        const char* name;
        std::string text;
        const char* error_part;
    } cases[] = {
        {"fraction", R"({"fps":30.5,"width":2,)" + rest, "expected u32"},
        {"negative", R"({"fps":-1,"width":2,)" + rest, "expected u32"},
        {"key twice", R"({"fps":30,"fps":31,"width":2,)" + rest, "duplicate field `fps`"},
        {"text for a number", R"({"fps":"30","width":2,)" + rest, "expected u32"},
    };
    for (const auto& c : cases) {
        std::string err;
        EXPECT_FALSE(recording_tech_from_json(c.text, &err)) << c.name;
        EXPECT_NE(err.find(c.error_part), std::string::npos) << c.name << ": " << err;
    }
    // An encoder name that is not UTF-8 (from a driver) is written, replaced, not thrown.
    RecordingTech t{60, 2, 2, "enc\xff", "cpu", false, "high", "0.1.0", std::nullopt};
    auto back = recording_tech_from_json(recording_tech_to_json(t));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->encoder, "enc\xEF\xBF\xBD");
}

TEST(MetricsSampler, LogsALinePerPeriodAndStopsPromptly) {
    log::Capture cap;
    auto m = RecorderMetrics::create(60, "cpu→libx264");
    m->set_path("cpu");
    auto stop = std::make_shared<std::atomic<bool>>(false);
    auto t = spawn_metrics_sampler(m, stop);
    char name[16] = {};
    pthread_getname_np(t.native_handle(), name, sizeof name);
    EXPECT_STREQ(name, "recorder-metric");
    for (int i = 0; i < 25; ++i) m->count_written_frame();
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!cap.contains("metrics: path=") && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    auto before = std::chrono::steady_clock::now();
    stop->store(true);
    t.join();
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(500));
    ASSERT_TRUE(cap.contains("metrics: path=cpu enc=cpu→libx264 fps="));
    EXPECT_TRUE(cap.contains("/60 cpu=0.0% gpu_3d=unavailable"));  // first line: no CPU sample yet
}

TEST(MetricsSampler, StopDuringTheWaitLogsNothing) {
    log::Capture cap;
    auto m = RecorderMetrics::create(60, "cpu");
    auto stop = std::make_shared<std::atomic<bool>>(false);
    auto t = spawn_metrics_sampler(m, stop);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    stop->store(true);
    t.join();
    EXPECT_FALSE(cap.contains("metrics: path="));
}

}  // namespace
}  // namespace korvalen::recorder
