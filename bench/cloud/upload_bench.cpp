// Upload throughput to the loopback cloud double: the upload engine (4 parts in flight) against
// the curl command line sending the same parts in parallel (--parallel-max 4). Reports MB/s.
#include "cloud/api.hpp"
#include "cloud/upload.hpp"
#include "cloud_double/cloud_double.hpp"
#include "library/db/statements.hpp"

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <fstream>
#include <random>

using namespace korvalen;

namespace {

// 128 MiB in parts of 8 MiB gives 16 parts with nothing left over. Keep kSize a multiple of kPart:
// the part count is an integer division, so a remainder would get no part file and the curl run
// would send less than the bytes it reports.
constexpr std::uint64_t kSize = 128ull << 20;
constexpr std::uint64_t kPart = 8ull << 20;

// The static is filled on the first call and shared by both benchmarks, which call this before
// their loops, so writing the test data is not timed. The process id in the name keeps concurrent
// runs apart.
std::filesystem::path folder() {
    static std::filesystem::path dir = [] {
        auto d = std::filesystem::temp_directory_path() / ("korvalen-cloud-bench-" + std::to_string(::getpid()));
        std::filesystem::create_directories(d);
        std::ofstream out(d / "video.mp4", std::ios::binary);
        // Fixed seed: the video has the same bytes in every run.
        std::mt19937_64 rng(1);
        // 2^17 words of 8 bytes make a 1 MiB block, so the loop below writes 128 blocks.
        std::vector<std::uint64_t> block(1 << 17);
        for (std::uint64_t done = 0; done < kSize; done += block.size() * 8) {
            for (auto& w : block) w = rng();
            out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(block.size() * 8));
        }
        // Cuts the video into one file per part for curl. File names count from 1 while offsets
        // count from 0: part1 holds the bytes from 0, part2 those from 8 MiB.
        for (std::uint64_t n = 0; n < kSize / kPart; ++n) {
            std::ifstream in(d / "video.mp4", std::ios::binary);
            in.seekg(static_cast<std::streamoff>(n * kPart));
            std::vector<char> buf(kPart);
            in.read(buf.data(), static_cast<std::streamsize>(kPart));
            std::ofstream(d / ("part" + std::to_string(n + 1)), std::ios::binary)
                .write(buf.data(), static_cast<std::streamsize>(kPart));
        }
        return d;
    }();
    return dir;
}

void BM_EngineUpload(benchmark::State& state) {
    auto dir = folder();
    test::CloudDouble cloud;
    test::UploadSettings s;
    s.part_size = kPart;
    cloud.set_upload_settings(s);
    setenv("KORVALEN_API_BASE", cloud.api_base().c_str(), 1);
    // The folder outlives one call of this function, so a library left by an earlier repetition is
    // removed first.
    std::filesystem::remove(dir / "library.db");
    auto db = library::open_library_db(dir / "library.db");
    library::SharedLibrary lib(std::move(*db));
    std::atomic<bool> cancel{false}, pause{false};
    std::atomic<std::uint32_t> limit{0};
    // The row is built in memory and handed to the upload directly; it is not inserted into the
    // library here.
    library::RecordingRow row;
    row.id = "bench";
    row.content_type = "raid";
    row.file_path = (dir / "video.mp4").string();
    for (auto _ : state) {
        cloud::UploadDeps deps{lib, {cancel, pause, limit}, nullptr, nullptr};
        auto out = cloud::upload_recording({row, std::nullopt, "test-token"}, deps);
        if (!out.ok()) state.SkipWithError("upload failed");
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kSize));
}

// Times only the curl command, with its shell and process start. Creating the record is left out,
// and no request follows the parts, whereas the engine's time covers the whole upload_recording
// call.
void BM_CurlParallel(benchmark::State& state) {
    auto dir = folder();
    test::CloudDouble cloud;
    test::UploadSettings s;
    s.part_size = kPart;
    cloud.set_upload_settings(s);
    setenv("KORVALEN_API_BASE", cloud.api_base().c_str(), 1);
    for (auto _ : state) {
        // Each iteration needs a new record id, since the storage addresses contain it; that
        // request and the building of the command stay off the clock.
        state.PauseTiming();
        cloud::HttpRequest req;
        req.method = "POST";
        req.url = cloud.api_base() + "/uploads";
        req.headers = {{"Authorization", "Bearer test-token"}, {"Content-Type", "application/json"}};
        req.body = nlohmann::json{{"size_bytes", kSize}}.dump();
        auto r = cloud::http_send(req);
        auto rec = nlohmann::json::parse(r.response->body)["record_id"].get<std::string>();
        std::string cmd = "curl -s -o /dev/null --parallel --parallel-max 4";
        // Each -T goes with the address that follows it, so file part3 is sent to .../3. The
        // single quotes keep the shell from treating the ? as a pattern.
        for (std::uint64_t n = 1; n <= kSize / kPart; ++n)
            cmd += " -T '" + (dir / ("part" + std::to_string(n))).string() +
                   "' 'http://127.0.0.1:" + std::to_string(cloud.port()) + "/storage/" + rec + "/" + std::to_string(n) +
                   "?sig=x'";
        state.ResumeTiming();
        if (std::system(cmd.c_str()) != 0) state.SkipWithError("curl failed");
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kSize));
}

// Wall time is needed because curl runs in a child process, whose work the benchmark's own CPU
// time does not show. Five iterations send 640 MiB.
BENCHMARK(BM_EngineUpload)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_CurlParallel)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
