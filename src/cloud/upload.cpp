/*
 * Sends a recording's video to the cloud in numbered parts and turns the result into one
 * UploadOutcome. The fresh flow asks the service for a session and stores it in the library; the
 * resume flow asks which parts are still lacking. Both then gather presigned addresses, let
 * run_multipart_parts send the parts on worker threads, and end in conclude, which completes,
 * pauses or aborts the session. The workers share byte counters and an ETag map, and watch the
 * caller's cancel and pause flags. Part lengths are cut from a file size read once at the start,
 * so check_geometry must accept the service's part layout before anything is sent.
 */
#include "cloud/upload.hpp"

#include "cloud/api.hpp"
#include "cloud/http.hpp"
#include "cloud/metadata.hpp"
#include "cloud/records.hpp"
#include "cloud/sidecars.hpp"
#include "core/error.hpp"
#include "library/db/statements.hpp"
#include "util/log.hpp"
#include "util/text.hpp"
#include "util/thread.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <mutex>
#include <system_error>
#include <thread>

namespace korvalen::cloud {

namespace {

using Clock = std::chrono::steady_clock;
// Upper bound for one piece handed to the HTTP client, so flags and progress are looked at at
// least once per 256 KiB of a part.
constexpr std::size_t kChunk = 262144;
// Counts the first try too: a part gets at most two retries.
constexpr int kAttempts = 3;
// Together with kMaxPartSize this keeps part_size * part_count near 5.4e13 at most, far below the
// 64-bit limit; check_geometry relies on that.
constexpr std::uint32_t kMaxParts = 10000;
constexpr std::uint64_t kMaxPartSize = 5ull << 30;  // 5 GiB

auto lg() {
    static auto logger = log::get("korvalen::cloud");
    return logger;
}

core::BackendError err(std::string text) { return core::BackendError::backend(std::move(text)); }

// Falls back to the bare number when there is no phrase: 404 with the phrase "Not Found" gives
// "404 Not Found", otherwise just "404".
std::string status_text(long status) {
    std::string r = reason_phrase(status);
    return r.empty() ? std::to_string(status) : std::to_string(status) + " " + r;
}

// Which flag is set: "paused" wins over "cancelled" (a paused upload stays resumable).
std::string flag_reason(const UploadControl& c) {
    if (c.cancel.load()) return "cancelled";
    if (c.pause.load()) return "paused";
    return {};
}
bool any_flag(const UploadControl& c) { return c.cancel.load() || c.pause.load(); }

// Sleeps until `until`, in steps of at most 20 ms; ends early (returning the reason) when a flag
// is set, so pause and cancel answer at once even under a low speed limit.
std::string sleep_until(Clock::time_point until, const UploadControl& c) {
    for (;;) {
        if (auto why = flag_reason(c); !why.empty()) return why;
        auto now = Clock::now();
        // Flags are tested before the clock, so a set flag is reported even when the deadline has
        // already passed. With 50 ms left and no flag, the sleeps are about 20, 20 and 10 ms.
        if (now >= until) return {};
        std::this_thread::sleep_for(std::min<Clock::duration>(until - now, std::chrono::milliseconds(20)));
    }
}

// State shared by the workers of one run. It lives on the stack of run_multipart_parts, which
// joins the threads before leaving.
struct Shared {
    // Bytes handed to the HTTP client, counted piece by piece on top of the baseline. A failed
    // attempt takes its own bytes back, so this value can go down.
    std::atomic<std::uint64_t> uploaded{0};
    // Bytes of whole parts whose ETag has been stored in the library, plus the baseline. It only
    // grows, and it becomes the pause offset.
    std::atomic<std::uint64_t> confirmed{0};
    // Bytes already held by the service before this run. Pacing subtracts them, otherwise a
    // resumed upload would wait for data it never sent.
    std::uint64_t baseline = 0;
    Clock::time_point start;
    std::mutex mu;  // guards etags
    std::map<std::uint32_t, std::string> etags;
    std::atomic<int> in_flight{0};
    std::atomic<int> max_in_flight{0};
};

// The instant at which `bytes` (counted from the run's baseline) may have gone out under the
// limit L KiB/s.
Clock::time_point paced_at(const Shared& sh, std::uint64_t counter, std::uint32_t limit) {
    // With limit 100 and 204800 bytes sent since the baseline, secs is 204800 / 102400 = 2, so the
    // result is two seconds after the start. The limit must not be 0, since it is the divisor;
    // callers test that first.
    std::uint64_t sent = counter > sh.baseline ? counter - sh.baseline : 0;
    double secs = static_cast<double>(sent) / (static_cast<double>(limit) * 1024.0);
    return sh.start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(secs));
}

// Loads one whole part into memory so that retries can send the same bytes without reading the
// file again. With up to four workers, as many parts can be in memory at once.
util::Result<std::vector<char>, std::string> read_part(const std::filesystem::path& video, std::uint64_t offset,
                                                       std::uint64_t length, std::uint32_t n) {
    std::vector<char> buf;
    try {
        // The length comes from the service's part size and may be gigabytes, so a failed
        // allocation is turned into an error text instead of escaping from a worker thread.
        buf.resize(length);
    } catch (const std::exception& e) {
        return "read part " + std::to_string(n) + ": " + e.what();
    }
    // Each call opens its own descriptor and pread takes an explicit offset, so parallel workers
    // do not disturb one another's file position.
    int fd = ::open(video.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return "read part " + std::to_string(n) + ": " + std::strerror(errno);
    std::uint64_t got = 0;
    while (got < length) {
        ssize_t r = ::pread(fd, buf.data() + got, length - got, static_cast<off_t>(offset + got));
        if (r < 0 && errno == EINTR) continue;
        // Zero means the file ended early, for example because it was shortened after its size was
        // read. The part then fails rather than going out with padding bytes.
        if (r <= 0) {
            std::string why = r < 0 ? std::strerror(errno) : "failed to fill whole buffer";
            ::close(fd);
            return "read part " + std::to_string(n) + ": " + why;
        }
        got += static_cast<std::uint64_t>(r);
    }
    ::close(fd);
    return buf;
}

// A usable ETag: visible ASCII and tabs only, trimmed of white space, then of double quotes.
std::optional<std::string> clean_etag(const std::string* raw) {
    if (!raw) return std::nullopt;
    // The raw value is tested before trimming, so a control or non-ASCII byte anywhere rejects the
    // whole header.
    for (unsigned char c : *raw)
        if (c != '\t' && (c < 0x20 || c > 0x7e)) return std::nullopt;
    std::string v = util::trimmed(*raw);
    auto b = v.find_first_not_of('"');
    // A value of nothing but quotes, or of nothing at all, counts as no ETag. A value such as
    // "abc" in quotes becomes abc.
    if (b == std::string::npos) return std::nullopt;
    auto e = v.find_last_not_of('"');
    v = v.substr(b, e - b + 1);
    if (v.empty()) return std::nullopt;
    return v;
}

// Result of sending one part: either an ETag, or no ETag and the text of the last error.
struct PartAnswer {
    std::optional<std::string> etag;
    std::string error;
};

// Reads part n once, then tries the PUT up to kAttempts times, each try streaming from the same
// buffer. It succeeds only when the response has both a success status and a usable ETag.
PartAnswer upload_part(std::uint32_t n, const std::string& url, const PartRun& run, UploadDeps& deps, Shared& sh) {
    const auto& ctl = deps.control;
    std::uint64_t length = part_length(run.part_size, run.total, n);
    // Part numbers start at 1, so n must not be 0 here; part 3 of 100-byte parts starts at byte
    // 200.
    auto data = read_part(run.video, run.part_size * (n - 1), length, n);
    if (!data) return {std::nullopt, data.error()};
    std::string last_error = "part " + std::to_string(n) + ": no attempts";
    for (int attempt = 1; attempt <= kAttempts; ++attempt) {
        // Position and counters belong to one attempt and start from zero again on a retry,
        // because the whole part is sent anew.
        std::uint64_t attempt_bytes = 0;
        std::uint64_t pos = 0;
        std::size_t prev = 0;
        auto last_event = Clock::now();
        BodyStream body;
        body.length = length;
        body.read = [&](char* out, std::size_t max) -> std::optional<std::size_t> {
            // A piece is counted only when the client comes back for the next one, not when it is
            // handed over. Bytes of an interrupted last piece therefore never enter the shared
            // counter.
            if (prev) {
                std::uint64_t up = sh.uploaded.fetch_add(prev) + prev;
                attempt_bytes += prev;
                prev = 0;
                // Limits progress records to about ten per second for each part being sent.
                if (Clock::now() - last_event >= std::chrono::milliseconds(100)) {
                    emit_upload_status(deps.progress, run.recording_id, std::min(run.total, up),
                                       std::min(run.total, sh.confirmed.load()), run.total, "uploading");
                    last_event = Clock::now();
                }
            }
            // Zero marks the end of the body, while an empty optional together with stop_reason
            // breaks the request off.
            if (pos >= length) return 0;
            if (auto why = flag_reason(ctl); !why.empty()) {
                body.stop_reason = why;
                return std::nullopt;
            }
            std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>({max, kChunk, length - pos}));
            // The limit is read again for each piece, so a change made while a part is being sent
            // takes effect at the next piece.
            if (std::uint32_t limit = ctl.speed_limit_kib.load(); limit != 0) {
                // Shape the rate while the part is sent: small pieces, each let out when the
                // run's byte count allows it.
                std::size_t piece = std::max<std::size_t>(4096, static_cast<std::size_t>(limit) * 1024 / 20);
                take = std::min(take, piece);
                // The piece about to go is included in the count, so the wait comes before the
                // bytes: at limit 200 the first 10240 bytes go out 50 ms after the start. The
                // counter is shared, so the limit holds for the run as a whole rather than per
                // worker.
                if (auto why = sleep_until(paced_at(sh, sh.uploaded.load() + take, limit), ctl); !why.empty()) {
                    body.stop_reason = why;
                    return std::nullopt;
                }
            }
            std::memcpy(out, data->data() + pos, take);
            pos += take;
            prev = take;
            return take;
        };
        // Lets the client ask for a stop outside the read callback as well, for instance when no
        // more body data is being requested.
        body.should_stop = [&] { return flag_reason(ctl); };

        HttpRequest req;
        req.method = "PUT";
        req.url = url;
        // No limit on the whole part (a speed limit may stretch it to any length), only on a
        // stall: a part of S bytes under a limit L takes S / L, which no fixed limit covers.
        req.timeout = std::chrono::milliseconds(0);
        req.stall_timeout = deps.part_stall_timeout;
        req.connect_timeout = std::chrono::seconds(15);
        req.max_body_bytes = 1 << 20;
        auto r = http_send_stream(req, body);
        // ok() only says that a response came back; the status is judged separately. A success
        // without a usable ETag is treated as a failed attempt, since the upload could not be
        // completed without it.
        if (r.ok() && r.response->success()) {
            if (auto etag = clean_etag(r.response->header("etag"))) return {*etag, {}};
            last_error = "part PUT: no ETag header in response";
        } else if (r.ok()) {
            last_error = "part PUT " + status_text(r.response->status) + ": " + service_text(r.response->body);
        } else {
            last_error = "part PUT network error: " + r.error.message;
        }
        // Takes back exactly what this attempt added, otherwise a retried part would be counted
        // twice in the progress and in the pacing.
        sh.uploaded.fetch_sub(attempt_bytes);
        // A stop by flag is not worth a retry. The text returned here does not reach the user,
        // because the worker drops errors once a flag is set.
        if (any_flag(ctl)) return {std::nullopt, last_error};
        lg()->warn("[cloud] part {} PUT attempt {}/{} failed: {}", n, attempt, kAttempts, last_error);
        // There is no wait after the last attempt, and a flag set during the wait ends the
        // retries.
        if (attempt < kAttempts)
            if (!sleep_until(Clock::now() + deps.retry_delay, ctl).empty()) return {std::nullopt, last_error};
    }
    return {std::nullopt, last_error};
}

// One part task; returns the error text, empty on success.
std::string part_task(std::uint32_t n, const PartRun& run, UploadDeps& deps, Shared& sh) {
    const auto& ctl = deps.control;
    // An empty text is also the answer for a skipped part, so after a pause or cancel the workers
    // run through the rest of the list without sending.
    if (any_flag(ctl)) return {};
    auto it = run.urls.find(n);
    if (it == run.urls.end()) return "no presigned URL for part " + std::to_string(n);
    int now = sh.in_flight.fetch_add(1) + 1;
    // Raises the recorded maximum without a lock. A failed exchange reloads `seen`, and the loop
    // ends as soon as another thread has stored a value at least as high.
    for (int seen = sh.max_in_flight.load(); now > seen && !sh.max_in_flight.compare_exchange_weak(seen, now);) {
    }
    auto etag = upload_part(n, it->second, run, deps, sh);
    sh.in_flight.fetch_sub(1);
    if (!etag.etag) return etag.error;
    // The ETag must be kept before the part counts as done: without it the upload could not be
    // completed after a resume.
    {
        // The library lock is held only for this one write, not during the transfer or the pacing
        // wait. A failed write fails the part even though the service has accepted it.
        auto guard = deps.library.lock();
        if (!guard) return "save part " + std::to_string(n) + " ETag: db lock";
        auto saved = library::save_part_etag(guard->db(), run.recording_id, n, *etag.etag);
        if (!saved) return "save part " + std::to_string(n) + " ETag: " + saved.error().message;
    }
    {
        std::lock_guard lock(sh.mu);
        sh.etags[n] = *etag.etag;
    }
    // fetch_add returns the old value, so the part's length is added once more to get the total
    // including this part.
    std::uint64_t conf =
        sh.confirmed.fetch_add(part_length(run.part_size, run.total, n)) + part_length(run.part_size, run.total, n);
    std::uint64_t up = sh.uploaded.load();
    emit_upload_status(deps.progress, run.recording_id, std::min(run.total, up), std::min(run.total, conf), run.total,
                       "uploading");
    // The result can be ignored: if a flag ended the wait, the next part_task call sees it at its
    // start.
    if (std::uint32_t limit = ctl.speed_limit_kib.load(); limit != 0) (void)sleep_until(paced_at(sh, up, limit), ctl);
    return {};
}

// Values common to the steps of one upload. It holds references, so the id, token and deps must
// outlive it; both flows build it on the stack from their own parameters.
struct Flow {
    const std::string& recording_id;
    const std::string& token;
    std::uint64_t total;
    UploadDeps& deps;
};

// The resume point is a convenience for a later start: a failed write costs only that (the upload
// then starts over), so it is logged and the upload goes on.
void save_resume(Flow& f, const std::string& record_id, std::optional<std::uint64_t> offset) {
    std::optional<library::ResumeRecord> resume;
    // Without an offset the optional stays empty, and writing it clears the stored resume point.
    if (offset) resume = library::ResumeRecord{record_id, static_cast<std::int64_t>(*offset)};
    if (auto w = library::save_upload_resume(f.deps.library, f.recording_id, resume); !w)
        lg()->error("[cloud] library write failed for recording {}: resume point not stored: {}", f.recording_id,
                    w.error().message);
}

// Stores a new upload session in the row: its cloud record id, and no part ETags.
core::Result<void> store_session(library::SharedLibrary& lib, const std::string& id, const std::string& record_id) {
    // Both writes happen under one lock, so no other user of the library sees the new record id
    // next to the old ETags.
    auto guard = lib.lock();
    if (!guard) return core::Error{core::Errc::Unavailable, "db lock"};
    if (auto w = library::set_cloud_record_id(guard->db(), id, record_id); !w)
        return core::Error{core::Errc::Io, "cloud record id not stored: " + w.error().message};
    if (auto w = library::clear_part_etags(guard->db(), id); !w)
        return core::Error{core::Errc::Io, "old part ETags not cleared: " + w.error().message};
    return {};
}

// Ends an upload before the part phase. Unlike conclude it touches neither the session nor the
// stored resume point, so a resume that fails early, for example with no network, can be tried
// again.
UploadOutcome failed(core::BackendError e, std::string record_id = {}) {
    UploadOutcome o;
    o.end = UploadEnd::Failed;
    o.record_id = std::move(record_id);
    o.error = std::move(e);
    return o;
}

// Fetches the missing addresses in batches of at most 1000 consecutive part numbers.
std::string fetch_missing_urls(Flow& f, const std::string& record_id, std::uint32_t part_count,
                               const std::vector<std::uint32_t>& to_send, std::map<std::uint32_t, std::string>& urls) {
    std::vector<std::uint32_t> missing;
    for (auto n : to_send)
        if (!urls.count(n)) missing.push_back(n);
    std::size_t i = 0;
    while (i < missing.size()) {
        std::uint32_t from = missing[i];
        // Example with 2000 parts and 3, 5 and 1500 missing: the first request covers 3 to 1002
        // and settles 3 and 5, the second covers 1500 to 2000. The cap at part_count keeps the
        // request within the session.
        std::uint32_t to = static_cast<std::uint32_t>(std::min<std::uint64_t>(part_count, std::uint64_t(from) + 999));
        lg()->info("[cloud] fetching part URLs {}..={}", from, to);
        auto batch = fetch_part_urls(f.token, record_id, from, to);
        if (!batch) return batch.error().message();
        // The answer may hold addresses for parts that are not being sent; they do no harm,
        // because addresses are looked up by part number. A number left out of the answer shows up
        // later as an error in part_task.
        for (const auto& p : batch->parts) urls[p.part_number] = p.url;
        while (i < missing.size() && missing[i] <= to) ++i;
    }
    return {};
}

// What follows the part phase; shared by both flows.
UploadOutcome conclude(Flow& f, const std::string& record_id, const std::filesystem::path& video, PartRunResult parts,
                       std::map<std::uint32_t, std::string> etags, bool slot_granted) {
    UploadOutcome o;
    o.record_id = record_id;
    o.slot_granted = slot_granted;
    if (parts.end == PartRunResult::End::Paused) {
        lg()->info("[cloud] upload paused at {}/{} — record {} kept", parts.paused_at, f.total, record_id);
        // The offset is for display and for the resume record; which parts to skip is decided on
        // resume from the service's list and the stored ETags.
        save_resume(f, record_id, parts.paused_at);
        emit_upload_paused(f.deps.progress, f.recording_id, parts.paused_at, f.total, record_id);
        o.end = UploadEnd::Paused;
        o.paused_at = parts.paused_at;
        o.error = err("paused");
        return o;
    }
    if (parts.end == PartRunResult::End::Failed) {
        save_resume(f, record_id, std::nullopt);
        // Both conditions are needed: an address request that failed on its own while the cancel
        // flag was set still ends as Failed with its real error.
        bool cancelled = f.deps.control.cancel.load() && parts.error == "cancelled";
        lg()->info("[cloud] upload {} — aborting server session {}", cancelled ? "cancelled" : "error", record_id);
        // The abort is best effort. When it fails, that is logged and the outcome stays the same.
        if (auto a = abort_multipart(f.token, record_id); !a)
            lg()->warn("[cloud] abort cleanup failed: {}", a.error().display());
        o.end = cancelled ? UploadEnd::Cancelled : UploadEnd::Failed;
        o.error = err(parts.error);
        return o;
    }
    // ETags from this run replace older ones of the same number, so a part that was sent again is
    // completed with its newest ETag.
    for (auto& [n, e] : parts.etags) etags[n] = e;
    emit_upload_status(f.deps.progress, f.recording_id, f.total, f.total, f.total, "finalizing");
    auto done = complete_multipart(f.token, record_id, etags);
    if (!done) {
        lg()->warn("[cloud] complete failed, keeping resumable: {}", done.error().display());
        // All bytes are at the service by now, so only the completion is left to repeat. A resume
        // that finds every part stored starts no workers and comes straight back to this step.
        save_resume(f, record_id, f.total);
        emit_upload_paused(f.deps.progress, f.recording_id, f.total, f.total, record_id);
        o.end = UploadEnd::Paused;
        o.paused_at = f.total;
        o.error = err("paused");
        return o;
    }
    save_resume(f, record_id, std::nullopt);
    emit_upload_status(f.deps.progress, f.recording_id, f.total, f.total, f.total, "uploaded");
    // Side files are started only after the completion succeeded, so a paused or failed upload
    // sends none.
    if (f.deps.sidecars) f.deps.sidecars->spawn(record_id, video, f.token);
    o.end = UploadEnd::Uploaded;
    return o;
}

util::Result<std::uint64_t, std::string> video_size(const std::filesystem::path& p) {
    std::error_code ec;
    auto st = std::filesystem::status(p, ec);
    if (ec) return "video file: " + ec.message();
    // Directories, pipes and devices are refused, because parts need a fixed size and reads at
    // chosen offsets.
    if (!std::filesystem::is_regular_file(st)) return std::string("video file: not a regular file");
    auto size = std::filesystem::file_size(p, ec);
    if (ec) return "video file: " + ec.message();
    return static_cast<std::uint64_t>(size);
}

}  // namespace

