// The front end's build output, compiled into the executable (each file Brotli-compressed by
// ui/scripts/embed.mjs at build time) and served from memory by the UI server.
//
//   const auto& assets = korvalen::app::embedded_assets();
//   if (const AssetEntry* e = assets.resolve("/")) serve(*AssetTable::decompress(*e));
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace korvalen::bridge {

// One embedded file: its key (path below the build folder with a leading slash, e.g.
// "/index.html"), its Brotli stream and the size of the plain bytes.
struct AssetEntry {
    std::string_view key;
    const unsigned char* data;
    std::size_t size;
    std::size_t plain_size;
};

// A read-only table over entries sorted by key. Construction allocates nothing.
class AssetTable {
public:
    explicit AssetTable(std::span<const AssetEntry> sorted_entries) : entries_(sorted_entries) {}

    // The entry with exactly this key, or nullptr.
    const AssetEntry* find(std::string_view key) const;

    // Resolves a request path (already percent-decoded): a trailing slash is removed, an empty
    // path means "index.html"; then the key itself, key + ".html", key + "/index.html" and
    // finally "/index.html" are tried. nullptr only when even "/index.html" is missing.
    const AssetEntry* resolve(std::string_view path) const;

    std::span<const AssetEntry> entries() const { return entries_; }

    // Decompresses one entry into a new buffer; nullopt when the stream is corrupt or its
    // length differs from `plain_size`.
    static std::optional<std::string> decompress(const AssetEntry& entry);

private:
    std::span<const AssetEntry> entries_;
};

// The MIME type served for a key, by its extension ("application/octet-stream" if unknown).
std::string_view content_type_for(std::string_view key);

// The table generated from ui/dist at build time.
const AssetTable& embedded_assets();

}  // namespace korvalen::bridge
