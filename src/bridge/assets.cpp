/*
 * Looks up embedded files in a sorted table, unpacks them and names their MIME type. A request
 * path goes through `resolve`, which tries several spellings with `find`; the entry found is then
 * passed to `decompress`, and its key to `content_type_for`. The table only views its entries, so
 * the returned pointers live as long as the array behind it.
 */
#include "bridge/assets.hpp"

#include <brotli/decode.h>

#include <algorithm>
#include <array>
#include <utility>

namespace korvalen::bridge {

// Binary search, which relies on the entries being in ascending byte order of their keys; an
// unsorted table would miss keys that are present.
const AssetEntry* AssetTable::find(std::string_view key) const {
    auto it = std::lower_bound(entries_.begin(), entries_.end(), key,
                               [](const AssetEntry& e, std::string_view k) { return e.key < k; });
    return it != entries_.end() && it->key == key ? &*it : nullptr;
}

// "/docs/" is tried as "/docs", "/docs.html" and "/docs/index.html". An unknown path still yields
// the start page, so a non-null result does not prove that the requested file exists.
const AssetEntry* AssetTable::resolve(std::string_view path) const {
    std::string key(path);
    while (!key.empty() && key.back() == '/') key.pop_back();
    while (!key.empty() && key.front() == '/') key.erase(0, 1);
    if (key.empty()) key = "index.html";
    key.insert(0, "/");
    for (const std::string& candidate : {key, key + ".html", key + "/index.html"}) {
        if (const AssetEntry* e = find(candidate)) return e;
    }
    return find("/index.html");
}

std::optional<std::string> AssetTable::decompress(const AssetEntry& entry) {
    std::string out(entry.plain_size, '\0');
    // Passed in as the room available and set by the decoder to the bytes written, which is how a
    // stream that is too short is noticed.
    std::size_t decoded = out.size();
    // One extra byte of room would let a stream longer than announced show itself; the
    // decoder reports BROTLI_DECODER_RESULT_ERROR when the output buffer is too small.
    if (BrotliDecoderDecompress(entry.size, entry.data, &decoded, reinterpret_cast<std::uint8_t*>(out.data())) !=
            BROTLI_DECODER_RESULT_SUCCESS ||
        decoded != entry.plain_size) {
        return std::nullopt;
    }
    return out;
}

std::string_view content_type_for(std::string_view key) {
    // The array size must equal the number of rows: a larger one would add empty extensions, which
    // match every key.
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 17> kTypes{{
        {".html", "text/html; charset=utf-8"},
        {".js", "text/javascript; charset=utf-8"},
        {".mjs", "text/javascript; charset=utf-8"},
        {".css", "text/css; charset=utf-8"},
        {".json", "application/json"},
        {".png", "image/png"},
        {".jpg", "image/jpeg"},
        {".jpeg", "image/jpeg"},
        {".gif", "image/gif"},
        {".webp", "image/webp"},
        {".svg", "image/svg+xml"},
        {".ico", "image/x-icon"},
        {".woff2", "font/woff2"},
        {".woff", "font/woff"},
        {".mp4", "video/mp4"},
        {".txt", "text/plain; charset=utf-8"},
        {".wasm", "application/wasm"},
    }};
    for (const auto& [ext, type] : kTypes) {
        // The length check comes first because the subtraction would wrap for a key shorter than
        // the extension. The dot is part of the match, so ".mjs" does not end in ".js". Case
        // counts.
        if (key.size() >= ext.size() && key.substr(key.size() - ext.size()) == ext) return type;
    }
    return "application/octet-stream";
}

}  // namespace korvalen::bridge
