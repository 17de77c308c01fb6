#include "settings/records.hpp"

#include <array>
#include <utility>

namespace korvalen::settings {
namespace {
constexpr std::array<std::pair<RecorderMode, std::string_view>, 3> kModeNames{{
    {RecorderMode::Auto, "auto"},
    {RecorderMode::GpuPerformance, "gpu_performance"},
    {RecorderMode::CpuCompatibility, "cpu_compatibility"},
}};
}  // namespace

std::string_view recorder_mode_name(RecorderMode mode) {
    for (const auto& [m, name] : kModeNames)
        if (m == mode) return name;
    return "auto";
}

std::optional<RecorderMode> recorder_mode_from_name(std::string_view name) {
    for (const auto& [m, n] : kModeNames)
        if (n == name) return m;
    return std::nullopt;
}

CoverFill CoverFill::color(std::uint8_t r, std::uint8_t g, std::uint8_t b) {
    CoverFill f;
    f.type = Type::Color;
    f.r = r;
    f.g = g;
    f.b = b;
    return f;
}

CoverFill CoverFill::image(std::string path) {
    CoverFill f;
    f.type = Type::Image;
    f.path = std::move(path);
    return f;
}

CoverFill CoverFill::default_cover() {
    CoverFill f;
    f.type = Type::Default;
    return f;
}

CoverFill CoverFill::blur(std::uint8_t radius) {
    CoverFill f;
    f.type = Type::Blur;
    f.radius = radius;
    return f;
}

bool operator==(const CoverFill& a, const CoverFill& b) {
    if (a.type != b.type) return false;
    switch (a.type) {
        case CoverFill::Type::Color: return a.r == b.r && a.g == b.g && a.b == b.b;
        case CoverFill::Type::Image: return a.path == b.path;
        case CoverFill::Type::Default: return true;
        case CoverFill::Type::Blur: return a.radius == b.radius;
    }
    return false;
}

std::string_view cover_fill_type_name(CoverFill::Type type) {
    switch (type) {
        case CoverFill::Type::Color: return "color";
        case CoverFill::Type::Image: return "image";
        case CoverFill::Type::Default: return "default";
        case CoverFill::Type::Blur: return "blur";
    }
    return "color";
}

CoverSlot default_cover_slot() {
    CoverSlot s;
    s.id = "00000000-0000-0000-0000-000000000001";
    s.enabled = true;
    s.x_pct = 0.0f;
    s.y_pct = 76.0f;
    s.w_pct = 26.0f;
    s.h_pct = 22.0f;
    s.fill = CoverFill::default_cover();
    s.keep_aspect_ratio = true;
    return s;
}

}  // namespace korvalen::settings
