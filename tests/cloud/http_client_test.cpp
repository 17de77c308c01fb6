// The cloud HTTP client against the test double: address checks, limits, status, faults, and
// that TLS peers are verified (a self-signed local server is refused).
#include "cloud/http.hpp"

#include "cloud_double/cloud_double.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"
#include "util/log.hpp"

#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <thread>

using namespace korvalen;
using korvalen::test::CloudDouble;
using korvalen::test::Fault;
using testing::HasSubstr;

namespace {

// Exercises the HTTP client from plain functions up to real connections. The address rule and the
// environment overrides are checked first without sending; the HttpClient fixture then starts a
// double for each test, so bodies, routes and faults set in one test are gone in the next, and
// sends requests to it through get(). Failures come back in the result instead of as exceptions,
// so a test looks at ok() before it reads response or error. The last test sets up a TLS server of
// its own with a certificate made on the spot.
TEST(HttpClientUrl, OnlyHttpsOrLoopbackHttp) {
    struct Case {
        const char* url;
        bool allowed;
    };
    const Case cases[] = {
        {"https://api.example.com/api/time", true},
        {"HTTPS://api.example.com/x", true},
        {"http://127.0.0.1:8080/api", true},
        {"http://127.1.2.3/api", true},
        {"http://localhost:9/api", true},
        {"http://[::1]:9/api", true},
        {"http://example.com/api", false},
        {"http://10.0.0.1/api", false},
        {"http://127.0.0.1.example.com/api", false},
        {"http://[::2]/api", false},
        {"ftp://127.0.0.1/x", false},
        {"file:///etc/passwd", false},
        {"not an address", false},
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(cloud::check_url(c.url).empty(), c.allowed) << c.url;
}

TEST(HttpClientUrl, BaseOverridesFromEnvironment) {
    ::unsetenv("KORVALEN_API_BASE");
    EXPECT_EQ(cloud::api_base(), cloud::kDefaultApiBase);
    ::setenv("KORVALEN_API_BASE", "http://127.0.0.1:4321/api/", 1);
    // The trailing slash is dropped. The new value also shows that the variable is read again on a
    // later call, not kept from the first.
    EXPECT_EQ(cloud::api_base(), "http://127.0.0.1:4321/api");
    // Has to exist before the next api_base() call, whose warning it records.
    log::Capture cap;
    ::setenv("KORVALEN_API_BASE", "http://example.com/api", 1);
    EXPECT_EQ(cloud::api_base(), cloud::kDefaultApiBase);
    EXPECT_TRUE(cap.contains(
        "WARN korvalen::cloud: cloud: ignoring KORVALEN_API_BASE: plain http is allowed only for loopback"));
    ::setenv("KORVALEN_WEB_BASE", "http://localhost:5", 1);
    EXPECT_EQ(cloud::web_base(), "http://localhost:5");
    ::unsetenv("KORVALEN_API_BASE");
    ::unsetenv("KORVALEN_WEB_BASE");
}

class HttpClient : public testing::Test {
protected:
    CloudDouble cloud;
    // req is a copy, so a caller's request can be used again; its url is overwritten.
    cloud::HttpResult get(const std::string& path, cloud::HttpRequest req = {}) {
        req.url = cloud.base() + path;
        return cloud::http_send(req);
    }
};

TEST_F(HttpClient, ReportsStatusBodyAndHeaders) {
    cloud.set_encounters_body(R"({"schema_version": 1})");
    auto before = std::chrono::system_clock::now();
    auto r = get("/api/encounters");
    ASSERT_TRUE(r.ok()) << r.error.message;
    EXPECT_EQ(r.response->status, 200);
    EXPECT_TRUE(r.response->success());
    EXPECT_EQ(r.response->body, R"({"schema_version": 1})");
    ASSERT_NE(r.response->header("content-type"), nullptr);
    EXPECT_EQ(*r.response->header("content-type"), "application/json");
    EXPECT_GE(r.response->headers_at, before);

    // A 404 is a complete exchange: ok() holds, success() does not.
    auto missing = get("/api/nothing");
    ASSERT_TRUE(missing.ok());
    EXPECT_EQ(missing.response->status, 404);
    EXPECT_FALSE(missing.response->success());
}

TEST_F(HttpClient, Faults) {
    // 1002 bytes: above the 100-byte cap of small and long enough to be cut at 10; the leading
    // spaces keep it valid JSON.
    cloud.set_encounters_body(std::string(1000, ' ') + "{}");
    struct Case {
        Fault fault;
        cloud::HttpRequest request;
        cloud::HttpErrorKind kind;
        bool after_headers;
    };
    cloud::HttpRequest small;
    small.max_body_bytes = 100;
    cloud::HttpRequest quick;
    quick.timeout = std::chrono::milliseconds(300);
    // after_headers tells whether the reply had begun: a delay of the headers gives false, a delay
    // of the body true. A chunked reply announces no length, so the cap has to work while data
    // arrives. The 20 s delays far exceed the 300 ms of quick.
    const Case cases[] = {
        {Fault{}, small, cloud::HttpErrorKind::TooLarge, true},
        {Fault{.chunked = true}, small, cloud::HttpErrorKind::TooLarge, true},
        {Fault{.truncate_at = 10, .chunked = true}, {}, cloud::HttpErrorKind::Transfer, true},
        {Fault{.truncate_at = 10}, {}, cloud::HttpErrorKind::Transfer, true},
        {Fault{.delay_headers = std::chrono::seconds(20)}, quick, cloud::HttpErrorKind::Timeout, false},
        {Fault{.delay_body = std::chrono::seconds(20)}, quick, cloud::HttpErrorKind::Timeout, true},
    };
    for (const auto& c : cases) {
        cloud.set_fault("/api/encounters", c.fault);
        auto r = get("/api/encounters", c.request);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error.kind, c.kind) << r.error.message;
        EXPECT_EQ(r.error.after_headers, c.after_headers) << r.error.message;
    }
}

TEST_F(HttpClient, ChunkedBodyArrivesWhole) {
    std::string big(5000, 'x');
    cloud.set_route("GET", "/api/big", [&] { return big; });
    cloud.set_fault("/api/big", Fault{.chunked = true});
    auto r = get("/api/big");
    ASSERT_TRUE(r.ok()) << r.error.message;
    // Shows that the reply really came in chunks; a plain one would carry its length.
    EXPECT_EQ(r.response->header("content-length"), nullptr);
    EXPECT_EQ(r.response->body, big);
}

TEST_F(HttpClient, ConnectionRefused) {
    cloud::HttpRequest req;
    // Relies on nothing listening on port 1 of the machine.
    req.url = "http://127.0.0.1:1/api/time";
    auto r = cloud::http_send(req);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error.kind, cloud::HttpErrorKind::Connect);
}

