// Test pictures: GIFs with chosen frames, delays and disposal, PNGs, and temp folders.
#pragma once

#include "support/temp_dir.hpp"

#include "recorder/cover_image.hpp"

#include <gif_lib.h>

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace korvalen::test {}

// Helpers of one area; the shared helpers (korvalen::test) are reached through it as well.
namespace korvalen::recorder::test {

using namespace korvalen::test;

// Palette used by the GIF writer: 0 black, 1 red, 2 green, 3 blue.
inline constexpr std::array<std::array<std::uint8_t, 3>, 4> kPalette = {
    {{0, 0, 0}, {255, 0, 0}, {0, 255, 0}, {0, 0, 255}}};

// Pixels run row by row from the top: pixel (x, y) is indices[y * width + x], so the caller must
// supply all width × height entries, each an index from 0 to 3 into kPalette.
struct GifFrameSpec {
    int left = 0, top = 0, width = 0, height = 0;
    std::vector<std::uint8_t> indices;  // width × height palette indices
    int delay_cs = 0;                   // hundredths of a second
    int disposal = DISPOSAL_UNSPECIFIED;
    int transparent = NO_TRANSPARENT_COLOR;
};

inline GifFrameSpec solid_frame(int w, int h, std::uint8_t index, int delay_cs, int disposal = DISPOSAL_UNSPECIFIED) {
    return GifFrameSpec{0,        0,       w, h, std::vector<std::uint8_t>(static_cast<std::size_t>(w) * h, index),
                        delay_cs, disposal};
}

// The ASSERT macros need a void function and return from this one alone. A caller that must not go
// on after a failed write has to check HasFatalFailure itself.
inline void write_gif(const std::filesystem::path& p, int canvas_w, int canvas_h,
                      const std::vector<GifFrameSpec>& frames) {
    int err = 0;
    GifFileType* g = EGifOpenFileName(p.c_str(), false, &err);
    ASSERT_NE(g, nullptr) << GifErrorString(err);
    // Graphics control blocks belong to GIF89a, and the header goes out with the screen
    // descriptor, so the version is chosen before that.
    EGifSetGifVersion(g, true);
    GifColorType colors[4];
    for (int i = 0; i < 4; ++i) colors[i] = {kPalette[i][0], kPalette[i][1], kPalette[i][2]};
    ColorMapObject* cmap = GifMakeMapObject(4, colors);
    // This global palette serves each frame, as the image descriptors below pass no palette of
    // their own. Four colours need 2 bits.
    ASSERT_EQ(EGifPutScreenDesc(g, canvas_w, canvas_h, 2, 0, cmap), GIF_OK);
    for (const auto& f : frames) {
        GraphicsControlBlock gcb{f.disposal, false, f.delay_cs, f.transparent};
        GifByteType ext[4];
        const std::size_t n = EGifGCBToExtension(&gcb, ext);
        // A graphics control block applies to the image that follows it, so delay, disposal and
        // transparency are written before the image descriptor.
        ASSERT_EQ(EGifPutExtension(g, GRAPHICS_EXT_FUNC_CODE, static_cast<int>(n), ext), GIF_OK);
        ASSERT_EQ(EGifPutImageDesc(g, f.left, f.top, f.width, f.height, false, nullptr), GIF_OK);
        std::vector<GifPixelType> row(static_cast<std::size_t>(f.width));
        for (int y = 0; y < f.height; ++y) {
            for (int x = 0; x < f.width; ++x) row[x] = f.indices[static_cast<std::size_t>(y) * f.width + x];
            ASSERT_EQ(EGifPutLine(g, row.data(), f.width), GIF_OK);
        }
    }
    EGifCloseFile(g, &err);
    // giflib made its own copy of the palette for the screen descriptor, so this one is still ours
    // to free.
    GifFreeMapObject(cmap);
}

inline void write_bytes(const std::filesystem::path& p, const std::vector<std::uint8_t>& bytes) {
    std::ofstream out(p, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// A w × h RGBA picture of one colour.
inline std::vector<std::uint8_t> rgba_solid(std::uint32_t w, std::uint32_t h, std::uint8_t r, std::uint8_t g,
                                            std::uint8_t b, std::uint8_t a = 255) {
    // Widening before the multiplication keeps the product from wrapping in 32 bits. A 2 × 2
    // picture takes 16 bytes.
    std::vector<std::uint8_t> px(static_cast<std::size_t>(w) * h * 4);
    for (std::size_t i = 0; i < px.size(); i += 4) {
        px[i] = r;
        px[i + 1] = g;
        px[i + 2] = b;
        px[i + 3] = a;
    }
    return px;
}

}  // namespace korvalen::recorder::test
