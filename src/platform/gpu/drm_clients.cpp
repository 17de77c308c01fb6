/*
 * Turns the kernel's per-descriptor DRM statistics into client records, and two sets of such
 * records into engine loads. read_drm_clients reads a folder in descriptor order, has each text
 * parsed and keeps one record per key. engine_loads pairs the clients of an earlier and a later
 * reading by that same key, then pairs their engines by name. Counters are cumulative, so one
 * reading alone gives no load, while the memory sum needs just one. No state is kept between
 * calls; the caller holds the earlier reading.
 */
#include "platform/gpu/drm_clients.hpp"

#include "platform/gpu/small_file.hpp"
#include "util/text.hpp"

#include <algorithm>
#include <charconv>
#include <limits>
#include <set>

namespace korvalen::platform::gpu {

namespace fs = std::filesystem;

namespace {

// Newline is not tested because the parser has already split the text into lines.
bool has_space(std::string_view s) {
    return std::any_of(s.begin(), s.end(),
                       [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; });
}

// "<uint>" followed by an optional unit, separated by white space or not.
struct Number {
    // The unit is a view into the parsed text and must not outlive it.
    std::uint64_t value = 0;
    std::string_view unit;
};
// "2048 KiB" gives 2048 and "KiB"; "5 a b" is refused because the unit contains a space, and "-5"
// because an unsigned parse takes no sign.
std::optional<Number> parse_number(std::string_view text) {
    text = util::trim(text);
    Number n;
    auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), n.value);
    if (ec != std::errc{} || p == text.data()) return std::nullopt;
    n.unit = util::trim(std::string_view(p, static_cast<std::size_t>(text.data() + text.size() - p)));
    if (has_space(n.unit)) return std::nullopt;
    return n;
}

std::optional<std::uint64_t> bytes_of(const Number& n) {
    std::uint64_t scale = 1;
    if (n.unit.empty())
        scale = 1;
    else if (n.unit == "KiB")
        scale = 1024;
    else if (n.unit == "MiB")
        scale = 1024 * 1024;
    else if (n.unit == "GiB")
        scale = 1024ull * 1024 * 1024;
    else
        return std::nullopt;
    // Checked by division before multiplying, since the product would wrap silently. For GiB the
    // largest value accepted is 17179869183.
    if (n.value > std::numeric_limits<std::uint64_t>::max() / scale) return std::nullopt;
    return n.value * scale;
}

// A bare number passes for any expected unit, but a different unit gives none: with "ns" expected,
// "5" and "5 ns" pass and "5 ms" does not. An empty expected unit accepts bare numbers only.
std::optional<std::uint64_t> count_of(const Number& n, std::string_view unit) {
    if (!n.unit.empty() && n.unit != unit) return std::nullopt;
    return n.value;
}

// Needs at least one character after the prefix, so a key that ends there names no engine or
// region. rest is written only on success.
bool starts(std::string_view s, std::string_view prefix, std::string_view& rest) {
    if (!s.starts_with(prefix) || s.size() == prefix.size()) return false;
    rest = s.substr(prefix.size());
    return true;
}

}  // namespace

// Names must match exactly, case included: "video" counts as encode, while "video-enhance" falls
// through to Other.
EngineClass engine_class(std::string_view e) {
    // amdgpu, i915, xe, msm, panfrost, panthor, v3d and lima names.
    static const std::set<std::string_view> three_d = {"gfx",          "render",  "rcs", "gpu", "fragment",
                                                       "vertex-tiler", "panthor", "bin", "gp",  "pp"};
    static const std::set<std::string_view> encode = {"enc", "enc_1", "video", "vcs"};
    static const std::set<std::string_view> copy = {"copy", "dma", "sdma", "bcs"};
    if (three_d.count(e)) return EngineClass::ThreeD;
    if (encode.count(e)) return EngineClass::VideoEncode;
    if (copy.count(e)) return EngineClass::Copy;
    return EngineClass::Other;
}