// With 100-byte parts and a total of 250, part 2 gives 100, part 3 starts at 200 and gives 50, and
// part 4 starts at 300 and gives 0.
std::uint64_t part_length(std::uint64_t part_size, std::uint64_t total, std::uint32_t n) {
    if (n == 0 || part_size == 0) return 0;
    std::uint64_t k = n - 1;
    // Tested by division before multiplying, since a wrapped product could look like a valid
    // offset inside the file.
    if (k != 0 && part_size > std::numeric_limits<std::uint64_t>::max() / k) return 0;
    std::uint64_t offset = part_size * k;
    if (offset >= total) return 0;
    return std::min(part_size, total - offset);
}

// Numbers outside 1 to part_count are ignored, so an odd entry in the service's list cannot
// inflate the sum. The set rules out counting a part twice.
std::uint64_t sum_done_part_bytes(std::uint32_t part_count, const std::set<std::uint32_t>& parts,
                                  std::uint64_t part_size, std::uint64_t total) {
    std::uint64_t sum = 0;
    for (auto n : parts)
        if (n >= 1 && n <= part_count) sum += part_length(part_size, total, n);
    return sum;
}

core::Result<void> check_geometry(std::uint64_t part_size, std::uint32_t part_count, std::uint64_t total) {
    if (part_size == 0) return core::Error{core::Errc::Invalid, "part_size 0"};
    if (part_count == 0) return core::Error{core::Errc::Invalid, "part_count 0"};
    if (part_size > kMaxPartSize)
        return core::Error{core::Errc::Invalid, "part_size " + std::to_string(part_size) + " too large"};
    if (part_count > kMaxParts)
        return core::Error{core::Errc::Invalid, "part_count " + std::to_string(part_count) + " too large"};
    // Both are bounded above, so the products fit in 64 bits.
    std::uint64_t covered = part_size * part_count;
    std::uint64_t before_last = part_size * (part_count - 1);
    // For 250 bytes in 100-byte parts only a count of 3 passes: 2 parts cover just 200, and with 4
    // the first three already reach 300, leaving the last one empty. An empty file needs exactly
    // one part.
    if (covered < total || (total > 0 && before_last >= total) || (total == 0 && part_count != 1))
        return core::Error{core::Errc::Invalid, std::to_string(part_count) + " parts of " + std::to_string(part_size) +
                                                    " bytes do not cover " + std::to_string(total) + " bytes"};
    return {};
}

