// The compositor's passes on the graphics card (VAAPI): the captured BGRA frame is uploaded once
// into a VA surface and the card's video processor (libavfilter's `scale_vaapi`) scales it to
// the output size and converts it to NV12 with the BT.709 matrix, from full-range RGB to
// limited-range YCbCr; the encoder takes that surface as it is. Colour and picture slots are
// painted into the captured frame before the upload, over the input pixels the scaler reads for
// each slot's output rectangle. With a blur slot the scaled frame is read back, drawn and
// blurred in memory and uploaded for the conversion.
//
//   auto g = CardGraph::create(device, 2560, 1440, vaapi_nv12_graph(1920, 1080));
//   auto r = (*g)->run(bgra, pts);         // an AV_PIX_FMT_VAAPI frame of 1920×1080 NV12
//   encoder_input = (*g)->output_frames(); // its surface pool, for the encoder
//
// A test runs the same graphs with libavfilter's software filters in place of the card's
// (`software_*_graph`), which have the same sizes, formats and colour conversion.
#pragma once

#include "recorder/compositor.hpp"

#include <cstdint>
#include <memory>
#include <string>
#include <variant>

struct AVBufferRef;
struct AVFilterGraph;
struct AVFilterContext;
struct AVFrame;

namespace korvalen::recorder {

// Input pixels (per edge) that the card's scaler may read around a sample point: an 8-tap
// polyphase filter, the widest the VAAPI drivers use.
inline constexpr std::uint32_t kScalerReach = 4;

// The input rectangle to paint so that every output pixel of `out_rect` is made from painted
// input pixels only: the rectangle's pixel centres mapped into the input, widened by the
// scaler's reach (none when the sizes are equal) and clipped to the input. The cover reaches a
// little past the slot's edge on the output rather than letting the game show inside it.
PixelRect covering_input_rect(const PixelRect& out_rect, std::uint32_t in_w, std::uint32_t in_h, std::uint32_t out_w,
                              std::uint32_t out_h);

// Upload, scale and convert to NV12 (BT.709, limited range) on the card.
std::string vaapi_nv12_graph(std::uint32_t out_w, std::uint32_t out_h);
// Upload and scale on the card, keeping BGRA, and read the result back (the blur variant).
std::string vaapi_bgra_graph(std::uint32_t out_w, std::uint32_t out_h);
// The same two in software, for tests.
std::string software_nv12_graph(std::uint32_t out_w, std::uint32_t out_h);
std::string software_bgra_graph(std::uint32_t out_w, std::uint32_t out_h);
// The source's parameters: packed BGRA frames of w × h, times in 100-ns units.
std::string bgra_source_args(std::uint32_t w, std::uint32_t h);

// One filter graph from packed BGRA frames of a fixed size to its output.
class CardGraph {
public:
    // `device` is the VAAPI device the upload filters use (none for a software graph). The
    // graph is configured at once, so a card that cannot run it is known here (Unavailable).
    static core::Result<std::unique_ptr<CardGraph>> create(AVBufferRef* device, std::uint32_t in_w, std::uint32_t in_h,
                                                           const std::string& description);
    // The graph as the description builds it, linked but not configured (no device needed): what
    // each filter made of its options, for tests. Invalid when the description does not parse.
    static core::Result<std::unique_ptr<CardGraph>> parse(std::uint32_t in_w, std::uint32_t in_h,
                                                          const std::string& description);
    ~CardGraph();
    CardGraph(const CardGraph&) = delete;
    CardGraph& operator=(const CardGraph&) = delete;

    // Runs one frame (in_w × in_h × 4 bytes, read before this returns) through the graph. The
    // output belongs to the graph until the next call.
    core::Result<const AVFrame*> run(const std::uint8_t* bgra, std::int64_t pts);
    // The output's surface pool (VAAPI graphs), for the encoder; none for software graphs.
    AVBufferRef* output_frames() const;
    const std::string& description() const { return description_; }

    // The filter of the graph with this name (e.g. "scale_vaapi"), for tests.
    AVFilterContext* filter(const std::string& filter_name) const;

private:
    CardGraph() = default;
    AVFilterGraph* graph_ = nullptr;
    AVFilterContext* source_ = nullptr;
    AVFilterContext* sink_ = nullptr;
    AVFrame* out_ = nullptr;
    std::uint32_t in_w_ = 0, in_h_ = 0;
    std::string description_;
};

}  // namespace korvalen::recorder
