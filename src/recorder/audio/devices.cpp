/*
 * Asks the sound server which programs are playing and which microphones exist, and turns the
 * answers into JSON. For programs, list_audio_processes keeps the streams on the default output
 * and names each through /proc, then process_names_of and sorted_app_names reduce them to a sorted
 * list without repeats. For microphones, mic_device_of filters and labels one source at a time.
 * Each listing opens its own connection, and a failed step ends it with an empty list.
 */
#include "recorder/audio/devices.hpp"

#include "platform/pulse/pulse_audio.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <fstream>

namespace korvalen::recorder::audio {

namespace pulse = platform::pulse;

namespace {

// Cuts at either kind of slash. A path without one is returned whole, and one that ends in a slash
// gives an empty name.
std::string_view last_component(std::string_view path) {
    const auto cut = path.find_last_of("/\\");
    return cut == std::string_view::npos ? path : path.substr(cut + 1);
}

bool ends_with_exe(std::string_view name) {
    // The length test comes first because the substr offset would wrap around for a shorter name;
    // a bare ".exe" does not count.
    return name.size() > 4 && lower_utf8(name.substr(name.size() - 4)) == ".exe";
}

}  // namespace

// The result is empty when no argument yields a name, and list_audio_processes skips such a
// stream.
std::string executable_name(std::string_view exe_path, std::string_view argv0, std::string_view server_binary) {
    if (ends_with_exe(last_component(argv0))) return std::string(last_component(argv0));
    if (!last_component(exe_path).empty()) return std::string(last_component(exe_path));
    return std::string(last_component(server_binary));
}

std::string executable_name_of_pid(uint32_t pid, std::string_view server_binary) {
    const std::filesystem::path proc = "/proc/" + std::to_string(pid);
    std::error_code ec;
    const auto exe = std::filesystem::read_symlink(proc / "exe", ec);
    std::ifstream cmd(proc / "cmdline");
    std::string argv0;
    // The arguments in cmdline are separated by NUL bytes, so reading up to the first one gives
    // argv[0]. It stays empty when the file cannot be opened.
    std::getline(cmd, argv0, '\0');
    return executable_name(ec ? std::string() : exe.string(), argv0, server_binary);
}

std::vector<AudioProcess> list_audio_processes() {
    std::vector<AudioProcess> out;
    std::string err;
    auto pa = pulse::Connection::open("korvalen lists", &err);
    if (!pa) return out;
    auto server = pa->server_info();
    if (!server) return out;
    // The server reports its default output by name while streams refer to their sink by index, so
    // the name is resolved first.
    auto sink = pa->sink_by_name(server->default_sink);
    if (!sink) return out;
    for (const auto& si : pa->sink_inputs()) {
        if (si.sink != sink->index || !si.pid || *si.pid == 0) continue;
        std::string name = executable_name_of_pid(*si.pid, si.binary);
        if (name.empty()) continue;
        out.push_back({*si.pid, std::move(name)});
    }
    return out;
}

std::vector<std::string> process_names_of(std::vector<AudioProcess> processes) {
    std::vector<std::string> names;
    names.reserve(processes.size());
    for (auto& p : processes) names.push_back(std::move(p.name));
    return names;
}

std::vector<std::string> sorted_app_names(std::vector<std::string> names) {
    std::vector<std::pair<std::string, std::string>> keyed;  // (lower-case form, name)
    keyed.reserve(names.size());
    // std::move is only a cast here: the lower-case key is built before the pair takes over the
    // string.
    for (auto& n : names) keyed.emplace_back(lower_utf8(n), std::move(n));
    // Stability decides which spelling survives: "Wow.exe", "discord", "wow.exe" become "discord",
    // "Wow.exe".
    std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<std::string> out;
    for (std::size_t i = 0; i < keyed.size(); ++i)
        if (i == 0 || keyed[i].first != keyed[i - 1].first) out.push_back(std::move(keyed[i].second));
    return out;
}

std::vector<std::string> list_audio_apps_impl() { return sorted_app_names(process_names_of(list_audio_processes())); }

std::optional<MicDevice> mic_device_of(const pulse::SourceInfo& s) {
    if (s.is_monitor || !s.available || s.name.empty()) return std::nullopt;
    return MicDevice{s.name, s.description.empty() ? std::string("Mikrofon") : s.description};
}

std::vector<MicDevice> list_mic_devices_impl() {
    std::vector<MicDevice> out;
    std::string err;
    auto pa = pulse::Connection::open("korvalen lists", &err);
    if (!pa) return out;
    for (const auto& s : pa->sources())
        if (auto m = mic_device_of(s)) out.push_back(std::move(*m));
    return out;
}

std::string audio_apps_json(const std::vector<std::string>& names) {
    // Names may hold bytes that are not valid UTF-8; the replace handler substitutes them where
    // dump would otherwise throw.
    return nlohmann::json(names).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string mic_devices_json(const std::vector<MicDevice>& devices) {
    // Made an array explicitly so that an empty device list gives [] and not null.
    nlohmann::ordered_json arr = nlohmann::ordered_json::array();
    for (const auto& d : devices) {
        nlohmann::ordered_json o;
        o["id"] = d.id;
        o["name"] = d.name;
        arr.push_back(std::move(o));
    }
    return arr.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace korvalen::recorder::audio
