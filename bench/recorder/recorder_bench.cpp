// Cost of recording the game window at 1080p60 on the CPU path, side by side with FFmpeg's own
// X11 grabber and libx264 at the same preset, size, rate and bit rate.
//
//   build/bench/recorder/recorder_bench [--benchmark_filter=...]
//       RECORDER_BENCH_SECONDS=10   wall time of each recording (1800: the half-hour long mode)
//       RECORDER_BENCH_RUNS=3       runs of each contender, interleaved (ours, FFmpeg, ours, …)
//       RECORDER_BENCH_METRICS=1    our recorder's own per-second metrics in the log
//
// Each run records the fakegame window (1920×1080, redrawn at 60 fps) and reports:
//   cpu_s_per_s   processor seconds (user + system) spent per recorded second (the duration of
//                 the written file, read back with ffprobe)
//   frames        video frames in the written file
//   dropped       frames refused because the encoder fell behind (ours: the 8-frame queue cap;
//                 FFmpeg: its "drop=" count plus the duplicates it had to insert)
//   peak_rss_mb   peak resident memory of the recording process during the run. Ours: this
//                 process, its peak mark reset before the run (/proc/self/clear_refs) and read
//                 after it (VmHWM); FFmpeg: its own process (ru_maxrss from wait4).
//   rss_1min_mb, rss_end_mb   resident memory after the first minute and at the end (runs of at
//                 least a minute; sampled every 10 s, the whole series is printed)
//   wall_s, file_s   the run's wall time and the written file's duration
//   off_clock     frames whose picture strays from their time stamp by more than 0.3 s: the game
//                 draws its frame counter into every picture (counter / 60 = seconds since it
//                 started), so counter time minus presentation time, both taken from the first
//                 frame, is how far a frame sits off the game's clock; max_off_ms is the largest
//                 such distance. A dropped frame leaves a gap and moves nothing; a frame stamped
//                 late or early shows up here.
// After the runs a summary gives the medians, our share of FFmpeg's cost and memory, and the
// machine's load average before and after (other work on the machine slows both contenders).
// Without DISPLAY it starts its own Xvfb (1920×1080, Composite). The game and X server processes
// are not counted for either contender.
#include "recorder/mux.hpp"
#include "recorder/record_cpu.hpp"

#include "fixtures/fakegame/fakegame_process.hpp"
#include "util/log.hpp"

#include <benchmark/benchmark.h>
#include <xcb/xcb.h>

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

double env_number(const char* name, double fallback) {
    const char* s = std::getenv(name);
    double v = s ? std::atof(s) : fallback;
    return v > 0 ? v : fallback;
}
double seconds_to_record() { return env_number("RECORDER_BENCH_SECONDS", 10.0); }
int runs() { return static_cast<int>(env_number("RECORDER_BENCH_RUNS", 3.0)); }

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
    auto out = run_out(
        "ffprobe -v error -count_frames -select_streams v:0 -show_entries stream=nb_read_frames "
        "-of csv=p=0 '" +
        path + "' 2>/dev/null");
    return std::atol(out.c_str());
}

double file_duration(const std::string& path) {
    auto out = run_out("ffprobe -v error -show_entries format=duration -of csv=p=0 '" + path + "' 2>/dev/null");
    return std::atof(out.c_str());
}

// How far the frames of a recording of the fakegame window sit off the game's clock: the
// counter in the top eighth of each picture (16 blocks, most significant first) against the
// frame's presentation time. Streams the decoded pictures, so a half-hour file costs no memory.
struct ClockCheck {
    long frames = 0, off = 0;  // off: frames more than 0.3 s away
    double max_off_s = 0;
};
ClockCheck check_game_clock(const std::string& path, double game_fps) {
    ClockCheck r;
    std::vector<double> times;
    {
        std::istringstream in(
            run_out("ffprobe -v error -select_streams v:0 -show_entries frame=pts_time -of csv=p=0 '" + path +
                    "' 2>/dev/null"));
        std::string line;
        while (std::getline(in, line))
            if (!line.empty() && line != "N/A") times.push_back(std::atof(line.c_str()));
    }
    constexpr int W = 256, H = 144;
    FILE* p = popen(("ffmpeg -v error -i '" + path +
                     "' -map 0:v:0 -vsync passthrough -vf scale=256:144 -f rawvideo -pix_fmt gray - 2>/dev/null")
                        .c_str(),
                    "r");
    if (!p) return r;
    std::vector<unsigned char> pic(W * H);
    double c0 = 0, t0 = 0;
    while (fread(pic.data(), 1, pic.size(), p) == pic.size()) {
        std::uint32_t v = 0;
        for (int i = 0; i < 16; ++i) v = (v << 1) | (pic[(H / 16) * W + (2 * i + 1) * W / 32] > 128 ? 1u : 0u);
        if (static_cast<std::size_t>(r.frames) >= times.size()) break;
        const double t = times[static_cast<std::size_t>(r.frames)];
        if (r.frames == 0) {
            c0 = v;
            t0 = t;
        }
        // The counter has 16 bits and wraps after 65536 frames (18 minutes at 60 fps): the
        // distance is taken to the nearest lap.
        const double lap = 65536.0 / game_fps;
        double off = (v - c0) / game_fps - (t - t0);
        off -= lap * std::round(off / lap);
        off = std::abs(off);
        r.max_off_s = std::max(r.max_off_s, off);
        if (off > 0.3) ++r.off;
        ++r.frames;
    }
    pclose(p);
    return r;
}

