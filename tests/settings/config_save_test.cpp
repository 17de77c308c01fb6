// Saving config.toml: the exact layout, round trips, atomic replacement, serialised updates and
// values the TOML integer range cannot hold.
#include "settings/settings.hpp"

#include "settings/settings_files.hpp"
#include "support/result_matchers.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>

using namespace korvalen::settings;
using korvalen::core::Errc;
using korvalen::settings::testing::read_file;
using korvalen::settings::testing::TempDir;
using korvalen::settings::testing::write_file;
using korvalen::test::FailsWith;
using ::testing::_;
using ::testing::HasSubstr;

namespace {

// Fixture for tests that save to a real file and then read back either its bytes or the loaded
// settings. Every test gets its own `dir`, so path() names a file that does not exist until the
// test saves it.
class ConfigSave : public ::testing::Test {
protected:
    void SetUp() override { setenv("KORVALEN_SECRET_STORE", "file", 1); }
    std::filesystem::path path() const { return dir / "config.toml"; }
    TempDir dir;
};

// Starts from the defaults and changes enough fields to reach the special cases of the writer.
// kSampleToml is the exact text for this record, so a change here needs the matching change there.
AppConfig sample() {
    AppConfig c = default_app_config();
    c.recordings_dir = "/r/Korvalen";
    // The space in the key and the quote in the value force the writer to quote the one and escape
    // the other.
    c.backend = {"selfhosted", "/r/Korvalen", {{"base_url", "https://x.example"}, {"weird key", "a\"b"}}};
    c.games = {{"retail", "/g/_retail_/Logs", true}, {"ptr", "/g/_ptr_/Logs", false}};
    c.language = "de";
    c.identity = Identity{"Thrall", std::nullopt, "Player-1-0A"};
    c.autostart = true;
    RecorderConfig& r = c.recorder;
    r.client_id = "cid";
    r.auth_token_id = 42;
    // Zero is a set value and must appear in the file. The other guild ids stay unset, apart from
    // heroic's -7, and get no line.
    r.auto_upload_mplus_guild_id = 0;
    r.auto_upload_raid_config.heroic.guild_id = -7;
    r.upload_quiet_enabled = true;
    r.upload_quiet_windows = {{"Nacht", "22:00", "02:00", {4, 5}}};
    // Only the start is filled in, so the expected text has an `upload_quiet_start` line but none
    // for the end: empty legacy times are left out.
    r.upload_quiet_start = "23:00";
    r.audio_apps = {"Discord.exe", "obs"};
    // 0.8 has no exact float form. Widened to double, the stored value prints as
    // 0.800000011920929, which is why the expected text does not say 0.8.
    r.mic_volume = 0.8f;
    // Appended, not assigned, so the built-in slot stays first and the file shows two slots with
    // different fills.
    r.cover_slots.push_back({"s2", false, 10.5f, 1, 2, 3, CoverFill::color(255, 0, 9), false});
    r.record_mode = RecorderMode::GpuPerformance;
    return c;
}

// Compared byte for byte, so order, blank lines and number format all count. Plain keys precede
// the sub-tables of their table, because in TOML a key after a sub-table's header would belong to
// that sub-table. Lists of two texts are spread over several lines. A new saved setting has to be
// added here at its place.
const char* kSampleToml = R"(recordings_dir = "/r/Korvalen"
language = "de"
autostart = true
hide_to_tray = true
start_minimized = false
auto_update = true

[recorder]
backend = "wgc"
output_width = 1920
output_height = 1080
fps = 60
quality = "high"
region = "eu"
auth_token = ""
auth_token_id = 42
client_id = "cid"
auto_upload_mplus_guild_id = 0
lead_in_secs = 5
storage_cap_gb = 0
record_raid = true
raid_lfr = true
raid_normal = true
raid_heroic = true
raid_mythic = true
raid_legacy = false
raid_overrun_secs = 8
record_mplus = true
mplus_min_level = 0
mplus_overrun_secs = 8
record_pvp = false
pvp_arena = true
pvp_solo_shuffle = true
pvp_skirmish = true
pvp_battleground = true
pvp_overrun_secs = 8
auto_upload_raid = false
auto_upload_mplus = false
auto_upload_mplus_min_level = 0
auto_upload_mplus_timed_only = false
auto_upload_pvp = false
auto_upload_min_duration_secs = 0
upload_speed_limit_kbps = 0
upload_quiet_enabled = true
upload_quiet_start = "23:00"
record_desktop = true
record_mic = false
audio_apps = [
    "Discord.exe",
    "obs",
]
mic_gate_db = -40.0
mic_volume = 0.800000011920929
desktop_volume = 1.0
overlay_enabled = false
overlay_show_timer = true
overlay_show_boss = true
record_mode = "gpu_performance"
encoder = "auto"
metrics_logging = false

[recorder.auto_upload_raid_config.lfr]
enabled = true
kills = true
wipes = true

[recorder.auto_upload_raid_config.normal]
enabled = true
kills = true
wipes = true

[recorder.auto_upload_raid_config.heroic]
enabled = true
guild_id = -7
kills = true
wipes = true

[recorder.auto_upload_raid_config.mythic]
enabled = true
kills = true
wipes = true

[[recorder.upload_quiet_windows]]
label = "Nacht"
start = "22:00"
end = "02:00"
days = [
    4,
    5,
]

[[recorder.cover_slots]]
id = "00000000-0000-0000-0000-000000000001"
enabled = true
x_pct = 0.0
y_pct = 76.0
w_pct = 26.0
h_pct = 22.0
keep_aspect_ratio = true

[recorder.cover_slots.fill]
type = "default"

[[recorder.cover_slots]]
id = "s2"
enabled = false
x_pct = 10.5
y_pct = 1.0
w_pct = 2.0
h_pct = 3.0
keep_aspect_ratio = false

[recorder.cover_slots.fill]
type = "color"
r = 255
g = 0
b = 9

[backend]
kind = "selfhosted"
local_root = "/r/Korvalen"

[backend.settings]
base_url = "https://x.example"
"weird key" = "a\"b"

[[games]]
version = "retail"
log_dir = "/g/_retail_/Logs"
enabled = true

[[games]]
version = "ptr"
log_dir = "/g/_ptr_/Logs"
enabled = false

[identity]
name = "Thrall"
guid = "Player-1-0A"
)";

