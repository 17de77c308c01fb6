/*
 * Draws the enabled cover slots (solid colour, picture or blur) over captured BGRA frames and
 * converts the result to NV12 at the output size. compose chooses the plain or the blur variant,
 * and both run through run_gpu, which first makes the state fit the sizes. In memory mode the
 * capture is scaled into an overlay, painted and converted with swscale; in card mode CardGraph
 * objects scale and convert, and only the blur variant goes through the overlay. State and scaled
 * textures are dropped when the sizes, slots or mode change, whereas decoded pictures stay cached.
 * use_card, use_card_stand_in and use_memory select the mode, and compose_cpu stands apart,
 * painting straight into the caller's buffer.
 */
#include "recorder/compositor.hpp"

#include "recorder/vaapi_passes.hpp"
#include "util/log.hpp"

extern "C" {
#include <libavutil/buffer.h>
#include <libavutil/frame.h>
#include <libavutil/pixfmt.h>
#include <libswscale/swscale.h>
}

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

namespace korvalen::recorder {

namespace {

auto lg() {
    static auto l = log::get("korvalen::recorder::compositor");
    return l;
}

using settings::CoverFill;
using settings::CoverSlot;

// Casting a NaN, negative or too large float to an unsigned integer is undefined in C++, so these
// cases are settled first. 4294967040 is the largest float below 2^32; from there on the result is
// the maximum.
std::uint32_t to_u32(float f) {
    if (std::isnan(f) || f <= 0.0f) return 0;
    if (f >= 4294967040.0f) return std::numeric_limits<std::uint32_t>::max();
    return static_cast<std::uint32_t>(f);
}

// Saturates instead of wrapping, so that a huge slot size added to its origin still ends up
// clipped to the frame edge in slot_rect.
std::uint32_t sat_add(std::uint32_t a, std::uint32_t b) {
    const std::uint64_t s = static_cast<std::uint64_t>(a) + b;
    return s > std::numeric_limits<std::uint32_t>::max() ? std::numeric_limits<std::uint32_t>::max()
                                                         : static_cast<std::uint32_t>(s);
}

// Default covers share one fixed key whatever their path field holds. Only picture slots are
// looked up by this key.
std::string cover_key(const CoverSlot& slot) {
    return slot.fill.type == CoverFill::Type::Default ? std::string(kDefaultCoverKey) : slot.fill.path;
}

// Stops at the first row that would run past `len`; rows before it stay painted. `width` is the
// width of the whole buffer in pixels, with no padding between rows.
void fill_color(std::uint8_t* buf, std::size_t len, std::uint32_t width, const PixelRect& r, std::uint8_t red,
                std::uint8_t green, std::uint8_t blue) {
    for (std::uint32_t y = r.y0; y < r.y1; ++y) {
        const std::size_t row = (static_cast<std::size_t>(y) * width + r.x0) * 4;
        if (row + static_cast<std::size_t>(r.width()) * 4 > len) return;
        std::uint8_t* p = buf + row;
        for (std::uint32_t x = 0; x < r.width(); ++x, p += 4) {
            p[0] = blue;
            p[1] = green;
            p[2] = red;
            p[3] = 255;
        }
    }
}

// ⌊2^40 / d⌋ + 1: (s × it) >> 40 equals s / d exactly for the blur's sums (s < 2^17, d < 2^10),
// because the error s × (it − 2^40/d) / 2^40 stays below 1/d.
std::uint64_t reciprocal(std::uint32_t d) { return ((std::uint64_t{1} << 40) / d) + 1; }

// Every frame of a picture as packed BGRA of w × h pixels (red and blue swapped), pixel (x, y)
// taken from the picture's column column_of(x, frame width) and row row_of(y, frame height).
template <class Column, class Row>
std::vector<std::vector<std::uint8_t>> picture_textures(const CoverImage& img, std::uint32_t w, std::uint32_t h,
                                                        Column column_of, Row row_of) {
    // Textures keep the order of the picture's frames, so an index from pick_cover_frame is valid
    // for both. Frame sizes are passed to the mapping frame by frame, since they may differ within
    // one picture.
    std::vector<std::vector<std::uint8_t>> textures;
    for (const auto& f : img.frames) {
        std::vector<std::uint8_t> px(static_cast<std::size_t>(w) * h * 4);
        for (std::uint32_t y = 0; y < h; ++y) {
            const std::size_t sy = row_of(y, f.height);
            for (std::uint32_t x = 0; x < w; ++x) {
                const std::uint8_t* s = &f.pixels[(sy * f.width + column_of(x, f.width)) * 4];
                std::uint8_t* d = &px[(static_cast<std::size_t>(y) * w + x) * 4];
                d[0] = s[2];
                d[1] = s[1];
                d[2] = s[0];
                d[3] = s[3];
            }
        }
        textures.push_back(std::move(px));
    }
    return textures;
}

// Copies a packed texture of the rectangle's size into the rectangle of a buffer `width` wide.
void copy_into(std::uint8_t* buf, std::uint32_t width, const PixelRect& r, const std::vector<std::uint8_t>& tex) {
    // Nothing is checked here: the rectangle must lie inside the buffer, and `tex` must hold width
    // × height × 4 bytes for that same rectangle.
    const std::size_t row_bytes = static_cast<std::size_t>(r.width()) * 4;
    for (std::uint32_t y = 0; y < r.height(); ++y)
        std::memcpy(buf + ((static_cast<std::size_t>(r.y0) + y) * width + r.x0) * 4, &tex[y * row_bytes], row_bytes);
}

}  // namespace

// The origin is rounded down and the size rounded up. With a width of 1920, x 10% and w 33.3%, x0
// is 192, the size is 639.36 raised to 640, and x1 is 832. Parts beyond the right or bottom edge
// are cut off; a slot with nothing left gives nullopt.
std::optional<PixelRect> slot_rect(const CoverSlot& slot, std::uint32_t width, std::uint32_t height) {
    const float W = static_cast<float>(width), H = static_cast<float>(height);
    const std::uint32_t x0 = to_u32(slot.x_pct / 100.0f * W);
    const std::uint32_t y0 = to_u32(slot.y_pct / 100.0f * H);
    const std::uint32_t w = to_u32(std::ceil(slot.w_pct / 100.0f * W));
    const std::uint32_t h = to_u32(std::ceil(slot.h_pct / 100.0f * H));
    const std::uint32_t x1 = std::min(width, sat_add(x0, w));
    const std::uint32_t y1 = std::min(height, sat_add(y0, h));
    if (x1 <= x0 || y1 <= y0) return std::nullopt;
    return PixelRect{x0, y0, x1, y1};
}

// Replaces each pixel by the mean of a square reaching `r` pixels to each side, done as a
// horizontal and then a vertical pass. The window is cut at the rectangle's edges, so pixels
// outside neither contribute nor change. Running sums make the cost per pixel independent of the
// radius.
void box_blur(std::uint8_t* buf, std::size_t len, std::uint32_t width, const PixelRect& rect, std::uint32_t r) {
    if (r == 0) return;
    const std::uint32_t rw = rect.width(), rh = rect.height();
    if (rw == 0 || rh == 0) return;
    // Tests the end of the last row, the furthest byte touched, so a rectangle that does not fit
    // leaves the buffer as it was.
    if ((static_cast<std::size_t>(rect.y1 - 1) * width + rect.x1) * 4 > len) return;
    const std::size_t n = static_cast<std::size_t>(rw) * rh * 4;
    // `a` holds the untouched pixels and `b` the horizontal result. The running sums still need
    // old values after their places have been rewritten, so neither pass reads from the buffer it
    // writes to.
    std::vector<std::uint8_t> a(n), b(n);
    for (std::uint32_t y = 0; y < rh; ++y)
        std::memcpy(&a[static_cast<std::size_t>(y) * rw * 4],
                    buf + ((static_cast<std::size_t>(rect.y0) + y) * width + rect.x0) * 4,
                    static_cast<std::size_t>(rw) * 4);
    // Horizontal: a → b.
    for (std::uint32_t y = 0; y < rh; ++y) {
        const std::uint8_t* src = &a[static_cast<std::size_t>(y) * rw * 4];
        std::uint8_t* dst = &b[static_cast<std::size_t>(y) * rw * 4];
        std::uint32_t sum[4] = {0, 0, 0, 0};
        std::uint32_t count = 0;
        // Fills the window of the first pixel: itself and up to `r` to its right. With rw 5 and r
        // 2 that is pixels 0 to 2, and the counts for x = 0 to 4 are then 3, 4, 5, 4, 3.
        for (std::uint32_t x = 0; x <= std::min(r, rw - 1); ++x, ++count)
            for (int c = 0; c < 4; ++c) sum[c] += src[x * 4 + c];
        for (std::uint32_t x = 0; x < rw; ++x) {
            // Recomputed for each pixel because the count shrinks near the edges; dividing by the
            // full window there would darken the border.
            const std::uint64_t inv = reciprocal(count);
            for (int c = 0; c < 4; ++c) dst[x * 4 + c] = static_cast<std::uint8_t>((sum[c] * inv) >> 40);
            // The sum is 64 bits wide so that a very large radius cannot wrap round and pass the
            // test as a small index.
            if (static_cast<std::uint64_t>(x) + r + 1 < rw) {
                const std::uint32_t add = x + r + 1;
                for (int c = 0; c < 4; ++c) sum[c] += src[add * 4 + c];
                ++count;
            }
            if (x >= r) {
                const std::uint32_t rem = x - r;
                for (int c = 0; c < 4; ++c) sum[c] -= src[rem * 4 + c];
                --count;
            }
        }
    }
    // Vertical: b → frame, row by row with one running sum per byte of a row (cache-friendly;
    // the same window rule as the horizontal pass, along every column).
    const std::size_t stride = static_cast<std::size_t>(width) * 4;
    const std::size_t row_bytes = static_cast<std::size_t>(rw) * 4;
    std::uint8_t* origin = buf + (static_cast<std::size_t>(rect.y0) * width + rect.x0) * 4;
    // One sum for each byte of a row lets the vertical pass read whole rows in memory order. The
    // frame can be overwritten directly, since the rows added and removed come from `b`.
    std::vector<std::uint32_t> sum(row_bytes, 0);
    std::uint32_t count = 0;
    auto add_row = [&](std::uint32_t y) {
        const std::uint8_t* row = &b[static_cast<std::size_t>(y) * row_bytes];
        for (std::size_t i = 0; i < row_bytes; ++i) sum[i] += row[i];
    };
    auto remove_row = [&](std::uint32_t y) {
        const std::uint8_t* row = &b[static_cast<std::size_t>(y) * row_bytes];
        for (std::size_t i = 0; i < row_bytes; ++i) sum[i] -= row[i];
    };
    for (std::uint32_t y = 0; y <= std::min(r, rh - 1); ++y, ++count) add_row(y);
    for (std::uint32_t y = 0; y < rh; ++y) {
        std::uint8_t* d = origin + y * stride;
        const std::uint64_t inv = reciprocal(count);
        for (std::size_t i = 0; i < row_bytes; ++i) d[i] = static_cast<std::uint8_t>((sum[i] * inv) >> 40);
        if (static_cast<std::uint64_t>(y) + r + 1 < rh) {
            add_row(y + r + 1);
            ++count;
        }
        // The row leaves only after the output for `y` has been written, because it still belongs
        // to that window.
        if (y >= r) {
            remove_row(y - r);
            --count;
        }
    }
}

// Bilinear BGRA scaling with 8-bit fixed-point weights and pixel centres aligned, the whole
// source stretched over the whole destination.
class BilinearScaler {
public:
    // Works out, once per output column and row, which two source pixels are mixed and in what
    // proportion. The source size must be at least 1, or `src - 1` would wrap; ensure_state turns
    // zero sizes away beforehand.
    BilinearScaler(std::uint32_t sw, std::uint32_t sh, std::uint32_t dw, std::uint32_t dh)
        : sw_(sw), sh_(sh), dw_(dw), dh_(dh), xs_(dw), ys_(dh) {
        auto fill = [](std::vector<Tap>& taps, std::uint32_t src, std::uint32_t dst) {
            for (std::uint32_t i = 0; i < dst; ++i) {
                // Going from 4 to 2 pixels, i = 0 gives c = 0.5, so pixels 0 and 1 are mixed with
                // weight 128 each. Going from 2 to 4, i = 0 gives -0.25, which is raised to 0 so
                // the edge pixel is used alone.
                double c = (i + 0.5) * src / dst - 0.5;
                if (c < 0) c = 0;
                auto a = static_cast<std::uint32_t>(c);
                // At the last source pixel there is no right-hand neighbour, so both taps name the
                // same pixel and `b` never points past the end.
                if (a >= src - 1) {
                    taps[i] = {src - 1, src - 1, 0};
                    continue;
                }
                taps[i] = {a, a + 1, static_cast<std::uint32_t>((c - a) * 256.0 + 0.5)};
            }
        };
        fill(xs_, sw, dw);
        fill(ys_, sh, dh);
    }
    // For each output row, two source rows are first mixed into one row of source width, which is
    // then sampled horizontally. Both buffers must be packed BGRA of the sizes given to the
    // constructor. The weights add up to 256, so a sum is at most 255 × 256 and fits in a byte
    // again after the shift.
    void scale(const std::uint8_t* src, std::uint8_t* dst) const {
        const std::size_t sstride = static_cast<std::size_t>(sw_) * 4;
        std::vector<std::uint16_t> row(static_cast<std::size_t>(sw_) * 4);
        for (std::uint32_t y = 0; y < dh_; ++y) {
            const Tap& ty = ys_[y];
            const std::uint8_t* r0 = src + ty.a * sstride;
            const std::uint8_t* r1 = src + ty.b * sstride;
            const std::uint32_t wy = ty.w, wy0 = 256 - wy;
            for (std::size_t i = 0; i < sstride; ++i)
                row[i] = static_cast<std::uint16_t>((r0[i] * wy0 + r1[i] * wy) >> 8);
            std::uint8_t* d = dst + static_cast<std::size_t>(y) * dw_ * 4;
            for (std::uint32_t x = 0; x < dw_; ++x, d += 4) {
                const Tap& tx = xs_[x];
                const std::uint16_t* p0 = &row[tx.a * 4];
                const std::uint16_t* p1 = &row[tx.b * 4];
                const std::uint32_t wx = tx.w, wx0 = 256 - wx;
                for (int c = 0; c < 4; ++c) d[c] = static_cast<std::uint8_t>((p0[c] * wx0 + p1[c] * wx) >> 8);
            }
        }
    }

private:
    // Source positions `a` and `b` with the weight `w` of `b` in 256ths; `a` gets the remaining
    // 256 - w.
    struct Tap {
        std::uint32_t a = 0, b = 0, w = 0;
    };
    std::uint32_t sw_, sh_, dw_, dh_;
    std::vector<Tap> xs_, ys_;
};

// Pass state: the two conversions, the overlay and the NV12 output; on the card, its graphs.
struct Compositor::VpState {
    // The sizes this state was built for. ensure_state compares them with each frame to decide
    // whether it can be reused.
    std::uint32_t in_w = 0, in_h = 0, out_w = 0, out_h = 0;
    std::optional<BilinearScaler> vp1;  // BGRA in → BGRA out (none when the sizes are equal)
    SwsContext* vp2 = nullptr;          // BGRA out → NV12 out
    // Packed BGRA of the output size, where slots are drawn. In card mode it stays empty until a
    // blur pass needs it.
    std::vector<std::uint8_t> overlay;
    AVFrame* nv12 = nullptr;
    // On the card, each made when a pass first needs it:
    std::unique_ptr<CardGraph> card_nv12;       // capture → NV12 of the output size
    // Stays null when capture and output have the same size; run_card then copies the capture
    // instead.
    std::unique_ptr<CardGraph> card_scale;      // capture → BGRA of the output size, read back (blur)
    std::unique_ptr<CardGraph> card_blur_nv12;  // overlay → NV12 (blur)

