/*
 * Checks how the page's files are looked up, unpacked and typed, first on small tables built in
 * memory and then on the set embedded in the program. The in-memory tables compress their contents
 * with Brotli and hand AssetTable entries that point at those bytes, so the owner of the bytes has
 * to outlive each lookup. The last test compares the embedded set with the front end's build
 * directory, which must therefore exist when the tests run.
 */
#include "bridge/assets.hpp"

#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>

namespace korvalen::bridge {
namespace {

std::vector<unsigned char> brotli(const std::string& plain) {
    // The buffer starts at the encoder's worst-case bound. size goes in as the capacity and comes
    // back as the number of bytes written, to which the buffer is then cut.
    std::vector<unsigned char> out(BrotliEncoderMaxCompressedSize(plain.size()) + 16);
    std::size_t size = out.size();
    EXPECT_TRUE(BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, plain.size(),
                                      reinterpret_cast<const uint8_t*>(plain.data()), &size, out.data()));
    out.resize(size);
    return out;
}

// Owns the compressed bytes that its entries point into. Keep it alive while a table made from it
// is in use, and don't copy it: the copy's entries would still point into the original.
struct Table {
    std::vector<std::pair<std::string, std::vector<unsigned char>>> data;
    std::vector<std::string> plains;
    std::vector<AssetEntry> entries;
    using Files = std::vector<std::pair<std::string, std::string>>;
    explicit Table(Files files) {
        // Entries reach AssetTable in key order, whatever order a test lists its files in.
        std::sort(files.begin(), files.end());
        for (auto& [k, v] : files) {
            data.emplace_back(k, brotli(v));
            plains.push_back(v);
        }
        // Entries are built in a second pass, once data has stopped growing, so that nothing they
        // refer to is moved by a reallocation.
        for (std::size_t i = 0; i < data.size(); ++i) {
            entries.push_back({data[i].first, data[i].second.data(), data[i].second.size(), plains[i].size()});
        }
    }
    AssetTable table() const { return AssetTable(entries); }
};

TEST(AssetTable, ResolvesPathsWithTheFallbacks) {
    Table t(Table::Files{
        {"/index.html", "page"}, {"/assets/a-1.js", "js"}, {"/about.html", "about"}, {"/docs/index.html", "docs"}});
    const AssetTable table = t.table();
    // An exact key wins, then the path with .html, then its index.html, and finally the page
    // document. For example, /docs has neither an exact entry nor /docs.html, so it ends at
    // /docs/index.html. A missing script also gets the page, not null.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"/", "/index.html"},
        {"", "/index.html"},
        {"/index.html", "/index.html"},
        {"/assets/a-1.js", "/assets/a-1.js"},
        {"/assets/a-1.js/", "/assets/a-1.js"},  // trailing slash removed
        {"/about", "/about.html"},
        {"/docs", "/docs/index.html"},
        {"/docs/", "/docs/index.html"},
        {"/made/up/page", "/index.html"},
        {"/assets/missing.js", "/index.html"},
    };
    for (const auto& [path, key] : cases) {
        const AssetEntry* e = table.resolve(path);
        ASSERT_NE(e, nullptr) << path;
        EXPECT_EQ(e->key, key) << path;
    }
}

TEST(AssetTable, NothingWithoutThePageDocument) {
    Table t(Table::Files{{"/assets/a.js", "js"}});
    // With no /index.html in the table the last fallback has nothing to give, so the result is
    // null; exact matches still work.
    EXPECT_EQ(t.table().resolve("/nothing"), nullptr);
    EXPECT_NE(t.table().resolve("/assets/a.js"), nullptr);
}

TEST(AssetTable, DecompressesAndRefusesCorruptStreams) {
    const std::string plain(100000, 'x');
    Table t(Table::Files{{"/index.html", plain}});
    auto e = t.entries[0];
    EXPECT_EQ(AssetTable::decompress(e), plain);

    AssetEntry wrong_size = e;
    // The entry now promises 99999 bytes while the stream holds 100000, so the stated size must
    // agree with the output.
    wrong_size.plain_size = plain.size() - 1;
    EXPECT_EQ(AssetTable::decompress(wrong_size), std::nullopt);
    // Works on a copy so that the table's own bytes stay intact. One byte in the middle is altered
    // and the last three are cut off, which leaves the stream without its end.
    std::vector<unsigned char> garbage(e.data, e.data + e.size);
    garbage[garbage.size() / 2] ^= 0x5a;
    garbage.resize(garbage.size() - 3);
    AssetEntry broken{e.key, garbage.data(), garbage.size(), e.plain_size};
    EXPECT_EQ(AssetTable::decompress(broken), std::nullopt);
}

