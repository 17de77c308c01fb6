#include "commands/shell/shell_commands.hpp"

#include "commands/bridge_fixture.hpp"
#include "commands/scripted_dialogs.hpp"
#include "settings/settings.hpp"
#include "support/result_matchers.hpp"
#include "support/wait.hpp"

namespace korvalen::commands {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using ::testing::_;

// Puts both operations into one list, told apart by the prefix "open " or "show ", so a comparison
// covers kind, target, order and number of calls. Both report success. The list has no lock and is
// read after the command has answered.
class Opener final : public platform::DesktopOpener {
public:
    core::Result<void> open(const std::string& t) override {
        calls.push_back("open " + t);
        return {};
    }
    core::Result<void> show_item(const fs::path& p) override {
        calls.push_back("show " + p.string());
        return {};
    }
    std::vector<std::string> calls;
};

class ShellCommands : public ::testing::Test {
protected:
    void SetUp() override {
        dialogs = std::make_shared<test::ScriptedDialogs>();
        opener = std::make_shared<Opener>();
        // The folder exists but is empty, so the licence file counts as missing until a test
        // writes it.
        resources = f.data_dir / "res";
        fs::create_directories(resources);
        register_shell_commands(f.registry, {f.state_fn(), f.data_dir, dialogs, opener, [this] { return resources; }});
    }
    settings::AppConfig stored() { return settings::load_config(f.data_dir / "config.toml"); }
    test::BridgeFixture f;
    std::shared_ptr<test::ScriptedDialogs> dialogs;
    std::shared_ptr<Opener> opener;
    fs::path resources;
};

TEST_F(ShellCommands, IdentityFollowsTheHeldPlayer) {
    EXPECT_EQ(f.call("get_identity").body, "null");
    EXPECT_FALSE(stored().identity);
    // The blanks around the name are trimmed. A name set by hand has no realm and no guid, which
    // read back as null and an empty string.
    ASSERT_EQ(f.call("set_identity", {{"name", "  Jaina "}}).body, "null");
    EXPECT_EQ(f.call("get_identity").body, R"({"name":"Jaina","realm":null,"guid":""})");
    // Sets the held player directly, without set_identity. The command follows it, and after that
    // call the config file holds the new guid as well.
    f.state->local_player->set(settings::Identity{"Thrall", std::string("Draenor"), "Player-1-2"});
    EXPECT_EQ(f.call("get_identity").body, R"({"name":"Thrall","realm":"Draenor","guid":"Player-1-2"})");
    EXPECT_EQ(stored().identity->guid, "Player-1-2");
    // A name of blanks alone is empty after trimming and clears the identity, in the file and in
    // the reply.
    ASSERT_EQ(f.call("set_identity", {{"name", "   "}}).body, "null");
    EXPECT_FALSE(stored().identity);
    EXPECT_EQ(f.call("get_identity").body, "null");
    EXPECT_EQ(f.call("set_identity", {{"name", 5}}).text(),
              "invalid args `name` for command `set_identity`: invalid type: integer `5`, expected a string");
}

TEST_F(ShellCommands, DialogsUseTheirTitlesAndCancelToNull) {
    // This test scripts two answers for four dialogs. One is used up here, so pick_log_dir finds
    // the queue empty and is cancelled.
    dialogs->answer(fs::path("/srv/videos"));
    EXPECT_EQ(f.call("pick_recordings_dir").value(), "/srv/videos");
    EXPECT_EQ(f.call("pick_log_dir").body, "null");
    const fs::path picked = f.data_dir / "elsewhere" / "cover.png";
    fs::create_directories(picked.parent_path());
    std::ofstream(picked) << "png";
    dialogs->answer(picked);
    // The reply names a file under covers in the data folder, not the picked one: the image is
    // copied there first.
    EXPECT_EQ(f.call("pick_cover_image").value(), (f.data_dir / "covers" / "cover.png").string());
    EXPECT_TRUE(fs::exists(f.data_dir / "covers" / "cover.png"));
    EXPECT_EQ(f.call("pick_cover_image").body, "null");
    auto asked = dialogs->asked();
    // The two cancelled dialogs are counted too, because a request is recorded before its answer
    // is looked up.
    ASSERT_EQ(asked.size(), 4u);
    EXPECT_EQ(asked[0].title, "Aufnahme-Verzeichnis wählen");
    EXPECT_EQ(asked[1].title, "WoW Logs-Ordner wählen");
    EXPECT_EQ(asked[2].title, "Cover-Bild wählen");
    EXPECT_EQ(asked[2].filter, "Bilder: png jpg jpeg gif apng webp");
}

TEST_F(ShellCommands, LicencesOpenOnlyWhenShipped) {
    EXPECT_EQ(f.call("open_licenses").text(), "backend: license file missing from installation");
    std::ofstream(resources / "THIRD-PARTY-LICENSES.txt") << "MIT";
    EXPECT_EQ(f.call("open_licenses").body, "null");
    // A single entry shows that the first, failed call did not reach the opener.
    EXPECT_EQ(opener->calls, std::vector<std::string>{"open " + (resources / "THIRD-PARTY-LICENSES.txt").string()});
}

// reveal_in_explorer answers null for everything and shows only what lies inside the
// recordings folder.
TEST_F(ShellCommands, RevealShowsOnlyInsideTheRecordingsFolder) {
    const fs::path folder = f.recordings / "Raid" / "2026-01-01";
    fs::create_directories(folder);
    const fs::path video = folder / "recording_X.mp4";
    std::ofstream(video) << "v";
    // As text, a path through this link lies inside the recordings folder, but it leads to /etc.
    // The link has to be resolved before the folder check.
    fs::create_symlink("/etc", folder / "escape");
    struct Case {
        std::string path;
        std::string call;  // what the opener was asked, empty: nothing
    };
    // The missing gone.mp4 falls back to opening its folder, and the path with `..` is shown in
    // its shortened form. The rest must not reach the opener: the recordings folder itself, paths
    // that end up outside it, and texts that are not absolute paths, such as the bare file name
    // and --help.
    const std::vector<Case> cases = {
        {video.string(), "show " + video.string()},
        {folder.string(), "show " + folder.string()},
        {(folder / "gone.mp4").string(), "open " + folder.string()},
        {(folder / ".." / "2026-01-01" / "recording_X.mp4").string(), "show " + video.string()},
        {f.recordings.string(), ""},
        {"/etc/passwd", ""},
        {(folder / "escape" / "passwd").string(), ""},
        {(f.recordings / ".." / "x").string(), ""},
        {"recording_X.mp4", ""},
        {"--help", ""},
    };
    for (const auto& c : cases) {
        // The opener is shared by all cases, so its list is emptied before each one.
        opener->calls.clear();
        auto a = f.call("reveal_in_explorer", {{"path", c.path}});
        EXPECT_EQ(a.body, "null") << c.path;
        EXPECT_EQ(opener->calls, c.call.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.call})
            << c.path;
    }
    opener->calls.clear();
    EXPECT_EQ(f.call("open_log_dir").body, "null");
    EXPECT_TRUE(fs::is_directory(f.data_dir / "logs"));
    EXPECT_EQ(opener->calls, std::vector<std::string>{"open " + (f.data_dir / "logs").string()});
}

