// The UI server's access rules, file route and event text, checked without a socket: each case is
// a request (or a file) as the server would see it and what it must get.
#include "bridge/ui_access.hpp"
#include "bridge/ui_event_streams.hpp"
#include "bridge/ui_file_route.hpp"

#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

namespace korvalen::bridge {
namespace {

namespace fs = std::filesystem;

// The cases below spell this number out again in kHost, kOrigin and several literal headers, so
// changing it here alone would turn passing rows into refusals.
constexpr std::uint16_t kPort = 41234;
// 64 lower-case hex digits, the same form random_token() is checked for below. The launch test
// uses the same value as its token.
constexpr std::string_view kSession = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// Builds a request by hand, with no parsing: header names stay as the cases write them, in lower
// case, and the query is given apart from the path without its "?".
http::Request request(std::string method, std::string path, std::vector<std::pair<std::string, std::string>> headers,
                      std::string query = {}) {
    http::Request r;
    r.method = std::move(method);
    r.path = std::move(path);
    // Copied from r.path because the parameter was moved from on the line above. The query is not
    // added, so target holds the bare path even for a launch with a token.
    r.target = r.path;
    r.query = std::move(query);
    r.headers = std::move(headers);
    return r;
}

const std::string kHost = "127.0.0.1:41234";
const std::string kOrigin = "http://127.0.0.1:41234";
const std::string kCookie = "korvalen_session=" + std::string(kSession);

// Host, then Origin, then the launch path, then the session: a request passes only with all of
// them right, and the first rule it breaks decides its answer.
TEST(UiAccess, HostOriginLaunchAndSessionInThatOrder) {
    // A status of 0 goes with Pass and Launch, where check_access has no refusal to report; the
    // Refuse rows carry the HTTP status to send.
    struct Case {
        const char* name;
        http::Request req;
        Access::Kind kind;
        int status;
    };
    // Some rows break two rules to pin the order. "wrong host at launch" also lacks a session, yet
    // must get 421 and not 401; "foreign origin at launch" must get 403 although the launch path
    // itself needs no session. "same origin command" puts another cookie first, so the session has
    // to be found by name and not by position.
    const std::vector<Case> cases{
        {"page with session", request("GET", "/", {{"host", kHost}, {"cookie", kCookie}}), Access::Kind::Pass, 0},
        {"same origin command",
         request("POST", "/ipc/x", {{"host", kHost}, {"origin", kOrigin}, {"cookie", "a=1; " + kCookie}}),
         Access::Kind::Pass, 0},
        {"no host", request("GET", "/", {{"cookie", kCookie}}), Access::Kind::Refuse, 421},
        {"rebound name", request("GET", "/", {{"host", "evil.example:41234"}, {"cookie", kCookie}}),
         Access::Kind::Refuse, 421},
        {"localhost is another name", request("GET", "/", {{"host", "localhost:41234"}, {"cookie", kCookie}}),
         Access::Kind::Refuse, 421},
        {"other port", request("GET", "/", {{"host", "127.0.0.1:41235"}, {"cookie", kCookie}}), Access::Kind::Refuse,
         421},
        {"host without port", request("GET", "/", {{"host", "127.0.0.1"}, {"cookie", kCookie}}), Access::Kind::Refuse,
         421},
        {"foreign origin with session",
         request("POST", "/ipc/x", {{"host", kHost}, {"origin", "http://evil.example"}, {"cookie", kCookie}}),
         Access::Kind::Refuse, 403},
        {"null origin", request("GET", "/", {{"host", kHost}, {"origin", "null"}, {"cookie", kCookie}}),
         Access::Kind::Refuse, 403},
        {"https origin of this host",
         request("GET", "/", {{"host", kHost}, {"origin", "https://127.0.0.1:41234"}, {"cookie", kCookie}}),
         Access::Kind::Refuse, 403},
        {"foreign origin at launch", request("GET", "/launch", {{"host", kHost}, {"origin", "http://evil.example"}}),
         Access::Kind::Refuse, 403},
        {"wrong host at launch", request("GET", "/launch", {{"host", "evil.example"}}), Access::Kind::Refuse, 421},
        {"launch needs no session", request("GET", "/launch", {{"host", kHost}}), Access::Kind::Launch, 0},
        {"no cookie", request("GET", "/", {{"host", kHost}}), Access::Kind::Refuse, 401},
        {"wrong session", request("GET", "/events", {{"host", kHost}, {"cookie", "korvalen_session=00"}}),
         Access::Kind::Refuse, 401},
        {"session one digit short",
         request("GET", "/", {{"host", kHost}, {"cookie", kCookie.substr(0, kCookie.size() - 1)}}),
         Access::Kind::Refuse, 401},
        {"session under another name",
         request("GET", "/", {{"host", kHost}, {"cookie", "other=" + std::string(kSession)}}), Access::Kind::Refuse,
         401},
        {"empty session", request("GET", "/", {{"host", kHost}, {"cookie", "korvalen_session="}}), Access::Kind::Refuse,
         401},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Access a = check_access(c.req, kPort, kSession);
        EXPECT_EQ(a.kind, c.kind);
        EXPECT_EQ(a.status, c.status);
        // The reason is free text, so a refusal just has to have one; its wording can change
        // without touching this test.
        if (a.kind == Access::Kind::Refuse) {
            EXPECT_FALSE(a.why.empty());
        }
    }
}

TEST(UiAccess, TheLaunchWantsAGetWithTheExactToken) {
    // The requests carry no headers because launch_token_ok judges method and query; Host and
    // Origin are left to check_access. The token may follow another parameter, as in
    // "x=1&token=...", but one that lacks its first digit, is empty or is absent fails.
    const std::string token(kSession);
    EXPECT_TRUE(launch_token_ok(request("GET", "/launch", {}, "token=" + token), token));
    EXPECT_TRUE(launch_token_ok(request("GET", "/launch", {}, "x=1&token=" + token), token));
    EXPECT_FALSE(launch_token_ok(request("POST", "/launch", {}, "token=" + token), token));
    EXPECT_FALSE(launch_token_ok(request("GET", "/launch", {}, "token=" + token.substr(1)), token));
    EXPECT_FALSE(launch_token_ok(request("GET", "/launch", {}, "token="), token));
    EXPECT_FALSE(launch_token_ok(request("GET", "/launch", {}), token));

    // Two draws must differ, which rules out a fixed or repeated value. With 64 hex digits there
    // is room for 256 bits, so random draws have no realistic chance of matching.
    const std::string a = random_token(), b = random_token();
    EXPECT_EQ(a.size(), 64u);
    EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_NE(a, b);
}

// An origin joins the policy only when it cannot end the directive, add a scheme or a wildcard,
// or point at a path.
TEST(UiAccess, OriginsThatFitThePolicy) {
    // Each origin is put to both checks, since a policy entry is accepted either as a websocket or
    // as a service and the two answers are separate.
    struct Case {
        std::string_view origin;
        bool websocket, service;
    };
    const std::vector<Case> cases{
        {"wss://rt.korvalen.app", true, false},
        {"ws://127.0.0.1:6001", true, false},
        {"wss://[::1]:8443", true, false},
        {"http://127.0.0.1:9000", true, true},
        {"https://api.korvalen.app", false, true},
        {"https://api.korvalen.app:8443", false, true},
        {"http://[::1]:9000", false, true},
        {"http://localhost:8080", false, true},
        {"http://api.korvalen.app", false, false},
        {"http://127.0.0.1", false, false},
        {"wss://h:", false, false},
        {"wss://h:123456", false, false},
        {"wss://h:12a", false, false},
        {"wss://", false, false},
        {"wss://*", false, false},
        {"https://*.korvalen.app", false, false},
        {"https://korvalen.app/api", false, false},
        {"wss://a b", false, false},
        {"wss://a;b", false, false},
        {"ws://h,x", false, false},
        {"wss://[::1", false, false},
        {"wss://[]", false, false},
        {"wss://[g::1]", false, false},
        {"wss://[::1]x", false, false},
        {"'self'", false, false},
        {"data:", false, false},
        {"", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.origin));
        EXPECT_EQ(websocket_origin(c.origin), c.websocket);
        EXPECT_EQ(service_origin(c.origin), c.service);
    }
    // Left-out and repeated origins do not reach the policy.
    const std::string csp = build_csp({"wss://rt.korvalen.app", "wss://x; script-src *", "wss://rt.korvalen.app"},
                                      {"https://api.korvalen.app", "https://*"});
    // Of the five origins given, one is dropped for its ";" and "*", one for its wildcard and one
    // as a repeat. The two left follow 'self', websocket first, and the closing ";" in the
    // searched text proves that nothing comes after them.
    EXPECT_NE(csp.find("connect-src 'self' wss://rt.korvalen.app https://api.korvalen.app;"), std::string::npos);
    // Searching the whole policy, not just connect-src, also catches a "script-src *" that slipped
    // in as a directive of its own.
    EXPECT_EQ(csp.find('*'), std::string::npos);
    // Position 0 means the policy header opens the block, with its text unchanged and its own line
    // end.
    EXPECT_EQ(common_headers(csp).find("Content-Security-Policy: " + csp + "\r\n"), 0u);
}

TEST(UiAccess, WithinComparesWholePathElements) {
    struct Case {
        const char* file;
        const char* root;
        bool within;
    };
    // "/data/recordings" begins with the text "/data/rec", so a plain string prefix test would let
    // it in. The root with a trailing slash matters too: std::filesystem yields an empty last
    // element for it, which must not count as a mismatch. A root lies within itself.
    const std::vector<Case> cases{
        {"/data/rec/a.mp4", "/data/rec", true},
        {"/data/rec/a.mp4", "/data/rec/", true},
        {"/data/rec", "/data/rec", true},
        {"/data/rec/sub/a.mp4", "/data/rec", true},
        {"/data/recordings/a.mp4", "/data/rec", false},
        {"/data/re", "/data/rec", false},
        {"/data", "/data/rec", false},
        {"/other/a.mp4", "/data/rec", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.file) + " in " + c.root);
        EXPECT_EQ(is_within(c.file, c.root), c.within);
    }
}

