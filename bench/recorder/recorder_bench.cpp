// Cost of recording the game window at 1080p60 on the CPU path, side by side with FFmpeg's own
// X11 grabber and libx264 at the same preset, size, rate and bit rate.
//
//   build/bench/recorder/recorder_bench [--benchmark_filter=...]   (env RECORDER_BENCH_SECONDS=10)
//
// Each benchmark records the fakegame window (1920×1080, redrawn at 60 fps) for a fixed wall
// time and reports:
//   cpu_s_per_s   processor seconds (user + system) spent per recorded second
//   frames        video frames in the written file
//   dropped       frames refused because the encoder fell behind (ours: the writer queue cap;
//                 FFmpeg: its "drop=" count plus duplicates it had to insert)
// Without DISPLAY it starts its own Xvfb (1920×1080, Composite). The game and X server processes
// are not counted for either contender.
#include "recorder/mux.hpp"
#include "recorder/record_cpu.hpp"

#include "fixtures/fakegame/fakegame_process.hpp"
#include "util/log.hpp"

#include <benchmark/benchmark.h>
#include <xcb/xcb.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <filesystem>
#include <regex>
#include <sstream>
#include <string>
#include <thread>

namespace {

using namespace std::chrono_literals;

double seconds_to_record() {
    const char* s = std::getenv("RECORDER_BENCH_SECONDS");
    double v = s ? std::atof(s) : 10.0;
    return v > 0 ? v : 10.0;
}

double rusage_seconds(const rusage& r) {
    return r.ru_utime.tv_sec + r.ru_utime.tv_usec / 1e6 + r.ru_stime.tv_sec + r.ru_stime.tv_usec / 1e6;
}

std::string run_out(const std::string& cmd) {
    std::string out;
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
    return out;
}

long count_frames(const std::string& path) {
    auto out = run_out("ffprobe -v error -count_frames -select_streams v:0 -show_entries stream=nb_read_frames "
                       "-of csv=p=0 '" + path + "' 2>/dev/null");
    return std::atol(out.c_str());
}

// An Xvfb of our own when the caller has no X server.
struct OwnXServer {
    pid_t pid = -1;
    OwnXServer() {
        if (const char* d = std::getenv("DISPLAY"); d && *d) return;
        int fds[2];
        if (pipe(fds) != 0) return;
        pid = fork();
        if (pid == 0) {
            close(fds[0]);
            std::string fd = std::to_string(fds[1]);
            execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1920x1080x24", "+extension",
                   "Composite", "-nolisten", "tcp", "-noreset", static_cast<char*>(nullptr));
            _exit(127);
        }
        close(fds[1]);
        char buf[32] = {};
        ssize_t n = read(fds[0], buf, sizeof buf - 1);
        close(fds[0]);
        if (n <= 0) return;
        setenv("DISPLAY", (":" + std::string(buf, static_cast<size_t>(n - (buf[n - 1] == '\n')))).c_str(), 1);
        // Keep one connection open: the server stays up (and ready) between the runs.
        for (int i = 0; i < 100; ++i) {
            keep = xcb_connect(nullptr, nullptr);
            if (!xcb_connection_has_error(keep)) break;
            xcb_disconnect(keep);
            keep = nullptr;
            std::this_thread::sleep_for(50ms);
        }
    }
    xcb_connection_t* keep = nullptr;
    ~OwnXServer() {
        if (keep) xcb_disconnect(keep);
        if (pid > 0) {
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
        }
    }
};

OwnXServer& x_server() {
    static OwnXServer x;
    return x;
}

constexpr std::uint32_t kBitrate = 16'000'000;  // quality "high"
const char* kPreset = "veryfast";

void BM_KorvalenCpuPath(benchmark::State& state) {
    x_server();
    const double secs = seconds_to_record();
    korvalen::testing::FakeGameProcess game({"--title", "Bench World of Warcraft", "--size", "1920x1080", "--fps", "60"});
    if (!game.started()) {
        state.SkipWithError(game.error().c_str());
        return;
    }
    auto dir = std::filesystem::temp_directory_path() / ("korvalen-bench-" + std::to_string(getpid()));
    for (auto _ : state) {
        korvalen::settings::RecorderConfig cfg;
        cfg.output_width = 1920;
        cfg.output_height = 1080;
        cfg.fps = 60;
        cfg.quality = "high";
        cfg.metrics_logging = std::getenv("RECORDER_BENCH_METRICS") != nullptr;
        korvalen::recorder::CpuPathOptions opt;
        opt.window_title = "Bench World of Warcraft";
        opt.audio = false;
        opt.x264_preset = kPreset;
        auto stop = std::make_shared<std::atomic<bool>>(false);
        korvalen::log::Capture cap;
        rusage r0{}, r1{};
        getrusage(RUSAGE_SELF, &r0);
        auto t0 = std::chrono::steady_clock::now();
        std::thread stopper([&] {
            std::this_thread::sleep_for(std::chrono::duration<double>(secs));
            stop->store(true);
        });
        auto out = korvalen::recorder::run_cpu_recording(stop, dir, cfg, opt);
        stopper.join();
        auto wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        getrusage(RUSAGE_SELF, &r1);
        state.SetIterationTime(wall);
        if (!out) {
            state.SkipWithError(out.error().display().c_str());
            break;
        }
        long dropped = 0;
        std::smatch m;
        static const std::regex re("dropped (\\d+)");
        for (auto& l : cap.lines())
            if (std::regex_search(l, m, re)) dropped = std::atol(m[1].str().c_str());
        state.counters["cpu_s_per_s"] = (rusage_seconds(r1) - rusage_seconds(r0)) / secs;
        state.counters["frames"] = static_cast<double>(count_frames(out->path));
        state.counters["dropped"] = static_cast<double>(dropped);
        state.counters["seconds"] = secs;
    }
    std::filesystem::remove_all(dir);
}

