// A cloud test: the double on 127.0.0.1 (KORVALEN_API_BASE points at it), a real library file
// with one recording whose video is a generated file, the upload's flags, and the progress
// records it sent.
#pragma once

#include "cloud/progress.hpp"
#include "cloud/sidecars.hpp"
#include "cloud/upload.hpp"
#include "cloud_double/cloud_double.hpp"
#include "library/db/statements.hpp"
#include "support/temp_dir.hpp"

#include <sqlite3.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <random>

namespace korvalen::cloud_test {

// FNV-1a 64 of a file range, as the double hashes the parts it stores.
inline std::uint64_t fnv_range(const std::filesystem::path& p, std::uint64_t offset, std::uint64_t length) {
    std::ifstream in(p, std::ios::binary);
    in.seekg(static_cast<std::streamoff>(offset));
    std::vector<char> buf(length);
    // A range that runs past the end of the file leaves the tail of buf at its initial zeros, and
    // those are hashed too, so a short file gives a hash over padded data and no error.
    in.read(buf.data(), static_cast<std::streamsize>(length));
    std::uint64_t h = 1469598103934665603ull;
    // The cast keeps a byte of 0x80 or more from being sign-extended where char is signed: 0x80
    // would become 0xFFFFFFFFFFFFFF80 and flip the upper bits of h as well.
    for (char c : buf) h = (h ^ static_cast<unsigned char>(c)) * 1099511628211ull;
    return h;
}

// The seed is fixed, so the same size gives the same bytes in each run. A size of 0 leaves an
// empty file.
inline void write_random_file(const std::filesystem::path& p, std::uint64_t size, unsigned seed = 7) {
    std::ofstream out(p, std::ios::binary);
    std::mt19937_64 rng(seed);
    std::vector<std::uint64_t> block(1 << 16);
    std::uint64_t left = size;
    while (left > 0) {
        for (auto& w : block) w = rng();
        // A block is 65536 words of 8 bytes, 524288 bytes. For 600000 bytes the first pass writes
        // 524288 and the second the remaining 75712.
        std::uint64_t n = std::min<std::uint64_t>(left, block.size() * 8);
        out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(n));
        left -= n;
    }
}

class CloudFixture : public ::testing::Test {
protected:
    test::TempDir tmp{"korvalen-cloud"};
    test::CloudDouble cloud;
    std::unique_ptr<library::SharedLibrary> lib;
    std::atomic<bool> cancel{false};
    std::atomic<bool> pause{false};
    std::atomic<std::uint32_t> limit{0};
    cloud::SidecarBackups backups;
    // Guards events; mutable because statuses() is const and has to lock it.
    mutable std::mutex ev_mu;
    std::vector<cloud::CloudUploadProgress> events;
    std::function<void(const cloud::CloudUploadProgress&)> on_event;  // extra hook (pause at…)
    std::string rec_id = "11111111-2222-4333-8444-555555555555";
    std::filesystem::path video;

    void SetUp() override {
        // Overwrites the address an earlier test left in the process, whose double is gone by now;
        // this has to come before an upload looks up the base address.
        setenv("KORVALEN_API_BASE", cloud.api_base().c_str(), 1);
        setenv("KORVALEN_WEB_BASE", cloud.base().c_str(), 1);
        auto db = library::open_library_db(tmp / "library.db");
        ASSERT_TRUE(db.ok());
        lib = std::make_unique<library::SharedLibrary>(std::move(*db));
        video = tmp / "recording_x.mp4";
    }

    // Has to run before fresh(), which looks the row up by rec_id. The ASSERTs return from this
    // helper, not from the calling test.
    void make_recording(std::uint64_t size) {
        write_random_file(video, size);
        library::RecordingStart s;
        s.id = rec_id;
        s.title = "Test raid";
        s.started_at = 1'700'000'000'000;
        s.encounter_id = 2902;
        s.difficulty = 16;
        auto g = lib->lock();
        ASSERT_TRUE(library::insert_recording(g->db(), s).ok());
        library::FinishRecording f;
        f.success = true;
        f.file_path = video.string();
        f.ended_at = s.started_at + 60'000;
        ASSERT_TRUE(library::finish_recording(g->db(), rec_id, f).ok());
    }