// Only files inside an allowed folder, after links are resolved; "/" is never a scope, a
// relative or ".." path never passes, and a folder made after it was allowed works.
TEST(UiAccess, FilesInScopeAfterLinksAreResolved) {
    test::TempDir tmp("korvalen-ui-access");
    const fs::path rec = tmp / "rec", other = tmp / "other";
    fs::create_directories(rec / "sub");
    fs::create_directories(other);
    // Each stream is a temporary that closes at the end of its statement, so the content is
    // written out before any case opens the file.
    std::ofstream(rec / "a.mp4") << "a";
    std::ofstream(rec / "sub" / "b.mp4") << "b";
    std::ofstream(other / "secret.txt") << "s";
    // Two links lead out of rec, one to a file and one to a folder, and the third leads into it.
    // Judging the path as written would get all three wrong.
    fs::create_symlink(other / "secret.txt", rec / "link.txt");
    fs::create_directory_symlink(other, rec / "dirlink");
    fs::create_symlink(rec / "a.mp4", other / "back.mp4");
    // The second root does not exist yet. The same list is used again at the end, once the folder
    // has been made, so a missing root must neither fail the call nor need to be registered again.
    const std::vector<fs::path> roots{rec, tmp / "later"};

    struct Case {
        std::string raw;
        std::optional<fs::path> served;
    };
    // The ".." row names an existing file inside rec and is still refused, so the raw text is
    // judged as well as the place it leads to.
    const std::vector<Case> cases{
        {(rec / "a.mp4").string(), rec / "a.mp4"},
        {(rec / "sub" / "b.mp4").string(), rec / "sub" / "b.mp4"},
        {(other / "back.mp4").string(), rec / "a.mp4"},  // a link into the scope serves its target
        {(rec / "link.txt").string(), std::nullopt},
        {(rec / "dirlink" / "secret.txt").string(), std::nullopt},
        {(rec / "sub" / ".." / "a.mp4").string(), std::nullopt},
        {(other / "secret.txt").string(), std::nullopt},
        {(rec / "missing.mp4").string(), std::nullopt},
        {"rec/a.mp4", std::nullopt},
        {"", std::nullopt},
        {"/etc/passwd", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.raw);
        EXPECT_EQ(file_in_scope(c.raw, roots), c.served);
    }
    // By is_within alone "/" would contain every absolute path, so it has to be left out as a
    // root. The next check uses a file that was served above, to show that neither "/" nor a
    // missing folder lets it through.
    EXPECT_EQ(file_in_scope("/etc/passwd", {"/"}), std::nullopt);
    EXPECT_EQ(file_in_scope((rec / "a.mp4").string(), {"/", tmp / "nowhere"}), std::nullopt);

    fs::create_directories(tmp / "later");
    std::ofstream(tmp / "later" / "c.mp4") << "c";
    EXPECT_EQ(file_in_scope((tmp / "later" / "c.mp4").string(), roots), tmp / "later" / "c.mp4");
}

