// The UI server against clients that are slow, careless or hostile: each case reproduces a way
// the page could be locked out, the process blown up or the log forged, and shows that another
// client is still answered promptly.
#include "bridge/ui_server.hpp"

#include "bridge/assets.hpp"
#include "commands/registry/registry.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"
#include "util/log.hpp"

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>

namespace korvalen::bridge {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// A raw client socket: sends what a test wants, reads what comes back.
class Raw {
public:
    explicit Raw(std::uint16_t port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    }
    ~Raw() { ::close(fd_); }
    bool connected() const { return connected_; }
    bool send(std::string_view s) {
        return ::send(fd_, s.data(), s.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(s.size());
    }
    // Reads until the peer closes or `timeout` passes; what came.
    std::string read_all(std::chrono::milliseconds timeout = 5000ms) {
        std::string out;
        const auto end = Clock::now() + timeout;
        while (Clock::now() < end) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            char buf[65536];
            ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
            if (n <= 0) {
                closed_ = true;
                break;
            }
            out.append(buf, static_cast<std::size_t>(n));
        }
        return out;
    }
    bool closed() const { return closed_; }
    // Reads one answer with a Content-Length (head and body); what came by `timeout`.
    std::string read_response(std::chrono::milliseconds timeout = 5000ms) {
        std::string out;
        const auto end = Clock::now() + timeout;
        while (Clock::now() < end) {
            if (auto h = out.find("\r\n\r\n"); h != std::string::npos) {
                auto cl = out.find("Content-Length: ");
                if (cl != std::string::npos && cl < h && out.size() >= h + 4 + std::stoull(out.substr(cl + 16))) break;
            }
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 20) <= 0) continue;
            char buf[65536];
            ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
            if (n <= 0) {
                closed_ = true;
                break;
            }
            out.append(buf, static_cast<std::size_t>(n));
        }
        return out;
    }

private:
    int fd_ = -1;
    bool connected_ = false;
    bool closed_ = false;
};

class HostileClients : public ::testing::Test {
protected:
    void start(UiServer::Limits limits = {}) {
        registry.add({"noargs", commands::RunOn::Task}, [](const nlohmann::json&, const commands::Invocation&) {
            return commands::Reply::ok(nlohmann::json("done"));
        });
        server = std::make_unique<UiServer>(UiServer::Options{&embedded_assets(), &registry, limits});
        ASSERT_TRUE(server->start());
        httplib::Client c("127.0.0.1", server->port());
        const std::string launch = server->launch_url();
        auto res = c.Get(launch.substr(launch.find("/launch")));
        ASSERT_TRUE(res);
        const std::string set = res->get_header_value("Set-Cookie");
        cookie = set.substr(0, set.find(';'));
        ASSERT_FALSE(cookie.empty());
        server->allow_folder(dir.path());
    }
    void TearDown() override {
        if (server) server->stop();
    }
    std::string host() const { return "127.0.0.1:" + std::to_string(server->port()); }
    std::string asset_target(const fs::path& p) const {
        std::string out = "/asset/";
        for (char c : p.string()) out += c == '/' ? std::string("%2F") : std::string(1, c);
        return out;
    }
    // A normal client's request; how long it took to be answered with 200.
    std::chrono::milliseconds timed_command() {
        httplib::Client c("127.0.0.1", server->port());
        c.set_connection_timeout(5, 0);
        c.set_read_timeout(5, 0);
        const auto t0 = Clock::now();
        auto res = c.Post("/ipc/noargs", {{"Cookie", cookie}}, "{}", "application/json");
        const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0);
        EXPECT_TRUE(res);
        if (res) {
            EXPECT_EQ(res->status, 200);
        }
        return took;
    }

    test::TempDir dir{"korvalen-ui"};
    commands::CommandRegistry registry;
    std::unique_ptr<UiServer> server;
    std::string cookie;
};

// Dozens of clients that send a header line every two seconds, and more connections than the
// cap: the page's request is still answered within a second, and a slow head is cut off.
TEST_F(HostileClients, SlowPartialRequestsDoNotLockOthersOut) {
    UiServer::Limits lim;
    lim.head_timeout = 1500ms;
    start(lim);
    std::vector<std::unique_ptr<Raw>> slow;
    for (int i = 0; i < 200; ++i) {
        slow.push_back(std::make_unique<Raw>(server->port()));
        slow.back()->send("GET / HTTP/1.1\r\n");
    }
    for (int round = 0; round < 2; ++round) {
        for (auto& s : slow) s->send("X-Slow: 1\r\n");
        EXPECT_LT(timed_command(), 1000ms) << "round " << round;
        std::this_thread::sleep_for(600ms);
    }
    // Past the head time-out every slow client has been closed.
    std::this_thread::sleep_for(600ms);
    std::size_t closed = 0;
    for (auto& s : slow) {
        s->read_all(50ms);
        closed += s->closed();
    }
    EXPECT_EQ(closed, slow.size());
}

