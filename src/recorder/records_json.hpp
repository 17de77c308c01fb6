// The one declaration of the RecordingTech record: its keys, their order and which are required.
// Its JSON writer and reader (metrics.cpp) and any command that returns it are made from this.
#pragma once

#include "recorder/metrics.hpp"
#include "util/strict_json.hpp"

template <>
struct korvalen::strict_json::Record<korvalen::recorder::RecordingTech> {
    using R = korvalen::recorder::RecordingTech;
    static constexpr std::string_view name = "RecordingTech";
    static constexpr auto fields = std::make_tuple(
        field("fps", &R::fps, Need::Required), field("width", &R::width, Need::Required),
        field("height", &R::height, Need::Required), field("encoder", &R::encoder, Need::Required),
        field("path", &R::path, Need::Required), field("vfr", &R::vfr, Need::Required),
        field("quality", &R::quality, Need::Required), field("app_version", &R::app_version, Need::Required),
        field("first_frame_epoch_ms", &R::first_frame_epoch_ms));
};