std::string load_average() {
    std::ifstream f("/proc/loadavg");
    std::string a, b, c;
    f >> a >> b >> c;
    return a + " " + b + " " + c;
}

// A "Vm…:  123 kB" line of /proc/<pid>/status, in MB; 0 when missing (the process is gone).
double status_mb(const std::string& status_path, const std::string& key) {
    std::ifstream f(status_path);
    std::string line;
    while (std::getline(f, line))
        if (line.rfind(key + ":", 0) == 0) return std::atof(line.c_str() + key.size() + 1) / 1024.0;
    return 0;
}

// Resets this process's peak resident mark (VmHWM), so the next reading is the peak of what
// follows. False where the kernel does not offer it.
bool reset_peak_rss() {
    std::ofstream f("/proc/self/clear_refs");
    f << "5";
    f.flush();
    return static_cast<bool>(f);
}

// Reads the resident memory of a process every 10 s on its own thread until stopped.
class RssSampler {
public:
    explicit RssSampler(std::string status_path) : path_(std::move(status_path)) {
        thread_ = std::thread([this] {
            std::unique_lock lk(mu_);
            while (!cv_.wait_for(lk, 10s, [this] { return stop_; })) {
                double mb = status_mb(path_, "VmRSS");
                if (mb > 0) samples_.push_back(mb);
            }
        });
        pthread_setname_np(thread_.native_handle(), "rss-sampler");
    }
    ~RssSampler() { stop(); }
    void stop() {
        {
            std::lock_guard lk(mu_);
            stop_ = true;
        }
        cv_.notify_all();
        if (thread_.joinable()) thread_.join();
    }
    // Taken after stop().
    const std::vector<double>& samples() const { return samples_; }

private:
    std::string path_;
    std::mutex mu_;
    std::condition_variable cv_;
    bool stop_ = false;
    std::vector<double> samples_;
    std::thread thread_;
};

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
            execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1920x1080x24", "+extension", "Composite",
                   "-nolisten", "tcp", "-noreset", static_cast<char*>(nullptr));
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

struct RunResult {
    double cpu_s_per_s = 0, peak_rss_mb = 0, wall_s = 0, file_s = 0;
    long frames = 0, dropped = 0;
    long off_clock = 0;
    double max_off_ms = 0;
    std::vector<double> rss;  // every 10 s
};
std::vector<RunResult> g_ours, g_ffmpeg;

void report(benchmark::State& state, const RunResult& r, const char* who) {
    state.counters["cpu_s_per_s"] = r.cpu_s_per_s;
    state.counters["frames"] = static_cast<double>(r.frames);
    state.counters["dropped"] = static_cast<double>(r.dropped);
    state.counters["peak_rss_mb"] = r.peak_rss_mb;
    state.counters["wall_s"] = r.wall_s;
    state.counters["file_s"] = r.file_s;
    state.counters["off_clock"] = static_cast<double>(r.off_clock);
    state.counters["max_off_ms"] = r.max_off_ms;
    if (r.rss.size() >= 6) {
        state.counters["rss_1min_mb"] = r.rss[5];
        state.counters["rss_end_mb"] = r.rss.back();
    }
    if (r.rss.size() >= 2) {
        std::ostringstream s;
        s << who << " resident MB every 10 s:";
        for (double v : r.rss) s << ' ' << static_cast<long>(v + 0.5);
        std::fprintf(stderr, "%s\n", s.str().c_str());
    }
}

