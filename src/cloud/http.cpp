/*
 * Sends HTTP requests through libcurl and turns each outcome into an HttpResult. http_send blocks
 * in one call with the whole body in memory; http_send_stream pulls its body from the caller and
 * runs its own loop, so that a stop request or a stall can end it early. Both go through prepare,
 * which checks the address and sets the options, and finish, which maps the curl code to an error
 * or hands over the response gathered by the callbacks in Transfer. Plain http is accepted only
 * for loopback hosts, and redirects are reported, not followed.
 */
#include "cloud/http.hpp"

#include "util/log.hpp"
#include "util/log_text.hpp"
#include "util/text.hpp"

#include <curl/curl.h>

#include <arpa/inet.h>
#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <memory>
#include <mutex>

namespace korvalen::cloud {

namespace {

constexpr log::ModuleLogger<"korvalen::cloud"> lg;

// curl_global_init has to run before other curl calls, so check_url, prepare and origin_of call
// this first. The once flag lets several threads arrive together and makes later calls cheap.
void global_init() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct CurlDeleter {
    void operator()(CURL* c) const { curl_easy_cleanup(c); }
    void operator()(CURLU* u) const { curl_url_cleanup(u); }
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// Judges the text only and looks up no name: "localhost", the IPv6 loopback and any IPv4 address
// whose first byte is 127 pass, while another name that resolves to loopback does not. curl gives
// IPv6 hosts in brackets, which inet_pton would refuse, so they are removed first.
bool is_loopback_host(std::string host) {
    host = util::ascii_lower(host);
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    if (host == "localhost") return true;
    in_addr v4{};
    if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
    in6_addr v6{};
    if (inet_pton(AF_INET6, host.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
    return false;
}

// An unset and an empty variable both mean the fallback, and a value that check_url refuses is
// logged and replaced by it. Trailing slashes are removed so that a path starting with "/" can be
// appended: a base ending in "/v1//" comes out ending in "/v1".
std::string base_from_env(const char* var, const char* fallback) {
    const char* value = std::getenv(var);
    std::string base = value && *value ? value : fallback;
    if (value && *value) {
        if (auto why = check_url(base); !why.empty()) {
            lg()->warn("cloud: ignoring {}: {}", var, why);
            base = fallback;
        }
    }
    while (!base.empty() && base.back() == '/') base.pop_back();
    return base;
}

struct Transfer {
    HttpResponse response;
    std::size_t max_body = 0;
    bool too_large = false;
    bool headers_done = false;
};

size_t on_body(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    std::size_t n = size * count;
    // A chunk that would pass the limit is refused whole: with a limit of 10 and 8 bytes stored, 3
    // more end the transfer, while 2 are accepted. The count is of decoded bytes, so a small
    // compressed answer cannot grow past it. finish reads too_large to tell this from other write
    // errors.
    if (t->response.body.size() + n > t->max_body) {
        t->too_large = true;
        return 0;  // makes curl stop with a write error
    }
    t->response.body.append(data, n);
    return n;
}

// curl calls this once per header line. Names are stored in lower case, which HttpResponse::header
// relies on, and repeated names are kept in order of arrival.
size_t on_header(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    std::string_view line(data, size * count);
    if (line.starts_with("HTTP/")) {
        // A new status line (e.g. after "100 Continue"): the headers of the final answer follow.
        t->response.headers.clear();
        t->headers_done = false;
    } else if (line == "\r\n" || line == "\n") {
        t->headers_done = true;
        t->response.headers_at = std::chrono::system_clock::now();
    } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
        std::string value(line.substr(colon + 1));
        while (!value.empty() && (value.back() == '\r' || value.back() == '\n' || value.back() == ' '))
            value.pop_back();
        value.erase(0, value.find_first_not_of(' '));
        t->response.headers.emplace_back(util::ascii_lower(std::string(line.substr(0, colon))), value);
    }
    return size * count;
}

HttpErrorKind kind_of(CURLcode code) {
    switch (code) {
        case CURLE_OPERATION_TIMEDOUT:
            return HttpErrorKind::Timeout;
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_RESOLVE_PROXY:
        case CURLE_COULDNT_CONNECT:
            return HttpErrorKind::Connect;
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CACERT_BADFILE:
            return HttpErrorKind::Tls;
        case CURLE_FILESIZE_EXCEEDED:
            return HttpErrorKind::TooLarge;
        case CURLE_URL_MALFORMAT:
        case CURLE_UNSUPPORTED_PROTOCOL:
            return HttpErrorKind::BadUrl;
        default:
            return HttpErrorKind::Transfer;
    }
}

}  // namespace

// lower_name must already be in lower case, since the comparison is exact. The first of several
// equal names is returned; the pointer is valid only as long as headers is unchanged.
const std::string* HttpResponse::header(std::string_view lower_name) const {
    for (const auto& [name, value] : headers)
        if (name == lower_name) return &value;
    return nullptr;
}

std::string check_url(std::string_view url) {
    global_init();
    std::unique_ptr<CURLU, CurlDeleter> u(curl_url());
    if (!u) return "out of memory";
    std::string text(url);
    if (curl_url_set(u.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) return "not a valid address";
    char* scheme = nullptr;
    char* host = nullptr;
    std::string s, h;
    if (curl_url_get(u.get(), CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK) s = util::ascii_lower(scheme);
    if (curl_url_get(u.get(), CURLUPART_HOST, &host, 0) == CURLUE_OK) h = host;
    curl_free(scheme);
    curl_free(host);
    if (h.empty()) return "address without host";
    if (s == "https") return {};
    if (s == "http") return is_loopback_host(h) ? std::string() : "plain http is allowed only for loopback hosts";
    return "unsupported scheme " + s;
}

std::string api_base() { return base_from_env("KORVALEN_API_BASE", kDefaultApiBase); }
std::string web_base() { return base_from_env("KORVALEN_WEB_BASE", kDefaultWebBase); }

namespace {

// curl keeps raw pointers to headers, t and error_buffer, so this object must not move or die
// before the transfer ends.
struct Prepared {
    std::unique_ptr<CURL, CurlDeleter> curl;
    std::unique_ptr<curl_slist, CurlDeleter> headers;
    Transfer t;
    char error_buffer[CURL_ERROR_SIZE] = {};
};

// Sets up one easy handle for `request`; an error text when that is not possible.
std::string prepare(const HttpRequest& request, Prepared& p, HttpErrorKind& kind) {
    global_init();
    if (auto why = check_url(request.url); !why.empty()) {
        kind = HttpErrorKind::BadUrl;
        return why;
    }
    p.curl.reset(curl_easy_init());
    kind = HttpErrorKind::Transfer;
    if (!p.curl) return "could not create an HTTP client";
    p.t.max_body = request.max_body_bytes;
    for (const auto& [name, value] : request.headers) {
        // A header value with a line break would let a caller's text add headers of its own.
        if (name.find_first_of("\r\n:") != std::string::npos || value.find_first_of("\r\n") != std::string::npos)
            return "invalid header value for " + name;
        auto line = name + ": " + value;
        // curl_slist_append returns the head of the list, which is the same node as before once
        // the list is not empty. The old owner therefore lets go before reset; a plain reset would
        // free the list that next points to. On failure the old list is still owned and gets
        // freed.
        curl_slist* next = curl_slist_append(p.headers.get(), line.c_str());
        if (!next) return "out of memory";
        (void)p.headers.release();
        p.headers.reset(next);
    }
    CURL* c = p.curl.get();
    curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    // A target followed by curl itself would skip check_url, so finish only reports it as
    // redirect_url.
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
    // Without this curl may use signals for name lookup timeouts, which is unsafe in a program
    // with several threads.
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<long long>(0, request.timeout.count())));
    // Unlike the total limit above, where 0 means no limit, a connect limit of 0 would mean curl's
    // default of 300 seconds, so the smallest value passed is 1 ms.
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(std::max<long long>(1, request.connect_timeout.count())));
    curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(request.max_body_bytes));
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, p.error_buffer);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &p.t);
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &p.t);
    curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "");  // whatever curl can decode
    curl_easy_setopt(c, CURLOPT_USERAGENT, "Korvalen/" KORVALEN_VERSION);
    if (p.headers) curl_easy_setopt(c, CURLOPT_HTTPHEADER, p.headers.get());
    if (request.method == "GET") {
        curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
    } else if (request.method == "HEAD") {
        curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
    } else {
        curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }
    return {};
}

