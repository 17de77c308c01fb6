// Lists for the settings page and the recording's sources: the applications that play sound on
// the default output, and the microphones. Blocking calls to the sound server; they never fail
// (an unreachable server gives empty lists) and hold no shared state.
#pragma once

#include "platform/pulse/pulse_audio.hpp"
#include "recorder/audio/sources.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvalen::recorder::audio {

// (process id, executable file name) of every stream playing on the default output, in the
// server's order; a process with several streams is listed several times.
std::vector<AudioProcess> list_audio_processes();

// The executable name shown for a playing process: a Windows program under Wine runs as the
// Wine loader but keeps its own path in argv[0] ("C:\\…\\Wow.exe"), so an argv[0] ending in
// ".exe" names it; otherwise the file name of the process image, else the sound server's
// binary name.
std::string executable_name(std::string_view exe_path, std::string_view argv0, std::string_view server_binary);

// The executable name of a running process (from /proc), or `server_binary` when it is gone.
std::string executable_name_of_pid(uint32_t pid, std::string_view server_binary);

// The names of `processes`, in the same order.
std::vector<std::string> process_names_of(std::vector<AudioProcess> processes);

// Sorted by lower-case form (stable), neighbours with the same lower-case form reduced to the
// first.
std::vector<std::string> sorted_app_names(std::vector<std::string> names);

// The names of the applications playing on the default output, sorted, without repeats.
std::vector<std::string> list_audio_apps_impl();

struct MicDevice {
    std::string id;    // the capture device's name on the sound server; never empty
    std::string name;  // its description; "Mikrofon" when it has none
    bool operator==(const MicDevice&) const = default;
};

// The entry of one sound-server source in the microphone list: nothing for monitors of outputs,
// unplugged devices and sources without a name; "Mikrofon" when it has no description.
std::optional<MicDevice> mic_device_of(const platform::pulse::SourceInfo& source);

// The lists as the front end receives them: a JSON array of strings, and a JSON array of
// {"id", "name"} objects (members in that order).
std::string audio_apps_json(const std::vector<std::string>& names);
std::string mic_devices_json(const std::vector<MicDevice>& devices);

// The available capture devices (monitors of outputs and unplugged devices left out), in the
// server's order. No entry stands for the default device.
std::vector<MicDevice> list_mic_devices_impl();

}  // namespace korvalen::recorder::audio
