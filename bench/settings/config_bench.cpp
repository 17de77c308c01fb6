// config.toml is loaded at every use (heartbeat ticks, each recording start, every command that
// reads a setting), so load and save should stay far below a millisecond.
#include "settings/settings.hpp"
#include "settings/user_settings.hpp"

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>

using namespace korvalen::settings;

namespace {

struct Folder {
    Folder() {
        // The final 1 overwrites a value already in the environment. The constructor sets it
        // before the benchmark's first save or load, so both run under the same choice.
        setenv("KORVALEN_SECRET_STORE", "file", 1);
        // The process id keeps two simultaneous runs from sharing a folder, which the first to
        // finish would delete.
        path = std::filesystem::temp_directory_path() / ("korvalen-settings-bench-" + std::to_string(::getpid()));
        std::filesystem::create_directories(path);
    }
    ~Folder() { std::filesystem::remove_all(path); }
    std::filesystem::path path;
};

AppConfig typical(bool with_token) {
    AppConfig c = default_app_config();
    c.games = {{"retail", "/g/_retail_/Logs", true}, {"classic", "/g/_classic_/Logs", true}};
    c.recorder.audio_apps = {"Discord.exe", "obs"};
    c.recorder.upload_quiet_windows = {{"Nacht", "23:00", "06:00", {0, 1, 2}}};
    for (int i = 0; i < 4; ++i)
        c.recorder.cover_slots.push_back({"slot" + std::to_string(i), true, 1, 2, 3, 4, CoverFill::blur(8), false});
    // Arg(0) keeps the default token and Arg(1) sets this one, so the two rows differ only by what
    // the token costs.
    if (with_token) c.recorder.auth_token = "token-0123456789abcdef0123456789abcdef";
    return c;
}

void BM_LoadConfig(benchmark::State& state) {
    Folder f;
    const auto path = f.path / "config.toml";
    // Written once, outside the timed loop. If it fails, SkipWithError keeps the loop from
    // starting, so no load of a missing file is timed.
    if (!save_config(typical(state.range(0) != 0), path).ok()) state.SkipWithError("save failed");
    for (auto _ : state) benchmark::DoNotOptimize(load_config(path));
}
BENCHMARK(BM_LoadConfig)->Arg(0)->Arg(1)->ArgName("token");

void BM_SaveConfig(benchmark::State& state) {
    Folder f;
    const auto path = f.path / "config.toml";
    const AppConfig c = typical(state.range(0) != 0);
    for (auto _ : state)
        if (!save_config(c, path).ok()) state.SkipWithError("save failed");
}
BENCHMARK(BM_SaveConfig)->Arg(0)->Arg(1)->ArgName("token");

void BM_ReadUserSettings(benchmark::State& state) {
    // Dumping and parsing again gives the reader a tree built from text; done before the loop, so
    // only the reading is timed.
    const auto j = nlohmann::json::parse(user_settings_to_json(user_settings_from_config(typical(false))).dump());
    for (auto _ : state) benchmark::DoNotOptimize(read_user_settings(j));
}
BENCHMARK(BM_ReadUserSettings);

}  // namespace

BENCHMARK_MAIN();