// Empty files and named pipes in the recordings folder: answered (or refused) at once, no
// worker kept, and another client still answered within a second.
TEST_F(HostileClients, EmptyFilesAndPipesAreAnsweredAtOnce) {
    start();
    std::ofstream(dir.path() / "empty.mp4").close();
    ASSERT_EQ(::mkfifo((dir.path() / "pipe.mp4").c_str(), 0600), 0);
    struct Case {
        const char* file;
        const char* range;
        const char* status;
    };
    const Case cases[] = {{"empty.mp4", nullptr, "HTTP/1.1 200 OK"},
                          {"empty.mp4", "bytes=0-", "HTTP/1.1 200 OK"},
                          {"empty.mp4", "bytes=-500", "HTTP/1.1 200 OK"},
                          {"pipe.mp4", nullptr, "HTTP/1.1 404 Not Found"}};
    std::vector<std::unique_ptr<Raw>> clients;
    for (int round = 0; round < 20; ++round) {
        for (const auto& c : cases) {
            auto r = std::make_unique<Raw>(server->port());
            std::string req = "GET " + asset_target(dir.path() / c.file) + " HTTP/1.1\r\nHost: " + host() +
                              "\r\nCookie: " + cookie + "\r\n";
            if (c.range) req += std::string("Range: ") + c.range + "\r\n";
            r->send(req + "\r\n");
            const auto t0 = Clock::now();
            std::string got = r->read_response(1000ms);
            EXPECT_LT(Clock::now() - t0, 1s);
            EXPECT_TRUE(got.starts_with(c.status)) << c.file << " " << (c.range ? c.range : "") << "\n" << got;
            if (std::string(c.status).find("200") != std::string::npos) {
                EXPECT_NE(got.find("Content-Length: 0\r\n"), std::string::npos) << got;
            }
            clients.push_back(std::move(r));  // left open, as a client that walked away would
        }
    }
    EXPECT_LT(timed_command(), 1000ms);
}

// The access rules are decided before Range is looked at; ranges are merged and an answer is
// never larger than the file.
TEST_F(HostileClients, RefusalsBeforeRangesAndRangesMergedAndCapped) {
    start();
    const std::string data = [] {
        std::string s(100000, '\0');
        for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<char>('a' + i % 26);
        return s;
    }();
    std::ofstream(dir.path() / "v.mp4", std::ios::binary) << data;
    const std::string target = asset_target(dir.path() / "v.mp4");
    std::string many = "bytes=";
    for (int i = 0; i < 700; ++i)
        many += (i ? "," : "") + std::to_string(i * 10) + "-" + std::to_string(i * 10 + 99999);
    std::string overlapping = "bytes=";
    for (int i = 0; i < 30; ++i) overlapping += (i ? "," : "") + std::to_string(i * 100) + "-99999";

    struct Case {
        std::string name, headers, range;
        int status;
        std::string content_range;
        std::size_t length;
    };
    const std::string ok = "Host: " + host() + "\r\nCookie: " + cookie + "\r\n";
    const std::vector<Case> cases = {
        {"wrong host", "Host: localhost\r\nCookie: " + cookie + "\r\n", "bytes=5-1", 421, "", 10},
        {"no session", "Host: " + host() + "\r\n", "bytes=999999-", 401, "", 10},
        {"foreign origin", ok + "Origin: http://evil.example\r\n", "bytes=-1", 403, "", 14},
        {"one range", ok, "bytes=10-19", 206, "bytes 10-19/100000", 10},
        {"suffix", ok, "bytes=-10", 206, "bytes 99990-99999/100000", 10},
        {"end clamped", ok, "bytes=99990-200000", 206, "bytes 99990-99999/100000", 10},
        {"merged", ok, "bytes=0-9,5-19,20-29", 206, "bytes 0-29/100000", 30},
        {"thirty overlapping", ok, overlapping, 206, "bytes 0-99999/100000", 100000},
        {"disjoint", ok, "bytes=0-9,50-59", 200, "", 100000},
        {"seven hundred", ok, many, 200, "", 100000},
        {"past the end", ok, "bytes=100000-", 416, "bytes */100000", 0},
        {"garbage ignored", ok, "bytes=x-y", 200, "", 100000},
    };
    for (const auto& c : cases) {
        httplib::Client cl("127.0.0.1", server->port());
        Raw r(server->port());
        r.send("GET " + target + " HTTP/1.1\r\n" + c.headers + "Range: " + c.range + "\r\nConnection: close\r\n\r\n");
        const std::string got = r.read_all();
        const auto status = std::stoi(got.substr(9, 3));
        EXPECT_EQ(status, c.status) << c.name << "\n" << got.substr(0, 400);
        const auto head_end = got.find("\r\n\r\n");
        ASSERT_NE(head_end, std::string::npos) << c.name;
        const std::string head = got.substr(0, head_end);
        const std::string body = got.substr(head_end + 4);
        EXPECT_EQ(body.size(), c.length) << c.name;
        if (c.content_range.empty()) {
            EXPECT_EQ(head.find("Content-Range"), std::string::npos) << c.name << "\n" << head;
        } else {
            EXPECT_NE(head.find("Content-Range: " + c.content_range + "\r\n"), std::string::npos) << c.name << "\n"
                                                                                                  << head;
        }
        if (c.status == 206) {
            const auto first = std::stoull(c.content_range.substr(6));
            EXPECT_EQ(body, data.substr(first, c.length)) << c.name;
        }
        EXPECT_NE(head.find("Content-Security-Policy: "), std::string::npos) << c.name;
    }
}

