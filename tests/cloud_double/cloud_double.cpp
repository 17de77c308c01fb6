#include "cloud_double/cloud_double.hpp"
#include "cloud_double/releases.hpp"
#include "support/wait.hpp"

#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace korvalen::test {

// Holds the server together with the state its handlers share. Handlers capture a raw pointer to
// this object, so it has to stay alive until the server thread has been joined.
struct CloudDouble::Impl {
    httplib::Server server;
    std::thread thread;
    // Written once in the constructor before the server thread starts, which is why part_url(),
    // port() and base() read it without mu.
    int port = 0;
    ReleaseShelf releases;

    // Not recursive: wait() and the route handlers lock it themselves, so they must be entered
    // without it.
    mutable std::mutex mu;
    std::condition_variable stop_cv;
    mutable std::condition_variable hit_cv;                      // a request arrived
    bool stopping = false;                                       // guarded by mu
    std::uint64_t released = 0;                                  // release_waits() calls, guarded by mu
    std::string encounters_body = "{}";                          // guarded by mu
    std::int64_t clock_offset_ms = 0;                            // guarded by mu
    // Keyed by path alone, without method or query, so a fault hits each method used on that path.
    std::map<std::string, Fault> faults;                         // guarded by mu
    std::map<std::string, int> hits;                             // guarded by mu
    std::map<std::string, std::function<std::string()>> routes;  // "METHOD path", guarded by mu

    // The service's API state, all guarded by mu.
    std::string token = "test-token";
    std::string email = "a@b.c", password = "pw";
    // Partly consumed by the requests: complete_failures and the counts in drop_part go down as
    // faults are spent.
    UploadSettings settings;
    // Entries are added but not erased, and a std::map keeps its references valid across inserts.
    // The storage branch of api() relies on this when it holds an UploadState& while mu is
    // released.
    std::map<std::string, UploadState> uploads;
    // PUTs now in progress per record id; the highest value reached is kept in
    // UploadState::max_parallel_puts.
    std::map<std::string, int> parallel_puts;
    std::string last_record;
    int next_record = 1;
    std::map<std::string, std::map<std::string, TrackState>> tracks;
    // Counts storage requests that carried an Authorization header. The presigned URLs bring their
    // own query signature, so the upload test expects 0 here.
    int storage_auth = 0;
    // The client_id sent, and whether the request had an Authorization header.
    std::vector<std::pair<std::string, bool>> heartbeats;
    std::vector<std::string> revoked;
    std::map<std::string, std::string> bnet_challenges;  // code -> challenge
    int bnet_ok = 0;
    std::vector<std::string> diagnostics;
    // Filled by serve() in order of arrival, so requests answered by handlers registered directly
    // on the server do not appear here.
    std::vector<SeenRequest> seen;
    std::vector<CloudRecordingEntry> recordings;
    std::string guild_code = "JOIN-42";
    std::string wcl_url = "https://www.warcraftlogs.com/reports/AbC123#fight=7";
    std::string announcements = "[]";
    std::string realtime_key = "app-key", realtime_secret = "app-secret";
    int next_clip = 1;

    // The pointer goes into the vector: use it only while mu is held and before a recording is
    // added or erased.
    CloudRecordingEntry* find_recording(const std::string& id) {
        for (auto& r : recordings)
            if (r.id == id) return &r;
        return nullptr;
    }
    // Removes the first entry with this id; false means there was none, which the bulk delete
    // reports as not_found.
    bool erase_recording(const std::string& id) {
        auto it = std::find_if(recordings.begin(), recordings.end(), [&](const auto& r) { return r.id == id; });
        if (it == recordings.end()) return false;
        recordings.erase(it);
        return true;
    }

    struct Answer {
        int status = 200;
        std::string body;
        std::vector<std::pair<std::string, std::string>> headers;
        bool drop = false;  // close the connection without a complete answer
    };

