/*
 * Turns PNG, JPEG and GIF data into RGBA frames with start times, picks the frame for a given
 * moment and draws it scaled into a BGRA buffer. A path is first resolved and checked against the
 * allowed folder; then a .gif name leads to the full animation, and other names to a still picture
 * whose format is told from its leading bytes. Decoders report failure through an error text,
 * which the public functions log before they return an empty optional. The built-in cover is drawn
 * in code, encoded as PNG on first use and kept. That stored PNG is the one piece of state shared
 * between calls.
 */
#include "recorder/cover_image.hpp"

#include "core/data_files.hpp"
#include "settings/data_dir.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

#include <gif_lib.h>
#include <png.h>
#include <turbojpeg.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>

namespace korvalen::recorder {

namespace fs = std::filesystem;

namespace {

constexpr log::ModuleLogger<"korvalen::recorder::compositor"> lg;

// A decoded GIF canvas larger than this (all frames together) is refused rather than exhausting
// memory: a hostile or broken file can declare 65535 × 65535 and thousands of frames.
constexpr std::uint64_t kMaxGifBytes = 1ull << 30;
// At four bytes a pixel this is 1 GiB of RGBA, the same ceiling as for GIFs. A 16384 × 16384
// picture is exactly at the limit and is still accepted.
constexpr std::uint64_t kMaxStillPixels = 1ull << 28;

// Looks at the last dot of the file name alone, so a dot in a folder name does not count. "a.GIF"
// matches, "a.gif.png" does not, and a file named just ".gif" does, which fs::path::extension()
// would report as having no extension.
bool ends_with_gif(const std::string& path) {
    const auto name = fs::path(path).filename().string();
    const auto dot = name.rfind('.');
    if (dot == std::string::npos) return false;
    std::string ext = util::ascii_lower(name.substr(dot + 1));
    return ext == "gif";
}

// Compares whole path components, so /data/covers2 is not taken to be inside /data/covers, as a
// plain string prefix test would have it. Nothing is resolved here: both paths must already be
// canonical, or ".." and symbolic links would defeat the comparison.
bool inside(const fs::path& child, const fs::path& dir) {
    auto c = child.begin();
    for (auto d = dir.begin(); d != dir.end(); ++d, ++c) {
        if (d->empty()) continue;  // trailing separator
        if (c == child.end() || *c != *d) return false;
    }
    // Something must be left after the folder's own components: the folder itself does not count
    // as inside.
    return c != child.end();
}

// Read position over bytes owned by the caller. The bytes and this object must outlive the GIF
// handle that reads through them; pos never passes len.
struct MemReader {
    const std::uint8_t* data;
    std::size_t len;
    std::size_t pos = 0;
};

// Read callback for giflib. Near the end it hands out fewer bytes than asked for, and at the end
// 0, which giflib takes as a failed read, so a truncated file ends in an error and not in a read
// past the buffer.
int gif_read(GifFileType* gif, GifByteType* buf, int n) {
    auto* r = static_cast<MemReader*>(gif->UserData);
    if (n <= 0) return 0;
    const std::size_t k = std::min<std::size_t>(static_cast<std::size_t>(n), r->len - r->pos);
    std::memcpy(buf, r->data + r->pos, k);
    r->pos += k;
    return static_cast<int>(k);
}

// Closing also releases the frames and colour maps that DGifSlurp stored in the handle, so no
// pointer into SavedImages may be kept after the GifPtr is gone.
struct GifCloser {
    void operator()(GifFileType* g) const {
        int err = 0;
        DGifCloseFile(g, &err);
    }
};
using GifPtr = std::unique_ptr<GifFileType, GifCloser>;

// giflib returns null for codes it has no text for; the number is then reported instead.
std::string gif_error(int code) {
    const char* s = GifErrorString(code);
    return s ? s : ("GIF error " + std::to_string(code));
}

// Draws frame `i` of a slurped GIF into the RGBA canvas, skipping its transparent index.
void draw_gif_frame(const GifFileType* gif, int i, int transparent, std::vector<std::uint8_t>& canvas) {
    const SavedImage& img = gif->SavedImages[i];
    // A frame's own palette takes precedence over the one shared by the whole file.
    const ColorMapObject* cmap = img.ImageDesc.ColorMap ? img.ImageDesc.ColorMap : gif->SColorMap;
    if (!cmap || !img.RasterBits) return;
    const int cw = gif->SWidth, ch = gif->SHeight;
    const int left = img.ImageDesc.Left, top = img.ImageDesc.Top;
    const int w = img.ImageDesc.Width, h = img.ImageDesc.Height;
    for (int y = 0; y < h; ++y) {
        const int cy = top + y;
        // A frame's rectangle may reach beyond the canvas. Pixels outside are skipped one by one,
        // while the raster index below still uses the unclipped x and y, so the visible part keeps
        // its place.
        if (cy < 0 || cy >= ch) continue;
        for (int x = 0; x < w; ++x) {
            const int cx = left + x;
            if (cx < 0 || cx >= cw) continue;
            const int idx = img.RasterBits[static_cast<std::size_t>(y) * w + x];
            // Skipped pixels keep what earlier frames left there, which is how a GIF stores only
            // its changes. Without a transparent colour the value is -1 and matches no index. An
            // index beyond the palette is skipped as well, since there is no colour to read for
            // it.
            if (idx == transparent || idx >= cmap->ColorCount) continue;
            const GifColorType c = cmap->Colors[idx];
            std::uint8_t* p = &canvas[(static_cast<std::size_t>(cy) * cw + cx) * 4];
            p[0] = c.Red;
            p[1] = c.Green;
            p[2] = c.Blue;
            p[3] = 255;
        }
    }
}

// Undoes frame `i` for the "restore to background" disposal: its rectangle, clipped to the canvas,
// becomes fully transparent. The file's background colour is not used, so whatever lies under the
// cover shows through there.
void clear_gif_rect(const GifFileType* gif, int i, std::vector<std::uint8_t>& canvas) {
    const GifImageDesc& d = gif->SavedImages[i].ImageDesc;
    const int cw = gif->SWidth, ch = gif->SHeight;
    for (int y = std::max(0, d.Top); y < std::min(ch, d.Top + d.Height); ++y)
        for (int x = std::max(0, d.Left); x < std::min(cw, d.Left + d.Width); ++x)
            std::memset(&canvas[(static_cast<std::size_t>(y) * cw + x) * 4], 0, 4);
}

// open_failed separates a file giflib could not open from one whose frames failed later; callers
// use it to choose the wording of the log line.
struct GifDecodeError {
    bool open_failed;
    std::string text;
};

// Decodes all frames; on failure fills `err`.
std::optional<CoverImage> gif_frames(const std::uint8_t* bytes, std::size_t len, GifDecodeError& err, bool first_only) {
    // Declared before the handle so that it is destroyed after it: the handle holds a pointer to
    // this reader.
    MemReader reader{bytes, len};
    int code = 0;
    GifPtr gif(DGifOpen(&reader, gif_read, &code));
    if (!gif) {
        err = {true, gif_error(code)};
        return std::nullopt;
    }
    // The canvas is known before the frames are read: refuse a hostile size before allocating.
    if (static_cast<std::uint64_t>(std::max(0, static_cast<int>(gif->SWidth))) *
            static_cast<std::uint64_t>(std::max(0, static_cast<int>(gif->SHeight))) * 4 >
        kMaxGifBytes) {
        err = {false, "canvas too large (" + std::to_string(gif->SWidth) + "×" + std::to_string(gif->SHeight) + ")"};
        return std::nullopt;
    }
    // Reads every frame's indices into memory, even when only the first one is wanted. An error
    // anywhere rejects the whole file, including frames that were already read.
    if (DGifSlurp(gif.get()) != GIF_OK) {
        err = {false, gif_error(gif->Error)};
        return std::nullopt;
    }
    const auto cw = static_cast<std::uint64_t>(std::max(0, static_cast<int>(gif->SWidth)));
    const auto ch = static_cast<std::uint64_t>(std::max(0, static_cast<int>(gif->SHeight)));
    if (cw == 0 || ch == 0) {
        err = {false, "empty canvas"};
        return std::nullopt;
    }
    // A file without images gives a count of 0 and a successful result with no frames, so callers
    // have to check for that.
    const int count = first_only ? std::min(gif->ImageCount, 1) : gif->ImageCount;
    // Each output frame is a full canvas, however small the rectangle it changes. At 1920 × 1080 a
    // frame takes 8,294,400 bytes, so 129 frames fit under the limit and 130 are refused.
    if (cw * ch * 4 * static_cast<std::uint64_t>(std::max(count, 1)) > kMaxGifBytes) {
        err = {false, "animation too large (" + std::to_string(cw) + "×" + std::to_string(ch) + ", " +
                          std::to_string(count) + " frames)"};
        return std::nullopt;
    }
    CoverImage out;
    // One canvas is carried from frame to frame and starts fully transparent. Each output frame is
    // a copy of it, so playback can show any frame without replaying the ones before.
    std::vector<std::uint8_t> canvas(cw * ch * 4, 0);
    std::vector<std::uint8_t> saved;
    int prev_disposal = DISPOSAL_UNSPECIFIED;
    std::uint64_t start = 0;
    for (int i = 0; i < count; ++i) {
        // A frame's disposal takes effect when its display ends, so the previous frame is disposed
        // of here, just before the next one is drawn. Doing it right after drawing would remove
        // the frame from its own copy.
        if (i > 0) {
            if (prev_disposal == DISPOSE_BACKGROUND)
                clear_gif_rect(gif.get(), i - 1, canvas);
            else if (prev_disposal == DISPOSE_PREVIOUS && !saved.empty())
                canvas = saved;
        }
        // Frames without a graphics control block are legal: the lookup then fails and these
        // defaults apply, meaning no transparency, no disposal and no delay. They are set again
        // after a failure in case the call changed the block.
        GraphicsControlBlock gcb{};
        gcb.TransparentColor = NO_TRANSPARENT_COLOR;
        gcb.DisposalMode = DISPOSAL_UNSPECIFIED;
        gcb.DelayTime = 0;
        if (DGifSavedExtensionToGCB(gif.get(), i, &gcb) != GIF_OK) {
            gcb.TransparentColor = NO_TRANSPARENT_COLOR;
            gcb.DisposalMode = DISPOSAL_UNSPECIFIED;
            gcb.DelayTime = 0;
        }
        // Must come after the previous frame's disposal and before this frame is drawn: it is the
        // picture to return to once this frame has been shown.
        if (gcb.DisposalMode == DISPOSE_PREVIOUS) saved = canvas;
        draw_gif_frame(gif.get(), i, gcb.TransparentColor, canvas);
        prev_disposal = gcb.DisposalMode;

        // The delay is in hundredths of a second: as a fraction of milliseconds it is
        // (delay × 10) / 1, so the duration is delay × 100,000 units, at least 200.
        const std::uint64_t delay_ms_num = static_cast<std::uint64_t>(std::max(0, gcb.DelayTime)) * 10;
        // The lower bound gives even a frame with delay 0 some length, so start times strictly
        // increase and the loop length of a non-empty GIF is never 0.
        const std::uint64_t duration = std::max<std::uint64_t>(delay_ms_num * 10'000 / 1, 200);
        CoverFrame f;
        f.pixels = canvas;
        f.width = static_cast<std::uint32_t>(cw);
        f.height = static_cast<std::uint32_t>(ch);
        f.start = start;
        out.frames.push_back(std::move(f));
        start += duration;
    }
    // The sum of all durations. Delays of 10 and 5 hundredths give starts 0 and 1,000,000 and a
    // loop of 1,500,000 units, or 150 ms.
    out.loop_length = start;
    return out;
}

// Reads the whole file. An empty file is not an error here: it gives an empty vector, which the
// decoders then reject.
std::optional<std::vector<std::uint8_t>> read_file(const fs::path& p, std::string& error) {
    std::ifstream in(p, std::ios::binary);
    if (!in) {
        error = std::strerror(errno);
        return std::nullopt;
    }
    // The extra parentheses around the first iterator keep this from being parsed as a function
    // declaration.
    std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) {
        error = std::strerror(errno);
        return std::nullopt;
    }
    return bytes;
}

// Uses libpng's simplified interface in two steps: the header gives the size, which is checked
// before memory is reserved, then the pixels are read. Palette, grey and 16-bit pictures all come
// out as 8-bit RGBA.
std::optional<CoverImage> decode_png(const std::uint8_t* bytes, std::size_t len, std::string& err) {
    png_image img{};
    img.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&img, bytes, len)) {
        // Copied before the image is freed, because the message lives inside the struct.
        err = img.message;
        png_image_free(&img);
        return std::nullopt;
    }
    if (static_cast<std::uint64_t>(img.width) * img.height > kMaxStillPixels) {
        png_image_free(&img);
        err = "picture too large";
        return std::nullopt;
    }
    // Has to be set before PNG_IMAGE_SIZE, which works out the buffer size from the format.
    img.format = PNG_FORMAT_RGBA;
    CoverFrame f;
    f.width = img.width;
    f.height = img.height;
    f.pixels.resize(PNG_IMAGE_SIZE(img));
    if (!png_image_finish_read(&img, nullptr, f.pixels.data(), 0, nullptr)) {
        err = img.message;
        png_image_free(&img);
        return std::nullopt;
    }
    CoverImage out;
    out.frames.push_back(std::move(f));
    return out;
}