HttpResult finish(const HttpRequest& request, Prepared& p, CURLcode code, const std::string& stopped) {
    HttpResult result;
    CURL* c = p.curl.get();
    if (code != CURLE_OK) {
        // The order of the tests matters: a stop or an exceeded limit can reach this point as a
        // general abort or write error, so the recorded reasons are looked at before the code.
        if (!stopped.empty()) {
            result.error = {HttpErrorKind::Stopped, stopped};
        } else if (p.t.too_large || code == CURLE_FILESIZE_EXCEEDED) {
            result.error = {HttpErrorKind::TooLarge,
                            "answer larger than " + std::to_string(request.max_body_bytes) + " bytes"};
        } else if (code == CURLE_OPERATION_TIMEDOUT) {
            result.error = {HttpErrorKind::Timeout,
                            "timed out after " + std::to_string(request.timeout.count()) + " ms"};
        } else {
            std::string text = p.error_buffer[0] ? p.error_buffer : curl_easy_strerror(code);
            // Never hand on the query of an address (presigned signatures live there).
            if (auto pos = text.find(request.url); pos != std::string::npos)
                text.replace(pos, request.url.size(), without_query(request.url));
            result.error = {kind_of(code), text};
        }
        result.error.after_headers = p.t.headers_done;
        if (p.t.headers_done) curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &result.error.status);
        return result;
    }
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &p.t.response.status);
    if (!p.t.headers_done) p.t.response.headers_at = std::chrono::system_clock::now();
    char* location = nullptr;
    // curl fills this with the absolute target only because following is off. The text belongs to
    // the handle, so it is copied.
    if (curl_easy_getinfo(c, CURLINFO_REDIRECT_URL, &location) == CURLE_OK && location)
        p.t.response.redirect_url = location;
    result.response = std::move(p.t.response);
    return result;
}

