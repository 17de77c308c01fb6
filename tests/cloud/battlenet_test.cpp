// Battle.net sign-in through the loopback listener with a scripted browser: the double's start
// address redirects to the listener; page icons, forged callbacks, an error without our state
// and an idle connection come first and must not end the wait.
#include "cloud/battlenet.hpp"

#include "cloud/api.hpp"
#include "cloud_double/cloud_double.hpp"
#include "settings/settings.hpp"
#include "support/temp_dir.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

using namespace korvalen;

namespace {

// Sends `request` to 127.0.0.1:port and returns the answer (empty for `send_nothing`).
std::string raw(int port, const std::string& request, int* keep_open = nullptr) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return "connect failed";
    if (keep_open) {
        *keep_open = fd;
        return {};
    }
    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    std::string out;
    char buf[4096];
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) out.append(buf, static_cast<std::size_t>(n));
    ::close(fd);
    return out;
}

std::string param(const std::string& url, const std::string& name) {
    auto p = url.find(name + "=");
    if (p == std::string::npos) return {};
    auto e = url.find('&', p);
    return cloud::url_decode(url.substr(p + name.size() + 1, e == std::string::npos ? std::string::npos : e - p - name.size() - 1));
}

class Battlenet : public ::testing::Test {
protected:
    test_util::TempDir tmp{"korvalen-bnet"};
    test::CloudDouble cloud;
    void SetUp() override {
        setenv("KORVALEN_API_BASE", cloud.api_base().c_str(), 1);
        setenv("KORVALEN_WEB_BASE", cloud.base().c_str(), 1);
    }
};

TEST_F(Battlenet, CompletesThroughTheListenerDespiteStrayAndForgedRequests) {
    std::thread browser;
    std::vector<std::string> answers;
    int idle = -1;
    cloud::BattlenetOptions opt;
    opt.read_timeout = std::chrono::milliseconds(500);
    opt.open_browser = [&](const std::string& start) {
        browser = std::thread([&, start] {
            int port = std::stoi(param(start, "redirect_uri").substr(std::string("http://127.0.0.1:").size()));
            raw(port, "", &idle);  // connects and sends nothing
            answers.push_back(raw(port, "GET /favicon.ico HTTP/1.1\r\n\r\n"));
            answers.push_back(raw(port, "GET /callback?code=evil&state=forged HTTP/1.1\r\n\r\n"));
            answers.push_back(raw(port, "GET /callback?error=access_denied HTTP/1.1\r\n\r\n"));
            answers.push_back(raw(port, "POST /callback?code=x&state=" + param(start, "state") + " HTTP/1.1\r\n\r\n"));
            answers.push_back(raw(port, "GET /callback?code=<script>&state=x HTTP/1.1\r\n\r\n"));
            // The real browser: the service's start address redirects to the listener.
            cloud::HttpRequest req;
            req.url = start;
            auto r = cloud::http_send(req);
            ASSERT_TRUE(r.ok());
            ASSERT_EQ(r.response->status, 302);
            req.url = *r.response->header("location");
            auto done = cloud::http_send(req);
            ASSERT_TRUE(done.ok());
            answers.push_back(done.response->body);
        });
        return std::string();
    };
    auto user = cloud::login_battlenet(tmp / "config.toml", opt);
    browser.join();
    if (idle >= 0) ::close(idle);
    ASSERT_TRUE(user.ok()) << user.error();
    EXPECT_EQ(user->name, "Tester");
    EXPECT_EQ(cloud.battlenet_exchanges(), 1);  // the PKCE verifier matched the challenge
    auto cfg = settings::load_config(tmp / "config.toml");
    EXPECT_EQ(cfg.recorder.auth_token, "test-token");
    EXPECT_EQ(cfg.recorder.auth_token_id, 43u);
    ASSERT_EQ(answers.size(), 6u);
    EXPECT_THAT(answers[0], testing::StartsWith("HTTP/1.1 404 Not Found"));
    EXPECT_THAT(answers[1], testing::HasSubstr("Anmeldung abgebrochen"));  // forged: fixed page, wait goes on
    EXPECT_THAT(answers[3], testing::StartsWith("HTTP/1.1 404"));           // only GET counts
    EXPECT_THAT(answers[4], testing::Not(testing::HasSubstr("<script>")));  // input is never echoed
    EXPECT_THAT(answers[5], testing::HasSubstr("Angemeldet"));
}

TEST_F(Battlenet, NoCallbackEndsWithTimeoutAndStoresNothing) {
    cloud::BattlenetOptions opt;
    opt.wait = std::chrono::milliseconds(300);
    opt.open_browser = [](const std::string&) { return std::string(); };
    auto user = cloud::login_battlenet(tmp / "config.toml", opt);
    EXPECT_EQ(user.error(), "oauth_timeout");
    EXPECT_FALSE(std::filesystem::exists(tmp / "config.toml"));
}

TEST(BattlenetHelpers, EncodingAndPkce) {
    EXPECT_EQ(cloud::url_encode("a b/ä"), "a%20b%2F%C3%A4");
    EXPECT_EQ(cloud::url_encode("-._~"), "-._~");
    EXPECT_EQ(cloud::url_decode("a%2Bb"), "a+b");
    EXPECT_EQ(cloud::url_decode("a+b"), "a+b");
    EXPECT_EQ(cloud::url_decode("100%"), "100%");
    EXPECT_EQ(cloud::url_decode("%zz"), "%zz");
    EXPECT_EQ(cloud::url_decode("%C3%A4"), "ä");
    EXPECT_EQ(cloud::url_decode("%FF"), "\xEF\xBF\xBD");
    EXPECT_EQ(cloud::random_token(24).size(), 32u);
    auto [v, c] = cloud::make_pkce_pair();
    EXPECT_EQ(v.size(), 64u);
    EXPECT_EQ(c.size(), 43u);
}

}  // namespace