    // XORs in each byte and then multiplies, wrapping modulo 2^64. The result depends on the bytes
    // alone, so the same part body gets the same ETag on each attempt.
    static std::uint64_t fnv(const std::string& s) {
        std::uint64_t h = 1469598103934665603ull;
        for (unsigned char c : s) h = (h ^ c) * 1099511628211ull;
        return h;
    }
    // Base64 with the URL alphabet and no padding: three bytes become four characters, and a tail
    // of one or two bytes becomes two or three. A 32-byte SHA-256 digest gives 43 characters, the
    // form in which a PKCE challenge is sent.
    static std::string b64url(const unsigned char* data, std::size_t n) {
        static const char* a = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
        std::string out;
        for (std::size_t i = 0; i < n; i += 3) {
            std::uint32_t v = data[i] << 16 | (i + 1 < n ? data[i + 1] << 8 : 0) | (i + 2 < n ? data[i + 2] : 0);
            out += a[v >> 18 & 63];
            out += a[v >> 12 & 63];
            if (i + 1 < n) out += a[v >> 6 & 63];
            if (i + 2 < n) out += a[v & 63];
        }
        return out;
    }
    // Starts at index 1 to skip the leading slash: "/api/uploads" gives {"api", "uploads"}. A
    // trailing slash yields an empty last segment, so "/api/" has two segments and "/" has one
    // empty one.
    static std::vector<std::string> split_path(const std::string& path) {
        std::vector<std::string> out;
        std::size_t i = 1;
        while (i <= path.size()) {
            auto j = path.find('/', i);
            if (j == std::string::npos) j = path.size();
            out.push_back(path.substr(i, j - i));
            i = j + 1;
        }
        return out;
    }
    // Compares the whole header with the current token, so set_token() turns away the previous
    // token from the next request on.
    bool authed(const httplib::Request& req) { return req.get_header_value("Authorization") == "Bearer " + token; }
    // The signature sits in the query, which is not part of req.path. Tests therefore count hits
    // and set faults on the bare "/storage/<record>/<part>".
    std::string part_url(const std::string& rec, std::uint32_t n) {
        return "http://127.0.0.1:" + std::to_string(port) + "/storage/" + rec + "/" + std::to_string(n) +
               "?X-Amz-Signature=secret-sig-" + std::to_string(n);
    }
    // Lists presigned URLs in the order of `numbers`, up to `limit`. A part in omit_from_batches
    // is skipped without using up the limit: numbers 1 to 4 with part 2 omitted and a limit of 2
    // give URLs for 1 and 3.
    nlohmann::json urls(const UploadState& u, const std::vector<std::uint32_t>& numbers, std::size_t limit) {
        auto arr = nlohmann::json::array();
        for (auto n : numbers) {
            if (arr.size() >= limit) break;
            if (settings.omit_from_batches.count(n)) continue;
            arr.push_back({{"part_number", n}, {"url", part_url(u.record_id, n)}});
        }
        return arr;
    }