std::optional<CoverImage> decode_jpeg(const std::uint8_t* bytes, std::size_t len, std::string& err) {
    tjhandle h = tjInitDecompress();
    if (!h) {
        err = tjGetErrorStr();
        return std::nullopt;
    }
    // Destroys the decompressor on every return below. Error texts are copied into `err` before
    // that happens.
    std::unique_ptr<void, int (*)(tjhandle)> guard(h, tjDestroy);
    int w = 0, hgt = 0, sub = 0, cs = 0;
    if (tjDecompressHeader3(h, bytes, static_cast<unsigned long>(len), &w, &hgt, &sub, &cs) != 0) {
        err = tjGetErrorStr2(h);
        return std::nullopt;
    }
    if (w <= 0 || hgt <= 0 || static_cast<std::uint64_t>(w) * static_cast<std::uint64_t>(hgt) > kMaxStillPixels) {
        err = "picture too large";
        return std::nullopt;
    }
    CoverFrame f;
    f.width = static_cast<std::uint32_t>(w);
    f.height = static_cast<std::uint32_t>(hgt);
    f.pixels.resize(static_cast<std::size_t>(w) * hgt * 4);
    // A non-zero result may be just a warning, for instance for a file cut short. Only a fatal
    // error rejects the picture; otherwise the pixels decoded so far are kept. The pitch of 0
    // means tightly packed rows, and the alpha byte is filled with 255.
    if (tjDecompress2(h, bytes, static_cast<unsigned long>(len), f.pixels.data(), w, 0, hgt, TJPF_RGBA, 0) != 0 &&
        tjGetErrorCode(h) == TJERR_FATAL) {
        err = tjGetErrorStr2(h);
        return std::nullopt;
    }
    CoverImage out;
    out.frames.push_back(std::move(f));
    return out;
}

