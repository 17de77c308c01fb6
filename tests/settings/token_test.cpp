// The account token is never written in the clear: encrypted with a key from the Secret Service
// (a private gnome-keyring on a private session bus here) or, failing that, from a 0600 key file.
#include "settings/settings.hpp"
#include "settings/token_crypto.hpp"

#include "platform/secrets/secret_store.hpp"
#include "settings/settings_files.hpp"
#include "util/log.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <cstdio>
#include <thread>

using namespace korvalen::settings;
using korvalen::settings::test::read_file;
using korvalen::settings::test::TempDir;
using korvalen::settings::test::write_file;

namespace {

constexpr const char* kToken = "tok-3f9a-SECRET-value";

// The mask drops the file type bits and leaves the permissions. A missing file gives 0, which
// fails a comparison with 0600.
mode_t mode_of(const std::filesystem::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
}

AppConfig with_token(const char* token) {
    AppConfig c = default_app_config();
    c.recorder.auth_token = token;
    // A non-zero id next to the token lets the tests see whether it survives when the token itself
    // does not.
    c.recorder.auth_token_id = 7;
    return c;
}

// Forces the key file instead of the Secret Service, so these tests need no session bus. Keys are
// forgotten before each test because they are held per process and could otherwise come from an
// earlier one.
class TokenFileKey : public ::testing::Test {
protected:
    void SetUp() override {
        setenv("KORVALEN_SECRET_STORE", "file", 1);
        forget_token_keys();
    }
    std::filesystem::path path() const { return dir / "config.toml"; }
    TempDir dir;
};

}  // namespace

TEST_F(TokenFileKey, StoredEncryptedAndReadBack) {
    ASSERT_TRUE(save_config(with_token(kToken), path()).ok());
    const std::string text = read_file(path());
    // Two sides of the same claim: the clear text is nowhere in the file, and the value carries
    // the prefix of the encrypted form.
    EXPECT_EQ(text.find(kToken), std::string::npos);
    EXPECT_NE(text.find("auth_token = \"enc:v1:"), std::string::npos);
    EXPECT_EQ(mode_of(dir / "config.key"), 0600u);
    EXPECT_EQ(read_file(dir / "config.key").find(kToken), std::string::npos);
    // Without this the load could use the key still in memory and would not show that config.key
    // can be read back.
    forget_token_keys();
    const AppConfig back = load_config(path());
    EXPECT_EQ(back.recorder.auth_token, kToken);
    EXPECT_EQ(back.recorder.auth_token_id, 7u);
    // Signed out: the empty token stays empty and needs no key.
    ASSERT_TRUE(save_config(with_token(""), path()).ok());
    EXPECT_NE(read_file(path()).find("auth_token = \"\"\n"), std::string::npos);
}

TEST_F(TokenFileKey, ClearTokenOfAnOlderVersionIsReadOnceAndResavedEncrypted) {
    // Written by hand because save_config() would encrypt the token and the clear form would never
    // reach the file.
    write_file(path(), std::string("language = \"de\"\n[recorder]\nauth_token = \"") + kToken + "\"\n");
    const AppConfig c = load_config(path());
    EXPECT_EQ(c.recorder.auth_token, kToken);
    EXPECT_EQ(c.language, "de");
    // No save was called in between, so the encrypted text found here was written by load_config()
    // itself.
    const std::string text = read_file(path());
    EXPECT_EQ(text.find(kToken), std::string::npos);
    EXPECT_NE(text.find("enc:v1:"), std::string::npos);
    // The second load goes through decryption and must give the same configuration as the first,
    // which read the clear text.
    EXPECT_EQ(load_config(path()), c);
}

TEST_F(TokenFileKey, UndecryptableTokenReadsAsSignedOut) {
    ASSERT_TRUE(save_config(with_token(kToken), path()).ok());
    std::filesystem::remove(dir / "config.key");  // e.g. a file copied from another account
    forget_token_keys();
    // Set up before the load, since the message it looks for is logged while the file is read.
    korvalen::log::Capture cap;
    const AppConfig c = load_config(path());
    EXPECT_EQ(c.recorder.auth_token, "");
    // The id is still 7, so it does not depend on the key and is kept when the token reads as
    // empty.
    EXPECT_EQ(c.recorder.auth_token_id, 7u);
    EXPECT_TRUE(cap.contains("auth_token cannot be decrypted"));
    // The prefix alone or with a malformed body must give an error, not an empty or garbled token.
    for (const char* bad : {"enc:v1:", "enc:v1:!!!", "enc:v1:AAAA"})
        EXPECT_FALSE(decrypt_token(bad, dir.path())) << bad;
}

