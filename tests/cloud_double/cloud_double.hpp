// CloudDouble: an in-process test double of the cloud service on 127.0.0.1 (random port).
//
// It serves the service's endpoints under "/api" and can inject faults per endpoint: another
// status, a delay before the headers, a delay between headers and body, a body cut short, or
// any body at all. Requests are counted per path. See README.md in this folder.
//
// Example:
//   test::CloudDouble cloud;                          // listening when constructed
//   cloud.set_encounters_body(R"({"schema_version": 8})");
//   cloud.set_fault("/api/encounters", {.status = 500});
//   setenv("KORVALEN_API_BASE", cloud.api_base().c_str(), 1);
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace korvalen::test {

class ReleaseShelf;  // the updater's manifest and packages, releases.hpp

// What an endpoint does wrong. Unset members leave the normal behaviour.
struct Fault {
    std::optional<int> status;                   // answer with this status (body kept unless set)
    std::optional<std::string> body;             // answer with this body instead
    std::chrono::milliseconds delay_headers{0};  // wait before anything is sent
    std::chrono::milliseconds delay_body{0};     // send headers, wait, then send the body
    std::optional<std::size_t> truncate_at;      // announce the full length, send only so many bytes, close
    bool chunked = false;                        // send the body chunked, without a Content-Length
    std::string content_type = "application/json";
};

// How the double's upload service behaves; faults are per part or per upload step.
struct UploadSettings {
    std::uint64_t part_size = 1u << 20;           // bytes per part of a new slot
    std::uint32_t urls_in_slot = 2;               // presigned addresses handed out with a slot or resume
    std::optional<std::uint64_t> slot_part_size;  // geometry faults: answer these instead
    std::optional<std::uint32_t> slot_part_count;
    int complete_failures = 0;                  // the next N completions answer 500
    std::set<std::uint32_t> omit_from_batches;  // partial batches: these parts get no address
    std::set<std::uint32_t> no_etag_parts;      // PUTs of these parts answer 200 without ETag
    std::map<std::uint32_t, int> drop_part;     // part -> PUT attempts whose connection is dropped
    std::chrono::milliseconds part_delay{0};    // slow parts: wait before answering each part PUT
    bool expire_uploads = false;                // resume answers 404 (the upload has expired)
    std::set<std::string> failing_tracks;       // PUTs of these side files answer 500 (nothing stored)
};

struct StoredPart {
    std::uint64_t length = 0;
    std::uint64_t hash = 0;  // FNV-1a 64 of the bytes
    std::string etag;        // as sent, without quotes
};

struct UploadState {
    std::string record_id;
    std::string metadata;  // the POST /uploads body
    std::uint64_t size = 0;
    std::uint64_t part_size = 0;
    std::uint32_t part_count = 0;
    std::map<std::uint32_t, StoredPart> parts;
    std::map<std::uint32_t, int> puts;  // PUT requests per part (attempts included)
    std::vector<std::string> batches;   // "from..=to" per batch request
    bool completed = false;
    bool aborted = false;
    std::vector<std::uint32_t> completed_with;  // part numbers of the completion body
    int max_parallel_puts = 0;
};

struct TrackState {
    std::string content_type;
    std::uint64_t size = 0;
    std::string etag_completed;  // the ETag of the completion body
    bool completed = false;
};

// A request the double received (any endpoint), for checking what went over the wire.
struct SeenRequest {
    std::string method;
    std::string path;           // decoded
    std::string target;         // as sent, percent-encoding kept
    std::string authorization;  // "" when none was sent
    std::string content_type;
    std::map<std::string, std::string> headers;  // every header, names as sent
    std::string body;
};

// A cloud recording the double holds (GET/PATCH/DELETE /api/recordings…).
struct CloudRecordingEntry {
    std::string id;
    std::string json;  // the recording object as the service lists it (without "meta")
    std::string meta = "null";
};

class CloudDouble {
public:
    CloudDouble();   // starts listening; throws std::runtime_error when it cannot bind
    ~CloudDouble();  // stops the server and waits for its thread (pending delays are cut short)
    CloudDouble(const CloudDouble&) = delete;
    CloudDouble& operator=(const CloudDouble&) = delete;

    int port() const;
    std::string base() const;      // "http://127.0.0.1:<port>"
    std::string api_base() const;  // base() + "/api"

    // GET /api/encounters answers this text (default: "{}").
    void set_encounters_body(std::string body);
    // GET /api/time answers {"utc_ms": <local UTC ms + offset>} (default offset 0).
    void set_clock_offset_ms(std::int64_t offset_ms);
    // Adds or replaces an endpoint: `handler` returns the body of a 200 answer.
    void set_route(const std::string& method, const std::string& path, std::function<std::string()> handler);

    void set_fault(const std::string& path, Fault fault);
    void clear_fault(const std::string& path);
    // Ends every delay that is running now (faults' delays, slow parts) as if it had run out; the
    // answers then go out as usual. Later delays are not affected.
    void release_waits();

    // Number of requests received for `path` so far.
    int hits(const std::string& path) const;
    // Waits until `path` has had at least `n` requests (true), or `limit` has passed (false).
    bool wait_hits(const std::string& path, int n, std::chrono::milliseconds limit = std::chrono::seconds(60)) const;

    // ---- The service's API (see README.md) ----
    // The account token the double accepts (default "test-token"); e-mail and password that
    // POST /api/auth/token accepts (default "a@b.c" / "pw").
    void set_token(std::string token);
    void set_credentials(std::string email, std::string password);
    void set_upload_settings(UploadSettings settings);
    UploadSettings upload_settings() const;
    std::optional<UploadState> upload(const std::string& record_id) const;
    std::string last_record_id() const;
    // Tracks of a cloud recording by name.
    std::map<std::string, TrackState> tracks(const std::string& record_id) const;
    // Requests to presigned storage addresses that carried an Authorization header (must be 0).
    int storage_requests_with_authorization() const;
    // Heartbeats: client id and whether Authorization came along, in arrival order.
    std::vector<std::pair<std::string, bool>> heartbeats() const;
    // Tokens revoked with DELETE /api/auth/token.
    std::vector<std::string> revoked_tokens() const;
    // Battle.net exchanges that passed the PKCE check.
    int battlenet_exchanges() const;
    // Bodies received by POST /api/diagnostics.
    std::vector<std::string> diagnostics() const;
    ReleaseShelf& releases();

    // Every request received so far whose decoded path is `path` (all when empty), in order.
    std::vector<SeenRequest> requests(const std::string& path = {}) const;

    // Cloud recordings: listed, fetched, patched, deleted, played and clipped.
    void add_recording(CloudRecordingEntry entry);
    bool has_recording(const std::string& id) const;
    // The invite code POST /api/guilds/join accepts (default "JOIN-42"); it answers
    // {"guild":{"id":9,"name":"Night Watch","slug":"night-watch"}}, 422 for any other code.
    void set_guild_code(std::string code);
    // POST /api/wcl/fight-link answers {"url": <url>} (default an https report address).
    void set_wcl_url(std::string url);
    // GET /api/announcements answers this text (default "[]").
    void set_announcements_body(std::string body);
    // POST /api/broadcasting/auth: {"auth":"<key>:<hex>"} for a private channel and a signed-in
    // request (401 without the token), the hex being HMAC-SHA256 of "<socket_id>:<channel>" with
    // the secret, as a Pusher-protocol server checks it. Default key "app-key", secret "app-secret".
    void set_realtime_app(std::string key, std::string secret);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace korvalen::test
