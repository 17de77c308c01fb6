// How long the orchestrator takes from receiving a live ENCOUNTER_START to calling the recorder's
// start, with a real library and a clock sync that answers only after 300 ms (it must not be in
// the way). The recorder here only notes the time; the whole road to the first frame, with the
// real recorder and tailer, is measured by the replay test (orchestrator_tests.Replay.*), which
// logs it as "[ metric ] start latency".
//
//   build/bench/orchestrator/orchestrator_bench
#include "autorecord/orchestrator/orchestrator.hpp"

#include "library/db/library_db.hpp"
#include "recorder/wgc.hpp"

#include <benchmark/benchmark.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <random>
#include <thread>

using namespace korvalen;
namespace fs = std::filesystem;

namespace {

class NoteRecorder final : public recorder::Recorder {
public:
    core::BackendResult<void> start_recording(std::optional<std::string>) override {
        std::lock_guard lk(mu_);
        started_at_ = std::chrono::steady_clock::now();
        recording_ = true;
        cv_.notify_all();
        return {};
    }
    core::BackendResult<recorder::RecordingOutcome> stop_recording() override {
        std::lock_guard lk(mu_);
        recording_ = false;
        cv_.notify_all();
        return core::BackendError::backend("no file");
    }
    bool is_recording() override {
        std::lock_guard lk(mu_);
        return recording_;
    }
    core::BackendResult<void> start_preview() override { return {}; }
    void stop_preview() override {}
    void update_preview_cover_slots(std::vector<settings::CoverSlot>) override {}

    std::chrono::steady_clock::time_point wait_state(bool recording) {
        std::unique_lock lk(mu_);
        cv_.wait(lk, [&] { return recording_ == recording; });
        return started_at_;
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    bool recording_ = false;
    std::chrono::steady_clock::time_point started_at_;
};

void BM_LiveStartToRecorderStart(benchmark::State& state) {
    const fs::path dir = fs::temp_directory_path() / ("korvalen-orch-bench-" + std::to_string(std::random_device{}()));
    fs::create_directories(dir);
    auto opened = library::open_library_db(dir / "library.db");
    if (!opened.ok()) {
        state.SkipWithError("library");
        return;
    }
    auto rec = std::make_shared<NoteRecorder>();
    auto channel = std::make_shared<combatlog::LogEventChannel>(128);
    autorecord::OrchestratorContext ctx;
    ctx.channel = channel;
    ctx.data_dir = dir;
    ctx.recordings_dir = dir / "rec";
    ctx.db = std::make_shared<library::SharedLibrary>(std::move(*opened));
    ctx.recorder = rec;
    ctx.active_recording = std::make_shared<state::RecordingSlot>();
    ctx.game_running = [] { return true; };
    ctx.fetch_clock_offset = [] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        return std::optional<std::int64_t>(0);
    };
    ctx.make_thumbnail = [](const std::string&, std::optional<std::int64_t>, std::optional<std::uint64_t>) {};
    autorecord::AutoRecordingTask task(ctx);
    task.start();

    for (auto _ : state) {
        const std::uint64_t tod = autorecord::local_time_of_day_ms();
        const auto sent = std::chrono::steady_clock::now();
        channel->send({tod, combatlog::EncounterStart{3135, "Dimensius", 14, 20}});
        const auto started = rec->wait_state(true);
        state.SetIterationTime(std::chrono::duration<double>(started - sent).count());
        // A reset: the pull ends at once and is discarded (not measured).
        channel->send({tod + 1000, combatlog::EncounterEnd{3135, false}});
        rec->wait_state(false);
    }
    task.stop();
    std::error_code ec;
    fs::remove_all(dir, ec);
}
BENCHMARK(BM_LiveStartToRecorderStart)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace

BENCHMARK_MAIN();
