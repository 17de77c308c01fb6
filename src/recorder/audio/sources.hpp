// The audio sources of one recording, derived once from the settings at its start: the
// applications named in `audio_apps`, every application that plays sound on the default output
// (with `record_desktop`), and the microphone (with `record_mic`, always last). A source's
// position in the list is its source index: it selects its gain, its side track and its chunks.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace korvalen::settings {
struct RecorderConfig;
}

namespace korvalen::recorder::audio {

// The sound one application plays. Without `pid` the application is looked up by its
// executable name when capture starts.
struct ProcessSource {
    std::string process_name;
    std::optional<uint32_t> pid;
};
// A capture device; no id (or an empty one) means the default device.
struct MicSource {
    std::optional<std::string> device_id;
};
// Everything the default output plays (its monitor).
struct DesktopSource {};

using AudioSourceKind = std::variant<ProcessSource, MicSource, DesktopSource>;

struct AudioSource {
    std::string label;  // in side-track file names and log lines; "mic" for the microphone
    AudioSourceKind kind;
};

// The audio keys of RecorderConfig, as used here (values as stored, nothing clamped).
struct AudioSettings {
    std::vector<std::string> audio_apps;
    bool record_desktop = true;
    bool record_mic = false;
    std::optional<std::string> mic_device_id;
    float mic_gate_db = -40.0f;
    float mic_volume = 1.0f;
    float desktop_volume = 1.0f;
    bool metrics_logging = false;
};

AudioSettings audio_settings_of(const settings::RecorderConfig& cfg);

// An application with a playing stream on the default output: process id and executable file
// name (last component of its path).
struct AudioProcess {
    uint32_t pid = 0;
    std::string name;
    bool operator==(const AudioProcess&) const = default;
};

// Builds the source list. `processes` is what list_audio_processes returned (only consulted
// with record_desktop). Never fails; the list may be empty.
std::vector<AudioSource> collect_audio_sources(const AudioSettings& s, const std::vector<AudioProcess>& processes);
// The same, asking the sound server for the playing applications when record_desktop is on.
std::vector<AudioSource> collect_audio_sources(const AudioSettings& s);

// Appends one application source unless one of the same name (ignoring letter case) is there.
void add_app_audio_source(std::set<std::string>& seen, std::vector<AudioSource>& list, const std::string& name,
                          std::optional<uint32_t> pid);

// Keeps letters, digits and '-'; every other character (including '_') becomes '_'.
std::string sanitize_source_label(std::string_view label);

// Full Unicode lower case of UTF-8 text (invalid bytes are kept as they are).
std::string lower_utf8(std::string_view text);

// One side-track path per source, in source order: the video path with its extension replaced
// by (or, without one, extended by) "<label>.m4a". Two sources never share a file: a name
// already taken (compared ignoring letter case) gets "-2", "-3", … after the label; the
// microphone keeps "mic". Does not touch the disk.
std::vector<std::filesystem::path> sidecar_paths(const std::vector<AudioSource>& sources,
                                                 const std::filesystem::path& video);

// Gain of a source in the mix: mic_volume for the microphone, desktop_volume otherwise.
float gain_of(const AudioSource& src, const AudioSettings& s);

}  // namespace korvalen::recorder::audio