TEST_F(TokenFileKey, KeyFileReadableByOthersIsNarrowed) {
    ASSERT_TRUE(save_config(with_token(kToken), path()).ok());
    ::chmod((dir / "config.key").c_str(), 0644);
    // Makes the load open the key file again, which is when its mode is narrowed from 0644 to
    // 0600. The key itself stays the same, so the token still opens.
    forget_token_keys();
    EXPECT_EQ(load_config(path()).recorder.auth_token, kToken);
    EXPECT_EQ(mode_of(dir / "config.key"), 0600u);
}

TEST_F(TokenFileKey, NoBusMeansKeyFileWithoutWaiting) {
    // Lifts the fixture's forced choice, so the key store is picked by what is available.
    unsetenv("KORVALEN_SECRET_STORE");
    const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    // Copied at once, because the pointer from getenv() may become invalid when the environment
    // changes.
    const std::string saved_bus = bus ? bus : "";
    const char* rt = std::getenv("XDG_RUNTIME_DIR");
    const std::string saved_rt = rt ? rt : "";
    unsetenv("DBUS_SESSION_BUS_ADDRESS");
    // Removing the address is not enough: the bus socket is commonly found as "bus" in the runtime
    // folder, so that is pointed at a folder without one.
    setenv("XDG_RUNTIME_DIR", dir.path().c_str(), 1);
    EXPECT_FALSE(korvalen::platform::session_bus_available());
    ASSERT_TRUE(save_config(with_token(kToken), path()).ok());
    EXPECT_TRUE(std::filesystem::exists(dir / "config.key"));
    EXPECT_EQ(load_config(path()).recorder.auth_token, kToken);
    if (!saved_bus.empty()) setenv("DBUS_SESSION_BUS_ADDRESS", saved_bus.c_str(), 1);
    if (!saved_rt.empty())
        setenv("XDG_RUNTIME_DIR", saved_rt.c_str(), 1);
    else
        unsetenv("XDG_RUNTIME_DIR");
}

