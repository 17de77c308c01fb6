// The encoder and display listings of the settings page.
//
//   for (auto& e : list_encoders()) ...             // "auto", hardware entries that open, "cpu"
//   for (auto& d : list_display_resolutions()) ...  // distinct desktop sizes, largest first
//
// `list_encoders` opens each hardware encoder candidate for real (a small test size) and lists a
// codec only when one of its encoders opened, so the list never offers what would fail at the
// first frame. `list_display_resolutions` reads the X server's RandR screen resources (the CRTCs
// that drive an output); without RandR the screen's own size. Both keep no state and never fail.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace korvalen::recorder {

struct EncoderInfo {
    std::string id;    // "auto", "h264", "hevc", "av1" or "cpu"
    std::string name;  // display name
    bool hw = false;   // true for "auto" and the hardware entries
    friend bool operator==(const EncoderInfo&, const EncoderInfo&) = default;
};

struct DisplayResolution {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    friend bool operator==(const DisplayResolution&, const DisplayResolution&) = default;
};

std::vector<EncoderInfo> list_encoders();
std::vector<DisplayResolution> list_display_resolutions();

// The JSON forms the commands return (keys in declaration order).
std::string encoders_to_json(const std::vector<EncoderInfo>& list);
std::string display_resolutions_to_json(const std::vector<DisplayResolution>& list);

// Distinct sizes (width and height both non-zero), sorted by pixel count, largest first; equal
// counts keep the order found.
std::vector<DisplayResolution> distinct_by_area(const std::vector<DisplayResolution>& found);

}  // namespace korvalen::recorder
