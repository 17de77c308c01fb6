// A small blocking HTTP client for the cloud service (libcurl underneath).
//
// Every request is checked before it is sent: https:// to any host, plain http:// only to a
// loopback host (127.0.0.0/8, ::1, localhost) as the test double uses; TLS peers and host names
// are always verified; redirects are not followed. Each request carries a time limit for the
// whole exchange, a connect time limit and a cap on the body size. The HTTP status is reported,
// and `HttpResponse::success()` says whether it is 2xx; callers decide what a status means.
//
// The base addresses are fixed configuration; tests point them at the test double through the
// environment variables KORVALEN_API_BASE and KORVALEN_WEB_BASE.
//
// Example:
//   cloud::HttpRequest req;
//   req.url = cloud::api_base() + "/time";
//   req.timeout = std::chrono::seconds(4);
//   auto r = cloud::http_send(req);           // blocks: call from the network pool
//   if (!r.ok()) log(r.error.message); else if (!r.response->success()) log(r.response->status);
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace korvalen::cloud {

// The service's API base: an https address ending in "/api" (KORVALEN_API_BASE overrides it).
inline constexpr const char* kDefaultApiBase = "https://api.korvalen.app/api";
// The service's web base (KORVALEN_WEB_BASE overrides it).
inline constexpr const char* kDefaultWebBase = "https://korvalen.app";

// api_base / web_base: the configured base without a trailing "/". An override that is not an
// allowed address (see check_url) is ignored with a WARN and the built-in address is used.
std::string api_base();
std::string web_base();

// check_url: empty when `url` may be requested, else why not.
std::string check_url(std::string_view url);

struct HttpRequest {
    std::string method = "GET";
    std::string url;
    std::vector<std::pair<std::string, std::string>> headers;
    std::optional<std::string> body;            // sent as is when set
    std::chrono::milliseconds timeout{30'000};  // whole exchange, connect to last byte; 0: none
    std::chrono::milliseconds connect_timeout{10'000};
    // http_send_stream only: the exchange fails when not one byte went out or came in for this
    // long (0: no such limit). Unlike `timeout` it does not grow with the body's size or a
    // speed limit: a slow transfer that moves goes on, a silent one ends.
    std::chrono::milliseconds stall_timeout{0};
    std::size_t max_body_bytes = 16u * 1024 * 1024;  // larger answers fail as TooLarge
};

struct HttpResponse {
    long status = 0;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;  // names in lower case
    // Local clock when the status line and headers had arrived.
    std::chrono::system_clock::time_point headers_at;
    // A 3xx answer's Location as an absolute address (empty otherwise); never followed here.
    std::string redirect_url;

    bool success() const { return status >= 200 && status <= 299; }
    const std::string* header(std::string_view lower_name) const;
};

enum class HttpErrorKind {
    BadUrl = 1,  // not an allowed address (scheme, host)
    Timeout,     // the time limit ran out, or nothing moved for the stall limit
    Connect,     // name resolution or connection failed
    Tls,         // TLS handshake or certificate check failed
    TooLarge,    // the body exceeded max_body_bytes
    Transfer,    // the answer broke off or was malformed
    Stopped,     // the caller's body stream or stop check ended the exchange
};

struct HttpError {
    HttpErrorKind kind = HttpErrorKind::Transfer;
    std::string message;  // a short text for logs, e.g. "timed out after 4000 ms"
    // The status line and headers had arrived: the failure happened while reading the body.
    bool after_headers = false;
    long status = 0;  // the status of those headers, 0 before them
};

struct [[nodiscard]] HttpResult {
    std::optional<HttpResponse> response;
    HttpError error;  // meaningful when !ok()
    bool ok() const { return response.has_value(); }
};

// http_send: performs one request; blocks until the answer is read or a limit is hit.
// Thread-safe; every call uses its own connection.
HttpResult http_send(const HttpRequest& request);

// A request body pulled piece by piece while it is sent (large uploads), with a way to stop the
// exchange from outside.
struct BodyStream {
    std::uint64_t length = 0;  // sent as Content-Length
    // Fills at most `max` bytes into `buf`; returns the count, 0 at the end, or nullopt to stop
    // the request (then `stop_reason` says why; it becomes the error's message).
    std::function<std::optional<std::size_t>(char* buf, std::size_t max)> read;
    // Asked at least every 100 ms while the exchange runs (also while waiting for the answer);
    // a non-empty text stops the request with that text as the error's message.
    std::function<std::string()> should_stop;
    std::string stop_reason;
};

// http_send_stream: like http_send, with the body taken from `body` (request.body is ignored).
// A stop asked for by the stream or by should_stop ends the exchange within about 100 ms with
// HttpErrorKind::Stopped; a stall (request.stall_timeout) ends it with HttpErrorKind::Timeout.
HttpResult http_send_stream(const HttpRequest& request, BodyStream& body);

// An ASCII letter or digit, whatever the process's locale (std::isalnum in a Latin-1 locale
// also takes bytes above 0x7f).
constexpr bool ascii_alnum(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

// The standard reason phrase of an HTTP status ("Not Found"), empty for a status it does not
// know.
const char* reason_phrase(long status);

// A text the service sent (an error body, a message) made fit for a log line and for an error
// text the page shows: control characters and invalid UTF-8 written out (a body cannot forge
// log lines), cut after 512 bytes (a megabyte of error page stays one short line).
std::string service_text(std::string_view text);

// The address without its query and fragment, for log lines and error texts (presigned
// addresses carry their signature in the query).
std::string without_query(std::string_view url);

// scheme://host[:port] of an address in lower case, empty when it cannot be read.
std::string origin_of(std::string_view url);

}  // namespace korvalen::cloud
