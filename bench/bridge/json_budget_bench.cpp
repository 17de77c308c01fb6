// The pass that bounds what a command's arguments may cost before they are read: its time on
// the largest body a command takes as it is (a 47 MiB screenshot text, let through by the
// count of commas and brackets alone), on a settings view (many small values, also
// within that bound), and on a body of 47 MiB made of tiny values (refused by the exact pass
// after the first 100,000). Without the pass, reading that last one as arguments took 3.7 GB.
#include <benchmark/benchmark.h>

#include "bridge/json_budget.hpp"

#include <string>

namespace {

constexpr std::size_t kBody = (47u << 20) - 8;

void BM_ScanLargeText(benchmark::State& state) {
    const std::string body = R"({"defaultName":"x.png","pngBase64":")" + std::string(kBody, 'A') + "\"}";
    for (auto _ : state) {
        auto why = korvalen::bridge::json_budget_refusal(body);
        benchmark::DoNotOptimize(why);
        if (!why.empty()) state.SkipWithError("a screenshot body was refused");
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_ScanLargeText)->Unit(benchmark::kMillisecond);

void BM_ScanSettingsView(benchmark::State& state) {
    std::string body = R"({"settings":{"games":[)";
    for (int i = 0; i < 32; ++i)
        body += std::string(i ? "," : "") + R"({"version":"retail","log_dir":"/games/)" + std::string(200, 'x') +
                R"(/Logs","enabled":true})";
    body += R"(],"audio_apps":[)";
    for (int i = 0; i < 64; ++i) body += std::string(i ? "," : "") + "\"app" + std::to_string(i) + "\"";
    body += "]}}";
    for (auto _ : state) {
        auto why = korvalen::bridge::json_budget_refusal(body);
        benchmark::DoNotOptimize(why);
        if (!why.empty()) state.SkipWithError("a settings view was refused");
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_ScanSettingsView)->Unit(benchmark::kMicrosecond);

void BM_ScanRefusedTinyValues(benchmark::State& state) {
    std::string body = R"({"defaultName":"x.png","pngBase64":[0)";
    body.reserve(kBody + 2);
    while (body.size() < kBody) body += ",0";
    body += "]}";
    for (auto _ : state) {
        auto why = korvalen::bridge::json_budget_refusal(body);
        benchmark::DoNotOptimize(why);
        if (why.empty()) state.SkipWithError("a body of tiny values passed");
    }
}
BENCHMARK(BM_ScanRefusedTinyValues)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
