/*
 * Finds the side files lying beside a recording's video and takes each through three requests: ask
 * for a slot, put the bytes at the slot's address, report completion with the etag the PUT
 * returned. The helpers for these steps hand their failures to a callback that logs and records
 * them, so one failed file does not hold up the next. SidecarBackups runs this on one thread per
 * spawn; a single mutex guards its thread list, finished ids, running count and reports, while the
 * atomic stop flag is read between files without it.
 */
#include "cloud/sidecars.hpp"

#include "cloud/api.hpp"
#include "cloud/http.hpp"
#include "cloud/records.hpp"
#include "util/log.hpp"
#include "util/text.hpp"
#include "util/thread.hpp"
#include "util/utf8.hpp"

#include <pthread.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <sstream>

namespace korvalen::cloud {

namespace {

constexpr log::ModuleLogger<"korvalen::cloud"> lg;

// The label's first 64 characters, each character other than [A-Za-z0-9_-] replaced by "_".
std::string track_name(const std::string& label) {
    std::string out;
    std::size_t chars = 0;
    for (std::size_t i = 0; i < label.size() && chars < 64; ++chars) {
        unsigned char c = static_cast<unsigned char>(label[i]);
        // The lead byte gives the length of the UTF-8 character, so a multi-byte character counts
        // once towards the 64 and yields one "_": "Voice é1" becomes "Voice__1". This stepping
        // relies on valid UTF-8, which list_sidecars checks before calling.
        std::size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : 4;
        if (len == 1 && (ascii_alnum(c) || c == '-' || c == '_'))
            out += static_cast<char>(c);
        else
            out += '_';
        i += len;
    }
    return out;
}

}  // namespace

std::vector<SidecarEntry> list_sidecars(const std::filesystem::path& video) {
    std::vector<SidecarEntry> out;
    auto folder = video.parent_path();
    std::string stem = video.stem().string();
    if (stem.empty() || !util::valid_utf8(stem)) return out;
    // A bare file name has an empty parent path, which cannot be opened as a directory; "." lists
    // the current one instead.
    if (folder.empty()) folder = ".";
    const std::string prefix = stem + ".";
    std::set<std::string> taken;
    std::error_code ec;
    // The error_code overloads keep the listing from throwing: a folder that cannot be opened
    // gives an empty list, and an error part-way keeps the entries found so far.
    std::filesystem::directory_iterator it(folder, ec), end;
    if (ec) return out;
    for (; it != end; it.increment(ec)) {
        if (ec) break;
        std::string name = it->path().filename().string();
        if (!util::valid_utf8(name)) continue;
        // The length test demands at least one label character and keeps the subtraction below
        // from wrapping. With stem "run" the prefix has 4 characters, so "run.m4a" (7) is passed
        // over, while "run.mic.m4a" (11) leaves 11 - 4 - 4 = 3 characters, "mic".
        if (name.size() <= prefix.size() + 4 || !name.starts_with(prefix) || !name.ends_with(".m4a")) continue;
        std::string label = name.substr(prefix.size(), name.size() - prefix.size() - 4);
        if (label.empty()) continue;
        std::string base = track_name(label), chosen = base;
        // Different labels can reduce to the same name: "a b" and "a_b" both give "a_b". The one
        // listed first keeps it and the next becomes "a_b_2".
        for (int k = 2; taken.count(chosen); ++k) chosen = base + "_" + std::to_string(k);
        taken.insert(chosen);
        out.push_back({chosen, it->path()});
    }
    return out;
}

const char* sidecar_content_type(const std::filesystem::path& path) {
    std::string ext = path.extension().string();
    // Drops the leading dot, so ".JPG" compares as "jpg". Any extension not matched below, or
    // none, counts as audio.
    if (!ext.empty()) ext = util::ascii_lower(ext.substr(1));
    if (ext == "jpg" || ext == "jpeg") return "image/jpeg";
    if (ext == "png") return "image/png";
    return "audio/mp4";
}

std::vector<SidecarEntry> backup_list(const std::filesystem::path& video) {
    auto list = list_sidecars(video);
    // The suffix follows the video's full name, extension included, whereas audio files follow the
    // stem: "run.mp4" goes with "run.mp4.thumb.jpg" but "run.mic.m4a".
    std::filesystem::path thumb = video.string() + ".thumb.jpg";
    std::error_code ec;
    if (std::filesystem::exists(thumb, ec)) list.push_back({"thumbnail", thumb});
    return list;
}

namespace {

using Fail = std::function<void(const std::string&)>;

// Asks the service for the track's upload slot. None when that failed (told through `fail`) or
// when the track is backed up already (`exists`).
std::optional<TrackSlot> request_slot(const std::string& seg, const std::string& name, const char* type,
                                      std::size_t size, const std::string& token, const Fail& fail, bool& exists) {
    auto req = api_request("POST", "/recordings/" + seg + "/tracks", std::chrono::seconds(30), token);
    if (!req) {
        fail("track slot: " + req.error());
        return std::nullopt;
    }
    req->headers.emplace_back("Content-Type", "application/json");
    req->body = nlohmann::json{{"content_type", type}, {"name", name}, {"size_bytes", size}}.dump();
    auto r = http_send(*req);
    if (!r.ok()) {
        fail("track slot: " + r.error.message);
        return std::nullopt;
    }
    // A 409 has two outcomes: a body containing "track_exists" sets `exists` without calling
    // `fail`, and any other conflict is a failure. Both return none, so the caller has to look at
    // `exists` first.
    if (r.response->status == 409) {
        if (r.response->body.find("track_exists") != std::string::npos) {
            lg()->info("[cloud] sidecar '{}' already backed up — skipping", name);
            exists = true;
            return std::nullopt;
        }
        fail("track slot 409: " + service_text(r.response->body));
        return std::nullopt;
    }
    if (!r.response->success()) {
        fail("track slot " + std::to_string(r.response->status) + ": " + service_text(r.response->body));
        return std::nullopt;
    }
    auto slot = read_track_slot(r.response->body);
    if (!slot) {
        fail("track slot parse: " + service_text(slot.error()));
        return std::nullopt;
    }
    return std::move(*slot);
}

// Uploads the bytes to the slot's presigned address; the upload's etag (without quotes, empty
// when the answer carried none fit to repeat), or none when it failed.
std::optional<std::string> put_track(const std::string& url, const char* type, std::string bytes, const Fail& fail) {
    // The presigned address carries its own authorisation: no account token goes with it.
    HttpRequest put;
    put.method = "PUT";
    put.url = url;
    put.timeout = std::chrono::seconds(180);
    put.connect_timeout = std::chrono::seconds(15);
    put.headers.emplace_back("Content-Type", type);
    put.body = std::move(bytes);
    auto pr = http_send(put);
    if (!pr.ok()) {
        fail("track PUT network error: " + pr.error.message);
        return std::nullopt;
    }
    if (!pr.response->success()) {
        fail("track PUT " + std::to_string(pr.response->status) + ": " + service_text(pr.response->body));
        return std::nullopt;
    }
    std::string etag;
    // A missing etag does not fail the upload: the result is then an empty string, distinct from
    // none.
    if (const std::string* raw = pr.response->header("etag")) {
        // The etag is sent on inside JSON, and nlohmann's dump throws on invalid UTF-8 by default.
        // Admitting just tab and printable ASCII rules that out; a value with any other byte is
        // treated as absent.
        bool visible = std::all_of(raw->begin(), raw->end(),
                                   [](unsigned char c) { return c == '\t' || (c >= 0x20 && c <= 0x7e); });
        if (visible) {
            etag = *raw;
            while (!etag.empty() && etag.front() == '"') etag.erase(0, 1);
            while (!etag.empty() && etag.back() == '"') etag.pop_back();
        }
    }
    return etag;
}

// Tells the service the track's upload is complete; false when that failed.
bool complete_track(const std::string& seg, const std::string& name, const std::string& etag, const std::string& token,
                    const Fail& fail) {
    auto name_seg = api_path_segment(name);
    auto creq =
        api_request("POST", "/recordings/" + seg + "/tracks/" + (name_seg ? *name_seg : std::string("_")) + "/complete",
                    std::chrono::seconds(30), token);
    if (!creq) {
        fail("track complete: " + creq.error());
        return false;
    }
    creq->headers.emplace_back("Content-Type", "application/json");
    creq->body = nlohmann::json{{"etag", etag}}.dump();
    auto cr = http_send(*creq);
    if (!cr.ok()) {
        fail("track complete: " + cr.error.message);
        return false;
    }
    if (!cr.response->success()) {
        fail("track complete " + std::to_string(cr.response->status) + ": " + service_text(cr.response->body));
        return false;
    }
    return true;
}

}  // namespace

// Each attempted file ends in exactly one of backed_up, skipped_existing, skipped_empty or
// failures, so those four add up to `attempted`: 4 files may split as 2, 1, 0 and 1. Files not
// reached because of `stop` are not counted.
SidecarReport backup_sidecars(const std::string& record_id, const std::string& token,
                              const std::filesystem::path& video, const std::atomic<bool>* stop) {
    SidecarReport rep;
    auto files = backup_list(video);
    if (files.empty()) return rep;
    lg()->info("[cloud] backing up {} sidecar(s) for {}", files.size(), record_id);
    auto seg = api_path_segment(record_id);
    for (const auto& file : files) {
        if (stop && stop->load()) break;
        ++rep.attempted;
        auto fail = [&](const std::string& text) {
            lg()->warn("[cloud] sidecar '{}' backup failed (non-fatal): backend: {}", file.name, text);
            rep.failures.push_back(file.name + ": " + text);
        };
        // Tested inside the loop so that an unusable record id is reported once for each file.
        if (!seg) {
            fail("track slot: invalid record id");
            continue;
        }
        std::ifstream in(file.path, std::ios::binary);
        std::ostringstream ss;
        // For an empty file this insertion sets the fail bit on `ss`, not on `in`, so the file
        // passes the read check and is counted as skipped_empty.
        if (in) ss << in.rdbuf();
        if (!in || in.bad()) {
            fail("read sidecar: " + std::string(std::strerror(errno)));
            continue;
        }
        std::string bytes = ss.str();
        if (bytes.empty()) {
            ++rep.skipped_empty;
            continue;
        }
        const char* type = sidecar_content_type(file.path);
        bool exists = false;
        auto slot = request_slot(*seg, file.name, type, bytes.size(), token, fail, exists);
        if (exists) {
            ++rep.skipped_existing;
            continue;
        }
        if (!slot) continue;
        // Taken before `bytes` is moved into the PUT, because the log line below still needs it.
        const std::size_t size = bytes.size();
        auto etag = put_track(slot->put_url, type, std::move(bytes), fail);
        if (!etag) continue;
        if (!complete_track(*seg, file.name, *etag, token, fail)) continue;
        lg()->info("[cloud] sidecar '{}' backed up ({} bytes, {})", file.name, size, type);
        ++rep.backed_up;
    }
    return rep;
}

// The threads use this object's members, so they must be joined before the members go; destroying
// a std::thread that is still joinable would terminate the program. Running backups are waited
// for, not told to stop.
SidecarBackups::~SidecarBackups() {
    wait_idle();
    std::lock_guard lock(mu_);
    for (auto& t : threads_)
        if (t.joinable()) t.join();
}

void SidecarBackups::reap() {
    // Joins threads that have finished (called with mu_ held).
    for (auto it = threads_.begin(); it != threads_.end();) {
        auto done = std::find(finished_.begin(), finished_.end(), it->get_id());
        if (done != finished_.end()) {
            // The id must go together with its thread: the system may reuse it after the join, and
            // a stale entry could then match a running thread. Joining that one with mu_ held
            // would deadlock, since it needs mu_ to finish.
            finished_.erase(done);
            // A listed thread has already released mu_ for the last time, so this waits just for
            // its exit.
            it->join();
            it = threads_.erase(it);
        } else {
            ++it;
        }
    }
}

void SidecarBackups::spawn(std::string record_id, std::filesystem::path video, std::string token) {
    std::lock_guard lock(mu_);
    // Collects earlier finished threads here, so the list does not grow with every backup.
    reap();
    ++running_;
    threads_.push_back(util::start_thread(
        "cloud-sidecars", [this, record_id = std::move(record_id), video = std::move(video), token = std::move(token)] {
            // Runs without mu_, so spawn() and reports() are not held up by the transfers.
            auto rep = backup_sidecars(record_id, token, video, &stop_);
            // The report, the finished id and the count change under one lock, so whoever sees
            // running_ at 0 also finds the report stored and the thread ready to be joined.
            std::lock_guard l(mu_);
            reports_.push_back(std::move(rep));
            finished_.push_back(std::this_thread::get_id());
            --running_;
            cv_.notify_all();
        }));
}

void SidecarBackups::wait_idle() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return running_ == 0; });
    reap();
}

// The flag is never cleared: a backup spawned afterwards attempts no file and leaves a report of
// zeros. This call does not wait; wait_idle does.
void SidecarBackups::stop() { stop_ = true; }

std::vector<SidecarReport> SidecarBackups::reports() const {
    // Returns a copy made under the lock, so the caller can read it while other backups append
    // theirs.
    std::lock_guard lock(mu_);
    return reports_;
}

}  // namespace korvalen::cloud
