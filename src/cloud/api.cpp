/*
 * Builds, sends and interprets the blocking HTTP calls to the service. A request starts in
 * api_request, which joins the path to the base address and lets set_bearer add the token;
 * json_request adds a JSON body on top. http_send then returns a transport error or a response,
 * and callers turn either one into a short text or a BackendError. Sign-in works in a fixed order:
 * obtain a token, prove it with fetch_me, and only then write it to the settings file. That file
 * is the state shared by sign-in, logout, ping and the heartbeat thread, each of which loads or
 * updates it anew.
 */
#include "cloud/api.hpp"

#include "settings/settings.hpp"
#include "util/log.hpp"
#include "util/text.hpp"
#include "util/thread.hpp"

#include <pthread.h>
#include <nlohmann/json.hpp>

#include <algorithm>

namespace korvalen::cloud {

namespace {

using J = nlohmann::json;  // std::map members: keys written in ascending byte order

constexpr log::ModuleLogger<"korvalen::cloud"> lg;

core::BackendError err(std::string text) { return core::BackendError::backend(std::move(text)); }

// The replace handler matters because a plain dump() throws on a string that is not valid UTF-8.
// Here such bytes become U+FFFD and the request can still be sent.
std::string body_json(const J& j) { return j.dump(-1, ' ', false, J::error_handler_t::replace); }

// Relies on api_request for the address and token rules, so a refused token comes back as the
// error before any body is built.
TextResult<HttpRequest> json_request(std::string method, std::string_view path, std::chrono::milliseconds timeout,
                                     const std::optional<std::string>& token, const J& body) {
    auto req = api_request(std::move(method), path, timeout, token);
    if (!req) return req;
    req->headers.emplace_back("Content-Type", "application/json");
    req->body = body_json(body);
    return req;
}

// Accepts the id only as a non-negative whole number: 7 gives 7, while -1, 7.0, "7" or a missing
// key gives none. The second test covers a non-negative value that is held as a signed integer.
std::optional<std::uint64_t> token_id_of(const J& reply) {
    auto it = reply.find("token_id");
    if (it != reply.end() && it->is_number_unsigned()) return it->get<std::uint64_t>();
    if (it != reply.end() && it->is_number_integer() && it->get<std::int64_t>() >= 0)
        return static_cast<std::uint64_t>(it->get<std::int64_t>());
    return std::nullopt;
}

}  // namespace

// Line breaks are the critical case, since a CR or LF inside the token would end the Authorization
// header and begin another one. Bytes from 0x80 up pass, and so does an empty token; callers that
// need a non-empty one test for that themselves.
std::string check_token(std::string_view token) {
    for (unsigned char c : token)
        if (c < 0x20 || c == 0x7f) return "invalid_token: control characters";
    return {};
}

std::optional<std::string> api_path_segment(std::string_view id) {
    // Dots are left alone by url_encode, so "." and ".." would reach the URL intact and could be
    // resolved as path steps, changing which endpoint is addressed.
    if (id.empty() || id == "." || id == "..") return std::nullopt;
    for (unsigned char c : id)
        if (c == '/' || c == '?' || c == '#' || c == '\\' || c < 0x20 || c == 0x7f) return std::nullopt;
    return url_encode(id);
}

bool valid_cloud_id(std::string_view id) { return id.size() <= kMaxCloudIdBytes && api_path_segment(id).has_value(); }

// Works byte by byte, so a multi-byte UTF-8 character yields several escapes: "ä" is C3 A4 and
// becomes "%C3%A4". The loop variable must stay unsigned, because a negative char would give a
// negative index into the hex table.
std::string url_encode(std::string_view text) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) {
        if (ascii_alnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

std::string url_decode(std::string_view text) {
    auto val = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Both digits must lie inside the text, so in "%4" the percent sign is copied as it is.
        // For "%41" the values 4 and 1 give 4 * 16 + 1 = 65, which is "A", and the index skips the
        // two digits.
        if (text[i] == '%' && i + 2 < text.size() && val(text[i + 1]) >= 0 && val(text[i + 2]) >= 0) {
            out += static_cast<char>(val(text[i + 1]) * 16 + val(text[i + 2]));
            i += 2;
        } else {
            out += text[i];
        }
    }
    // Replace invalid UTF-8 by U+FFFD.
    J j = out;
    // The JSON round trip does the UTF-8 repair: dump replaces the invalid bytes, and parse
    // removes the quotes and escapes that dump added. "%FF" therefore ends up as U+FFFD, while
    // valid text returns unchanged.
    std::string dumped = j.dump(-1, ' ', false, J::error_handler_t::replace);
    return J::parse(dumped).get<std::string>();
}

// Returns an empty string on success and the reason otherwise; on refusal the request keeps its
// headers as they were.
std::string set_bearer(HttpRequest& request, std::string_view token) {
    if (auto why = check_token(token); !why.empty()) return why;
    // An empty origin is refused on its own, because two addresses that both fail to yield an
    // origin would otherwise compare as equal.
    if (origin_of(request.url).empty() || origin_of(request.url) != origin_of(api_base()))
        return "the account token goes only to the service's API";
    request.headers.emplace_back("Authorization", "Bearer " + std::string(token));
    return {};
}

TextResult<HttpRequest> api_request(std::string method, std::string_view path, std::chrono::milliseconds timeout,
                                    const std::optional<std::string>& token) {
    HttpRequest req;
    req.method = std::move(method);
    req.url = api_base() + std::string(path);
    req.timeout = timeout;
    // With no token the request goes out without an Authorization header, which is how the sign-in
    // calls use it. A token that is present but refused fails the whole request instead of being
    // dropped.
    if (token)
        if (auto why = set_bearer(req, *token); !why.empty()) return why;
    return req;
}

// ---- Account ------------------------------------------------------------------------------

TextResult<CloudUser> fetch_me(const std::string& token) {
    auto req = api_request("GET", "/me", std::chrono::seconds(15), token);
    if (!req) return req.error();
    auto r = http_send(*req);
    if (!r.ok()) return "unreachable: " + r.error.message;
    // Tested before the general status check so that a rejected token has its own fixed text,
    // distinct from "http 500" and the like.
    if (r.response->status == 401) return std::string("invalid_token");
    if (!r.response->success()) return "http " + std::to_string(r.response->status);
    // With exceptions turned off, bad JSON comes back as a discarded value that has to be tested
    // before use.
    J j = J::parse(r.response->body, nullptr, false);
    if (j.is_discarded()) {
        try {
            // Parsed again only for the parser's own description of the fault.
            const J again = J::parse(r.response->body);
            return "parse: " + again.dump();
        } catch (const std::exception& e) {
            return "parse: " + std::string(e.what());
        }
        return std::string("parse: invalid JSON");
    }
    return cloud_user_from_json_text(r.response->body);
}

// Writes the token and its id in one update so the two stay paired. An id of 0 stands for a token
// whose id is not known.
TextResult<bool> store_token(const std::string& token, std::uint64_t token_id, const std::filesystem::path& config) {
    auto saved = settings::update_config(
        [&](settings::AppConfig& c) {
            c.recorder.auth_token = token;
            c.recorder.auth_token_id = token_id;
        },
        config);
    if (!saved.ok()) return "save token: " + saved.error().message;
    return true;
}

TextResult<CloudUser> login_with_password(const std::string& email, const std::string& password,
                                          const std::filesystem::path& config) {
    J body = {{"device_name", kDeviceName}, {"email", email}, {"password", password}};
    auto req = json_request("POST", "/auth/token", std::chrono::seconds(15), std::nullopt, body);
    if (!req) return req.error();
    auto r = http_send(*req);
    if (!r.ok()) return "unreachable: " + r.error.message;
    long status = r.response->status;
    // A 422 is the service's answer to wrong credentials. Its own message is passed on when the
    // body is a JSON object with a string "message"; otherwise a fixed text takes its place.
    if (status == 422) {
        J j = J::parse(r.response->body, nullptr, false);
        if (!j.is_discarded() && j.is_object() && j.contains("message") && j["message"].is_string())
            return "invalid_credentials: " + service_text(j["message"].get<std::string>());
        return std::string("invalid_credentials: Invalid credentials");
    }
    if (!r.response->success()) return "http " + std::to_string(status);
    J j = J::parse(r.response->body, nullptr, false);
    if (j.is_discarded()) return std::string("parse: reply is not JSON");
    if (!j.is_object() || !j.contains("token") || !j["token"].is_string()) return std::string("no token in response");
    std::string token = j["token"].get<std::string>();
    // The token comes from the network and will be placed in a header and in the settings, so it
    // passes the same check as a pasted one.
    if (auto why = check_token(token); !why.empty()) return why;
    // The account lookup comes before the save, so a token the service does not accept leaves the
    // stored settings as they were.
    auto me = fetch_me(token);
    if (!me) return me.error();
    if (auto saved = store_token(token, token_id_of(j).value_or(0), config); !saved) return saved.error();
    return *me;
}

TextResult<CloudUser> login_with_token(const std::string& token, const std::filesystem::path& config) {
    // Pasted text often carries a trailing line break, which check_token would refuse as a control
    // character, so trimming has to come first.
    std::string t = util::trimmed(token);
    if (t.empty()) return std::string("invalid_token: empty");
    if (auto why = check_token(t); !why.empty()) return why;
    auto me = fetch_me(t);
    if (!me) return me.error();
    // A pasted token arrives without a token_id, hence the 0, which also replaces the id of a
    // token stored earlier.
    if (auto saved = store_token(t, 0, config); !saved) return saved.error();
    return *me;
}

TextResult<bool> logout(const std::filesystem::path& config) {
    std::string kept;
    auto saved = settings::update_config(
        [&](settings::AppConfig& c) {
            // Copied before the clear because the DELETE below still has to present the old token.
            kept = c.recorder.auth_token;
            c.recorder.auth_token.clear();
            c.recorder.auth_token_id = 0;
        },
        config);
    std::string t = util::trimmed(kept);
    if (!t.empty()) {
        // A stored token that api_request refuses yields no request, so the revocation is skipped
        // and the local sign-out still counts.
        if (auto req = api_request("DELETE", "/auth/token", std::chrono::seconds(10), t)) (void)http_send(*req);
    }
    if (!saved.ok()) return "save token: " + saved.error().message;
    return true;
}

std::string stored_token(const std::filesystem::path& config) {
    return util::trimmed(settings::load_config(config).recorder.auth_token);
}

TextResult<CloudUser> get_me(const std::filesystem::path& config) {
    auto token = stored_token(config);
    if (token.empty()) return std::string("not_logged_in");
    return fetch_me(token);
}

// Measures reachability, not validity: any HTTP status counts as an answer, so even a 401 gives a
// time. The steady clock keeps a change of the system time out of the result.
TextResult<std::int64_t> ping(const std::filesystem::path& config) {
    auto token = stored_token(config);
    if (token.empty()) return std::string("not_logged_in");
    auto start = std::chrono::steady_clock::now();
    auto req = api_request("HEAD", "/me", std::chrono::seconds(5), token);
    if (!req) return "ping: " + req.error();
    auto r = http_send(*req);
    if (!r.ok()) return "ping: " + r.error.message;
    return static_cast<std::int64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
}

// ---- Multipart upload requests --------------------------------------------------------------

BackendResult<PartsBatch> fetch_part_urls(const std::string& token, const std::string& record_id, std::uint32_t from,
                                          std::uint32_t to) {
    // The id becomes part of the path, so an unusable one is refused here, before any request
    // exists.
    auto seg = api_path_segment(record_id);
    if (!seg) return err("parts batch: invalid record id");
    auto req = json_request("POST", "/uploads/" + *seg + "/parts", std::chrono::seconds(30), token,
                            J{{"from", from}, {"to", to}});
    if (!req) return err("parts batch: " + req.error());
    auto r = http_send(*req);
    if (!r.ok()) return err("parts batch: " + r.error.message);
    if (!r.response->success())
        return err("parts batch " + std::to_string(r.response->status) + ": " + service_text(r.response->body));
    auto batch = read_parts_batch(r.response->body);
    if (!batch) return err("parts batch parse: " + service_text(batch.error()));
    return std::move(*batch);
}

// Only a success status counts as completed; the reply's body is read solely for the error text.
BackendResult<bool> complete_multipart(const std::string& token, const std::string& record_id,
                                       const std::map<std::uint32_t, std::string>& etags) {
    auto seg = api_path_segment(record_id);
    if (!seg) return err("complete: invalid record id");
    // Starts as an explicit array so that an empty map is sent as [] and not as null.
    J parts = J::array();
    // The map iterates by ascending part number whatever the order of insertion: parts 2 and 1 are
    // sent as 1, then 2.
    for (const auto& [n, etag] : etags) parts.push_back(J{{"etag", etag}, {"part_number", n}});
    auto req =
        json_request("POST", "/uploads/" + *seg + "/complete", std::chrono::seconds(300), token, J{{"parts", parts}});
    if (!req) return err("complete: " + req.error());
    lg()->info("[cloud] POST {} ({} parts)", req->url, etags.size());
    auto start = std::chrono::steady_clock::now();
    auto r = http_send(*req);
    if (!r.ok()) return err("complete: " + r.error.message);
    if (!r.response->success())
        return err("complete " + std::to_string(r.response->status) + ": " + service_text(r.response->body));
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    lg()->info("[cloud] complete {} → {} in {:.1f}s ({} parts)", req->url, r.response->status, secs, etags.size());
    return true;
}

BackendResult<bool> abort_multipart(const std::string& token, const std::string& record_id) {
    auto seg = api_path_segment(record_id);
    if (!seg) return err("abort: invalid record id");
    auto req = api_request("POST", "/uploads/" + *seg + "/abort", std::chrono::seconds(30), token);
    if (!req) return err("abort: " + req.error());
    auto r = http_send(*req);
    if (!r.ok()) return err("abort: " + r.error.message);
    if (!r.response->success()) return err("abort " + std::to_string(r.response->status));
    return true;
}

// ---- Heartbeat ----------------------------------------------------------------------------

BackendResult<bool> send_heartbeat(const std::filesystem::path& config) {
    auto cfg = settings::load_config(config);
    const std::string& client_id = cfg.recorder.client_id;
    // Without a client_id there is nothing to report, and returning true keeps this from being
    // treated as a failure.
    if (client_id.empty()) return true;
    std::string token = util::trimmed(cfg.recorder.auth_token);
    auto req =
        json_request("POST", "/heartbeat", std::chrono::seconds(10),
                     token.empty() ? std::nullopt : std::optional<std::string>(token), J{{"client_id", client_id}});
    // Placeholder that both failure paths overwrite, so a refused token and a failed send share
    // the logging at the end.
    core::BackendError failure = err("");
    if (!req) {
        failure = err("heartbeat: " + req.error());
    } else {
        req->headers.emplace_back("X-App-Version", kAppVersion);
        req->headers.emplace_back("Accept", "application/json");
        auto r = http_send(*req);
        // r.ok() is tested first because the response is read only when the transport succeeded.
        if (r.ok() && r.response->success()) return true;
        failure =
            r.ok() ? err("heartbeat http " + std::to_string(r.response->status)) : err("heartbeat: " + r.error.message);
    }
    constexpr log::ModuleLogger<"korvalen"> program_lg;
    program_lg()->debug("heartbeat: {}", failure.display());
    return failure;
}

Heartbeat::Heartbeat(std::filesystem::path config, std::chrono::milliseconds interval)
    : config_(std::move(config)), interval_(interval) {
    // Started in the constructor's body, when the mutex, the condition variable and the stop flag
    // that run() uses have all been initialised.
    thread_ = util::start_thread("cloud-heartbeat", [this] { run(); });
}

Heartbeat::~Heartbeat() { stop(); }

void Heartbeat::stop() {
    {
        // The flag is set under the mutex so that run() cannot test it, miss the notification and
        // then sleep through the whole interval. The lock is released before the join, since run()
        // needs it to see the flag.
        std::lock_guard lock(mu_);
        stopping_ = true;
    }
    cv_.notify_all();
    // A thread that joins itself fails with an error, so a call from the heartbeat thread only
    // sets the flag. After the first join the thread is no longer joinable, which makes later
    // calls harmless.
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

void Heartbeat::run() {
    auto next = std::chrono::steady_clock::now();
    for (;;) {
        {
            std::unique_lock lock(mu_);
            // The first deadline is already past, so the first beat goes out at once unless stop()
            // came earlier. The lock ends with this block, so stop() can set the flag while a
            // request is under way.
            if (cv_.wait_until(lock, next, [&] { return stopping_; })) return;
        }
        (void)send_heartbeat(config_);
        // Counting from the planned time keeps the rhythm steady: with 45 s, a beat that takes 10
        // s is followed by one at 45 s. If it takes 50 s, the planned 45 s has passed, so the next
        // starts at 50 s and the one after is due at 95 s.
        next += interval_;
        auto now = std::chrono::steady_clock::now();
        if (next < now) next = now;  // a slow beat does not cause a burst of catch-up beats
    }
}

}  // namespace korvalen::cloud
