/*
 * Checks the parts of CPU recording that run without a window or an encoder. The first tests cover
 * plain calculations: output size, bitrate and frame rate. The next ones create real folders under
 * a temporary directory to check how recordings are named, also when several start at once. The
 * last ones drive WriterChannel, the bounded queue between senders of video and audio messages and
 * one receiver, through filling up, closing and outliving its channel.
 */
#include "recorder/record_cpu.hpp"
#include "support/result_matchers.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <thread>

namespace korvalen::recorder {
namespace {

using ::testing::HasSubstr;

// The process id and a random number keep runs at the same time apart. The folder exists on
// return, and removing it is left to the caller.
std::filesystem::path temp_dir(const std::string& tag) {
    auto base = std::filesystem::temp_directory_path() /
                ("korvalen-" + tag + "-" + std::to_string(getpid()) + "-" + std::to_string(std::random_device{}()));
    std::filesystem::create_directories(base);
    return base;
}

// The smaller of the two ratios scales both sides; the result is rounded, then lowered to an even
// number. For 1921x1081 the ratio is 1080 / 1081, which gives a width of 1919.2, then 1919, then
// 1918. For 3440x1440 the height is 803.7, which becomes 804. A side never drops below 2, and a
// box side of 0 leaves that direction unlimited.
TEST(OutputSize, ScalesIntoTheBoxKeepsAspectNeverEnlargesAndStaysEven) {
    struct Case {
        std::uint32_t w, h, bw, bh, ow, oh;
    } cases[] = {
        {2560, 1440, 1920, 1080, 1920, 1080},
        {1280, 720, 1920, 1080, 1280, 720},
        {1920, 1200, 1920, 1080, 1728, 1080},
        {1921, 1081, 1920, 1080, 1918, 1080},
        {3440, 1440, 1920, 1080, 1920, 804},
        {1001, 601, 1920, 1080, 1000, 600},
        {1, 1, 1920, 1080, 2, 2},
        {1920, 1080, 0, 0, 1920, 1080},  // 0: no limit
        {3840, 2160, 1920, 0, 1920, 1080},
    };
    for (auto& c : cases) {
        auto [w, h] = compute_output_size(c.w, c.h, c.bw, c.bh);
        EXPECT_EQ(w, c.ow) << c.w << "x" << c.h << " in " << c.bw << "x" << c.bh;
        EXPECT_EQ(h, c.oh) << c.w << "x" << c.h << " in " << c.bw << "x" << c.bh;
    }
}

TEST(Bitrate, FollowsTheQualityWordExactly) {
    EXPECT_EQ(bitrate_for_quality("high"), 16'000'000u);
    EXPECT_EQ(bitrate_for_quality("medium"), 8'000'000u);
    EXPECT_EQ(bitrate_for_quality("lossless"), 50'000'000u);
    // Words are matched exactly, so a capital letter already counts as unknown and gets the
    // 4,000,000 default, as the empty word does.
    EXPECT_EQ(bitrate_for_quality("High"), 4'000'000u);
    EXPECT_EQ(bitrate_for_quality(""), 4'000'000u);
}

// Rates are clamped to 1..240, so code that divides by the rate never meets a zero.
TEST(EffectiveFps, ZeroAndAbsurdRatesNeverReachTheEncoder) {
    EXPECT_EQ(effective_fps(0), 1u);
    EXPECT_EQ(effective_fps(60), 60u);
    EXPECT_EQ(effective_fps(100000), 240u);
}

TEST(RecordingPaths, NameFollowsTheLocalStartTime) {
    auto dir = temp_dir("paths");
    std::tm tm{};
    // tm_year counts from 1900 and tm_mon from 0, so month 2 is March.
    tm.tm_year = 2025 - 1900;
    tm.tm_mon = 2;
    tm.tm_mday = 14;
    tm.tm_hour = 21;
    tm.tm_min = 30;
    tm.tm_sec = 5;
    // Lets mktime decide whether daylight saving applies, so the local clock reads 21:30:05 in the
    // machine's own time zone.
    tm.tm_isdst = -1;
    auto when = std::chrono::system_clock::from_time_t(std::mktime(&tm));
    auto p = make_recording_paths(dir / "Raid" / "2025-03-14", when);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->folder, dir / "Raid" / "2025-03-14" / "recording_20250314_213005");
    EXPECT_EQ(p->video, p->folder / "recording_20250314_213005.mp4");
    EXPECT_EQ(p->video_no_ext, p->folder / "recording_20250314_213005");
    EXPECT_TRUE(std::filesystem::is_directory(p->folder));
    std::filesystem::remove_all(dir);
}

TEST(RecordingPaths, RecordingsInTheSameSecondNeverShareAName) {
    auto dir = temp_dir("paths-same");
    auto when = std::chrono::system_clock::now();
    // Sized before the threads start: each one fills only its own slot, so no lock is needed, and
    // the slots are read only after the joins.
    std::vector<std::optional<core::Result<RecordingPaths>>> got(12);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < got.size(); ++i)
        threads.emplace_back([&, i] { got[i].emplace(make_recording_paths(dir, when)); });
    for (auto& t : threads) t.join();
    std::set<std::filesystem::path> folders, videos;
    for (auto& g : got) {
        ASSERT_TRUE(g && *g) << (g ? g->error().message : "not run");
        folders.insert((*g)->folder);
        // Only the bare file name is compared, so equal names in different folders would count as
        // one and fail the test.
        videos.insert((*g)->video.filename());
    }
    EXPECT_EQ(folders.size(), got.size());
    EXPECT_EQ(videos.size(), got.size());
    std::filesystem::remove_all(dir);
}