// A Range answer is never larger than the file: one range is 206 with its exact bytes, several
// disjoint ones or a header that does not parse get the whole file, a range past the end is 416.
TEST(UiFileRoute, RangesAndFilesThatAreNotServed) {
    test::TempDir tmp("korvalen-ui-file");
    const fs::path file = tmp / "clip.mp4";
    std::ofstream(file) << std::string(100, 'x');

    // Offset and length are the slice of the file to send; a 416 has no body, so both are 0.
    struct Case {
        const char* range;  // nullptr: no Range header
        int status;
        std::uint64_t offset, length;
        const char* content_range;  // nullptr: none
    };
    // With 100 bytes the last position is 99. "bytes=-5" means the last five, so it starts at 100
    // - 5 = 95; "bytes=50-500" is cut at 99, which leaves 50 bytes. "0-9,5-19" overlaps and merges
    // into 0-19, 20 bytes, while "0-9,50-59" leaves a gap and falls back to the whole file.
    const std::vector<Case> cases{
        {nullptr, 200, 0, 100, nullptr},
        {"bytes=0-9", 206, 0, 10, "bytes 0-9/100"},
        {"bytes=90-", 206, 90, 10, "bytes 90-99/100"},
        {"bytes=-5", 206, 95, 5, "bytes 95-99/100"},
        {"bytes=50-500", 206, 50, 50, "bytes 50-99/100"},
        {"bytes=0-9,5-19", 206, 0, 20, "bytes 0-19/100"},
        {"bytes=0-9,50-59", 200, 0, 100, nullptr},
        {"bytes=100-", 416, 0, 0, "bytes */100"},
        {"pages=1-2", 200, 0, 100, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.range ? c.range : "no range");
        // Named so that the pointer passed below stays valid during the call. A null pointer
        // stands for a request without the header, which an empty string would not express.
        const std::string header = c.range ? c.range : "";
        http::Response r = file_answer(file, c.range ? &header : nullptr);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.offset, c.offset);
        EXPECT_EQ(r.length, c.length);
        // An optional keeps a missing header apart from an empty one; a 200 must not carry
        // Content-Range at all.
        std::optional<std::string> content_range;
        for (const auto& [name, value] : r.headers)
            if (name == "Content-Range") content_range = value;
        EXPECT_EQ(content_range, c.content_range ? std::optional<std::string>(c.content_range) : std::nullopt);
        // An answer with content comes with an open descriptor, and a 416 must come without one.
        EXPECT_EQ(r.fd >= 0, c.status != 416);
        // No server takes the response over here, so the test closes the descriptor itself;
        // otherwise each case would leave one open.
        if (r.fd >= 0) ::close(r.fd);
    }

    // An empty file is answered at once, whatever its Range says.
    std::ofstream(tmp / "empty.mp4");
    // On an empty file position 0 is already past the end, so the rule that gives "bytes=100-" a
    // 416 above would refuse this one too. The expected answer is a plain 200 with length 0.
    const std::string whole = "bytes=0-";
    http::Response empty = file_answer(tmp / "empty.mp4", &whole);
    EXPECT_EQ(empty.status, 200);
    EXPECT_EQ(empty.length, 0u);
    if (empty.fd >= 0) ::close(empty.fd);

    // A pipe, a folder or a missing file is not served (and the pipe does not hold the open up).
    ASSERT_EQ(::mkfifo((tmp / "pipe").c_str(), 0600), 0);
    // Opening a pipe for reading normally waits for a writer, and none exists here, so a blocking
    // open would hang the test instead of failing it.
    for (const fs::path& p : {tmp / "pipe", tmp.path(), tmp / "missing"}) {
        SCOPED_TRACE(p.string());
        http::Response r = file_answer(p, nullptr);
        EXPECT_EQ(r.status, 404);
        // With -1 there is nothing to close, which is why this loop has no close call.
        EXPECT_EQ(r.fd, -1);
    }
}

// A line break in an event's name or payload cannot start another field or event.
TEST(UiEventStreams, EventTextKeepsNameAndPayloadToTheirLines) {
    // The plain case: one event line, one data line, and the blank line that ends an event in the
    // stream format.
    EXPECT_EQ(sse_event("library-changed", "null"), "event: library-changed\ndata: null\n\n");
    // Line breaks are removed, not replaced by a space, so "a\r\nevent: forged" becomes the single
    // name "aevent: forged". JSON text loses nothing by this, because a raw break can stand only
    // between its tokens; inside a string it is written as an escape.
    EXPECT_EQ(sse_event("a\r\nevent: forged", "{\"a\":\n1}\r\n\r\ndata: x"),
              "event: aevent: forged\ndata: {\"a\":1}data: x\n\n");
}

}  // namespace
}  // namespace korvalen::bridge
