/*
 * Turns the audio settings and the list of playing applications into an ordered source list, then
 * gives each source a file path and a gain. A shared `seen` set of lower-cased names keeps an
 * application from entering the list twice, and the microphone is appended after the applications.
 * Labels are cleaned for file names when a source is added, but only sidecar_paths makes them
 * unique. Both name comparison and cleaning walk the text one UTF-8 character at a time.
 */
#include "recorder/audio/sources.hpp"

#include "recorder/audio/devices.hpp"
#include "util/utf8.hpp"

#include <cwctype>
#include <locale>

namespace korvalen::recorder::audio {

namespace {

// Decodes UTF-8; invalid bytes come back as themselves with `valid` false.
struct CodePoint {
    char32_t cp;
    std::size_t len;
    bool valid;
};

// `i` must lie inside `s`. The returned length is at least 1 even for an invalid byte, so the
// loops that advance by it end on malformed text too.
CodePoint decode(std::string_view s, std::size_t i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) return {b, 1, true};
    std::uint32_t cp;
    if (const std::size_t len = util::utf8_sequence(s, i, cp)) return {cp, len, true};
    return {b, 1, false};
}

void encode(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// Unicode character classes through the C.UTF-8 locale (wchar_t is UTF-32 here).
const std::ctype<wchar_t>& unicode_ctype() {
    // Built on the first call and then shared. If the system has no C.UTF-8 locale, the classic
    // one takes its place, so callers still get a facet, only with narrower character classes.
    static const std::locale loc = [] {
        try {
            return std::locale("C.UTF-8");
        } catch (...) {
            return std::locale::classic();
        }
    }();
    return std::use_facet<std::ctype<wchar_t>>(loc);
}

bool ends_with(std::string_view s, std::string_view suffix) {
    return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

}  // namespace

// Each character is encoded anew because its lower-case form can take a different number of bytes,
// so the output need not have the length of the input.
std::string lower_utf8(std::string_view text) {
    const auto& ct = unicode_ctype();
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const CodePoint c = decode(text, i);
        if (c.valid)
            encode(out, static_cast<char32_t>(ct.tolower(static_cast<wchar_t>(c.cp))));
        else
            out += text[i];
        i += c.len;
    }
    return out;
}

// A character of several bytes that is not kept yields one '_', while invalid bytes yield one
// each: "foo.bar 2" becomes "foo_bar_2".
std::string sanitize_source_label(std::string_view label) {
    const auto& ct = unicode_ctype();
    std::string out;
    out.reserve(label.size());
    for (std::size_t i = 0; i < label.size();) {
        const CodePoint c = decode(label, i);
        const bool keep = c.valid && (c.cp == '-' || ct.is(std::ctype_base::alnum, static_cast<wchar_t>(c.cp)));
        if (keep)
            out.append(label.substr(i, c.len));
        else
            out += '_';
        i += c.len;
    }
    return out;
}

void add_app_audio_source(std::set<std::string>& seen, std::vector<AudioSource>& list, const std::string& name,
                          std::optional<uint32_t> pid) {
    // The comparison uses the whole name, suffix included: "Game.exe" and "game.EXE" count as one,
    // but "game" and "game.exe" are two sources that both get the label "game". The ProcessSource
    // keeps the name unchanged for lookup.
    if (!seen.insert(lower_utf8(name)).second) return;
    std::string_view base = name;
    while (ends_with(base, ".exe")) base.remove_suffix(4);
    while (ends_with(base, ".EXE")) base.remove_suffix(4);
    list.push_back(AudioSource{sanitize_source_label(base), ProcessSource{name, pid}});
}

std::vector<AudioSource> collect_audio_sources(const AudioSettings& s, const std::vector<AudioProcess>& processes) {
    std::vector<AudioSource> list;
    std::set<std::string> seen;
    // Configured applications go first, so one that is also playing keeps its entry without a pid.
    // Among playing processes of the same name, the first one supplies the pid.
    for (const auto& app : s.audio_apps) add_app_audio_source(seen, list, app, std::nullopt);
    if (s.record_desktop)
        for (const auto& p : processes) add_app_audio_source(seen, list, p.name, p.pid);
    if (s.record_mic) {
        std::optional<std::string> id = s.mic_device_id;
        if (id && id->empty()) id.reset();
        list.push_back(AudioSource{"mic", MicSource{id}});
    }
    return list;
}

std::vector<AudioSource> collect_audio_sources(const AudioSettings& s) {
    return collect_audio_sources(s, s.record_desktop ? list_audio_processes() : std::vector<AudioProcess>{});
}

std::vector<std::filesystem::path> sidecar_paths(const std::vector<AudioSource>& sources,
                                                 const std::filesystem::path& video) {
    std::vector<std::string> labels(sources.size());
    std::set<std::string> taken;  // lower-cased "<label>" already given out
    auto claim = [&](std::size_t i) {
        std::string base = sources[i].label.empty() ? std::string("source") : sources[i].label;
        std::string label = base;
        // Suffixed names are checked against `taken` as well: labels "game", "game-2", "game" come
        // out as "game", "game-2", "game-3".
        for (int n = 2; !taken.insert(lower_utf8(label)).second; ++n) label = base + "-" + std::to_string(n);
        labels[i] = label;
    };
    // The microphone is claimed first so that "mic" always names the microphone's track.
    for (std::size_t i = 0; i < sources.size(); ++i)
        if (std::holds_alternative<MicSource>(sources[i].kind)) claim(i);
    for (std::size_t i = 0; i < sources.size(); ++i)
        if (!std::holds_alternative<MicSource>(sources[i].kind)) claim(i);

    std::vector<std::filesystem::path> out;
    out.reserve(sources.size());
    for (const auto& label : labels) {
        std::filesystem::path p = video;
        // replace_extension puts in the dot itself: "clip.mp4" with label "mic" becomes
        // "clip.mic.m4a".
        p.replace_extension(label + ".m4a");
        out.push_back(std::move(p));
    }
    return out;
}

float gain_of(const AudioSource& src, const AudioSettings& s) {
    return std::holds_alternative<MicSource>(src.kind) ? s.mic_volume : s.desktop_volume;
}

}  // namespace korvalen::recorder::audio
