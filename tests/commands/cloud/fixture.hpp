// A cloud command test: the registry with the cloud commands, the cloud double on 127.0.0.1, a
// data folder with config.toml, a real library file, AppState with the upload flags, and the
// events the commands sent.
#pragma once

#include "cloud_double/cloud_double.hpp"
#include "commands/cloud/cloud_commands.hpp"
#include "commands/registry/registry.hpp"
#include "library/db/library_db.hpp"
#include "library/db/statements.hpp"
#include "settings/settings.hpp"
#include "support/event_log.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <condition_variable>
#include <fstream>
#include <random>

namespace korvalen::cloud_cmd_test {

namespace fs = std::filesystem;
using nlohmann::json;

// Each test drives cloud commands the way the page does, by name and JSON text through the
// registry, against a fresh temporary folder, library file and local cloud double. SetUp has to
// finish first: it points the environment at the double, opens the library, and hands config path,
// state and event sink to the commands. The helpers then arrange state behind the commands' back,
// in config.toml and the library, and unpack replies. Their ASSERT checks end only the helper
// itself, so the calling test runs on after a failure.
class CloudCommands : public ::testing::Test {
protected:
    test::TempDir tmp{"korvalen-cloudcmd"};
    test::CloudDouble cloud;
    commands::CommandRegistry registry;
    std::shared_ptr<state::AppState> st = std::make_shared<state::AppState>();
    std::shared_ptr<test::EventLog> sink = std::make_shared<test::EventLog>();
    std::string rec_id = "11111111-2222-4333-8444-555555555555";
    fs::path video;

    void SetUp() override {
        // Environment variables belong to the whole process; the final 1 overwrites whatever an
        // earlier test left in them.
        setenv("KORVALEN_API_BASE", cloud.api_base().c_str(), 1);
        setenv("KORVALEN_WEB_BASE", cloud.base().c_str(), 1);
        auto db = library::open_library_db(tmp / "library.db");
        ASSERT_TRUE(db.ok());
        st->db = std::make_shared<library::SharedLibrary>(std::move(*db));
        st->upload_cancel_flags = std::make_shared<state::Guarded<state::UploadFlags>>();
        st->upload_pause_flags = std::make_shared<state::Guarded<state::UploadFlags>>();
        st->upload_speed_limit = std::make_shared<std::atomic<std::uint32_t>>(0);
        // The state getter captures this and reads st on each call, so the registered commands
        // must not run after the fixture is gone.
        commands::CloudCommandLinks links{config(), tmp.path(), [this] { return st; }, sink, nullptr, {}};
        commands::register_cloud_commands(registry, std::move(links));
    }

    fs::path config() const { return tmp / "config.toml"; }
    // The token reaches the commands only through config.toml, so a test can sign in at any point
    // after SetUp.
    void sign_in(const std::string& token = "test-token") {
        ASSERT_TRUE(
            settings::update_config([&](settings::AppConfig& c) { c.recorder.auth_token = token; }, config()).ok());
    }
    std::string stored_token() { return settings::load_config(config()).recorder.auth_token; }

    commands::Reply call(const std::string& name, const json& args = json::object()) {
        return registry.invoke(name, args.dump(), {name});
    }
    // The error text of a failed call (the JSON string's content).
    std::string error_of(const commands::Reply& r) {
        // EXPECT, because ASSERT cannot be used in a function that returns a value; a reply of the
        // wrong kind is recorded with its text and unpacking goes on.
        EXPECT_EQ(r.kind, commands::Reply::Kind::Error) << r.json;
        // With exceptions off, text that is not JSON gives a discarded value, which is no string,
        // so the raw reply is returned.
        auto j = json::parse(r.json, nullptr, false);
        return j.is_string() ? j.get<std::string>() : r.json;
    }
    // Returns JSON text, not the decoded value: a record id still has its quotes, and an empty
    // answer is the four letters null.
    std::string ok_of(const commands::Reply& r) {
        EXPECT_EQ(r.kind, commands::Reply::Kind::Ok) << r.json;
        return r.json;
    }
    // Keys of a JSON object in the order written.
    static std::vector<std::string> keys(const std::string& object_text) {
        std::vector<std::string> out;
        // The plain json type sorts its keys; ordered_json keeps them as written, which is what
        // the key order checks rely on.
        auto j = nlohmann::ordered_json::parse(object_text);
        for (auto it = j.begin(); it != j.end(); ++it) out.push_back(it.key());
        return out;
    }

    // Writes a file of exactly size bytes, then a finished library row that points to it. An empty
    // id means rec_id, and video holds the path of the latest call only.
    void make_recording(std::uint64_t size, const std::string& id = "") {
        std::string rid = id.empty() ? rec_id : id;
        video = tmp / ("recording_" + rid + ".mp4");
        {
            std::ofstream out(video, std::ios::binary);
            // The fixed seed makes the bytes repeatable, so recordings of equal size also have
            // equal content.
            std::mt19937_64 rng(7);
            std::string block(size, '\0');
            for (auto& c : block) c = static_cast<char>(rng());
            // The stream closes at the end of this block, so the bytes are written out before the
            // row names the file.
            out << block;
        }
        library::RecordingStart s;
        s.id = rid;
        s.title = "Test raid";
        s.started_at = 1'700'000'000'000;
        s.encounter_id = 2902;
        s.difficulty = 16;
        auto g = st->db->lock();
        ASSERT_TRUE(library::insert_recording(g->db(), s).ok());
        library::FinishRecording f;
        f.success = true;
        f.file_path = video.string();
        f.ended_at = s.started_at + 60'000;
        ASSERT_TRUE(library::finish_recording(g->db(), rid, f).ok());
    }
    std::optional<std::string> cloud_link(const std::string& id = "") {
        auto g = st->db->lock();
        // The star removes the query's result wrapper; the optional left inside is empty when the
        // row has no link.
        return *library::get_cloud_record_id(g->db(), id.empty() ? rec_id : id);
    }
    // Writes straight to the library, past the id check that cloud_set_record_id makes.
    void set_link(const std::string& cloud_id, const std::string& id = "") {
        auto g = st->db->lock();
        ASSERT_TRUE(library::set_cloud_record_id(g->db(), id.empty() ? rec_id : id, cloud_id).ok());
    }
    // Leaves the library lock unusable, as a holder that failed while holding it does.
    void break_library() {
        // The guard is destroyed while the exception unwinds, and that marks the lock as broken.
        // Call this last in a test: library commands answer "backend: db lock" from then on.
        try {
            auto g = st->db->lock();
            throw std::runtime_error("statement blew up");
        } catch (const std::runtime_error&) {
        }
        ASSERT_TRUE(st->db->broken());
    }
};

}  // namespace korvalen::cloud_cmd_test
