#include "recorder/compositor.hpp"
#include "recorder/vaapi_passes.hpp"

#include "image_util.hpp"
#include "support/result_matchers.hpp"
#include "util/log.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <turbojpeg.h>

extern "C" {
#include <libavfilter/avfilter.h>
#include <libavutil/frame.h>
#include <libavutil/opt.h>
}

#include <cstdlib>

namespace korvalen::recorder {
namespace {

bool is_composed(const ComposeResult& r) { return r.ok(); }

using settings::CoverFill;
using settings::CoverSlot;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::TempDir;

CoverSlot slot(float x, float y, float w, float h, CoverFill fill, bool enabled = true) {
    CoverSlot s;
    s.id = "s";
    s.enabled = enabled;
    s.x_pct = x;
    s.y_pct = y;
    s.w_pct = w;
    s.h_pct = h;
    s.fill = std::move(fill);
    return s;
}

// A BGRA frame filled with one colour.
std::vector<std::uint8_t> frame(std::uint32_t w, std::uint32_t h, std::uint8_t b, std::uint8_t g, std::uint8_t r) {
    std::vector<std::uint8_t> px(static_cast<std::size_t>(w) * h * 4);
    for (std::size_t i = 0; i < px.size(); i += 4) {
        px[i] = b;
        px[i + 1] = g;
        px[i + 2] = r;
        px[i + 3] = 255;
    }
    return px;
}

// A BGRA checkerboard of black and white cells.
std::vector<std::uint8_t> checker(std::uint32_t w, std::uint32_t h, std::uint32_t cell) {
    std::vector<std::uint8_t> px(static_cast<std::size_t>(w) * h * 4);
    for (std::uint32_t y = 0; y < h; ++y)
        for (std::uint32_t x = 0; x < w; ++x) {
            const std::uint8_t v = ((x / cell + y / cell) % 2) ? 255 : 0;
            auto* p = &px[(static_cast<std::size_t>(y) * w + x) * 4];
            p[0] = p[1] = p[2] = v;
            p[3] = 255;
        }
    return px;
}

const std::uint8_t* at(const std::vector<std::uint8_t>& px, std::uint32_t w, std::uint32_t x, std::uint32_t y,
                       int channels = 4) {
    return &px[(static_cast<std::size_t>(y) * w + x) * channels];
}

// Encodes BGRA as a JPEG (quality 85) and decodes it again as RGB: the frames the tests check
// went through a lossy codec, as in a recording or the preview.
std::vector<std::uint8_t> jpeg_roundtrip(const std::vector<std::uint8_t>& bgra, std::uint32_t w, std::uint32_t h) {
    tjhandle c = tjInitCompress();
    unsigned char* jpeg = nullptr;
    unsigned long size = 0;
    EXPECT_EQ(tjCompress2(c, bgra.data(), static_cast<int>(w), 0, static_cast<int>(h), TJPF_BGRA, &jpeg, &size,
                          TJSAMP_420, 85, 0),
              0);
    tjDestroy(c);
    tjhandle d = tjInitDecompress();
    std::vector<std::uint8_t> rgb(static_cast<std::size_t>(w) * h * 3);
    EXPECT_EQ(tjDecompress2(d, jpeg, size, rgb.data(), static_cast<int>(w), 0, static_cast<int>(h), TJPF_RGB, 0), 0);
    tjDestroy(d);
    tjFree(jpeg);
    return rgb;
}

void expect_rgb_near(const std::uint8_t* p, int r, int g, int b, int tol, const std::string& what) {
    EXPECT_NEAR(p[0], r, tol) << what;
    EXPECT_NEAR(p[1], g, tol) << what;
    EXPECT_NEAR(p[2], b, tol) << what;
}

TEST(SlotRect, GeometryTable) {
    struct Case {
        float x, y, w, h;
        std::uint32_t W, H;
        std::optional<PixelRect> want;
    };
    const Case cases[] = {
        {90, 0, 20, 10, 1920, 1080, PixelRect{1728, 0, 1920, 108}},         // clipped at the right edge
        {10, 10, 0, 10, 1920, 1080, std::nullopt},                          // zero width
        {10, 10, 10, 0, 1920, 1080, std::nullopt},                          // zero height
        {100, 0, 10, 10, 1920, 1080, std::nullopt},                         // starts at the right edge
        {-5, -5, 10, 10, 100, 100, PixelRect{0, 0, 10, 10}},                // negative start counts as 0
        {33.3f, 33.3f, 33.4f, 33.4f, 100, 100, PixelRect{33, 33, 67, 67}},  // left down, width up
        {0, 0, 100, 100, 7, 5, PixelRect{0, 0, 7, 5}},
        {std::nanf(""), 0, 10, 10, 100, 100, PixelRect{0, 0, 10, 10}},
        {0, 0, 1e30f, 50, 100, 100, PixelRect{0, 0, 100, 50}},  // huge width saturates, then clipped
    };
    for (const auto& c : cases) {
        auto r = slot_rect(slot(c.x, c.y, c.w, c.h, CoverFill::color(0, 0, 0)), c.W, c.H);
        EXPECT_EQ(r, c.want) << c.x << " " << c.y << " " << c.w << " " << c.h;
    }
}

TEST(Compositor, ColourFillWritesOpaqueBgraAndSkipsDisabledSlots) {
    Compositor comp({slot(0, 0, 50, 50, CoverFill::color(255, 0, 0)),
                     slot(50, 50, 50, 50, CoverFill::color(0, 255, 0), /*enabled=*/false)});
    auto px = frame(4, 4, 9, 9, 9);
    px[3] = 7;  // alpha of the first pixel is overwritten too
    comp.compose_cpu(px.data(), px.size(), 4, 4, 0);
    EXPECT_EQ(std::vector<std::uint8_t>(px.begin(), px.begin() + 4), (std::vector<std::uint8_t>{0, 0, 255, 255}));
    EXPECT_EQ(at(px, 4, 1, 1)[2], 255);
    EXPECT_EQ(at(px, 4, 2, 0)[2], 9);
    EXPECT_EQ(at(px, 4, 3, 3)[1], 9);  // the disabled slot drew nothing
}

TEST(BoxBlur, EdgeCases) {
    // Radius 0 changes nothing.
    auto px = checker(8, 8, 1);
    auto before = px;
    box_blur(px.data(), px.size(), 8, PixelRect{0, 0, 8, 8}, 0);
    EXPECT_EQ(px, before);
    // A radius as large as the rectangle: every pixel is the mean of its row, then of its column.
    std::vector<std::uint8_t> row(3 * 2 * 4, 0);
    const std::uint8_t vals[6] = {0, 30, 60, 90, 120, 150};
    for (int i = 0; i < 6; ++i) row[i * 4] = vals[i];
    box_blur(row.data(), row.size(), 3, PixelRect{0, 0, 3, 2}, 5);
    // Row means: 30 and 120; column mean of those: 75.
    for (int i = 0; i < 6; ++i) EXPECT_EQ(row[i * 4], 75);
    // A rectangle one pixel wide keeps each row in the horizontal pass; only rows mix.
    std::vector<std::uint8_t> col(1 * 3 * 4, 0);
    col[0] = 0;
    col[4] = 90;
    col[8] = 180;
    box_blur(col.data(), col.size(), 1, PixelRect{0, 0, 1, 3}, 1);
    EXPECT_EQ(col[0], 45);
    EXPECT_EQ(col[4], 90);
    EXPECT_EQ(col[8], 135);
    // Pixels around the rectangle neither enter the average nor change.
    auto big = frame(6, 6, 200, 200, 200);
    for (std::uint32_t y = 2; y < 4; ++y)
        for (std::uint32_t x = 2; x < 4; ++x) big[(y * 6 + x) * 4] = 0;
    box_blur(big.data(), big.size(), 6, PixelRect{2, 2, 4, 4}, 3);
    EXPECT_EQ(at(big, 6, 2, 2)[0], 0);
    EXPECT_EQ(at(big, 6, 1, 2)[0], 200);
}

TEST(Compositor, SlotsOnDecodedFramesAreAtTheRightPlaceAndSize) {
    TempDir dir;
    // A picture 2×1: red on the left, blue on the right.
    std::vector<std::uint8_t> pic = {255, 0, 0, 255, 0, 0, 255, 255};
    testing::write_bytes(dir.path() / "two.png", encode_png_rgba(pic.data(), 2, 1));
    constexpr std::uint32_t W = 320, H = 240;
    auto px = checker(W, H, 2);
    CoverSlot image = slot(50, 50, 50, 25, CoverFill::image((dir.path() / "two.png").string()));
    image.keep_aspect_ratio = true;  // only the editor's constraint: the picture is still stretched
    Compositor comp({slot(0, 0, 25, 25, CoverFill::color(0, 200, 0)), slot(25, 50, 25, 50, CoverFill::blur(6)), image},
                    dir.path());
    comp.compose_cpu(px.data(), px.size(), W, H, 0);
    const auto rgb = jpeg_roundtrip(px, W, H);
    // Colour slot: columns 0..79, rows 0..59.
    expect_rgb_near(at(rgb, W, 40, 30, 3), 0, 200, 0, 12, "colour centre");
    expect_rgb_near(at(rgb, W, 76, 56, 3), 0, 200, 0, 20, "colour inner corner");
    // Image slot: columns 160..319, rows 120..179; left half red, right half blue (stretched 80×).
    expect_rgb_near(at(rgb, W, 200, 150, 3), 255, 0, 0, 20, "image left half");
    expect_rgb_near(at(rgb, W, 280, 150, 3), 0, 0, 255, 20, "image right half");
    expect_rgb_near(at(rgb, W, 165, 124, 3), 255, 0, 0, 30, "image top-left corner");
    expect_rgb_near(at(rgb, W, 314, 175, 3), 0, 0, 255, 30, "image bottom-right corner");
    // Below the image slot the checkerboard is still there (its mean is grey, pixels are not).
    int extremes = 0;
    for (std::uint32_t x = 200; x < 260; ++x) {
        const int v = at(rgb, W, x, 200, 3)[0];
        extremes += (v < 60 || v > 195);
    }
    EXPECT_GT(extremes, 30);
    // Blur slot: columns 80..159, rows 120..239 turn into a smooth grey.
    int blurred_far = 0;
    for (std::uint32_t y = 130; y < 230; y += 7)
        for (std::uint32_t x = 90; x < 150; x += 5) blurred_far += std::abs(at(rgb, W, x, y, 3)[0] - 127) > 40;
    EXPECT_EQ(blurred_far, 0);
}

TEST(Compositor, MissingPictureWarnsOncePerCompositorAndLeavesTheRectangle) {
    TempDir dir;
    const std::string missing = (dir.path() / "gone.png").string();
    log::Capture cap;
    Compositor comp({slot(0, 0, 100, 100, CoverFill::image(missing))}, dir.path());
    auto px = frame(4, 4, 1, 2, 3);
    const auto before = px;
    for (int i = 0; i < 3; ++i) comp.compose_cpu(px.data(), px.size(), 4, 4, static_cast<std::uint64_t>(i));
    EXPECT_EQ(px, before);
    int warns = 0;
    for (const auto& l : cap.lines()) warns += l.find("compositor: cannot read image " + missing) != std::string::npos;
    EXPECT_EQ(warns, 1);
}

TEST(Compositor, AnimatedGifSlotAdvancesWithFrameTime) {
    TempDir dir;
    const auto p = dir.path() / "blink.gif";
    testing::write_gif(p, 2, 2, {testing::solid_frame(2, 2, 1, 10), testing::solid_frame(2, 2, 3, 30)});
    Compositor comp({slot(0, 0, 100, 100, CoverFill::image(p.string()))}, dir.path());
    struct Case {
        std::uint64_t t;
        std::uint8_t red_byte;
    };
    // Red for 100 ms, blue for 300 ms, looping every 400 ms.
    for (Case c : {Case{0, 255}, Case{999'999, 255}, Case{1'000'000, 0}, Case{3'999'999, 0}, Case{4'000'000, 255},
                   Case{5'500'000, 0}}) {
        auto px = frame(8, 8, 0, 0, 0);
        comp.compose_cpu(px.data(), px.size(), 8, 8, c.t);
        EXPECT_EQ(at(px, 8, 4, 4)[2], c.red_byte) << c.t;
    }
}

TEST(Compositor, DefaultFillDrawsTheBuiltInCover) {
    Compositor comp({slot(0, 0, 100, 100, CoverFill::default_cover())});
    auto px = frame(1983, 793, 50, 50, 50);
    comp.compose_cpu(px.data(), px.size(), 1983, 793, 0);
    const auto& png = default_cover_png();
    auto img = decode_cover_image(png.data(), png.size(), kDefaultCoverKey);
    ASSERT_TRUE(img);
    // 1:1 blit: the frame equals the cover (BGRA vs RGBA).
    for (std::size_t i = 0; i < px.size(); i += 4 * 997) {
        EXPECT_EQ(px[i], img->frames[0].pixels[i + 2]);
        EXPECT_EQ(px[i + 2], img->frames[0].pixels[i]);
    }
}

TEST(Compositor, BlurBeforeColourKeepsTheColourSharpOnTheCpuPass) {
    Compositor comp({slot(0, 0, 100, 100, CoverFill::blur(3)), slot(25, 25, 50, 50, CoverFill::color(255, 255, 255))});
    auto px = frame(16, 16, 0, 0, 0);
    comp.compose_cpu(px.data(), px.size(), 16, 16, 0);
    EXPECT_EQ(at(px, 16, 4, 4)[0], 255);  // edge of the colour slot is not blurred
    EXPECT_EQ(at(px, 16, 3, 3)[0], 0);
}

// ---- the GPU passes (software on this platform) ----

int nv12_y(const AVFrame* f, int x, int y) { return f->data[0][y * f->linesize[0] + x]; }
int nv12_u(const AVFrame* f, int x, int y) { return f->data[1][(y / 2) * f->linesize[1] + (x / 2) * 2]; }
int nv12_v(const AVFrame* f, int x, int y) { return f->data[1][(y / 2) * f->linesize[1] + (x / 2) * 2 + 1]; }

TEST(CompositorGpu, ScalesConvertsAndRebuildsStateOnlyOnSizeChange) {
    log::Capture cap;
    Compositor comp({slot(0, 0, 10, 10, CoverFill::color(0, 0, 0)), slot(90, 90, 10, 10, CoverFill::color(255, 0, 0))});
    auto big = frame(2560, 1440, 255, 255, 255);
    for (int i = 0; i < 2; ++i) {
        auto r = comp.compose_gpu({big.data(), 2560, 1440, static_cast<std::uint64_t>(1000 + i * 166'666)}, 1920, 1080);
        ASSERT_TRUE(is_composed(r)) << r.error().message;
        const auto& cf = r.value();
        EXPECT_EQ(cf.nv12->width, 1920);
        EXPECT_EQ(cf.sample_time, i * 166'666);
        EXPECT_EQ(cf.duration, i * 166'666);
        // Black slot → Y 16, Cb 128, Cr 128 (limited range); white elsewhere → Y 235.
        EXPECT_EQ(nv12_y(cf.nv12, 10, 10), 16);
        EXPECT_NEAR(nv12_u(cf.nv12, 10, 10), 128, 1);
        EXPECT_NEAR(nv12_v(cf.nv12, 10, 10), 128, 1);
        EXPECT_NEAR(nv12_y(cf.nv12, 960, 540), 235, 1);
        // Red (BT.709): Y 63, Cb 102, Cr 240.
        EXPECT_NEAR(nv12_y(cf.nv12, 1900, 1060), 63, 2);
        EXPECT_NEAR(nv12_u(cf.nv12, 1900, 1060), 102, 2);
        EXPECT_NEAR(nv12_v(cf.nv12, 1900, 1060), 240, 2);
    }
    EXPECT_EQ(comp.state_builds(), 1u);
    int info = 0;
    for (const auto& l : cap.lines())
        info += l.find("compositor: VP1 2560×1440→1920×1080 BGRA, VP2 1920×1080 BGRA→NV12 (BT.709 full→limited)") !=
                std::string::npos;
    EXPECT_EQ(info, 1);
    auto small = frame(1920, 1080, 0, 0, 0);
    ASSERT_TRUE(is_composed(comp.compose_gpu({small.data(), 1920, 1080, 400'000}, 1920, 1080)));
    EXPECT_EQ(comp.state_builds(), 2u);
}

TEST(CompositorGpu, PicturesCopyWithoutBlendingAndShareScaledSets) {
    TempDir dir;
    // Left pixel fully transparent with stored colour green; right pixel opaque blue.
    std::vector<std::uint8_t> pic = {0, 255, 0, 0, 0, 0, 255, 255};
    testing::write_bytes(dir.path() / "t.png", encode_png_rgba(pic.data(), 2, 1));
    const std::string path = (dir.path() / "t.png").string();
    Compositor comp({slot(0, 0, 50, 50, CoverFill::image(path)), slot(50, 0, 50, 50, CoverFill::image(path)),
                     slot(0, 50, 25, 25, CoverFill::image(path))},
                    dir.path());
    auto px = frame(64, 64, 0, 0, 200);  // red capture
    auto r = comp.compose_gpu({px.data(), 64, 64, 0}, 64, 64);
    ASSERT_TRUE(is_composed(r));
    const auto& ov = comp.overlay();
    // GPU pass shows the stored colour of the transparent pixel (green), not the game (red).
    EXPECT_EQ(at(ov, 64, 2, 2)[1], 255);
    EXPECT_EQ(at(ov, 64, 2, 2)[2], 0);
    EXPECT_EQ(at(ov, 64, 20, 2)[0], 255);      // blue half
    EXPECT_EQ(comp.texture_cache_size(), 2u);  // same file: one set at 32×32, one at 16×16
    // The CPU pass blends the transparent pixel away: the capture shows through.
    auto cpu = frame(64, 64, 0, 0, 200);
    comp.compose_cpu(cpu.data(), cpu.size(), 64, 64, 0);
    EXPECT_EQ(at(cpu, 64, 2, 2)[2], 200);
    EXPECT_EQ(at(cpu, 64, 2, 2)[1], 0);
}

TEST(CompositorGpu, BlurVariantBlursAfterColourAndNoSlotStillConverts) {
    Compositor comp({slot(0, 0, 100, 100, CoverFill::blur(4)), slot(25, 25, 50, 50, CoverFill::color(255, 255, 255))});
    EXPECT_TRUE(comp.has_blur());
    auto px = frame(32, 32, 0, 0, 0);
    auto r = comp.compose({px.data(), 32, 32, 0}, 32, 32);
    ASSERT_TRUE(is_composed(r));
    // The GPU order draws the colour first and blurs it: its edge is soft.
    const int edge = at(comp.overlay(), 32, 8, 16)[0];
    EXPECT_GT(edge, 0);
    EXPECT_LT(edge, 255);

    Compositor none({});
    auto r2 = none.compose({px.data(), 32, 32, 0}, 16, 16);
    ASSERT_TRUE(is_composed(r2));
    EXPECT_EQ(r2.value().nv12->width, 16);
    EXPECT_EQ(nv12_y(r2.value().nv12, 3, 3), 16);
    // An odd output size is refused with the set-up's error.
    auto bad = none.compose({px.data(), 32, 32, 0}, 15, 16);
    // An odd width is the caller's to fix, not a failure of the passes.
    EXPECT_THAT(bad, test::FailsWith(core::Errc::Invalid, StartsWith("VpState init: invalid size")));
}

TEST(CompositorGpu, SetSlotsKeepsDecodedPicturesAndDropsScaledOnes) {
    TempDir dir;
    std::vector<std::uint8_t> pic = {1, 2, 3, 255};
    testing::write_bytes(dir.path() / "p.png", encode_png_rgba(pic.data(), 1, 1));
    Compositor comp({slot(0, 0, 50, 50, CoverFill::image((dir.path() / "p.png").string()))}, dir.path());
    auto px = frame(8, 8, 0, 0, 0);
    ASSERT_TRUE(is_composed(comp.compose_gpu({px.data(), 8, 8, 0}, 8, 8)));
    EXPECT_EQ(comp.texture_cache_size(), 1u);
    std::filesystem::remove(dir.path() / "p.png");
    comp.set_slots({slot(0, 0, 100, 100, CoverFill::image((dir.path() / "p.png").string()))});
    EXPECT_EQ(comp.texture_cache_size(), 0u);
    ASSERT_TRUE(is_composed(comp.compose_gpu({px.data(), 8, 8, 1}, 8, 8)));
    EXPECT_EQ(at(comp.overlay(), 8, 7, 7)[2], 1);  // still drawn from the cached picture
}

// ---- the passes on the graphics card (VAAPI) ----

// Whatever the sizes, every output pixel of a slot is made only of painted input pixels: the
// input positions the scaler reads for it (its centre ± the scaler's reach) lie inside the cover.
// And the cover stays close to the slot: at most the reach and one pixel beyond its preimage.
TEST(CardPasses, CoverRectangleHoldsEveryInputPixelTheScalerReads) {
    const std::pair<std::uint32_t, std::uint32_t> sizes[][2] = {
        {{2560, 1440}, {1920, 1080}}, {{3840, 2160}, {1920, 1080}}, {{1919, 1081}, {1916, 1080}},
        {{1920, 1080}, {1920, 1080}}, {{640, 360}, {2, 2}},         {{1, 1}, {2, 2}},
    };
    const CoverSlot slots[] = {
        slot(0, 0, 10, 10, CoverFill::color(0, 0, 0)),        slot(90, 90, 10, 10, CoverFill::color(0, 0, 0)),
        slot(33.3f, 12.5f, 7, 41, CoverFill::color(0, 0, 0)), slot(99.9f, 0, 50, 100, CoverFill::color(0, 0, 0)),
        slot(-5, 50, 100, 1, CoverFill::color(0, 0, 0)),
    };
    for (const auto& sz : sizes) {
        const auto [in_w, in_h] = sz[0];
        const auto [out_w, out_h] = sz[1];
        for (const auto& s : slots) {
            const auto r = slot_rect(s, out_w, out_h);
            if (!r) continue;
            const PixelRect c = covering_input_rect(*r, in_w, in_h, out_w, out_h);
            const std::string what = std::to_string(in_w) + "×" + std::to_string(in_h) + "→" + std::to_string(out_w) +
                                     "×" + std::to_string(out_h) + " slot x" + std::to_string(s.x_pct);
            if (in_w == out_w && in_h == out_h) {
                EXPECT_EQ(c, *r) << what;  // no scaling: exactly the slot
                continue;
            }
            auto check = [&](std::uint32_t o0, std::uint32_t o1, std::uint32_t c0, std::uint32_t c1, std::uint32_t in,
                             std::uint32_t out) {
                EXPECT_LE(c1, in) << what;
                for (std::uint32_t o = o0; o < o1; ++o) {
                    const double centre = (o + 0.5) * in / out - 0.5;
                    const double lo = std::max(0.0, centre - kScalerReach);
                    const double hi = std::min(in - 1.0, centre + kScalerReach);
                    EXPECT_LE(c0, std::floor(lo)) << what << " output " << o;
                    EXPECT_GE(c1, std::ceil(hi) + 1) << what << " output " << o;
                }
                const double first = std::max(0.0, o0 * double(in) / out - kScalerReach - 1);
                const double last = std::min(double(in), o1 * double(in) / out + kScalerReach + 1);
                EXPECT_GE(c0, std::floor(first)) << what;
                EXPECT_LE(c1, std::ceil(last)) << what;
            };
            check(r->x0, r->x1, c.x0, c.x1, in_w, out_w);
            check(r->y0, r->y1, c.y0, c.y1, in_h, out_h);
        }
    }
}

// The graphs as Debian's libavfilter reads them: input size, output size, NV12 with the BT.709
// matrix in limited range on the card.
TEST(CardPasses, GraphsCarryTheSizesFormatAndColourConversion) {
    EXPECT_EQ(vaapi_nv12_graph(1920, 1080),
              "hwupload,scale_vaapi=w=1920:h=1080:format=nv12:out_color_matrix=bt709:out_color_primaries=bt709:"
              "out_color_transfer=bt709:out_range=limited");
    auto parsed = CardGraph::parse(2560, 1440, vaapi_nv12_graph(1920, 1080));
    ASSERT_TRUE(parsed) << parsed.error().message;
    const auto& g = **parsed;
    AVFilterContext* in = g.filter("buffer");
    ASSERT_NE(in, nullptr);
    int w = 0, h = 0;
    ASSERT_EQ(av_opt_get_image_size(in->priv, "video_size", 0, &w, &h), 0);
    EXPECT_EQ(w, 2560);
    EXPECT_EQ(h, 1440);
    AVPixelFormat fmt = AV_PIX_FMT_NONE;
    ASSERT_EQ(av_opt_get_pixel_fmt(in->priv, "pix_fmt", 0, &fmt), 0);
    EXPECT_EQ(fmt, AV_PIX_FMT_BGRA);
    ASSERT_NE(g.filter("hwupload"), nullptr);
    AVFilterContext* scale = g.filter("scale_vaapi");
    ASSERT_NE(scale, nullptr);
    auto text = [](AVFilterContext* f, const char* opt) {
        std::uint8_t* v = nullptr;
        EXPECT_EQ(av_opt_get(f->priv, opt, 0, &v), 0) << opt;
        std::string s = v ? reinterpret_cast<char*>(v) : "";
        av_free(v);
        return s;
    };
    const std::pair<const char*, const char*> options[] = {
        {"w", "1920"},
        {"h", "1080"},
        {"format", "nv12"},
        {"out_color_matrix", "bt709"},
        {"out_color_primaries", "bt709"},
        {"out_color_transfer", "bt709"},
    };
    for (auto [opt, want] : options) EXPECT_EQ(text(scale, opt), want) << opt;
    std::int64_t range = 0;
    ASSERT_EQ(av_opt_get_int(scale->priv, "out_range", 0, &range), 0);
    EXPECT_EQ(range, AVCOL_RANGE_MPEG);

    // The blur variant: scaled on the card in BGRA and read back.
    auto blur = CardGraph::parse(2560, 1440, vaapi_bgra_graph(1920, 1080));
    ASSERT_TRUE(blur) << blur.error().message;
    const auto& b = **blur;
    ASSERT_NE(b.filter("hwdownload"), nullptr);
    ASSERT_NE(b.filter("scale_vaapi"), nullptr);
    EXPECT_EQ(text(b.filter("scale_vaapi"), "format"), "bgra");
}

// Without a device the card's passes are refused at once and the compositor keeps working in
// memory, as it did before the card was asked.
TEST(CardPasses, NoDeviceLeavesThePassesInMemory) {
    EXPECT_THAT(CardGraph::create(nullptr, 64, 64, vaapi_nv12_graph(32, 32)),
                test::FailsWith(core::Errc::Unavailable, HasSubstr("no VAAPI device for the upload")));

    Compositor comp({slot(0, 0, 50, 50, CoverFill::color(0, 0, 0))});
    EXPECT_THAT(comp.use_card(nullptr, 64, 64, 32, 32), test::FailsWith(core::Errc::Unavailable, "no VAAPI device"));
    EXPECT_FALSE(comp.on_card());
    auto px = frame(64, 64, 255, 255, 255);
    auto out = comp.compose({px.data(), 64, 64, 0}, 32, 32);
    ASSERT_TRUE(is_composed(out));
    EXPECT_EQ(out.value().nv12->format, AV_PIX_FMT_NV12);
    EXPECT_EQ(nv12_y(out.value().nv12, 4, 4), 16);
}

// The card's passes, run with software filters in place of the card's: slots painted on the
// capture land on their output rectangles, in the BT.709 limited-range colours, with no game
// pixel leaking into them however fine its detail.
TEST(CardPasses, SlotsPaintedBeforeTheUploadCoverTheirOutputRectangles) {
    TempDir dir;
    std::vector<std::uint8_t> pic = {0, 255, 0, 255, 0, 0, 255, 255};  // green | blue
    testing::write_bytes(dir.path() / "gb.png", encode_png_rgba(pic.data(), 2, 1));
    Compositor comp({slot(0, 0, 10, 10, CoverFill::color(0, 0, 0)), slot(90, 90, 10, 10, CoverFill::color(255, 0, 0)),
                     slot(25, 25, 25, 25, CoverFill::image((dir.path() / "gb.png").string()))},
                    dir.path());
    ASSERT_TRUE(comp.use_card_stand_in(2560, 1440, 1920, 1080));
    EXPECT_TRUE(comp.on_card());
    // One-pixel stripes: any game pixel the scaler mixes into a slot shows as grey.
    auto px = checker(2560, 1440, 1);
    auto r = comp.compose({px.data(), 2560, 1440, 1000}, 1920, 1080);
    ASSERT_TRUE(is_composed(r)) << r.error().message;
    const AVFrame* f = r.value().nv12;
    ASSERT_EQ(f->format, AV_PIX_FMT_NV12);
    ASSERT_EQ(f->width, 1920);
    ASSERT_EQ(f->height, 1080);
    int leaks = 0;
    for (int y = 0; y < 108; ++y)
        for (int x = 0; x < 192; ++x) leaks += nv12_y(f, x, y) != 16;
    EXPECT_EQ(leaks, 0) << "game pixels inside the black slot (columns 0-191, rows 0-107)";
    EXPECT_NEAR(nv12_u(f, 100, 50), 128, 1);
    EXPECT_NEAR(nv12_v(f, 100, 50), 128, 1);
    // Red in BT.709 limited range: Y 63, Cb 102, Cr 240, from the slot's first column and row.
    for (auto [x, y] : {std::pair{1728, 972}, {1919, 1079}, {1800, 1000}}) {
        EXPECT_NEAR(nv12_y(f, x, y), 63, 2) << x << "," << y;
        EXPECT_NEAR(nv12_u(f, x, y), 102, 2) << x << "," << y;
        EXPECT_NEAR(nv12_v(f, x, y), 240, 2) << x << "," << y;
    }
    // The picture over columns 480-959: green on the left half, blue on the right.
    EXPECT_NEAR(nv12_y(f, 600, 400), 173, 3);  // green
    EXPECT_NEAR(nv12_y(f, 840, 400), 32, 3);   // blue
    EXPECT_NEAR(nv12_u(f, 840, 400), 240, 3);
    // Outside the slots the game is scaled as it is: a mix of its stripes.
    EXPECT_GT(nv12_y(f, 1000, 700), 40);
    EXPECT_LT(nv12_y(f, 1000, 700), 210);
}

TEST(CardPasses, BlurVariantReadsBackBlursAndUploads) {
    Compositor comp({slot(0, 0, 50, 100, CoverFill::blur(8)), slot(10, 40, 20, 20, CoverFill::color(255, 255, 255))});
    ASSERT_TRUE(comp.use_card_stand_in(1280, 720, 640, 360));
    auto px = frame(1280, 720, 0, 0, 0);
    auto r = comp.compose({px.data(), 1280, 720, 0}, 640, 360);
    ASSERT_TRUE(is_composed(r)) << r.error().message;
    const AVFrame* f = r.value().nv12;
    EXPECT_EQ(f->width, 640);
    // The colour slot (columns 64-191, rows 144-215) is drawn in output coordinates, then
    // blurred: white in its middle, a soft edge, black far from it.
    EXPECT_NEAR(nv12_y(f, 128, 180), 235, 2);
    const int edge = nv12_y(f, 64, 180);
    EXPECT_GT(edge, 40);
    EXPECT_LT(edge, 220);
    EXPECT_EQ(nv12_y(f, 300, 20), 16);
    // Without scaling the capture itself is the overlay.
    Compositor same({slot(0, 0, 50, 50, CoverFill::blur(2))});
    ASSERT_TRUE(same.use_card_stand_in(64, 64, 64, 64));
    auto px2 = frame(64, 64, 255, 255, 255);
    auto r2 = same.compose({px2.data(), 64, 64, 0}, 64, 64);
    ASSERT_TRUE(is_composed(r2)) << r2.error().message;
    EXPECT_NEAR(nv12_y(r2.value().nv12, 10, 10), 235, 1);
}

}  // namespace
}  // namespace korvalen::recorder