    // The service's API; false when the path is not one of its endpoints. Runs with mu held
    // except for the slow-part wait, which it does itself.
    bool api(const std::string& method, const httplib::Request& req, Answer& a, std::unique_lock<std::mutex>& lock) {
        // Returning true means that `a` holds the answer, error statuses included. On false,
        // serve() replaces whatever `a` holds with a 404.
        const auto seg = split_path(req.path);
        // Parses with exceptions turned off: a malformed body becomes a discarded value, for which
        // is_object() is false, and the endpoints that test it fall back to their defaults or
        // refuse.
        auto json_body = [&] { return nlohmann::json::parse(req.body, nullptr, false); };
        auto unauthorized = [&] {
            a.status = 401;
            a.body = R"({"message":"Unauthenticated."})";
            return true;
        };
        // Storage comes before the /api endpoints and does not check the bearer token; it only
        // counts requests that carry one.
        if (seg.size() >= 2 && seg[0] == "storage") {
            if (req.has_header("Authorization")) ++storage_auth;
            if (method != "PUT") return false;
            // A track goes to /storage/track/<record>/<name>, four segments, while an upload part
            // has three. The size and type are kept, not the content, and a repeated PUT
            // overwrites them.
            if (seg.size() == 4 && seg[1] == "track") {
                if (settings.failing_tracks.count(seg[3])) {
                    a.status = 500;
                    a.body = R"({"message":"storage unavailable"})";
                    return true;
                }
                auto& t = tracks[seg[2]][seg[3]];
                t.size = req.body.size();
                t.content_type = req.get_header_value("Content-Type");
                a.headers.emplace_back("ETag", "\"" + std::to_string(fnv(req.body)) + "\"");
                return true;
            }
            // A PUT for a record id that no slot was given for ends as a 404.
            if (seg.size() != 3 || !uploads.count(seg[1])) return false;
            auto& u = uploads[seg[1]];
            std::uint32_t n = static_cast<std::uint32_t>(std::stoul(seg[2]));
            // Counted on arrival, before any delay or drop, so `puts` holds attempts and not
            // stored parts. A part that stalls three times shows 3 here and has no entry in
            // `parts` while its waits last.
            ++u.puts[n];
            int now = ++parallel_puts[u.record_id];
            u.max_parallel_puts = std::max(u.max_parallel_puts, now);
            // Everything needed from `settings` is read before the lock is released below, because
            // set_upload_settings() may replace it during the wait.
            auto delay = settings.part_delay;
            bool drop = false;
            // The mapped value is the number of drops left. With {3, 1} the first PUT of part 3 is
            // broken off and the second is stored, which leaves puts.at(3) at 2.
            if (auto d = settings.drop_part.find(n); d != settings.drop_part.end() && d->second > 0) {
                --d->second;
                drop = true;
            }
            bool no_etag = settings.no_etag_parts.count(n) > 0;
            // mu has to be free during the delay. Otherwise the other PUTs could not get in,
            // max_parallel_puts would stay at 1, and wait(), which locks mu itself, would
            // deadlock.
            if (delay.count() > 0) {
                lock.unlock();
                bool alive = wait(delay);
                lock.lock();
                // The double is shutting down. The parallel count is still taken back before the
                // exchange is broken off, as on the ordinary way out.
                if (!alive) {
                    --parallel_puts[u.record_id];
                    a.drop = true;
                    return true;
                }
            }
            --parallel_puts[u.record_id];
            // The drop comes after the delay and before the part is stored, so the client has sent
            // the bytes but the service does not have the part.
            if (drop) {
                a.drop = true;
                return true;
            }
            std::uint64_t h = fnv(req.body);
            // A part answered without an ETag is not stored either, so a later resume lists it as
            // missing. The header carries the hash in quotes while `parts` keeps it bare, and it
            // is the bare form that completion compares.
            if (!no_etag) {
                u.parts[n] = {req.body.size(), h, std::to_string(h)};
                a.headers.emplace_back("ETag", "\"" + std::to_string(h) + "\"");
            }
            return true;
        }
        if (seg.empty() || seg[0] != "api") return false;
        if (seg.size() == 2 && seg[1] == "me" && (method == "GET" || method == "HEAD")) {
            if (!authed(req)) return unauthorized();
            a.body =
                R"({"id":"7","name":"Tester","email":")" + email + R"(","role":"user","guilds":[{"id":3,"name":"G"}]})";
            return true;
        }
        // Accepts heartbeats without a token, and records whether one was sent instead of
        // refusing. A body that is no object counts as an empty client_id.
        if (seg.size() == 2 && seg[1] == "heartbeat" && method == "POST") {
            auto j = json_body();
            heartbeats.emplace_back(j.is_object() ? j.value("client_id", "") : "", req.has_header("Authorization"));
            a.body = "{}";
            return true;
        }
        // Keeps the raw body, so a test can compare exactly what was sent.
        if (seg.size() == 2 && seg[1] == "diagnostics" && method == "POST") {
            diagnostics.push_back(req.body);
            a.body = R"({"code":"DIAG1"})";
            return true;
        }
        if (seg.size() == 3 && seg[1] == "auth" && seg[2] == "token") {
            // Records the token with the 7 characters of "Bearer " cut off. `token` itself does
            // not change, so authed() goes on accepting it after the revocation.
            if (method == "DELETE") {
                auto h = req.get_header_value("Authorization");
                revoked.push_back(h.starts_with("Bearer ") ? h.substr(7) : h);
                a.status = 204;
                return true;
            }
            auto j = json_body();
            if (!j.is_object() || j.value("email", "") != email || j.value("password", "") != password) {
                a.status = 422;
                a.body = R"({"message":"These credentials do not match our records."})";
                return true;
            }
            a.body = nlohmann::json{{"token", token}, {"token_id", 42}}.dump();
            return true;
        }
        if (seg.size() == 4 && seg[1] == "auth" && seg[2] == "battlenet" && seg[3] == "token" && method == "POST") {
            auto j = json_body();
            std::string code = j.is_object() ? j.value("code", "") : "";
            std::string verifier = j.is_object() ? j.value("code_verifier", "") : "";
            unsigned char digest[SHA256_DIGEST_LENGTH];
            // The PKCE check: the code was stored with a challenge at the start of the login, and
            // the verifier sent now must hash to that same text.
            SHA256(reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size(), digest);
            auto it = bnet_challenges.find(code);
            if (it == bnet_challenges.end() || it->second != b64url(digest, sizeof digest)) {
                a.status = 422;
                a.body = R"({"message":"Invalid code"})";
                return true;
            }
            // A code works once. A failed exchange returns above without erasing it, so the right
            // verifier can still redeem it.
            bnet_challenges.erase(it);
            ++bnet_ok;
            a.body = nlohmann::json{{"token", token}, {"token_id", 43}}.dump();
            return true;
        }
        if (seg.size() == 2 && seg[1] == "uploads" && method == "POST") {
            if (!authed(req)) return unauthorized();
            auto j = json_body();
            UploadState u;
            u.record_id = "rec-" + std::to_string(next_record++);
            u.metadata = req.body;
            u.size = j.is_object() ? j.value("size_bytes", std::uint64_t{0}) : 0;
            u.part_size = settings.part_size;
            // Rounds up, with at least one part for an empty file. With 1 MiB parts, 8 MiB + 12345
            // bytes give 9 parts, the last one of 12345 bytes.
            u.part_count =
                static_cast<std::uint32_t>(std::max<std::uint64_t>(1, (u.size + u.part_size - 1) / u.part_size));
            // These overrides change only the numbers told to the client. The session keeps the
            // real geometry, so a test can answer with 2 parts for a file of 3 and see whether the
            // client notices.
            std::uint64_t answered_size = settings.slot_part_size.value_or(u.part_size);
            std::uint32_t answered_count = settings.slot_part_count.value_or(u.part_count);
            std::vector<std::uint32_t> all;
            for (std::uint32_t n = 1; n <= u.part_count; ++n) all.push_back(n);
            a.body =
                nlohmann::json{
                    {"record_id", u.record_id},         {"storage_path", "recordings/" + u.record_id + ".mp4"},
                    {"upload_id", "up-" + u.record_id}, {"part_size", answered_size},
                    {"part_count", answered_count},     {"parts", urls(u, all, settings.urls_in_slot)}}
                    .dump();
            // Copied before the move below, which leaves the strings of `u` unspecified.
            last_record = u.record_id;
            uploads[u.record_id] = std::move(u);
            return true;
        }
        if (seg.size() == 4 && seg[1] == "uploads" && method == "POST") {
            if (!authed(req)) return unauthorized();
            auto it = uploads.find(seg[2]);
            // An unknown or aborted session gives 404 for each action, a second abort included.
            // expire_uploads affects only "resume", so an expired session still answers the other
            // actions.
            if (it == uploads.end() || it->second.aborted || (seg[3] == "resume" && settings.expire_uploads)) {
                a.status = 404;
                a.body = R"({"message":"upload not found"})";
                return true;
            }
            auto& u = it->second;
            if (seg[3] == "parts") {
                auto j = json_body();
                std::uint32_t from = j.value("from", 0u), to = j.value("to", 0u);
                // Notes the range as the client asked for it, before it is clamped. The test's
                // "3..=9" means that parts 1 and 2 already had their URLs from the slot.
                u.batches.push_back(std::to_string(from) + "..=" + std::to_string(to));
                std::vector<std::uint32_t> nums;
                // Clamps the range to 1..part_count. A range that is reversed or lies past the end
                // gives an empty list, not an error.
                for (std::uint32_t n = std::max(1u, from); n <= std::min(to, u.part_count); ++n) nums.push_back(n);
                a.body = nlohmann::json{{"parts", urls(u, nums, 1000)}}.dump();
                return true;
            }
            if (seg[3] == "complete") {
                // The injected failure comes before the part list is looked at and leaves the
                // stored parts alone, so a later completion of the same session can succeed
                // without any part being sent again.
                if (settings.complete_failures > 0) {
                    --settings.complete_failures;
                    a.status = 500;
                    a.body = R"({"message":"assembly failed"})";
                    return true;
                }
                auto j = json_body();
                std::vector<std::uint32_t> with;
                // Completion needs as many entries as the file has parts, and for each a stored
                // part with the same unquoted ETag. A missing "parts" key reads as null, which
                // fails the is_array() test.
                bool good = j.is_object() && j["parts"].is_array() && j["parts"].size() == u.part_count;
                if (good)
                    for (const auto& p : j["parts"]) {
                        std::uint32_t n = p.value("part_number", 0u);
                        with.push_back(n);
                        auto sp = u.parts.find(n);
                        if (sp == u.parts.end() || sp->second.etag != p.value("etag", "")) good = false;
                    }
                if (!good) {
                    a.status = 400;
                    a.body = R"({"message":"parts do not match"})";
                    return true;
                }
                // Set only once the entries have passed, so a refused list leaves neither the flag
                // nor completed_with behind.
                u.completed = true;
                u.completed_with = with;
                a.body = R"({"status":"processing"})";
                return true;
            }
            if (seg[3] == "abort") {
                u.aborted = true;
                a.status = 204;
                return true;
            }
            if (seg[3] == "resume") {
                auto stored = nlohmann::json::array();
                std::vector<std::uint32_t> missing;
                // Splits the parts by what the service holds. Only missing parts get URLs here, at
                // most urls_in_slot of them; a client that must resend a stored part, having lost
                // its ETag, has to ask the "parts" action for one.
                for (std::uint32_t n = 1; n <= u.part_count; ++n) {
                    if (u.parts.count(n))
                        stored.push_back(n);
                    else
                        missing.push_back(n);
                }
                a.body = nlohmann::json{{"part_size", u.part_size},
                                        {"part_count", u.part_count},
                                        {"uploaded_parts", stored},
                                        {"parts", urls(u, missing, settings.urls_in_slot)}}
                             .dump();
                return true;
            }
            return false;
        }
        if (seg.size() == 2 && seg[1] == "recordings") {
            if (!authed(req)) return unauthorized();
            if (method == "GET") {
                auto data = nlohmann::json::array();
                for (const auto& r : recordings) data.push_back(nlohmann::json::parse(r.json));
                a.body = nlohmann::json{{"data", data}}.dump();
                return true;
            }
            if (method == "DELETE") {
                auto j = json_body();
                // Each id ends up in one of the two lists and the status stays 200, so the client
                // has to read `failed` to learn of a partial result.
                auto deleted = nlohmann::json::array(), failed = nlohmann::json::array();
                if (j.is_object() && j["ids"].is_array())
                    for (const auto& id : j["ids"]) {
                        // Ids may come as strings or numbers: the number 7 is dumped as "7" and
                        // matched against the stored string id.
                        std::string s = id.is_string() ? id.get<std::string>() : id.dump();
                        if (erase_recording(s))
                            deleted.push_back(s);
                        else
                            failed.push_back({{"id", s}, {"reason", "not_found"}});
                    }
                a.body = nlohmann::json{{"deleted", deleted}, {"failed", failed}}.dump();
                return true;
            }
            return false;
        }
        if (seg.size() == 3 && seg[1] == "recordings") {
            if (!authed(req)) return unauthorized();
            auto* r = find_recording(seg[2]);
            if (!r) {
                a.status = 404;
                a.body = R"({"message":"not found"})";
                return true;
            }
            if (method == "GET") {
                auto data = nlohmann::json::parse(r->json);
                // The metadata is joined in only for the single recording; the list above returns
                // the entries without it.
                data["meta"] = nlohmann::json::parse(r->meta);
                a.body = nlohmann::json{{"data", data}}.dump();
                return true;
            }
            if (method == "PATCH") {
                auto j = json_body();
                auto data = nlohmann::json::parse(r->json);
                // Only is_public and guild_id are taken over; other keys are ignored. A key sent
                // as null is stored as null, while an absent key keeps its value.
                if (j.is_object()) {
                    if (j.contains("is_public")) data["is_public"] = j["is_public"];
                    if (j.contains("guild_id")) data["guild_id"] = j["guild_id"];
                }
                r->json = data.dump();
                a.body = nlohmann::json{{"data", data}}.dump();
                return true;
            }
            if (method == "DELETE") {
                erase_recording(seg[2]);
                a.status = 204;
                return true;
            }
            return false;
        }
        // Both actions need an existing recording. The tracks endpoints share this prefix and are
        // handled further down, where the recording is not looked up.
        if (seg.size() == 4 && seg[1] == "recordings" && (seg[3] == "playback" || seg[3] == "clip")) {
            if (!authed(req)) return unauthorized();
            if (!find_recording(seg[2])) {
                a.status = 404;
                a.body = R"({"message":"not found"})";
                return true;
            }
            if (seg[3] == "playback" && method == "GET") {
                a.body = nlohmann::json{{"stream_url", "https://cdn.example/" + seg[2] + "/index.m3u8"},
                                        {"embed_url", "https://korvalen.example/embed/" + seg[2]}}
                             .dump();
                return true;
            }
            if (seg[3] == "clip" && method == "POST") {
                a.status = 201;
                a.body = nlohmann::json{{"id", "clip-" + std::to_string(next_clip++)}}.dump();
                return true;
            }
            return false;
        }
        if (seg.size() == 3 && seg[1] == "guilds" && seg[2] == "join" && method == "POST") {
            if (!authed(req)) return unauthorized();
            auto j = json_body();
            if (!j.is_object() || j.value("invite_code", "") != guild_code) {
                a.status = 422;
                a.body = R"({"message":"The invite code is invalid."})";
                return true;
            }
            a.body = R"({"guild":{"id":9,"name":"Night Watch","slug":"night-watch"}})";
            return true;
        }
        if (seg.size() == 3 && seg[1] == "wcl" && seg[2] == "fight-link" && method == "POST") {
            if (!authed(req)) return unauthorized();
            a.body = nlohmann::json{{"url", wcl_url}}.dump();
            return true;
        }
        if (seg.size() == 2 && seg[1] == "announcements" && method == "GET") {
            a.body = announcements;
            return true;
        }
        if (seg.size() == 3 && seg[1] == "broadcasting" && seg[2] == "auth" && method == "POST") {
            if (!authed(req)) return unauthorized();
            // httplib fills these parameters from the query as well as from a form-encoded body.
            auto channel = req.get_param_value("channel_name");
            auto socket = req.get_param_value("socket_id");
            if (!channel.starts_with("private-") || socket.empty()) {
                a.status = 403;
                a.body = R"({"message":"forbidden"})";
                return true;
            }
            // The realtime protocol's channel signature: HMAC-SHA256 of "<socket_id>:<channel>".
            const std::string text = socket + ":" + channel;
            unsigned char mac[EVP_MAX_MD_SIZE];
            unsigned int mac_len = 0;
            HMAC(EVP_sha256(), realtime_secret.data(), static_cast<int>(realtime_secret.size()),
                 reinterpret_cast<const unsigned char*>(text.data()), text.size(), mac, &mac_len);
            static const char* hex = "0123456789abcdef";
            std::string sig;
            // Two hex digits per byte, high half first: the 32 bytes of the HMAC become 64
            // characters, sent after the app key and a colon.
            for (unsigned int i = 0; i < mac_len; ++i) {
                sig += hex[mac[i] >> 4];
                sig += hex[mac[i] & 15];
            }
            a.body = nlohmann::json{{"auth", realtime_key + ":" + sig}}.dump();
            return true;
        }
        if (seg.size() >= 4 && seg[1] == "recordings" && seg[3] == "tracks" && method == "POST") {
            if (!authed(req)) return unauthorized();
            // Creates the record's track map on first use, so the record id need not belong to a
            // known upload or recording.
            auto& recs = tracks[seg[2]];
            if (seg.size() == 4) {
                auto j = json_body();
                std::string name = j.is_object() ? j.value("name", "") : "";
                // Only a completed track blocks its name. One that was started or sent but not
                // completed gets a new URL, so an interrupted track upload can be tried again.
                if (recs.count(name) && recs[name].completed) {
                    a.status = 409;
                    a.body = R"({"error":"track_exists"})";
                    return true;
                }
                a.body = nlohmann::json{{"put_url", "http://127.0.0.1:" + std::to_string(port) + "/storage/track/" +
                                                        seg[2] + "/" + name + "?X-Amz-Signature=track-sig"}}
                             .dump();
                return true;
            }
            if (seg.size() == 6 && seg[5] == "complete") {
                auto j = json_body();
                // operator[] creates the track if no PUT came before, so a completed entry with
                // size 0 means that its bytes did not arrive.
                auto& t = recs[seg[4]];
                t.completed = true;
                t.etag_completed = j.is_object() ? j.value("etag", "") : "";
                a.status = 204;
                return true;
            }
        }
        if (seg.size() == 3 && seg[0] == "auth" && seg[1] == "blizzard" && seg[2] == "start") return false;
        return false;
    }

