// Slow network work never holds the commands that must answer at once: with four slow calls of
// the cloud kind held at the cloud double (requests the service answers late, uploads whose
// parts it keeps, a sign-in waiting for the browser), the status poll and a manual recording's
// start and stop answer through the real bridge and the program's pools without waiting for
// them. The slow calls are held until the measurement is done, then released.
#include "cloud_double/cloud_double.hpp"
#include "combatlog/tailer/shared.hpp"
#include "commands/cloud/cloud_commands.hpp"
#include "commands/gamedata/gamedata_commands.hpp"
#include "commands/recording/recording_commands.hpp"
#include "commands/recording_owner.hpp"
#include "commands/registry/bridge_harness.hpp"
#include "library/db/library_db.hpp"
#include "library/db/statements.hpp"
#include "recorder/wgc.hpp"
#include "settings/settings.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <condition_variable>
#include <fstream>
#include <functional>
#include <future>
#include <iostream>
#include <string>
#include <vector>

namespace korvalen::commands {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// A recorder that starts and stops at once.
class InstantRecorder final : public recorder::Recorder {
public:
    explicit InstantRecorder(fs::path video) : video_(std::move(video)) {}
    core::BackendResult<void> start_recording(std::optional<std::string>) override {
        recording_ = true;
        return {};
    }
    core::BackendResult<recorder::RecordingOutcome> stop_recording() override {
        if (!recording_.exchange(false)) return core::BackendError::backend("not recording");
        recorder::RecordingOutcome out;
        out.path = video_.string();
        return out;
    }
    bool is_recording() override { return recording_.load(); }
    core::BackendResult<void> start_preview() override { return {}; }
    void stop_preview() override {}
    void update_preview_cover_slots(std::vector<settings::CoverSlot>) override {}

private:
    fs::path video_;
    std::atomic<bool> recording_{false};
};

class SlowCloudCalls : public ::testing::Test {
public:
    void SetUp() override {
        setenv("KORVALEN_API_BASE", cloud.api_base().c_str(), 1);
        setenv("KORVALEN_WEB_BASE", cloud.base().c_str(), 1);
        // The library lives in memory-backed storage when there is one: what is measured is
        // whether a command waits for the slow calls, not how long the disk takes to sync a row
        // on a loaded machine.
        auto db = library::open_library_db(db_dir.path() / "library.db");
        ASSERT_TRUE(db.ok());
        st->data_dir_path = tmp.path();
        st->db = std::make_shared<library::SharedLibrary>(std::move(*db));
        st->recorder = std::make_shared<InstantRecorder>(tmp / "recording.mp4");
        st->active_recording = std::make_shared<state::RecordingSlot>();
        st->flush_requested = std::make_shared<combatlog::FlushRequests>();
        st->upload_cancel_flags = std::make_shared<state::Guarded<state::UploadFlags>>();
        st->upload_pause_flags = std::make_shared<state::Guarded<state::UploadFlags>>();
        st->upload_speed_limit = std::make_shared<std::atomic<std::uint32_t>>(0);
        ASSERT_TRUE(
            settings::update_config([](settings::AppConfig& c) { c.recorder.auth_token = "test-token"; }, config())
                .ok());

        auto state_fn = [this] { return st; };
        // The manual recording's owner, the orchestrator; its thumbnails are not what is measured.
        owner = std::make_unique<test::RecordingOwner>(st, [](autorecord::OrchestratorContext& c) {
            c.make_thumbnail = [](const std::string&, std::optional<std::int64_t>, std::optional<std::uint64_t>) {};
        });
        register_recording_commands(h.registry, {state_fn, nullptr, [] { return std::vector<std::string>{}; }});
        CloudCommandLinks cloud_links{config(), tmp.path(), state_fn, nullptr, nullptr, {}, nullptr};
        cloud_links.battlenet.open_browser = [this](const std::string&) {
            {
                std::lock_guard lk(mu);
                ++browsers_opened;
            }
            cv.notify_all();
            return std::string();
        };
        register_cloud_commands(h.registry, std::move(cloud_links));
        register_gamedata_commands(h.registry, {state_fn, tmp.path()});
        h.start();
    }

    fs::path config() const { return tmp / "config.toml"; }

    void add_recording(const std::string& id) {
        const fs::path video = tmp / (id + ".mp4");
        std::ofstream(video, std::ios::binary) << std::string(3 << 20, 'v');
        library::RecordingStart s;
        s.id = id;
        s.title = id;
        s.started_at = 1'700'000'000'000;
        auto g = st->db->lock();
        ASSERT_TRUE(library::insert_recording(g->db(), s).ok());
        library::FinishRecording f;
        f.success = true;
        f.file_path = video.string();
        f.ended_at = s.started_at + 60'000;
        ASSERT_TRUE(library::finish_recording(g->db(), id, f).ok());
    }

    // Waits (bounded, so a broken test ends) until the browser of a sign-in has been opened.
    bool wait_browser() {
        std::unique_lock lk(mu);
        return cv.wait_for(lk, 60s, [&] { return browsers_opened > 0; });
    }

    // How long one call takes to be answered.
    std::chrono::milliseconds timed(const std::string& name, std::string& body) {
        const auto start = Clock::now();
        auto r = h.call(name);
        const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
        EXPECT_EQ(r.status, 200) << name << ": " << r.body;
        body = r.body;
        return took;
    }

