/*
 * Finds the first usable graphics adapter by listing the render nodes under dev/dri and looking
 * each one up in sysfs. Nodes are tried in numeric order, and the first with a device folder is
 * described by its ids and driver name. The resulting Adapter carries the sysfs path and driver,
 * which the video memory reading then relies on. Missing files lead to empty, zero or absent
 * values, not to exceptions.
 */
#include "platform/gpu/adapter.hpp"

#include "platform/gpu/small_file.hpp"
#include "util/text.hpp"

#include <algorithm>
#include <charconv>
#include <vector>

namespace korvalen::platform::gpu {

namespace fs = std::filesystem;

namespace {

// "renderD128" → 128; none for any other name.
std::optional<unsigned> render_minor(const std::string& name) {
    static constexpr std::string_view prefix = "renderD";
    // The size test turns away a bare "renderD", which has no number to parse.
    if (name.size() <= prefix.size() || name.compare(0, prefix.size(), prefix) != 0) return std::nullopt;
    unsigned n = 0;
    const char* first = name.data() + prefix.size();
    const char* last = name.data() + name.size();
    auto [p, ec] = std::from_chars(first, last, n);
    // The whole rest must be digits: "renderD128x" stops early and a number too large for unsigned
    // sets ec, so both give none.
    if (ec != std::errc{} || p != last) return std::nullopt;
    return n;
}

// Tries the driver link first, then the DRIVER= line of uevent; empty when neither names one.
std::string driver_of(const fs::path& device) {
    std::error_code ec;
    // `driver` links to …/bus/<bus>/drivers/<name>; a dangling link still names it.
    const fs::path target = fs::read_symlink(device / "driver", ec);
    if (!ec && !target.filename().empty()) return target.filename().string();
    if (auto uevent = read_small_file(device / "uevent")) {
        std::string_view rest = *uevent;
        while (!rest.empty()) {
            const auto eol = rest.find('\n');
            const std::string_view line = rest.substr(0, eol);
            if (line.starts_with("DRIVER=")) return std::string(util::trim(line.substr(7)));
            if (eol == std::string_view::npos) break;
            rest.remove_prefix(eol + 1);
        }
    }
    return {};
}

}  // namespace

std::optional<std::uint32_t> parse_sysfs_hex(std::string_view text) {
    text = util::trim(text);
    // from_chars does not accept a 0x prefix in base 16, so it is removed first. A value wider
    // than 32 bits gives none.
    if (text.starts_with("0x") || text.starts_with("0X")) text.remove_prefix(2);
    if (text.empty()) return std::nullopt;
    std::uint32_t v = 0;
    auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v, 16);
    if (ec != std::errc{} || p != text.data() + text.size()) return std::nullopt;
    return v;
}

std::optional<Adapter> first_render_adapter(const fs::path& root) {
    std::vector<std::pair<unsigned, std::string>> nodes;
    std::error_code ec;
    // A missing folder sets ec and the loop never starts; an error while advancing ends it with
    // the nodes found so far.
    for (auto it = fs::directory_iterator(root / "dev/dri", ec); !ec && it != fs::directory_iterator();
         it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (auto minor = render_minor(name)) nodes.emplace_back(*minor, name);
    }
    // Directory order is unspecified. Pairs sort by number first, so renderD128 comes before
    // renderD129 however they were listed.
    std::sort(nodes.begin(), nodes.end());
    for (const auto& [minor, name] : nodes) {
        const fs::path device = root / "sys/class/drm" / name / "device";
        std::error_code dec;
        if (!fs::is_directory(device, dec)) continue;
        Adapter a;
        a.node = name;
        a.sysfs_device = device;
        // An id that cannot be read or parsed becomes 0 and does not reject the adapter.
        if (auto v = read_small_file(device / "vendor", 64)) a.vendor = parse_sysfs_hex(*v).value_or(0);
        if (auto d = read_small_file(device / "device", 64)) a.device = parse_sysfs_hex(*d).value_or(0);
        a.driver = driver_of(device);
        return a;
    }
    return std::nullopt;
}

std::optional<std::uint64_t> amdgpu_vram_used(const Adapter& adapter) {
    if (adapter.driver != "amdgpu") return std::nullopt;
    auto text = read_small_file(adapter.sysfs_device / "mem_info_vram_used", 64);
    if (!text) return std::nullopt;
    const std::string_view t = util::trim(*text);
    std::uint64_t v = 0;
    auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
    if (t.empty() || ec != std::errc{} || p != t.data() + t.size()) return std::nullopt;
    return v;
}

}  // namespace korvalen::platform::gpu
