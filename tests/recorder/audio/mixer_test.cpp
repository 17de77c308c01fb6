#include "recorder/audio/mixer.hpp"
#include "support/wait.hpp"
#include "util/log.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>

namespace korvalen::recorder::audio {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

AudioChunk chunk(uint32_t src, uint64_t pos, std::vector<int16_t> s) { return {std::move(s), src, pos}; }
std::vector<int16_t> frames_of(uint64_t n, int16_t l, int16_t r) {
    std::vector<int16_t> v;
    for (uint64_t i = 0; i < n; ++i) v.insert(v.end(), {l, r});
    return v;
}
std::vector<int16_t> samples(const MixBlock& b) {
    std::vector<int16_t> s(b.pcm.size() / 2);
    std::memcpy(s.data(), b.pcm.data(), b.pcm.size());
    return s;
}

TEST(BoundedQueue, AFullQueueDropsTheOldestAndCounts) {
    BoundedQueue<int> q(3);
    for (int i = 1; i <= 3; ++i) EXPECT_EQ(q.push(i), BoundedQueue<int>::Push::Ok);
    EXPECT_EQ(q.push(4), BoundedQueue<int>::Push::DroppedOldest);
    EXPECT_EQ(q.push(5), BoundedQueue<int>::Push::DroppedOldest);
    EXPECT_EQ(q.dropped(), 2u);
    EXPECT_EQ(*q.try_pop(), 3);  // 1 and 2 went; the newest stay
    q.close();
    EXPECT_EQ(q.push(6), BoundedQueue<int>::Push::Closed);
    EXPECT_EQ(*q.pop_for(1ms), 4);
    EXPECT_EQ(*q.pop_for(1ms), 5);
    EXPECT_FALSE(q.pop_for(1ms));
}

TEST(MixBuffer, SingleSourceAtUnitGainIsBitExact) {
    MixBuffer m({1.0f});
    std::vector<int16_t> s{1, -1, 32767, -32768, 1234, -4321};
    ASSERT_TRUE(m.add(chunk(0, 0, s)));
    auto b = m.flush(3);
    ASSERT_TRUE(b);
    EXPECT_EQ(samples(*b), s);
    EXPECT_EQ(b->time, 0);
    EXPECT_EQ(b->duration, frames_to_hns(3));
}

TEST(MixBuffer, SumIsClippedOnce) {
    MixBuffer m({1.0f, 1.0f, 1.0f});
    m.add(chunk(0, 0, frames_of(2, 32767, -32768)));
    m.add(chunk(1, 0, frames_of(2, 32767, -32768)));
    m.add(chunk(2, 0, frames_of(2, -32767, 32767)));  // brings the sum back into range
    // Left: 32767 + 32767 - 32767 = 32767 (clipping each step would give 0); right: -32769 → -32768.
    EXPECT_EQ(samples(*m.flush(2)), frames_of(2, 32767, -32768));
    MixBuffer clip({1.0f, 1.0f});
    clip.add(chunk(0, 0, frames_of(1, 32767, -32768)));
    clip.add(chunk(1, 0, frames_of(1, 32767, -32768)));
    EXPECT_EQ(samples(*clip.flush(1)), frames_of(1, 32767, -32768));
}

TEST(MixBuffer, GainsScaleTheMixOnly) {
    MixBuffer m({0.5f, -1.0f});
    m.add(chunk(0, 0, frames_of(1, 1001, -1001)));
    m.add(chunk(1, 1, frames_of(1, 100, 100)));
    EXPECT_EQ(samples(*m.flush(2)), (std::vector<int16_t>{500, -500, -100, -100}));
}

TEST(MixBuffer, LateChunkIsLeftOutAndGapsAreSilence) {
    MixBuffer m({1.0f});
    m.add(chunk(0, 0, frames_of(480, 10, 10)));
    auto first = m.flush(480);
    EXPECT_EQ(first->time, 0);
    EXPECT_FALSE(m.add(chunk(0, 0, frames_of(480, 5, 5))));  // ends at the emitted position
    // Nothing for 3 s, then a chunk: 3 s of silence before it, in time.
    m.add(chunk(0, 480 + 144000, frames_of(480, 7, 7)));
    auto b = m.flush(480 + 144000 + 480);
    ASSERT_TRUE(b);
    EXPECT_EQ(b->time, frames_to_hns(480));
    const auto s = samples(*b);
    ASSERT_EQ(s.size(), 2u * (144000 + 480));
    EXPECT_EQ(s[0], 0);
    EXPECT_EQ(s[2 * 143999], 0);
    EXPECT_EQ(s[2 * 144000], 7);
    EXPECT_EQ(m.furthest(), 480u + 144000 + 480);
}

// A chunk that began before the emitted position loses only the frames that have left; the rest
// of it, still in time, is mixed (a 100 ms delivery that came 1 ms too late is not all lost).
TEST(MixBuffer, LateChunkKeepsWhatIsStillInTime) {
    MixBuffer m({1.0f});
    m.add(chunk(0, 0, frames_of(480, 10, 10)));
    m.flush(480);
    std::vector<int16_t> late = frames_of(240, 5, 5);
    const auto in_time = frames_of(720, 6, -6);
    late.insert(late.end(), in_time.begin(), in_time.end());
    EXPECT_FALSE(m.add(chunk(0, 240, late)));  // frames 240 … 479 came too late
    EXPECT_EQ(m.furthest(), 1200u);
    EXPECT_EQ(samples(*m.flush(1200)), in_time);
}

TEST(ChunkClock, ContiguousUntilTheSourceFallsBehind) {
    const auto epoch = Clock::now();
    ChunkClock c(epoch);
    EXPECT_EQ(c.stamp(480, epoch + 100ms), 4320u);         // ends when it was read
    EXPECT_EQ(c.stamp(480, epoch + 115ms), 4800u);         // contiguous, not 5040
    EXPECT_EQ(c.stamp(480, epoch + 130ms), 5280u);         // 10 ms behind the clock: still contiguous
    const uint64_t jumped = c.stamp(480, epoch + 5145ms);  // after a 5 s pause: jumps
    EXPECT_NEAR(static_cast<double>(jumped), 5145.0 * 48 - 480, 1);
    EXPECT_EQ(c.stamp(480, epoch - 1s), jumped + 480);  // never back
}

TEST(ChunkClock, ALateDeliveryDoesNotShiftTheSource) {
    const auto epoch = Clock::now();
    ChunkClock c(epoch);
    EXPECT_EQ(c.stamp(960, epoch + 100ms), 3840u);
    EXPECT_EQ(c.stamp(960, epoch + 150ms), 4800u);  // 30 ms late once
    EXPECT_EQ(c.stamp(960, epoch + 160ms), 5760u);  // then on time again: no shift
    EXPECT_EQ(c.stamp(960, epoch + 180ms), 6720u);
}

TEST(ChunkClock, ALastingSmallLagMovesTheSourceOnce) {
    const auto epoch = Clock::now();
    ChunkClock c(epoch);
    uint64_t pos = c.stamp(960, epoch + 100ms);  // 3840 … 4800
    // From here the source is 50 ms behind the clock on every read (it lost 50 ms of sound).
    for (int k = 1; k <= 6; ++k) pos = c.stamp(960, epoch + 100ms + k * 20ms + 50ms);
    EXPECT_NEAR(static_cast<double>(pos), (100 + 6 * 20 + 50) * 48.0 - 960, 1);
}

// Runs the mixer thread against a queue fed by the test.
struct MixerRun {
    std::shared_ptr<ChunkQueue> q = std::make_shared<ChunkQueue>(kChunkQueueCapacity);
    std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
    std::filesystem::path dir =
        std::filesystem::temp_directory_path() /
        ("korv_mixer_" + std::to_string(getpid()) + "_" + std::to_string(Clock::now().time_since_epoch().count()));
    SidecarWriter sidecars{{dir / "v.a.m4a"}};
    std::mutex mu;
    std::vector<MixBlock> blocks;
    std::thread t;
    Clock::time_point epoch = Clock::now();

