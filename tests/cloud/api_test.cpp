// Request conventions and account requests against the double: where the token may go, id
// checks, sign-in and sign-out saving the token, heartbeat.
#include "cloud/api.hpp"

#include "cloud_double/cloud_double.hpp"
#include "settings/settings.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

using namespace korvalen;

namespace {

// Each test gets its own temporary folder and its own double. The base address goes into the
// process environment before the test body runs, so calls that take no address, such as
// login_with_token or ping, reach this test's double.
class Api : public ::testing::Test {
protected:
    test::TempDir tmp{"korvalen-api"};
    test::CloudDouble cloud;
    void SetUp() override { setenv("KORVALEN_API_BASE", cloud.api_base().c_str(), 1); }
};

TEST_F(Api, TokenGoesOnlyToTheApiOriginAndNeverWithControlCharacters) {
    cloud::HttpRequest r;
    r.url = cloud.api_base() + "/me";
    EXPECT_EQ(cloud::set_bearer(r, "tok"), "");
    // Emptied so that the final headers check sees only what the refused calls below might have
    // added.
    r.headers.clear();
    // Port and path equal the API's and the address is still loopback, so only a comparison of the
    // host can refuse it.
    r.url = "http://127.0.0.2:" + std::to_string(cloud.port()) + "/api/me";  // another host
    EXPECT_NE(cloud::set_bearer(r, "tok"), "");
    r.url = "https://storage.example.com/part?sig=1";
    EXPECT_NE(cloud::set_bearer(r, "tok"), "");
    EXPECT_TRUE(r.headers.empty());
    // Back on the accepted address, so the refusal can only come from the token: a line break in
    // it would start a new header line.
    r.url = cloud.api_base() + "/me";
    EXPECT_EQ(cloud::set_bearer(r, "a\nb"), "invalid_token: control characters");
}

TEST_F(Api, IdsAreCheckedAndEncodedBeforeTheyEnterAPath) {
    for (const char* bad : {"", ".", "..", "a/b", "a?b", "a#b", "a\nb"})
        EXPECT_FALSE(cloud::api_path_segment(bad)) << bad;
    // The percent sign is encoded too (%25); left bare, it could be read as the start of an
    // escape.
    EXPECT_EQ(cloud::api_path_segment("rec 1%"), "rec%201%25");
    auto r = cloud::abort_multipart("test-token", "../admin");
    EXPECT_EQ(r.error().message(), "abort: invalid record id");
    // Joined into a path unchecked, "../admin" would climb out of its folder and land here; zero
    // hits show the id was refused before a request went out.
    EXPECT_EQ(cloud.hits("/api/admin/abort"), 0);
}

TEST_F(Api, SignInStoresTheTokenAndReportsAFailedSave) {
    auto cfg = tmp / "config.toml";
    auto user = cloud::login_with_password("a@b.c", "pw", cfg);
    ASSERT_TRUE(user.ok()) << user.error();
    EXPECT_EQ(user->id, 7);
    EXPECT_EQ(settings::load_config(cfg).recorder.auth_token, "test-token");
    EXPECT_EQ(settings::load_config(cfg).recorder.auth_token_id, 42u);
    EXPECT_EQ(cloud::login_with_password("a@b.c", "nope", cfg).error(),
              "invalid_credentials: These credentials do not match our records.");
    // The three spaces count as no token at all, which has its own text, unlike the unknown token
    // in the next check.
    EXPECT_EQ(cloud::login_with_token("   ", cfg).error(), "invalid_token: empty");
    EXPECT_EQ(cloud::login_with_token("wrong", cfg).error(), "invalid_token");

    // A folder that cannot be written: the sign-in says so instead of pretending.
    auto locked = tmp / "locked";
    std::filesystem::create_directories(locked);
    ::chmod(locked.c_str(), 0500);
    if (::access((locked / "x").c_str(), F_OK) != 0 && ::geteuid() != 0) {
        // The double accepts this token, so the error has to come from saving: "sub" does not
        // exist and cannot be created in a folder with mode 0500. Root ignores these mode bits,
        // hence the guard above.
        auto r = cloud::login_with_token("test-token", locked / "sub" / "config.toml");
        EXPECT_TRUE(r.error().starts_with("save token: ")) << r.error();
    }
    ::chmod(locked.c_str(), 0700);

    auto out = cloud::logout(cfg);
    EXPECT_TRUE(out.ok());
    EXPECT_EQ(settings::load_config(cfg).recorder.auth_token, "");
    // Exactly one revoked token, the one from the first sign-in, also shows that the failed
    // sign-ins in between did not replace the stored one.
    EXPECT_EQ(cloud.revoked_tokens(), std::vector<std::string>{"test-token"});
    EXPECT_EQ(cloud::get_me(cfg).error(), "not_logged_in");
    EXPECT_EQ(cloud::ping(cfg).error(), "not_logged_in");
}

TEST_F(Api, HeartbeatBeatsAtOnceAndLeavesBlankTokensOut) {
    auto cfg = tmp / "config.toml";
    (void)settings::update_config([](settings::AppConfig& c) { c.recorder.client_id.clear(); }, cfg);
    EXPECT_TRUE(cloud::send_heartbeat(cfg).ok());
    EXPECT_TRUE(cloud.heartbeats().empty());  // no client id: nothing sent
    (void)settings::update_config(
        [](settings::AppConfig& c) {
            c.recorder.client_id = "client-1";
            c.recorder.auth_token = "   ";
        },
        cfg);
    {
        // With an hour between beats, only a beat sent at the start can arrive within the five
        // seconds waited for.
        cloud::Heartbeat hb(cfg, std::chrono::hours(1));
        EXPECT_TRUE(test::wait_until([&] { return !cloud.heartbeats().empty(); }, std::chrono::seconds(5)));
    }  // stops at once although the next beat is an hour away
    ASSERT_EQ(cloud.heartbeats().size(), 1u);
    EXPECT_EQ(cloud.heartbeats()[0], (std::pair<std::string, bool>{"client-1", false}));
    cloud.set_fault("/api/heartbeat", {.status = 500});
    EXPECT_EQ(cloud::send_heartbeat(cfg).error().display(), "backend: heartbeat http 500");
}

}  // namespace
