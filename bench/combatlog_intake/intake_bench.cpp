// Throughput of the line parser and the analysis readers over the largest real raid log, and the
// delay from a line appended to the log to its event leaving the tailer.
#include "combatlog/parser/parser.hpp"
#include "combatlog/parser/readers.hpp"
#include "combatlog/tailer/tailer.hpp"
#include "util/utf8.hpp"

#include <benchmark/benchmark.h>

#include <unistd.h>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <new>

namespace {

// Counts calls of the replaced operator new in the whole process, on every thread. Benchmarks take
// the difference of two readings, so the count is never reset.
std::atomic<std::uint64_t> g_allocs{0};

}  // namespace

// The replaced operator new allocates with malloc, so its delete frees; GCC cannot see the pair
// and takes free() for a mismatch.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t n) {
    // Relaxed order is enough: only the total matters, and no other data is published through the
    // counter.
    g_allocs.fetch_add(1, std::memory_order_relaxed);
    // malloc(0) may return null, which would look like a failed allocation, while operator new
    // must return a valid pointer for size 0; so one byte is requested instead.
    if (void* p = std::malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}
// Both the plain and the sized form are replaced, since the compiler may call either and memory
// from malloc must go back through free.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace {

using namespace korvalen::combatlog;

// Read once and kept for the life of the process, so string_views into it stay valid. The
// benchmarks call this before their first reading of g_allocs, which keeps the allocations of
// loading out of their counts.
const std::string& raid_log() {
    static const std::string text = [] {
        std::ifstream in(std::string(KORVALEN_TESTDATA_DIR) +
                             "/raid/manaforge-omega-normal-2026-02-16/enc-3133-pull-1-fractillus.log",
                         std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }();
    return text;
}

// Calls f with a view of each line, without its '\n', and returns the number of lines. Empty lines
// are passed on too. Both "a\nb" and "a\nb\n" give 2 lines: a last line without a newline runs to
// the end of the text, and a final newline starts no further line. Nothing is copied, so the views
// live only as long as text.
template <class F>
std::size_t for_each_line(const std::string& text, F&& f) {
    const char* p = text.data();
    const char* end = p + text.size();
    std::size_t lines = 0;
    while (p < end) {
        const char* nl = static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(end - p)));
        if (!nl) nl = end;
        f(std::string_view(p, static_cast<std::size_t>(nl - p)));
        ++lines;
        p = nl + 1;
    }
    return lines;
}

// lines is the count of one pass, while allocs covers all iterations, hence the division by
// iterations times lines. For example, 600 allocations over 3 passes of 1,000 lines give 0.2 per
// line.
void report(benchmark::State& state, std::size_t lines, std::uint64_t allocs) {
    const auto& text = raid_log();
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * lines));
    state.counters["allocs_per_line"] = static_cast<double>(allocs) / static_cast<double>(state.iterations() * lines);
}

// What the tailer does per line: find the line end, check UTF-8, parse.
void BM_LiveEventScan(benchmark::State& state) {
    const auto& text = raid_log();
    std::size_t lines = 0, events = 0;
    std::uint64_t before = g_allocs.load();
    for (auto _ : state) {
        lines = for_each_line(text, [&](std::string_view l) {
            // A line that fails the check is not parsed but still counts in lines, so the per-line
            // figures are over the whole log.
            if (!korvalen::util::valid_utf8(l)) return;
            if (auto ll = parse_line(l)) ++events;
        });
    }
    report(state, lines, g_allocs.load() - before);
    // events grows over all iterations, unlike lines, which each pass overwrites; the division
    // gives the events of one pass.
    state.counters["events"] = static_cast<double>(events) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_LiveEventScan)->Unit(benchmark::kMillisecond);

// Parsing alone, over the same lines as BM_LiveEventScan, so the gap between the two shows roughly
// what the UTF-8 check costs.
void BM_ParseLine(benchmark::State& state) {
    const auto& text = raid_log();
    std::size_t lines = 0;
    std::uint64_t before = g_allocs.load();
    for (auto _ : state) {
        lines = for_each_line(text, [&](std::string_view l) { benchmark::DoNotOptimize(parse_line(l)); });
    }
    report(state, lines, g_allocs.load() - before);
}
BENCHMARK(BM_ParseLine)->Unit(benchmark::kMillisecond);

