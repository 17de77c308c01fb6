/*
 * Scales captured BGRA frames and converts their format with FFmpeg filter graphs, on the card
 * through VAAPI or in software. The graph functions write the descriptions; CardGraph::create()
 * parses one, gives its upload filters the device and configures it. After that, each run() pushes
 * one frame and pulls one result, which stays owned by the graph. covering_input_rect() is
 * separate arithmetic: it finds which input pixels a given output rectangle depends on.
 */
#include "recorder/vaapi_passes.hpp"

#include "recorder/mux.hpp"

extern "C" {
#include <libavfilter/avfilter.h>
#include <libavfilter/buffersink.h>
#include <libavfilter/buffersrc.h>
#include <libavutil/buffer.h>
#include <libavutil/frame.h>
#include <libavutil/pixfmt.h>
}

#include <algorithm>
#include <cstring>

namespace korvalen::recorder {

namespace {

// ⌊a / b⌋ and ⌈a / b⌉ for b > 0, also for negative a.
std::int64_t floor_div(std::int64_t a, std::int64_t b) { return a >= 0 ? a / b : -((-a + b - 1) / b); }
// Integer division in C++ rounds towards zero, so negative values need their own branch: -1 / 4
// must give -1 for the floor and 0 for the ceiling.
std::int64_t ceil_div(std::int64_t a, std::int64_t b) { return a >= 0 ? (a + b - 1) / b : -(-a / b); }

// One axis of covering_input_rect: output pixels [o0, o1) of an axis `out` long, read from an
// axis `in` long. Output pixel o's centre lies at input position ((2o + 1)·in − out) / (2·out).
std::pair<std::uint32_t, std::uint32_t> cover_axis(std::uint32_t o0, std::uint32_t o1, std::uint32_t in,
                                                   std::uint32_t out) {
    // Without scaling, pixels map one to one and need no margin.
    if (in == out) return {o0, o1};
    const std::int64_t I = in, O = out;
    // From 1920 to 1280, output pixels [100, 200): the first centre lies at (201·1920 − 1280) /
    // 2560 = 150.25, so the floor is 150, less the scaler's reach. When enlarging, the first
    // centre is negative, which is why floor_div must handle that.
    const std::int64_t first = floor_div((2 * std::int64_t{o0} + 1) * I - O, 2 * O) - kScalerReach;
    // Uses the centre of the last pixel inside, o1 − 1. In the same example it is 298.75, so the
    // ceiling is 299, plus the reach.
    const std::int64_t last = ceil_div((2 * std::int64_t{o1} - 1) * I - O, 2 * O) + kScalerReach;
    const auto lo = static_cast<std::uint32_t>(std::clamp<std::int64_t>(first, 0, I));
    // The + 1 turns the last pixel into an exclusive end: 300 plus the reach in the example.
    // Clamping keeps the range inside the input at both edges.
    const auto hi = static_cast<std::uint32_t>(std::clamp<std::int64_t>(last + 1, 0, I));
    return {lo, hi};
}

std::string size_args(std::uint32_t w, std::uint32_t h) { return "w=" + std::to_string(w) + ":h=" + std::to_string(h); }

// Release callback for memory that is only lent. FFmpeg calls it when the last reference goes, and
// the pixels must stay with their owner.
void no_free(void*, std::uint8_t*) {}

}  // namespace

PixelRect covering_input_rect(const PixelRect& r, std::uint32_t in_w, std::uint32_t in_h, std::uint32_t out_w,
                              std::uint32_t out_h) {
    const auto [x0, x1] = cover_axis(r.x0, r.x1, in_w, out_w);
    const auto [y0, y1] = cover_axis(r.y0, r.y1, in_h, out_h);
    return {x0, y0, x1, y1};
}

// There is no hwdownload at the end, so the result remains a surface on the card.
std::string vaapi_nv12_graph(std::uint32_t out_w, std::uint32_t out_h) {
    return "hwupload,scale_vaapi=" + size_args(out_w, out_h) +
           ":format=nv12:out_color_matrix=bt709:out_color_primaries=bt709:out_color_transfer=bt709:out_range=limited";
}

// Scales on the card but brings the pixels back to main memory. The final format filter fixes
// which layout the download delivers.
std::string vaapi_bgra_graph(std::uint32_t out_w, std::uint32_t out_h) {
    return "hwupload,scale_vaapi=" + size_args(out_w, out_h) + ":format=bgra,hwdownload,format=bgra";
}

// Contains no hwupload, so create() accepts it without a device.
std::string software_nv12_graph(std::uint32_t out_w, std::uint32_t out_h) {
    return "scale=" + size_args(out_w, out_h) + ":flags=bilinear:out_color_matrix=bt709:out_range=limited,format=nv12";
}

std::string software_bgra_graph(std::uint32_t out_w, std::uint32_t out_h) {
    return "scale=" + size_args(out_w, out_h) + ":flags=bilinear,format=bgra";
}

std::string bgra_source_args(std::uint32_t w, std::uint32_t h) {
    // The time base sets the unit of the pts given to run(): 10,000,000 is one second. The pixel
    // format is passed as its number, which must match the format run() sets on its frames.
    return "video_size=" + std::to_string(w) + "x" + std::to_string(h) + ":pix_fmt=" + std::to_string(AV_PIX_FMT_BGRA) +
           ":time_base=1/10000000:pixel_aspect=1/1";
}

core::Result<std::unique_ptr<CardGraph>> CardGraph::parse(std::uint32_t in_w, std::uint32_t in_h,
                                                          const std::string& description) {
    // Owned from the start, so each early return below frees whatever has been built so far.
    std::unique_ptr<CardGraph> g(new CardGraph());
    g->in_w_ = in_w;
    g->in_h_ = in_h;
    g->description_ = description;
    auto fail = [&](core::Errc code, const std::string& what, int rc) {
        return core::Error{
            code, "graph \"" + description + "\": " + what + (rc < 0 ? ": " + av_error_text(rc) : std::string())};
    };
    g->graph_ = avfilter_graph_alloc();
    g->out_ = av_frame_alloc();
    if (!g->graph_ || !g->out_) return core::Error{core::Errc::Internal, "graph: out of memory"};
    // One thread: the passes run on the encoder thread, one frame at a time.
    g->graph_->nb_threads = 1;
    int rc = avfilter_graph_create_filter(&g->source_, avfilter_get_by_name("buffer"), "in",
                                          bgra_source_args(in_w, in_h).c_str(), nullptr, g->graph_);
    if (rc < 0) return fail(core::Errc::Internal, "source", rc);
    rc =
        avfilter_graph_create_filter(&g->sink_, avfilter_get_by_name("buffersink"), "out", nullptr, nullptr, g->graph_);
    if (rc < 0) return fail(core::Errc::Internal, "sink", rc);
    AVFilterInOut* outputs = avfilter_inout_alloc();
    AVFilterInOut* inputs = avfilter_inout_alloc();
    if (!outputs || !inputs) {
        avfilter_inout_free(&outputs);
        avfilter_inout_free(&inputs);
        return core::Error{core::Errc::Internal, "graph: out of memory"};
    }
    // The names look swapped because they are seen from the ends already in place: the source has
    // an open output, which feeds the description's input "in", and the sink has an open input,
    // fed by "out".
    outputs->name = av_strdup("in");
    outputs->filter_ctx = g->source_;
    inputs->name = av_strdup("out");
    inputs->filter_ctx = g->sink_;
    rc = avfilter_graph_parse_ptr(g->graph_, description.c_str(), &inputs, &outputs, nullptr);
    // The parser updates both lists through the pointers. Whatever it leaves is freed here, before
    // the result is tested, so success and failure both release it.
    avfilter_inout_free(&outputs);
    avfilter_inout_free(&inputs);
    // Invalid means the description itself is at fault; a graph that parses but cannot be set up
    // on this machine gives Unavailable in create().
    if (rc < 0) return fail(core::Errc::Invalid, "parse", rc);
    return g;
}

core::Result<std::unique_ptr<CardGraph>> CardGraph::create(AVBufferRef* device, std::uint32_t in_w, std::uint32_t in_h,
                                                           const std::string& description) {
    auto parsed = parse(in_w, in_h, description);
    if (!parsed) return parsed;
    auto& g = *parsed;
    auto fail = [&](core::Errc code, const std::string& what, int rc) {
        return core::Error{
            code, "graph \"" + description + "\": " + what + (rc < 0 ? ": " + av_error_text(rc) : std::string())};
    };
    // The device must be in place before avfilter_graph_config(), since hwupload needs it to set
    // up its output.
    for (unsigned i = 0; i < g->graph_->nb_filters; ++i) {
        AVFilterContext* f = g->graph_->filters[i];
        if (std::strcmp(f->filter->name, "hwupload") != 0) continue;
        if (!device) return fail(core::Errc::Unavailable, "no VAAPI device for the upload", 0);
        // A reference of the filter's own, released along with the graph. The caller keeps the one
        // it passed in.
        f->hw_device_ctx = av_buffer_ref(device);
        if (!f->hw_device_ctx) return core::Error{core::Errc::Internal, "graph: out of memory"};
    }
    if (const int rc = avfilter_graph_config(g->graph_, nullptr); rc < 0)
        return fail(core::Errc::Unavailable, "configure", rc);
    return parsed;
}

// Both calls accept null, so a graph whose parsing stopped halfway is destroyed correctly.
CardGraph::~CardGraph() {
    av_frame_free(&out_);
    avfilter_graph_free(&graph_);
}

// The returned frame belongs to the graph and holds its content only until the next run() or the
// graph's destruction. The input must be in_w_ × in_h_ × 4 bytes without row padding: 8,294,400
// for 1920 × 1080.
core::Result<const AVFrame*> CardGraph::run(const std::uint8_t* bgra, std::int64_t pts) {
    AVFrame* in = av_frame_alloc();
    if (!in) return core::Error{core::Errc::Internal, "graph: out of memory"};
    const std::size_t size = static_cast<std::size_t>(in_w_) * in_h_ * 4;
    // The capture's own buffer, lent to the graph: the push below uploads (or scales) it before
    // it returns, so no copy of the whole frame is made.
    in->buf[0] = av_buffer_create(const_cast<std::uint8_t*>(bgra), size, no_free, nullptr, AV_BUFFER_FLAG_READONLY);
    if (!in->buf[0]) {
        av_frame_free(&in);
        return core::Error{core::Errc::Internal, "graph: out of memory"};
    }
    in->data[0] = const_cast<std::uint8_t*>(bgra);
    in->linesize[0] = static_cast<int>(in_w_ * 4);
    in->format = AV_PIX_FMT_BGRA;
    in->width = static_cast<int>(in_w_);
    in->height = static_cast<int>(in_h_);
    in->sample_aspect_ratio = AVRational{1, 1};
    in->pts = pts;
    // What the capture holds: full-range sRGB, which the card converts to BT.709 limited YCbCr.
    in->color_range = AVCOL_RANGE_JPEG;
    in->colorspace = AVCOL_SPC_RGB;
    in->color_primaries = AVCOL_PRI_BT709;
    in->color_trc = AVCOL_TRC_IEC61966_2_1;
    // The flag makes the graph process the frame within this call, so the result can be pulled
    // right after. The source takes over the frame's references, and av_frame_free() then releases
    // the frame structure that remains.
    int rc = av_buffersrc_add_frame_flags(source_, in, AV_BUFFERSRC_FLAG_PUSH);
    av_frame_free(&in);
    if (rc < 0) return core::Error{core::Errc::Internal, "graph \"" + description_ + "\": push: " + av_error_text(rc)};
    // Releases the previous result, since the sink writes the new one into the same frame without
    // freeing what was there.
    av_frame_unref(out_);
    rc = av_buffersink_get_frame(sink_, out_);
    if (rc < 0) return core::Error{core::Errc::Internal, "graph \"" + description_ + "\": pull: " + av_error_text(rc)};
    return static_cast<const AVFrame*>(out_);
}

// Meaningful only after create() has configured the graph. The reference is borrowed from the
// sink, so a caller that keeps it needs its own. It is null when the graph ends in main memory, as
// after hwdownload.
AVBufferRef* CardGraph::output_frames() const { return av_buffersink_get_hw_frames_ctx(sink_); }

// Compares the filter's type, such as "scale_vaapi", not the name of the instance. The first match
// wins; with none the result is null.
AVFilterContext* CardGraph::filter(const std::string& filter_name) const {
    for (unsigned i = 0; i < graph_->nb_filters; ++i)
        if (filter_name == graph_->filters[i]->filter->name) return graph_->filters[i];
    return nullptr;
}

}  // namespace korvalen::recorder
