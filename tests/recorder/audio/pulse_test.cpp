// Tests against the real PulseAudio server of the test environment (scripts/test): capture,
// the whole pipeline with side tracks, the device lists and the microphone preview.
#include "audio_test_util.hpp"
#include "fixtures/fakegame/fakegame_process.hpp"
#include "platform/pulse/pulse_audio.hpp"
#include "recorder/audio/convert.hpp"
#include "recorder/audio/devices.hpp"
#include "recorder/audio/mic_preview.hpp"
#include "recorder/audio/pipeline_start.hpp"
#include "settings/settings.hpp"
#include "support/event_log.hpp"
#include "support/temp_dir.hpp"
#include "util/log.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>

namespace korvalen::recorder::audio {
namespace {

using namespace std::chrono_literals;
using korvalen::test::db_to_amp;
using korvalen::test::decode_audio;
using korvalen::test::PrivateMic;
using korvalen::test::steady_tone_amplitude;
using korvalen::test::tone_amplitude;
using korvalen::test::tone_onset;
using Clock = std::chrono::steady_clock;

// Collects mixed blocks and checks that they are contiguous.
struct BlockCollector {
    std::mutex mu;
    std::vector<MixBlock> blocks;
    MixSink sink() {
        return [this](MixBlock&& b) {
            std::lock_guard lk(mu);
            blocks.push_back(std::move(b));
            return true;
        };
    }
    std::vector<int16_t> pcm() {
        std::lock_guard lk(mu);
        std::vector<int16_t> out;
        for (auto& b : blocks) {
            const size_t n = b.pcm.size() / 2;
            const size_t at = out.size();
            out.resize(at + n);
            std::memcpy(out.data() + at, b.pcm.data(), n * 2);
        }
        return out;
    }
    // Blocks start at 0 and follow each other without gaps (±1 unit of truncation).
    bool contiguous() {
        std::lock_guard lk(mu);
        uint64_t frames = 0;
        for (auto& b : blocks) {
            if (std::llabs(b.time - frames_to_hns(frames)) > 1) return false;
            frames += b.pcm.size() / 4;
        }
        return !blocks.empty() && blocks.front().time == 0;
    }
};

std::string ffprobe_stream(const std::filesystem::path& f) {
    return korvalen::test::run_capture(
        "ffprobe -v error -select_streams a -show_entries stream=codec_name,sample_rate,channels "
        "-of csv=p=0 '" +
        f.string() + "'");
}

double ms_of(long frames) { return frames * 1000.0 / 48000.0; }
double ms_between(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration<double, std::milli>(to - from).count();
}
// The frame of the recording that `t` falls on.
size_t frame_at(Clock::time_point epoch, Clock::time_point t) {
    return t <= epoch ? 0 : static_cast<size_t>(ms_between(epoch, t) * 48);
}

TEST(AudioPipeline, MixesApplicationAndMicrophoneOnTheRecordingClock) {
    PrivateMic mic;
    ASSERT_TRUE(mic.ok() && mic.realtime()) << mic.why();
    ASSERT_TRUE(korvalen::test::wait_realtime("nullsink.monitor"));
    korvalen::test::TempDir tmp("korv_audio");
    const auto dir = tmp.path();
    const auto epoch = Clock::now();
    auto game = korvalen::test::play_tone("", 500, -20, epoch + 800ms);
    auto voice = korvalen::test::play_tone(mic.sink(), 1000, -6, epoch + 1300ms);
    ASSERT_TRUE(game && voice);

    PipelineSpec spec;
    spec.sources = {AudioSource{"tone_player", ProcessSource{"tone_player", static_cast<uint32_t>(game->pid())}},
                    AudioSource{"mic", MicSource{mic.source()}}};
    spec.gains = {0.5f, 1.0f};
    spec.gate_threshold = gate_threshold_of(-40.0f);
    auto stop = std::make_shared<std::atomic<bool>>(false);
    BlockCollector mixed;
    auto p = start_audio_pipeline(spec, dir / "recording_1", stop, epoch, MixerOutput{mixed.sink(), nullptr});
    ASSERT_TRUE(p);
    // Both tones on, then 0.8 s of both together to measure, then the end.
    const auto game_at = korvalen::test::tone_heard_at(*game);
    const auto mic_at = korvalen::test::tone_heard_at(*voice);
    const auto both_from = std::max(game_at.value_or(epoch), mic_at.value_or(epoch)) + 300ms;
    std::this_thread::sleep_until(std::max(epoch + 2500ms, both_from + 900ms));
    stop->store(true);
    const auto stopped_at = Clock::now();
    p.reset();
    ASSERT_TRUE(game_at && mic_at) << "a tone player did not play";

    ASSERT_TRUE(mixed.contiguous());
    const auto mix = mixed.pcm();

    EXPECT_GE(mix.size() / 2, frame_at(epoch, stopped_at - 100ms));
    const long game_on = tone_onset(mix, 500, 0.5 * db_to_amp(-20));
    const long mic_on = tone_onset(mix, 1000, db_to_amp(-6));
    EXPECT_NEAR(ms_of(game_on), ms_between(epoch, *game_at), 50);
    EXPECT_NEAR(ms_of(mic_on), ms_between(epoch, *mic_at), 50);
    const size_t from = frame_at(epoch, both_from), len = 48000 * 8 / 10;
    EXPECT_NEAR(steady_tone_amplitude(mix, from, len, 500), 0.5 * db_to_amp(-20), 0.01);
    EXPECT_NEAR(steady_tone_amplitude(mix, from, len, 1000), db_to_amp(-6), 0.05);

    const auto paths = p ? p->sidecar_paths() : sidecar_paths(spec.sources, dir / "recording_1");
    ASSERT_EQ(paths.size(), 2u);
    EXPECT_EQ(paths[0].filename(), "recording_1.tone_player.m4a");
    EXPECT_EQ(paths[1].filename(), "recording_1.mic.m4a");
    for (const auto& f : paths) EXPECT_EQ(ffprobe_stream(f), "aac,48000,2\n") << f;
    const auto game_track = decode_audio(paths[0]);
    const auto mic_track = decode_audio(paths[1]);
    EXPECT_NEAR(ms_of(tone_onset(game_track, 500, db_to_amp(-20))), ms_between(epoch, *game_at), 50);
    EXPECT_NEAR(ms_of(tone_onset(mic_track, 1000, db_to_amp(-6))), ms_between(epoch, *mic_at), 50);
    // Side tracks are unmixed and at unit gain.
    EXPECT_NEAR(steady_tone_amplitude(game_track, from, len, 500), db_to_amp(-20), 0.015);
    EXPECT_LT(tone_amplitude(game_track, from, 4800, 1000), 0.01);
    EXPECT_NEAR(steady_tone_amplitude(mic_track, from, len, 1000), db_to_amp(-6), 0.05);
    EXPECT_LT(tone_amplitude(mic_track, from, 4800, 500), 0.01);
}

// Runs a pipeline of the given sources from `epoch` until `until`, collecting the mix.
// `meanwhile` runs while it records and may move the end (to wait for what it started).
struct Recording {
    korvalen::test::TempDir tmp{"korv_audio"};
    std::filesystem::path dir = tmp.path();
    BlockCollector mixed;
    std::vector<std::filesystem::path> paths;
    Clock::time_point stopped_at, ended_at;  // the stop flag set; the pipeline gone
    // The length the recording must have: from when it was told to stop to when it had stopped.
    void expect_length(double seconds_long, Clock::time_point epoch) const {
        EXPECT_GE(seconds_long, ms_between(epoch, stopped_at) / 1000 - 0.1);
        EXPECT_LE(seconds_long, ms_between(epoch, ended_at) / 1000 + 0.1);
    }
    void run(std::vector<AudioSource> sources, Clock::time_point epoch, Clock::time_point until,
             std::function<void(Clock::time_point& until)> meanwhile = {}) {
        PipelineSpec spec;
        spec.gains.assign(sources.size(), 1.0f);
        spec.sources = std::move(sources);
        spec.gate_threshold = gate_threshold_of(-40.0f);
        paths = sidecar_paths(spec.sources, dir / "recording_1");
        auto stop = std::make_shared<std::atomic<bool>>(false);
        auto p = start_audio_pipeline(spec, dir / "recording_1", stop, epoch, MixerOutput{mixed.sink(), nullptr});
        ASSERT_TRUE(p);
        if (meanwhile) meanwhile(until);
        std::this_thread::sleep_until(until);
        stop->store(true);
        stopped_at = Clock::now();
        p.reset();
        ended_at = Clock::now();
    }
};

double seconds_of(const std::filesystem::path& f) {
    return std::atof(
        korvalen::test::run_capture("ffprobe -v error -show_entries format=duration -of csv=p=0 '" + f.string() + "'")
            .c_str());
}

// Only the chosen application is recorded, though another one plays on the same output.
TEST(AudioCapture, RecordsOnlyTheChosenApplication) {
    ASSERT_TRUE(korvalen::test::wait_realtime("nullsink.monitor"));
    korvalen::test::FakeGameProcess game({"--tone", "700:-20"});
    ASSERT_TRUE(game.started()) << game.error();
    auto other = korvalen::test::play_tone("", 1000, -20);
    ASSERT_TRUE(other);
    Recording rec;
    const auto epoch = Clock::now();
    rec.run({AudioSource{"Wow", ProcessSource{"fakegame", static_cast<uint32_t>(game.pid())}}}, epoch, epoch + 1500ms);
    const auto track = decode_audio(rec.paths[0]);
    EXPECT_NEAR(steady_tone_amplitude(track, 48000, 4800, 700), db_to_amp(-20), 0.015);
    EXPECT_LT(tone_amplitude(track, 48000, 4800, 1000), 0.01);
    const auto mix = rec.mixed.pcm();
    EXPECT_NEAR(steady_tone_amplitude(mix, 48000, 4800, 700), db_to_amp(-20), 0.015);
    EXPECT_LT(tone_amplitude(mix, 48000, 4800, 1000), 0.01);
}

// An application that plays two streams at once is recorded with both, summed.
TEST(AudioCapture, RecordsEveryStreamOfTheApplication) {
    ASSERT_TRUE(korvalen::test::wait_realtime("nullsink.monitor"));
    auto app = std::make_unique<korvalen::test::ChildProcess>(
        korvalen::test::tone_player_binary(), std::vector<std::string>{"--tone", "800:-20", "--tone2", "1200:-20"});
    ASSERT_EQ(app->read_line(), "playing");
    Recording rec;
    const auto epoch = Clock::now();
    rec.run({AudioSource{"app", ProcessSource{"recorder_audio_tone_player", static_cast<uint32_t>(app->pid())}}}, epoch,
            epoch + 1500ms);
    const auto track = decode_audio(rec.paths[0]);
    EXPECT_NEAR(steady_tone_amplitude(track, 48000, 4800, 800), db_to_amp(-20), 0.015);
    EXPECT_NEAR(steady_tone_amplitude(track, 48000, 4800, 1200), db_to_amp(-20), 0.015);
    const auto mix = rec.mixed.pcm();
    EXPECT_NEAR(steady_tone_amplitude(mix, 48000, 4800, 800), db_to_amp(-20), 0.015);
    EXPECT_NEAR(steady_tone_amplitude(mix, 48000, 4800, 1200), db_to_amp(-20), 0.015);
}

// An application named only by its executable is found by name, picked up again when it
// starts a new stream, and when it goes away its track and the mix go on as silence.
TEST(AudioCapture, FollowsAnApplicationByNameAcrossStreams) {
    ASSERT_TRUE(korvalen::test::wait_realtime("nullsink.monitor"));
    Recording rec;
    const std::string name = korvalen::test::unique_name("voicechat");
    const auto bin = rec.dir / name;
    std::filesystem::copy_file(korvalen::test::tone_player_binary(), bin);
    // The first player is running (silent) before the recording starts and is found by name.
    const auto epoch = Clock::now();
    auto first = korvalen::test::play_tone("", 600, -20, epoch + 300ms, 0.6, bin.string());
    ASSERT_TRUE(first);
    // Each tone lasts 0.6 s; the second starts 0.9 s after the first ended, the recording ends
    // 0.6 s after the second.
    std::optional<Clock::time_point> first_at, second_at;
    std::unique_ptr<korvalen::test::ChildProcess> second;
    rec.run({AudioSource{"voice", ProcessSource{name, std::nullopt}}}, epoch, epoch + 3000ms, [&](auto& until) {
        first_at = korvalen::test::tone_heard_at(*first);
        if (!first_at || !first->wait_exit(10s)) return;
        second =
            korvalen::test::play_tone("", 600, -20, std::max(epoch + 1800ms, *first_at + 1500ms), 0.6, bin.string());
        second_at = second ? korvalen::test::tone_heard_at(*second) : std::nullopt;
        if (second_at) until = std::max(until, *second_at + 1200ms);
    });
    ASSERT_TRUE(first_at && second_at) << "a tone player did not play";
    const auto track = decode_audio(rec.paths[0]);
    rec.expect_length(seconds_of(rec.paths[0]), epoch);
    EXPECT_NEAR(ms_of(tone_onset(track, 600, db_to_amp(-20))), ms_between(epoch, *first_at), 50);
    EXPECT_NEAR(steady_tone_amplitude(track, frame_at(epoch, *first_at + 300ms), 4800, 600), db_to_amp(-20), 0.015);
    EXPECT_LT(tone_amplitude(track, frame_at(epoch, *first_at + 1000ms), 4800, 600), 0.01);
    EXPECT_NEAR(steady_tone_amplitude(track, frame_at(epoch, *second_at + 300ms), 4800, 600), db_to_amp(-20), 0.015);
    EXPECT_LT(tone_amplitude(track, frame_at(epoch, *second_at + 900ms), 4800, 600), 0.01);
    ASSERT_TRUE(rec.mixed.contiguous());
    EXPECT_GE(rec.mixed.pcm().size() / 2, frame_at(epoch, rec.stopped_at - 100ms));
}

TEST(AudioCapture, SkipsAnApplicationThatIsNotRunning) {
    log::Capture cap;
    Recording rec;
    const auto epoch = Clock::now();
    rec.run({AudioSource{"Nothing", ProcessSource{"nothing-here-korvalen.exe", std::nullopt}}}, epoch, epoch + 500ms);
    EXPECT_TRUE(cap.contains("audio source 'Nothing': process 'nothing-here-korvalen.exe' not running — skipped"));
    EXPECT_FALSE(std::filesystem::exists(rec.paths[0]));
    EXPECT_TRUE(rec.mixed.contiguous());  // the recording's sound goes on, silent
}

TEST(AudioCapture, UnknownMicrophoneFallsBackToTheDefault) {
    // The default microphone of the test server delivers nothing until its null sink runs in
    // real time (an idle one works in 2 s blocks), which may be later than this test starts.
    ASSERT_TRUE(korvalen::test::wait_realtime("fakemic"));
    log::Capture cap;
    Recording rec;
    const auto epoch = Clock::now();
    rec.run({AudioSource{"mic", MicSource{"no-such-microphone"}}}, epoch, epoch + 800ms);
    EXPECT_TRUE(cap.contains("mic device 'no-such-microphone' unavailable (no such capture device); using default"));
    EXPECT_TRUE(cap.contains("audio source 'mic' "));
    EXPECT_TRUE(std::filesystem::exists(rec.paths[0]));  // the gated default microphone
}

// A 24-bit mono microphone at 44.1 kHz is converted by its real sample width and rate.
TEST(AudioCapture, Microphone24BitMono44k) {
    PrivateMic mic("rate=44100 format=s24le channels=1");
    ASSERT_TRUE(mic.ok() && mic.realtime()) << mic.why();
    std::string err;
    auto pa = platform::pulse::Connection::open("korvalen test", &err);
    ASSERT_TRUE(pa) << err;
    auto info = pa->source_by_name(mic.source());
    ASSERT_TRUE(info);
    EXPECT_EQ(info->spec.format, platform::pulse::SampleFormat::S24LE);
    EXPECT_EQ(info->spec.rate, 44100u);
    Recording rec;
    const auto epoch = Clock::now();
    auto voice = korvalen::test::play_tone(mic.sink(), 1000, -6, epoch + 500ms);
    ASSERT_TRUE(voice);
    std::optional<Clock::time_point> voice_at;
    rec.run({AudioSource{"mic", MicSource{mic.source()}}}, epoch, epoch + 1500ms, [&](auto& until) {
        voice_at = korvalen::test::tone_heard_at(*voice);
        if (voice_at) until = std::max(until, *voice_at + 1000ms);
    });
    ASSERT_TRUE(voice_at) << "the tone player did not play";
    const auto track = decode_audio(rec.paths[0]);
    EXPECT_NEAR(ms_of(tone_onset(track, 1000, db_to_amp(-6))), ms_between(epoch, *voice_at), 50);
    EXPECT_NEAR(steady_tone_amplitude(track, frame_at(epoch, *voice_at + 500ms), 4800, 1000), db_to_amp(-6), 0.05);
}

// The microphone goes away mid-recording: its track stays, silent from there to the end.
TEST(AudioCapture, MicrophoneUnpluggedMidRecordingLeavesSilence) {
    PrivateMic mic;
    ASSERT_TRUE(mic.ok() && mic.realtime()) << mic.why();
    log::Capture cap;
    Recording rec;
    const auto epoch = Clock::now();
    auto voice = korvalen::test::play_tone(mic.sink(), 1000, -6, epoch + 200ms);
    ASSERT_TRUE(voice);
    std::optional<Clock::time_point> voice_at;
    Clock::time_point unplugged_at;
    rec.run({AudioSource{"mic", MicSource{mic.source()}}}, epoch, epoch + 2500ms, [&](auto& until) {
        voice_at = korvalen::test::tone_heard_at(*voice);
        std::this_thread::sleep_until(std::max(epoch + 1000ms, voice_at.value_or(epoch) + 800ms));
        mic.unplug();
        unplugged_at = Clock::now();
        until = std::max(until, unplugged_at + 1500ms);
    });
    ASSERT_TRUE(voice_at) << "the tone player did not play";
    EXPECT_TRUE(cap.contains("went away"));
    const auto track = decode_audio(rec.paths[0]);
    rec.expect_length(seconds_of(rec.paths[0]), epoch);
    EXPECT_NEAR(steady_tone_amplitude(track, frame_at(epoch, *voice_at + 300ms), 4800, 1000), db_to_amp(-6), 0.05);
    EXPECT_LT(tone_amplitude(track, frame_at(epoch, unplugged_at + 1000ms), 4800, 1000), 0.01);
    ASSERT_TRUE(rec.mixed.contiguous());
    EXPECT_GE(rec.mixed.pcm().size() / 2, frame_at(epoch, rec.stopped_at - 100ms));
}

TEST(AudioDeviceLists, ListMicrophonesAndPlayingApplications) {
    PrivateMic mic;
    ASSERT_TRUE(mic.ok()) << mic.why();
    korvalen::test::FakeGameProcess game({"--tone", "700:-30"});
    ASSERT_TRUE(game.started()) << game.error();
    auto player = korvalen::test::play_tone("", 900, -30);
    ASSERT_TRUE(player);

    const auto mics = list_mic_devices_impl();
    auto has_mic = [&](const std::string& id, const std::string& name) {
        return std::find(mics.begin(), mics.end(), MicDevice{id, name}) != mics.end();
    };
    EXPECT_TRUE(has_mic("fakemic", "fakemic"));
    EXPECT_TRUE(has_mic(mic.source(), mic.source()));
    for (const auto& m : mics) EXPECT_EQ(m.id.find(".monitor"), std::string::npos) << m.id;

    // The game's stream appears once it is connected; wait for it.
    std::vector<AudioProcess> procs;
    for (int i = 0; i < 100; ++i) {
        procs = list_audio_processes();
        if (std::find(procs.begin(), procs.end(), AudioProcess{static_cast<uint32_t>(game.pid()), "fakegame"}) !=
            procs.end())
            break;
        std::this_thread::sleep_for(50ms);
    }
    EXPECT_NE(std::find(procs.begin(), procs.end(), AudioProcess{static_cast<uint32_t>(game.pid()), "fakegame"}),
              procs.end());
    EXPECT_NE(std::find(procs.begin(), procs.end(),
                        AudioProcess{static_cast<uint32_t>(player->pid()), "recorder_audio_tone_player"}),
              procs.end());
    // The feeder of the private microphone plays on another sink: not listed.
    for (const auto& p : procs) EXPECT_NE(p.name, "") << p.pid;
    const auto apps = list_audio_apps_impl();
    EXPECT_NE(std::find(apps.begin(), apps.end(), "fakegame"), apps.end());
    EXPECT_NE(std::find(apps.begin(), apps.end(), "recorder_audio_tone_player"), apps.end());
    EXPECT_TRUE(std::is_sorted(apps.begin(), apps.end(),
                               [](const auto& a, const auto& b) { return lower_utf8(a) < lower_utf8(b); }));
}

// Each step waits for what the preview has reported, never for a time: the tone starts once the
// preview reads the silent microphone, and the preview stops once it reads silence again after
// the tone (on a loaded machine the preview and the tone player start and run late).
TEST(MicPreview, LevelsRiseWithTheMicrophoneAndFallToTheFloor) {
    PrivateMic mic;
    ASSERT_TRUE(mic.ok() && mic.realtime()) << mic.why();
    auto events = std::make_shared<korvalen::test::EventLog>();
    auto stop = std::make_shared<std::atomic<bool>>(false);
    const float expected = 20 * std::log10(db_to_amp(-6) / std::sqrt(2.0));
    auto levels_of = [](const korvalen::test::EventLog::Events& all) {
        std::vector<float> out;
        for (const auto& [name, payload] : all)
            if (name == "mic-level") out.push_back(std::stof(payload));
        return out;
    };
    auto levels = [&] { return levels_of(events->events()); };
    auto wait_for = [&](auto done) {
        return events->wait_for([&](const auto& all) { return done(levels_of(all)); }, 20s);
    };
    const auto t0 = Clock::now();
    std::thread preview([&] { run_mic_preview(stop, mic.source(), events); });
    // The floor first: the preview is reading the silent microphone.
    const bool floor = wait_for([](const std::vector<float>& l) { return l.size() >= 3; });
    auto voice = floor ? korvalen::test::play_tone(mic.sink(), 1000, -6, {}, 2.0) : nullptr;
    const bool played = voice && voice->wait_exit(20s);
    // The tone has passed once, after a loud level, the last three are back at the floor.
    const bool quiet_again =
        played && wait_for([&](const std::vector<float>& l) {
            const bool heard = std::any_of(l.begin(), l.end(), [&](float v) { return std::abs(v - expected) < 1.0f; });
            return heard && l.size() >= 3 && std::all_of(l.end() - 3, l.end(), [](float v) { return v == -96.0f; });
        });
    stop->store(true);
    preview.join();
    const auto elapsed = std::chrono::duration<double>(Clock::now() - t0).count();
    ASSERT_TRUE(floor) << "the preview reported no level";
    ASSERT_TRUE(played) << "the tone did not play";
    ASSERT_TRUE(quiet_again) << "the tone never showed at its level, or the level never fell back: "
                             << ::testing::PrintToString(levels());

    for (const auto& [name, payload] : events->events()) EXPECT_EQ(name, "mic-level");
    const auto l = levels();
    EXPECT_LE(l.size(), static_cast<size_t>(elapsed / 0.08) + 1);  // one level per 80 ms at most
    EXPECT_EQ(l.front(), -96.0f);
    EXPECT_EQ(l.back(), -96.0f);
    const auto loud = std::count_if(l.begin(), l.end(), [&](float v) { return std::abs(v - expected) < 1.0f; });
    EXPECT_GE(loud, 8);  // two seconds of tone at about -9 dB
}

// Starting the preview again replaces the running one; stopping ends it.
TEST(MicPreview, ASlotReplacesAndStopsThePreview) {
    PrivateMic mic;
    ASSERT_TRUE(mic.ok()) << mic.why();
    auto events = std::make_shared<korvalen::test::EventLog>();
    auto count = [&] { return events->events().size(); };
    auto wait_for = [&](size_t n) { return events->wait_for([&](const auto& all) { return all.size() >= n; }, 10s); };
    {
        MicToolSlot slot;
        const std::string dev = mic.source();
        slot.start([&](auto stop) { run_mic_preview(stop, dev, events); });
        ASSERT_TRUE(wait_for(3));
        slot.start([&](auto stop) { run_mic_preview(stop, dev, events); });
        ASSERT_TRUE(wait_for(count() + 3));
        slot.stop();
        // Quiet for 300 ms: both threads have seen their flags.
        size_t after_stop = count();
        for (auto quiet_since = Clock::now(), end = Clock::now() + 10s;
             Clock::now() - quiet_since < 300ms && Clock::now() < end;) {
            std::this_thread::sleep_for(20ms);
            if (count() != after_stop) {
                after_stop = count();
                quiet_since = Clock::now();
            }
        }
        std::this_thread::sleep_for(400ms);
        EXPECT_EQ(count(), after_stop);
        // The next start joins the threads that ended.
        slot.start([](auto) {});
        EXPECT_LE(slot.threads(), 1u);
    }
}

// The monitor plays the gated microphone, 1.5 times louder, on the default output.
TEST(MicMonitor, PlaysTheGatedMicrophoneOnTheOutput) {
    PrivateMic mic;
    ASSERT_TRUE(mic.ok() && mic.realtime()) << mic.why();
    ASSERT_TRUE(korvalen::test::wait_realtime("nullsink.monitor"));
    std::string err;
    auto pa = platform::pulse::Connection::open("korvalen test", &err);
    ASSERT_TRUE(pa) << err;
    auto out =
        pa->record("nullsink.monitor", {platform::pulse::SampleFormat::S16LE, 48000, 2}, std::nullopt, 20ms, &err);
    ASSERT_TRUE(out) << err;
    auto stop = std::make_shared<std::atomic<bool>>(false);
    // Gate at -20 dB (RMS 0.1): a tone of amplitude 0.05 stays behind it, 0.2 passes. (Levels
    // stay low: other tests play on the same output at the same time.)
    std::thread monitor([&] { run_mic_monitor(stop, gate_threshold_of(-20.0f), mic.source()); });
    const auto t0 = Clock::now();
    auto quiet = korvalen::test::play_tone(mic.sink(), 1500, -26, t0 + 200ms, 0.6);
    ASSERT_TRUE(quiet && quiet->wait_exit(10s));
    auto loud = korvalen::test::play_tone(mic.sink(), 1500, -14, {}, 0.8);
    ASSERT_TRUE(loud);
    std::vector<uint8_t> bytes;
    const auto until = Clock::now() + 1500ms;
    while (Clock::now() < until) {
        out->read(bytes);
        std::this_thread::sleep_for(5ms);
    }
    stop->store(true);
    monitor.join();
    std::vector<int16_t> pcm(bytes.size() / 2);
    std::memcpy(pcm.data(), bytes.data(), pcm.size() * 2);
    // Other tests may play on the same output at other frequencies; 100 ms windows keep them out.
    const size_t win = 4800;
    double best = 0;
    for (size_t f = 0; f + win <= pcm.size() / 2; f += 480) best = std::max(best, tone_amplitude(pcm, f, win, 1500));
    EXPECT_NEAR(best, 1.5 * db_to_amp(-14), 0.03);
    // While the quiet tone played (0.2 s to 0.8 s) the gate stayed closed: ungated it would
    // come out at 0.075.
    for (size_t f = 0; f + win <= 48000 * 8 / 10 && f + win <= pcm.size() / 2; f += 480)
        EXPECT_LT(tone_amplitude(pcm, f, win, 1500), 0.02) << f;
}

TEST(AudioPipelineStart, NoSourcesMeansNoAudio) {
    settings::RecorderConfig cfg;
    cfg.record_desktop = false;
    cfg.record_mic = false;
    auto stop = std::make_shared<std::atomic<bool>>(false);
    korvalen::test::TempDir tmp("korv_audio");
    const auto dir = tmp.path();
    EXPECT_FALSE(start_audio_pipeline_cpu(cfg, dir / "v", stop, Clock::now(), [](MixBlock&&) { return true; }));
    EXPECT_FALSE(start_audio_pipeline_gpu(
        cfg, dir / "v", stop, Clock::now(), [](MixBlock&&) { return true; },
        std::make_shared<std::atomic<uint64_t>>(0)));
}

// From the settings: the microphone named by mic_device_id at mic_volume, the per-source level
// lines with metrics_logging, and the GPU path's sink.
TEST(AudioPipelineStart, MicrophoneFromTheSettings) {
    PrivateMic mic;
    ASSERT_TRUE(mic.ok() && mic.realtime()) << mic.why();
    settings::RecorderConfig cfg;
    cfg.record_desktop = false;
    cfg.record_mic = true;
    cfg.mic_device_id = mic.source();
    cfg.mic_volume = 0.5f;
    cfg.metrics_logging = true;
    log::Capture cap;
    korvalen::test::TempDir tmp("korv_audio");
    const auto dir = tmp.path();
    const auto epoch = Clock::now();
    auto voice = korvalen::test::play_tone(mic.sink(), 1000, -6, epoch + 300ms);
    ASSERT_TRUE(voice);
    auto stop = std::make_shared<std::atomic<bool>>(false);
    auto dropped = std::make_shared<std::atomic<uint64_t>>(0);
    BlockCollector mixed;
    auto p = start_audio_pipeline_gpu(cfg, dir / "recording_2", stop, epoch, mixed.sink(), dropped);
    ASSERT_TRUE(p);
    // A level line comes every 2 s; the first one may still hold the silence before the tone.
    const auto voice_at = korvalen::test::tone_heard_at(*voice);
    const std::string tone_level = "audio-level src='mic' rms=-9.";
    for (const auto give_up = Clock::now() + 15s; !cap.contains(tone_level) && Clock::now() < give_up;)
        std::this_thread::sleep_for(20ms);
    std::this_thread::sleep_until(voice_at.value_or(epoch) + 1000ms);
    stop->store(true);
    const auto paths = p->sidecar_paths();
    p.reset();
    ASSERT_TRUE(voice_at) << "the tone player did not play";
    EXPECT_EQ(dropped->load(), 0u);
    const size_t from = frame_at(epoch, *voice_at + 700ms);
    const auto mix = mixed.pcm();
    EXPECT_NEAR(steady_tone_amplitude(mix, from, 4800, 1000), 0.5 * db_to_amp(-6), 0.03);
    ASSERT_EQ(paths.size(), 1u);
    EXPECT_EQ(paths[0], dir / "recording_2.mic.m4a");
    EXPECT_NEAR(steady_tone_amplitude(decode_audio(paths[0]), from, 4800, 1000), db_to_amp(-6), 0.05);
    EXPECT_TRUE(cap.contains(tone_level));
}

// Everything the default output plays, as one source.
TEST(AudioCapture, DesktopSourceRecordsTheDefaultOutput) {
    ASSERT_TRUE(korvalen::test::wait_realtime("nullsink.monitor"));
    auto player = korvalen::test::play_tone("", 1700, -20);
    ASSERT_TRUE(player);
    Recording rec;
    const auto epoch = Clock::now();
    rec.run({AudioSource{"desktop", DesktopSource{}}}, epoch, epoch + 1200ms);
    EXPECT_NEAR(steady_tone_amplitude(decode_audio(rec.paths[0]), 48000 * 8 / 10, 4800, 1700), db_to_amp(-20), 0.015);
}

}  // namespace
}  // namespace korvalen::recorder::audio