// Blocks until the workers have finished or skipped every part in to_send, then reports how the
// run ended. It sends no complete or abort request; that is left to conclude.
PartRunResult run_multipart_parts(const PartRun& run, UploadDeps& deps) {
    Shared sh;
    sh.baseline = sum_done_part_bytes(run.part_count, run.stored, run.part_size, run.total);
    sh.uploaded = sh.baseline;
    sh.confirmed = sh.baseline;
    emit_upload_status(deps.progress, run.recording_id, sh.baseline, sh.baseline, run.total, "uploading");
    // The number of workers is chosen once, from the limit at the start: four without a limit, one
    // with. Later changes of the limit affect only the pacing.
    const unsigned width = deps.control.speed_limit_kib.load() == 0 ? 4 : 1;
    sh.start = Clock::now();

    // Workers claim parts by raising this index, so each part is taken by exactly one worker, in
    // list order.
    std::atomic<std::size_t> next{0};
    std::mutex result_mu;
    std::string first_error;
    std::atomic<std::uint32_t> sent{0};
    auto worker = [&] {
        for (;;) {
            std::size_t i = next.fetch_add(1);
            if (i >= run.to_send.size()) return;
            bool skipped = any_flag(deps.control);
            std::string e = part_task(run.to_send[i], run, deps, sh);
            if (e.empty() && !skipped) sent.fetch_add(1);
            // A failed part does not end the worker; it goes on with the next part, and only the
            // first error is kept for the result.
            if (e.empty()) continue;
            std::lock_guard lock(result_mu);
            // Errors that arrive once a flag is set are mostly a result of the stop itself, so
            // they are not recorded as the cause of a failure.
            if (!any_flag(deps.control) && first_error.empty()) first_error = e;
        }
    };
    {
        std::vector<std::thread> threads;
        for (unsigned i = 0; i < std::min<std::size_t>(width, run.to_send.size()); ++i)
            threads.push_back(util::start_thread("cloud-part-" + std::to_string(i), worker));
        // The threads use locals of this function by reference, so they must be joined before the
        // results are read and the function returns.
        for (auto& t : threads) t.join();
    }

    PartRunResult out;
    {
        std::lock_guard lock(sh.mu);
        out.etags = std::move(sh.etags);
    }
    out.parts_sent = sent.load();
    out.max_in_flight = static_cast<std::uint32_t>(sh.max_in_flight.load());
    // Pause is tested before cancel and before any error, so a run with both flags set ends as
    // Paused and its session is kept.
    if (deps.control.pause.load()) {
        out.end = PartRunResult::End::Paused;
        // Counts whole stored parts only; bytes of a part that was broken off are left out, since
        // that part is sent again from its beginning.
        out.paused_at = std::min(run.total, sh.confirmed.load());
        lg()->info("[cloud] multipart paused at {}/{}", out.paused_at, run.total);
    } else if (deps.control.cancel.load()) {
        lg()->info("[cloud] multipart cancelled");
        out.end = PartRunResult::End::Failed;
        out.error = "cancelled";
    } else if (first_error.empty()) {
        emit_upload_status(deps.progress, run.recording_id, run.total, run.total, run.total, "uploading");
        out.end = PartRunResult::End::Completed;
    } else {
        out.end = PartRunResult::End::Failed;
        out.error = first_error;
    }
    return out;
}

