// The spans push of a re-analysis pass against the cloud double: a stored cloud id becomes one
// escaped path segment of the API's address, the account token goes with that request only, and
// a stored id that cannot be one segment (a crafted "../" path) sends nothing at all.
#include "cloud_double/cloud_double.hpp"
#include "commands/reanalysis/reanalysis_commands.hpp"
#include "encounters/db/store.hpp"
#include "library/db/statements.hpp"
#include "settings/settings.hpp"
#include "support/real_data.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <fstream>

namespace korvalen::commands {
namespace {

namespace fs = std::filesystem;

fs::path small_slice() {
    return korvalen::test::real_data_dir() / "raid/manaforge-omega-normal-2026-02-16/enc-3135-pull-1-dimensius-the-all-devouring.log.gz";
}

TEST(SpansPush, GoesOnlyToTheRecordingsOwnAddressAtTheApi) {
    KORVALEN_REQUIRE_REAL_DATA();
    test_util::TempDir tmp{"korvalen-spans-push"};
    test::CloudDouble cloud;
    ::setenv("KORVALEN_API_BASE", cloud.api_base().c_str(), 1);
    ASSERT_TRUE(settings::update_config([](settings::AppConfig& c) { c.recorder.auth_token = "test-token"; },
                                        tmp / "config.toml")
                    .ok());
    auto st = std::make_shared<state::AppState>();
    auto db = library::open_library_db(tmp / "library.db");
    ASSERT_TRUE(db.ok());
    st->db = std::make_shared<library::SharedLibrary>(std::move(*db));
    st->encounter_db = std::make_shared<encounter_db::EncounterDbCell>(encounter_db::EncounterDb{});
    CommandRegistry registry;
    register_reanalysis_commands(registry, {tmp / "config.toml", [st] { return st; }, nullptr, nullptr, 1});

    // Each row holds a phase marker the empty encounter database no longer defines, so the pass
    // rewrites its spans and pushes them.
    const std::pair<const char*, const char*> rows[] = {
        {"plain", "rec-9"},
        {"spaced", "rec 10"},
        {"crafted", "../../admin/users/7/promote?role=admin"},
    };
    for (const auto& [id, cloud_id] : rows) {
        const fs::path folder = tmp / id;
        fs::create_directories(folder);
        const fs::path video = folder / (std::string("recording_") + id + ".mp4");
        std::ofstream(video) << "v";
        fs::create_symlink(small_slice(), video.string() + ".clog.gz");
        core::RecordingStart s;
        s.id = id;
        s.content_type = core::ContentType::Raid;
        s.title = id;
        s.started_at = 1000;
        auto g = st->db->lock();
        ASSERT_TRUE(library::insert_recording(g->db(), s).ok());
        library::FinishRecording f;
        f.file_path = video.string();
        f.ended_at = 2000;
        ASSERT_TRUE(library::finish_recording(g->db(), id, f).ok());
        ASSERT_TRUE(library::update_spans(g->db(), id,
                                          library::Json::parse(R"([{"kind":"phase","id":1,"name":"P1","start":3,"end":9,"ok":false}])"))
                        .ok());
        // Written directly: a library from before ids were checked may hold any text.
        ASSERT_TRUE(library::set_cloud_record_id(g->db(), id, cloud_id).ok());
    }

    auto r = registry.invoke("reparse_phases", "{}", {"reparse_phases"});
    ASSERT_EQ(r.kind, Reply::Kind::Ok) << r.json;

    auto seen = cloud.requests();
    ASSERT_EQ(seen.size(), 2u);
    std::set<std::string> targets;
    for (const auto& req : seen) {
        EXPECT_EQ(req.method, "PATCH");
        EXPECT_EQ(req.authorization, "Bearer test-token");
        EXPECT_EQ(req.content_type, "application/json");
        EXPECT_EQ(req.body.rfind(R"({"encounter_db_version":0,"spans":[)", 0), 0u) << req.body;
        targets.insert(req.target);
    }
    EXPECT_EQ(targets, (std::set<std::string>{"/api/recordings/rec-9/spans", "/api/recordings/rec%2010/spans"}));
}

}  // namespace
}  // namespace korvalen::commands