void BM_KorvalenCpuPath(benchmark::State& state) {
    x_server();
    const double secs = seconds_to_record();
    korvalen::test::FakeGameProcess game({"--title", "Bench World of Warcraft", "--size", "1920x1080", "--fps", "60"});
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
        const bool peak_reset = reset_peak_rss();
        const double rss_before = status_mb("/proc/self/status", "VmRSS");
        rusage r0{}, r1{};
        getrusage(RUSAGE_SELF, &r0);
        auto t0 = std::chrono::steady_clock::now();
        RssSampler sampler("/proc/self/status");
        std::mutex stop_mu;
        std::condition_variable stop_cv;
        bool done = false;
        std::thread stopper([&] {
            std::unique_lock lk(stop_mu);
            stop_cv.wait_for(lk, std::chrono::duration<double>(secs), [&] { return done; });
            stop->store(true);
        });
        auto out = korvalen::recorder::run_cpu_recording(stop, dir, cfg, opt);
        {
            std::lock_guard lk(stop_mu);
            done = true;  // a recording that ended early must not keep the stopper waiting
        }
        stop_cv.notify_all();
        stopper.join();
        sampler.stop();
        auto wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        getrusage(RUSAGE_SELF, &r1);
        state.SetIterationTime(wall);
        if (!out) {
            state.SkipWithError(out.error().display().c_str());
            break;
        }
        RunResult r;
        std::smatch m;
        static const std::regex re("dropped (\\d+)");
        for (auto& l : cap.lines())
            if (std::regex_search(l, m, re)) r.dropped = std::atol(m[1].str().c_str());
        r.wall_s = wall;
        r.file_s = file_duration(out->path);
        r.cpu_s_per_s = (rusage_seconds(r1) - rusage_seconds(r0)) / (r.file_s > 0 ? r.file_s : secs);
        r.frames = count_frames(out->path);
        const ClockCheck clock = check_game_clock(out->path, 60);
        r.off_clock = clock.off;
        r.max_off_ms = clock.max_off_s * 1000;
        // Without the reset the mark would hold earlier runs' peaks too: report the growth then.
        r.peak_rss_mb =
            peak_reset ? status_mb("/proc/self/status", "VmHWM") : status_mb("/proc/self/status", "VmHWM") - rss_before;
        r.rss = sampler.samples();
        report(state, r, "ours");
        g_ours.push_back(std::move(r));
        std::filesystem::remove_all(dir);
    }
    std::filesystem::remove_all(dir);
}

void BM_FfmpegX11grab(benchmark::State& state) {
    x_server();
    const double secs = seconds_to_record();
    korvalen::test::FakeGameProcess game({"--title", "Bench World of Warcraft", "--size", "1920x1080", "--fps", "60"});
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
        // clang-format off
        std::vector<std::string> args = {"ffmpeg", "-nostdin", "-y", "-loglevel", "info", "-f", "x11grab",
                                         "-framerate", "60", "-video_size", "1920x1080", "-draw_mouse", "0",
                                         "-i", display, "-t", std::to_string(secs), "-c:v", "libx264",
                                         "-preset", kPreset, "-b:v", rate, "-maxrate", rate, "-bufsize", rate,
                                         "-bf", "0", "-g", "120", "-pix_fmt", "yuv420p", out};
        // clang-format on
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
        RssSampler sampler("/proc/" + std::to_string(pid) + "/status");
        int status = 0;
        rusage ru{};
        wait4(pid, &status, 0, &ru);
        sampler.stop();
        const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        state.SetIterationTime(wall);
        std::ifstream f(log);
        std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
        long dropped = 0, dup = 0;
        std::smatch m;
        static const std::regex drop_re("drop=\\s*(\\d+)"), dup_re("dup=\\s*(\\d+)");
        for (auto it = std::sregex_iterator(text.begin(), text.end(), drop_re); it != std::sregex_iterator(); ++it)
            dropped = std::atol((*it)[1].str().c_str());
        for (auto it = std::sregex_iterator(text.begin(), text.end(), dup_re); it != std::sregex_iterator(); ++it)
            dup = std::atol((*it)[1].str().c_str());
        RunResult r;
        r.wall_s = wall;
        r.file_s = file_duration(out);
        r.cpu_s_per_s = rusage_seconds(ru) / (r.file_s > 0 ? r.file_s : secs);
        r.frames = count_frames(out);
        const ClockCheck clock = check_game_clock(out, 60);
        r.off_clock = clock.off;
        r.max_off_ms = clock.max_off_s * 1000;
        r.dropped = dropped + dup;
        r.peak_rss_mb = ru.ru_maxrss / 1024.0;  // kB on Linux
        r.rss = sampler.samples();
        report(state, r, "ffmpeg");
        g_ffmpeg.push_back(std::move(r));
    }
    std::filesystem::remove_all(dir);
}

