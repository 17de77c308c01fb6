// Loading config.toml: defaults for what is missing, strict types for what is present, the two
// migrations, and the recovery of a damaged file (the broken file is kept, the rest survives).
#include "settings/settings.hpp"

#include "settings/settings_files.hpp"
#include "util/log.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>

using namespace korvalen::settings;
using korvalen::settings::test::read_file;
using korvalen::settings::test::TempDir;
using korvalen::settings::test::write_file;

namespace {

// Fixture for tests that go through a real file. GoogleTest builds a new fixture object for every
// test, so `dir` starts fresh and nothing leaks from one test to the next. Within a test,
// load_text, load_config(path()), save_config(..., path()) and broken_files(dir.path()) work on
// the same folder, so the result of a load depends on what an earlier step left there.
class ConfigLoad : public ::testing::Test {
protected:
    void SetUp() override {
        // The environment belongs to the whole test process, so both variables are set before the
        // test body runs. The final 1 overwrites a value inherited from the shell, which keeps the
        // results independent of the machine.
        setenv("KORVALEN_SECRET_STORE", "file", 1);
        setenv("USERPROFILE", "/win/u", 1);
    }
    void TearDown() override { unsetenv("USERPROFILE"); }
    // Puts the text on disk first and then loads it by path, so the bytes take the same route as a
    // user's file. The file stays there afterwards, and tests rely on that when they call
    // load_config(path()) again or save over it.
    AppConfig load_text(const std::string& text) {
        write_file(path(), text);
        return load_config(path());
    }
    std::filesystem::path path() const { return dir / "config.toml"; }
    TempDir dir;
};

// rfind with start position 0 can match only at index 0, which makes it a prefix test:
// "config.toml.broken-1" is collected, "config.toml" is not. directory_iterator gives no fixed
// order and throws when the folder does not exist, so callers index the result only after
// asserting that it holds exactly one entry.
std::vector<std::filesystem::path> broken_files(const std::filesystem::path& folder) {
    std::vector<std::filesystem::path> out;
    for (const auto& e : std::filesystem::directory_iterator(folder))
        if (e.path().filename().string().rfind("config.toml.broken-", 0) == 0) out.push_back(e.path());
    return out;
}

}  // namespace

TEST_F(ConfigLoad, MissingEmptyOrCommentOnlyFileIsTheDefaultsSilently) {
    // The capture has to exist before the first load, because the last check covers all three
    // loads together. That first load runs before anything is written, so it is the case where the
    // file does not exist.
    korvalen::log::Capture cap;
    EXPECT_EQ(load_config(path()), default_app_config());
    EXPECT_EQ(load_text(""), default_app_config());
    EXPECT_EQ(load_text("# only a comment\n"), default_app_config());
    EXPECT_TRUE(cap.lines().empty());
}