struct StreamState {
    BodyStream* body;
    std::string stopped;
};

size_t on_read(char* buf, size_t size, size_t count, void* user) {
    auto* st = static_cast<StreamState*>(user);
    auto n = st->body->read(buf, size * count);
    if (!n) {
        // Must not be left empty, because finish recognises a stop by a non-empty text.
        st->stopped = st->body->stop_reason.empty() ? "stopped" : st->body->stop_reason;
        return CURL_READFUNC_ABORT;
    }
    return *n;
}

}  // namespace

HttpResult http_send(const HttpRequest& request) {
    Prepared p;
    HttpErrorKind kind{};
    if (auto why = prepare(request, p, kind); !why.empty()) {
        HttpResult result;
        result.error = {kind, why};
        return result;
    }
    static const std::string empty;
    const std::string* body = request.body ? &*request.body : nullptr;
    // A POST, PUT or PATCH without a body still says so (Content-Length: 0).
    if (!body && (request.method == "POST" || request.method == "PUT" || request.method == "PATCH")) body = &empty;
    if (body) {
        // The size is set explicitly, so a body may hold zero bytes. curl does not copy POSTFIELDS
        // data: body points into request or at the static empty string, and both outlive the call
        // below.
        curl_easy_setopt(p.curl.get(), CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
        curl_easy_setopt(p.curl.get(), CURLOPT_POSTFIELDS, body->data());
    }
    CURLcode code = curl_easy_perform(p.curl.get());
    return finish(request, p, code, {});
}

HttpResult http_send_stream(const HttpRequest& request, BodyStream& body) {
    Prepared p;
    HttpErrorKind kind{};
    HttpRequest req = request;
    req.headers.emplace_back("Expect", "");  // no 100-continue round trip before each part
    if (auto why = prepare(req, p, kind); !why.empty()) {
        HttpResult result;
        result.error = {kind, why};
        return result;
    }
    StreamState st{&body, {}};
    CURL* c = p.curl.get();
    curl_easy_setopt(c, CURLOPT_UPLOAD, 1L);
    // UPLOAD alone would send PUT; this puts back the method that was asked for.
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    curl_easy_setopt(c, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(body.length));
    curl_easy_setopt(c, CURLOPT_READFUNCTION, on_read);
    curl_easy_setopt(c, CURLOPT_READDATA, &st);
    curl_easy_setopt(c, CURLOPT_UPLOAD_BUFFERSIZE, 262144L);

    // One multi handle per exchange so that the wait can be cut short every 100 ms.
    CURLM* multi = curl_multi_init();
    if (!multi) {
        HttpResult result;
        result.error = {HttpErrorKind::Transfer, "could not create an HTTP client"};
        return result;
    }
    curl_multi_add_handle(multi, c);
    CURLcode code = CURLE_OK;
    // The stall watch: the byte counts in both directions and when they last moved.
    using Steady = std::chrono::steady_clock;
    curl_off_t moved_up = 0, moved_down = 0;
    auto last_move = Steady::now();
    bool stalled = false;
    // Each round moves data, then checks for a stall, for the end and for a stop, and only then
    // waits. Completion is tested before should_stop, so a transfer that is already done is not
    // turned into a stopped one.
    for (;;) {
        int running = 0;
        CURLMcode mc = curl_multi_perform(multi, &running);
        if (mc != CURLM_OK) {
            code = CURLE_SEND_ERROR;
            break;
        }
        if (request.stall_timeout.count() > 0 && running != 0) {
            curl_off_t up = 0, down = 0;
            curl_easy_getinfo(c, CURLINFO_SIZE_UPLOAD_T, &up);
            curl_easy_getinfo(c, CURLINFO_SIZE_DOWNLOAD_T, &down);
            const auto now = Steady::now();
            // Movement in either direction restarts the clock. With a limit of 5000 ms and the
            // last byte at 10 s, the first round at or after 15 s ends the transfer.
            if (up != moved_up || down != moved_down) {
                moved_up = up;
                moved_down = down;
                last_move = now;
            } else if (now - last_move >= request.stall_timeout) {
                stalled = true;
                code = CURLE_OPERATION_TIMEDOUT;
                break;
            }
        }
        if (running == 0) {
            int left = 0;
            // Stands unless a DONE message brings the real result, so an end without one counts as
            // failed.
            code = CURLE_RECV_ERROR;
            while (CURLMsg* msg = curl_multi_info_read(multi, &left))
                if (msg->msg == CURLMSG_DONE) code = msg->data.result;
            break;
        }
        if (!st.stopped.empty()) {
            code = CURLE_ABORTED_BY_CALLBACK;
            break;
        }
        if (body.should_stop) {
            if (auto why = body.should_stop(); !why.empty()) {
                st.stopped = why;
                code = CURLE_ABORTED_BY_CALLBACK;
                break;
            }
        }
        curl_multi_poll(multi, nullptr, 0, 100, nullptr);
    }
    if (code == CURLE_OK) st.stopped.clear();
    auto result = finish(request, p, code, st.stopped);
    // finish already set the kind to Timeout, but its text names the total limit, not the stall
    // limit.
    if (stalled) result.error.message = "no progress for " + std::to_string(request.stall_timeout.count()) + " ms";
    // The easy handle leaves the multi handle before either is cleaned up; p frees the easy handle
    // on return.
    curl_multi_remove_handle(multi, c);
    curl_multi_cleanup(multi);
    return result;
}

std::string service_text(std::string_view text) { return util::log_safe(text, 512); }

// HTTP/2 and later send no reason text, so it is taken from the number. An unlisted status gives
// an empty string, not null.
const char* reason_phrase(long status) {
    switch (status) {
        case 200:
            return "OK";
        case 201:
            return "Created";
        case 204:
            return "No Content";
        case 300:
            return "Multiple Choices";
        case 301:
            return "Moved Permanently";
        case 302:
            return "Found";
        case 304:
            return "Not Modified";
        case 307:
            return "Temporary Redirect";
        case 308:
            return "Permanent Redirect";
        case 400:
            return "Bad Request";
        case 401:
            return "Unauthorized";
        case 403:
            return "Forbidden";
        case 404:
            return "Not Found";
        case 405:
            return "Method Not Allowed";
        case 408:
            return "Request Timeout";
        case 409:
            return "Conflict";
        case 410:
            return "Gone";
        case 413:
            return "Payload Too Large";
        case 415:
            return "Unsupported Media Type";
        case 422:
            return "Unprocessable Entity";
        case 429:
            return "Too Many Requests";
        case 500:
            return "Internal Server Error";
        case 501:
            return "Not Implemented";
        case 502:
            return "Bad Gateway";
        case 503:
            return "Service Unavailable";
        case 504:
            return "Gateway Timeout";
        default:
            return "";
    }
}

// Cuts at "?" or "#", whichever comes first; without either, cut is npos and the text is kept
// whole.
std::string without_query(std::string_view url) {
    auto cut = url.find_first_of("?#");
    return std::string(url.substr(0, cut));
}

// Gives scheme, host and port in one comparable form with letter case removed. An address that
// cannot be parsed gives an empty string, so two such addresses compare equal.
std::string origin_of(std::string_view url) {
    global_init();
    std::unique_ptr<CURLU, CurlDeleter> u(curl_url());
    if (!u) return {};
    std::string text(url);
    if (curl_url_set(u.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) return {};
    char* scheme = nullptr;
    char* host = nullptr;
    char* port = nullptr;
    curl_url_get(u.get(), CURLUPART_SCHEME, &scheme, 0);
    curl_url_get(u.get(), CURLUPART_HOST, &host, 0);
    // CURLU_DEFAULT_PORT fills in the scheme's port when none is written, so an https address with
    // and without 443 gives the same origin.
    curl_url_get(u.get(), CURLUPART_PORT, &port, CURLU_DEFAULT_PORT);
    std::string out = (scheme && host)
                          ? util::ascii_lower(scheme) + "://" + util::ascii_lower(host) + ":" + (port ? port : "")
                          : std::string();
    curl_free(scheme);
    curl_free(host);
    curl_free(port);
    return out;
}

}  // namespace korvalen::cloud