    cloud::UploadDeps deps(cloud::SidecarBackups* sidecars = nullptr) {
        cloud::UploadDeps d{*lib, cloud::UploadControl{cancel, pause, limit},
                            [this](const cloud::CloudUploadProgress& p) {
                                {
                                    std::lock_guard l(ev_mu);
                                    events.push_back(p);
                                }
                                // Called after ev_mu is released, so that a hook may call
                                // statuses(), which locks the same non-recursive mutex.
                                if (on_event) on_event(p);
                            },
                            sidecars, std::chrono::milliseconds(50)};
        return d;
    }

    cloud::UploadOutcome fresh(cloud::SidecarBackups* sidecars = nullptr) {
        auto row = cloud::find_recording_for_upload(*lib, rec_id);
        EXPECT_TRUE(row.ok());
        auto d = deps(sidecars);
        return cloud::upload_recording({*row, std::nullopt, "test-token"}, d);
    }

    cloud::UploadOutcome resume(const std::string& record_id) {
        std::map<std::uint32_t, std::string> etags;
        {
            // The guard ends with this block, before resume_upload gets the same library through
            // deps(); holding it across the call could leave the upload waiting for this thread.
            auto g = lib->lock();
            etags = *library::load_part_etags(g->db(), rec_id);
        }
        auto d = deps();
        return cloud::resume_upload({rec_id, record_id, video, etags, "test-token"}, d);
    }

    std::optional<std::string> tus_location() {
        auto g = lib->lock();
        sqlite3_stmt* st = nullptr;
        sqlite3_prepare_v2(g->db().conn(), "SELECT tus_location FROM recordings WHERE id = ?1", -1, &st, nullptr);
        sqlite3_bind_text(st, 1, rec_id.c_str(), -1, SQLITE_TRANSIENT);
        std::optional<std::string> out;
        // A NULL column must not reach the assignment, since a std::string cannot be built from a
        // null pointer; it gives nullopt, as a missing row does.
        if (sqlite3_step(st) == SQLITE_ROW && sqlite3_column_type(st, 0) == SQLITE_TEXT)
            out = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
        // out holds its own copy by now; the text SQLite returned dies with the statement.
        sqlite3_finalize(st);
        return out;
    }
    std::int64_t upload_offset() {
        auto g = lib->lock();
        sqlite3_stmt* st = nullptr;
        sqlite3_prepare_v2(g->db().conn(), "SELECT upload_offset FROM recordings WHERE id = ?1", -1, &st, nullptr);
        sqlite3_bind_text(st, 1, rec_id.c_str(), -1, SQLITE_TRANSIENT);
        // -1 means that there is no such row; a NULL offset reads as 0.
        std::int64_t out = -1;
        if (sqlite3_step(st) == SQLITE_ROW) out = sqlite3_column_int64(st, 0);
        sqlite3_finalize(st);
        return out;
    }
    std::map<std::uint32_t, std::string> stored_etags() {
        auto g = lib->lock();
        return *library::load_part_etags(g->db(), rec_id);
    }
    std::optional<std::string> cloud_link() {
        auto g = lib->lock();
        return *library::get_cloud_record_id(g->db(), rec_id);
    }
    // Runs of one status are folded into one entry: a, a, b, a gives a, b, a.
    std::vector<std::string> statuses() const {
        std::lock_guard l(ev_mu);
        std::vector<std::string> out;
        for (const auto& e : events)
            if (out.empty() || out.back() != e.status) out.push_back(std::string(e.status.text()));
        return out;
    }

    // The double holds exactly the file's bytes, part by part, and completed the upload.
    void expect_complete_copy(const std::string& record_id) {
        auto u = cloud.upload(record_id);
        ASSERT_TRUE(u);
        EXPECT_TRUE(u->completed);
        auto size = std::filesystem::file_size(video);
        for (std::uint32_t n = 1; n <= u->part_count; ++n) {
            // Part numbers start at 1. With 25 bytes in parts of 10 the offsets are 0, 10 and 20,
            // and the last part is 25 - 20 = 5 bytes long.
            std::uint64_t off = u->part_size * (n - 1);
            std::uint64_t len = std::min<std::uint64_t>(u->part_size, size - off);
            ASSERT_TRUE(u->parts.count(n)) << n;
            EXPECT_EQ(u->parts.at(n).length, len) << n;
            EXPECT_EQ(u->parts.at(n).hash, fnv_range(video, off, len)) << n;
        }
    }
};

}  // namespace korvalen::cloud_test