namespace {

// Runs a shell command and returns its standard output, or an empty string if it cannot be
// started. Callers judge success by the text, as the exit status is not kept.
std::string run(const std::string& cmd) {
    std::string out;
    if (FILE* f = ::popen(cmd.c_str(), "r")) {
        char buf[512];
        while (std::fgets(buf, sizeof buf, f)) out += buf;
        ::pclose(f);
    }
    return out;
}

// A private session bus with an unlocked gnome-keyring, for this test process only.
class PrivateKeyring {
public:
    // Order matters: the folders and variables come first because the daemons inherit them, then
    // the bus, then its address, then the keyring that connects to it. If a step fails the process
    // ids stay 0 and ready() reports it.
    explicit PrivateKeyring(const std::filesystem::path& root) {
        const auto home = root / "home";
        const auto runtime = root / "run";
        std::filesystem::create_directories(home / ".local" / "share");
        std::filesystem::create_directories(runtime);
        // A runtime folder must belong to its user alone, so group and others get no access.
        std::filesystem::permissions(runtime, std::filesystem::perms::owner_all);
        setenv("HOME", home.c_str(), 1);
        setenv("XDG_DATA_HOME", (home / ".local" / "share").c_str(), 1);
        setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
        const std::string out =
            run("dbus-daemon --session --fork --print-address=1 --print-pid=1 --address=unix:path=" +
                (runtime / "bus").string());
        // The address is on the first line and the process id on the second:
        // "unix:path=...\n4242\n" gives the text before the line break and 4242.
        const auto nl = out.find('\n');
        if (nl == std::string::npos) return;
        address_ = out.substr(0, nl);
        bus_pid_ = std::atoi(out.c_str() + nl + 1);
        setenv("DBUS_SESSION_BUS_ADDRESS", address_.c_str(), 1);
        // The password is read from standard input; -n keeps a line break from becoming part of
        // it.
        run("echo -n pw | gnome-keyring-daemon --unlock --components=secrets 2>&1");
        // The daemon takes its bus name a moment after --unlock returns.
        for (int i = 0; i < 200 && keyring_pid_ == 0; ++i) {
            // Asks the bus which process owns the secrets name. Until there is an owner the output
            // is empty, and the loop waits 50 ms up to 200 times, about 10 seconds in all.
            const std::string pid =
                run("dbus-send --session --print-reply=literal --dest=org.freedesktop.DBus /org/freedesktop/DBus "
                    "org.freedesktop.DBus.GetConnectionUnixProcessID string:org.freedesktop.secrets 2>/dev/null");
            // The reply reads like "uint32 4242"; + 6 skips the word and atoi() skips the blank.
            if (auto p = pid.find("uint32"); p != std::string::npos)
                keyring_pid_ = std::atoi(pid.c_str() + p + 6);
            else
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
    ~PrivateKeyring() {
        // The checks for > 0 matter: kill() with 0 would signal the whole process group, including
        // the test itself.
        if (keyring_pid_ > 0) ::kill(keyring_pid_, SIGTERM);
        if (bus_pid_ > 0) ::kill(bus_pid_, SIGTERM);
        unsetenv("DBUS_SESSION_BUS_ADDRESS");
    }
    bool ready() const { return bus_pid_ > 0 && keyring_pid_ > 0; }

private:
    std::string address_;
    int bus_pid_ = 0;
    int keyring_pid_ = 0;
};

}  // namespace

TEST(TokenSecretService, KeyLivesInTheKeyringNotInAFile) {
    TempDir dir;
    unsetenv("KORVALEN_SECRET_STORE");
    forget_token_keys();
    // Declared after dir and so destroyed before it: the daemons get their signal before their
    // folder is removed.
    PrivateKeyring keyring(dir.path());
    ASSERT_TRUE(keyring.ready()) << "dbus-daemon and gnome-keyring-daemon must be installed";
    const auto data = dir / "data";
    const auto path = data / "config.toml";

    auto ss = korvalen::platform::make_secret_service_store(data.string());
    // available and secret are separate answers: the service can be reached but holds no key yet.
    // The key found after the save must therefore come from that save.
    const auto probe = ss->lookup("config");
    ASSERT_TRUE(probe.available) << probe.error;
    EXPECT_FALSE(probe.secret);

    ASSERT_TRUE(save_config(with_token(kToken), path).ok());
    // With a usable keyring no key file may appear beside the config.
    EXPECT_FALSE(std::filesystem::exists(data / "config.key"));
    EXPECT_EQ(read_file(path).find(kToken), std::string::npos);
    EXPECT_TRUE(ss->lookup("config").secret);
    forget_token_keys();
    EXPECT_EQ(load_config(path).recorder.auth_token, kToken);

    // A token encrypted with the key file while the keyring was unusable still opens once the
    // keyring is back (both keys are tried).
    setenv("KORVALEN_SECRET_STORE", "file", 1);
    forget_token_keys();
    // Leaves two keys for the same folder, one in the keyring and one in config.key.
    const auto from_file_key = encrypt_token("other-token", data);
    ASSERT_TRUE(from_file_key) << from_file_key.error().message;
    EXPECT_TRUE(std::filesystem::exists(data / "config.key"));
    unsetenv("KORVALEN_SECRET_STORE");
    forget_token_keys();
    EXPECT_EQ(decrypt_token(*from_file_key, data), "other-token");
    // The reverse case: a key file now exists, yet the token encrypted with the keyring's key
    // still opens.
    EXPECT_EQ(load_config(path).recorder.auth_token, kToken);

    // Another data folder has its own key: its tokens cannot open this one's.
    auto other = korvalen::platform::make_secret_service_store((dir / "other").string());
    // The same name "config" finds nothing here, so entries are told apart by the folder given to
    // the store.
    EXPECT_FALSE(other->lookup("config").secret);
}