    test::TempDir tmp{"korvalen-pools"};
    // The library in memory: the calls measured here must not wait for the disk's flushes.
    test::TempDir db_dir{"korvalen-pools-db", test::TempDir::memory_parent()};
    test::CloudDouble cloud;
    std::shared_ptr<state::AppState> st = std::make_shared<state::AppState>();
    test::BridgeHarness h{4};  // the program's four workers
    std::unique_ptr<test::RecordingOwner> owner;
    std::mutex mu;
    std::condition_variable cv;
    int browsers_opened = 0;  // guarded by mu
};

struct HeldCalls {
    const char* name;
    // Sets the double up so that the calls stay unanswered, and returns the four calls.
    std::function<std::vector<std::pair<std::string, std::string>>(SlowCloudCalls&, test::CloudDouble&)> prepare;
    // Waits until all four are in progress; false when they never got there.
    std::function<bool(SlowCloudCalls&, test::CloudDouble&)> held;
};

class HeldCallsTest : public SlowCloudCalls, public ::testing::WithParamInterface<HeldCalls> {};

TEST_P(HeldCallsTest, StatusStartAndStopAnswerWithinTwoHundredMilliseconds) {
    const HeldCalls& c = GetParam();
    auto calls = c.prepare(*this, cloud);
    ASSERT_EQ(calls.size(), 4u);
    std::vector<std::future<test::CallResult>> slow;
    for (const auto& [name, args] : calls)
        slow.push_back(std::async(std::launch::async, [this, name, args] { return h.call(name, args); }));
    ASSERT_TRUE(c.held(*this, cloud)) << "the slow calls never reached the double";

    std::string body;
    const auto status = timed("get_recording_status", body);
    EXPECT_EQ(body, "false");
    const auto start = timed("start_recording", body);
    EXPECT_EQ(body, "null");
    const auto stop = timed("stop_recording", body);
    EXPECT_EQ(body, "\"" + (tmp / "recording.mp4").string() + "\"");
    std::cout << "[ figures  ] " << c.name << ": get_recording_status " << status.count() << " ms, start_recording "
              << start.count() << " ms, stop_recording " << stop.count() << " ms while four calls were held\n";
    for (auto took : {status, start, stop}) EXPECT_LT(took, 200ms);

    // Every slow call was still waiting: the answers did not come from calls that had ended.
    for (auto& f : slow) EXPECT_EQ(f.wait_for(0s), std::future_status::timeout);
    // The held calls end now, and so do the requests they send after (an upload's later parts,
    // which a loaded machine may not have sent yet): a release ends only the delays running.
    auto unhurried = cloud.upload_settings();
    unhurried.part_delay = 0ms;
    cloud.set_upload_settings(unhurried);
    for (const char* path : {"/api/recordings", "/api/me", "/gamedata/manifest.json", "/api/guilds/join"})
        cloud.clear_fault(path);
    cloud.release_waits();
    h.call("cloud_cancel_login");
    for (auto& f : slow) EXPECT_NE(f.get().status, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, HeldCallsTest,
    testing::Values(
        // The service answers late: four listings of the cloud recordings.
        HeldCalls{"SlowRequests",
                  [](SlowCloudCalls&, test::CloudDouble& cloud) {
                      cloud.set_fault("/api/recordings", {.delay_headers = 120s});
                      return std::vector<std::pair<std::string, std::string>>(4, {"cloud_list_recordings", "{}"});
                  },
                  [](SlowCloudCalls&, test::CloudDouble& cloud) { return cloud.wait_hits("/api/recordings", 4); }},
        // Four uploads whose first parts the storage keeps.
        HeldCalls{"Uploads",
                  [](SlowCloudCalls& t, test::CloudDouble& cloud) {
                      auto s = cloud.upload_settings();
                      s.part_delay = 120s;
                      cloud.set_upload_settings(s);
                      std::vector<std::pair<std::string, std::string>> calls;
                      for (const char* id : {"u1", "u2", "u3", "u4"}) {
                          t.add_recording(id);
                          calls.emplace_back("cloud_upload", std::string(R"({"id":")") + id + "\"}");
                      }
                      return calls;
                  },
                  [](SlowCloudCalls&, test::CloudDouble& cloud) {
                      for (int n = 1; n <= 4; ++n)
                          if (!cloud.wait_hits("/storage/rec-" + std::to_string(n) + "/1", 1)) return false;
                      return true;
                  }},
        // One of each: a sign-in waiting for the browser, the account, a game-data file, a guild
        // invitation.
        HeldCalls{"SignInAndRequests",
                  [](SlowCloudCalls&, test::CloudDouble& cloud) {
                      cloud.set_fault("/api/me", {.delay_headers = 120s});
                      cloud.set_fault("/gamedata/manifest.json", {.delay_headers = 120s});
                      cloud.set_fault("/api/guilds/join", {.delay_headers = 120s});
                      return std::vector<std::pair<std::string, std::string>>{
                          {"cloud_login_battlenet", "{}"},
                          {"cloud_get_me", "{}"},
                          {"gamedata_fetch", R"({"url":")" + cloud.base() + "/gamedata/manifest.json\"}"},
                          {"cloud_join_guild", R"({"code":"JOIN-42"})"}};
                  },
                  [](SlowCloudCalls& t, test::CloudDouble& cloud) {
                      return t.wait_browser() && cloud.wait_hits("/api/me", 1) &&
                             cloud.wait_hits("/gamedata/manifest.json", 1) && cloud.wait_hits("/api/guilds/join", 1);
                  }}),
    [](const testing::TestParamInfo<HeldCalls>& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace korvalen::commands
