// The cover-slot compositor: hides the rectangles the user chose in every recorded or previewed
// frame with a colour, a picture (still or animated), the built-in default cover or a blur.
//
//   Compositor comp(cfg.cover_slots);              // nothing is loaded until a frame needs it
//   comp.compose_cpu(bgra, len, w, h, t);          // CPU path and preview: in place, never fails
//
//   auto r = comp.compose_gpu({bgra, w, h, t}, 1920, 1080);   // GPU path: scale + covers + NV12
//   if (auto* f = std::get_if<ComposedFrame>(&r)) encode(f->nv12, f->sample_time, f->duration);
//
// Buffers are 8-bit BGRA with tightly packed rows. Times are 100-nanosecond units.
//
// The GPU passes: the captured frame is scaled to the output size into a BGRA overlay (pass 1),
// colour and picture slots are drawn into it (pictures pre-scaled once per rectangle size and
// copied without blending), blur slots are blurred afterwards, and pass 2 converts the overlay to
// NV12 with the BT.709 matrix from full-range RGB to limited-range YCbCr.
//
// Where they run: on the graphics card once `use_card` has been given a VAAPI device (the frame
// is uploaded once and the card's video processor scales and converts it; see vaapi_passes.hpp),
// otherwise in memory (libswscale) with the same geometry and fills, handing out a
// system-memory NV12 frame that a hardware encoder uploads.
//
// A compositor is used by one thread at a time (the preview's behind its owner's mutex).
#pragma once

#include "core/error.hpp"
#include "recorder/cover_image.hpp"
#include "settings/records.hpp"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <variant>
#include <vector>

struct AVBufferRef;
struct AVFrame;

namespace korvalen::recorder {

// Columns x0..x1-1 and rows y0..y1-1 of a frame.
struct PixelRect {
    std::uint32_t x0 = 0, y0 = 0, x1 = 0, y1 = 0;
    std::uint32_t width() const { return x1 - x0; }
    std::uint32_t height() const { return y1 - y0; }
    friend bool operator==(const PixelRect&, const PixelRect&) = default;
};

// The rectangle of a slot in a W × H frame: left/top rounded down, width/height rounded up,
// clipped at the right and bottom edges; none when nothing remains.
std::optional<PixelRect> slot_rect(const settings::CoverSlot& slot, std::uint32_t width, std::uint32_t height);

// Box blur of a rectangle of a BGRA buffer `width` pixels wide, with sliding sums: horizontal then
// vertical, only pixels inside the rectangle enter the average. Radius 0 changes nothing.
void box_blur(std::uint8_t* buf, std::size_t len, std::uint32_t width, const PixelRect& rect, std::uint32_t radius);

// A captured frame handed to the GPU passes. The passes on the card paint the colour and
// picture slots into it before the upload.
struct GpuFrame {
    std::uint8_t* bgra = nullptr;  // width × height × 4 bytes
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint64_t time = 0;  // the tick's presentation time
};

// What a GPU pass returns: the NV12 frame (in memory, or a VAAPI surface when the passes run on
// the card; owned by the compositor, valid until its next pass),
// the sample time (tick time minus the first composed tick's) and the duration since the
// previous composed frame (0 for the first).
struct ComposedFrame {
    const AVFrame* nv12 = nullptr;
    std::int64_t sample_time = 0;
    std::int64_t duration = 0;
};
// Invalid: sizes the passes cannot take, or no frame; Internal: a pass failed.
using ComposeResult = core::Result<ComposedFrame>;

class Compositor {
public:
    // `covers` is the only folder image slots may read from (default: the data folder's covers).
    explicit Compositor(std::vector<settings::CoverSlot> slots, std::filesystem::path covers = covers_dir());
    ~Compositor();
    Compositor(Compositor&&) noexcept;
    Compositor& operator=(Compositor&&) noexcept;

    // Replaces the slots; drops the pass state and the scaled pictures, keeps decoded pictures
    // and the first frame time.
    void set_slots(std::vector<settings::CoverSlot> slots);
    const std::vector<settings::CoverSlot>& slots() const { return slots_; }
    bool has_enabled_slot() const;
    // At least one enabled slot with a blur fill.
    bool has_blur() const;

