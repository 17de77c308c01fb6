// The library reads the analysis records with readers of its own (records_json.cpp), so that a
// long list reads without building the records. These tests hold the two declarations to one
// another: a record the analysis writes reads back the same through the library, and a stored
// value that one side refuses (a missing key, a value of another type or width) the other side
// refuses too.
#include "combatlog/defensives/records_json.hpp"
#include "combatlog/post_process/records_json.hpp"
#include "library/db/records_json.hpp"
#include "recorder/records_json.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace korvalen::library {
namespace {

namespace cl = combatlog;

struct Kind {
    RecordKind kind;
    std::string populated;  // the analysis's text of a record with every member set
    std::string defaults;   // and of a record as constructed
    // The analysis reads a text and writes what it read; none when it refuses the text.
    std::function<std::optional<std::string>(const std::string&)> analysis;
};

template <class T>
Kind kind_of(RecordKind kind, const T& populated) {
    return Kind{kind, strict_json::to_text(populated), strict_json::to_text(T{}),
                [](const std::string& text) -> std::optional<std::string> {
                    auto r = strict_json::from_text<T>(text);
                    if (!r.ok()) return std::nullopt;
                    return strict_json::to_text(*r);
                }};
}

std::optional<std::string> library_reads(RecordKind kind, const std::string& text) {
    return read_record_text(kind, text).text;
}

cl::RecapEntry recap() {
    return {17, "Fireball", 2001, "Boss-Adds", -123456789012, "dmg", true, true, 42, 90000, 250000, 3};
}
cl::DefensiveState defensive() { return {642, "Divine Shield", "immunity", "used", 12, "Paladin", true, 8, 2, 1}; }

std::vector<Kind> kinds() {
    return {
        kind_of(RecordKind::DeathRecord,
                cl::DeathRecord{"Ölaf", 61, 17, "Fireball", {recap(), recap()}, {defensive()}}),
        kind_of(RecordKind::RecapEntry, recap()),
        kind_of(RecordKind::DefensiveState, defensive()),
        kind_of(RecordKind::InterruptRecord, cl::InterruptRecord{12, "Kicker", 1766, "Kick"}),
        kind_of(RecordKind::MeterEvent, cl::MeterEvent{7, "Player-1-A", 99, 133, "heal", 5'000'000'000}),
        kind_of(RecordKind::RosterMember, cl::RosterMember{"Player-1-A",
                                                           "Me",
                                                           "Realm",
                                                           "MAGE",
                                                           "Frost",
                                                           "dps",
                                                           1,
                                                           64,
                                                           639,
                                                           1'000'000'000'000,
                                                           20,
                                                           30,
                                                           40,
                                                           50,
                                                           {{1, 2, 3}, {4, 5, 6}}}),
        kind_of(RecordKind::BossKill, cl::BossKill{2810, "Boss", 300}),
        kind_of(RecordKind::HpSample, cl::HpSample{9, 55}),
        kind_of(RecordKind::TimelineSpan, cl::TimelineSpan{"phase", 2, "Two", 40, 90, true}),
        kind_of(RecordKind::KeystoneInfo, cl::KeystoneInfo{12, {9, 10, 152}, 2290, 1'800'000, 2.5, 3.25}),
        kind_of(RecordKind::PvpInfo, cl::PvpInfo{"arena", "3v3", 2100, 245, 1}),
        kind_of(RecordKind::RecordingTech, recorder::RecordingTech{60, 1920, 1080, "h264_vaapi", "gpu-dxgi", true,
                                                                   "high", "0.1.0", 1'781'000'000'000}),
    };
}

std::string name_of(RecordKind k) { return std::string(record_kind_name(k)); }

TEST(RecordsParity, WhatTheAnalysisWritesTheLibraryReadsAsWritten) {
    for (const Kind& k : kinds()) {
        for (const std::string& text : {k.populated, k.defaults}) {
            const auto lib = library_reads(k.kind, text);
            ASSERT_TRUE(lib) << name_of(k.kind) << " refused by the library: " << text;
            EXPECT_EQ(*lib, text) << name_of(k.kind);
            EXPECT_EQ(k.analysis(*lib), text) << name_of(k.kind) << ": the library's form reads back otherwise";
        }
    }
}

// Every key left out, and every key given a value of each JSON type and integer width: both
// sides accept or refuse alike, and what both accept they read alike.
TEST(RecordsParity, BothRefuseTheSameValues) {
    const std::vector<Json> values = {
        nullptr,       true,          -1, 1.5, 255, 256, 4'294'967'296LL, -9'223'372'036'854'775'807LL, "x",
        Json::array(), Json::object()};
    for (const Kind& k : kinds()) {
        const Json full = Json::parse(k.populated);
        auto compare = [&](const Json& variant, const std::string& what) {
            const std::string text = variant.dump();
            const auto lib = library_reads(k.kind, text);
            const auto ana = k.analysis(text);
            EXPECT_EQ(lib.has_value(), ana.has_value())
                << name_of(k.kind) << " " << what << ": library " << (lib ? "accepts" : "refuses") << ", analysis "
                << (ana ? "accepts" : "refuses") << " " << text;
            // As numbers: the library keeps 255 as written where the analysis writes 255.0.
            if (lib && ana) {
                EXPECT_EQ(Json::parse(*lib), Json::parse(*ana)) << name_of(k.kind) << " " << what;
            }
        };
        for (const auto& [key, value] : full.items()) {
            Json without = full;
            without.erase(key);
            compare(without, "without `" + key + "`");
            for (const Json& v : values) {
                Json changed = full;
                changed[key] = v;
                compare(changed, "with `" + key + "` = " + v.dump());
            }
        }
    }
}

}  // namespace
}  // namespace korvalen::library