    // Sleeps for `d` unless the double is being stopped or the waits are released; returns
    // false when stopping.
    bool wait(std::chrono::milliseconds d) {
        // Locks mu itself, so a caller that holds the lock must release it first, as the slow-part
        // branch does.
        std::unique_lock lock(mu);
        // Remembers the release count at the start, so release_waits() ends the waits already
        // running while later ones last their full time. A released wait returns true, and its
        // request goes on as if the delay had passed.
        const std::uint64_t gen = released;
        stop_cv.wait_for(lock, d, [&] { return stopping || released != gen; });
        return !stopping;
    }

    // `key` is "METHOD path". State changes come first and faults last: a fault on /api/uploads
    // that answers 409 still leaves a new session in `uploads`, and a faulted part PUT is still
    // stored.
    void serve(const std::string& key, const httplib::Request& req, httplib::Response& res) {
        std::function<std::string()> handler;
        Fault fault;
        bool has_fault = false;
        {
            std::lock_guard lock(mu);
            // Counted before the answer is worked out, so wait_hits() can return while the request
            // is still held in a delay. Tests use this to cancel in the middle of a part.
            ++hits[req.path];
            hit_cv.notify_all();
            SeenRequest seen_req{
                key.substr(0, key.find(' ')),         req.path, req.target, req.get_header_value("Authorization"),
                req.get_header_value("Content-Type"), {},       req.body};
            // httplib keeps repeated headers as separate entries; here a later one of the same
            // name overwrites the earlier one.
            for (const auto& [name, value] : req.headers) seen_req.headers[name] = value;
            seen.push_back(std::move(seen_req));
            auto r = routes.find(key);
            // The handler and the fault are copied under the lock. A set_route(), set_fault() or
            // clear_fault() call made from here on affects later requests only.
            if (r != routes.end()) handler = r->second;
            auto f = faults.find(req.path);
            if (f != faults.end()) {
                fault = f->second;
                has_fault = true;
            }
        }
        Answer answer;
        bool found = false;
        // A registered route wins over the endpoints of api(). It runs without mu, because
        // handlers such as the one for /api/encounters lock it themselves.
        if (handler) {
            answer.body = handler();
            found = true;
        } else {
            std::unique_lock lock(mu);
            found = api(key.substr(0, key.find(' ')), req, answer, lock);
        }
        // Replaces the whole answer, so a status or header that api() set before it gave up does
        // not leak into the 404.
        if (!found) answer = Answer{404, R"({"error":"not found"})", {}, false};
        for (const auto& [name, value] : answer.headers) res.set_header(name, value);
        // Decided before the faults are applied, so a dropped exchange ignores a fault set on the
        // same path.
        if (answer.drop) {
            // Headers go out, then the connection closes before the announced body: the client
            // sees a broken exchange.
            res.status = 200;
            res.set_content_provider(1024, "application/octet-stream",
                                     [](size_t, size_t, httplib::DataSink&) { return false; });
            return;
        }
        std::string body = std::move(answer.body);
        int status = answer.status;
        if (has_fault) {
            // Only the fields that the fault sets are replaced. Headers from the original answer
            // stay, so a part PUT answered with a faulted 500 still carries its ETag.
            if (fault.status) status = *fault.status;
            if (fault.body) body = *fault.body;
            // A false return means that the double is stopping, and the handler leaves at once
            // instead of holding up the shutdown.
            if (fault.delay_headers.count() > 0 && !wait(fault.delay_headers)) return;
        }
        res.status = status;
        if (has_fault && fault.chunked) {
            // The provider runs after serve() has returned, so it has to own the body and its copy
            // of the fault.
            auto shared = std::make_shared<std::string>(std::move(body));
            res.set_chunked_content_provider(
                fault.content_type, [this, shared, fault](size_t offset, httplib::DataSink& sink) {
                    // `offset` is the number of bytes sent so far, so the body delay happens once,
                    // after the headers have gone out.
                    if (offset == 0 && fault.delay_body.count() > 0 && !wait(fault.delay_body)) return false;
                    std::size_t end = fault.truncate_at ? std::min(*fault.truncate_at, shared->size()) : shared->size();
                    // Sends at most 1024 bytes per call: a body of 2500 bytes goes out as 1024,
                    // 1024 and 452, and the next call, at offset 2500, ends the stream.
                    if (offset < end) sink.write(shared->data() + offset, std::min<std::size_t>(end - offset, 1024));
                    if (offset >= end) {
                        if (fault.truncate_at) return false;  // break off without the final chunk
                        sink.done();
                    }
                    return true;
                });
            return;
        }
        // The plain case, in which nothing has to happen while the body is being sent. A faulted
        // answer with an empty body is left without content and without a content type.
        if (!has_fault || (fault.delay_body.count() == 0 && !fault.truncate_at)) {
            if (!body.empty() || !has_fault)
                res.set_content(body, has_fault ? fault.content_type.c_str() : "application/json");
            return;
        }
        auto shared = std::make_shared<std::string>(std::move(body));
        res.set_content_provider(
            shared->size(), fault.content_type, [this, shared, fault](size_t offset, size_t, httplib::DataSink& sink) {
                if (offset == 0 && fault.delay_body.count() > 0 && !wait(fault.delay_body)) return false;
                std::size_t end = fault.truncate_at ? std::min(*fault.truncate_at, shared->size()) : shared->size();
                if (offset < end) sink.write(shared->data() + offset, end - offset);
                return !fault.truncate_at;  // false closes the connection before the announced length
            });
    }
};