    // Both calls accept null, so a state abandoned halfway through ensure_state is released
    // correctly as well.
    ~VpState() {
        sws_freeContext(vp2);
        av_frame_free(&nv12);
    }
};

Compositor::Compositor(std::vector<CoverSlot> slots, std::filesystem::path covers)
    : slots_(std::move(slots)), covers_(std::move(covers)) {}
// Defaulted here, where VpState is a complete type, because destroying the owned state needs its
// definition.
Compositor::~Compositor() = default;
Compositor::Compositor(Compositor&&) noexcept = default;
Compositor& Compositor::operator=(Compositor&&) noexcept = default;

// av_buffer_unref gives up one reference and nulls the pointer it is handed, here just the local
// copy.
void Compositor::BufferUnref::operator()(AVBufferRef* b) const { av_buffer_unref(&b); }

// Drops what depends on sizes or slot rectangles. `image_cache_` is left alone, since decoded
// pictures depend on neither.
void Compositor::drop_state() {
    state_.reset();
    texture_cache_.clear();
    card_pictures_.clear();
}

// The next frame builds the state again, even at unchanged sizes. The time origin and the previous
// sample time carry on, so timestamps continue across a change of slots.
void Compositor::set_slots(std::vector<CoverSlot> slots) {
    slots_ = std::move(slots);
    drop_state();
}

// Switches to the card and builds the graphs at once, so that a failure appears here and not at
// the first frame. On an error the compositor is back in memory mode and stays usable. The
// returned frames context belongs to the graph that makes the final NV12 for the current slots,
// the same choice compose makes.
core::Result<AVBufferRef*> Compositor::use_card(AVBufferRef* device, std::uint32_t in_w, std::uint32_t in_h,
                                                std::uint32_t out_w, std::uint32_t out_h) {
    // A state built for memory mode at the same sizes would satisfy ensure_state, so it has to go
    // before the mode changes.
    drop_state();
    card_ = true;
    // Takes a reference of its own, so the caller may release its reference after this call.
    card_device_.reset(device ? av_buffer_ref(device) : nullptr);
    if (!card_device_) {
        use_memory();
        return core::Error{core::Errc::Unavailable, "no VAAPI device"};
    }
    // The frame carries only sizes here; ensure_state does not read its pixels.
    auto ready = ensure_state(GpuFrame{nullptr, in_w, in_h, 0}, out_w, out_h);
    if (ready) ready = ensure_card_graphs(has_blur());
    if (!ready) {
        use_memory();
        return ready.error();
    }
    const auto& graph = has_blur() ? state_->card_blur_nv12 : state_->card_nv12;
    return graph->output_frames();
}

// Runs the card path without a device: with `card_device_` empty, ensure_card_graphs picks the
// software graph descriptions. The rest of the control flow is the same as on a real card.
core::Result<void> Compositor::use_card_stand_in(std::uint32_t in_w, std::uint32_t in_h, std::uint32_t out_w,
                                                 std::uint32_t out_h) {
    drop_state();
    card_ = true;
    card_device_.reset();
    auto ready = ensure_state(GpuFrame{nullptr, in_w, in_h, 0}, out_w, out_h);
    if (ready) ready = ensure_card_graphs(has_blur());
    if (!ready) use_memory();
    return ready;
}

void Compositor::use_memory() {
    drop_state();
    card_ = false;
    card_device_.reset();
}

bool Compositor::has_enabled_slot() const {
    return std::any_of(slots_.begin(), slots_.end(), [](const CoverSlot& s) { return s.enabled; });
}

// Disabled blur slots do not count, so they do not bring in the costlier blur variant.
bool Compositor::has_blur() const {
    return std::any_of(slots_.begin(), slots_.end(),
                       [](const CoverSlot& s) { return s.enabled && s.fill.type == CoverFill::Type::Blur; });
}

// Decodes a picture on first use and keeps the outcome under its key. A failed load is stored too,
// as an empty optional, so it is not tried again on each frame. A file that changes later under
// the same path is therefore not picked up. The pointer refers to the cache entry.
const CoverImage* Compositor::cover_for(const CoverSlot& slot) {
    const std::string key = cover_key(slot);
    auto it = image_cache_.find(key);
    if (it == image_cache_.end()) {
        std::optional<CoverImage> img;
        if (slot.fill.type == CoverFill::Type::Default) {
            const auto& png = default_cover_png();
            img = decode_cover_image(png.data(), png.size(), kDefaultCoverKey);
        } else {
            img = load_cover_image(slot.fill.path, covers_);
        }
        it = image_cache_.emplace(key, std::move(img)).first;
    }
    return it->second ? &*it->second : nullptr;
}

// Draws in list order, so a blur slot softens what earlier slots painted, and later slots lie on
// top of it. The other path draws blur slots last. A buffer too small for the stated size is left
// unchanged.
void Compositor::compose_cpu(std::uint8_t* buf, std::size_t len, std::uint32_t width, std::uint32_t height,
                             std::uint64_t t) {
    if (static_cast<std::uint64_t>(width) * height * 4 > len) return;
    for (const auto& slot : slots_)
        if (slot.enabled) draw_slot_cpu(buf, len, width, height, slot, t);
}

void Compositor::draw_slot_cpu(std::uint8_t* buf, std::size_t len, std::uint32_t width, std::uint32_t height,
                               const CoverSlot& slot, std::uint64_t t) {
    const auto rect = slot_rect(slot, width, height);
    if (!rect) return;
    switch (slot.fill.type) {
        case CoverFill::Type::Color:
            fill_color(buf, len, width, *rect, slot.fill.r, slot.fill.g, slot.fill.b);
            break;
        case CoverFill::Type::Image:
        case CoverFill::Type::Default: {
            const CoverImage* img = cover_for(slot);
            if (!img || img->frames.empty()) return;
            // The check for an empty picture has to come first, because `size() - 1` would wrap
            // with no frames.
            const CoverFrame& f = img->frames[std::min(pick_cover_frame(*img, t), img->frames.size() - 1)];
            blit_cover_frame(buf, len, width, rect->x0, rect->y0, rect->width(), rect->height(), f.pixels.data(),
                             f.pixels.size(), f.width, f.height);
            break;
        }
        case CoverFill::Type::Blur:
            box_blur(buf, len, width, *rect, slot.fill.radius);
            break;
    }
}

// Keeps the current state while all four sizes match, otherwise drops it together with the
// textures and builds a new one. After a failure no state is left, so the next call tries again.
core::Result<void> Compositor::ensure_state(const GpuFrame& frame, std::uint32_t out_w, std::uint32_t out_h) {
    if (state_ && state_->in_w == frame.width && state_->in_h == frame.height && state_->out_w == out_w &&
        state_->out_h == out_h)
        return {};
    drop_state();
    // NV12 stores one chroma sample for each 2 × 2 block, so the output sides must be even:
    // 1920×1080 passes and 1921×1080 does not. The capture may have odd sides.
    if (frame.width == 0 || frame.height == 0 || out_w < 2 || out_h < 2 || out_w % 2 || out_h % 2)
        return core::Error{core::Errc::Invalid, "invalid size " + std::to_string(frame.width) + "×" +
                                                    std::to_string(frame.height) + "→" + std::to_string(out_w) + "×" +
                                                    std::to_string(out_h)};
    auto st = std::make_unique<VpState>();
    st->in_w = frame.width;
    st->in_h = frame.height;
    st->out_w = out_w;
    st->out_h = out_h;
    if (card_) {
        // The card's graphs are made by ensure_card_graphs, as the passes need them.
        lg()->info("compositor: VP1 {}×{}→{}×{} BGRA, VP2 {}×{} BGRA→NV12 (BT.709 full→limited)", frame.width,
                   frame.height, out_w, out_h, out_w, out_h);
        state_ = std::move(st);
        ++state_builds_;
        return {};
    }
    if (frame.width != out_w || frame.height != out_h) st->vp1.emplace(frame.width, frame.height, out_w, out_h);
    // Source and target sizes are equal because scaling has already happened, so this context only
    // changes the pixel format.
    st->vp2 = sws_getContext(static_cast<int>(out_w), static_cast<int>(out_h), AV_PIX_FMT_BGRA, static_cast<int>(out_w),
                             static_cast<int>(out_h), AV_PIX_FMT_NV12, SWS_POINT, nullptr, nullptr, nullptr);
    if (!st->vp2) return core::Error{core::Errc::Internal, "VP2 sws_getContext failed"};
    const int* bt709 = sws_getCoefficients(SWS_CS_ITU709);
    // The 1 marks full-range input and the 0 limited-range output, so black goes from 0 to luma 16
    // and white from 255 to 235. The last three arguments leave brightness, contrast and
    // saturation neutral.
    sws_setColorspaceDetails(st->vp2, bt709, 1, bt709, 0, 0, 1 << 16, 1 << 16);
    st->overlay.assign(static_cast<std::size_t>(out_w) * out_h * 4, 0);
    st->nv12 = av_frame_alloc();
    if (!st->nv12) return core::Error{core::Errc::Internal, "VP2 av_frame_alloc failed"};
    st->nv12->format = AV_PIX_FMT_NV12;
    st->nv12->width = static_cast<int>(out_w);
    st->nv12->height = static_cast<int>(out_h);
    // These tags must agree with the conversion set up above, or a reader of the frame would
    // interpret its colours differently.
    st->nv12->color_range = AVCOL_RANGE_MPEG;
    st->nv12->colorspace = AVCOL_SPC_BT709;
    st->nv12->color_primaries = AVCOL_PRI_BT709;
    st->nv12->color_trc = AVCOL_TRC_BT709;
    // Format and dimensions must be set before this call, which sizes the planes from them.
    if (av_frame_get_buffer(st->nv12, 0) < 0)
        return core::Error{core::Errc::Internal, "VP2 av_frame_get_buffer failed"};
    lg()->info("compositor: VP1 {}×{}→{}×{} BGRA, VP2 {}×{} BGRA→NV12 (BT.709 full→limited)", frame.width, frame.height,
               out_w, out_h, out_w, out_h);
    // Installed only once everything has succeeded, so `state_` never holds a half-built state and
    // the counter covers completed builds only.
    state_ = std::move(st);
    ++state_builds_;
    return {};
}

// Makes just the graphs the requested variant needs and keeps those already there. It relies on
// ensure_state having stored the sizes first.
core::Result<void> Compositor::ensure_card_graphs(bool blur) {
    if (!state_) return core::Error{core::Errc::Internal, "VpState not init"};
    auto& st = *state_;
    AVBufferRef* device = card_device_.get();
    auto make = [&](std::unique_ptr<CardGraph>& slot, std::uint32_t w, std::uint32_t h, const std::string& vaapi,
                    const std::string& software) -> core::Result<void> {
        // A graph is stored only after creation succeeds, so a failed one is attempted again on
        // the next call.
        if (slot) return {};
        auto g = CardGraph::create(device, w, h, device ? vaapi : software);
        if (!g) return g.error();
        slot = std::move(*g);
        lg()->info("compositor: on the card: {}×{} → {}", w, h, slot->description());
        return {};
    };
    if (!blur)
        return make(st.card_nv12, st.in_w, st.in_h, vaapi_nv12_graph(st.out_w, st.out_h),
                    software_nv12_graph(st.out_w, st.out_h));
    // The blur is drawn in memory: the scaled frame comes back (no scaling: the capture is
    // already the size), then goes up again for the conversion.
    if (st.in_w != st.out_w || st.in_h != st.out_h)
        if (auto made = make(st.card_scale, st.in_w, st.in_h, vaapi_bgra_graph(st.out_w, st.out_h),
                             software_bgra_graph(st.out_w, st.out_h));
            !made)
            return made;
    return make(st.card_blur_nv12, st.out_w, st.out_h, vaapi_nv12_graph(st.out_w, st.out_h),
                software_nv12_graph(st.out_w, st.out_h));
}

// Paints into the captured frame itself, before the card scales it, so the caller's pixels change.
// Slots are placed in output coordinates (W × H) and then mapped to the capture pixels that cover
// them. Blur slots are left out.
void Compositor::paint_slots_on_capture(const GpuFrame& frame, std::uint32_t W, std::uint32_t H, std::uint64_t t) {
    const std::size_t len = static_cast<std::size_t>(frame.width) * frame.height * 4;
    for (const auto& slot : slots_) {
        if (!slot.enabled || slot.fill.type == CoverFill::Type::Blur) continue;
        const auto rect = slot_rect(slot, W, H);
        if (!rect) continue;
        const PixelRect cover = covering_input_rect(*rect, frame.width, frame.height, W, H);
        if (cover.x1 <= cover.x0 || cover.y1 <= cover.y0) continue;
        if (slot.fill.type == CoverFill::Type::Color) {
            fill_color(frame.bgra, len, frame.width, cover, slot.fill.r, slot.fill.g, slot.fill.b);
            continue;
        }
        const CoverImage* img = cover_for(slot);
        if (!img || img->frames.empty()) continue;
        // The position is part of the key, unlike in `texture_cache_`, because the mapping from
        // capture pixels to picture pixels depends on where the slot lies. Capture and output
        // sizes need no place in it, as a change of either clears the cache.
        const auto key = std::make_tuple(cover_key(slot), rect->x0, rect->y0, rect->x1, rect->y1);
        auto it = card_pictures_.find(key);
        if (it == card_pictures_.end()) {
            // Each input pixel of the cover takes the picture pixel under its place in the output
            // (nearest neighbour); pixels of the cover outside the slot's rectangle repeat the
            // picture's edge.
            auto source = [](std::uint32_t i, std::uint32_t in, std::uint32_t out, std::uint32_t r0, std::uint32_t rn,
                             std::uint32_t src) -> std::size_t {
                // With a capture 3840 wide, an output of 1920, a slot at 100 of width 200 and a
                // picture 400 wide, capture column 220 lands on output column 110 and so on
                // picture column 20. Column 198 would give -2 and is clamped to 0.
                const double o = static_cast<double>(i) * out / in;
                const double k = std::floor((o - r0) / rn * src);
                return static_cast<std::size_t>(std::clamp(k, 0.0, static_cast<double>(src - 1)));
            };
            auto column = [&](std::uint32_t x, std::uint32_t fw) {
                return source(cover.x0 + x, frame.width, W, rect->x0, rect->width(), fw);
            };
            auto row = [&](std::uint32_t y, std::uint32_t fh) {
                return source(cover.y0 + y, frame.height, H, rect->y0, rect->height(), fh);
            };
            it = card_pictures_.emplace(key, picture_textures(*img, cover.width(), cover.height(), column, row)).first;
        }
        const auto& textures = it->second;
        copy_into(frame.bgra, frame.width, cover, textures[std::min(pick_cover_frame(*img, t), textures.size() - 1)]);
    }
}

// Requires a state from ensure_state. The graphs receive the frame's own time as pts, while `t`,
// counted from the first frame, only selects animation frames here.
core::Result<const AVFrame*> Compositor::run_card(const GpuFrame& frame, bool blur, std::uint64_t t) {
    auto& st = *state_;
    if (auto ready = ensure_card_graphs(blur); !ready) return ready.error();
    const auto pts = static_cast<std::int64_t>(frame.time);
    if (!blur) {
        // The frame stays on the card from the upload to the encoder.
        paint_slots_on_capture(frame, st.out_w, st.out_h, t);
        return st.card_nv12->run(frame.bgra, pts);
    }
    // ensure_state does not allocate the overlay in card mode, so it gets its size here; later
    // passes find it already large enough.
    st.overlay.resize(static_cast<std::size_t>(st.out_w) * st.out_h * 4);
    const std::size_t row_bytes = static_cast<std::size_t>(st.out_w) * 4;
    if (st.card_scale) {
        auto scaled = st.card_scale->run(frame.bgra, pts);
        if (!scaled) return scaled;
        const AVFrame* f = *scaled;
        // Copied row by row because the rows of an AVFrame may carry padding, while the overlay is
        // packed.
        for (std::uint32_t y = 0; y < st.out_h; ++y)
            std::memcpy(&st.overlay[y * row_bytes], f->data[0] + static_cast<std::ptrdiff_t>(y) * f->linesize[0],
                        row_bytes);
    } else {
        std::memcpy(st.overlay.data(), frame.bgra, st.overlay.size());
    }
    // Colours and pictures go in before the blur, so a blur slot also softens covers beneath it.
    // Blur does not depend on time, hence the 0 passed below.
    if (auto drawn = draw_slots_gpu(st.out_w, st.out_h, t); !drawn) return drawn.error();
    for (const auto& slot : slots_)
        if (slot.enabled && slot.fill.type == CoverFill::Type::Blur)
            draw_slot_cpu(st.overlay.data(), st.overlay.size(), st.out_w, st.out_h, slot, 0);
    return st.card_blur_nv12->run(st.overlay.data(), pts);
}

// Draws colour and picture slots into the overlay in memory, in list order, for the memory path
// and for the blur variant on the card.
core::Result<void> Compositor::draw_slots_gpu(std::uint32_t W, std::uint32_t H, std::uint64_t t) {
    const bool any = std::any_of(slots_.begin(), slots_.end(),
                                 [](const CoverSlot& s) { return s.enabled && s.fill.type != CoverFill::Type::Blur; });
    if (!any) return {};
    if (!state_) return core::Error{core::Errc::Internal, "VpState not init"};
    auto& overlay = state_->overlay;
    for (const auto& slot : slots_) {
        if (!slot.enabled || slot.fill.type == CoverFill::Type::Blur) continue;
        const auto rect = slot_rect(slot, W, H);
        if (!rect) continue;
        if (slot.fill.type == CoverFill::Type::Color) {
            fill_color(overlay.data(), overlay.size(), W, *rect, slot.fill.r, slot.fill.g, slot.fill.b);
            continue;
        }
        const CoverImage* img = cover_for(slot);
        if (!img || img->frames.empty()) continue;
        const std::size_t index = pick_cover_frame(*img, t);
        // Position is left out of the key, so slots showing the same picture at the same size
        // share one set of textures.
        const auto key = std::make_tuple(cover_key(slot), rect->width(), rect->height());
        auto it = texture_cache_.find(key);
        if (it == texture_cache_.end()) {
            // Every frame scaled once to the rectangle (nearest neighbour, RGBA → BGRA).
            auto scale = [](std::uint32_t rn) {
                return [rn](std::uint32_t i, std::uint32_t src) {
                    // With a slot 100 wide and a picture 400 wide, column 25 reads column 100 and
                    // the last column, 99, reads 396, so the index stays below `src`. The 64-bit
                    // product keeps large sizes from wrapping.
                    return static_cast<std::size_t>(static_cast<std::uint64_t>(i) * src / rn);
                };
            };
            it = texture_cache_
                     .emplace(key, picture_textures(*img, rect->width(), rect->height(), scale(rect->width()),
                                                    scale(rect->height())))
                     .first;
        }
        copy_into(overlay.data(), W, *rect, it->second[std::min(index, it->second.size() - 1)]);
    }
    return {};
}

// Common path of both variants. The state is checked before the pixels, so an unusable size is
// reported even when the frame has no data. Later failures come back as Internal.
ComposeResult Compositor::run_gpu(const GpuFrame& frame, std::uint32_t out_w, std::uint32_t out_h, bool blur) {
    auto internal = [](std::string text) { return core::Error{core::Errc::Internal, std::move(text)}; };
    if (auto ready = ensure_state(frame, out_w, out_h); !ready) {
        // Sizes the passes cannot take are the caller's (Invalid); anything else is the passes'
        // own failure.
        return core::Error{ready.error().code, "VpState init: " + ready.error().message};
    }
    if (!frame.bgra) return core::Error{core::Errc::Invalid, "VP1 VideoProcessorBlt: no frame"};
    // The first frame that gets this far becomes time zero: with a start of 5000, a frame at 5040
    // gets t = 40. A frame from before the start gets 0 instead of an unsigned wrap.
    if (!first_frame_time_) first_frame_time_ = frame.time;
    const std::uint64_t t = frame.time >= *first_frame_time_ ? frame.time - *first_frame_time_ : 0;

    if (card_) {
        auto r = run_card(frame, blur, t);
        if (!r) return internal(r.error().message);
        return timed(*r, t);
    }
    // Pass 1: scale the capture over the whole output.
    auto& st = *state_;
    if (st.vp1) {
        st.vp1->scale(frame.bgra, st.overlay.data());
    } else {
        // Without a scaler both sizes are equal, so the overlay's size is exactly that of the
        // capture.
        std::memcpy(st.overlay.data(), frame.bgra, st.overlay.size());
    }
    // Draw: colour and picture slots, then (blur variant) the blur slots.
    if (auto drawn = draw_slots_gpu(out_w, out_h, t); !drawn) return internal(drawn.error().message);
    if (blur)
        for (const auto& slot : slots_)
            if (slot.enabled && slot.fill.type == CoverFill::Type::Blur)
                draw_slot_cpu(st.overlay.data(), st.overlay.size(), out_w, out_h, slot, 0);
    // Pass 2: BGRA → NV12.
    if (av_frame_make_writable(st.nv12) < 0) return internal("VP2 VideoProcessorBlt: frame not writable");
    const std::uint8_t* src[4] = {st.overlay.data(), nullptr, nullptr, nullptr};
    const int src_stride[4] = {static_cast<int>(out_w * 4), 0, 0, 0};
    if (sws_scale(st.vp2, src, src_stride, 0, static_cast<int>(out_h), st.nv12->data, st.nv12->linesize) <= 0)
        return internal("VP2 VideoProcessorBlt: conversion failed");

    return timed(st.nv12, t);
}

// Reached only after a successful pass. The duration is the distance back to the previous
// successful frame: times 0, 40, 80 give 0, 40, 40, and if the frame at 40 fails, the one at 80
// gets 80. The NV12 frame is passed on as a plain pointer, without a new reference.
ComposedFrame Compositor::timed(const AVFrame* nv12, std::uint64_t t) {
    ComposedFrame out;
    out.nv12 = nv12;
    out.sample_time = static_cast<std::int64_t>(t);
    out.duration = prev_sample_time_ ? out.sample_time - *prev_sample_time_ : 0;
    prev_sample_time_ = out.sample_time;
    return out;
}

// Enabled blur slots are not drawn by this variant; compose selects the other one when there are
// some.
ComposeResult Compositor::compose_gpu(const GpuFrame& frame, std::uint32_t out_w, std::uint32_t out_h) {
    return run_gpu(frame, out_w, out_h, false);
}

ComposeResult Compositor::compose_gpu_blur(const GpuFrame& frame, std::uint32_t out_w, std::uint32_t out_h) {
    return run_gpu(frame, out_w, out_h, true);
}

ComposeResult Compositor::compose(const GpuFrame& frame, std::uint32_t out_w, std::uint32_t out_h) {
    return has_blur() ? compose_gpu_blur(frame, out_w, out_h) : compose_gpu(frame, out_w, out_h);
}

// The reference is to the live overlay, which the next pass rewrites and drop_state destroys.
// Without a state, a shared empty vector is returned so that the reference stays valid.
const std::vector<std::uint8_t>& Compositor::overlay() const {
    static const std::vector<std::uint8_t> empty;
    return state_ ? state_->overlay : empty;
}

}  // namespace korvalen::recorder