double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

std::vector<double> field(const std::vector<RunResult>& runs, double RunResult::*f) {
    std::vector<double> out;
    for (const auto& r : runs) out.push_back(r.*f);
    return out;
}

std::string fmt_off(const RunResult& r) {
    char b[64];
    std::snprintf(b, sizeof b, " %ld (%.0f ms)", r.off_clock, r.max_off_ms);
    return b;
}

void print_summary(const std::string& load_before) {
    if (g_ours.empty() || g_ffmpeg.empty()) return;
    const double cpu_o = median(field(g_ours, &RunResult::cpu_s_per_s));
    const double cpu_f = median(field(g_ffmpeg, &RunResult::cpu_s_per_s));
    const double rss_o = median(field(g_ours, &RunResult::peak_rss_mb));
    const double rss_f = median(field(g_ffmpeg, &RunResult::peak_rss_mb));
    long max_drop = 0;
    std::string drops;
    for (const auto& r : g_ours) {
        max_drop = std::max(max_drop, r.dropped);
        drops += (drops.empty() ? "" : ",") + std::to_string(r.dropped);
    }
    std::printf("\nsummary (%zu run(s) each, %.0f s, load average before: %s, after: %s, %u cores)\n", g_ours.size(),
                seconds_to_record(), load_before.c_str(), load_average().c_str(), std::thread::hardware_concurrency());
    std::printf("  cpu_s_per_s median: ours %.3f, ffmpeg %.3f -> ratio %.2f (target <= 0.75) %s\n", cpu_o, cpu_f,
                cpu_o / cpu_f, cpu_o <= 0.75 * cpu_f ? "met" : "MISSED");
    std::printf("  dropped frames, ours per run: %s (target 0 in each) %s\n", drops.c_str(),
                max_drop == 0 ? "met" : "MISSED");
    std::string off;
    for (const auto& [who, runs] : {std::pair{"ours", &g_ours}, std::pair{"ffmpeg", &g_ffmpeg}}) {
        off += std::string(off.empty() ? "" : "; ") + who + ":";
        for (const auto& r : *runs) off += fmt_off(r);
    }
    std::printf("  frames off the game's clock by > 0.3 s (largest distance) per run: %s\n", off.c_str());
    std::printf("  peak_rss_mb median: ours %.0f, ffmpeg %.0f -> ratio %.2f (target <= 0.5) %s\n", rss_o, rss_f,
                rss_o / rss_f, rss_o <= 0.5 * rss_f ? "met" : "MISSED");
    for (const auto& [who, runs] : {std::pair{"ours", &g_ours}, std::pair{"ffmpeg", &g_ffmpeg}})
        for (const auto& r : *runs)
            if (r.rss.size() >= 6)
                std::printf(
                    "  %s: resident %.0f MB after 1 min, %.0f MB at the end (%+.1f %%); file %.2f s of "
                    "%.2f s wall\n",
                    who, r.rss[5], r.rss.back(), 100.0 * (r.rss.back() - r.rss[5]) / r.rss[5], r.file_s, r.wall_s);
}

}  // namespace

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

int main(int argc, char** argv) {
    // The contenders take turns, so a change in the machine's load hits both alike.
    for (int i = 1; i <= runs(); ++i) {
        benchmark::RegisterBenchmark(("BM_KorvalenCpuPath/run:" + std::to_string(i)).c_str(), BM_KorvalenCpuPath)
            ->Iterations(1)
            ->UseManualTime()
            ->Unit(benchmark::kSecond);
        benchmark::RegisterBenchmark(("BM_FfmpegX11grab/run:" + std::to_string(i)).c_str(), BM_FfmpegX11grab)
            ->Iterations(1)
            ->UseManualTime()
            ->Unit(benchmark::kSecond);
    }
    benchmark::RegisterBenchmark("BM_WriterFrame1080p", BM_WriterFrame1080p)
        ->Unit(benchmark::kMillisecond)
        ->Iterations(60);
    benchmark::RegisterBenchmark("BM_WriterFrame1080p", BM_WriterFrame1080p)
        ->Unit(benchmark::kMillisecond)
        ->Iterations(600);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    const std::string load_before = load_average();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    print_summary(load_before);
    return 0;
}