CloudDouble::CloudDouble() : impl_(std::make_unique<Impl>()) {
    // The lambdas below keep this raw pointer. They are stored inside Impl or run on its server,
    // so they do not outlive it.
    auto* impl = impl_.get();
    // The built-in routes sit in the same map that set_route() writes, so a test can replace them.
    impl->routes["GET /api/encounters"] = [impl] {
        std::lock_guard lock(impl->mu);
        return impl->encounters_body;
    };
    impl->routes["GET /api/time"] = [impl] {
        std::int64_t offset;
        {
            std::lock_guard lock(impl->mu);
            offset = impl->clock_offset_ms;
        }
        auto now =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch());
        // The offset is added to the real clock at each request: 5000 makes the service run five
        // seconds ahead, and a negative value makes it lag.
        return R"({"utc_ms":)" + std::to_string(now.count() + offset) + "}";
    };
    // httplib sends HEAD requests through the Get handlers, so they reach serve() as "GET".
    // req.path comes without the query, which keeps route and fault keys free of it.
    auto dispatch = [impl](const char* method) {
        return [impl, method](const httplib::Request& req, httplib::Response& res) {
            impl->serve(std::string(method) + " " + req.path, req, res);
        };
    };
    // Has its own handler because it answers with a redirect. It counts the hit itself but
    // bypasses serve(), so faults and the request record do not apply to it.
    impl->server.Get("/auth/blizzard/start", [impl](const httplib::Request& req, httplib::Response& res) {
        {
            std::lock_guard lock(impl->mu);
            ++impl->hits[req.path];
        }
        auto redirect = req.get_param_value("redirect_uri");
        auto state = req.get_param_value("state");
        auto challenge = req.get_param_value("code_challenge");
        // Derived from the challenge and the state, so the same login start gives the same code,
        // from code-0 to code-99999.
        std::string code = "code-" + std::to_string(Impl::fnv(challenge + state) % 100000);
        {
            std::lock_guard lock(impl->mu);
            // Ties the code to its challenge for the later token exchange, which is refused for a
            // code not stored here.
            impl->bnet_challenges[code] = challenge;
        }
        if (req.get_param_value("code_challenge_method") != "S256" || redirect.empty()) {
            res.status = 400;
            return;
        }
        res.status = 302;
        res.set_header("Location", redirect + "?code=" + code + "&state=" + state);
    });
    // Allows request bodies of up to 4 GiB.
    impl->server.set_payload_max_length(std::size_t{1} << 32);
    // An idle kept-alive connection occupies a server thread, so it is given up after one second.
    impl->server.set_keep_alive_timeout(1);
    // Must come before the ".*" patterns below: httplib takes the first matching handler in order
    // of registration, and the catch-all would hide any added after it for the same method.
    impl->releases.install(impl->server);
    impl->server.Get(".*", dispatch("GET"));
    impl->server.Post(".*", dispatch("POST"));
    impl->server.Put(".*", dispatch("PUT"));
    impl->server.Patch(".*", dispatch("PATCH"));
    impl->server.Delete(".*", dispatch("DELETE"));
    // Lets the system choose a free port, so several doubles can run at once. The port has to be
    // known before the base URL is handed on and before the thread starts serving.
    impl->port = impl->server.bind_to_any_port("127.0.0.1");
    if (impl->port <= 0) throw std::runtime_error("cloud double: cannot bind 127.0.0.1");
    impl->releases.set_base("http://127.0.0.1:" + std::to_string(impl->port));
    impl->thread = std::thread([impl] { impl->server.listen_after_bind(); });
    // stop() only acts on a running server: wait until the accept loop runs.
    if (!wait_until([&] { return impl->server.is_running(); }, std::chrono::seconds(20), std::chrono::milliseconds(1)))
        throw std::runtime_error("cloud double: the server did not start");
}

