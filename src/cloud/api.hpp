// Requests to the cloud service's API: the conventions every request follows, the account
// requests (sign-in, me, logout, ping), the three requests on an open multipart upload, and the
// heartbeat.
//
// Conventions: every address is api_base() + a path; ids placed in a path are checked and
// percent-encoded (api_path_segment); the account token goes in `Authorization` only to the API
// host (api_request refuses any other address) and a token holding control characters is
// refused before a header is built. Failures are short texts naming the operation.
//
// Example:
//   auto me = cloud::fetch_me(token);                 // blocking; call from a worker thread
//   if (!me) show(me.error());                        // "invalid_token", "unreachable: …"
//   cloud::Heartbeat hb(settings::config_path());     // first beat at once, then every 45 s
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "cloud/http.hpp"
#include "cloud/records.hpp"
#include "core/backend_error.hpp"
#include "util/result.hpp"

namespace korvalen::cloud {

// The program's version as the service sees it (X-App-Version, diagnostics).
inline constexpr const char* kAppVersion = KORVALEN_VERSION;  // the build's version
// Sent as `device_name` with a sign-in.
inline constexpr const char* kDeviceName = "Korvalen Recorder (Linux)";

template <class T>
using TextResult = util::Result<T, std::string>;
template <class T>
using BackendResult = core::BackendResult<T>;

// Empty when `token` may go into a header; else the reason ("invalid_token: control characters").
std::string check_token(std::string_view token);

// One path segment from an id of the page or the service: refuses "", ".", "..", and ids with
// "/" or "?" or control characters; percent-encodes everything outside the unreserved set.
std::optional<std::string> api_path_segment(std::string_view id);  // none: refused

// A cloud record id that may be stored and later put into a path: api_path_segment accepts
// it and it is at most kMaxCloudIdBytes long.
inline constexpr std::size_t kMaxCloudIdBytes = 256;
bool valid_cloud_id(std::string_view id);

// RFC 3986 percent-encoding of every byte outside A-Z a-z 0-9 - . _ ~ (upper-case hex), the
// same in every locale.
std::string url_encode(std::string_view text);
// "%XX" (either case) to its byte; every other byte, "+" and a bad "%" included, as it is;
// invalid UTF-8 in the result replaced by U+FFFD.
std::string url_decode(std::string_view text);

// A request to api_base() + path, with "Bearer <token>" when a token is given. Fails when the
// token is refused.
TextResult<HttpRequest> api_request(std::string method, std::string_view path, std::chrono::milliseconds timeout,
                                    const std::optional<std::string>& token);
// Adds `Authorization` to a request, refusing addresses outside the API's origin and bad tokens.
std::string set_bearer(HttpRequest& request, std::string_view token);

// ---- Account ------------------------------------------------------------------------------

// GET /me: "unreachable: {}", "invalid_token" (401), "http {}", "parse: {}".
TextResult<CloudUser> fetch_me(const std::string& token);

// Sign-in with e-mail and password (POST /auth/token), the account check, then the token saved
// to `config`. Errors: "invalid_credentials: {}", "no token in response", "http {}",
// "unreachable: {}", "parse: {}", the errors of fetch_me, "save token: {}".
TextResult<CloudUser> login_with_password(const std::string& email, const std::string& password,
                                          const std::filesystem::path& config);
// Sign-in with a pasted token: "invalid_token: empty", fetch_me's errors, "save token: {}".
TextResult<CloudUser> login_with_token(const std::string& token, const std::filesystem::path& config);
// Stores a checked token and its id; "save token: {}" when the settings cannot be written.
TextResult<bool> store_token(const std::string& token, std::uint64_t token_id, const std::filesystem::path& config);
// Forgets the token locally first, then asks the service to revoke it (DELETE /auth/token).
// Fails only with "save token: {}" when the settings could not be written (the service is still
// asked); the service's answer never fails it.
TextResult<bool> logout(const std::filesystem::path& config);
// The stored token, trimmed (empty when signed out).
std::string stored_token(const std::filesystem::path& config);
// fetch_me with the stored token; "not_logged_in" without one.
TextResult<CloudUser> get_me(const std::filesystem::path& config);
// HEAD /me round trip in whole ms; "not_logged_in", "ping: {}".
TextResult<std::int64_t> ping(const std::filesystem::path& config);

// ---- Multipart upload requests (texts as BackendError::backend) ---------------------------

BackendResult<PartsBatch> fetch_part_urls(const std::string& token, const std::string& record_id, std::uint32_t from,
                                          std::uint32_t to);
BackendResult<bool> complete_multipart(const std::string& token, const std::string& record_id,
                                       const std::map<std::uint32_t, std::string>& etags);
BackendResult<bool> abort_multipart(const std::string& token, const std::string& record_id);

// ---- Heartbeat ----------------------------------------------------------------------------

// One heartbeat: reads `config` afresh; sends nothing when client_id is empty (returns true);
// POST /heartbeat {"client_id"} with Bearer only for a non-blank token. A failure is logged at
// DEBUG ("heartbeat: backend: heartbeat http 500") and returned.
BackendResult<bool> send_heartbeat(const std::filesystem::path& config);

// The heartbeat task: one beat at once, then one every `interval`, until stop() or destruction.
class Heartbeat {
public:
    explicit Heartbeat(std::filesystem::path config, std::chrono::milliseconds interval = std::chrono::seconds(45));
    ~Heartbeat();
    Heartbeat(const Heartbeat&) = delete;
    Heartbeat& operator=(const Heartbeat&) = delete;
    // Ends the task within the current request's time limit at most; idempotent.
    void stop();

private:
    void run();
    std::filesystem::path config_;
    std::chrono::milliseconds interval_;
    std::mutex mu_;
    std::condition_variable cv_;
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace korvalen::cloud