TEST(RecordingPaths, UncreatableFolderIsAnError) {
    auto dir = temp_dir("paths-bad");
    // A regular file stands where a parent folder is needed. This fails for any user, whereas
    // missing permissions would not stop root.
    std::ofstream(dir / "file") << "x";
    EXPECT_THAT(make_recording_paths(dir / "file", std::chrono::system_clock::now()),
                test::FailsWith(core::Errc::Io, HasSubstr("cannot create")));
    std::filesystem::remove_all(dir);
}

CpuWriterMsg video_msg() { return CpuWriterMsg{CpuVideoFrame{std::vector<std::uint8_t>(16), 0, 1, 2, 2}}; }
CpuWriterMsg audio_msg() { return CpuWriterMsg{CpuAudioBlock{std::vector<std::uint8_t>(4), 0, 1}}; }

// Each kind has its own limit: a queue full of video still takes audio, and a full one refuses at
// once instead of blocking the sender.
TEST(WriterChannel, VideoAndAudioAreBoundedSeparately) {
    WriterChannel ch;
    auto tx = ch.sender();
    for (size_t i = 0; i < WriterChannel::kVideoCapacity; ++i) EXPECT_TRUE(tx.try_send(video_msg()));
    EXPECT_FALSE(tx.try_send(video_msg()));  // the ninth frame is refused
    for (size_t i = 0; i < WriterChannel::kAudioCapacity; ++i) ASSERT_TRUE(tx.try_send(audio_msg()));
    EXPECT_FALSE(tx.try_send(audio_msg()));
    CpuWriterMsg m;
    ASSERT_TRUE(ch.recv_for(m, std::chrono::milliseconds(0)));
    EXPECT_TRUE(std::holds_alternative<CpuVideoFrame>(m.msg));
    EXPECT_TRUE(tx.try_send(video_msg()));  // room again
}

TEST(WriterChannel, ClosesWhenEverySenderIsGoneAndRefusesAfterTheReceiver) {
    CpuWriterMsg m;
    {
        WriterChannel ch;
        auto a = ch.sender();
        auto b = ch.sender();
        // The end that a and a2 share counts as gone only when both are reset; b, from its own
        // sender() call, keeps the channel open after that.
        auto a2 = a;  // a copy is the same sending end
        EXPECT_TRUE(a.try_send(audio_msg()));
        a.reset();
        a2.reset();
        EXPECT_FALSE(ch.closed_and_empty());
        b.reset();
        EXPECT_FALSE(ch.closed_and_empty());  // one message still queued
        ASSERT_TRUE(ch.recv_for(m, std::chrono::milliseconds(0)));
        EXPECT_TRUE(ch.closed_and_empty());
        auto t0 = std::chrono::steady_clock::now();
        // The long timeout is what makes the check below meaningful: returning within a second
        // shows that closing ended the wait.
        EXPECT_FALSE(ch.recv_for(m, std::chrono::seconds(10)));  // closed: no waiting
        EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(1));
    }
    // Declared outside the block so that it outlives the channel; sending must then return false
    // and not touch the destroyed receiver.
    WriterChannel::Sender late;
    {
        WriterChannel ch;
        late = ch.sender();
    }
    EXPECT_FALSE(late.try_send(video_msg()));
}

}  // namespace
}  // namespace korvalen::recorder