// The order matters: sleeping handlers are woken first, since the server's thread cannot finish
// while one of them sits out a long delay. The join then makes sure that no handler touches Impl
// while it is destroyed.
CloudDouble::~CloudDouble() {
    {
        std::lock_guard lock(impl_->mu);
        // Set under mu so that a handler just about to sleep either sees the flag or gets the
        // notification.
        impl_->stopping = true;
    }
    impl_->stop_cv.notify_all();
    impl_->server.stop();
    if (impl_->thread.joinable()) impl_->thread.join();
}

// Hands out a reference into Impl without taking mu; it is valid as long as the double lives.
ReleaseShelf& CloudDouble::releases() { return impl_->releases; }

int CloudDouble::port() const { return impl_->port; }
std::string CloudDouble::base() const { return "http://127.0.0.1:" + std::to_string(impl_->port); }
std::string CloudDouble::api_base() const { return base() + "/api"; }

void CloudDouble::set_encounters_body(std::string body) {
    std::lock_guard lock(impl_->mu);
    impl_->encounters_body = std::move(body);
}

void CloudDouble::set_clock_offset_ms(std::int64_t offset_ms) {
    std::lock_guard lock(impl_->mu);
    impl_->clock_offset_ms = offset_ms;
}

// Replaces the route for this method and path, also where api() has an endpoint. The handler's
// text goes out as JSON with status 200 unless a fault changes it. It runs on server threads,
// possibly several at a time, so it has to guard the state it shares with the test.
void CloudDouble::set_route(const std::string& method, const std::string& path, std::function<std::string()> handler) {
    std::lock_guard lock(impl_->mu);
    impl_->routes[method + " " + path] = std::move(handler);
}