TEST(AssetTable, ContentTypesByExtension) {
    EXPECT_EQ(content_type_for("/index.html"), "text/html; charset=utf-8");
    EXPECT_EQ(content_type_for("/assets/index-abc.js"), "text/javascript; charset=utf-8");
    EXPECT_EQ(content_type_for("/assets/x.css"), "text/css; charset=utf-8");
    EXPECT_EQ(content_type_for("/assets/licenses-1.json"), "application/json");
    EXPECT_EQ(content_type_for("/assets/icon-1.png"), "image/png");
    // A bare file name without a leading slash is typed by its extension as well.
    EXPECT_EQ(content_type_for("recording_1.mp4"), "video/mp4");
    EXPECT_EQ(content_type_for("/noext"), "application/octet-stream");
}

// Binary mode keeps the bytes unchanged for the comparison. A file that can't be opened yields an
// empty string, not an error.
std::string read_file(const std::filesystem::path& p) {
    std::ifstream f(p, std::ios::binary);
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
}

// The embedded set is the front end's build output, byte for byte.
TEST(EmbeddedAssets, HoldTheFrontEndBuildByteForByte) {
    const AssetTable& table = embedded_assets();
    const std::filesystem::path dist = std::filesystem::path(KORVALEN_SOURCE_DIR) / "ui" / "dist";
    // Every file of the build is embedded, byte for byte, and nothing else.
    std::set<std::string> built;
    // Throws if the build directory is missing. Each file becomes a key with a leading slash and
    // forward slashes, so dist/assets/a.js is recorded as /assets/a.js.
    for (const auto& e : std::filesystem::recursive_directory_iterator(dist)) {
        if (e.is_regular_file()) built.insert("/" + e.path().lexically_relative(dist).generic_string());
    }
    std::set<std::string> embedded;
    for (const auto& e : table.entries()) {
        embedded.insert(std::string(e.key));
        auto plain = AssetTable::decompress(e);
        ASSERT_TRUE(plain) << e.key;
        // The leading slash has to go, since joining a path with an absolute one would discard
        // dist.
        EXPECT_EQ(*plain, read_file(dist / std::string(e.key.substr(1)))) << e.key;
    }
    EXPECT_EQ(embedded, built);
    // What the page and the native side fetch by name is among them.
    for (const char* pattern : {R"(/index\.html)", R"(/assets/index-[\w-]{8}\.js)", R"(/assets/index-[\w-]{8}\.css)",
                                R"(/assets/licenses-[\w-]{8}\.json)", R"(/assets/cover-default-[\w-]{8}\.png)",
                                R"(/assets/icon-[\w-]{8}\.png)"}) {
        EXPECT_TRUE(std::any_of(embedded.begin(), embedded.end(), [&](const std::string& k) {
            // regex_match must cover the whole key, so a longer name that merely contains the
            // pattern does not count.
            return std::regex_match(k, std::regex(pattern));
        })) << pattern;
    }
    auto page = AssetTable::decompress(*table.find("/index.html"));
    EXPECT_NE(page->find("<html lang=\"en\">"), std::string::npos);
    EXPECT_NE(page->find("<title>Recorder</title>"), std::string::npos);
    EXPECT_NE(page->find("<div id=\"app\"></div>"), std::string::npos);
    EXPECT_NE(page->find("<script type=\"module\" crossorigin src=\"/assets/index-"), std::string::npos);
    // No inline script: every <script> has a src.
    EXPECT_FALSE(std::regex_search(*page, std::regex(R"(<script(?![^>]*\bsrc=)[^>]*>)")));
}

}  // namespace
}  // namespace korvalen::bridge
