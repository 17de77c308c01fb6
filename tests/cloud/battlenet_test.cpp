// Battle.net sign-in through the loopback listener with a scripted browser: the double's start
// address redirects to the listener; page icons, forged callbacks, an error without our state
// and an idle connection come first and must not end the wait.
#include "cloud/battlenet.hpp"

#include "cloud/api.hpp"
#include "cloud_double/cloud_double.hpp"
#include "settings/settings.hpp"
#include "support/temp_dir.hpp"

#include "support/wait.hpp"
#include "util/text.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cctype>
#include <cerrno>
#include <clocale>
#include <cstdlib>
#include <fstream>
#include <future>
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
    return cloud::url_decode(
        url.substr(p + name.size() + 1, e == std::string::npos ? std::string::npos : e - p - name.size() - 1));
}

class Battlenet : public ::testing::Test {
protected:
    test::TempDir tmp{"korvalen-bnet"};
    test::CloudDouble cloud;
    cloud::BattlenetSignIns sign_ins;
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
    auto user = cloud::login_battlenet(tmp / "config.toml", opt, sign_ins);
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
    EXPECT_THAT(answers[1], testing::HasSubstr("Anmeldung abgebrochen"));   // forged: fixed page, wait goes on
    EXPECT_THAT(answers[3], testing::StartsWith("HTTP/1.1 404"));           // only GET counts
    EXPECT_THAT(answers[4], testing::Not(testing::HasSubstr("<script>")));  // input is never echoed
    EXPECT_THAT(answers[5], testing::HasSubstr("Angemeldet"));
}

TEST_F(Battlenet, NoCallbackEndsWithTimeoutAndStoresNothing) {
    cloud::BattlenetOptions opt;
    opt.wait = std::chrono::milliseconds(300);
    opt.open_browser = [](const std::string&) { return std::string(); };
    auto user = cloud::login_battlenet(tmp / "config.toml", opt, sign_ins);
    EXPECT_EQ(user.error(), "oauth_timeout");
    EXPECT_FALSE(std::filesystem::exists(tmp / "config.toml"));
}

// Stray local connections come and go (a port scanner, a browser's preconnects): only the ones
// still open count against the cap, so the callback after forty of them is still served.
TEST_F(Battlenet, ConnectionsThatEndedDoNotCountAgainstTheCap) {
    std::thread browser;
    int refused = 0;
    cloud::BattlenetOptions opt;
    opt.open_browser = [&](const std::string& start) {
        browser = std::thread([&, start] {
            int port = std::stoi(param(start, "redirect_uri").substr(std::string("http://127.0.0.1:").size()));
            for (int i = 0; i < 40; ++i)
                if (raw(port, "GET /favicon.ico HTTP/1.1\r\n\r\n").rfind("HTTP/1.1 404", 0) != 0) ++refused;
            raw(port, "GET /callback?code=c&state=" + param(start, "state") + " HTTP/1.1\r\n\r\n");
        });
        return std::string();
    };
    opt.wait = std::chrono::seconds(60);
    cloud.set_fault("/api/auth/battlenet/token", {.status = 422, .body = R"({"message":"Invalid code"})"});
    auto user = cloud::login_battlenet(tmp / "config.toml", opt, sign_ins);
    browser.join();
    EXPECT_EQ(refused, 0);
    // The callback was taken: the code went to the service (which refuses this made-up one).
    EXPECT_EQ(user.error(), "battlenet_failed: http 422 Invalid code");
}