// Takes the path without the query. The fault replaces an earlier one and stays for each request
// to that path until clear_fault().
void CloudDouble::set_fault(const std::string& path, Fault fault) {
    std::lock_guard lock(impl_->mu);
    impl_->faults[path] = std::move(fault);
}

// Ends the delays running now, part delays and fault delays alike, without stopping the server.
// After a client has given up on a silent storage, this frees the server threads still sleeping
// for it.
void CloudDouble::release_waits() {
    {
        std::lock_guard lock(impl_->mu);
        ++impl_->released;
    }
    impl_->stop_cv.notify_all();
}

void CloudDouble::clear_fault(const std::string& path) {
    std::lock_guard lock(impl_->mu);
    impl_->faults.erase(path);
}

void CloudDouble::set_token(std::string token) {
    std::lock_guard lock(impl_->mu);
    impl_->token = std::move(token);
}
void CloudDouble::set_credentials(std::string email, std::string password) {
    std::lock_guard lock(impl_->mu);
    impl_->email = std::move(email);
    impl_->password = std::move(password);
}
// Replaces the settings as a whole, remaining fault counts included. To change one field, start
// from upload_settings(), as the tests do.
void CloudDouble::set_upload_settings(UploadSettings settings) {
    std::lock_guard lock(impl_->mu);
    impl_->settings = std::move(settings);
}
UploadSettings CloudDouble::upload_settings() const {
    std::lock_guard lock(impl_->mu);
    return impl_->settings;
}
// Returns a copy taken at this moment: later requests do not show in it, so a test can hold a
// "before" and an "after" of the same session.
std::optional<UploadState> CloudDouble::upload(const std::string& record_id) const {
    std::lock_guard lock(impl_->mu);
    auto it = impl_->uploads.find(record_id);
    if (it == impl_->uploads.end()) return std::nullopt;
    return it->second;
}
std::string CloudDouble::last_record_id() const {
    std::lock_guard lock(impl_->mu);
    return impl_->last_record;
}
std::map<std::string, TrackState> CloudDouble::tracks(const std::string& record_id) const {
    std::lock_guard lock(impl_->mu);
    auto it = impl_->tracks.find(record_id);
    return it == impl_->tracks.end() ? std::map<std::string, TrackState>{} : it->second;
}
int CloudDouble::storage_requests_with_authorization() const {
    std::lock_guard lock(impl_->mu);
    return impl_->storage_auth;
}
std::vector<std::pair<std::string, bool>> CloudDouble::heartbeats() const {
    std::lock_guard lock(impl_->mu);
    return impl_->heartbeats;
}
std::vector<std::string> CloudDouble::revoked_tokens() const {
    std::lock_guard lock(impl_->mu);
    return impl_->revoked;
}
int CloudDouble::battlenet_exchanges() const {
    std::lock_guard lock(impl_->mu);
    return impl_->bnet_ok;
}
std::vector<std::string> CloudDouble::diagnostics() const {
    std::lock_guard lock(impl_->mu);
    return impl_->diagnostics;
}

