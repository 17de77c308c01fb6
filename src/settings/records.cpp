/*
 * Maps recorder modes to and from their stored names, and builds, names and compares cover fills.
 * The mode functions share one local table, while fill naming and equality both go through
 * `fill_variant`, so a fill type's entry in `kFillVariants` decides its tag and which fields
 * count.
 */
#include "settings/records.hpp"

#include "settings/fields.hpp"

#include <array>
#include <utility>

namespace korvalen::settings {
namespace {
// A new mode needs a row here and a larger array size; without the row its name reads "auto" and
// cannot be parsed back.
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

std::vector<std::string_view> recorder_mode_names() {
    std::vector<std::string_view> out;
    for (const auto& [m, name] : kModeNames) out.push_back(name);
    // The views point at string literals, so they outlive this vector.
    return out;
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

const FillVariant& fill_variant(CoverFill::Type type) {
    for (const auto& fv : kFillVariants)
        if (fv.type == type) return fv;
    return kFillVariants[0];
}

std::string_view cover_fill_type_name(CoverFill::Type type) { return fill_variant(type).tag; }

bool operator==(const CoverFill& a, const CoverFill& b) {
    if (a.type != b.type) return false;
    const FillVariant& fv = fill_variant(a.type);
    for (std::size_t i = 0; i < fv.key_count; ++i) {
        const FillKey& k = fv.keys[i];
        // A null `number` selects `text`, so each counted key must set one of the two member
        // pointers.
        if (k.number ? a.*k.number != b.*k.number : a.*k.text != b.*k.text) return false;
    }
    return true;
}

CoverSlot default_cover_slot() {
    CoverSlot s;
    // The id is fixed because slot equality includes it: two default slots compare equal.
    s.id = "00000000-0000-0000-0000-000000000001";
    s.enabled = true;
    s.x_pct = 0.0f;
    // 76 + 22 = 98, which leaves 2 percent of the frame below the box.
    s.y_pct = 76.0f;
    s.w_pct = 26.0f;
    s.h_pct = 22.0f;
    s.fill = CoverFill::default_cover();
    s.keep_aspect_ratio = true;
    return s;
}

}  // namespace korvalen::settings