// Lines that yield no event must not allocate.
void BM_ParseLineNoEventLines(benchmark::State& state) {
    const auto& text = raid_log();
    std::string filtered;
    // Collects the lines without an event before the counter is read, so the growth of this string
    // is not counted. The newline has to be put back because for_each_line splits on it.
    for_each_line(text, [&](std::string_view l) {
        if (!parse_line(l)) filtered.append(l).push_back('\n');
    });
    std::size_t lines = 0;
    std::uint64_t before = g_allocs.load();
    for (auto _ : state)
        lines = for_each_line(filtered, [&](std::string_view l) { benchmark::DoNotOptimize(parse_line(l)); });
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * filtered.size()));
    // The figure to watch is 0. It is only reported: a higher value does not fail the run.
    state.counters["allocs_per_line"] =
        static_cast<double>(g_allocs.load() - before) / static_cast<double>(state.iterations() * lines);
}
BENCHMARK(BM_ParseLineNoEventLines)->Unit(benchmark::kMillisecond);

// Every analysis reader over every line, as a full analysis pass does.
void BM_AllReaders(benchmark::State& state) {
    const auto& text = raid_log();
    // records only gives the readers' results a use, so that the calls are not optimised away. It
    // adds up over all iterations and is not reported.
    std::size_t lines = 0, records = 0;
    std::uint64_t before = g_allocs.load();
    for (auto _ : state) {
        lines = for_each_line(text, [&](std::string_view l) {
            records += parse_line(l).has_value();
            records += parse_amount_event(l).has_value();
            records += parse_player_summon(l).has_value();
            records += parse_target_health(l).has_value();
            records += parse_cast_event(l).has_value();
            records += parse_creature_cast_success(l).has_value();
            records += parse_player_aura(l).has_value();
            records += parse_aura_event(l).has_value();
            records += parse_player_cast_success(l).has_value();
            records += has_advanced_fields(l).has_value();
            records += parse_player_damage_taken(l).has_value();
            records += collect_player_names(l).size();
            records += parse_npc_summon(l).has_value();
            records += detect_local_player(l).has_value();
            records += parse_combatant_talents(l).has_value();
        });
    }
    report(state, lines, g_allocs.load() - before);
    benchmark::DoNotOptimize(records);
}
BENCHMARK(BM_AllReaders)->Unit(benchmark::kMillisecond);

// Append one line to a followed log; time until its event leaves the tailer (real 200 ms polls).
void BM_TailLatency(benchmark::State& state) {
    std::string dir_t = "/tmp/clog-latency-XXXXXX";
    // mkdtemp replaces the X characters in place, so it needs the string's own writable buffer;
    // dir holds the final name only when built after this call.
    if (!::mkdtemp(dir_t.data())) {
        state.SkipWithError("no temp folder");
        return;
    }
    std::filesystem::path dir = dir_t;
    std::filesystem::create_directory(dir / "logs");
    auto file = dir / "logs" / "WoWCombatLog-1.txt";
    // The log exists, empty, before the tailer starts, so the lines timed below are appended to a
    // file that is already there.
    std::ofstream(file) << "";
    auto channel = std::make_shared<LogEventChannel>(128);
    std::string err;
    // The slices folder is a sibling of logs, not inside it, so what is written there does not
    // land in the watched folder.
    TailerLinks links{std::make_shared<WatchedFolders>(std::vector<std::filesystem::path>{dir / "logs"}), channel,
                      std::make_shared<LocalPlayerSlot>(), std::make_shared<FlushRequests>(),
                      SliceFolder::open(dir / "slices", &err)};
    CombatLogTailer tailer(links);
    tailer.start();
    double worst = 0;
    int n = 0;
    for (auto _ : state) {
        // Waits 0, 37, 74 and so on up to 222 ms, then starts over. The appends thus fall at
        // different points of the 200 ms poll instead of keeping step with it.
        std::this_thread::sleep_for(std::chrono::milliseconds(37 * (n % 7)));  // vary the phase
        auto t0 = std::chrono::steady_clock::now();
        {
            // The inner block closes the stream, which flushes the line to the file before the
            // wait begins. Opening and writing are part of the measured time.
            std::ofstream out(file, std::ios::app);
            out << "2/16/2026 21:00:00.000  ZONE_CHANGE," << ++n << ",\"x\",0\n";
        }
        // The bound turns a lost event into a failed run instead of a hang.
        auto ev = channel->receive_for(std::chrono::seconds(5));
        double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        if (!ev) {
            // SkipWithError does not leave the loop by itself, hence the break. The tailer is
            // still stopped and the folder removed below.
            state.SkipWithError("no event");
            break;
        }
        worst = std::max(worst, s);
        // Reports only the span from append to event; the sleep before t0 must not count, which is
        // why the benchmark is registered with manual time.
        state.SetIterationTime(s);
    }
    state.counters["worst_ms"] = worst * 1000;
    // The tailer is stopped before its folders are deleted, so it is not left following files that
    // vanish.
    tailer.stop();
    std::filesystem::remove_all(dir);
}
BENCHMARK(BM_TailLatency)->UseManualTime()->Iterations(30)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
