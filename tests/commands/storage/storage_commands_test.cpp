// The storage commands through the real bridge. Group sizes come from sparse files, so caps of
// whole gigabytes are met without writing gigabytes.
#include "commands/storage/storage_commands.hpp"
#include "commands/registry/bridge_harness.hpp"
#include "library/db/statements.hpp"
#include "settings/settings.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>

namespace korvalen::commands {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
// Decimal gigabytes, 10^9 bytes and not 2^30; the expected sizes and the clean-up sums below
// depend on it.
constexpr std::uint64_t GB = 1000000000ull;

// Keeps config, library and recordings in one temporary folder. SetUp writes the config, opens the
// database and registers the commands, and starts the bridge last, when everything the commands
// use is in place.
class StorageCommands : public ::testing::Test {
protected:
    void SetUp() override {
        settings::AppConfig cfg;
        cfg.recordings_dir = rec;
        // This cap is what get_storage_usage reports as cap_gb; the clean-up commands get theirs
        // as an argument.
        cfg.recorder.storage_cap_gb = 7;
        ASSERT_TRUE(settings::save_config(cfg, tmp / "config.toml").ok());
        auto db = library::open_library_db(tmp / "library.db");
        ASSERT_TRUE(db.ok());
        st = std::make_shared<state::AppState>();
        st->db = std::make_shared<library::SharedLibrary>(std::move(*db));
        register_storage_commands(h.registry, {tmp / "config.toml", [this] { return st; }});
        h.start();
    }

    // A finished row whose group holds `bytes` (sparse); no video when `bytes` is none.
    void add(const std::string& id, const std::string& kind, std::int64_t started, std::optional<bool> success,
             std::optional<std::uint64_t> bytes, bool permanent = false) {
        core::RecordingStart s;
        s.id = id;
        s.title = "T " + id;
        // The parse result is used without a check, so kind must be a known content type.
        s.content_type = *core::parse_content_type(kind);
        s.started_at = started;
        std::optional<std::string> video;
        if (bytes) {
            // Each recording gets a folder of its own: id "a" lies in
            // Raid/2026-01-01/recording_a/recording_a.mp4.
            const std::string stem = "recording_" + id;
            const fs::path p = rec / "Raid" / "2026-01-01" / stem / (stem + ".mp4");
            fs::create_directories(p.parent_path());
            std::ofstream(p).close();
            // Growing an empty file this way sets its length without writing data, so 16 GB take
            // up almost no disk space where sparse files are supported.
            fs::resize_file(p, *bytes);
            video = p.string();
        }
        // The lock is held to the end of add, so the row is inserted, finished and marked
        // permanent in one go.
        auto g = st->db->lock();
        ASSERT_TRUE(library::insert_recording(g->db(), s).ok());
        library::FinishRecording f;
        f.success = success;
        f.file_path = video;
        f.ended_at = started + 1000;
        ASSERT_TRUE(library::finish_recording(g->db(), id, f).ok());
        if (permanent) {
            ASSERT_TRUE(library::update_permanent(g->db(), id, true).ok());
        }
    }

    // The order of these members matters. rec is built from tmp, and destruction runs backwards:
    // the bridge goes first, then the state with the open database, and the folder last.
    test::TempDir tmp{"korvalen-storagecmd"};
    fs::path rec = tmp / "rec";
    std::shared_ptr<state::AppState> st;
    test::BridgeHarness h;
};

TEST_F(StorageCommands, CapArgumentIsAWholeUnsignedNumber) {
    const std::string pre = "invalid args `capGb` for command `run_cleanup_now`: ";
    // null is a wrong type, not a missing key. 4294967296 is one more than a u32 can hold, so it
    // is reported as an invalid value, as -1 is, while 1.5 is an invalid type.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"{}", pre + "command run_cleanup_now missing required key capGb"},
        {R"({"capGb":null})", pre + "invalid type: null, expected u32"},
        {R"({"capGb":-1})", pre + "invalid value: integer `-1`, expected u32"},
        {R"({"capGb":1.5})", pre + "invalid type: floating point `1.5`, expected u32"},
        {R"({"capGb":"3"})", pre + "invalid type: string \"3\", expected u32"},
        {R"({"capGb":4294967296})", pre + "invalid value: integer `4294967296`, expected u32"},
    };
    for (const auto& [body, text] : cases) {
        auto r = h.call("run_cleanup_now", body);
        EXPECT_EQ(r.status, 400) << body;
        EXPECT_EQ(json::parse(r.body), text) << body;
    }
    // A bytes body has no keys to look in, so it gets a message of its own instead of the one for
    // a missing key.
    auto bytes = h.call("preview_storage_cleanup", "xx", "application/octet-stream");
    EXPECT_EQ(json::parse(bytes.body),
              "invalid args `capGb` for command `preview_storage_cleanup`: command preview_storage_cleanup expected a "
              "value for key capGb but the IPC call used a bytes payload");
    // Zero passes as a valid number. The library has no rows yet, so the replies are a count of 0
    // and an empty list.
    EXPECT_EQ(h.call("run_cleanup_now", R"({"capGb":0})").body, "0");
    EXPECT_EQ(h.call("preview_storage_cleanup", R"({"capGb":0})").body, "[]");
}