// Showing a file asks the file manager over D-Bus, which may take seconds: the command never
// waits for the main thread (here one that is busy for good) and answers from the blocking pool.
TEST_F(ShellCommands, RevealDoesNotNeedTheMainThread) {
    std::mutex mu;
    std::vector<std::function<void()>> held_on_main;
    std::atomic<int> blocking_runs{0};
    // The first executor stores its jobs and runs none, so a command that relied on it would get
    // no further. The last one runs the job at once on the calling thread and counts it.
    f.registry.set_executors({[&](std::function<void()> fn) {
                                  std::lock_guard lk(mu);
                                  held_on_main.push_back(std::move(fn));
                              },
                              nullptr,
                              [&](std::function<void()> fn) {
                                  ++blocking_runs;
                                  fn();
                              }});
    const fs::path video = f.recordings / "Raid" / "recording_Y.mp4";
    fs::create_directories(video.parent_path());
    std::ofstream(video) << "v";
    EXPECT_EQ(f.call("reveal_in_explorer", {{"path", video.string()}}).body, "null");
    EXPECT_EQ(opener->calls, std::vector<std::string>{"show " + video.string()});
    // The count shows that the command went through the blocking executor and did not simply run
    // in place.
    EXPECT_EQ(blocking_runs.load(), 1);
    std::lock_guard lk(mu);
    EXPECT_TRUE(held_on_main.empty());
}

// The real opener passes the target to xdg-open as one argument, without a shell.
TEST(DesktopOpen, XdgOpenGetsOneArgument) {
    test_util::TempDir tmp("korvalen-open");
    const fs::path bin = tmp / "bin", out = tmp / "args";
    fs::create_directories(bin);
    // The script writes the number of its arguments and the first of them on two lines. It writes
    // to a .tmp file and renames it at the end, so once the awaited file exists it is complete.
    std::ofstream(bin / "xdg-open") << "#!/bin/sh\nprintf '%s\\n' \"$#\" \"$1\" > '" << out.string() << ".tmp'\nmv '"
                                    << out.string() << ".tmp' '" << out.string() << "'\n";
    fs::permissions(bin / "xdg-open", fs::perms::owner_all);
    // Copied into a string because the pointer from getenv may no longer be valid after setenv.
    const std::string old = std::getenv("PATH") ? std::getenv("PATH") : "";
    ::setenv("PATH", (bin.string() + ":" + old).c_str(), 1);
    // A shell would split this target at the blank and the semicolon and run the part in $( ). As
    // one plain argument it arrives unchanged.
    EXPECT_TRUE(platform::open_with_desktop("https://x.test/a b;$(touch /tmp/pwned)").ok());
    ::setenv("PATH", old.c_str(), 1);
    // The script runs as its own process and may not have finished when the call returns. If the
    // time runs out, both lines read below stay empty and the checks fail.
    test_util::wait_until([&] { return fs::exists(out); }, std::chrono::seconds(4));
    std::ifstream in(out);
    std::string n, arg;
    std::getline(in, n);
    std::getline(in, arg);
    EXPECT_EQ(n, "1");
    EXPECT_EQ(arg, "https://x.test/a b;$(touch /tmp/pwned)");
    // A target that xdg-open would read as an option is refused as bad input, not run.
    EXPECT_THAT(platform::open_with_desktop("-x"), korvalen::test::FailsWith(core::Errc::Invalid, _));
}

}  // namespace
}  // namespace korvalen::commands