// Moves on by one character after each hit, so overlapping matches count too: "aa" occurs twice in
// "aaa".
std::size_t count(const std::string& text, const std::string& needle) {
    std::size_t n = 0;
    for (auto p = text.find(needle); p != std::string::npos; p = text.find(needle, p + 1)) ++n;
    return n;
}

}  // namespace

TEST_F(ConfigSave, GoldenLayout) {
    ASSERT_TRUE(save_config(sample(), path()).ok());
    EXPECT_EQ(read_file(path()), kSampleToml);
}

TEST_F(ConfigSave, EmptyListsAndAbsentOptionalsStayInPlace) {
    AppConfig c = default_app_config();
    c.recorder.cover_slots.clear();
    c.recorder.audio_apps = {"one"};
    ASSERT_TRUE(save_config(c, path()).ok());
    const std::string t = read_file(path());
    // Matching at position 0 means the file starts with this line. An empty list is written as an
    // ordinary key, whereas filled games come as [[games]] tables near the end.
    EXPECT_EQ(t.rfind("games = []\n", 0), 0u);
    // The neighbouring keys are part of the search text because the position matters: an empty
    // list keeps its place among the plain keys.
    EXPECT_NE(t.find("upload_quiet_enabled = false\nupload_quiet_windows = []\nrecord_desktop"), std::string::npos);
    EXPECT_NE(t.find("audio_apps = [\"one\"]\n"), std::string::npos);
    EXPECT_NE(t.find("overlay_show_boss = true\ncover_slots = []\nrecord_mode = \"auto\"\n"), std::string::npos);
    EXPECT_NE(t.find("[backend.settings]\n"), std::string::npos);
    for (const char* absent :
         {"guild_id", "mic_device_id", "upload_quiet_start", "upload_quiet_end", "wow_log_dir", "[identity]", "realm"})
        EXPECT_EQ(t.find(absent), std::string::npos) << absent;
    // 50 keys in [recorder] when every optional is unset: 49 plain ones and the raid rules.
    const auto rec =
        t.substr(t.find("[recorder]\n"), t.find("\n[recorder.auto_upload_raid_config.lfr]") - t.find("[recorder]\n"));
    // The section is cut off before the first raid table, so the raid rules, written as tables,
    // add no " = " and 49 of the 50 keys remain. Adding a plain setting to the recorder changes
    // this number.
    EXPECT_EQ(count(rec, " = "), 49u);
}

