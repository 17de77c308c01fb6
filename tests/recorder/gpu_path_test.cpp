// The GPU path's muxer (sample queue, audio ordering, end-of-recording errors), its fail-fast
// start without hardware, and a whole recording with covers through the automatic fallback.
#include "recorder/audio/devices.hpp"
#include "recorder/passthrough_mux.hpp"
#include "recorder/record_gpu.hpp"
#include "recorder/wgc.hpp"

#include "fixtures/fakegame/fakegame_process.hpp"
#include "image_util.hpp"
#include "support/full_folder.hpp"
#include "util/log.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
}

#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>

namespace korvalen::recorder {
namespace {

using recorder::testing::TempDir;
using namespace std::chrono_literals;

std::string run(const std::string& cmd) {
    std::string out;
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return out;
    char buf[65536];
    while (std::size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    pclose(p);
    return out;
}

// A real encoder (libx264 standing in for the hardware one) making EncodedSamples.
struct SoftEncoder {
    AVCodecContext* ctx = nullptr;
    AVFrame* frame = nullptr;
    std::int64_t n = 0;
    SoftEncoder(int w, int h, int fps, int gop) {
        const AVCodec* c = avcodec_find_encoder_by_name("libx264");
        ctx = avcodec_alloc_context3(c);
        ctx->width = w;
        ctx->height = h;
        ctx->pix_fmt = AV_PIX_FMT_NV12;
        ctx->time_base = {1, fps};
        ctx->framerate = {fps, 1};
        ctx->gop_size = gop;
        ctx->max_b_frames = 0;
        ctx->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
        AVDictionary* o = nullptr;
        av_dict_set(&o, "preset", "ultrafast", 0);
        av_dict_set(&o, "tune", "zerolatency", 0);
        EXPECT_EQ(avcodec_open2(ctx, c, &o), 0);
        av_dict_free(&o);
        frame = av_frame_alloc();
        frame->format = AV_PIX_FMT_NV12;
        frame->width = w;
        frame->height = h;
        av_frame_get_buffer(frame, 0);
    }
    ~SoftEncoder() {
        av_frame_free(&frame);
        avcodec_free_context(&ctx);
    }
    std::vector<EncodedSample> encode(int count, std::int64_t interval) {
        std::vector<EncodedSample> out;
        AVPacket* pkt = av_packet_alloc();
        for (int i = 0; i < count; ++i, ++n) {
            av_frame_make_writable(frame);
            for (int y = 0; y < frame->height; ++y)
                std::memset(frame->data[0] + y * frame->linesize[0], static_cast<int>((y + n * 7) & 0xFF),
                            frame->width);
            for (int y = 0; y < frame->height / 2; ++y)
                std::memset(frame->data[1] + y * frame->linesize[1], 128, frame->width);
            frame->pts = n;
            avcodec_send_frame(ctx, frame);
            while (avcodec_receive_packet(ctx, pkt) == 0) {
                out.push_back({std::vector<std::uint8_t>(pkt->data, pkt->data + pkt->size), pkt->pts * interval,
                               interval, (pkt->flags & AV_PKT_FLAG_KEY) != 0});
                av_packet_unref(pkt);
            }
        }
        av_packet_free(&pkt);
        return out;
    }
};

std::vector<std::uint8_t> tone_block(std::uint64_t frames, std::int16_t value) {
    std::vector<std::uint8_t> pcm(frames * 4);
    for (std::uint64_t i = 0; i < frames * 2; ++i) std::memcpy(&pcm[i * 2], &value, 2);
    return pcm;
}

TEST(AudioPlacementTest, BlocksBeforeWrittenSoundAreDroppedOrTrimmedAndGapsFilled) {
    struct Case {
        std::int64_t next, start;
        std::uint64_t frames;
        AudioPlacement want;
    };
    const Case cases[] = {
        {0, -100, 50, {50, 0, false}},     // wholly before the origin: dropped
        {0, -100, 100, {100, 0, false}},   // ends exactly at the origin
        {0, -30, 50, {30, 0, true}},       // straddles the origin: its head is trimmed
        {100, 50, 100, {50, 0, true}},     // overlaps sound already written
        {100, 100, 10, {0, 0, true}},      // contiguous
        {100, 4900, 10, {0, 0, true}},     // a gap of exactly 100 ms is laid end to end
        {100, 5000, 10, {0, 4900, true}},  // a longer gap is filled with silence
        {100, 90, 0, {0, 0, false}},
    };
    for (const auto& c : cases) {
        const auto p = place_audio_block(c.next, c.start, c.frames);
        EXPECT_EQ(p.skip, c.want.skip) << c.next << " " << c.start;
        EXPECT_EQ(p.silence, c.want.silence) << c.next << " " << c.start;
        EXPECT_EQ(p.write, c.want.write) << c.next << " " << c.start;
    }
}

TEST(VideoSampleQueueTest, StartsWithAKeyFrameAndDropsWholeGroupsWhenFull) {
    auto s = [](std::int64_t t, bool key) { return EncodedSample{{1, 2, 3}, t, 1, key}; };
    VideoSampleQueue q(5);
    q.push(s(0, false));  // undecodable without its key frame
    EXPECT_TRUE(q.empty());
    q.push(s(1, true));
    q.push(s(2, false));
    q.push(s(3, false));
    q.push(s(4, true));
    q.push(s(5, false));
    EXPECT_EQ(q.size(), 5u);
    q.push(s(6, false));  // over the limit: the group 1..3 goes, the queue starts at key 4
    EXPECT_EQ(q.size(), 3u);
    EXPECT_EQ(q.dropped(), 4u);
}

TEST(PassthroughMuxTest, LateMuxLosesNoSamplesAndAudioStaysInOrder) {
    TempDir dir;
    const auto path = dir.path() / "late.mp4";
    SoftEncoder enc(320, 240, 30, 15);
    const std::int64_t interval = 10'000'000 / 30;
    VideoSampleQueue q;
    // The muxer cannot be created for the first ticks (say the folder is not writable yet):
    // their samples wait in the queue.
    for (auto& smp : enc.encode(12, interval)) q.push(std::move(smp));
    ASSERT_FALSE(PassthroughMux::create(dir.path() / "missing" / "x.mp4", enc.ctx, true).mux);
    auto c = PassthroughMux::create(path, enc.ctx, true);
    ASSERT_TRUE(c.mux) << c.error;
    for (auto& smp : enc.encode(18, interval)) q.push(std::move(smp));
    auto r = q.write_into(*c.mux);
    EXPECT_EQ(r.errors, 0u);
    // Audio: one block before the origin, one straddling it, two in order, one overlapping the
    // sound already written, one going back in time — all arrive, none goes out of order.
    const std::int64_t ms = 10'000;
    struct Block {
        std::int64_t time_ms;
        std::uint64_t frames;
    };
    for (Block b : {Block{-300, 4800}, Block{-50, 4800}, Block{50, 4800}, Block{150, 4800}, Block{200, 4800},
                    Block{0, 4800}, Block{250, 48000}}) {
        auto pcm = tone_block(b.frames, 1000);
        EXPECT_EQ(c.mux->write_audio(pcm.data(), pcm.size(), b.time_ms * ms,
                                     static_cast<std::int64_t>(b.frames) * 10'000'000 / 48'000),
                  "");
    }
    EXPECT_GT(c.mux->audio_frames_dropped(), 4800u);
    EXPECT_EQ(c.mux->finalize(), "");
    // Finished: writes now fail and are reported as errors, never as written frames.
    q.push(EncodedSample{{0, 0, 0, 1}, 99 * interval, interval, true});
    auto late = q.write_into(*c.mux);
    EXPECT_EQ(late.written, 0u);
    EXPECT_EQ(late.errors, 1u);
    EXPECT_EQ(late.first_error.rfind("WriteSample video: ", 0), 0u);

    const auto frames =
        nlohmann::json::parse(run("ffprobe -v error -select_streams v:0 -show_frames -show_entries "
                                  "frame=key_frame,pts -of json '" +
                                  path.string() + "'"))["frames"];
    ASSERT_EQ(frames.size(), 30u);
    EXPECT_EQ(frames[0]["key_frame"], 1);
    const auto packets =
        nlohmann::json::parse(run("ffprobe -v error -select_streams a:0 -show_packets -show_entries "
                                  "packet=pts -of json '" +
                                  path.string() + "'"))["packets"];
    ASSERT_GT(packets.size(), 10u);
    for (std::size_t i = 1; i < packets.size(); ++i)
        EXPECT_GT(packets[i]["pts"].get<long long>(), packets[i - 1]["pts"].get<long long>());
    // About 0.55 s of sound (0..300 ms from the first blocks, then 250 ms … 1.25 s: the last
    // block overlaps and is trimmed): the audio stream ends near 1.25 s, not later.
    const auto dur = std::stod(
        run("ffprobe -v error -select_streams a:0 -show_entries stream=duration -of csv=p=0 '" + path.string() + "'"));
    EXPECT_NEAR(dur, 1.25, 0.1);
}

TEST(GpuPath, FailsFastWithoutHardwareNamingTheCodec) {
    TempDir dir;
    for (const char* encoder : {"auto", "hevc", "av1"}) {
        settings::RecorderConfig cfg;
        cfg.encoder = encoder;
        auto stop = std::make_shared<std::atomic<bool>>(false);
        const auto t0 = std::chrono::steady_clock::now();
        GpuResult r = run_gpu_recording(stop, dir.path(), cfg);
        if (r) GTEST_SKIP() << "this machine has a hardware encoder";
        const auto& f = r.error();
        const std::string want = "backend: gpu recorder: init: no hardware " +
                                 std::string(codec_display_name(codec_for_setting(encoder))) + " encoder (";
        EXPECT_EQ(f.error.display().rfind(want, 0), 0u) << f.error.display();
        EXPECT_FALSE(f.after_frames);
        EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
    }
    EXPECT_TRUE(std::filesystem::is_empty(dir.path()));  // nothing was created
}

TEST(GpuPath, AutomaticFallbackRecordsWithCoversOnTheCpuPath) {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs an X server";
    TempDir dir;
    // Cover pictures come from the data folder's covers/.
    setenv("XDG_DATA_HOME", dir.path().c_str(), 1);
    unsetenv("APPDATA");
    const auto covers = dir.path() / "Korvalen" / "covers";
    std::filesystem::create_directories(covers);
    std::vector<std::uint8_t> pic = {0, 255, 0, 255, 0, 0, 255, 255};  // green | blue
    recorder::testing::write_bytes(covers / "gb.png", encode_png_rgba(pic.data(), 2, 1));

    const std::string title = "korvalen-gpu-fallback-" + std::to_string(getpid());
    korvalen::testing::FakeGameProcess game({"--title", title, "--size", "640x360", "--fps", "30"});
    ASSERT_TRUE(game.started()) << game.error();
    auto slot = [](float x, float y, float w, float h, settings::CoverFill f) {
        settings::CoverSlot s;
        s.id = "s";
        s.x_pct = x;
        s.y_pct = y;
        s.w_pct = w;
        s.h_pct = h;
        s.fill = std::move(f);
        return s;
    };
    settings::AppConfig app;
    app.recordings_dir = dir.path() / "rec";
    app.recorder.output_width = 640;
    app.recorder.output_height = 360;
    app.recorder.fps = 30;
    app.recorder.quality = "high";
    app.recorder.record_mode = settings::RecorderMode::Auto;
    app.recorder.encoder = "auto";
    // Colour bars occupy rows 45..269, eight bars of 80 px: white, yellow, cyan, green, magenta,
    // red, blue, black.
    app.recorder.cover_slots = {
        slot(0, 25, 12.5f, 25, settings::CoverFill::color(255, 0, 0)),                   // x 0..79, y 90..179
        slot(25, 25, 25, 25, settings::CoverFill::image((covers / "gb.png").string())),  // x 160..319
        slot(70, 25, 10, 25, settings::CoverFill::blur(30)),                             // red|blue edge at 480
    };
    RecorderOptions o;
    CpuPathOptions cpu;
    cpu.window_title = title;
    cpu.audio = false;
    o.runners = default_path_runners(cpu);
    o.load_settings = [&] { return app; };
    log::Capture cap;
    WgcRecorder rec(app.recordings_dir, app.recorder, o);
    ASSERT_TRUE(rec.start_recording(std::nullopt));
    std::this_thread::sleep_for(2s);
    auto out = rec.stop_recording();
    ASSERT_TRUE(out) << out.error().display();
    EXPECT_TRUE(
        cap.contains("record backend: cpu (auto fallback, reason: backend: gpu recorder: init: no hardware "
                     "H.264 encoder ("));
    EXPECT_EQ(out->tech.path, "cpu");

    // One decoded frame from the middle of the video.
    const std::string raw =
        run("ffmpeg -v error -ss 1 -i '" + out->path + "' -frames:v 1 -f rawvideo -pix_fmt rgb24 - 2>/dev/null");
    ASSERT_EQ(raw.size(), 640u * 360u * 3u);
    auto px = [&](int x, int y) {
        return reinterpret_cast<const std::uint8_t*>(&raw[(static_cast<std::size_t>(y) * 640 + x) * 3]);
    };
    auto near = [](const std::uint8_t* p, int r, int g, int b, int tol) {
        return std::abs(p[0] - r) <= tol && std::abs(p[1] - g) <= tol && std::abs(p[2] - b) <= tol;
    };
    EXPECT_TRUE(near(px(40, 135), 255, 0, 0, 40)) << "colour slot";
    EXPECT_TRUE(near(px(40, 60), 255, 255, 255, 40)) << "white bar above the colour slot";
    EXPECT_TRUE(near(px(200, 135), 0, 255, 0, 50)) << "image slot, left half";
    EXPECT_TRUE(near(px(280, 135), 0, 0, 255, 50)) << "image slot, right half";
    EXPECT_TRUE(near(px(200, 200), 0, 255, 255, 50)) << "cyan bar below the image slot";
    // Blur: the hard red|blue edge at x = 480 is smeared inside the slot, sharp below it.
    const auto* in = px(470, 135);
    EXPECT_GT(in[2], 40) << "blue bleeds into the red bar";
    EXPECT_GT(in[0], 60);
    const auto* below = px(470, 220);
    EXPECT_LT(below[2], 60) << "outside the slot the red bar stays red";
}

// The settings of the GPU recordings of the fake game: 640×360 at 30 fps, encoder chosen by the path.
settings::RecorderConfig stand_in_config() {
    settings::RecorderConfig cfg;
    cfg.output_width = 640;
    cfg.output_height = 360;
    cfg.fps = 30;
    cfg.quality = "medium";
    cfg.encoder = "auto";
    return cfg;
}

// The whole GPU pipeline (capture, mailbox, cadence, compose, encode, mux, audio) with libx264
// standing in for the hardware encoder this machine lacks.
TEST(GpuPath, WholePipelineWithASoftwareEncoderInPlaceOfTheHardware) {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs an X server";
    const bool pulse = std::getenv("PULSE_SERVER") || std::getenv("XDG_RUNTIME_DIR");
    TempDir dir;
    const std::string title = "korvalen-gpu-pipeline-" + std::to_string(getpid());
    std::vector<std::string> args{"--title", title, "--size", "640x360", "--fps", "30"};
    if (pulse) args.insert(args.end(), {"--tone", "1000:-6"});
    korvalen::testing::FakeGameProcess game(args);
    ASSERT_TRUE(game.started()) << game.error();
    if (pulse) {
        auto playing = [&] {
            for (const auto& p : audio::list_audio_processes())
                if (p.pid == static_cast<uint32_t>(game.pid())) return true;
            return false;
        };
        for (int i = 0; i < 100 && !playing(); ++i) std::this_thread::sleep_for(50ms);
    }
    settings::RecorderConfig cfg = stand_in_config();
    cfg.record_desktop = pulse;
    settings::CoverSlot s;
    s.id = "b";
    s.x_pct = 0;
    s.y_pct = 25;
    s.w_pct = 12.5f;
    s.h_pct = 25;
    s.fill = settings::CoverFill::blur(4);
    cfg.cover_slots = {s};
    GpuPathOptions opts;
    opts.window_title = title;
    opts.encoders = {HwEncoderCandidate{"libx264", "Software stand-in", false, false}};
    auto stop = std::make_shared<std::atomic<bool>>(false);
    log::Capture cap;
    std::thread stopper([stop] {
        std::this_thread::sleep_for(3s);
        stop->store(true);
    });
    GpuResult r = run_gpu_recording(stop, dir.path(), cfg, opts);
    stopper.join();
    ASSERT_TRUE(r) << r.error().error.display();
    const auto& out = r.value();
    EXPECT_EQ(out.tech.path, "gpu-blur-bgra");
    EXPECT_TRUE(out.tech.vfr);
    EXPECT_EQ(out.tech.width, 640u);
    EXPECT_EQ(out.tech.encoder, "libx264");
    EXPECT_TRUE(out.tech.first_frame_epoch_ms.has_value());
    EXPECT_TRUE(cap.contains("recording (gpu/gpu-blur-bgra) 640×360→640×360"));
    EXPECT_TRUE(cap.contains("cadence: "));
    const auto frames =
        nlohmann::json::parse(run("ffprobe -v error -select_streams v:0 -show_frames -show_entries "
                                  "frame=key_frame,pts -of json '" +
                                  out.path + "'"))["frames"];
    ASSERT_GE(frames.size(), 45u);  // about 3 s at 30 fps
    EXPECT_LE(frames.size(), 110u);
    EXPECT_EQ(frames[0]["key_frame"], 1);
    EXPECT_EQ(frames[0]["pts"], 0);
    for (std::size_t i = 1; i < frames.size(); ++i)
        EXPECT_GT(frames[i]["pts"].get<long long>(), frames[i - 1]["pts"].get<long long>());
    if (pulse) {
        const auto streams =
            run("ffprobe -v error -select_streams a:0 -show_entries stream=codec_name,sample_rate "
                "-of csv=p=0 '" +
                out.path + "'");
        EXPECT_EQ(streams, "aac,48000\n");
        const auto vol = run("ffmpeg -v info -i '" + out.path + "' -map 0:a -af volumedetect -f null - 2>&1");
        const auto pos = vol.find("max_volume: ");
        ASSERT_NE(pos, std::string::npos) << vol;
        EXPECT_GT(std::atof(vol.c_str() + pos + 12), -30.0) << "the tone did not reach the recording";
        // The encoder's first output came late (libx264's look-ahead): the sound of that time
        // waited for the file instead of overflowing the mixer's channel.
        EXPECT_FALSE(cap.contains("audio mix backlog full"));
        const double a = std::stod(
            run("ffprobe -v error -select_streams a:0 -show_entries stream=duration -of csv=p=0 '" + out.path + "'"));
        const double v = std::stod(
            run("ffprobe -v error -select_streams v:0 -show_entries stream=duration -of csv=p=0 '" + out.path + "'"));
        EXPECT_NEAR(a, v, 0.4);
    }
}

// A GPU recording whose file fills up after frames were written: the end of the file cannot be
// written, yet what reached the disk plays, so the recording keeps it and hands it back as its
// partial file (no fallback to the CPU path, which would start a new, empty file).
TEST(GpuPath, AFailureAfterFramesKeepsThePlayableFileWritten) {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs an X server";
    test_util::FullFolder full(4 * 1024 * 1024);
    if (!full.ready()) GTEST_SKIP() << full.error();
    const std::string title = "korvalen-gpu-partial-" + std::to_string(getpid());
    korvalen::testing::FakeGameProcess game({"--title", title, "--size", "640x360", "--fps", "30"});
    ASSERT_TRUE(game.started()) << game.error();
    const settings::RecorderConfig cfg = stand_in_config();
    GpuPathOptions opts;
    opts.window_title = title;
    opts.encoders = {HwEncoderCandidate{"libx264", "Software stand-in", false, false}};
    std::mutex mu;
    std::optional<std::filesystem::path> video_path;
    opts.on_video_path = [&](const std::filesystem::path& p) {
        std::lock_guard lk(mu);
        video_path = p;
    };
    auto video_now = [&] {
        std::lock_guard lk(mu);
        return video_path;
    };
    auto stop = std::make_shared<std::atomic<bool>>(false);
    // Once the file holds a whole fragment (frames a reader can decode) the disk fills up; then
    // the recording is stopped, and the end of the file no longer fits. The size alone does not
    // say it: under load the first fragment is large and may still be half written.
    std::thread stopper([&] {
        for (int i = 0; i < 600; ++i) {
            if (auto v = video_now()) {
                const std::string n =
                    run("ffprobe -v error -count_frames -select_streams v:0 -show_entries stream=nb_read_frames "
                        "-of csv=p=0 '" +
                        v->string() + "' 2>/dev/null");
                if (std::atoi(n.c_str()) > 0) break;
            }
            std::this_thread::sleep_for(50ms);
        }
        full.fill_up();
        stop->store(true);
    });
    GpuResult r = run_gpu_recording(stop, full.path(), cfg, opts);
    stopper.join();
    ASSERT_FALSE(r) << "the full disk went unnoticed";
    const auto& f = r.error();
    EXPECT_NE(f.error.display().find("No space left on device"), std::string::npos) << f.error.display();
    EXPECT_TRUE(f.after_frames);
    ASSERT_TRUE(f.partial) << f.error.display();
    const auto video = video_now();
    ASSERT_TRUE(video);
    EXPECT_EQ(f.partial->path, video->string());
    EXPECT_EQ(f.partial->tech.encoder, "libx264");
    ASSERT_TRUE(std::filesystem::exists(*video));
    const auto frames = nlohmann::json::parse(
        run("ffprobe -v error -select_streams v:0 -show_frames -show_entries frame=pts -of json '" + video->string() +
            "'"),
        nullptr, false);
    ASSERT_TRUE(frames.is_object() && frames.contains("frames"));
    EXPECT_GT(frames["frames"].size(), 0u) << "the fragments written before the disk filled play";
}

// The disk fills up while nobody stops the recording: the path notices its file refusing data,
// ends the recording by itself at once (as the CPU path does) and says so, keeping what was
// written; the recorder then reports it as a failure rather than a finished recording.
TEST(GpuPath, AFileThatRefusesDataEndsTheRecordingAtOnce) {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs an X server";
    test_util::FullFolder full(4 * 1024 * 1024);
    if (!full.ready()) GTEST_SKIP() << full.error();
    const std::string title = "korvalen-gpu-refused-" + std::to_string(getpid());
    korvalen::testing::FakeGameProcess game({"--title", title, "--size", "640x360", "--fps", "30"});
    ASSERT_TRUE(game.started()) << game.error();
    GpuPathOptions opts;
    opts.window_title = title;
    opts.encoders = {HwEncoderCandidate{"libx264", "Software stand-in", false, false}};
    std::mutex mu;
    std::condition_variable cv;
    std::optional<std::filesystem::path> video_path;
    bool ended = false;
    opts.on_video_path = [&](const std::filesystem::path& p) {
        std::lock_guard lk(mu);
        video_path = p;
    };
    auto stop = std::make_shared<std::atomic<bool>>(false);
    bool had_to_stop = false;
    std::thread filler([&] {
        for (int i = 0; i < 600; ++i) {
            std::error_code ec;
            std::optional<std::filesystem::path> v;
            {
                std::lock_guard lk(mu);
                v = video_path;
            }
            if (v && std::filesystem::file_size(*v, ec) > 8192 && !ec) break;
            std::this_thread::sleep_for(50ms);
        }
        full.fill_up();
        // Only a safety net: the recording is expected to end by itself long before.
        std::unique_lock lk(mu);
        if (!cv.wait_for(lk, 60s, [&] { return ended; })) {
            had_to_stop = true;
            stop->store(true);
        }
    });
    GpuResult r = run_gpu_recording(stop, full.path(), stand_in_config(), opts);
    {
        std::lock_guard lk(mu);
        ended = true;
    }
    cv.notify_all();
    filler.join();
    EXPECT_FALSE(had_to_stop) << "the recording ran on into a file that takes nothing";
    ASSERT_FALSE(r);
    const auto& f = r.error();
    EXPECT_TRUE(f.file_refused);
    EXPECT_TRUE(f.after_frames);
    EXPECT_NE(f.error.display().find("No space left on device"), std::string::npos) << f.error.display();
    ASSERT_TRUE(f.partial);
    EXPECT_TRUE(std::filesystem::exists(f.partial->path));
}

}  // namespace
}  // namespace korvalen::recorder
