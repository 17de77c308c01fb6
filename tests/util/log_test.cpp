/*
 * Checks the log line layout, the daily file name, the colour switch and the path from a logger to
 * the file on disk. Times go in as fixed UTC values, so the formatting tests give the same text in
 * any time zone. The file test takes the process-wide logger through init, writing and shutdown in
 * that order, and reads the file only after the guard is gone.
 */
#include "util/log.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>

using namespace korvalen;
using namespace std::chrono;

namespace {
system_clock::time_point utc(int y, unsigned m, unsigned d, int h, int min, int s, int us) {
    return sys_days{year{y} / month{m} / day{d}} + hours{h} + minutes{min} + seconds{s} + microseconds{us};
}
}  // namespace

TEST(LogFormat, LineLayoutAndLevels) {
    auto t = utc(2025, 3, 14, 18, 2, 11, 532907);
    EXPECT_EQ(log::format_line(t, log::Level::info, "korvalen::recorder::wgc", "WGC recording started"),
              "2025-03-14T18:02:11.532907Z  INFO korvalen::recorder::wgc: WGC recording started\n");
    struct Case {
        log::Level level;
        const char* text;
    };
    for (auto c : {Case{log::Level::warn, " WARN"}, Case{log::Level::err, "ERROR"}, Case{log::Level::debug, "DEBUG"},
                   Case{log::Level::trace, "TRACE"}}) {
        auto line = log::format_line(t, c.level, "x", "m");
        // The timestamp up to its Z takes 27 characters (0 to 26) and a space follows at 27, so
        // the five-wide, right-aligned level starts at 28.
        EXPECT_EQ(line.substr(28, 5), c.text) << line;
    }
}

TEST(LogFormat, FileNameIsUtcDate) {
    EXPECT_EQ(log::file_name_for(utc(2025, 3, 14, 0, 0, 0, 0)), "app.log.2025-03-14");
    EXPECT_EQ(log::file_name_for(utc(2025, 3, 14, 23, 59, 59, 999999)), "app.log.2025-03-14");
    // One second past 23:59:59 on 31 December is midnight, so day, month and year all roll over.
    EXPECT_EQ(log::file_name_for(utc(2025, 12, 31, 23, 59, 59, 0) + seconds(1)), "app.log.2026-01-01");
}

TEST(LogConsole, NoColorRules) {
    struct Case {
        const char* value;
        bool colour;
    };
    // An empty value or one that is not valid UTF-8 counts as unset and keeps colour on; other
    // text, not just "1", turns it off.
    for (auto c : {Case{nullptr, true}, Case{"", true}, Case{"1", false}, Case{"yes", false}, Case{"\xff\xfe", true}}) {
        if (c.value)
            setenv("NO_COLOR", c.value, 1);
        else
            unsetenv("NO_COLOR");
        EXPECT_EQ(log::console_colour_enabled(), c.colour) << (c.value ? c.value : "(unset)");
    }
    unsetenv("NO_COLOR");
}

TEST(LogFile, InitWritesInfoButNotDebugAndAppends) {
    // The process id keeps parallel runs in separate folders; removing the folder first matters
    // because the log appends to an existing file.
    auto dir = std::filesystem::temp_directory_path() / ("korvalen-log-" + std::to_string(getpid()));
    std::filesystem::remove_all(dir);
    {
        auto guard = log::init(dir / "logs");
        auto lg = log::get("korvalen::test");
        lg->info("hello {}", 42);
        lg->debug("hidden debug");
        lg->warn("careful");
        EXPECT_THROW(log::init(dir / "logs2"), log::InitError);  // only one process-wide logger
    }                                                            // guard drains the queue
    auto file = dir / "logs" / log::file_name_for(system_clock::now());
    std::ifstream in(file);
    std::stringstream ss;
    ss << in.rdbuf();
    auto text = ss.str();
    EXPECT_NE(text.find(" INFO korvalen::test: hello 42\n"), std::string::npos) << text;
    EXPECT_NE(text.find(" WARN korvalen::test: careful\n"), std::string::npos);
    EXPECT_EQ(text.find("hidden debug"), std::string::npos);
    EXPECT_EQ(text.find('\x1b'), std::string::npos);
    EXPECT_TRUE(std::regex_search(text, std::regex(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z  INFO)")));
    std::filesystem::remove_all(dir);
}

TEST(LogCapture, SeesMessages) {
    log::Capture cap;
    log::get("korvalen::cap")->warn("key fps on line 3");
    EXPECT_TRUE(cap.contains("WARN korvalen::cap: key fps on line 3"));
}