// A self-signed certificate for 127.0.0.1, written as PEM files.
void make_self_signed(const std::filesystem::path& cert, const std::filesystem::path& key) {
    EVP_PKEY* pkey = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
    ASSERT_NE(pkey, nullptr);
    X509* x = X509_new();
    ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
    // Valid from a minute ago until an hour from now, so that the dates cannot be the reason for a
    // refusal.
    X509_gmtime_adj(X509_getm_notBefore(x), -60);
    X509_gmtime_adj(X509_getm_notAfter(x), 3600);
    X509_set_pubkey(x, pkey);
    X509_NAME* name = X509_get_subject_name(x);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1,
                               0);
    // Issuer equal to subject, signed with its own key: no authority vouches for it. Signing comes
    // last because the signature covers the fields set before.
    X509_set_issuer_name(x, name);
    X509_sign(x, pkey, EVP_sha256());
    FILE* f = std::fopen(cert.c_str(), "wb");
    PEM_write_X509(f, x);
    std::fclose(f);
    f = std::fopen(key.c_str(), "wb");
    PEM_write_PrivateKey(f, pkey, nullptr, nullptr, 0, nullptr, nullptr);
    std::fclose(f);
    X509_free(x);
    EVP_PKEY_free(pkey);
}

TEST(HttpClientTls, SelfSignedPeerIsRefused) {
    korvalen::test::TempDir dir;
    auto cert = dir / "cert.pem", key = dir / "key.pem";
    make_self_signed(cert, key);
    httplib::SSLServer server(cert.c_str(), key.c_str());
    ASSERT_TRUE(server.is_valid());
    server.set_keep_alive_timeout(1);
    server.Get("/api/time",
               [](const httplib::Request&, httplib::Response& res) { res.set_content("{}", "application/json"); });
    // Binding before the thread starts gives the port number needed for the address below.
    int port = server.bind_to_any_port("127.0.0.1");
    ASSERT_GT(port, 0);
    std::thread t([&] { server.listen_after_bind(); });
    // A failure here must not end the test before the server's thread is joined below.
    EXPECT_TRUE(
        test::wait_until([&] { return server.is_running(); }, std::chrono::seconds(20), std::chrono::milliseconds(1)));

    cloud::HttpRequest req;
    req.url = "https://127.0.0.1:" + std::to_string(port) + "/api/time";
    req.timeout = std::chrono::seconds(10);
    auto r = cloud::http_send(req);
    // Stopped and joined before the assertions: ASSERT returns from the test, and destroying a
    // joinable std::thread ends the process.
    server.stop();
    t.join();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error.kind, cloud::HttpErrorKind::Tls) << r.error.message;
}

}  // namespace