    // Draws every enabled slot in list order into the buffer (len ≥ width × height × 4).
    void compose_cpu(std::uint8_t* buf, std::size_t len, std::uint32_t width, std::uint32_t height, std::uint64_t t);
    void draw_slot_cpu(std::uint8_t* buf, std::size_t len, std::uint32_t width, std::uint32_t height,
                       const settings::CoverSlot& slot, std::uint64_t t);

    // GPU passes: without and with the blur read-back (in software both draw blur slots after the
    // colour and picture slots).
    ComposeResult compose_gpu(const GpuFrame& frame, std::uint32_t out_width, std::uint32_t out_height);
    ComposeResult compose_gpu_blur(const GpuFrame& frame, std::uint32_t out_width, std::uint32_t out_height);
    // compose_gpu_blur when a blur slot is enabled, else compose_gpu.
    ComposeResult compose(const GpuFrame& frame, std::uint32_t out_width, std::uint32_t out_height);

    // Runs the GPU passes on the graphics card through this VAAPI device from now on, for
    // frames of in_w × in_h composed at out_w × out_h. The card's filter graphs are built at
    // once, so that a card that cannot run them is known before the encoder is opened. Returns
    // the surface pool of the NV12 frames the passes will hand out (for the encoder); on failure
    // the reason (Unavailable: no device, or the card cannot run the graphs), and the passes
    // stay in memory.
    core::Result<AVBufferRef*> use_card(AVBufferRef* vaapi_device, std::uint32_t in_w, std::uint32_t in_h,
                                        std::uint32_t out_w, std::uint32_t out_h);
    // Tests: the card's passes with libavfilter's software filters standing in for the card's
    // (same painting, sizes, formats and conversion).
    core::Result<void> use_card_stand_in(std::uint32_t in_w, std::uint32_t in_h, std::uint32_t out_w,
                                         std::uint32_t out_h);
    // Back to the passes in memory.
    void use_memory();
    bool on_card() const { return card_; }

    // The BGRA overlay of the last GPU pass (output size), for tests and diagnostics; on the card
    // only the blur variant keeps one in memory.
    const std::vector<std::uint8_t>& overlay() const;
    // Number of times the pass state was (re)built, and of cached scaled-picture sets.
    std::uint64_t state_builds() const { return state_builds_; }
    std::size_t texture_cache_size() const { return texture_cache_.size() + card_pictures_.size(); }

private:
    struct VpState;
    struct BufferUnref {
        void operator()(AVBufferRef* b) const;
    };
    const CoverImage* cover_for(const settings::CoverSlot& slot);
    core::Result<void> ensure_state(const GpuFrame& frame, std::uint32_t out_w, std::uint32_t out_h);
    core::Result<void> ensure_card_graphs(bool blur);
    core::Result<void> draw_slots_gpu(std::uint32_t out_w, std::uint32_t out_h, std::uint64_t t);
    void paint_slots_on_capture(const GpuFrame& frame, std::uint32_t out_w, std::uint32_t out_h, std::uint64_t t);
    core::Result<const AVFrame*> run_card(const GpuFrame& frame, bool blur, std::uint64_t t);
    ComposeResult run_gpu(const GpuFrame& frame, std::uint32_t out_w, std::uint32_t out_h, bool blur);
    // The pass's output with its sample time and the duration since the previous one.
    ComposedFrame timed(const AVFrame* nv12, std::uint64_t t);
    void drop_state();

    std::vector<settings::CoverSlot> slots_;
    std::filesystem::path covers_;
    std::optional<std::uint64_t> first_frame_time_;
    std::optional<std::int64_t> prev_sample_time_;
    std::map<std::string, std::optional<CoverImage>> image_cache_;
    std::map<std::tuple<std::string, std::uint32_t, std::uint32_t>, std::vector<std::vector<std::uint8_t>>>
        texture_cache_;
    // Pictures painted into the capture for the card's passes: each frame of a picture mapped
    // onto the input pixels that cover one slot rectangle (cover key, rectangle x0, y0, x1, y1).
    std::map<std::tuple<std::string, std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t>,
             std::vector<std::vector<std::uint8_t>>>
        card_pictures_;
    std::unique_ptr<VpState> state_;
    std::uint64_t state_builds_ = 0;
    bool card_ = false;                                      // the passes run on the card (or its software stand-in)
    std::unique_ptr<AVBufferRef, BufferUnref> card_device_;  // none: the software stand-in
};

}  // namespace korvalen::recorder