TEST_F(ConfigSave, RoundTripsTomlRecordToml) {
    AppConfig plain = sample();
    plain.recorder.upload_quiet_start.clear();  // legacy: emptied by every load
    std::vector<AppConfig> configs = {default_app_config(), plain};
    AppConfig odd = plain;
    odd.recorder.mic_device_id = "";
    // The smallest 64-bit integer is also the lower end of TOML's range, so it must pass as a
    // plain number.
    odd.recorder.auto_upload_pvp_guild_id = std::numeric_limits<std::int64_t>::min();
    odd.recorder.upload_quiet_windows.clear();
    // Percentages beyond 0 to 100 must survive because loading does not clamp finite ones. 0.1f
    // and 1e-3f have no exact binary form and test that enough digits are written. The path mixes
    // a non-ASCII letter, spaces and quotes.
    odd.recorder.cover_slots = {{"i", true, -10, 250, 0.1f, 1e-3f, CoverFill::image("/c/ä \"x\".png"), true},
                                {"b", true, 0, 0, 1, 1, CoverFill::blur(0), false}};
    odd.recorder.quality = "tab\tand\nnewline \\ \x01";
    odd.identity = Identity{"N", "Realm", "G"};
    configs.push_back(odd);
    for (const auto& c : configs) {
        ASSERT_TRUE(save_config(c, path()).ok());
        const std::string first = read_file(path());
        const AppConfig back = load_config(path());
        // Equal records show that no value was lost or changed. The second save then shows that
        // the text is stable too, so loading and saving without a change leaves the file as it
        // was.
        EXPECT_EQ(back, c);
        ASSERT_TRUE(save_config(back, path()).ok());
        EXPECT_EQ(read_file(path()), first);
    }
}

TEST_F(ConfigSave, TokenIdBeyondTheTomlRangeIsKeptExactlyAndDoesNotBlockSaves) {
    // The three ids are 2^63 - 1, the largest TOML integer, then 2^63, the first beyond it, and
    // 2^64 - 1, the largest u64.
    for (std::uint64_t id : {9223372036854775807ull, 9223372036854775808ull, 18446744073709551615ull}) {
        AppConfig c = default_app_config();
        c.recorder.auth_token_id = id;
        ASSERT_TRUE(save_config(c, path()).ok()) << id;
        EXPECT_EQ(load_config(path()).recorder.auth_token_id, id);
        // An update of an unrelated setting loads and saves the whole record, so the large id has
        // to survive that trip as well.
        ASSERT_TRUE(update_config([](AppConfig& x) { x.language = "en"; }, path()).ok());
        EXPECT_EQ(load_config(path()).recorder.auth_token_id, id);
    }
    // The number is 2^64, one more than the largest id above.
    write_file(path(), "[recorder]\nauth_token_id = \"18446744073709551616\"\n");
    EXPECT_EQ(load_config(path()).recorder.auth_token_id, 0u);  // beyond u64: refused, default
}

TEST_F(ConfigSave, APathThatIsNotUtf8FailsAndLeavesTheFile) {
    // A good file is saved first so that there is something to lose. The failed save must leave it
    // byte for byte intact, which rules out truncating the file before the path is checked.
    ASSERT_TRUE(save_config(sample(), path()).ok());
    AppConfig c = sample();
    c.recordings_dir = std::string("/r/\xff");
    const SaveResult r = save_config(c, path());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(),
              (korvalen::core::Error{korvalen::core::Errc::Invalid, "path contains invalid UTF-8 characters"}));
    EXPECT_EQ(read_file(path()), kSampleToml);
}

TEST_F(ConfigSave, CreatesTheFolderReplacesAtomicallyAndKeepsItPrivate) {
    const auto nested = dir / "a" / "b" / "config.toml";
    ASSERT_TRUE(save_config(default_app_config(), nested).ok());
    // The first save had to create both missing folders; this one replaces an existing file. The
    // checks below therefore see the state after a replacement.
    ASSERT_TRUE(save_config(sample(), nested).ok());
    EXPECT_EQ(read_file(nested), kSampleToml);
    std::size_t files = 0;
    for (const auto& e : std::filesystem::directory_iterator(nested.parent_path())) {
        ++files;
        EXPECT_EQ(e.path().filename(), "config.toml") << "temp file left behind";
    }
    // Exactly one file means no temporary file and no config.toml.broken-* copy, since the
    // replaced file was readable.
    EXPECT_EQ(files, 1u);
    struct stat st {};
    ASSERT_EQ(::stat(nested.c_str(), &st), 0);
    // The mask removes the file type bits from the mode. 0600 lets only the owner read and write.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // A folder that cannot be created is an error, and nothing is written.
    write_file(dir / "file", "x");
    // "file" is a regular file, so no folder of that name can be created for config.toml.
    EXPECT_THAT(save_config(default_app_config(), dir / "file" / "config.toml"), FailsWith(Errc::Io, _));
}