// ---- the built-in default cover ----

constexpr std::uint32_t kDefaultW = 1983;
constexpr std::uint32_t kDefaultH = 793;

// 5 × 7 block letters of the product name.
constexpr std::array<std::array<const char*, 7>, 8> kLetters = {{
    {"10001", "10010", "10100", "11000", "10100", "10010", "10001"},  // K
    {"01110", "10001", "10001", "10001", "10001", "10001", "01110"},  // O
    {"11110", "10001", "10001", "11110", "10100", "10010", "10001"},  // R
    {"10001", "10001", "10001", "10001", "10001", "01010", "00100"},  // V
    {"01110", "10001", "10001", "11111", "10001", "10001", "10001"},  // A
    {"10000", "10000", "10000", "10000", "10000", "10000", "11111"},  // L
    {"11111", "10000", "10000", "11110", "10000", "10000", "11111"},  // E
    {"10001", "11001", "10101", "10011", "10001", "10001", "10001"},  // N
}};

// Draws the cover as tightly packed RGB on black: an emblem on the left and the lettering with its
// underline on the right, centred as one group. All positions derive from the sizes below, so
// changing one moves the rest along.
std::vector<std::uint8_t> draw_default_cover_rgb() {
    std::vector<std::uint8_t> rgb(static_cast<std::size_t>(kDefaultW) * kDefaultH * 3, 0);
    // Drops points outside the picture, so the shapes below need no clipping of their own.
    auto put = [&](int x, int y, std::uint8_t r, std::uint8_t g, std::uint8_t b) {
        if (x < 0 || y < 0 || x >= static_cast<int>(kDefaultW) || y >= static_cast<int>(kDefaultH)) return;
        std::uint8_t* p = &rgb[(static_cast<std::size_t>(y) * kDefaultW + x) * 3];
        p[0] = r;
        p[1] = g;
        p[2] = b;
    };
    const int cell = 18;
    // Five columns of a letter plus one empty column. The gap after the last letter is taken off
    // again: 8 × 108 - 18 = 846 pixels of text, 1236 with the emblem, which leaves 373 pixels on
    // the left and 374 on the right.
    const int advance = 6 * cell;
    const int text_w = 8 * advance - cell;
    const int emblem_d = 300;
    const int gap = 90;
    const int total = emblem_d + gap + text_w;
    const int left = (static_cast<int>(kDefaultW) - total) / 2;
    const int cy = static_cast<int>(kDefaultH) / 2;
    // Emblem: a teal ring around a red recording dot.
    const int ecx = left + emblem_d / 2;
    for (int y = cy - emblem_d / 2; y <= cy + emblem_d / 2; ++y)
        for (int x = ecx - emblem_d / 2; x <= ecx + emblem_d / 2; ++x) {
            // Distance from the centre decides the colour: 124 to 150 is the ring, up to 75 is the
            // dot, and what lies between stays black.
            const double d = std::hypot(x - ecx, y - cy);
            if (d <= emblem_d / 2.0 && d >= emblem_d / 2.0 - 26)
                put(x, y, 0, 178, 168);
            else if (d <= emblem_d / 4.0)
                put(x, y, 222, 44, 44);
        }
    // Lettering, light grey, vertically centred; a teal underline.
    const int tx = left + emblem_d + gap;
    const int ty = cy - 7 * cell / 2;
    for (std::size_t l = 0; l < kLetters.size(); ++l)
        for (int row = 0; row < 7; ++row)
            for (int col = 0; col < 5; ++col)
                if (kLetters[l][row][col] == '1')
                    for (int y = 0; y < cell; ++y)
                        for (int x = 0; x < cell; ++x)
                            put(tx + static_cast<int>(l) * advance + col * cell + x, ty + row * cell + y, 236, 236,
                                236);
    // Twelve rows, starting 30 pixels below the letters: with ty = 333 these are rows 489 to 500.
    for (int y = ty + 7 * cell + 30; y < ty + 7 * cell + 42; ++y)
        for (int x = tx; x < tx + text_w; ++x) put(x, y, 0, 178, 168);
    return rgb;
}