std::string DrmClient::label() const {
    std::string s = driver;
    if (!pdev.empty()) s += " " + pdev;
    if (id) s += " client " + std::to_string(*id);
    return s;
}

// Goes line by line and skips what it cannot use, so one odd line does not lose the client. Only a
// non-empty drm-driver value makes the text count as a DRM client's.
std::optional<DrmClient> parse_drm_fdinfo(std::string_view text) {
    DrmClient c;
    bool is_drm = false;
    // Memory by region: drm-resident- wins over the older drm-memory- alias.
    std::map<std::string, std::uint64_t> legacy;
    while (!text.empty()) {
        const auto eol = text.find('\n');
        const std::string_view line = text.substr(0, eol);
        text = eol == std::string_view::npos ? std::string_view{} : text.substr(eol + 1);
        const auto colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        const std::string_view key = line.substr(0, colon);
        const std::string_view value = line.substr(colon + 1);
        if (key.empty() || has_space(key) || !key.starts_with("drm-")) continue;
        std::string_view name;
        // The driver and device are text, so they are handled before parse_number, which would
        // drop them.
        if (key == "drm-driver") {
            const auto v = util::trim(value);
            if (v.empty()) continue;
            c.driver = std::string(v);
            is_drm = true;
            continue;
        }
        if (key == "drm-pdev") {
            c.pdev = std::string(util::trim(value));
            continue;
        }
        const auto num = parse_number(value);
        if (!num) continue;
        if (key == "drm-client-id") {
            if (num->unit.empty()) c.id = num->value;
        } else if (starts(key, "drm-engine-capacity-", name)) {
            // A count of engines, not a busy time.
        } else if (starts(key, "drm-engine-", name)) {
            // The map entry is created only once the value is accepted. Busy time and both cycle
            // keys of one engine fill the same counter.
            if (auto v = count_of(*num, "ns")) c.engines[std::string(name)].busy_ns = *v;
        } else if (starts(key, "drm-total-cycles-", name)) {
            if (auto v = count_of(*num, "")) c.engines[std::string(name)].total_cycles = *v;
        } else if (starts(key, "drm-cycles-", name)) {
            if (auto v = count_of(*num, "")) c.engines[std::string(name)].cycles = *v;
        } else if (starts(key, "drm-resident-", name)) {
            if (auto v = bytes_of(*num)) c.resident[std::string(name)] = *v;
        } else if (starts(key, "drm-memory-", name)) {
            if (auto v = bytes_of(*num)) legacy[std::string(name)] = *v;
        }
    }
    if (!is_drm) return std::nullopt;
    // emplace leaves an existing region alone, so the drm-resident- value wins whichever line came
    // first in the text.
    for (auto& [region, bytes] : legacy) c.resident.emplace(region, bytes);
    // A cycle counter without its total (or the reverse) cannot give a load on its own.
    for (auto it = c.engines.begin(); it != c.engines.end();) {
        const auto& e = it->second;
        // Keeps an engine with a busy time or with both cycle counters; erase returns the next
        // element, so the loop advances only in the other branch.
        if (!e.busy_ns && !(e.cycles && e.total_cycles))
            it = c.engines.erase(it);
        else
            ++it;
    }
    return c;
}