// An empty path returns everything recorded, in order of arrival; otherwise the path must match
// exactly, without the query.
std::vector<SeenRequest> CloudDouble::requests(const std::string& path) const {
    std::lock_guard lock(impl_->mu);
    std::vector<SeenRequest> out;
    for (const auto& r : impl_->seen)
        if (path.empty() || r.path == path) out.push_back(r);
    return out;
}
void CloudDouble::add_recording(CloudRecordingEntry entry) {
    std::lock_guard lock(impl_->mu);
    impl_->recordings.push_back(std::move(entry));
}
bool CloudDouble::has_recording(const std::string& id) const {
    std::lock_guard lock(impl_->mu);
    return impl_->find_recording(id) != nullptr;
}
void CloudDouble::set_guild_code(std::string code) {
    std::lock_guard lock(impl_->mu);
    impl_->guild_code = std::move(code);
}
void CloudDouble::set_wcl_url(std::string url) {
    std::lock_guard lock(impl_->mu);
    impl_->wcl_url = std::move(url);
}
// Both values change under one lock, so no channel signature mixes the new key with the old
// secret.
void CloudDouble::set_realtime_app(std::string key, std::string secret) {
    std::lock_guard lock(impl_->mu);
    impl_->realtime_key = std::move(key);
    impl_->realtime_secret = std::move(secret);
}

void CloudDouble::set_announcements_body(std::string body) {
    std::lock_guard lock(impl_->mu);
    impl_->announcements = std::move(body);
}

// `n` is the total since the double was created, not the hits after this call, so it returns at
// once if they have already come. False means that the limit passed first.
bool CloudDouble::wait_hits(const std::string& path, int n, std::chrono::milliseconds limit) const {
    std::unique_lock lock(impl_->mu);
    return impl_->hit_cv.wait_for(lock, limit, [&] {
        auto it = impl_->hits.find(path);
        return it != impl_->hits.end() && it->second >= n;
    });
}

// A path that was not requested gives 0 and gets no entry in the map.
int CloudDouble::hits(const std::string& path) const {
    std::lock_guard lock(impl_->mu);
    auto it = impl_->hits.find(path);
    return it == impl_->hits.end() ? 0 : it->second;
}

}  // namespace korvalen::test