// When accepting fails for good (here: no descriptor left) the sign-in ends with the reason at
// once instead of polling a listener that stays readable until the wait runs out.
TEST_F(Battlenet, AFailingAcceptEndsTheSignIn) {
    std::vector<int> filler;
    rlimit before{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
    int client = -1;
    cloud::BattlenetOptions opt;
    opt.wait = std::chrono::seconds(60);
    opt.open_browser = [&](const std::string& start) {
        int port = std::stoi(param(start, "redirect_uri").substr(std::string("http://127.0.0.1:").size()));
        raw(port, "", &client);  // a pending connection the listener must accept
        // No descriptor is left below the (lowered) limit for the accept.
        rlimit low = before;
        low.rlim_cur = static_cast<rlim_t>(client + 1);
        EXPECT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
        for (int fd; (fd = ::dup(client)) >= 0;) filler.push_back(fd);
        return std::string();
    };
    const auto start = std::chrono::steady_clock::now();
    auto user = cloud::login_battlenet(tmp / "config.toml", opt, sign_ins);
    const auto took = std::chrono::steady_clock::now() - start;
    for (int fd : filler) ::close(fd);
    ::setrlimit(RLIMIT_NOFILE, &before);
    if (client >= 0) ::close(client);
    EXPECT_EQ(user.error(), "loopback accept: " + util::errno_text(EMFILE));
    EXPECT_LT(took, std::chrono::seconds(30));
}

// The page can give up a sign-in, and a second sign-in replaces the first; either way the
// waiting one ends at once with "oauth_cancelled" and nothing is stored.
TEST_F(Battlenet, AWaitingSignInEndsWhenCancelledOrReplaced) {
    struct Case {
        const char* name;
        bool by_second_sign_in;
    };
    for (const Case c : {Case{"cancel", false}, Case{"second sign-in", true}}) {
        SCOPED_TRACE(c.name);
        std::promise<void> browser_opened;
        cloud::BattlenetOptions opt;
        opt.wait = std::chrono::seconds(120);
        opt.open_browser = [&](const std::string&) {
            browser_opened.set_value();
            return std::string();
        };
        auto first =
            std::async(std::launch::async, [&] { return cloud::login_battlenet(tmp / "config.toml", opt, sign_ins); });
        browser_opened.get_future().wait();
        const auto start = std::chrono::steady_clock::now();
        std::future<cloud::TextResult<cloud::CloudUser>> second;
        if (c.by_second_sign_in) {
            cloud::BattlenetOptions quick;
            quick.wait = std::chrono::milliseconds(200);
            quick.open_browser = [](const std::string&) { return std::string(); };
            second = std::async(std::launch::async,
                                [&, quick] { return cloud::login_battlenet(tmp / "config.toml", quick, sign_ins); });
        } else {
            EXPECT_TRUE(sign_ins.cancel());
        }
        EXPECT_EQ(first.get().error(), "oauth_cancelled");
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
        if (second.valid()) {
            EXPECT_EQ(second.get().error(), "oauth_timeout");
        }
        EXPECT_FALSE(sign_ins.cancel());  // nothing waits any more
    }
    EXPECT_FALSE(std::filesystem::exists(tmp / "config.toml"));
}

// Without a secure random state any callback could pass for ours: the sign-in does not start.
TEST_F(Battlenet, NoRandomStateNoSignIn) {
    bool opened = false;
    cloud::BattlenetOptions opt;
    opt.open_browser = [&](const std::string&) {
        opened = true;
        return std::string();
    };
    opt.random = [](std::size_t) { return std::string(); };
    auto user = cloud::login_battlenet(tmp / "config.toml", opt, sign_ins);
    EXPECT_EQ(user.error(), "no secure random source");
    EXPECT_FALSE(opened);
}

// The browser is started and left running: the desktop's opener may live as long as the
// browser (without a desktop session xdg-open waits for it).
TEST(BattlenetBrowser, OpensWithoutWaitingForTheBrowser) {
    test::TempDir dir{"korvalen-bnet-browser"};
    const auto bin = dir / "bin";
    std::filesystem::create_directories(bin);
    {
        std::ofstream script(bin / "xdg-open");
        script << "#!/bin/sh\necho $$ > '" << (dir / "pid").string() << ".tmp'\nmv '" << (dir / "pid").string()
               << ".tmp' '" << (dir / "pid").string() << "'\nexec sleep 60\n";
    }
    std::filesystem::permissions(bin / "xdg-open", std::filesystem::perms::owner_all);
    const std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
    ::setenv("PATH", (bin.string() + ":" + old_path).c_str(), 1);
    const auto start = std::chrono::steady_clock::now();
    const std::string error = cloud::open_in_browser("https://example.invalid/start");
    const auto took = std::chrono::steady_clock::now() - start;
    ::setenv("PATH", old_path.c_str(), 1);
    EXPECT_EQ(error, "");
    // The stand-in browser starts and is still running after the call returned.
    pid_t pid = 0;
    test::wait_until([&] { return std::filesystem::exists(dir / "pid"); }, std::chrono::seconds(60));
    std::ifstream(dir / "pid") >> pid;
    ASSERT_GT(pid, 0);
    EXPECT_EQ(::kill(pid, 0), 0);
    ::kill(pid, SIGTERM);
    EXPECT_LT(took, std::chrono::seconds(30));
}

// Encoding is by bytes, not by the locale's idea of a letter: in a Latin-1 locale the C
// library counts bytes such as 0xE4 ("ä") as letters.
TEST(BattlenetHelpers, EncodingDoesNotFollowTheLocale) {
    test::TempDir dir{"korvalen-locale"};
    const std::string make =
        "localedef -i de_DE -f ISO-8859-1 '" + (dir / "de_DE.ISO-8859-1").string() + "' >/dev/null 2>&1";
    if (std::system(make.c_str()) != 0)
        GTEST_SKIP() << "no locale sources to build a Latin-1 locale from (package locales)";
    const char* old_path = std::getenv("LOCPATH");
    const std::string kept = old_path ? old_path : "";
    ::setenv("LOCPATH", dir.path().c_str(), 1);
    ASSERT_NE(std::setlocale(LC_CTYPE, "de_DE.ISO-8859-1"), nullptr);
    const bool latin1_letter = std::isalnum(0xE4) != 0;
    const std::string encoded = cloud::url_encode("\xE4\xFF a");
    std::setlocale(LC_CTYPE, "C");
    if (old_path)
        ::setenv("LOCPATH", kept.c_str(), 1);
    else
        ::unsetenv("LOCPATH");
    EXPECT_TRUE(latin1_letter);  // in this locale a locale-aware check takes these bytes for letters
    EXPECT_EQ(encoded, "%E4%FF%20a");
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
