/*
 * Checks how cover pictures become RGBA frames and how those frames are picked and drawn. The
 * loading tests write small files into a temporary folder, pass them to load_cover_image with the
 * folder they must lie in, then check pixels through px_at and look for log lines in a Capture
 * made before the load. pick_cover_frame is tested on the loaded timing, while blit_cover_frame is
 * tested on plain byte buffers. The last test decodes the built-in cover from memory, without a
 * path.
 */
#include "recorder/cover_image.hpp"

#include "image_util.hpp"
#include "util/log.hpp"

#include <gtest/gtest.h>
#include <turbojpeg.h>

#include <filesystem>

namespace korvalen::recorder {
namespace {

using test::kPalette;
using test::solid_frame;
using test::TempDir;
using test::write_gif;

// Rows are packed without padding at four bytes a pixel, so (3, 3) in a frame 4 wide starts at
// byte (3 * 4 + 3) * 4 = 60. The row offset is widened before it is multiplied. There is no bounds
// check, so x and y must lie inside the frame.
std::array<std::uint8_t, 4> px_at(const CoverFrame& f, std::uint32_t x, std::uint32_t y) {
    const auto* p = &f.pixels[(static_cast<std::size_t>(y) * f.width + x) * 4];
    return {p[0], p[1], p[2], p[3]};
}

TEST(CoverImage, AnimatedGifTimingFramesAndLogLine) {
    TempDir dir;
    const auto p = dir.path() / "anim.gif";
    // GIF delays count hundredths of a second, while the loaded times count 100 ns units: a delay
    // of 5 is 50 ms, or 500,000 units. The delays 5, 5 and 10 therefore start the frames at 0,
    // 500,000 and 1,000,000, and the loop ends at 2,000,000.
    write_gif(p, 4, 4, {solid_frame(4, 4, 1, 5), solid_frame(4, 4, 2, 5), solid_frame(4, 4, 3, 10)});
    log::Capture cap;
    auto img = load_cover_image(p.string(), dir.path());
    ASSERT_TRUE(img);
    ASSERT_EQ(img->frames.size(), 3u);
    EXPECT_EQ(img->frames[0].start, 0u);
    EXPECT_EQ(img->frames[1].start, 500'000u);
    EXPECT_EQ(img->frames[2].start, 1'000'000u);
    EXPECT_EQ(img->loop_length, 2'000'000u);
    EXPECT_TRUE(cap.contains("compositor: loaded animated GIF " + p.string() + " — 3 frames, 200ms loop"));
    // The animation advances at its own delays and loops.
    struct Case {
        std::uint64_t t;
        std::size_t index;
    };
    // A frame is shown from its own start up to, but not including, the next one, hence the pairs
    // on either side of each switch. Times past the end wrap: 2,600,000 less one loop of 2,000,000
    // is 600,000, which falls in frame 1.
    for (Case c : {Case{0, 0}, Case{499'999, 0}, Case{500'000, 1}, Case{999'999, 1}, Case{1'000'000, 2},
                   Case{1'999'999, 2}, Case{2'000'000, 0}, Case{2'600'000, 1}})
        EXPECT_EQ(pick_cover_frame(*img, c.t), c.index) << c.t;
    EXPECT_EQ(px_at(img->frames[0], 0, 0), (std::array<std::uint8_t, 4>{255, 0, 0, 255}));
    EXPECT_EQ(px_at(img->frames[2], 3, 3), (std::array<std::uint8_t, 4>{0, 0, 255, 255}));
}

// A delay of zero still has to move time forward, or the frames would share one start and the loop
// would have no length. Such a frame lasts 200 units, so four of them start at 0, 200, 400 and 600
// and loop at 800. That is 0.08 ms, which the log line shows as 0ms.
TEST(CoverImage, ZeroDelaysGiveTwoHundredUnits) {
    TempDir dir;
    const auto p = dir.path() / "fast.gif";
    write_gif(p, 2, 2,
              {solid_frame(2, 2, 1, 0), solid_frame(2, 2, 2, 0), solid_frame(2, 2, 3, 0), solid_frame(2, 2, 0, 0)});
    log::Capture cap;
    auto img = load_cover_image(p.string(), dir.path());
    ASSERT_TRUE(img);
    EXPECT_EQ(img->loop_length, 800u);
    EXPECT_EQ(img->frames[3].start, 600u);
    EXPECT_TRUE(cap.contains("4 frames, 0ms loop"));
}

TEST(CoverImage, GifDisposalAndTransparencyComposeFullCanvasFrames) {
    TempDir dir;
    const auto p = dir.path() / "dispose.gif";
    // Frame 0: red 4×4 background. Frame 1: green 2×2 at (1,1), then restored to the previous
    // canvas. Frame 2: blue 1×1 at (0,0), then cleared to transparent. Frame 3: a 2×1 strip at
    // (2,0) whose left pixel is transparent (index 0) and right pixel green.
    test::GifFrameSpec f1{1, 1, 2, 2, std::vector<std::uint8_t>(4, 2), 10, DISPOSE_PREVIOUS};
    test::GifFrameSpec f2{0, 0, 1, 1, {3}, 10, DISPOSE_BACKGROUND};
    // The trailing 0 names palette index 0 as transparent, so of the strip's two pixels {0, 2}
    // only the right one paints.
    test::GifFrameSpec f3{2, 0, 2, 1, {0, 2}, 10, DISPOSAL_UNSPECIFIED, 0};
    write_gif(p, 4, 4, {solid_frame(4, 4, 1, 10, DISPOSE_DO_NOT), f1, f2, f3});
    auto img = load_cover_image(p.string(), dir.path());
    ASSERT_TRUE(img);
    ASSERT_EQ(img->frames.size(), 4u);
    // Frames 1 to 3 are stored as small patches, yet what comes out is the full canvas, so callers
    // never need the patch offsets or the disposal rules.
    for (const auto& f : img->frames) {
        EXPECT_EQ(f.width, 4u);
        EXPECT_EQ(f.height, 4u);
    }
    const std::array<std::uint8_t, 4> red{255, 0, 0, 255}, green{0, 255, 0, 255}, blue{0, 0, 255, 255},
        clear{0, 0, 0, 0};
    EXPECT_EQ(px_at(img->frames[1], 1, 1), green);
    EXPECT_EQ(px_at(img->frames[1], 0, 0), red);
    // Frame 1 is disposed to the previous canvas: frame 2 shows red where frame 1 was green.
    EXPECT_EQ(px_at(img->frames[2], 1, 1), red);
    EXPECT_EQ(px_at(img->frames[2], 0, 0), blue);
    // Frame 2 is disposed to the background (transparent); the transparent index keeps the canvas.
    EXPECT_EQ(px_at(img->frames[3], 0, 0), clear);
    // Red comes from frame 0, which was left in place; neither later disposal touched this pixel.
    EXPECT_EQ(px_at(img->frames[3], 2, 0), red);
    EXPECT_EQ(px_at(img->frames[3], 3, 0), green);
}

// The same two-frame GIF is stored under two names. The extension is matched without regard to
// case, so cover.GIF animates; under .png the bytes are still recognised as a GIF, but only the
// first frame is kept.
TEST(CoverImage, ExtensionDecidesAnimationAndContentDecidesFormat) {
    TempDir dir;
    const std::vector<test::GifFrameSpec> frames{solid_frame(2, 2, 1, 5), solid_frame(2, 2, 2, 5)};
    write_gif(dir.path() / "cover.GIF", 2, 2, frames);
    write_gif(dir.path() / "cover.png", 2, 2, frames);
    auto anim = load_cover_image((dir.path() / "cover.GIF").string(), dir.path());
    auto still = load_cover_image((dir.path() / "cover.png").string(), dir.path());
    ASSERT_TRUE(anim && still);
    EXPECT_EQ(anim->frames.size(), 2u);
    EXPECT_EQ(still->frames.size(), 1u);
    EXPECT_EQ(still->loop_length, 0u);
    // A still picture has a loop length of 0, which cannot be used to wrap the time, so frame 0
    // must come back for whatever time is asked.
    EXPECT_EQ(pick_cover_frame(*still, 123'456'789), 0u);
    EXPECT_EQ(px_at(still->frames[0], 0, 0), (std::array<std::uint8_t, 4>{255, 0, 0, 255}));
}

TEST(CoverImage, PngAndJpegDecodeToRgba) {
    TempDir dir;
    // Half-transparent on purpose: the colour bytes must come back as stored. Were they multiplied
    // by alpha, the green 200 would read about 100.
    auto rgba = test::rgba_solid(3, 2, 10, 200, 30, 128);
    test::write_bytes(dir.path() / "a.png", encode_png_rgba(rgba.data(), 3, 2));
    auto png = load_cover_image((dir.path() / "a.png").string(), dir.path());
    ASSERT_TRUE(png);
    EXPECT_EQ(png->frames[0].width, 3u);
    EXPECT_EQ(px_at(png->frames[0], 2, 1), (std::array<std::uint8_t, 4>{10, 200, 30, 128}));

    // A JPEG made by libjpeg-turbo of a grey picture.
    tjhandle h = tjInitCompress();
    std::vector<std::uint8_t> rgb(16 * 16 * 3, 120);
    unsigned char* jpeg = nullptr;
    unsigned long size = 0;
    // The pitch of 0 tells TurboJPEG that rows are tightly packed. Since jpeg starts as null, the
    // library allocates the buffer, which is why it is copied into a vector first and then
    // released with tjFree.
    ASSERT_EQ(tjCompress2(h, rgb.data(), 16, 0, 16, TJPF_RGB, &jpeg, &size, TJSAMP_420, 90, 0), 0);
    test::write_bytes(dir.path() / "b.jpg", std::vector<std::uint8_t>(jpeg, jpeg + size));
    tjFree(jpeg);
    tjDestroy(h);
    auto jpg = load_cover_image((dir.path() / "b.jpg").string(), dir.path());
    ASSERT_TRUE(jpg);
    // JPEG is lossy, so the grey is compared within 3 levels. The format carries no alpha, so the
    // decoder has to fill in 255.
    const auto p = px_at(jpg->frames[0], 8, 8);
    EXPECT_NEAR(p[0], 120, 3);
    EXPECT_EQ(p[3], 255);
}

// The warning tells the stage that failed: a file that cannot be read, content that cannot be
// decoded, or an error in the GIF decoder. In all these cases the caller gets an empty result and
// no exception.
TEST(CoverImage, FailuresWarnAndReturnNothing) {
    TempDir dir;
    test::write_bytes(dir.path() / "x.webp", {'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'E', 'B', 'P', 'V', 'P', '8', ' '});
    // A valid signature followed by a single byte, so the decoder recognises a GIF and then runs
    // out of data. The next file has the right extension but no signature at all.
    test::write_bytes(dir.path() / "broken.gif", {'G', 'I', 'F', '8', '9', 'a', 1});
    test::write_bytes(dir.path() / "notagif.gif", {'h', 'e', 'l', 'l', 'o'});
    log::Capture cap;
    EXPECT_FALSE(load_cover_image((dir.path() / "x.webp").string(), dir.path()));
    EXPECT_TRUE(cap.contains("compositor: cannot decode " + (dir.path() / "x.webp").string() + ": "));
    EXPECT_FALSE(load_cover_image((dir.path() / "missing.png").string(), dir.path()));
    EXPECT_TRUE(cap.contains("compositor: cannot read image " + (dir.path() / "missing.png").string() + ": "));
    EXPECT_FALSE(load_cover_image((dir.path() / "broken.gif").string(), dir.path()));
    EXPECT_FALSE(load_cover_image((dir.path() / "notagif.gif").string(), dir.path()));
    EXPECT_TRUE(cap.contains("compositor: GIF decode error " + (dir.path() / "notagif.gif").string() + ": "));
}

TEST(CoverImage, PathsOutsideTheCoversFolderAreRefused) {
    TempDir dir;
    const auto covers = dir.path() / "covers";
    std::filesystem::create_directories(covers);
    auto rgba = test::rgba_solid(2, 2, 1, 2, 3);
    const auto png = encode_png_rgba(rgba.data(), 2, 2);
    // The same valid PNG goes inside and outside the folder, so a refusal can only come from where
    // the file lies, not from its content.
    test::write_bytes(dir.path() / "secret.png", png);
    test::write_bytes(covers / "ok.png", png);
    std::filesystem::create_symlink(dir.path() / "secret.png", covers / "link.png");
    log::Capture cap;
    EXPECT_TRUE(load_cover_image((covers / "ok.png").string(), covers));
    // Three ways out of the folder: a direct path, a path through "..", and a link that itself
    // lies inside. The last is caught only if links are resolved before the comparison. The
    // warning quotes the path as the caller gave it, not the resolved one.
    for (const auto& p : {(dir.path() / "secret.png").string(), (covers / ".." / "secret.png").string(),
                          (covers / "link.png").string()}) {
        EXPECT_FALSE(load_cover_image(p, covers)) << p;
        EXPECT_TRUE(cap.contains("compositor: cannot read image " + p + ": outside the covers folder")) << p;
    }
    // A sibling folder whose name starts like the covers folder is not inside it.
    std::filesystem::create_directories(dir.path() / "covers2");
    // Comparing the paths as plain text would accept this one, because "covers2" begins with
    // "covers"; whole path components have to match.
    test::write_bytes(dir.path() / "covers2" / "x.png", png);
    EXPECT_FALSE(load_cover_image((dir.path() / "covers2" / "x.png").string(), covers));
}

TEST(CoverImage, BlitStretchesNearestNeighbourAndBlends) {
    // 2×2 source into a 4×4 rectangle: each source pixel becomes a 2×2 block.
    std::vector<std::uint8_t> src = {10, 20, 30, 255, 40, 50, 60, 255, 70, 80, 90, 255, 100, 110, 120, 255};
    std::vector<std::uint8_t> dst(6 * 6 * 4, 0);
    // The target is 6 pixels wide and the rectangle starts at (1, 1), which leaves a one-pixel
    // border to reveal stray writes. Pixel (4, 4) is (3, 3) within the rectangle, and 3 * 2 / 4
    // gives source pixel (1, 1), whose red is 100.
    blit_cover_frame(dst.data(), dst.size(), 6, 1, 1, 4, 4, src.data(), src.size(), 2, 2);
    auto at = [&](int x, int y) { return &dst[(static_cast<std::size_t>(y) * 6 + x) * 4]; };
    EXPECT_EQ(at(1, 1)[2], 10);  // BGRA: red byte at offset 2
    EXPECT_EQ(at(2, 2)[2], 10);
    EXPECT_EQ(at(3, 1)[2], 40);
    EXPECT_EQ(at(4, 2)[0], 60);
    EXPECT_EQ(at(1, 3)[1], 80);
    EXPECT_EQ(at(4, 4)[2], 100);
    EXPECT_EQ(at(0, 0)[3], 0);  // outside the rectangle untouched
    EXPECT_EQ(at(5, 5)[3], 0);
    // Alpha 128 of a 255 source byte over 0 gives 128; alpha 0 leaves the pixel.
    std::vector<std::uint8_t> half = {255, 255, 255, 128};
    std::vector<std::uint8_t> d2(4, 0);
    // The source is RGBA with straight alpha: 255 * 128 / 255 = 128 in each colour. The target's
    // alpha ends at 255 although it began at 0.
    blit_cover_frame(d2.data(), d2.size(), 1, 0, 0, 1, 1, half.data(), half.size(), 1, 1);
    EXPECT_EQ(d2, (std::vector<std::uint8_t>{128, 128, 128, 255}));
    std::vector<std::uint8_t> none = {255, 255, 255, 0};
    // Four different non-zero bytes, so that a cleared, swapped or blended pixel would show.
    std::vector<std::uint8_t> d3 = {1, 2, 3, 4};
    blit_cover_frame(d3.data(), d3.size(), 1, 0, 0, 1, 1, none.data(), none.size(), 1, 1);
    EXPECT_EQ(d3, (std::vector<std::uint8_t>{1, 2, 3, 4}));
}

TEST(CoverImage, DefaultCoverIsAnOpaqueWidePicture) {
    const auto& png = default_cover_png();
    ASSERT_FALSE(png.empty());
    auto img = decode_cover_image(png.data(), png.size(), kDefaultCoverKey);
    ASSERT_TRUE(img);
    EXPECT_EQ(img->frames[0].width, 1983u);
    EXPECT_EQ(img->frames[0].height, 793u);
    bool all_opaque = true, has_light = false;
    // The scan covers the whole picture because the corner checked below is black: without one red
    // byte above 200, an entirely black picture would pass as well.
    for (std::size_t i = 0; i < img->frames[0].pixels.size(); i += 4) {
        all_opaque &= img->frames[0].pixels[i + 3] == 255;
        has_light |= img->frames[0].pixels[i] > 200;
    }
    EXPECT_TRUE(all_opaque);
    EXPECT_TRUE(has_light);
    EXPECT_EQ(px_at(img->frames[0], 0, 0), (std::array<std::uint8_t, 4>{0, 0, 0, 255}));
}

}  // namespace
}  // namespace korvalen::recorder