void BM_FfmpegX11grab(benchmark::State& state) {
    x_server();
    const double secs = seconds_to_record();
    korvalen::testing::FakeGameProcess game({"--title", "Bench World of Warcraft", "--size", "1920x1080", "--fps", "60"});
    if (!game.started()) {
        state.SkipWithError(game.error().c_str());
        return;
    }
    auto dir = std::filesystem::temp_directory_path() / ("korvalen-bench-ff-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    const std::string out = (dir / "ffmpeg.mp4").string();
    const std::string log = (dir / "ffmpeg.log").string();
    const std::string display = std::string(std::getenv("DISPLAY")) + "+0,0";
    const std::string rate = std::to_string(kBitrate);
    for (auto _ : state) {
        std::vector<std::string> args = {"ffmpeg", "-nostdin", "-y", "-loglevel", "info", "-f", "x11grab",
                                         "-framerate", "60", "-video_size", "1920x1080", "-draw_mouse", "0",
                                         "-i", display, "-t", std::to_string(secs), "-c:v", "libx264",
                                         "-preset", kPreset, "-b:v", rate, "-maxrate", rate, "-bufsize", rate,
                                         "-bf", "0", "-g", "120", "-pix_fmt", "yuv420p", out};
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 2, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        pid_t pid;
        auto t0 = std::chrono::steady_clock::now();
        int rc = posix_spawnp(&pid, "ffmpeg", &fa, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&fa);
        if (rc != 0) {
            state.SkipWithError("cannot run ffmpeg");
            break;
        }
        int status = 0;
        rusage ru{};
        wait4(pid, &status, 0, &ru);
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
        std::ifstream f(log);
        std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
        long dropped = 0, dup = 0;
        std::smatch m;
        static const std::regex drop_re("drop=\\s*(\\d+)"), dup_re("dup=\\s*(\\d+)");
        for (auto it = std::sregex_iterator(text.begin(), text.end(), drop_re); it != std::sregex_iterator(); ++it)
            dropped = std::atol((*it)[1].str().c_str());
        for (auto it = std::sregex_iterator(text.begin(), text.end(), dup_re); it != std::sregex_iterator(); ++it)
            dup = std::atol((*it)[1].str().c_str());
        state.counters["cpu_s_per_s"] = rusage_seconds(ru) / secs;
        state.counters["frames"] = static_cast<double>(count_frames(out));
        state.counters["dropped"] = static_cast<double>(dropped + dup);
        state.counters["seconds"] = secs;
    }
    std::filesystem::remove_all(dir);
}

}  // namespace

BENCHMARK(BM_KorvalenCpuPath)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_FfmpegX11grab)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);



// The writer's share of one 1080p frame: colour conversion plus handing it to libx264.
static void BM_WriterFrame1080p(benchmark::State& state) {
    auto dir = std::filesystem::temp_directory_path() / ("korvalen-bench-w-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    korvalen::recorder::Mp4WriterOptions o;
    o.path = dir / "w.mp4";
    o.width = 1920;
    o.height = 1080;
    o.fps = 60;
    o.bitrate = kBitrate;
    o.preset = kPreset;
    auto c = korvalen::recorder::Mp4Writer::create(o);
    if (!c.writer) {
        state.SkipWithError(c.error.c_str());
        return;
    }
    std::vector<std::uint8_t> px(1920u * 1080u * 4u);
    std::int64_t t = 0;
    for (auto _ : state) {
        for (std::size_t i = 0; i < px.size(); i += 4096) px[i] = static_cast<std::uint8_t>(t + i);
        auto e = c.writer->write_video(px.data(), 1920, 1080, t, 166'666);
        t += 166'666;
        benchmark::DoNotOptimize(e);
    }
    (void)c.writer->finalize();
    std::filesystem::remove_all(dir);
}
BENCHMARK(BM_WriterFrame1080p)->Unit(benchmark::kMillisecond)->Iterations(60);
BENCHMARK(BM_WriterFrame1080p)->Unit(benchmark::kMillisecond)->Iterations(600);
BENCHMARK_MAIN();