// Copies the row out under the lock, so the upload can later run without holding the library.
core::Result<library::RecordingRow> find_recording_for_upload(library::SharedLibrary& lib, const std::string& id) {
    auto guard = lib.lock();
    if (!guard) return core::Error{core::Errc::Unavailable, "db lock"};
    auto row = library::get_recording(guard->db(), id);
    if (!row) return core::Error{core::Errc::Io, row.error().message};
    if (!*row) return core::Error{core::Errc::NotFound, "recording not found"};
    library::RecordingRow out = std::move(**row);
    // The samples are optional extra data: if they cannot be read, the row is returned as it is
    // and the upload can still go ahead.
    if (auto hp = library::read_boss_hp(guard->db(), id)) out.boss_hp = library::write_compact(*hp);
    return out;
}

// Checks everything local first, so a bad token or an unreadable video costs no request. Once the
// session is stored in the library, each way out goes through conclude.
UploadOutcome upload_recording(const FreshUpload& up, UploadDeps& deps) {
    const auto& row = up.recording;
    if (auto why = check_token(up.token); !why.empty()) return failed(err(why));
    if (!row.file_path) return failed(err("recording has no video file"));
    std::filesystem::path video = *row.file_path;
    auto size = video_size(video);
    if (!size) return failed(err(size.error()));
    Flow f{row.id, up.token, *size, deps};
    emit_upload_status(deps.progress, row.id, 0, 0, f.total, "preparing");
    lg()->info("[cloud] upload start id={} size={} file={}", row.id, f.total, video.string());

    auto req = api_request("POST", "/uploads", std::chrono::seconds(30), up.token);
    if (!req) return failed(err("uploads request: " + req.error()));
    req->headers.emplace_back("Content-Type", "application/json");
    req->body = build_upload_metadata(row, f.total, up.guild_id);
    req->connect_timeout = std::chrono::seconds(15);
    lg()->info("[cloud] POST {}/uploads guild_id={}", api_base(),
               up.guild_id ? "Some(" + std::to_string(*up.guild_id) + ")" : std::string("None"));
    auto r = http_send(*req);
    if (!r.ok()) return failed(err("uploads request: " + r.error.message));
    long status = r.response->status;
    lg()->info("[cloud] /uploads → {}", status_text(status));
    if (!r.response->success()) {
        lg()->info("[cloud] /uploads error {}: {}", status, service_text(r.response->body));
        // This status gets its own text with a "quota:" prefix instead of the service's message.
        if (status == 409) return failed(err("quota: Storage quota exceeded"));
        return failed(err("uploads " + std::to_string(status) + ": " + service_text(r.response->body)));
    }
    auto slot = read_multipart_slot(r.response->body);
    if (!slot) {
        lg()->warn("[cloud] /uploads {} but body is not a multipart slot: {} — body: {}", status,
                   service_text(slot.error()), service_text(r.response->body.substr(0, 400)));
        return failed(err("slot parse (" + std::to_string(status) + "): " + service_text(slot.error())));
    }
    const std::string record_id = slot->record_id;
    // The id is checked before it is stored or used in further requests. With an unusable id no
    // abort is sent, as there is no valid session to name.
    if (!valid_cloud_id(record_id))
        return failed(err("slot parse (" + std::to_string(status) + "): invalid record_id"));
    lg()->info("[cloud] slot: record={} part_size={} part_count={} urls={}", record_id, slot->part_size,
               slot->part_count, slot->parts.size());
    if (auto usable = check_geometry(slot->part_size, slot->part_count, f.total); !usable) {
        // The service made a session we cannot use: give it back, keep the library as it was.
        lg()->info("[cloud] upload error — aborting server session {}", record_id);
        if (auto a = abort_multipart(up.token, record_id); !a)
            lg()->warn("[cloud] abort cleanup failed: {}", a.error().display());
        return failed(err("slot: " + usable.error().message), record_id);
    }
    // The row must name the new session and hold none of an older one's ETags before any part is
    // sent: stale ETags would complete the upload with the wrong parts.
    if (auto stored = store_session(deps.library, row.id, record_id); !stored) {
        const std::string& why = stored.error().message;
        lg()->error("[cloud] library write failed for recording {}: {} — aborting server session {}", row.id, why,
                    record_id);
        if (auto a = abort_multipart(up.token, record_id); !a)
            lg()->warn("[cloud] abort cleanup failed: {}", a.error().display());
        return failed(err("library write: " + why), record_id);
    }
    // Built by hand because this record carries the new record id. Exceptions from the sink are
    // swallowed, so a failing display does not end the upload.
    if (deps.progress) {
        try {
            deps.progress(CloudUploadProgress{row.id, 0, 0, f.total, "uploading", record_id, std::nullopt});
        } catch (...) {
        }
    }
    // Written at offset 0 before the first part, so the session can be resumed even if the program
    // ends in the middle of the upload.
    save_resume(f, record_id, 0);

    PartRun run;
    run.recording_id = row.id;
    run.video = video;
    run.total = f.total;
    run.part_size = slot->part_size;
    run.part_count = slot->part_count;
    // check_geometry has already bounded part_count, which keeps this list at 10000 entries or
    // fewer.
    for (std::uint32_t n = 1; n <= slot->part_count; ++n) run.to_send.push_back(n);
    for (const auto& p : slot->parts) run.urls[p.part_number] = p.url;
    if (auto e = fetch_missing_urls(f, record_id, run.part_count, run.to_send, run.urls); !e.empty()) {
        PartRunResult pr;
        pr.end = PartRunResult::End::Failed;
        pr.error = e;
        // Passing a made-up failed result to conclude reuses its cleanup: the resume point is
        // cleared and the session aborted.
        return conclude(f, record_id, video, std::move(pr), {}, true);
    }
    emit_upload_status(deps.progress, row.id, 0, 0, f.total, "uploading");
    auto parts = run_multipart_parts(run, deps);
    return conclude(f, record_id, video, std::move(parts), {}, true);
}