// A 63 MB body for a command that takes nothing is refused from its headers, before a byte of
// it is read; a body within the command's cap still runs it.
TEST_F(HostileClients, CommandBodiesAreCappedPerCommand) {
    start();
    registry.add({"big", commands::RunOn::Task, {.max_body = 1 << 20}},
                 [](const nlohmann::json& a, const commands::Invocation&) {
                     return commands::Reply::ok(a.at("x").get<std::string>().size());
                 });
    struct Case {
        std::string command;
        std::size_t length;
        int status;
    };
    const Case cases[] = {{"noargs", 63u << 20, 413},
                          {"noargs", commands::kDefaultMaxBody + 1, 413},
                          {"unknown", 63u << 20, 413},
                          {"big", (1u << 20) + 1, 413},
                          {"big", 600000, 200}};
    for (const auto& c : cases) {
        Raw r(server->port());
        const auto t0 = Clock::now();
        r.send("POST /ipc/" + c.command + " HTTP/1.1\r\nHost: " + host() + "\r\nCookie: " + cookie +
               "\r\nContent-Length: " + std::to_string(c.length) + "\r\n\r\n");
        if (c.status == 200) r.send("{\"x\":\"" + std::string(c.length - 8, 'y') + "\"}");
        const std::string got = r.read_all(2000ms);
        EXPECT_TRUE(got.starts_with("HTTP/1.1 " + std::to_string(c.status))) << c.command << " " << c.length << "\n"
                                                                             << got;
        if (c.status == 413) {
            EXPECT_LT(Clock::now() - t0, 1s);
            EXPECT_TRUE(r.closed()) << "the body is never read: the connection ends";
        }
    }
    EXPECT_LT(timed_command(), 1000ms);
}

// A body within its size cap can still be costly to read: millions of tiny values, or values
// nested thousands deep, are refused before the arguments are built (the command never runs);
// a large text of the same size passes.
TEST_F(HostileClients, CommandArgumentsAreBoundedWhileTheyAreRead) {
    start();
    std::atomic<int> ran{0};
    registry.add({"screenshot", commands::RunOn::Task, {.max_body = 48u << 20}},
                 [&](const nlohmann::json& a, const commands::Invocation&) {
                     ++ran;
                     return commands::Reply::ok(a.at("png").is_string() ? a.at("png").get<std::string>().size() : 0);
                 });
    auto many = [](std::size_t n) {
        std::string s = "{\"png\":[";
        s.reserve(n * 2 + 16);
        for (std::size_t i = 0; i < n; ++i) s += i ? ",0" : "0";
        return s + "]}";
    };
    struct Case {
        const char* name;
        std::string body;
        int status;
        std::string answer;
    };
    const Case cases[] = {
        {"ten million zeros", many(10'000'000), 400,
         R"("invalid args for command `screenshot`: the arguments hold more than 100000 values")"},
        {"nested 100000 deep", "{\"png\":" + std::string(100000, '[') + std::string(100000, ']') + "}", 400,
         R"("invalid args for command `screenshot`: the arguments nest deeper than 64 levels")"},
        {"a 30 MB text", "{\"png\":\"" + std::string(30u << 20, 'A') + "\"}", 200, std::to_string(30u << 20)},
        {"a thousand values", many(1000), 200, "0"},
        {"commas and brackets inside a text", "{\"png\":\"" + std::string(200000, ',') + std::string(100, '[') + "\"}",
         200, "200100"},
    };
    for (const auto& c : cases) {
        ran = 0;
        httplib::Client client("127.0.0.1", server->port());
        client.set_read_timeout(30, 0);
        auto res = client.Post("/ipc/screenshot", {{"Cookie", cookie}}, c.body, "application/json");
        ASSERT_TRUE(res) << c.name;
        EXPECT_EQ(res->status, c.status) << c.name;
        EXPECT_EQ(res->body, c.answer) << c.name;
        EXPECT_EQ(ran.load(), c.status == 200 ? 1 : 0) << c.name;
    }
    EXPECT_LT(timed_command(), 1000ms);
}