TEST_F(ConfigSave, ConcurrentUpdatesLoseNothing) {
    ASSERT_TRUE(save_config(default_app_config(), path()).ok());
    // Each thread also adds to a list, up to the list's limit of 64 entries (8 each).
    constexpr int kThreads = 8, kEach = 20, kListed = 8;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            // `t` is captured by value because the outer loop changes it while threads run. The
            // other captures are references and stay valid because all threads are joined before
            // the test ends.
            for (int i = 0; i < kEach; ++i) {
                // Load, change and save must act as one step. If two threads both read a cap of
                // 10, both would write 11 and one increment would be lost.
                auto r = update_config(
                    [&](AppConfig& c) {
                        c.recorder.storage_cap_gb += 1;
                        if (i < kListed) c.recorder.audio_apps.push_back(std::to_string(t));
                    },
                    path());
                // A failed assertion in a lambda leaves only that lambda. The thread stops early,
                // and the totals below come out too low as well.
                ASSERT_TRUE(r.ok()) << r.error().message;
            }
        });
    for (auto& th : threads) th.join();
    const AppConfig c = load_config(path());
    // 8 threads with 20 updates each give 160, and 8 list entries each give 64. The order of the
    // entries depends on scheduling, so only their number is checked.
    EXPECT_EQ(c.recorder.storage_cap_gb, static_cast<std::uint32_t>(kThreads * kEach));
    EXPECT_EQ(c.recorder.audio_apps.size(), static_cast<std::size_t>(kThreads * kListed));
}

TEST(RecordingsDirCheck, RefusesFoldersThatHoldOtherFiles) {
    TempDir dir;
    // The check compares against the home and data folders from the environment, so both point
    // into the temporary folder and the real ones play no part.
    setenv("HOME", (dir / "home").c_str(), 1);
    setenv("APPDATA", (dir / "appdata").c_str(), 1);
    std::filesystem::create_directories(dir / "home" / "Videos");
    std::filesystem::create_directories(dir / "appdata" / "Korvalen");
    std::filesystem::create_directory_symlink(dir / "home", dir / "link");
    struct Case {
        std::filesystem::path p;
        const char* error_part;  // empty: accepted
    };
    // Only the protected folders themselves are refused: Videos below home and recordings below
    // the data folder pass, and a folder that does not exist yet is accepted. The refused rows
    // reach the same places by detours: "/../" is the root, "Videos/.." is home, and `link` is a
    // symbolic link to home. Comparing the path text alone would miss them.
    const std::vector<Case> cases = {
        {"", "Kein Aufnahmeordner"},
        {"Videos", "absoluter Pfad"},
        {"/", "Wurzelverzeichnis"},
        {"/../", "Wurzelverzeichnis"},
        {dir / "home", "persönliche Ordner"},
        {dir.path() / "home/", "persönliche Ordner"},
        {dir / "home" / "Videos" / "..", "persönliche Ordner"},
        {dir / "link", "persönliche Ordner"},
        {dir / "appdata" / "Korvalen", "Datenordner"},
        {dir / "home" / "Videos", ""},
        {dir / "home" / "Videos" / "Korvalen" / "new", ""},
        {dir / "appdata" / "Korvalen" / "recordings", ""},
    };
    for (const auto& c : cases) {
        const auto e = check_recordings_dir(c.p);
        // An empty `error_part` marks an accepted path. Otherwise the German message must contain
        // the fragment, so rewording a message means changing the table too.
        if (*c.error_part == '\0')
            EXPECT_TRUE(e) << c.p << ": " << e.error().message;
        else
            EXPECT_THAT(e, FailsWith(Errc::Refused, HasSubstr(c.error_part))) << c.p;
    }
    unsetenv("APPDATA");
}