// Continues an existing session. The service's list says what it holds, and a part is skipped only
// if its ETag is also known locally.
UploadOutcome resume_upload(const ResumeUpload& up, UploadDeps& deps) {
    if (auto why = check_token(up.token); !why.empty()) return failed(err(why), up.record_id);
    auto seg = api_path_segment(up.record_id);
    if (!seg) return failed(err("resume info: invalid record id"), up.record_id);
    auto size = video_size(up.video);
    if (!size) return failed(err(size.error()), up.record_id);
    Flow f{up.recording_id, up.token, *size, deps};
    emit_upload_status(deps.progress, up.recording_id, 0, 0, f.total, "preparing");

    auto req = api_request("POST", "/uploads/" + *seg + "/resume", std::chrono::seconds(30), up.token);
    if (!req) return failed(err("resume info: " + req.error()), up.record_id);
    req->connect_timeout = std::chrono::seconds(15);
    lg()->info("[cloud] POST {}", req->url);
    auto r = http_send(*req);
    if (!r.ok()) return failed(err("resume info: " + r.error.message), up.record_id);
    if (!r.response->success())
        return failed(err("resume info " + std::to_string(r.response->status) + ": " + service_text(r.response->body)),
                      up.record_id);
    auto info = read_resume_info(r.response->body);
    if (!info) return failed(err("resume info parse: " + service_text(info.error())), up.record_id);
    // A set, so numbers listed twice by the service are counted once.
    std::set<std::uint32_t> stored(info->uploaded_parts.begin(), info->uploaded_parts.end());
    lg()->info("[cloud] resume: {} of {} parts already stored, {} missing", stored.size(), info->part_count,
               info->parts.size());
    if (auto usable = check_geometry(info->part_size, info->part_count, f.total); !usable)
        return failed(err("resume info: " + usable.error().message), up.record_id);

    // A part the service holds but whose ETag never reached us (its answer was cut off by a
    // pause or a dropped connection) is sent again: the service keeps the newer copy, and the
    // upload stays completable instead of having to start over.
    std::size_t lacking = 0;
    for (auto it = stored.begin(); it != stored.end();) {
        if (!up.local_etags.count(*it)) {
            ++lacking;
            // erase returns the next iterator; advancing the erased one would be invalid.
            it = stored.erase(it);
        } else {
            ++it;
        }
    }
    if (lacking > 0)
        lg()->warn("[cloud] resume: {} stored part(s) have no local ETag (record {}) — sending them again", lacking,
                   up.record_id);
    // Computed after the parts without an ETag were removed, so the shown progress leaves out
    // everything that will be sent again.
    std::uint64_t done = sum_done_part_bytes(info->part_count, stored, info->part_size, f.total);
    save_resume(f, up.record_id, done);

    PartRun run;
    run.recording_id = up.recording_id;
    run.video = up.video;
    run.total = f.total;
    run.part_size = info->part_size;
    run.part_count = info->part_count;
    run.stored = stored;
    // Walking the numbers upward keeps to_send ascending, which fetch_missing_urls needs to group
    // consecutive parts into batches.
    for (std::uint32_t n = 1; n <= info->part_count; ++n)
        if (!stored.count(n)) run.to_send.push_back(n);
    for (const auto& p : info->parts) run.urls[p.part_number] = p.url;
    if (auto e = fetch_missing_urls(f, up.record_id, run.part_count, run.to_send, run.urls); !e.empty()) {
        PartRunResult pr;
        pr.end = PartRunResult::End::Failed;
        pr.error = e;
        return conclude(f, up.record_id, up.video, std::move(pr), up.local_etags, false);
    }
    emit_upload_status(deps.progress, up.recording_id, done, done, f.total, "uploading");
    auto parts = run_multipart_parts(run, deps);
    // The known ETags go along because completion needs those of earlier runs as well as the new
    // ones. The last argument is false, since the cloud record existed before this run.
    return conclude(f, up.record_id, up.video, std::move(parts), up.local_etags, false);
}

}  // namespace korvalen::cloud
