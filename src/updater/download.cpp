/*
 * Downloads an update package into memory with one blocking libcurl transfer that is bounded in
 * size, time and speed. The header, body and progress callbacks share one `Transfer` on the
 * caller's stack: the head sets the status and announced size that the other two rely on. A
 * callback that ends the transfer first records why, and `download_package` turns that record into
 * the error after curl returns. The package is handed over only if its length matches whichever
 * size is known.
 */
#include "updater/download.hpp"

#include "cloud/http.hpp"
#include "util/text.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <chrono>
#include <memory>
#include <mutex>

namespace korvalen::updater {

namespace {

// Concurrent first callers wait here until the one initialisation is done, so no transfer starts
// on a half-initialised library.
void global_init() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Lives for one transfer. The pointers refer to the arguments of `download_package`, which stay
// valid because the transfer runs inside that call.
struct Transfer {
    const DownloadLimits* limits = nullptr;
    const std::function<void(const DownloadProgress&)>* on_progress = nullptr;
    std::string body;
    long status = 0;
    std::string reason;
    std::optional<std::uint64_t> total;     // announced by the answer (Content-Length)
    std::optional<std::uint64_t> expected;  // given by the release manifest
    bool too_large = false;
    bool past_expected = false;                    // the body ran past the manifest's size
    std::optional<std::uint64_t> announced_other;  // an announced length the manifest contradicts
    // The rate window under way: when it began and how much of the body had arrived then.
    std::chrono::steady_clock::time_point window_start = std::chrono::steady_clock::now();
    std::uint64_t window_bytes = 0;
    std::optional<std::uint64_t> too_slow;  // the rate (bytes/s) of the window that ended it
    std::uint64_t required_rate = 0;
};

// Only `s` is lowered, so `prefix` must be given in lower case.
bool starts_with_nocase(std::string_view s, std::string_view prefix) {
    if (s.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(s[i])) != prefix[i]) return false;
    }
    return true;
}