    void start(std::function<bool(MixBlock&&)> accept, std::shared_ptr<std::atomic<uint64_t>> dropped) {
        std::filesystem::create_directories(dir);
        MixerOutput out{[this, accept](MixBlock&& b) {
                            std::lock_guard lk(mu);
                            blocks.push_back(b);
                            return accept(std::move(b));
                        },
                        dropped};
        t = std::thread([this, out] { run_mixer(q, out, sidecars, {1.0f}, stop, epoch); });
    }
    uint64_t frames_out() {
        std::lock_guard lk(mu);
        uint64_t n = 0;
        for (auto& b : blocks) n += b.pcm.size() / 4;
        return n;
    }
    ~MixerRun() {
        stop->store(true);
        if (t.joinable()) t.join();
        std::filesystem::remove_all(dir);
    }
};

// No source delivers anything (a paused game, every source gone): the mix still runs on the
// clock, half a second behind it, as silence — the recording's sound stays aligned with its video.
TEST(Mixer, UnderrunEmitsSilenceInTime) {
    MixerRun r;
    r.start([](MixBlock&&) { return true; }, nullptr);
    EXPECT_TRUE(test::wait_until([&] { return r.frames_out() >= 48000u * 5 / 10; }, 2600ms, 5ms)) << r.frames_out();
    r.q->push(chunk(0, frames_since(r.epoch, Clock::now()), frames_of(480, 99, 99)));
    r.stop->store(true);
    r.t.join();
    std::lock_guard lk(r.mu);
    uint64_t frames = 0;
    bool sound = false;
    for (auto& b : r.blocks) {
        EXPECT_LE(std::llabs(b.time - frames_to_hns(frames)), 1);
        frames += b.pcm.size() / 4;
        for (int16_t v : samples(b)) sound |= v == 99;
    }
    EXPECT_TRUE(sound);
}

// A busy machine delivers sound in bursts, a few hundred milliseconds late: every source at once
// when the sound server or this process was held up. While the mix runs on the clock such a
// delivery is still mixed whole, in its place.
TEST(Mixer, SoundDeliveredLateIsStillMixed) {
    MixerRun r;
    r.start([](MixBlock&&) { return true; }, nullptr);
    // 200 ms of sound that ends now: the source was held up for all of it, while the mix went on.
    const uint64_t late = 9600;
    ASSERT_TRUE(test::wait_until([&] { return r.frames_out() >= late; }, 5s, 5ms)) << r.frames_out();
    const uint64_t now = frames_since(r.epoch, Clock::now());
    r.q->push(chunk(0, now - late, frames_of(late, 77, 77)));
    r.stop->store(true);
    r.t.join();
    std::lock_guard lk(r.mu);
    uint64_t loud = 0;
    for (auto& b : r.blocks) {
        const auto s = samples(b);
        for (size_t i = 0; i < s.size(); i += 2) loud += s[i] == 77;
    }
    EXPECT_EQ(loud, late);
}

TEST(Mixer, ChunksQueuedAtStopAreAllMixed) {
    MixerRun r;
    const uint64_t base = 48000 * 60;  // ahead of the clock, so nothing leaves before the stop
    for (uint64_t i = 0; i < 10; ++i) r.q->push(chunk(0, base + i * 480, frames_of(480, 50, 50)));
    r.stop->store(true);
    r.start([](MixBlock&&) { return true; }, nullptr);
    r.t.join();
    std::lock_guard lk(r.mu);
    uint64_t loud = 0, frames = 0;
    for (auto& b : r.blocks) {
        const auto s = samples(b);
        for (size_t i = 0; i < s.size(); i += 2) loud += s[i] == 50;
        frames += s.size() / 2;
    }
    EXPECT_EQ(loud, 4800u);
    EXPECT_EQ(frames, base + 4800);
    for (auto& b : r.blocks) EXPECT_LE(b.pcm.size(), 48000u * 4);  // a minute of silence in 1 s blocks
}

TEST(Mixer, RefusedBlocksAreCountedOnTheGpuPath) {
    log::Capture cap;
    MixerRun r;
    auto dropped = std::make_shared<std::atomic<uint64_t>>(0);
    r.start([](MixBlock&&) { return false; }, dropped);
    const uint64_t base = 48000 * 60;
    // Each chunk moves the furthest position on by 480 frames, so each one makes a block.
    for (uint64_t i = 0; i < 460; ++i) {
        while (r.q->size() > 100) std::this_thread::sleep_for(1ms);
        r.q->push(chunk(0, base + i * 480, frames_of(480, 1, 1)));
    }
    while (!r.q->empty()) std::this_thread::sleep_for(1ms);
    r.stop->store(true);
    r.t.join();
    EXPECT_GE(dropped->load(), 450u);
    int warnings = 0;
    for (const auto& l : cap.lines())
        if (l.find("audio mix backlog full — dropped ") != std::string::npos) ++warnings;
    EXPECT_TRUE(cap.contains("audio mix backlog full — dropped 1 block(s)"));
    EXPECT_TRUE(cap.contains("audio mix backlog full — dropped 200 block(s)"));
    EXPECT_TRUE(cap.contains("audio mix backlog full — dropped 400 block(s)"));
    EXPECT_EQ(warnings, 3);
}

}  // namespace
}  // namespace korvalen::recorder::audio
