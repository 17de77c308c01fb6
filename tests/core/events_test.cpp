// The events to the page: each payload's JSON text as the page reads it, and no event name
// written anywhere in the program but in its one declaration.
#include "core/events.hpp"

#include "support/event_log.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace korvalen::core {
namespace {

namespace fs = std::filesystem;

TEST(PageEvents, PayloadsAreWrittenAsThePageReadsThem) {
    EXPECT_EQ(event_payload<LibraryChangedEvent>({}), "null");
    EXPECT_EQ(event_payload<WindowHiddenEvent>({}), "null");
    // The level in its shortest form, not the float's widened double.
    EXPECT_EQ(event_payload<MicLevelEvent>(-96.0f), "-96");
    EXPECT_EQ(event_payload<MicLevelEvent>(-23.4f), "-23.4");
    EXPECT_EQ(event_payload<UpdateProgressEvent>({5, std::nullopt}), R"({"downloaded":5,"total":null})");
    EXPECT_EQ(event_payload<UpdateProgressEvent>({5, 10}), R"({"downloaded":5,"total":10})");
    // Upload progress: keys in their order; an unset cloud id and resume reference left out.
    EXPECT_EQ(event_payload<CloudUploadEvent>({"r1", 10, 5, 100, "uploading", std::nullopt, std::nullopt}),
              R"({"id":"r1","uploaded":10,"confirmed":5,"total":100,"status":"uploading"})");
    EXPECT_EQ(
        event_payload<CloudUploadEvent>({"r1", 5, 5, 100, "paused", CloudRecordId("c9"), UploadResumeRef{"c9", "c9"}}),
        R"({"id":"r1","uploaded":5,"confirmed":5,"total":100,"status":"paused","record_id":"c9",)"
        R"("tus":{"record_id":"c9","tus_location":"c9"}})");
    EXPECT_EQ(event_payload<ReparsePhasesEvent>({2, "Raid", 1, "phases", 9, 1}),
              R"({"current":2,"label":"Raid","no_clog":1,"status":"phases","total":9,"updated":1})");
    // A path of invalid UTF-8 in an error text does not break the event: it is replaced.
    EXPECT_EQ(event_payload<RecordingFailedEvent>({"cannot write /v/\xff.mp4", "r2", "Manuelle Aufnahme"}),
              "{\"error\":\"cannot write /v/\xEF\xBF\xBD.mp4\",\"id\":\"r2\",\"title\":\"Manuelle Aufnahme\"}");
    EXPECT_EQ(event_payload<StartupNoticeEvent>({"library-recovered", "kept aside", "library.db.broken-1"}),
              R"({"kind":"library-recovered","message":"kept aside","detail":"library.db.broken-1"})");
}

TEST(PageEvents, EmitSendsTheDeclaredNameAndPayload) {
    test::EventLog sink;
    emit<LibraryChangedEvent>(sink);
    emit<RecordingFailedEvent>(sink, {"disk full", "r1", "Raid"});
    const auto events = sink.events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0], (std::pair<std::string, std::string>{"library-changed", "null"}));
    EXPECT_EQ(events[1].first, "recording-failed");
    EXPECT_EQ(events[1].second, R"({"error":"disk full","id":"r1","title":"Raid"})");
}

// An event name written as a literal elsewhere would be an event the declaration (and so the
// page's types) may not know of. Comments may name events.
TEST(PageEvents, NoSourceFileWritesAnEventNameItself) {
    std::vector<std::string> names;
    std::apply([&](auto... e) { (names.emplace_back(decltype(e)::name), ...); }, AllEvents{});
    const fs::path declaration = fs::path(KORVALEN_SOURCE_DIR) / "src" / "core" / "events.hpp";
    std::string found;
    for (const auto& e : fs::recursive_directory_iterator(fs::path(KORVALEN_SOURCE_DIR) / "src")) {
        const auto ext = e.path().extension();
        if (!e.is_regular_file() || (ext != ".cpp" && ext != ".hpp") || e.path() == declaration) continue;
        std::ifstream in(e.path());
        int n = 0;
        for (std::string line; std::getline(in, line);) {
            ++n;
            const auto comment = line.find("//");
            for (const auto& name : names) {
                const auto at = line.find("\"" + name + "\"");
                if (at != std::string::npos && at < comment)
                    found += "\n  " + e.path().string() + ":" + std::to_string(n) + ": " + name;
            }
        }
    }
    EXPECT_TRUE(found.empty()) << "event names written outside core/events.hpp:" << found;
}

}  // namespace
}  // namespace korvalen::core
