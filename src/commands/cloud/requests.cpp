/*
 * Sends the cloud commands' HTTP requests and turns the replies into records. A typical call
 * encodes the id with path_segment, builds the request, sends it and then sorts out failures in a
 * fixed order: no usable reply, an error status, a body that is not JSON. A failure comes back as
 * text, either a short code such as "forbidden" or a prefix naming the step with the detail after
 * it. fetch_announcements differs and answers an empty list instead. Nothing is kept between
 * calls, so the token is passed in each time.
 */
#include "commands/cloud/requests.hpp"

#include "cloud/http.hpp"
#include "util/strict_json.hpp"
#include "util/text.hpp"

#include <nlohmann/json.hpp>

#include <cmath>
#include <limits>

namespace korvalen::commands::cloud_cmd {

namespace {

using J = nlohmann::json;  // std::map objects: keys written in ascending byte order
using namespace std::chrono_literals;

// Writes compact JSON and leaves non-ASCII characters as UTF-8. The replace handler matters: by
// default dump throws on bytes that are not valid UTF-8, while here they become the replacement
// character.
std::string dump(const J& j) { return j.dump(-1, ' ', false, J::error_handler_t::replace); }

// The reader's description of why `body` is not JSON, or empty when it is (it quotes what it
// last read of the body, so it is escaped like any text of the service).
std::string json_error(const std::string& body, J& out) {
    // J::parse throws on bad input; the exception ends here, so callers need only test whether the
    // returned text is empty. On failure out keeps its old value.
    try {
        out = J::parse(body);
        return {};
    } catch (const std::exception& e) {
        return cloud::service_text(e.what());
    }
}

// An empty token optional makes a call without an account, as for the announcements or a
// diagnostics report sent while signed out. Building can fail, so callers check the result before
// they add headers or a body.
TextResult<cloud::HttpRequest> request(const char* method, const std::string& path, std::chrono::milliseconds timeout,
                                       const std::optional<std::string>& token) {
    return cloud::api_request(method, path, timeout, token);
}

void json_body(cloud::HttpRequest& req, const J& body) {
    req.headers.emplace_back("Content-Type", "application/json");
    req.body = dump(body);
}

std::string status_text(long status) { return std::to_string(status); }

bool is_https(const std::string& url) { return url.size() > 8 && url.rfind("https://", 0) == 0; }

}  // namespace

// Turns an id into one piece of a URL path. An empty id would leave just "/recordings/", and "."
// or ".." are steps within a path rather than names, so none of the three gets a request; other
// ids are percent-encoded.
std::optional<std::string> path_segment(const std::string& id) {
    if (id.empty() || id == "." || id == "..") return std::nullopt;
    return cloud::url_encode(id);
}

// ---- Guild ----------------------------------------------------------------------------------

TextResult<GuildInfo> join_guild(const std::string& token, const std::string& code) {
    auto req = request("POST", "/guilds/join", 15s, token);
    if (!req) return "join guild request: " + req.error();
    json_body(*req, J{{"invite_code", code}});
    auto r = cloud::http_send(*req);
    if (!r.ok()) return "join guild request: " + r.error.message;
    long status = r.response->status;
    // Tested before the general error branch, which would otherwise turn this code into a longer
    // text with the body in it.
    if (status == 422) return std::string("invalid_code");
    if (status >= 400) return "join guild " + status_text(status) + ": " + cloud::service_text(r.response->body);
    J j;
    if (auto e = json_error(r.response->body, j); !e.empty()) return "join guild parse: " + e;
    // From here on the join has succeeded. A guild field that is missing or has the wrong type
    // keeps its default and does not turn the result into a failure.
    GuildInfo g;
    if (j.is_object() && j.contains("guild") && j["guild"].is_object()) {
        const J& gj = j["guild"];
        // is_number_integer also holds for unsigned values, and one above INT64_MAX does not fit
        // g.id. So 9223372036854775807 is taken, while 9223372036854775808 leaves the default.
        if (auto it = gj.find("id"); it != gj.end() && it->is_number_integer() &&
                                     (!it->is_number_unsigned() || it->get<std::uint64_t>() <= INT64_MAX))
            g.id = it->get<std::int64_t>();
        if (auto it = gj.find("name"); it != gj.end() && it->is_string()) g.name = it->get<std::string>();
        if (auto it = gj.find("slug"); it != gj.end() && it->is_string()) g.slug = it->get<std::string>();
    }
    return g;
}

// ---- Cloud recordings ---------------------------------------------------------------------

TextResult<std::vector<cloud::CloudRecording>> list_recordings(const std::string& token) {
    auto req = request("GET", "/recordings", 15s, token);
    if (!req) return "unreachable: " + req.error();
    // An account with many recordings answers a long list: the cap only keeps a runaway answer
    // from taking the memory, and an answer beyond it is one that arrived but cannot be read,
    // not an unreachable service.
    req->max_body_bytes = kMaxRecordingsListBytes;
    auto r = cloud::http_send(*req);
    // Has to stand before the next test, which catches every transport failure and would report
    // this one as "unreachable".
    if (!r.ok() && r.error.kind == cloud::HttpErrorKind::TooLarge) return "parse: " + r.error.message;
    if (!r.ok()) return "unreachable: " + r.error.message;
    if (!r.response->success()) return "http " + status_text(r.response->status);
    J j;
    if (auto e = json_error(r.response->body, j); !e.empty()) return "parse: " + e;
    if (!j.is_object() || !j.contains("data") || !j["data"].is_array()) return std::string("no data");
    std::vector<cloud::CloudRecording> out;
    // The record reader takes text, so each element is written out again on its own. The service's
    // order is kept.
    for (const auto& e : j["data"]) out.push_back(cloud::cloud_recording_from_json_text(dump(e)));
    return out;
}

TextResult<cloud::CloudRecordingDetail> recording_detail(const std::string& token, const std::string& id) {
    auto seg = path_segment(id);
    // An id that cannot stand in a path cannot name a recording, so the answer is the same as for
    // a 404, without a request.
    if (!seg) return std::string("not_found");
    auto req = request("GET", "/recordings/" + *seg, 15s, token);
    if (!req) return "unreachable: " + req.error();
    auto r = cloud::http_send(*req);
    if (!r.ok()) return "unreachable: " + r.error.message;
    long status = r.response->status;
    if (status == 401) return std::string("invalid_token");
    if (status == 403) return std::string("forbidden");
    if (status == 404) return std::string("not_found");
    if (status >= 400) return "http " + status_text(status);
    // Parsed only to report a broken body as "parse: "; the reader below works from the original
    // text. bulk_delete_recordings does the same.
    J j;
    if (auto e = json_error(r.response->body, j); !e.empty()) return "parse: " + e;
    return cloud::cloud_recording_detail_from_reply(r.response->body);
}

TextResult<cloud::CloudRecording> update_recording(const std::string& token, const std::string& id, bool is_public,
                                                   std::optional<std::int64_t> guild_id) {
    auto seg = path_segment(id);
    if (!seg) return std::string("patch recording request: invalid id");
    auto req = request("PATCH", "/recordings/" + *seg, 15s, token);
    if (!req) return "patch recording request: " + req.error();
    // Both keys are sent on every call. No guild is written as null instead of being left out, so
    // {"guild_id":null,"is_public":true} is a complete body.
    json_body(*req, J{{"guild_id", guild_id ? J(*guild_id) : J(nullptr)}, {"is_public", is_public}});
    auto r = cloud::http_send(*req);
    if (!r.ok()) return "patch recording request: " + r.error.message;
    long status = r.response->status;
    if (status == 403) return std::string("forbidden");
    if (status == 422) return std::string("invalid_request");
    if (status >= 400) return "patch " + status_text(status) + ": " + cloud::service_text(r.response->body);
    J j;
    if (auto e = json_error(r.response->body, j); !e.empty()) return "patch parse: " + e;
    // A reply without "data" becomes null, and the record reader is then given the text "null".
    J data = j.is_object() && j.contains("data") ? j["data"] : J(nullptr);
    return cloud::cloud_recording_from_json_text(dump(data));
}

TextResult<bool> delete_recording(const std::string& token, const std::string& id) {
    auto seg = path_segment(id);
    if (!seg) return std::string("delete request: invalid id");
    auto req = request("DELETE", "/recordings/" + *seg, 15s, token);
    if (!req) return "delete request: " + req.error();
    auto r = cloud::http_send(*req);
    if (!r.ok()) return "delete request: " + r.error.message;
    // Any status that is not a success is a failure, so a 404 for a recording that is already gone
    // is reported as "delete 404: ...". The body of a successful reply is not read.
    if (!r.response->success())
        return "delete " + status_text(r.response->status) + ": " + cloud::service_text(r.response->body);
    return true;
}

TextResult<cloud::BulkDeleteResult> bulk_delete_recordings(const std::string& token,
                                                           const std::vector<core::CloudRecordId>& ids) {
    auto req = request("DELETE", "/recordings", 30s, token);
    if (!req) return "bulk delete request: " + req.error();
    // The ids travel in the body, not in the path, so they need no path_segment. An empty list is
    // still sent, as {"ids":[]}.
    json_body(*req, J{{"ids", ids}});
    auto r = cloud::http_send(*req);
    if (!r.ok()) return "bulk delete request: " + r.error.message;
    if (!r.response->success())
        return "bulk delete " + status_text(r.response->status) + ": " + cloud::service_text(r.response->body);
    J j;
    if (auto e = json_error(r.response->body, j); !e.empty()) return "bulk delete parse: " + e;
    return cloud::bulk_delete_result_from_json_text(r.response->body);
}

// ---- Sharing ------------------------------------------------------------------------------

TextResult<PlaybackUrls> playback_urls(const std::string& token, const std::string& id) {
    auto seg = path_segment(id);
    if (!seg) return std::string("playback request: invalid id");
    auto req = request("GET", "/recordings/" + *seg + "/playback", 15s, token);
    if (!req) return "playback request: " + req.error();
    auto r = cloud::http_send(*req);
    if (!r.ok()) return "playback request: " + r.error.message;
    if (!r.response->success())
        return "playback " + status_text(r.response->status) + ": " + cloud::service_text(r.response->body);
    J j;
    if (auto e = json_error(r.response->body, j); !e.empty()) return "playback parse: " + e;
    // Each address is taken only when it is a string and keeps its default otherwise, so a reply
    // with one of them, or with neither, still counts as a success. Callers have to look at the
    // fields.
    PlaybackUrls p;
    if (j.is_object()) {
        if (auto it = j.find("stream_url"); it != j.end() && it->is_string()) p.stream_url = it->get<std::string>();
        if (auto it = j.find("embed_url"); it != j.end() && it->is_string()) p.embed_url = it->get<std::string>();
    }
    return p;
}

// Converts seconds to whole milliseconds for any double: 12.0625 gives 12063, -3 gives 0.
std::int64_t clip_bound_ms(double secs) {
    // NaN needs its own test: std::max(NaN, 0.0) returns NaN, which also fails the comparison
    // below and would reach the integer cast, where the result is undefined.
    if (std::isnan(secs)) return 0;
    double ms = std::round(std::max(secs, 0.0) * 1000.0);  // std::round: halves away from zero
    // As a double this constant is 2^63, one more than int64 can hold. Values from there up,
    // infinity included, are set to the largest int64 because casting them would be undefined.
    if (ms >= 9223372036854775807.0) return std::numeric_limits<std::int64_t>::max();
    return static_cast<std::int64_t>(ms);
}

// Optional parts are left out when absent, and a title of nothing but blanks counts as absent.
// Start 1.5, end 10 and title "  " give {"end_ms":10000,"start_ms":1500}.
std::string clip_body(const ClipRequest& c) {
    J body{{"start_ms", clip_bound_ms(c.start_secs)}, {"end_ms", clip_bound_ms(c.end_secs)}};
    std::string title = util::trimmed(c.title);
    if (!title.empty()) body["title"] = title;
    if (c.guild_id) body["guild_id"] = *c.guild_id;
    if (c.visibility) body["visibility"] = *c.visibility;
    return dump(body);
}

TextResult<ClipCreated> create_clip(const std::string& token, const ClipRequest& c) {
    auto seg = path_segment(c.recording_id);
    if (!seg) return std::string("unreachable: invalid id");
    auto req = request("POST", "/recordings/" + *seg + "/clip", 30s, token);
    if (!req) return "unreachable: " + req.error();
    // Set by hand because clip_body already returns finished text; json_body would need the JSON
    // value.
    req->headers.emplace_back("Content-Type", "application/json");
    req->body = clip_body(c);
    auto r = cloud::http_send(*req);
    if (!r.ok()) return "unreachable: " + r.error.message;
    if (!r.response->success()) {
        // With exceptions switched off, a body that is not JSON yields a discarded value instead
        // of throwing. The status is then still reported: a 502 with an HTML page becomes "http
        // 502: clip failed". When the body has both, "message" wins over "error".
        J j = J::parse(r.response->body, nullptr, false);
        std::string message = "clip failed";
        if (!j.is_discarded() && j.is_object()) {
            if (j.contains("message") && j["message"].is_string())
                message = j["message"].get<std::string>();
            else if (j.contains("error") && j["error"].is_string())
                message = j["error"].get<std::string>();
        }
        return "http " + status_text(r.response->status) + ": " + cloud::service_text(message);
    }
    J j;
    if (auto e = json_error(r.response->body, j); !e.empty()) return "parse: " + e;
    // The clip's id has to be a string; a numeric id counts as missing.
    if (!j.is_object() || !j.contains("id") || !j["id"].is_string()) return std::string("no clip id in response");
    return ClipCreated{j["id"].get<std::string>()};
}

// ---- Warcraft Logs ------------------------------------------------------------------------

TextResult<std::optional<std::string>> find_wcl_link(const std::string& token, const WclQuery& q) {
    auto req = request("POST", "/wcl/fight-link", 25s, token);
    if (!req) return "WCL request: " + req.error();
    std::string region = q.region;
    // Raises ASCII letters only and does not depend on the locale, so "eu" becomes "EU" and other
    // bytes stay as they are.
    for (char& ch : region)
        if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
    json_body(*req, J{{"character", q.name},
                      {"encounter_id", q.encounter_id},
                      {"realm", q.realm},
                      {"region", region},
                      {"started_at", q.started_at}});
    auto r = cloud::http_send(*req);
    if (!r.ok()) return "WCL request: " + r.error.message;
    if (!r.response->success())
        return "WCL lookup " + status_text(r.response->status) + ": " + cloud::service_text(r.response->body);
    J j;
    if (auto e = json_error(r.response->body, j); !e.empty()) return "WCL response parse: " + e;
    // No link found is a success with an empty optional, which callers can tell apart from a
    // failed lookup.
    if (!j.is_object() || !j.contains("url") || !j["url"].is_string()) return std::optional<std::string>{};
    std::string url = j["url"].get<std::string>();
    // The link is opened by the page and stored in the library: only a web address counts.
    if (!is_https(url)) return std::optional<std::string>{};
    // The optional is spelled out on purpose: a plain std::string is what this function returns
    // for its failures.
    return std::optional<std::string>(url);
}

// ---- Announcements ------------------------------------------------------------------------

std::vector<Announcement> read_announcements(std::string_view body) {
    // If the reader refuses the text, the whole list is dropped and the page simply has no
    // announcements.
    auto list = strict_json::from_text<std::vector<Announcement>>(body);
    if (!list.ok()) return {};
    std::vector<Announcement> out = *list.value;
    // An announcement whose link is not https loses the link but stays in the list.
    for (auto& a : out)
        if (a.link && !is_https(*a.link)) a.link.reset();
    return out;
}

// Needs no account and reports no errors: a failed request, an error status and an unreadable body
// all give an empty list, so callers cannot tell these from having no news.
std::vector<Announcement> fetch_announcements() {
    auto req = request("GET", "/announcements", 8s, std::nullopt);
    if (!req) return {};
    req->headers.emplace_back("Accept", "application/json");
    auto r = cloud::http_send(*req);
    if (!r.ok() || !r.response->success()) return {};
    return read_announcements(r.response->body);
}

// ---- Diagnostics --------------------------------------------------------------------------

namespace {
// reason_phrase must return a non-null string, as its first character is read here; an empty one
// marks a status without a known phrase.
const char* diagnostics_reason(long status) {
    const char* phrase = cloud::reason_phrase(status);
    return *phrase ? phrase : "<unknown status code>";
}
}  // namespace

TextResult<DiagnosticsUploadResult> upload_diagnostics(const std::string& token,
                                                       const cloud::DiagnosticsReport& report) {
    // Signed-out users can send a report too: an empty token becomes no token, and the last member
    // of the result says whether an account was used.
    auto req = request("POST", "/diagnostics", 30s, token.empty() ? std::nullopt : std::optional<std::string>(token));
    if (!req) return "diagnostics upload: " + req.error();
    req->headers.emplace_back("Content-Type", "application/gzip");
    req->headers.emplace_back("X-App-Version", cloud::kAppVersion);
    req->headers.emplace_back("X-Filename", report.file_name);
    req->body = report.bytes;
    auto r = cloud::http_send(*req);
    if (!r.ok()) {
        // Here the service had already answered with a 2xx status and only reading the rest
        // failed. Calling that a failed upload would be misleading, so it is reported as a problem
        // with the response.
        if (r.error.after_headers && r.error.status >= 200 && r.error.status <= 299)
            return "diagnostics response parse: " + r.error.message;
        return "diagnostics upload: " + r.error.message;
    }
    long status = r.response->status;
    if (!r.response->success())
        return "diagnostics upload failed (HTTP " + status_text(status) + " " + diagnostics_reason(status) +
               "): " + cloud::service_text(r.response->body);
    auto parsed = strict_json::from_text<DiagnosticsResult>(r.response->body);
    if (!parsed.ok()) return "diagnostics response parse: " + cloud::service_text(parsed.error);
    return DiagnosticsUploadResult{parsed.value->code, parsed.value->url, !token.empty()};
}

// ---- Realtime channel -----------------------------------------------------------------------

bool valid_socket_id(std::string_view s) {
    auto dot = s.find('.');
    // The npos test must come first: npos + 1 wraps to 0, so the later tests would not notice a
    // missing dot.
    if (dot == std::string_view::npos || dot == 0 || dot + 1 >= s.size() || s.size() > 64) return false;
    for (std::size_t i = 0; i < s.size(); ++i)
        if (i != dot && (s[i] < '0' || s[i] > '9')) return false;
    return true;
}

// Accepts a user or guild channel whose name ends in 1 to 20 digits. "private-user.42" leaves "42"
// and passes; "private-guild." and "private-user.4a" fail. The numbers 13 and 14 are the prefix
// lengths and must change with the prefixes.
bool valid_private_channel(std::string_view s) {
    std::string_view rest;
    if (s.rfind("private-user.", 0) == 0)
        rest = s.substr(13);
    else if (s.rfind("private-guild.", 0) == 0)
        rest = s.substr(14);
    else
        return false;
    if (rest.empty() || rest.size() > 20) return false;
    for (char c : rest)
        if (c < '0' || c > '9') return false;
    return true;
}

TextResult<ChannelAuth> authorize_channel(const std::string& token, const std::string& socket_id,
                                          const std::string& channel_name) {
    auto req = request("POST", "/broadcasting/auth", 10s, token);
    if (!req) return "realtime auth request: " + req.error();
    req->headers.emplace_back("Accept", "application/json");
    req->headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
    // This endpoint gets a form, not JSON. Both values are encoded so that an "&" or "=" inside
    // one cannot start another field.
    req->body = "socket_id=" + cloud::url_encode(socket_id) + "&channel_name=" + cloud::url_encode(channel_name);
    auto r = cloud::http_send(*req);
    if (!r.ok()) return "realtime auth request: " + r.error.message;
    long status = r.response->status;
    if (status == 401) return std::string("invalid_token");
    if (status == 403) return std::string("forbidden");
    if (!r.response->success()) return "realtime auth " + status_text(status);
    J j;
    if (auto e = json_error(r.response->body, j); !e.empty()) return "realtime auth parse: " + e;
    // Without a text in "auth" there is nothing to hand to the realtime client, so this is a
    // failure, whereas channel_data may be absent and then stays empty.
    if (!j.is_object() || !j.contains("auth") || !j["auth"].is_string())
        return std::string("realtime auth parse: no auth in response");
    ChannelAuth out{j["auth"].get<std::string>(), std::nullopt};
    if (j.contains("channel_data") && j["channel_data"].is_string())
        out.channel_data = j["channel_data"].get<std::string>();
    return out;
}

}  // namespace korvalen::commands::cloud_cmd