std::vector<DrmClient> read_drm_clients(const fs::path& fdinfo_dir) {
    std::vector<std::pair<std::string, fs::path>> files;
    std::error_code ec;
    for (auto it = fs::directory_iterator(fdinfo_dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec))
        files.emplace_back(it->path().filename().string(), it->path());
    // Numeric order, so that the first descriptor of a shared client names it.
    std::sort(files.begin(), files.end(), [](const auto& a, const auto& b) {
        // Shorter names sort first, which orders plain numbers without parsing them: "9" comes
        // before "10".
        return a.first.size() != b.first.size() ? a.first.size() < b.first.size() : a.first < b.first;
    });
    std::vector<DrmClient> clients;
    std::set<std::string> seen;
    for (const auto& [name, path] : files) {
        const auto text = read_small_file(path, 16 * 1024);
        if (!text) continue;  // closed meanwhile
        auto c = parse_drm_fdinfo(*text);
        if (!c) continue;
        // A client with an id gets a key like "amdgpu|0000:03:00.0|7", the same from every
        // descriptor that shares it. Without an id the file name stands in, so each descriptor
        // counts as its own client and is matched later only under the same number.
        c->key = c->id ? c->driver + "|" + c->pdev + "|" + std::to_string(*c->id) : "fd " + name;
        if (!seen.insert(c->key).second) continue;
        clients.push_back(std::move(*c));
    }
    return clients;
}

std::vector<EngineLoad> engine_loads(const std::vector<DrmClient>& before, const std::vector<DrmClient>& after,
                                     std::uint64_t period_ns) {
    std::vector<EngineLoad> loads;
    for (const auto& now : after) {
        const auto prev =
            std::find_if(before.begin(), before.end(), [&](const DrmClient& c) { return c.key == now.key; });
        if (prev == before.end()) continue;
        for (const auto& [engine, e] : now.engines) {
            const auto pe = prev->engines.find(engine);
            if (pe == prev->engines.end()) continue;
            const auto& p = pe->second;
            // Negative means no usable result; a real load of 0 stays in the list, so an idle
            // engine still gets an entry.
            double percent = -1;
            if (e.busy_ns && p.busy_ns) {
                // The counters are unsigned, so a smaller later value would wrap to a huge growth.
                // Growth of 500000000 ns over a period of 2000000000 ns gives 25 percent. Cycles
                // are not tried when both readings have a busy time, even if this test fails.
                if (period_ns > 0 && *e.busy_ns >= *p.busy_ns)
                    percent = static_cast<double>(*e.busy_ns - *p.busy_ns) / static_cast<double>(period_ns) * 100.0;
            } else if (e.cycles && e.total_cycles && p.cycles && p.total_cycles) {
                // The total must have grown strictly, which also rules out dividing by zero. 300
                // more cycles against 1200 more in total give 25 percent.
                if (*e.cycles >= *p.cycles && *e.total_cycles > *p.total_cycles)
                    percent = static_cast<double>(*e.cycles - *p.cycles) /
                              static_cast<double>(*e.total_cycles - *p.total_cycles) * 100.0;
            }
            if (percent < 0) continue;
            loads.push_back({now.label() + " " + engine, engine_class(engine), percent});
        }
    }
    return loads;
}

// The parser drops engines with incomplete counters, so for parsed clients a non-empty map means a
// load can be worked out.
bool clients_have_engines(const std::vector<DrmClient>& clients) {
    return std::any_of(clients.begin(), clients.end(), [](const DrmClient& c) { return !c.engines.empty(); });
}

std::optional<std::uint64_t> clients_video_memory(const std::vector<DrmClient>& clients) {
    auto local = [](const std::string& region) { return region.starts_with("vram") || region.starts_with("local"); };
    // Needs a full pass before summing, because one local region in any client limits the sum to
    // local regions for all of them. With vram at 100 and gtt at 20 the result is 100; with only
    // system at 50 it is 50. A region holding 0 bytes still counts as reported, giving 0 and not
    // none.
    bool any_region = false, any_local = false;
    for (const auto& c : clients)
        for (const auto& [region, bytes] : c.resident) {
            any_region = true;
            any_local = any_local || local(region);
        }
    if (!any_region) return std::nullopt;
    std::uint64_t sum = 0;
    for (const auto& c : clients)
        for (const auto& [region, bytes] : c.resident)
            if (!any_local || local(region)) sum += bytes;
    return sum;
}

}  // namespace korvalen::platform::gpu