TEST_F(ConfigLoad, ReadsWhatIsPresentAndDefaultsTheRest) {
    struct Case {
        const char* name;
        const char* toml;
        // std::function lets lambdas that capture the defaults and lambdas that capture nothing
        // share one table.
        std::function<void(const AppConfig&)> check;
    };
    // Two baselines are used below. `d.recorder` applies when the file has no recorder key and
    // includes the built-in cover slot. RecorderConfig{} applies when the key is present but its
    // fields are missing, and it has no slot. Swapping them in a row would test the wrong rule.
    // The lambdas hold `d` by reference, so it must outlive `cases`.
    const AppConfig d = default_app_config();
    const std::vector<Case> cases = {
        {"one root key", "autostart = true\n",
         [&](const AppConfig& c) {
             AppConfig e = d;
             e.autostart = true;
             EXPECT_EQ(c, e);
         }},
        {"empty recorder table: record defaults, no cover slot", "[recorder]\n",
         [](const AppConfig& c) { EXPECT_EQ(c.recorder, RecorderConfig{}); }},
        {"identity only keeps the built-in slot", "[identity]\nname = \"A\"\nguid = \"Player-1\"\n",
         [&](const AppConfig& c) {
             EXPECT_EQ(c.recorder, d.recorder);
             EXPECT_EQ(c.identity, (Identity{"A", std::nullopt, "Player-1"}));
         }},
        {"names are exact", "[recorder]\nfps = 30\nFps = 31\n",
         [](const AppConfig& c) { EXPECT_EQ(c.recorder.fps, 30u); }},
        {"misspelt key leaves the default", "[recorder]\nFps = 30\n",
         [](const AppConfig& c) { EXPECT_EQ(c.recorder.fps, 60u); }},
        {"u32 upper bound", "[recorder]\noutput_width = 4294967295\n",
         [](const AppConfig& c) {
             // 4294967295 is 2^32 - 1 and still fits a u32, so it passes the type check and is
             // then cut to 16384. One more, 4294967296, is a type error in the next test and gives
             // the default 1920 instead.
             EXPECT_EQ(c.recorder.output_width, 16384u); /* clamped where it enters */
         }},
        {"integer where a float is expected", "[recorder]\nmic_gate_db = -40\nmic_volume = 1\n",
         [](const AppConfig& c) {
             // TOML integers are accepted for float fields. The exact comparison is fine because
             // -40 and 1 have exact float representations.
             EXPECT_EQ(c.recorder.mic_gate_db, -40.0f);
             EXPECT_EQ(c.recorder.mic_volume, 1.0f);
         }},
        {"largest TOML integer as token id", "[recorder]\nauth_token_id = 9223372036854775807\n",
         [](const AppConfig& c) { EXPECT_EQ(c.recorder.auth_token_id, 9223372036854775807ull); }},
        {"texts are not checked", "[recorder]\nquality = \"ultra\"\nencoder = \"\"\n",
         [](const AppConfig& c) {
             EXPECT_EQ(c.recorder.quality, "ultra");
             EXPECT_EQ(c.recorder.encoder, "");
         }},
        {"guild 0 is a guild; empty mic id is an id",
         "[recorder]\nauto_upload_mplus_guild_id = 0\nmic_device_id = \"\"\n",
         [](const AppConfig& c) {
             // Zero and the empty text count as set. An optional without a value compares unequal
             // to both, so this fails if the loader treats either one as missing.
             EXPECT_EQ(c.recorder.auto_upload_mplus_guild_id, 0);
             EXPECT_EQ(c.recorder.mic_device_id, "");
         }},
        {"unknown nested table skipped", "[recorder]\nfps = 30\n[recorder.extra]\nx = [[1, 2], {a = 1}]\n",
         [](const AppConfig& c) { EXPECT_EQ(c.recorder.fps, 30u); }},
        {"recorder by position", "recorder = [\"wgc\", 1280]\n",
         [](const AppConfig& c) {
             // An array fills the fields in declaration order: "wgc" goes to `backend`, 1280 to
             // `output_width`, and the remaining fields keep their defaults. The expected record
             // changes just the width because "wgc" is already the default back end.
             RecorderConfig e;
             e.output_width = 1280;
             EXPECT_EQ(c.recorder, e);
         }},
        {"recorder as a date-time: every key missing", "recorder = 1979-05-27T07:32:00Z\n",
         [](const AppConfig& c) { EXPECT_EQ(c.recorder, RecorderConfig{}); }},
        {"recording mode as a one-entry table", "[recorder]\nrecord_mode = { cpu_compatibility = {} }\n",
         [](const AppConfig& c) { EXPECT_EQ(c.recorder.record_mode, RecorderMode::CpuCompatibility); }},
        {"recording mode with an empty array", "[recorder]\nrecord_mode = { gpu_performance = [] }\n",
         [](const AppConfig& c) { EXPECT_EQ(c.recorder.record_mode, RecorderMode::GpuPerformance); }},
        {"unknown back end kind loads",
         "[backend]\nkind = \"ftp\"\nlocal_root = \"/r\"\n[backend.settings]\nzone = \"x\"\n",
         [](const AppConfig& c) {
             EXPECT_EQ(c.backend, (BackendConfig{"ftp", "/r", {{"zone", "x"}}}));
         }},
        {"back end by position", "backend = [\"s3\", \"/r\"]\n",
         [](const AppConfig& c) {
             EXPECT_EQ(c.backend, (BackendConfig{"s3", "/r", {}}));
         }},
        {"games: enabled by default, any version", "[[games]]\nversion = \"wotlk\"\nlog_dir = \"/g/Logs\"\n",
         [](const AppConfig& c) {
             // The row leaves out `enabled`, so the true in the expected entry comes from the
             // default. "wotlk" is stored as written.
             EXPECT_EQ(c.games, (std::vector<GameInstall>{{"wotlk", "/g/Logs", true}}));
         }},
        {"game by position", "games = [[\"retail\", \"/g\"]]\n",
         [](const AppConfig& c) {
             EXPECT_EQ(c.games, (std::vector<GameInstall>{{"retail", "/g", true}}));
         }},
        {"identity by position", "identity = [\"A\", \"R\", \"G\"]\n",
         [](const AppConfig& c) {
             // By position, the realm sits between name and guid. In the table form it can be left
             // out, as the row with name and guid shows.
             EXPECT_EQ(c.identity, (Identity{"A", "R", "G"}));
         }},
        {"raid rules: one table with one key", "[recorder.auto_upload_raid_config.heroic]\nwipes = false\n",
         [](const AppConfig& c) {
             RaidDiffConfigs e;
             // Naming a single key of a single difficulty must leave its other two switches and
             // the other three difficulties at their defaults, so the expected value starts from a
             // default record.
             e.heroic.wipes = false;
             EXPECT_EQ(c.recorder.auto_upload_raid_config, e);
         }},
        {"raid rules by position", "[recorder]\nauto_upload_raid_config = { lfr = [false] }\n",
         [](const AppConfig& c) {
             RaidDiffConfigs e;
             // The first position within a difficulty is `enabled`, so [false] switches off lfr
             // and leaves its later fields alone.
             e.lfr.enabled = false;
             EXPECT_EQ(c.recorder.auto_upload_raid_config, e);
         }},
        {"raid rules: surplus positions ignored in the file",
         "[recorder]\nauto_upload_raid_config = [[], [], [], [], [true]]\n",
         [](const AppConfig& c) { EXPECT_EQ(c.recorder.auto_upload_raid_config, RaidDiffConfigs{}); }},
        {"cover slot with required keys only",
         "[[recorder.cover_slots]]\nid = \"s\"\nx_pct = 10\ny_pct = 1.5\nw_pct = 250\nh_pct = -10\n",
         [](const AppConfig& c) {
             // Finite percentages outside 0 to 100 are kept: 250 and -10 come back unchanged.
             // Infinite ones are moved to a bound, as the test for non-finite values shows.
             // `enabled` defaults to true and `keep_aspect_ratio` to false.
             EXPECT_EQ(c.recorder.cover_slots,
                       (std::vector<CoverSlot>{{"s", true, 10, 1.5f, 250, -10, CoverFill{}, false}}));
         }},
        {"cover slot by position, surplus ignored",
         "[recorder]\ncover_slots = [[\"s\", false, 1, 2, 3, 4, [\"blur\", 9], true, 9, 10]]\n",
         [](const AppConfig& c) {
             // The seventh element is the fill, itself given by position with the tag first, so
             // ["blur", 9] becomes blur(9). The trailing 9 and 10 have no field left and are
             // dropped without counting as damage.
             EXPECT_EQ(c.recorder.cover_slots,
                       (std::vector<CoverSlot>{{"s", false, 1, 2, 3, 4, CoverFill::blur(9), true}}));
         }},
        {"fill keys of other variants are dropped",
         "[[recorder.cover_slots]]\nid = \"s\"\nx_pct = 0\ny_pct = 0\nw_pct = 1\nh_pct = 1\n"
         "fill = { type = \"default\", r = 3, path = \"/x\" }\n",
         [](const AppConfig& c) { EXPECT_EQ(c.recorder.cover_slots.at(0).fill, CoverFill::default_cover()); }},
        {"quiet window: days not validated",
         "[[recorder.upload_quiet_windows]]\nstart = \"7\"\nend = \"24:00\"\ndays = [7, 200]\n",
         [](const AppConfig& c) {
             // Days need only fit a u8, so 7 and 200 pass although no week has such days, and the
             // times "7" and "24:00" are kept as plain text. Code that uses a window cannot assume
             // that loading checked it. The missing label becomes empty text.
             EXPECT_EQ(c.recorder.upload_quiet_windows, (std::vector<UploadQuietWindow>{{"", "7", "24:00", {7, 200}}}));
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        korvalen::log::Capture cap;
        c.check(load_text(c.toml));
        // A file that reads cleanly is replaced by a save without being kept aside.
        ASSERT_TRUE(save_config(load_config(path()), path()).ok());
        // Nothing is deleted between rows, so a kept file from one row would also fail the rows
        // after it; the first failure is the one to look at. The row with width 4294967295 belongs
        // to this table too, which shows that clamping a number does not count as damage.
        EXPECT_TRUE(broken_files(dir.path()).empty());
    }
}

// Each bad value is logged with its key and line, takes its default, and every other setting of
// the file survives; the next save first keeps the file byte for byte as config.toml.broken-*.
TEST_F(ConfigLoad, ABadValueCostsOnlyItselfAndTheFileIsKept) {
    struct Case {
        const char* name;
        const char* bad;          // appended after a few good keys
        const char* key_in_warn;  // how the WARN names the value
        std::function<void(const AppConfig&)> check;
    };
    // `d` stands for values that fall back as if the key were absent. A text for the whole
    // recorder gives `d.recorder`, including the built-in slot, whereas the date-time in the test
    // above gives a recorder without one.
    const AppConfig d = default_app_config();
    const std::vector<Case> cases = {
        {"text for a boolean", "hide_to_tray = 'yes'\n", "`hide_to_tray`",
         [](const AppConfig& c) { EXPECT_TRUE(c.hide_to_tray); }},
        {"negative u32", "[recorder]\nfps = -1\n", "`recorder.fps`: invalid value: integer `-1`, expected u32",
         [](const AppConfig& c) { EXPECT_EQ(c.recorder.fps, 60u); }},
        {"u32 overflow", "[recorder]\noutput_width = 4294967296\n", "recorder.output_width",
         [](const AppConfig& c) { EXPECT_EQ(c.recorder.output_width, 1920u); }},
        {"boolean for a float", "[recorder]\nmic_volume = true\nfps = 30\n", "expected f32",
         [](const AppConfig& c) {
             // The bad volume and the good rate share a table. The rate must come through as 30,
             // not as the default 60, to prove that the loss stops at the single key.
             EXPECT_EQ(c.recorder.mic_volume, 1.0f);
             EXPECT_EQ(c.recorder.fps, 30u);
         }},
        {"negative token id", "[recorder]\nauth_token_id = -1\n", "expected u64",
         [](const AppConfig& c) { EXPECT_EQ(c.recorder.auth_token_id, 0u); }},
        {"recorder as a text", "recorder = \"x\"\n", "expected struct RecorderConfig",
         [&](const AppConfig& c) { EXPECT_EQ(c.recorder, d.recorder); }},
        {"mode name with capitals", "[recorder]\nrecord_mode = \"GPU_PERFORMANCE\"\n",
         "unknown variant `GPU_PERFORMANCE`, expected one of `auto`, `gpu_performance`, `cpu_compatibility`",
         [](const AppConfig& c) { EXPECT_EQ(c.recorder.record_mode, RecorderMode::Auto); }},
        {"mode as an empty table", "[recorder]\nrecord_mode = {}\n", "wanted exactly 1 element, found 0 elements",
         [](const AppConfig& c) { EXPECT_EQ(c.recorder.record_mode, RecorderMode::Auto); }},
        {"mode as a number", "[recorder]\nrecord_mode = 2\n", "wanted string or table",
         [](const AppConfig& c) { EXPECT_EQ(c.recorder.record_mode, RecorderMode::Auto); }},
        {"back end without kind", "[backend]\nlocal_root = \"/r\"\n", "missing field `kind`",
         [&](const AppConfig& c) { EXPECT_EQ(c.backend, d.backend); }},
        {"back end setting not a text",
         "[backend]\nkind = \"selfhosted\"\nlocal_root = \"/r\"\n[backend.settings]\nbase_url = 5\nzone = \"z\"\n",
         "backend.settings.base_url",
         [](const AppConfig& c) {
             // Settings of the back end are recovered entry by entry: the number under `base_url`
             // is dropped, `zone` stays, and so do `kind` and `local_root`. A missing `kind`, in
             // contrast, costs the whole back end.
             EXPECT_EQ(c.backend, (BackendConfig{"selfhosted", "/r", {{"zone", "z"}}}));
         }},
        {"game without log_dir", "[[games]]\nversion = \"retail\"\n[[games]]\nversion = \"ptr\"\nlog_dir = \"/p\"\n",
         "missing field `log_dir`",
         [](const AppConfig& c) {
             // A missing required field costs the entire list entry, but not its neighbours: the
             // first game goes and the second moves up to index 0. An optional part costs less, so
             // the slot below with an unknown fill tag still loads with its `x_pct` of 1.
             EXPECT_EQ(c.games, (std::vector<GameInstall>{{"ptr", "/p", true}}));
         }},
        {"quiet window without end", "[[recorder.upload_quiet_windows]]\nstart = \"22:00\"\n", "missing field `end`",
         [](const AppConfig& c) { EXPECT_TRUE(c.recorder.upload_quiet_windows.empty()); }},
        {"identity without guid", "[identity]\nname = \"A\"\n", "missing field `guid`",
         [](const AppConfig& c) { EXPECT_FALSE(c.identity); }},
        {"day above 255", "[[recorder.upload_quiet_windows]]\nstart = \"1:00\"\nend = \"2:00\"\ndays = [300]\n",
         "invalid value: integer `300`, expected u8",
         [](const AppConfig& c) {
             // 300 does not fit a u8, so `days` ends up empty while the window itself survives. If
             // the window were gone, at(0) would throw and the test would fail.
             EXPECT_EQ(c.recorder.upload_quiet_windows.at(0).days, std::vector<std::uint8_t>{});
         }},
        {"fill with an unknown tag",
         "[[recorder.cover_slots]]\nid = \"s\"\nx_pct = 1\ny_pct = 2\nw_pct = 3\nh_pct = "
         "4\n[recorder.cover_slots.fill]\ntype = \"Color\"\n",
         "unknown variant `Color`, expected one of `color`, `image`, `default`, `blur`",
         [](const AppConfig& c) { EXPECT_EQ(c.recorder.cover_slots.at(0).x_pct, 1.0f); }},
        {"slot without x_pct", "[[recorder.cover_slots]]\nid = \"s\"\ny_pct = 2\nw_pct = 3\nh_pct = 4\n",
         "missing field `x_pct`", [](const AppConfig& c) { EXPECT_TRUE(c.recorder.cover_slots.empty()); }},
        {"raid rules as a number", "[recorder]\nauto_upload_raid_config = 5\n", "expected struct RaidDiffConfigs",
         [](const AppConfig& c) { EXPECT_EQ(c.recorder.auto_upload_raid_config, RaidDiffConfigs{}); }},
    };
    // These keys must come first. In TOML a key after a table header belongs to that table, so
    // `language` placed after a row's [recorder] would no longer be a root setting.
    const std::string good = "language = \"de\"\nautostart = true\n";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Exactly one kept file is expected per row, so the one from the previous row has to go
        // first. Deleting inside the loop is fine because broken_files returns a finished list,
        // not a live directory iterator.
        for (const auto& b : broken_files(dir.path())) std::filesystem::remove(b);
        const std::string text = good + c.bad;
        // A new capture for each row stops a warning from an earlier row from satisfying the
        // search for this one.
        korvalen::log::Capture cap;
        const AppConfig cfg = load_text(text);
        EXPECT_TRUE(cap.contains(c.key_in_warn)) << cap.lines().size();
        EXPECT_TRUE(cap.contains("line ")) << "WARN names the line";
        EXPECT_EQ(cfg.language, "de");
        EXPECT_TRUE(cfg.autostart);
        c.check(cfg);
        ASSERT_TRUE(save_config(cfg, path()).ok());
        const auto kept = broken_files(dir.path());
        // The assertion stops the test here when nothing was kept, so that the next line never
        // indexes an empty list.
        ASSERT_EQ(kept.size(), 1u);
        EXPECT_EQ(read_file(kept[0]), text);
        EXPECT_EQ(load_config(path()), cfg);  // the new file holds the recovered settings
    }
}

TEST_F(ConfigLoad, ADamagedFileIsReportedOncePerContent) {
    // One capture spans the whole test, so the counts below are running totals, not counts per
    // load.
    korvalen::log::Capture cap;
    for (int i = 0; i < 3; ++i) load_text("[recorder]\nfps = \"x\"\n");
    // Counts log lines that mention the key. Each comparison yields a bool, which adds 1 for a
    // match and 0 otherwise.
    auto warns = [&] {
        std::size_t n = 0;
        for (const auto& l : cap.lines()) n += l.find("recorder.fps") != std::string::npos;
        return n;
    };
    EXPECT_EQ(warns(), 1u);
    load_text("[recorder]\nfps = \"y\"\n");
    // The value is just as wrong as before, but the content differs ("y" instead of "x"), so it is
    // reported again: one line for three equal loads, then a second. A report-once rule tied to
    // the key alone would stay at 1.
    EXPECT_EQ(warns(), 2u);
    // Clamp warnings follow the same rule. Each of the three loads must still return 1 for a rate
    // of 0, although the message appears just once; a silent load is still a corrected load.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(load_text("[recorder]\nfps = 0\n").recorder.fps, 1u);
    std::size_t clamps = 0;
    for (const auto& l : cap.lines()) clamps += l.find("fps 0 is out of range") != std::string::npos;
    EXPECT_EQ(clamps, 1u);
}

TEST_F(ConfigLoad, SyntaxErrorKeepsTheFileAndUsesTheDefaults) {
    // Defining [recorder] twice is an error of TOML itself, so there is no parsed document to
    // recover from. Even the valid `autostart = true` is lost, unlike with a value of the wrong
    // type, which costs only itself.
    const std::string text = "autostart = true\n[recorder]\nfps = 30\n[recorder]\nfps = 31\n";  // table twice
    korvalen::log::Capture cap;
    EXPECT_EQ(load_text(text), default_app_config());
    EXPECT_TRUE(cap.contains("line "));
    // Start-up saves a new client id; the user's file must survive that.
    ASSERT_TRUE(update_config([](AppConfig& c) { c.recorder.client_id = "new"; }, path()).ok());
    // The update started from defaults because the damaged text could not be read, and its save
    // put that text aside first. Without this step, changing one field would wipe out all the
    // user's settings.
    const auto kept = broken_files(dir.path());
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(read_file(kept[0]), text);
    EXPECT_EQ(load_config(path()).recorder.client_id, "new");
    // Nothing more is kept once the file reads cleanly again.
    ASSERT_TRUE(save_config(load_config(path()), path()).ok());
    // The count stays at 1: the copy from the first save is not removed, and the second save adds
    // none.
    EXPECT_EQ(broken_files(dir.path()).size(), 1u);
}

TEST_F(ConfigLoad, InvalidUtf8IsKept) {
    // The bytes 0xFF and 0xFE never occur in valid UTF-8. Like a syntax error, they invalidate the
    // whole file, so `autostart` falls back to its default as well.
    const std::string text = "language = \"\xff\xfe\"\nautostart = true\n";
    EXPECT_EQ(load_text(text), default_app_config());
    ASSERT_TRUE(save_config(default_app_config(), path()).ok());
    ASSERT_EQ(broken_files(dir.path()).size(), 1u);
    EXPECT_EQ(read_file(broken_files(dir.path())[0]), text);
}

TEST_F(ConfigLoad, LegacyLogFolderBecomesAGameInstall) {
    struct Case {
        const char* folder;
        const char* version;
    };
    // The version comes from the folder above the log folder, with surrounding underscores removed
    // and case ignored: "_XPTR_" becomes "xptr", which maps to "ptr". A trailing slash does not
    // shift which folder counts as the parent. Names must match as a whole, so "_classic_ptr_" is
    // "other", not "classic" or "ptr", and a bare "Logs" has no parent to read.
    const Case cases[] = {
        {"/games/WoW/_retail_/Logs", "retail"},
        {"/games/WoW/_classic_era_/Logs", "classic_era"},
        {"/games/WoW/_XPTR_/Logs", "ptr"},
        {"/games/WoW/__ptr2__/Logs", "ptr"},
        {"/games/WoW/_beta_/Logs", "beta"},
        {"/games/WoW/_classic_/Logs/", "classic"},
        {"/games/WoW/_classic_ptr_/Logs", "other"},
        {"/games/WoW/_anniversary_/Logs", "other"},
        {"Logs", "other"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.folder);
        const AppConfig cfg = load_text(std::string("wow_log_dir = \"") + c.folder + "\"\n");
        ASSERT_EQ(cfg.games.size(), 1u);
        EXPECT_EQ(cfg.games[0].version, c.version);
        // The folder is stored as written. std::filesystem::path treats "/Logs/" and "/Logs" as
        // different, so this also fails if the migration removes the trailing slash.
        EXPECT_EQ(cfg.games[0].log_dir, std::filesystem::path(c.folder));
        EXPECT_TRUE(cfg.games[0].enabled);
        EXPECT_FALSE(cfg.wow_log_dir);
    }
    // Existing games win: the legacy folder adds no second install and does not switch the
    // disabled one on. It is cleared all the same, so it cannot return with a later save.
    const AppConfig kept = load_text(
        "wow_log_dir = \"/w/_retail_/Logs\"\n[[games]]\nversion = \"ptr\"\nlog_dir = \"/p\"\nenabled = false\n");
    EXPECT_EQ(kept.games, (std::vector<GameInstall>{{"ptr", "/p", false}}));
    EXPECT_FALSE(kept.wow_log_dir);
}

TEST_F(ConfigLoad, LegacyQuietHoursBecomeAWindow) {
    struct Case {
        const char* name;
        const char* toml;
        std::vector<UploadQuietWindow> windows;
    };
    // A window is created only if the switch is on, both times are filled in and no window exists
    // yet. The three rows after the first each break one of these conditions.
    const std::vector<Case> cases = {
        {"enabled",
         "upload_quiet_enabled = true\nupload_quiet_start = \"23:00\"\nupload_quiet_end = \"07:00\"\n",
         {{"", "23:00", "07:00", {}}}},
        {"switched off",
         "upload_quiet_enabled = false\nupload_quiet_start = \"23:00\"\nupload_quiet_end = \"07:00\"\n",
         {}},
        {"end empty", "upload_quiet_enabled = true\nupload_quiet_start = \"23:00\"\nupload_quiet_end = \"\"\n", {}},
        {"windows exist",
         "upload_quiet_enabled = true\nupload_quiet_start = \"23:00\"\nupload_quiet_end = \"07:00\"\n"
         "[[recorder.upload_quiet_windows]]\nstart = \"1:00\"\nend = \"2:00\"\n",
         {{"", "1:00", "2:00", {}}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The root key has to stand before [recorder], and the row's keys must follow that header
        // to land in the table. Both migrations therefore run in each row.
        const AppConfig cfg = load_text(std::string("wow_log_dir = \"/w/_retail_/Logs\"\n[recorder]\n") + c.toml);
        EXPECT_EQ(cfg.recorder.upload_quiet_windows, c.windows);
        // The old times are emptied even when no window was made from them, as in the switched-off
        // row.
        EXPECT_EQ(cfg.recorder.upload_quiet_start, "");
        EXPECT_EQ(cfg.recorder.upload_quiet_end, "");
        // Loading never rewrites the file for a migration; the next save drops the legacy keys.
        EXPECT_NE(read_file(path()).find("upload_quiet_start"), std::string::npos);
        ASSERT_TRUE(save_config(cfg, path()).ok());
        const std::string saved = read_file(path());
        EXPECT_EQ(saved.find("wow_log_dir"), std::string::npos);
        // save_config does write a filled `upload_quiet_start`, as the layout test for saving
        // shows. The key disappears here because the load emptied the field, so both halves are
        // needed to get rid of it.
        EXPECT_EQ(saved.find("upload_quiet_start"), std::string::npos);
        EXPECT_EQ(saved.find("upload_quiet_end"), std::string::npos);
    }
}

TEST_F(ConfigLoad, NonFiniteAndUnusableValuesAreClampedWithAWarning) {
    korvalen::log::Capture cap;
    const AppConfig cfg = load_text(
        "[recorder]\nfps = 0\noutput_width = 0\noutput_height = 0\nmic_volume = nan\ndesktop_volume = inf\n"
        "mic_gate_db = -inf\n[[recorder.cover_slots]]\nid = \"s\"\nx_pct = nan\ny_pct = inf\nw_pct = -inf\nh_pct = "
        "5\n");
    const RecorderConfig& r = cfg.recorder;
    // Zero is a valid u32, so these three pass the type check and are raised to their lower
    // bounds, 1 for the rate and 16 for the sizes.
    EXPECT_EQ(r.fps, 1u);
    EXPECT_EQ(r.output_width, 16u);
    EXPECT_EQ(r.output_height, 16u);
    // For volumes and the gate, a non-finite value gives the default, not the nearest bound: inf
    // becomes 1, while the finite 1e9 further down becomes 4. NaN compares unequal to everything,
    // so one that slipped through would fail here.
    EXPECT_EQ(r.mic_volume, 1.0f);
    EXPECT_EQ(r.desktop_volume, 1.0f);
    EXPECT_EQ(r.mic_gate_db, -40.0f);
    // Percentages follow another rule: NaN becomes 0, inf the upper bound 100 and -inf the lower
    // bound 0. The finite height passes unchanged.
    EXPECT_EQ(r.cover_slots.at(0).x_pct, 0.0f);
    EXPECT_EQ(r.cover_slots.at(0).y_pct, 100.0f);
    EXPECT_EQ(r.cover_slots.at(0).w_pct, 0.0f);
    EXPECT_EQ(r.cover_slots.at(0).h_pct, 5.0f);
    for (const char* key :
         {"fps", "output_width", "output_height", "mic_volume", "desktop_volume", "mic_gate_db", "x_pct"})
        EXPECT_TRUE(cap.contains(key)) << key;
    // Absurd but finite gains go to the nearest bound.
    EXPECT_EQ(load_text("[recorder]\nmic_volume = 1e9\ndesktop_volume = -3\nfps = 100000\n").recorder.mic_volume, 4.0f);
    // This load and the next read the file written by the line above, which holds all three absurd
    // values. -3 rises to 0 and 100000 drops to 240.
    EXPECT_EQ(load_config(path()).recorder.desktop_volume, 0.0f);
    EXPECT_EQ(load_config(path()).recorder.fps, 240u);
}

TEST(VersionFromLogDir, MapsTheParentFolder) {
    EXPECT_EQ(version_from_log_dir("/a/_retail_/Logs"), "retail");
    EXPECT_EQ(version_from_log_dir("/a/_PTR_/Logs"), "ptr");
    // The parent of "/Logs" is the root, which has no folder name, and an empty path has no parent
    // at all. Both give "other" instead of an error.
    EXPECT_EQ(version_from_log_dir("/Logs"), "other");
    EXPECT_EQ(version_from_log_dir(""), "other");
}