// Event streams are sockets, not workers: many open streams leave commands answered; beyond the
// cap the oldest stream is closed; an event reaches the open ones.
TEST_F(HostileClients, EventStreamsDoNotTakeAWorkerEach) {
    UiServer::Limits lim;
    lim.max_event_streams = 40;
    start(lim);
    std::vector<std::unique_ptr<Raw>> streams;
    for (int i = 0; i < 48; ++i) {
        streams.push_back(std::make_unique<Raw>(server->port()));
        streams.back()->send("GET /events HTTP/1.1\r\nHost: " + host() + "\r\nCookie: " + cookie + "\r\n\r\n");
    }
    test::wait_until([&] { return server->event_streams() >= 40; }, 2s);
    std::this_thread::sleep_for(100ms);  // no stream beyond the forty may still be counted
    EXPECT_EQ(server->event_streams(), 40u);
    EXPECT_LT(timed_command(), 1000ms);
    server->emit("hello", "{\"n\":1}");
    std::size_t got = 0, closed = 0;
    for (auto& s : streams) {
        std::string text = s->read_all(200ms);
        got += text.find("event: hello\ndata: {\"n\":1}\n\n") != std::string::npos;
        closed += s->closed();
    }
    EXPECT_EQ(got, 40u);
    EXPECT_EQ(closed, 8u);
}

// Refused requests with control characters and invalid UTF-8 in their path: one log line a
// second at most, each escaped.
TEST_F(HostileClients, RefusalsAreLoggedEscapedAndAtMostOnceASecond) {
    log::Capture capture;
    start();
    const auto t0 = Clock::now();
    for (int i = 0; i < 300; ++i) {
        Raw r(server->port());
        r.send("GET /x%0aZ%20INFO%20forged%1b[2J%ff HTTP/1.1\r\nHost: " + host() + "\r\n\r\n");
        r.read_response(1000ms);
    }
    const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - t0).count();
    // The tail of the burst is summarised within about two seconds.
    test::wait_until([&] { return capture.contains("more request(s) in the last second"); }, 4s);
    std::size_t refusals = 0;
    bool summary = false;
    for (const auto& line : capture.lines()) {
        if (line.find("refused") == std::string::npos) continue;
        ++refusals;
        EXPECT_EQ(line.find('\x1b'), std::string::npos) << line;
        EXPECT_EQ(line.find('\xff'), std::string::npos) << line;
        EXPECT_EQ(line.find('\n'), std::string::npos) << line;
        if (line.find("GET /x") != std::string::npos) {
            EXPECT_NE(line.find("/x%0aZ%20INFO%20forged%1b[2J%ff"), std::string::npos) << line;
        }
        summary = summary || line.find("more") != std::string::npos;
    }
    EXPECT_GE(refusals, 1u);
    EXPECT_LE(refusals, static_cast<std::size_t>(elapsed) + 2);
    EXPECT_TRUE(summary);
}

// A command refused before its body was read (no session, wrong host) ends its connection: on a
// kept-alive connection the unread body would otherwise be read as the next request.
TEST_F(HostileClients, ARefusedCommandBodyIsNeverReadAsTheNextRequest) {
    start();
    for (const std::string& headers : {"Host: " + host() + "\r\n", "Host: localhost\r\nCookie: " + cookie + "\r\n"}) {
        Raw r(server->port());
        r.send("POST /ipc/noargs HTTP/1.1\r\n" + headers +
               "Content-Type: application/json\r\nContent-Length: 2\r\n\r\n{}"
               "GET / HTTP/1.1\r\nHost: " +
               host() + "\r\nCookie: " + cookie + "\r\n\r\n");
        const std::string got = r.read_all();
        EXPECT_TRUE(got.find("HTTP/1.1 401") == 0 || got.find("HTTP/1.1 421") == 0) << got.substr(0, 200);
        EXPECT_NE(got.find("Connection: close\r\n"), std::string::npos) << got.substr(0, 400);
        EXPECT_EQ(got.find("HTTP/1.1 400"), std::string::npos) << got;
    }
}

}  // namespace
}  // namespace korvalen::bridge
