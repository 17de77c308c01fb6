// AudioTrackInput: one sound source of a cut, as the clip and export commands receive it.
#pragma once

#include <optional>
#include <string>

namespace korvalen::core {

// One sound source of a cut, as the clip and export commands receive it: no path = the video's
// own audio; a path = a side track (.m4a) of the recording. volume is a linear gain, 1 =
// unchanged (not limited when read; run_clip_ffmpeg checks it).
struct AudioTrackInput {
    std::optional<std::string> path;
    float volume = 1.0f;

    friend bool operator==(const AudioTrackInput&, const AudioTrackInput&) = default;
};

}  // namespace korvalen::core