// curl calls this once per header line, and the line is not null-terminated. Returning anything
// other than the full byte count makes curl abort the transfer.
size_t on_header(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    std::string_view line(data, size * count);
    if (line.starts_with("HTTP/")) {
        // A new status line (also after a 100 Continue): "HTTP/1.1 404 Not Found".
        t->total.reset();
        // What an interim answer set must not carry over into the final one: a stale length would
        // be taken for the package's size.
        t->reason.clear();
        std::string_view rest = util::trim(line);
        auto sp1 = rest.find(' ');
        if (sp1 != std::string_view::npos) {
            rest = rest.substr(sp1 + 1);
            auto sp2 = rest.find(' ');
            // For "HTTP/1.1 404 Not Found", `rest` is now "404 Not Found", the code "404" and the
            // reason "Not Found". An HTTP/2 line has no reason; `sp2` is then npos and the code
            // takes all that is left.
            std::string_view code = rest.substr(0, sp2);
            std::from_chars(code.data(), code.data() + code.size(), t->status);
            if (sp2 != std::string_view::npos) t->reason = std::string(util::trim(rest.substr(sp2 + 1)));
        }
        return size * count;
    }
    if (starts_with_nocase(line, "content-length:")) {
        std::string_view value = util::trim(line.substr(15));
        std::uint64_t n = 0;
        auto [p, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
        // The whole value must be digits: "12abc" stops the parse before the end and counts as no
        // announced length.
        if (!value.empty() && ec == std::errc{} && p == value.data() + value.size()) {
            t->total = n;
            // Sizes are checked for 2xx answers only, so a long error page still ends in an HTTP
            // status error rather than a size error.
            if (t->status >= 200 && t->status <= 299 && n > t->limits->max_bytes) {
                t->too_large = true;
                return 0;  // stops the transfer before the body
            }
            if (t->status >= 200 && t->status <= 299 && t->expected && n != *t->expected) {
                t->announced_other = n;
                return 0;
            }
        }
    }
    return size * count;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    std::size_t n = size * count;
    if (t->status < 200 || t->status > 299) return n;  // an error page: read and dropped
    // Checked before the chunk is appended, so the body never grows past the limit. As an expected
    // size above `max_bytes` is refused up front, the check below matters only when no size was
    // given.
    if (t->expected && t->body.size() + n > *t->expected) {
        t->past_expected = true;
        return 0;
    }
    if (t->body.size() + n > t->limits->max_bytes) {
        t->too_large = true;
        return 0;
    }
    t->body.append(data, n);
    // An empty function means nobody wants progress. Otherwise it runs on the downloading thread,
    // and time spent in it holds up the transfer.
    if (*t->on_progress) (*t->on_progress)(DownloadProgress{t->body.size(), t->total});
    return n;
}

// Called by the transfer while it runs, also while nothing arrives: ends a download whose last
// window brought less than the minimum rate for the package's size (announced, from the
// manifest, or assumed).
int on_transfer_info(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto* t = static_cast<Transfer*>(user);
    const auto now = std::chrono::steady_clock::now();
    if (t->status < 200 || t->status > 299) {
        // Windows count from the answer's head on; before it the connect and stall limits apply.
        t->window_start = now;
        t->window_bytes = t->body.size();
        return 0;
    }
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(now - t->window_start);
    // A window is judged only once it is at least `rate_window` long; the second test also keeps a
    // zero-length window from dividing by zero below.
    if (took < t->limits->rate_window || took.count() <= 0) return 0;
    const std::uint64_t got = t->body.size() - t->window_bytes;
    // 3,000,000 bytes in 10,000 ms give 300,000 bytes/s. Only this window's bytes count, so a fast
    // beginning cannot hide a later crawl.
    const std::uint64_t rate = got * 1000 / static_cast<std::uint64_t>(took.count());
    const std::uint64_t need = minimum_rate(*t->limits, t->total ? t->total : t->expected, t->body.size());
    if (rate < need) {
        t->too_slow = rate;
        t->required_rate = need;
        return 1;  // ends the transfer
    }
    t->window_start = now;
    t->window_bytes = t->body.size();
    return 0;
}

struct CurlDeleter {
    void operator()(CURL* c) const { curl_easy_cleanup(c); }
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

UpdateError too_large(const DownloadLimits& limits) {
    return UpdateError{ErrorCode::TooLarge,
                       "update package is larger than " + std::to_string(limits.max_bytes) + " bytes"};
}

}  // namespace

// The rate at which the whole package would take exactly `slowest_download`: 120,000,000 bytes
// over 600,000 ms need 200,000 bytes/s. The floor takes over for small packages, and alone applies
// when `slowest_download` is zero. Without a known size the assumed one grows with what has
// arrived, so the demand rises once `received` passes it.
std::uint64_t minimum_rate(const DownloadLimits& limits, std::optional<std::uint64_t> total, std::uint64_t received) {
    const std::uint64_t size = total ? *total : std::max(limits.unannounced_size, received);
    std::uint64_t scaled = 0;
    if (limits.slowest_download.count() > 0)
        scaled = size * 1000 / static_cast<std::uint64_t>(limits.slowest_download.count());
    return std::max(limits.min_rate_floor, scaled);
}

// Blocks until the transfer ends. The address and the expected size are checked before any
// connection is made.
UpdateResult<std::string> download_package(const std::string& url, const DownloadLimits& limits,
                                           std::optional<std::uint64_t> expected_size,
                                           const std::function<void(const DownloadProgress&)>& on_progress) {
    if (auto why = cloud::check_url(url); !why.empty()) {
        return UpdateError{ErrorCode::Manifest, "update package address refused: " + why};
    }
    if (expected_size && *expected_size > limits.max_bytes) {
        return too_large(limits);
    }
    global_init();
    std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
    if (!curl) return UpdateError{ErrorCode::Network, "update download: cannot start a transfer"};
    Transfer t;
    t.limits = &limits;
    t.on_progress = &on_progress;
    t.expected = expected_size;

    // curl keeps only a pointer to this list, so it has to stay alive until the transfer is over.
    std::unique_ptr<curl_slist, CurlDeleter> headers;
    curl_slist* list = curl_slist_append(nullptr, "Accept: application/octet-stream");
    headers.reset(list);
    CURL* c = curl.get();
    std::string agent = std::string("korvalen-updater/") + KORVALEN_VERSION;
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    // Redirects are not followed, so the address checked above is the one asked; a 3xx answer ends
    // as an HTTP status error below.
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
    // Keeps curl from using signals for its time-outs, which would not work well in a program with
    // several threads.
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(c, CURLOPT_USERAGENT, agent.c_str());
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limits.connect_timeout.count()));
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(limits.total_timeout.count()));
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
    // curl takes whole seconds and reads 0 as no limit, hence the minimum of 1: 2,500 ms become 2
    // s, 500 ms become 1 s. Together with the limit above, this ends a transfer that stays below 1
    // byte/s for that long.
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME,
                     std::max<long>(1, static_cast<long>(limits.stall_timeout.count() / 1000)));
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, on_transfer_info);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);
    // curl calls the progress callback only when this is 0; without it the minimum rate would not
    // be enforced.
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    t.window_start = std::chrono::steady_clock::now();

    CURLcode rc = curl_easy_perform(c);
    // The recorded causes are looked at before `rc`, because for a transfer ended by a callback
    // curl reports only a general write or abort error.
    if (t.too_large) {
        return too_large(limits);
    }
    if (t.announced_other) {
        return UpdateError{ErrorCode::Network, "update download refused: the server announces " +
                                                   std::to_string(*t.announced_other) +
                                                   " bytes, the release manifest " + std::to_string(*t.expected)};
    }
    if (t.past_expected) {
        return UpdateError{ErrorCode::TooLarge, "update package is longer than the " + std::to_string(*t.expected) +
                                                    " bytes the release manifest gives"};
    }
    if (t.too_slow) {
        return UpdateError{ErrorCode::Network, "update download too slow: " + std::to_string(*t.too_slow) +
                                                   " bytes/s over " + std::to_string(limits.rate_window.count()) +
                                                   " ms, at least " + std::to_string(t.required_rate) +
                                                   " bytes/s needed"};
    }
    if (rc != CURLE_OK) {
        if (rc == CURLE_OPERATION_TIMEDOUT) return UpdateError{ErrorCode::Network, "update download timed out"};
        return UpdateError{ErrorCode::Network, std::string("update download failed: ") + curl_easy_strerror(rc)};
    }
    // An HTTP error status is a completed transfer to curl, so `rc` is CURLE_OK here even for a
    // 404.
    if (t.status < 200 || t.status > 299) {
        // The server's own reason phrase is outside text: escaped and cut like every service
        // text, since it reaches the log and the page.
        std::string reason =
            t.reason.empty() ? std::string(cloud::reason_phrase(t.status)) : cloud::service_text(t.reason);
        std::string text = "update download failed: HTTP " + std::to_string(t.status);
        if (!reason.empty()) text += " " + reason;
        return UpdateError{ErrorCode::HttpStatus, text};
    }
    // When both sizes are known they agree, since `on_header` stops on a mismatch. The manifest's
    // size catches a short body that came without a Content-Length; with neither size, the length
    // goes unchecked.
    if (const auto whole = t.total ? t.total : t.expected; whole && *whole != t.body.size()) {
        return UpdateError{ErrorCode::Network, "update download incomplete: " + std::to_string(t.body.size()) + " of " +
                                                   std::to_string(*whole) + " bytes"};
    }
    // A member of a local is not moved implicitly, so without the move the whole package would be
    // copied.
    return std::move(t.body);
}

}  // namespace korvalen::updater
