// Values that enter from the page or a hand-edited file: the recordings scope, the limits of
// names, languages, paths and quiet windows, a refused save that leaves the file as it was, and
// an account token whose key is unreadable for now.
#include "settings/settings.hpp"
#include "settings/token_crypto.hpp"
#include "settings/user_settings.hpp"

#include "settings/settings_files.hpp"
#include "support/result_matchers.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>

using namespace korvalen::settings;
using korvalen::core::Errc;
using korvalen::settings::testing::read_file;
using korvalen::settings::testing::TempDir;
using korvalen::settings::testing::write_file;
using korvalen::test::FailsWith;
using ::testing::_;
using ::testing::HasSubstr;

namespace {

// Gives each test its own home and data folder inside a temporary folder. The rules about personal
// and data folders read the environment, so they then apply to paths the test can create and
// change freely.
class Limits : public ::testing::Test {
protected:
    void SetUp() override {
        setenv("HOME", (dir / "home").c_str(), 1);
        // APPDATA lies below HOME, which makes home/appdata the parent of the data folder and lets
        // one case tell the "Datenordner" refusal from the one for personal folders.
        setenv("APPDATA", (dir / "home" / "appdata").c_str(), 1);
        std::filesystem::create_directories(dir / "home" / "appdata" / "Korvalen");
    }
    // The environment outlives the fixture, so a leftover APPDATA or forced key store would steer
    // later tests in the same process.
    void TearDown() override {
        unsetenv("APPDATA");
        unsetenv("KORVALEN_SECRET_STORE");
    }
    // Built before SetUp() runs and destroyed after TearDown(), so the folder exists for the whole
    // test.
    TempDir dir;
};

TEST_F(Limits, RecordingsFolderRefusedForSystemFoldersAndAncestors) {
    struct Case {
        std::filesystem::path p;
        const char* error_part;  // empty: accepted
    };
    // Some folders are refused with what lies below them (/etc and /etc/korvalen), others only
    // themselves: /var is refused, /var/recordings accepted. The explicit length 12 keeps the
    // embedded NUL, ten characters before it and one after; without it the string would end at
    // "/media/rec" and the case would test nothing.
    const std::vector<Case> cases = {
        {"/etc", "Systemordner"},
        {"/etc/korvalen", "Systemordner"},
        {"/usr/share", "Systemordner"},
        {"/proc/self", "Systemordner"},
        {"/sys", "Systemordner"},
        {"/dev/shm", "Systemordner"},
        {"/boot", "Systemordner"},
        {"/var", "Systemordner"},
        {"/tmp", "Systemordner"},
        {"/home", "Systemordner"},
        {dir.path(), "persönliche Ordner"},  // above the home folder
        {dir / "home", "persönliche Ordner"},
        {dir / "home" / "appdata", "Datenordner"},  // above the data folder
        {std::string("/media/rec\0x", 12), "Nullzeichen"},
        {"/media/" + std::string(100000, 'a'), "zu lang"},
        {dir / "home" / "Videos" / "Korvalen", ""},
        {"/mnt/games/recordings", ""},
        {"/var/recordings", ""},
    };
    for (const auto& c : cases) {
        // The streamed texts are evaluated only when a check fails, so error() is not touched on
        // success. The path is cut to 80 characters because one case is over 100000 long.
        const auto e = check_recordings_dir(c.p);
        if (*c.error_part == '\0')
            EXPECT_TRUE(e) << c.p << ": " << e.error().message;
        else
            EXPECT_THAT(e, FailsWith(Errc::Refused, HasSubstr(c.error_part))) << c.p.string().substr(0, 80);
    }
}

// Only what could do harm is refused (lengths, NUL bytes, list sizes, a new recordings folder
// the rules refuse); quiet-window times and weekdays are kept as they come, whatever the page
// makes of them.
TEST_F(Limits, SettingsViewRefusesOnlyWhatCouldHarm) {
    const AppConfig base = default_app_config();
    struct Case {
        const char* name;
        std::function<void(UserSettings&)> change;
        const char* error_part;  // empty: accepted
    };
    // Builds a change that replaces the whole list with one window. The inner lambda captures by
    // value because the parameters are gone by the time the change runs.
    auto window = [](std::string start, std::string end, std::vector<std::uint8_t> days, std::string label = "") {
        return [=](UserSettings& v) {
            v.recorder().upload_quiet_windows = {UploadQuietWindow{label, start, end, days}};
        };
    };
    // Limits count size, not meaning: days 7, 200 and 255 and a repeated 1 pass, while 65 entries
    // are refused although all name the same day. Strings with a NUL carry their length (3 for
    // "a\0b"), or they would be cut at the NUL.
    const std::vector<Case> cases = {
        {"start 7:05", window("7:05", "08:00", {}), ""},
        {"times with blanks", window(" 07:05 ", "\t23:30", {}), ""},
        {"start 25:99, end zz", window("25:99", "zz", {}), ""},
        {"days 7, 200 and 255", window("22:00", "06:00", {1, 7, 200, 255, 1}), ""},
        {"label with a line break", window("22:00", "06:00", {}, "Nacht\nruhe"), ""},
        {"language with a line break", [](UserSettings& v) { v.values.language = "de\nx"; }, ""},
        {"language 5 MB", [](UserSettings& v) { v.values.language = std::string(5 << 20, 'x'); },
         "Die Sprache ist zu lang"},
        {"start 300 bytes", window(std::string(300, '1'), "06:00", {}), "Die Uhrzeit einer Ruhezeit ist zu lang"},
        {"label with NUL", window("22:00", "06:00", {}, std::string("a\0b", 3)), "Nullzeichen"},
        {"65 weekdays", window("22:00", "06:00", std::vector<std::uint8_t>(65, 1)), "Zu viele Wochentage"},
        {"log folder with NUL",
         [](UserSettings& v) {
             // Length 4 covers "/g", the NUL and "x".
             v.values.games = {GameInstall{"retail", std::string("/g\0x", 4), true}};
         },
         "Nullzeichen"},
        {"recordings folder 100000 chars",
         [](UserSettings& v) { v.values.recordings_dir = "/media/" + std::string(100000, 'a'); }, "zu lang"},
        {"recordings folder ~/.ssh", [&](UserSettings& v) { v.values.recordings_dir = dir / "home" / ".ssh"; },
         "privaten Daten"},
        {"cover image path 5000 bytes",
         [](UserSettings& v) { v.recorder().cover_slots.at(0).fill = CoverFill::image("/" + std::string(5000, 'p')); },
         "Bildpfad einer Abdeckung"},
    };
    for (const auto& c : cases) {
        UserSettings v = user_settings_from_config(base);
        // Starts from a folder the rules accept, so a refusal can only come from the case's own
        // change. It is set before that change runs, so the cases about the recordings folder can
        // override it.
        v.values.recordings_dir = (dir / "home" / "Videos" / "Korvalen").string();
        c.change(v);
        // A separate copy for each case, so base stays untouched as the reference for the
        // comparison after a refusal.
        AppConfig cfg = base;
        const auto e = apply_user_settings(cfg, v);
        if (*c.error_part == '\0') {
            EXPECT_TRUE(e) << c.name << ": " << e.error().message;
            // Compares with the view, not with a normalised form: " 07:05 " must keep its blanks
            // and "25:99" must come through unchanged.
            EXPECT_EQ(cfg.recorder.upload_quiet_windows, v.recorder().upload_quiet_windows)
                << c.name << ": kept as sent";
        } else {
            // ASSERT rather than EXPECT, since the lines below read error(), which exists only
            // after a refusal.
            ASSERT_FALSE(e) << c.name;
            EXPECT_THAT(e, FailsWith(Errc::Refused, HasSubstr(c.error_part)))
                << c.name << ": " << e.error().message.substr(0, 200);
            // Shows that nothing is half applied: had the view been copied field by field before
            // the failing check, cfg would differ from base here.
            EXPECT_EQ(cfg, base) << c.name << ": a refusal changes nothing";
            // The refused value can be 5 MiB long, so this bound shows that the message does not
            // repeat it.
            EXPECT_LT(e.error().message.size(), 300u) << c.name;
        }
    }
    EXPECT_THAT(check_identity_name(std::string(10 << 20, 'n')), FailsWith(Errc::Refused, HasSubstr("zu lang")));
    // \x1b is the escape byte that starts a terminal sequence; the hex escape ends at "[" because
    // that is no hex digit.
    EXPECT_THAT(check_identity_name("Name\x1b[2J"), FailsWith(Errc::Refused, HasSubstr("Steuerzeichen")));
    EXPECT_TRUE(check_identity_name("Sdegna-Nemesis"));
}

// Whatever a file holds, once it loads, its view saves: odd but harmless values are kept as
// they are, values beyond a limit take their default when the file is read (so the view never
// carries them), and a hand-edited recordings folder the rules refuse stays as stored.
TEST_F(Limits, AFileThatLoadsAlwaysSaves) {
    const auto path = dir / "home" / "appdata" / "Korvalen" / "config.toml";
    const std::string ssh = (dir / "home" / ".ssh").string();
    std::string apps;
    // Yields "0", "1" up to "64", which is 65 quoted entries, with the comma put before each one
    // except the first.
    for (int i = 0; i < 65; ++i) apps += (i ? ", \"" : "\"") + std::to_string(i) + "\"";
    struct Case {
        const char* name;
        std::string toml;
        std::function<void(const AppConfig&)> check;
    };
    const std::vector<Case> cases = {
        {"legacy quiet hours H:MM",
         "[recorder]\nupload_quiet_enabled = true\nupload_quiet_start = \"7:00\"\nupload_quiet_end = \"23:30\"\n",
         [](const AppConfig& c) {
             EXPECT_EQ(c.recorder.upload_quiet_windows, (std::vector<UploadQuietWindow>{{"", "7:00", "23:30", {}}}));
         }},
        {"odd window",
         "[[recorder.upload_quiet_windows]]\nlabel = \"a\\tb\\n\"\nstart = \" 7:05 \"\nend = \"25:99\"\ndays = [7, "
         "255, 0, 0]\n",
         [](const AppConfig& c) {
             EXPECT_EQ(c.recorder.upload_quiet_windows,
                       (std::vector<UploadQuietWindow>{{"a\tb\n", " 7:05 ", "25:99", {7, 255, 0, 0}}}));
         }},
        {"control characters in texts", "language = \"de\\u001b[31m\"\n[recorder]\nregion = \"e\\tu\"\n",
         [](const AppConfig& c) { EXPECT_EQ(c.language, "de\x1b[31m"); }},
        {"label beyond its limit",
         "[[recorder.upload_quiet_windows]]\nlabel = \"" + std::string(300, 'L') +
             "\"\nstart = \"22:00\"\nend = \"06:00\"\n",
         [](const AppConfig& c) { EXPECT_EQ(c.recorder.upload_quiet_windows.at(0).label, ""); }},
        {"too many audio programs", "[recorder]\naudio_apps = [" + apps + "]\n",
         [](const AppConfig& c) { EXPECT_TRUE(c.recorder.audio_apps.empty()); }},
        {"recordings folder the rules refuse", "recordings_dir = \"" + ssh + "\"\n",
         [&](const AppConfig& c) { EXPECT_EQ(c.recordings_dir, ssh); }},
    };
    for (const auto& c : cases) {
        // Clears the whole folder so nothing from the previous case is left; write_file() creates
        // it again.
        std::filesystem::remove_all(path.parent_path());
        write_file(path, c.toml);
        const AppConfig loaded = load_config(path);
        c.check(loaded);
        const UserSettings view = user_settings_from_config(loaded);
        // Saves the view unchanged. The .ssh folder passes here though the test above sees it
        // refused, because here it is the value already stored and not a new choice.
        auto r = update_config_checked([&](AppConfig& cfg) { return apply_user_settings(cfg, view); }, path);
        EXPECT_TRUE(r.ok()) << c.name << ": " << r.error().message;
        const AppConfig again = load_config(path);
        c.check(again);
        EXPECT_EQ(again.recorder.upload_quiet_windows, loaded.recorder.upload_quiet_windows) << c.name;
        EXPECT_EQ(again.recordings_dir, loaded.recordings_dir) << c.name;
    }
}

TEST_F(Limits, RefusedSaveLeavesTheFileAsItWas) {
    const auto path = dir / "home" / "appdata" / "Korvalen" / "config.toml";
    // The token is empty on purpose: a clear one would be encrypted and written back by
    // load_config(), and the file would change before the refused save.
    write_file(path, "language = \"de\"\n[recorder]\nauth_token = \"\"\n");
    const std::string before = read_file(path);
    // Content alone would not reveal a rewrite with identical bytes, so the time is compared too.
    // It is taken before load_config(), which therefore must not write either.
    const auto before_time = std::filesystem::last_write_time(path);
    UserSettings v = user_settings_from_config(load_config(path));
    v.values.recordings_dir = "/etc";
    // The refusal returned by the callback comes back as the result of update_config_checked(),
    // with its code and message.
    auto r = update_config_checked([&](AppConfig& c) { return apply_user_settings(c, v); }, path);
    EXPECT_THAT(r, FailsWith(Errc::Refused, HasSubstr("Systemordner")));
    EXPECT_EQ(read_file(path), before);
    EXPECT_EQ(std::filesystem::last_write_time(path), before_time);
}

// With the token's key unreadable for a while, the account reads as signed out, and saves in
// that time keep the stored token as it was: once the key is back, the account is signed in.
TEST_F(Limits, UndecryptableTokenIsKeptThroughSaves) {
    // Forces the key into config.key next to the config file, where the test can move it away and
    // back.
    setenv("KORVALEN_SECRET_STORE", "file", 1);
    forget_token_keys();
    const auto folder = dir / "home" / "appdata" / "Korvalen";
    const auto path = folder / "config.toml";
    AppConfig c = default_app_config();
    c.recorder.auth_token = "tok-secret-123";
    ASSERT_TRUE(save_config(c, path).ok());
    // Cuts out the text from "auth_token = " up to the line end, which is the encrypted form as
    // stored. The key must be present, otherwise substr() throws.
    const std::string stored_line = [&] {
        const std::string t = read_file(path);
        const auto at = t.find("auth_token = ");
        return t.substr(at, t.find('\n', at) - at);
    }();
    // Renamed and not deleted, because the same key has to return later. Keys held in memory are
    // dropped as well, or the token might still open.
    std::filesystem::rename(folder / "config.key", folder / "config.key.away");
    forget_token_keys();
    const AppConfig out = load_config(path);
    EXPECT_EQ(out.recorder.auth_token, "");
    EXPECT_FALSE(out.recorder.auth_token_unreadable.empty()) << "signed out, with the reason";
    // Changes an unrelated value while the token is unreadable; this is the save that could
    // overwrite the stored token with the empty one in memory.
    ASSERT_TRUE(update_config([](AppConfig& cfg) { cfg.language = "en"; }, path).ok());
    // Looks for the identical line, so the stored text was carried over as it is and not encrypted
    // anew.
    EXPECT_NE(read_file(path).find(stored_line), std::string::npos) << read_file(path);
    std::filesystem::rename(folder / "config.key.away", folder / "config.key");
    forget_token_keys();
    // Both must hold: the old token opens again, and the language saved in the meantime was not
    // lost.
    const AppConfig back = load_config(path);
    EXPECT_EQ(back.recorder.auth_token, "tok-secret-123");
    EXPECT_EQ(back.language, "en");
    // Signing in anew replaces the kept token.
    ASSERT_TRUE(update_config([](AppConfig& cfg) { cfg.recorder.auth_token = "tok-new"; }, path).ok());
    // Makes the last load fetch the key again, so the new token is shown to open with the stored
    // key.
    forget_token_keys();
    EXPECT_EQ(load_config(path).recorder.auth_token, "tok-new");
}

}  // namespace