TEST_F(StorageCommands, UsageAndBreakdownByKind) {
    EXPECT_EQ(h.call("get_storage_usage").body, R"({"used_bytes":0,"cap_gb":7})");
    // The two successful raids add up to 3 + 5 = 8 bytes under raid_kill. w1 has no success value
    // and is counted under raid_wipe. m1 has no video, so it adds to the count but not to the
    // size. The total is 10.
    add("k1", "raid", 1000, true, 3);
    add("k2", "raid", 2000, true, 5);
    add("w1", "raid", 3000, std::nullopt, 2);
    add("m1", "mythic_plus", 4000, true, std::nullopt);
    EXPECT_EQ(h.call("get_storage_usage").body, R"({"used_bytes":10,"cap_gb":7})");
    EXPECT_EQ(h.call("get_storage_breakdown").body,
              R"([{"category":"raid_kill","size_bytes":8,"count":2},{"category":"raid_wipe","size_bytes":2,"count":1},)"
              R"({"category":"mythic_plus","size_bytes":0,"count":1}])");
}

// The preview lists exactly what the clean-up then removes, and the clean-up reports that count.
TEST_F(StorageCommands, PreviewMatchesTheCleanupAndTheCountIsWhatWasRemoved) {
    // The files hold 3 + 4 + 2 + 16 = 25 GB. For a cap of 20 the oldest rows go first: a is
    // permanent and stays, though its 3 GB count, and b has no video to free. Removing c leaves
    // 21, removing d leaves 19, and there it stops, so e stays. With a cap of 30 nothing has to
    // go.
    add("a", "raid", 1000, true, 3 * GB, /*permanent=*/true);
    add("b", "raid", 2000, true, std::nullopt);
    add("c", "raid", 3000, true, 4 * GB);
    add("d", "raid", 4000, false, 2 * GB);
    add("e", "raid", 5000, true, 16 * GB);
    // ordered_json keeps the keys in the order received, so dump() can be compared as text; plain
    // json would sort them.
    auto preview = nlohmann::ordered_json::parse(h.call("preview_storage_cleanup", R"({"capGb":20})").body);
    ASSERT_EQ(preview.size(), 2u);
    EXPECT_EQ(preview[0].dump(),
              R"({"id":"c","title":"T c","content_type":"raid","started_at":3000,"size_bytes":4000000000})");
    EXPECT_EQ(preview[1]["id"], "d");
    EXPECT_EQ(h.call("preview_storage_cleanup", R"({"capGb":30})").body, "[]");

    EXPECT_EQ(h.call("run_cleanup_now", R"({"capGb":20})").body, "2");
    // The first run left 19 GB, which is under the cap, so a second run finds nothing to remove.
    EXPECT_EQ(h.call("run_cleanup_now", R"({"capGb":20})").body, "0");
    auto g = st->db->lock();
    // This list also contains the permanent row and the one without a video, so it shows which
    // rows survived: c and d are gone from the database too.
    auto rows = library::list_cleanup_candidates(g->db());
    ASSERT_TRUE(rows.ok());
    std::vector<std::string> left;
    for (const auto& r : *rows) left.push_back(r.id);
    EXPECT_EQ(left, (std::vector<std::string>{"a", "b", "e"}));
}

}  // namespace
}  // namespace korvalen::commands
