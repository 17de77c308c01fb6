// Cover pictures of the cover slots: still images (PNG, JPEG, GIF) and animated GIFs, loaded
// into memory as full-canvas RGBA frames, and the built-in default cover.
//
//   auto img = load_cover_image("/home/u/.local/share/Korvalen/covers/logo.gif", covers_dir());
//   if (img) {
//       auto& f = img->frames[pick_cover_frame(*img, t)];
//       blit_cover_frame(bgra, bgra_len, frame_width, x0, y0, rw, rh,
//                        f.pixels.data(), f.pixels.size(), f.width, f.height);
//   }
//
// Times are 100-nanosecond units. A picture path is opened only when it lies inside the covers
// folder (after resolving "..", symbolic links and relative parts): slot paths come from the
// settings file and the front end, and a preview or recording must not become a way to read
// arbitrary files. Every failure ends in one WARN line and an absent result.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvalen::recorder {

struct CoverFrame {
    std::vector<std::uint8_t> pixels;  // RGBA, rows tightly packed, width × height × 4 bytes
    std::uint64_t start = 0;           // offset within the loop (100 ns)
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

struct CoverImage {
    std::vector<CoverFrame> frames;  // at least one, in display order
    std::uint64_t loop_length = 0;   // sum of the frame durations of an animated GIF; 0 when still
};

// The image cache key of the built-in default cover.
inline constexpr std::string_view kDefaultCoverKey = "__default__";

// The data folder's "covers" folder, where the front end copies the user's pictures.
std::filesystem::path covers_dir();

// Reads and decodes a picture. A file name ending in ".gif" (any letter case) is decoded as an
// animation with all its frames; anything else as a still picture whose format is recognised
// from its content. A path outside `allowed_dir` is refused with a WARN.
std::optional<CoverImage> load_cover_image(const std::string& path, const std::filesystem::path& allowed_dir);
// Same, with the data folder's covers folder as the allowed folder.
std::optional<CoverImage> load_cover_image(const std::string& path);

// Decodes a still picture (PNG, JPEG, or the first frame of a GIF); `name` is used in messages.
std::optional<CoverImage> decode_cover_image(const std::uint8_t* bytes, std::size_t len, std::string_view name);

// Decodes every frame of a GIF with offsets, transparency and disposal applied (each frame is the
// whole canvas), with its delays; `name` is used in messages.
std::optional<CoverImage> decode_animated_gif(const std::uint8_t* bytes, std::size_t len, std::string_view name);

// The frame shown at time `t`: 0 for a still picture, else the last frame that starts at or
// before t modulo the loop length.
std::size_t pick_cover_frame(const CoverImage& image, std::uint64_t t);

// Draws an RGBA frame (sw × sh) stretched into the rectangle (x0, y0, rw, rh) of a BGRA buffer
// `dst_width` pixels wide, nearest neighbour, alpha-blended over what is there. Pixels that would
// fall outside the buffer are not written.
void blit_cover_frame(std::uint8_t* dst, std::size_t dst_len, std::uint32_t dst_width, std::uint32_t x0,
                      std::uint32_t y0, std::uint32_t rw, std::uint32_t rh, const std::uint8_t* src,
                      std::size_t src_len, std::uint32_t sw, std::uint32_t sh);

// The built-in default cover as PNG bytes (1983 × 793, RGB, our logo on black), made once. The
// front end shows the same picture for slots with the default fill.
const std::vector<std::uint8_t>& default_cover_png();

// Encodes RGBA pixels as a PNG (used for the default cover and by tests); empty on failure.
std::vector<std::uint8_t> encode_png_rgba(const std::uint8_t* rgba, std::uint32_t width, std::uint32_t height);

}  // namespace korvalen::recorder