// Asks libpng twice: without a buffer it only reports the size needed, then it writes into a
// buffer of that size. `px` must hold tightly packed rows in `format`. The result is empty on
// failure.
std::vector<std::uint8_t> encode_png(const std::uint8_t* px, std::uint32_t w, std::uint32_t h, png_uint_32 format) {
    png_image img{};
    img.version = PNG_IMAGE_VERSION;
    img.width = w;
    img.height = h;
    img.format = format;
    png_alloc_size_t size = 0;
    if (!png_image_write_to_memory(&img, nullptr, &size, 0, px, 0, nullptr)) return {};
    std::vector<std::uint8_t> out(size);
    if (!png_image_write_to_memory(&img, out.data(), &size, 0, px, 0, nullptr)) return {};
    out.resize(size);
    return out;
}

}  // namespace

fs::path covers_dir() { return settings::data_dir() / core::kCoversFolder; }

std::optional<CoverImage> load_cover_image(const std::string& path) { return load_cover_image(path, covers_dir()); }

// Both paths are resolved before they are compared, so a link inside the folder that points
// elsewhere is refused, as is a path that climbs out with "..". Resolving also fails for a file
// that does not exist, which ends in the first warning.
std::optional<CoverImage> load_cover_image(const std::string& path, const fs::path& allowed_dir) {
    std::error_code ec;
    const fs::path real = fs::canonical(fs::path(path), ec);
    if (ec) {
        lg()->warn("compositor: cannot read image {}: {}", path, ec.message());
        return std::nullopt;
    }
    std::error_code ec2;
    const fs::path dir = fs::canonical(allowed_dir, ec2);
    if (ec2 || !inside(real, dir)) {
        lg()->warn("compositor: cannot read image {}: outside the covers folder {}", path, allowed_dir.string());
        return std::nullopt;
    }
    std::string err;
    // Opens the resolved path, the one that was checked, and not the path as given.
    auto bytes = read_file(real, err);
    if (!bytes) {
        lg()->warn("compositor: cannot read image {}: {}", path, err);
        return std::nullopt;
    }
    // The name decides between animation and still. A GIF under another extension is still
    // recognised by its content, but yields just its first frame; a file named .gif is always
    // handed to the GIF decoder.
    if (!ends_with_gif(path)) return decode_cover_image(bytes->data(), bytes->size(), path);

    GifDecodeError gerr{};
    auto img = gif_frames(bytes->data(), bytes->size(), gerr, false);
    if (!img) {
        if (gerr.open_failed)
            lg()->warn("compositor: GIF decode error {}: {}", path, gerr.text);
        else
            lg()->warn("compositor: GIF frames error {}: {}", path, gerr.text);
        return std::nullopt;
    }
    if (img->frames.empty()) {
        lg()->warn("compositor: GIF {} has no frames", path);
        return std::nullopt;
    }
    lg()->info("compositor: loaded animated GIF {} — {} frames, {}ms loop", path, img->frames.size(),
               img->loop_length / 10'000);
    return img;
}

// Decodes all frames from memory, like the .gif branch of load_cover_image but without a path or
// folder check. `name` serves the log lines alone.
std::optional<CoverImage> decode_animated_gif(const std::uint8_t* bytes, std::size_t len, std::string_view name) {
    GifDecodeError gerr{};
    auto img = gif_frames(bytes, len, gerr, false);
    if (!img) {
        lg()->warn("compositor: GIF {} error {}: {}", gerr.open_failed ? "decode" : "frames", name, gerr.text);
        return std::nullopt;
    }
    if (img->frames.empty()) {
        lg()->warn("compositor: GIF {} has no frames", name);
        return std::nullopt;
    }
    return img;
}

// Always yields a single still frame. The format comes from the leading bytes, not from `name`,
// and each length test keeps the comparison within a short or empty buffer.
std::optional<CoverImage> decode_cover_image(const std::uint8_t* bytes, std::size_t len, std::string_view name) {
    std::string err;
    std::optional<CoverImage> img;
    if (len >= 8 && std::memcmp(bytes, "\x89PNG\r\n\x1a\n", 8) == 0) {
        img = decode_png(bytes, len, err);
    } else if (len >= 3 && bytes[0] == 0xFF && bytes[1] == 0xD8 && bytes[2] == 0xFF) {
        img = decode_jpeg(bytes, len, err);
    } else if (len >= 6 && (std::memcmp(bytes, "GIF87a", 6) == 0 || std::memcmp(bytes, "GIF89a", 6) == 0)) {
        GifDecodeError gerr{};
        img = gif_frames(bytes, len, gerr, true);
        // Turns a GIF without images into a failure, so that the resize below cannot make up an
        // empty frame.
        if (img && img->frames.empty()) {
            img.reset();
            gerr.text = "no frames";
        }
        if (img) img->loop_length = 0;
        err = gerr.text;
    } else {
        err = "the image format could not be determined";
    }
    if (!img) {
        lg()->warn("compositor: cannot decode {}: {}", name, err);
        return std::nullopt;
    }
    // A loop length of 0 marks a still picture: pick_cover_frame then returns frame 0 for every
    // time.
    img->frames.resize(1);
    img->frames[0].start = 0;
    img->loop_length = 0;
    return img;
}

// Wraps the time into the loop and searches backwards for the last frame that has started. With
// starts 0 and 1,000,000 and a loop of 1,500,000, t = 4,200,000 becomes 1,200,000 and gives frame
// 1. The first test also prevents a division by zero.
std::size_t pick_cover_frame(const CoverImage& image, std::uint64_t t) {
    if (image.loop_length == 0 || image.frames.empty()) return 0;
    const std::uint64_t u = t % image.loop_length;
    for (std::size_t i = image.frames.size(); i-- > 0;)
        if (image.frames[i].start <= u) return i;
    return 0;
}

// Scales the source to the rectangle by nearest pixel, swaps RGBA to BGRA and blends by alpha. A
// source 2 pixels wide drawn 5 wide uses columns 0, 0, 0, 1, 1. Empty sizes or a source buffer
// that is too short draw nothing.
void blit_cover_frame(std::uint8_t* dst, std::size_t dst_len, std::uint32_t dst_width, std::uint32_t x0,
                      std::uint32_t y0, std::uint32_t rw, std::uint32_t rh, const std::uint8_t* src,
                      std::size_t src_len, std::uint32_t sw, std::uint32_t sh) {
    if (rw == 0 || rh == 0 || sw == 0 || sh == 0 || dst_width == 0) return;
    if (static_cast<std::uint64_t>(sw) * sh * 4 > src_len) return;
    const std::uint64_t stride = static_cast<std::uint64_t>(dst_width) * 4;
    for (std::uint32_t i = 0; i < rh; ++i) {
        const std::uint64_t sy = static_cast<std::uint64_t>(i) * sh / rh;
        const std::uint64_t dy = static_cast<std::uint64_t>(y0) + i;
        for (std::uint32_t j = 0; j < rw; ++j) {
            const std::uint64_t dx = static_cast<std::uint64_t>(x0) + j;
            // Cuts off at the right edge; going on would write into the start of the next row.
            if (dx >= dst_width) break;
            const std::uint64_t off = dy * stride + dx * 4;
            // Offsets only grow from here on, so once a pixel does not fit, no later one does and
            // the whole drawing can end.
            if (off + 4 > dst_len) return;
            const std::uint64_t sx = static_cast<std::uint64_t>(j) * sw / rw;
            const std::uint8_t* s = src + (sy * sw + sx) * 4;
            std::uint8_t* d = dst + off;
            // Alpha is not premultiplied. At 0 the destination stays untouched, its own alpha
            // included; at 255 the colour is copied. In between, source 200 over 100 with alpha
            // 128 gives (200 × 128 + 100 × 127) / 255 = 150. Every pixel drawn becomes opaque.
            const unsigned a = s[3];
            if (a == 0) continue;
            if (a == 255) {
                d[0] = s[2];
                d[1] = s[1];
                d[2] = s[0];
            } else {
                d[0] = static_cast<std::uint8_t>((s[2] * a + d[0] * (255 - a)) / 255);
                d[1] = static_cast<std::uint8_t>((s[1] * a + d[1] * (255 - a)) / 255);
                d[2] = static_cast<std::uint8_t>((s[0] * a + d[2] * (255 - a)) / 255);
            }
            d[3] = 255;
        }
    }
}

// Built by the first call, while other threads calling at the same time wait for it. The reference
// stays valid for the rest of the program. If encoding fails, the result is empty and is not tried
// again.
const std::vector<std::uint8_t>& default_cover_png() {
    static std::once_flag once;
    static std::vector<std::uint8_t> png;
    std::call_once(once, [] {
        const auto rgb = draw_default_cover_rgb();
        png = encode_png(rgb.data(), kDefaultW, kDefaultH, PNG_FORMAT_RGB);
    });
    return png;
}

// `rgba` must hold width × height × 4 bytes without row padding; an empty result means that
// encoding failed.
std::vector<std::uint8_t> encode_png_rgba(const std::uint8_t* rgba, std::uint32_t width, std::uint32_t height) {
    return encode_png(rgba, width, height, PNG_FORMAT_RGBA);
}

}  // namespace korvalen::recorder
