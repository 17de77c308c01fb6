#include "combatlog/tailer/tailer.hpp"

#include "util/log.hpp"
#include "util/thread.hpp"

#include "support/real_data.hpp"
#include "support/real_lines.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <atomic>
#include <fstream>
#include <thread>

namespace korvalen::combatlog {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string T = "2/16/2026 21:00:00.000  ";
std::string start_line(int id) { return T + "ENCOUNTER_START," + std::to_string(id) + ",\"Boss\",14,20,2810"; }
std::string end_line(int id) { return T + "ENCOUNTER_END," + std::to_string(id) + ",\"Boss\",14,20,1,9000"; }
std::string filler(int i) {
    return T + "SPELL_CAST_SUCCESS,Player-1-" + std::to_string(i) +
           ",\"Ünïcødé-Realm\",0x514,0x0,0000000000000000,nil,0x80000000,0x80000000,1,\"x\",0x1";
}
std::string death(const std::string& who) {
    return T + "UNIT_DIED,0000000000000000,nil,0x80000000,0x80000000,Player-1-AB,\"" + who + "\",0x514,0x0,0";
}

class TailerTest : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = tmp_.path();
        fs::create_directory(root_ / "logs");
        std::string err;
        links_.slices = SliceFolder::open(root_ / "slices", &err);
        ASSERT_TRUE(links_.slices) << err;
        links_.log_dirs = std::make_shared<WatchedFolders>(std::vector<fs::path>{root_ / "logs"});
        links_.events = channel_;
        links_.local_player = std::make_shared<LocalPlayerSlot>();
        links_.flush = flush_;
        // Short waits so that ten minutes of silence pass in a blink.
        options_.poll_interval = 2ms;
        options_.folder_wait = 5ms;
        options_.file_wait = 5ms;
        options_.error_backoff = 5ms;
        options_.silence_polls = 100;
        options_.search_after_polls = 10;
        // The tailer sleeps one poll interval after each read that found nothing new; counting
        // those sleeps shows when it has caught up with the file.
        options_.sleep = [polls = idle_polls_, poll = options_.poll_interval](std::chrono::milliseconds d,
                                                                              std::stop_token stop) {
            if (d == poll) ++*polls;
            return util::sleep_unless_stopped(d, stop);
        };
    }
    void TearDown() override {
        tailer_.reset();
        channel_->close();
        links_ = {};
    }
    // Returns once the tailer has read everything written so far: a read that found nothing
    // began after the second idle sleep from now had started, hence after the last write.
    void caught_up() {
        const std::uint64_t seen = idle_polls_->load();
        ASSERT_TRUE(test::wait_until([&] { return idle_polls_->load() >= seen + 2; }, 10s))
            << "the tailer stopped polling";
    }
    void start() {
        tailer_ = std::make_unique<CombatLogTailer>(links_, options_);
        tailer_->start();
    }
    // Follows an empty log from its start: every line written from now on is a new one, not one
    // the file held when it was opened (which would be history).
    void start_live() {
        append("");
        start();
        caught_up();
    }
    fs::path log_file(const std::string& name = "WoWCombatLog-021626_210000.txt") { return root_ / "logs" / name; }
    void append(const std::string& bytes, const fs::path& file) {
        std::ofstream out(file, std::ios::binary | std::ios::app);
        out << bytes;
    }
    void append(const std::string& bytes) { append(bytes, log_file()); }
    LogLine next(std::chrono::milliseconds timeout = 10s) {
        auto l = channel_->receive_for(timeout);
        if (!l) {
            ADD_FAILURE() << "no event within " << timeout.count() << " ms";
            return LogLine{0, Tick{}};
        }
        return std::move(*l);
    }
    void expect_quiet(std::chrono::milliseconds for_ = 100ms) {
        auto l = channel_->receive_for(for_);
        EXPECT_FALSE(l) << "unexpected " << event_kind_name(l->event);
    }
    std::string slice_text(const LogLine& l) {
        auto& r = std::get<ClogReady>(l.event);
        if (!r.path) return "<no path>";
        return read_gzip_file(*r.path).value_or("<broken>");
    }

    test::TempDir tmp_{"clog-tailer-test"};
    fs::path root_;
    std::shared_ptr<std::atomic<std::uint64_t>> idle_polls_ = std::make_shared<std::atomic<std::uint64_t>>(0);
    std::shared_ptr<LogEventChannel> channel_ = std::make_shared<LogEventChannel>(128);
    std::shared_ptr<FlushRequests> flush_ = std::make_shared<FlushRequests>();
    TailerLinks links_;
    TailerOptions options_;
    std::unique_ptr<CombatLogTailer> tailer_;
};

TEST_F(TailerTest, BurstsSplitLinesAndSplitCharactersGiveEachEventOnce) {
    options_.silence_polls = 1'000'000;  // no silence stop inside the quiet check, however late it starts
    start_live();
    std::string lines;
    for (int i = 0; i < 250; ++i) lines += filler(i) + "\n";
    lines += start_line(7) + "\n" + death("Ölaf-Realm") + "\n" + death("Ярослав-Realm") + "\n" + end_line(7) + "\n";
    // Write in pieces that cut lines and multi-byte characters ("Ö" and "Я" are two bytes).
    std::size_t pos = 0;
    std::size_t cut = lines.find("Ölaf") + 1;  // inside the two bytes of "Ö"
    std::size_t cut2 = lines.find("Ярослав") + 1;
    for (std::size_t at : {std::size_t{5000}, cut, cut + 3, cut2, lines.size() - 10, lines.size()}) {
        append(lines.substr(pos, at - pos));
        pos = at;
        caught_up();  // each piece is read on its own, cut where it was cut
    }
    EXPECT_EQ(std::get<EncounterStart>(next().event).encounter_id, 7u);
    EXPECT_EQ(std::get<UnitDied>(next().event).name, "Ölaf-Realm");
    EXPECT_EQ(std::get<UnitDied>(next().event).name, "Ярослав-Realm");
    LogLine ready = next();
    ASSERT_TRUE(std::holds_alternative<ClogReady>(ready.event));
    EXPECT_EQ(ready.ts_ms, 75'600'000u);
    EXPECT_TRUE(std::holds_alternative<EncounterEnd>(next().event));
    // The slice: lines 51..250 of the fillers, then the fight.
    std::string expected;
    for (int i = 50; i < 250; ++i) expected += filler(i) + "\n";
    expected += start_line(7) + "\n" + death("Ölaf-Realm") + "\n" + death("Ярослав-Realm") + "\n" + end_line(7) + "\n";
    EXPECT_EQ(slice_text(ready), expected);
    expect_quiet();
}

TEST_F(TailerTest, ALastLineWithoutLineFeedWaitsForItsRest) {
    options_.silence_polls = 1'000'000;  // no silence stop inside the quiet check, however late it starts
    start_live();
    append(T + "ZONE_CHANGE,1,\"Orgri");
    expect_quiet(150ms);
    append("mmar\",0\n");
    auto z = std::get<ZoneChange>(next().event);
    EXPECT_EQ(z.zone_name, "Orgrimmar");
    EXPECT_EQ(z.zone_id, 1u);
}

TEST_F(TailerTest, AnInvalidLineCostsThatLineOnly) {
    options_.silence_polls = 1'000'000;  // no silence stop inside the quiet check, however late it starts
    log::Capture cap;
    start_live();
    append(T + "ZONE_CHANGE,1,\"A\xff\xfe\",0\n" + T + "ZONE_CHANGE,2,\"B\",0\n");
    EXPECT_EQ(std::get<ZoneChange>(next().event).zone_id, 2u);
    expect_quiet(200ms);
    EXPECT_TRUE(cap.contains("not valid UTF-8"));
}

TEST_F(TailerTest, AFlushEndsTheSliceAndKeepsTheLineInHand) {
    start_live();
    append(start_line(1) + "\n");
    EXPECT_TRUE(std::holds_alternative<EncounterStart>(next().event));
    // The line that arrives with the request is not lost: it follows the delivered slice.
    std::uint64_t ticket = flush_->request();
    append(death("After-Flush") + "\n");
    LogLine ready = next();
    ASSERT_TRUE(std::holds_alternative<ClogReady>(ready.event));
    EXPECT_EQ(std::get<ClogReady>(ready.event).flush_ticket, ticket);
    EXPECT_EQ(ready.ts_ms, 0u);
    EXPECT_EQ(slice_text(ready), start_line(1) + "\n");
    EXPECT_EQ(std::get<UnitDied>(next().event).name, "After-Flush");

    // A request with no slice open is answered too, so the requester never takes a later slice.
    std::uint64_t t2 = flush_->request();
    LogLine none = next();
    auto& r = std::get<ClogReady>(none.event);
    EXPECT_EQ(r.flush_ticket, t2);
    EXPECT_FALSE(r.path);
    append(start_line(2) + "\n" + end_line(2) + "\n");
    EXPECT_TRUE(std::holds_alternative<EncounterStart>(next().event));
    LogLine later_line = next();
    auto& later = std::get<ClogReady>(later_line.event);
    EXPECT_EQ(later.flush_ticket, 0u);
    EXPECT_TRUE(later.path);
}

TEST_F(TailerTest, SilenceEndsTheSliceAndStopsOnce) {
    start_live();
    append(start_line(3) + "\n");
    EXPECT_TRUE(std::holds_alternative<EncounterStart>(next().event));
    LogLine ready = next();
    ASSERT_TRUE(std::holds_alternative<ClogReady>(ready.event));
    EXPECT_EQ(slice_text(ready), start_line(3) + "\n");
    EXPECT_TRUE(std::holds_alternative<ForceStop>(next().event));
    expect_quiet(500ms);  // 250 further idle polls: nothing more
    append(filler(1) + "\n");
    EXPECT_TRUE(std::holds_alternative<ForceStop>(next().event));  // a new silence
}

TEST_F(TailerTest, ANewerFileIsFollowedAndTheOpenSliceIsDelivered) {
    start_live();
    append(start_line(4) + "\n");
    EXPECT_TRUE(std::holds_alternative<EncounterStart>(next().event));
    fs::path newer = log_file("WoWCombatLog-021626_220000.txt");
    append(T + "ZONE_CHANGE,5,\"New\",0\n", newer);
    fs::last_write_time(newer, fs::last_write_time(log_file()) + 5s);
    LogLine ready = next();
    ASSERT_TRUE(std::holds_alternative<ClogReady>(ready.event));
    EXPECT_EQ(slice_text(ready), start_line(4) + "\n");
    EXPECT_EQ(std::get<ZoneChange>(next().event).zone_id, 5u);
}

TEST_F(TailerTest, ATruncatedOrReplacedFileIsReadFromItsNewStart) {
    // The quiet check at the end must not meet the silence backstop, whatever the load.
    options_.silence_polls = 1'000'000;
    log::Capture cap;
    append(std::string(100, 'x') + "\n" + T + "ZONE_CHANGE,1,\"A\",0\n");
    start();
    EXPECT_EQ(std::get<ZoneChange>(next().event).zone_id, 1u);
    EXPECT_TRUE(std::holds_alternative<HistoryEnd>(next().event));
    // Cut shorter, then written anew once the tailer reads it from its new start.
    fs::resize_file(log_file(), 0);
    ASSERT_TRUE(test::wait_until([&] { return cap.contains("was cut shorter"); }, 10s));
    caught_up();
    append(T + "ZONE_CHANGE,2,\"B\",0\n");
    LogLine written = next();
    EXPECT_EQ(std::get<ZoneChange>(written.event).zone_id, 2u);
    EXPECT_FALSE(written.history);
    // Replaced by a new file of the same name that is longer than the read position: what it
    // holds was written before the tailer looked.
    fs::path fresh = root_ / "fresh.txt";
    append(T + "ZONE_CHANGE,3,\"C\",0\n" + std::string(300, 'y') + "\n", fresh);
    fs::rename(fresh, log_file());
    LogLine held = next();
    EXPECT_EQ(std::get<ZoneChange>(held.event).zone_id, 3u);
    EXPECT_TRUE(held.history);
    EXPECT_TRUE(std::holds_alternative<HistoryEnd>(next().event));
    expect_quiet(200ms);
}

TEST_F(TailerTest, LocalPlayerIsDetectedOncePerFile) {
    log::Capture cap;
    start_live();
    append(T +
           "SPELL_CAST_SUCCESS,Player-1-A,\"Me-Realm-EU\",0x511,0x0,0000000000000000,nil,0x80000000,0x80000000,1,\"x\","
           "0x1\n" +
           T +
           "SPELL_CAST_SUCCESS,Player-1-B,\"Other-Realm-EU\",0x511,0x0,0000000000000000,nil,0x80000000,0x80000000,1,"
           "\"x\",0x1\n" +
           T + "ZONE_CHANGE,9,\"Z\",0\n");
    EXPECT_TRUE(std::holds_alternative<ZoneChange>(next().event));
    auto me = links_.local_player->get();
    ASSERT_TRUE(me);
    EXPECT_EQ(me->name, "Me");
    EXPECT_EQ(me->realm, "Realm");
    EXPECT_EQ(me->guid, "Player-1-A");
    EXPECT_TRUE(cap.contains("combat log: local player detected — Me-Realm"));
}

TEST_F(TailerTest, AClosedChannelEndsTheTaskAndLeavesNoSliceBehind) {
    start_live();
    append(start_line(6) + "\n");
    EXPECT_TRUE(std::holds_alternative<EncounterStart>(next().event));
    channel_->close();
    append(filler(1) + "\n" + T + "ZONE_CHANGE,1,\"x\",0\n");
    // The task ends by itself; the slice file is removed.
    EXPECT_TRUE(test::wait_until([&] { return fs::is_empty(links_.slices->path()); }, 5s));
}

TEST_F(TailerTest, StartRuleTailsBigOrOldFilesFromTheirEnd) {
    append(T + "ZONE_CHANGE,1,\"old\",0\n");
    options_.now = [] { return std::chrono::system_clock::now() + std::chrono::seconds(301); };
    log::Capture cap;
    options_.silence_polls = 1'000'000;
    start();
    ASSERT_TRUE(test::wait_until([&] { return cap.contains("tailing from EOF"); }, 10s));
    append(T + "ZONE_CHANGE,2,\"new\",0\n");
    LogLine l = next();  // no history: the old lines were never read
    EXPECT_EQ(std::get<ZoneChange>(l.event).zone_id, 2u);
    EXPECT_FALSE(l.history);
}

TEST_F(TailerTest, StartRuleBoundaries) {
    // Exactly 10 485 760 bytes and exactly 300 s old: from the start; one byte more or half a
    // second older: from the end.
    struct Case {
        std::uint64_t size;
        std::chrono::milliseconds age;
        const char* expected;
    };
    for (const Case& c :
         {Case{10'485'760, 300'000ms, "reading from start"}, Case{10'485'761, 300'000ms, "tailing from EOF"},
          Case{10'485'760, 300'500ms, "tailing from EOF"}}) {
        fs::remove(log_file());
        append(std::string(c.size, '\n'));
        struct stat st {};
        ASSERT_EQ(::stat(log_file().c_str(), &st), 0);
        auto sys_mtime =
            std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
                std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
        options_.now = [=] { return sys_mtime + c.age; };
        log::Capture cap;
        std::stop_source stop;
        std::thread t([&] { tail_combat_log(log_file(), links_, options_, stop.get_token()); });
        EXPECT_TRUE(test::wait_until([&] { return cap.contains("combat log: watching"); }, 10s));
        stop.request_stop();
        t.join();
        EXPECT_TRUE(cap.contains(c.expected)) << c.size << " bytes, " << c.age.count() << " ms";
    }
}

TEST_F(TailerTest, WaitsForAFileToAppear) {
    log::Capture cap;
    start();
    // The file appears once the tailer is waiting for it.
    ASSERT_TRUE(test::wait_until([&] { return cap.contains("combat log: waiting for a WoWCombatLog*.txt"); }, 10s));
    append(T + "ZONE_CHANGE,8,\"late\",0\n");
    EXPECT_EQ(std::get<ZoneChange>(next().event).zone_id, 8u);
    EXPECT_TRUE(cap.contains("combat log: waiting for a WoWCombatLog*.txt to appear in [\""));
}

// Collects events until none comes for a while.
std::vector<LogLine> drain(LogEventChannel& ch, std::chrono::milliseconds quiet = 300ms) {
    std::vector<LogLine> out;
    while (auto l = ch.receive_for(quiet)) out.push_back(std::move(*l));
    return out;
}

std::string kinds(const std::vector<LogLine>& ev) {
    std::string s;
    for (auto& l : ev) s += std::string(event_kind_name(l.event)) + " ";
    return s;
}

// What the file holds when it is opened was written before the tailer looked (the program
// started, or the file was replaced): its events go out marked as history, then one HistoryEnd,
// and the lines written after are new. Slices are kept as ever: a pull still on at the opening
// goes on in the slice its history line opened. A history that yields no event needs no
// HistoryEnd.
TEST_F(TailerTest, WhatTheFileHoldsAtItsOpeningIsHistory) {
    options_.silence_polls = 1'000'000;
    log::Capture cap;
    const std::string town = T + "ZONE_CHANGE,1637,\"Orgrimmar\",0";
    // A pull that is over, one still on, and a line the game has not finished writing.
    append(filler(1) + "\n" + start_line(1) + "\n" + end_line(1) + "\n" + start_line(2) + "\n" + death("A") + "\n" +
           town.substr(0, 40));
    start();
    std::vector<LogLine> held;
    for (int i = 0; i < 6; ++i) held.push_back(next());
    ASSERT_EQ(kinds(held), "EncounterStart ClogReady EncounterEnd EncounterStart UnitDied HistoryEnd ");
    for (int i = 0; i < 5; ++i) EXPECT_TRUE(held[i].history) << i;
    EXPECT_FALSE(held[5].history);
    EXPECT_EQ(slice_text(held[1]), filler(1) + "\n" + start_line(1) + "\n" + end_line(1) + "\n");
    EXPECT_TRUE(cap.contains("combat log: caught up with the 5 line(s) already in"));

    // The rest of the cut line and what follows are new; the running pull's slice goes on.
    append(town.substr(40) + "\n" + end_line(2) + "\n");
    std::vector<LogLine> live;
    for (int i = 0; i < 3; ++i) live.push_back(next());
    ASSERT_EQ(kinds(live), "ZoneChange ClogReady EncounterEnd ");
    for (const LogLine& l : live) EXPECT_FALSE(l.history) << event_kind_name(l.event);
    EXPECT_EQ(std::get<ClogReady>(live[1].event).slice_seq, held[3].slice_seq);
    EXPECT_EQ(slice_text(live[1]), start_line(2) + "\n" + death("A") + "\n" + town + "\n" + end_line(2) + "\n");

    // Replaced by a file of lines that yield no event: no HistoryEnd, and what comes is new.
    const fs::path fresh = root_ / "fresh.txt";
    append(filler(2) + "\n" + filler(3) + "\n", fresh);
    fs::rename(fresh, log_file());
    ASSERT_TRUE(test::wait_until([&] { return cap.contains("— reading it from its"); }, 10s));
    caught_up();
    append(town + "\n");
    LogLine after = next();
    EXPECT_TRUE(std::holds_alternative<ZoneChange>(after.event)) << event_kind_name(after.event);
    EXPECT_FALSE(after.history);
    expect_quiet();
}

TEST_F(TailerTest, SliceRulesPerKindOfFight) {
    options_.silence_polls = 1'000'000;
    start_live();
    const std::string cms = T + "CHALLENGE_MODE_START,\"Dungeon\",2923,585,10,[162,9,10]";
    const std::string cme = T + "CHALLENGE_MODE_END,2923,1,10,1159863,333.3,2880.8";
    const std::string bg = T + "ZONE_CHANGE,489,\"Warsong Gulch\",0";
    const std::string bg_again = T + "ZONE_CHANGE,489,\"Warsong Gulch\",0";
    const std::string town = T + "ZONE_CHANGE,1,\"Orgrimmar\",0";
    const std::string ams = T + "ARENA_MATCH_START,1552,40,2v2,1";
    const std::string ame = T + "ARENA_MATCH_END,0,41,1780,1769";
    std::string text;
    for (const std::string& l :
         std::vector<std::string>{start_line(1), cms, start_line(2), end_line(2), cme,         // keystone
                                  bg, filler(1), bg_again, ams, town,                          // battleground
                                  ams, filler(2) + "   ", "   ", filler(3) + "\t", ams, ame})  // arena
        text += l + "\n";
    append(text);
    auto ev = drain(*channel_);
    // Each slice's ClogReady comes before the event of the line that ended it.
    ASSERT_EQ(kinds(ev),
              "EncounterStart ClogReady ChallengeModeStart EncounterStart EncounterEnd ClogReady "
              "ChallengeModeEnd ZoneChange ZoneChange ArenaMatchStart ClogReady ZoneChange "
              "ArenaMatchStart ArenaMatchStart ClogReady ArenaMatchEnd ");
    // The encounter slice ended by the keystone start has no extra line.
    EXPECT_EQ(slice_text(ev[1]), start_line(1) + "\n");
    EXPECT_EQ(ev[1].ts_ms, 75'600'000u);
    // The keystone slice begins with its start line; the boss inside does not end it.
    EXPECT_EQ(slice_text(ev[5]), cms + "\n" + start_line(2) + "\n" + end_line(2) + "\n" + cme + "\n");
    // The battleground: its own zone again and an arena start only add lines, another zone ends
    // it with that line.
    EXPECT_EQ(std::get<ClogReady>(ev[5].event).slice_seq + 1, std::get<ClogReady>(ev[10].event).slice_seq);
    EXPECT_EQ(slice_text(ev[10]), bg + "\n" + filler(1) + "\n" + bg_again + "\n" + ams + "\n" + town + "\n");
    // Trailing spaces go, tabs stay; a line of spaces is an empty line.
    EXPECT_EQ(slice_text(ev[14]), ams + "\n" + filler(2) + "\n\n" + filler(3) + "\t\n" + ams + "\n" + ame + "\n");
}

// A slice's kind is set whole when it opens: nothing of the slice before it (an arena's, a
// battleground's zone) decides which lines end the next one.
TEST_F(TailerTest, ASliceNeverInheritsTheKindOfTheSliceBefore) {
    options_.silence_polls = 1'000'000;
    start_live();
    const std::string bg = T + "ZONE_CHANGE,489,\"Warsong Gulch\",0";
    const std::string town = T + "ZONE_CHANGE,1,\"Orgrimmar\",0";
    const std::string ams = T + "ARENA_MATCH_START,1552,40,2v2,1";
    const std::string ame = T + "ARENA_MATCH_END,0,41,1780,1769";
    struct Case {
        const char* what;
        std::vector<std::string> lines;
        std::string kinds;
        std::string last_slice;
    };
    const std::vector<Case> cases = {
        {"after an arena slice, a second pull still ends the first pull's slice",
         {ams, end_line(7), start_line(1), start_line(2), end_line(2)},
         "ArenaMatchStart ClogReady EncounterEnd EncounterStart ClogReady EncounterStart ClogReady EncounterEnd ",
         start_line(2) + "\n" + end_line(2) + "\n"},
        {"after a battleground slice, a zone change does not end a raid pull's slice",
         {bg, ame, start_line(1), town, end_line(1)},
         "ZoneChange ClogReady ArenaMatchEnd EncounterStart ZoneChange ClogReady EncounterEnd ",
         start_line(1) + "\n" + town + "\n" + end_line(1) + "\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string text;
        for (const std::string& l : c.lines) text += l + "\n";
        append(text);
        std::vector<LogLine> ev;
        const auto expected = static_cast<std::size_t>(std::count(c.kinds.begin(), c.kinds.end(), ' '));
        while (ev.size() < expected) ev.push_back(next());
        ASSERT_EQ(kinds(ev), c.kinds);
        const auto last = std::find_if(ev.rbegin(), ev.rend(),
                                       [](const LogLine& l) { return std::holds_alternative<ClogReady>(l.event); });
        ASSERT_NE(last, ev.rend());
        EXPECT_EQ(slice_text(*last), c.last_slice);
    }
}

// Every event names the slice its line went into, the one its ClogReady later announces.
void expect_tagged_with(const std::vector<LogLine>& ev, std::size_t from, std::size_t to, const LogLine& ready) {
    const auto seq = std::get<ClogReady>(ready.event).slice_seq;
    ASSERT_NE(seq, 0u);
    for (std::size_t i = from; i < to; ++i) EXPECT_EQ(ev[i].slice_seq, seq) << i << " " << event_kind_name(ev[i].event);
}

// An arena left before its end line (the game writes none then) ends its slice with the zone
// change out, where the planner ends the match; a reload into the arena's own zone and a Solo
// Shuffle's next round do not. A start line without its zone takes the zone entered before it.
TEST_F(TailerTest, LeavingAnArenaEarlyEndsItsSlice) {
    options_.silence_polls = 1'000'000;
    start_live();
    const std::string arena = T + "ZONE_CHANGE,1552,\"Nokhudon\",0";
    const std::string ams = T + "ARENA_MATCH_START,1552,40,2v2,1";
    const std::string town = T + "ZONE_CHANGE,1637,\"Orgrimmar\",0";
    const std::string ruins = T + "ZONE_CHANGE,572,\"Ruins of Lordaeron\",0";
    const std::string ams0 = T + "ARENA_MATCH_START,0,34,Rated Solo Shuffle,0";
    const std::string ame = T + "ARENA_MATCH_END,255,47,1500,1500";
    std::string text;
    for (const std::string& l : {arena, ams, filler(1), arena, filler(2), town, filler(3),  // left early
                                 ruins, ams0, ruins, ams0, ame, town})                      // shuffle, then out
        text += l + "\n";
    append(text);
    auto ev = drain(*channel_);
    ASSERT_EQ(kinds(ev),
              "ZoneChange ArenaMatchStart ZoneChange ClogReady ZoneChange ZoneChange ArenaMatchStart ZoneChange "
              "ArenaMatchStart ClogReady ArenaMatchEnd ZoneChange ");
    EXPECT_EQ(slice_text(ev[3]),
              arena + "\n" + ams + "\n" + filler(1) + "\n" + arena + "\n" + filler(2) + "\n" + town + "\n");
    expect_tagged_with(ev, 1, 3, ev[3]);
    EXPECT_EQ(ev[4].slice_seq, std::get<ClogReady>(ev[3].event).slice_seq);  // the zone change out is its last line
    EXPECT_EQ(slice_text(ev[9]),
              filler(3) + "\n" + ruins + "\n" + ams0 + "\n" + ruins + "\n" + ams0 + "\n" + ame + "\n");
    EXPECT_EQ(ev[11].slice_seq, 0u);  // the zone change after the end line opens nothing
}

// A zone change that names no zone (zone id 0, an id that is no number, a bare ZONE_CHANGE) is
// only a line of the arena's slice; a real zone change out of the arena ends it.
TEST_F(TailerTest, AZoneChangeThatNamesNoZoneEndsNoArenaSlice) {
    options_.silence_polls = 1'000'000;
    start_live();
    const std::string arena = T + "ZONE_CHANGE,1552,\"Nokhudon\",0";
    const std::string ams = T + "ARENA_MATCH_START,1552,40,2v2,1";
    const std::string ame = T + "ARENA_MATCH_END,0,41,1780,1769";
    struct Row {
        std::string line;
        bool ends;
    };
    for (const Row& r : {Row{T + "ZONE_CHANGE,0,\"\",0", false}, Row{T + "ZONE_CHANGE,abc,\"x\",0", false},
                         Row{T + "ZONE_CHANGE", false}, Row{T + "ZONE_CHANGE,1637,\"Orgrimmar\",0", true}}) {
        SCOPED_TRACE(r.line);
        append(arena + "\n" + ams + "\n" + r.line + "\n" + ame + "\n");
        std::vector<LogLine> ev;
        for (int i = 0; i < 5; ++i) ev.push_back(next());
        if (r.ends) {
            EXPECT_EQ(kinds(ev), "ZoneChange ArenaMatchStart ClogReady ZoneChange ArenaMatchEnd ");
            EXPECT_EQ(slice_text(ev[2]), arena + "\n" + ams + "\n" + r.line + "\n");
        } else {
            EXPECT_EQ(kinds(ev), "ZoneChange ArenaMatchStart ZoneChange ClogReady ArenaMatchEnd ");
            EXPECT_EQ(slice_text(ev[3]), arena + "\n" + ams + "\n" + r.line + "\n" + ame + "\n");
        }
    }
}

// The slice ends where the planner ends the pull: a second ENCOUNTER_START (the first pull's end
// line was missed) ends the first pull's slice before the new start line, which opens a slice of
// its own; an end line of another encounter is only written.
TEST_F(TailerTest, EachPullGetsASliceOfItsOwn) {
    options_.silence_polls = 1'000'000;
    start_live();
    std::string text;
    for (const std::string& l :
         {filler(1), start_line(1), death("A"), end_line(9), start_line(2), death("B"), end_line(2)})
        text += l + "\n";
    append(text);
    auto ev = drain(*channel_);
    ASSERT_EQ(kinds(ev),
              "EncounterStart UnitDied EncounterEnd ClogReady EncounterStart UnitDied ClogReady EncounterEnd ");
    EXPECT_EQ(slice_text(ev[3]), filler(1) + "\n" + start_line(1) + "\n" + death("A") + "\n" + end_line(9) + "\n");
    EXPECT_EQ(slice_text(ev[6]), start_line(2) + "\n" + death("B") + "\n" + end_line(2) + "\n");
    expect_tagged_with(ev, 0, 3, ev[3]);
    expect_tagged_with(ev, 4, 6, ev[6]);
    EXPECT_EQ(ev[7].slice_seq, std::get<ClogReady>(ev[6].event).slice_seq);  // the end line is its slice's last
}

// A boss pulled after leaving the keystone's dungeon ends the run's slice (the planner ends the
// run there); a boss inside the dungeon, also after coming back, does not.
TEST_F(TailerTest, ABossOutsideTheDungeonEndsTheKeystoneSlice) {
    options_.silence_polls = 1'000'000;
    start_live();
    const std::string dungeon = T + "ZONE_CHANGE,2923,\"Voidscar Arena\",23";
    const std::string town = T + "ZONE_CHANGE,1,\"Dornogal\",0";
    const std::string cms = T + "CHALLENGE_MODE_START,\"Voidscar Arena\",2923,585,10,[162,9,10]";
    std::string text;
    for (const std::string& l : {dungeon, cms, start_line(2), end_line(2), town, dungeon, start_line(4), end_line(4),
                                 town, start_line(3), end_line(3)})
        text += l + "\n";
    append(text);
    auto ev = drain(*channel_);
    ASSERT_EQ(kinds(ev),
              "ZoneChange ChallengeModeStart EncounterStart EncounterEnd ZoneChange ZoneChange EncounterStart "
              "EncounterEnd ZoneChange ClogReady EncounterStart ClogReady EncounterEnd ");
    EXPECT_EQ(slice_text(ev[9]), dungeon + "\n" + cms + "\n" + start_line(2) + "\n" + end_line(2) + "\n" + town + "\n" +
                                     dungeon + "\n" + start_line(4) + "\n" + end_line(4) + "\n" + town + "\n");
    EXPECT_EQ(slice_text(ev[11]), start_line(3) + "\n" + end_line(3) + "\n");
}

// A flush asks for the slice holding its recording's start: a slice that has ended since is
// not replaced by the fight that followed (which keeps its slice); only that slice is ended.
TEST_F(TailerTest, AFlushTakesOnlyTheSliceItAsksFor) {
    options_.silence_polls = 1'000'000;
    start_live();
    append(start_line(1) + "\n" + end_line(1) + "\n" + start_line(2) + "\n");
    auto ev = drain(*channel_);
    ASSERT_EQ(kinds(ev), "EncounterStart ClogReady EncounterEnd EncounterStart ");
    const auto first = ev[0].slice_seq, second = ev[3].slice_seq;
    ASSERT_NE(first, second);

    const auto late = flush_->request(first);
    LogLine none = next();
    EXPECT_EQ(std::get<ClogReady>(none.event).flush_ticket, late);
    EXPECT_FALSE(std::get<ClogReady>(none.event).path);
    append(death("Still-In-Pull-2") + "\n");
    EXPECT_EQ(next().slice_seq, second);  // the second pull's slice is still open

    const auto own = flush_->request(second);
    LogLine ready = next();
    EXPECT_EQ(std::get<ClogReady>(ready.event).flush_ticket, own);
    EXPECT_EQ(std::get<ClogReady>(ready.event).slice_seq, second);
    EXPECT_EQ(slice_text(ready), start_line(2) + "\n" + death("Still-In-Pull-2") + "\n");
}

// A FIFO named like the newest combat log is never opened for reading (it would block the
// tailer for good): the search passes it over and the real log is followed.
TEST_F(TailerTest, AFifoNamedLikeACombatLogIsPassedOver) {
    append(T + "ZONE_CHANGE,1,\"real\",0\n");
    const fs::path fifo = log_file("WoWCombatLog-999999_999999.txt");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    fs::last_write_time(fifo, fs::last_write_time(log_file()) + 60s);
    EXPECT_EQ(find_newest_combat_log({root_ / "logs"}), log_file());
    // Opened directly, it is refused at once rather than waited on.
    auto r = tail_combat_log(fifo, links_, options_, {});
    EXPECT_EQ(r.outcome, TailOutcome::FileError);
    EXPECT_EQ(r.error, "not a regular file");
    start();
    EXPECT_EQ(std::get<ZoneChange>(next().event).zone_id, 1u);
    EXPECT_TRUE(std::holds_alternative<HistoryEnd>(next().event));
    append(start_line(5) + "\n");
    EXPECT_EQ(std::get<EncounterStart>(next().event).encounter_id, 5u);
}

TEST_F(TailerTest, ARealKeystoneRunIsOneSlice) {
    KORVALEN_REQUIRE_REAL_DATA();
    options_.silence_polls = 1'000'000;
    start_live();
    const std::string path = test::real_path("mythicplus/lwr-12x-voidscar-arena-plus10-2026-11-05.txt");
    std::ifstream in(path, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), {});
    ASSERT_FALSE(text.empty());
    append(text);
    auto ev = drain(*channel_);
    int starts = 0, ends = 0, lust = 0, readies = 0;
    const ClogReady* slice = nullptr;
    for (auto& l : ev) {
        if (std::holds_alternative<EncounterStart>(l.event)) ++starts;
        if (std::holds_alternative<EncounterEnd>(l.event)) ++ends;
        if (std::holds_alternative<LustApplied>(l.event)) ++lust;
        if (auto* r = std::get_if<ClogReady>(&l.event)) ++readies, slice = r;
    }
    EXPECT_EQ(starts, 3);
    EXPECT_EQ(ends, 3);
    EXPECT_GT(lust, 0);
    ASSERT_EQ(readies, 1);
    EXPECT_TRUE(std::holds_alternative<ChallengeModeEnd>(ev.back().event));
    // The slice holds the whole file: the two lines before the keystone start seed it.
    EXPECT_EQ(read_gzip_file(*slice->path).value_or(""), text);
    EXPECT_EQ(links_.local_player->get()->name, "Player2");
}

TEST_F(TailerTest, ARealRaidPullWrittenInBurstsIsOneSlice) {
    KORVALEN_REQUIRE_REAL_DATA();
    options_.silence_polls = 1'000'000;
    start_live();
    const std::string path = test::real_path("raid/manaforge-omega-normal-2026-02-16/enc-3133-pull-1-fractillus.log");
    std::ifstream in(path, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), {});
    ASSERT_GT(text.size(), 10'000'000u);
    for (std::size_t pos = 0; pos < text.size(); pos += 777'777) append(text.substr(pos, 777'777));
    std::vector<LogLine> ev;
    while (auto l = channel_->receive_for(10s)) {
        bool end = std::holds_alternative<EncounterEnd>(l->event);
        ev.push_back(std::move(*l));
        if (end) break;
    }
    ASSERT_GE(ev.size(), 2u);
    auto& ready = std::get<ClogReady>(ev[ev.size() - 2].event);
    EXPECT_FALSE(ready.damaged);
    EXPECT_EQ(read_gzip_file(*ready.path).value_or(""), text);
    std::size_t deaths = 0;
    for (auto& l : ev) deaths += std::holds_alternative<UnitDied>(l.event);
    EXPECT_EQ(deaths, 175u);
}

TEST_F(TailerTest, AnOverlongLineIsSkippedUpToItsLineFeed) {
    options_.silence_polls = 1'000'000;  // no silence stop inside the quiet check, however late it starts
    log::Capture cap;
    options_.max_line_bytes = 1000;
    start_live();
    append(T + "ZONE_CHANGE,1,\"" + std::string(5000, 'a'));
    caught_up();  // the start of the long line is read before its rest is written
    append(std::string(5000, 'b') + "\",0\n" + T + "ZONE_CHANGE,2,\"ok\",0\n");
    EXPECT_EQ(std::get<ZoneChange>(next().event).zone_id, 2u);
    expect_quiet();
    EXPECT_TRUE(cap.contains("longer than 1000 bytes"));
}

TEST_F(TailerTest, AfterAFileErrorTheSameFileGoesOnWhereItsLinesEnded) {
    options_.silence_polls = 1'000'000;  // no silence stop inside the quiet check, however late it starts
    // What the task does after a read error: open the same file at the end of its last whole line.
    append(T + "ZONE_CHANGE,1,\"seen\",0\n");
    const std::uint64_t seen = fs::file_size(log_file());
    append(T + "ZONE_CHANGE,2,\"new\",0\n");
    struct stat st {};
    ASSERT_EQ(::stat(log_file().c_str(), &st), 0);
    TailStart at{TailStart::Mode::At, seen, static_cast<std::uint64_t>(st.st_dev),
                 static_cast<std::uint64_t>(st.st_ino)};
    std::stop_source stop;
    std::thread t([&] { tail_combat_log(log_file(), links_, options_, stop.get_token(), at); });
    // Written during the back-off, before the file was opened again: history.
    LogLine after_error = next();
    EXPECT_EQ(std::get<ZoneChange>(after_error.event).zone_id, 2u);
    EXPECT_TRUE(after_error.history);
    EXPECT_TRUE(std::holds_alternative<HistoryEnd>(next().event));
    expect_quiet();
    stop.request_stop();
    t.join();
    // Another file (other inode) under that name is read by the start rule instead.
    TailStart other{TailStart::Mode::At, seen, static_cast<std::uint64_t>(st.st_dev),
                    static_cast<std::uint64_t>(st.st_ino) + 1};
    std::stop_source stop2;
    std::thread t2([&] { tail_combat_log(log_file(), links_, options_, stop2.get_token(), other); });
    EXPECT_EQ(std::get<ZoneChange>(next().event).zone_id, 1u);
    EXPECT_EQ(std::get<ZoneChange>(next().event).zone_id, 2u);
    EXPECT_TRUE(std::holds_alternative<HistoryEnd>(next().event));
    stop2.request_stop();
    t2.join();
}

// Saving the settings with other watched folders makes the tailer search anew. When the newest
// log of the new folders is the file it reads, it keeps reading it: the running pull's start line
// is not read again (it would cut the pull's recording and start a second one) and the pull's
// slice goes on whole. A file replaced under that name is still read from its start.
TEST_F(TailerTest, NewFoldersWhoseNewestLogIsThisFileKeepItAsItIs) {
    options_.silence_polls = 1'000'000;
    log::Capture cap;
    auto openings = [&] {
        const auto lines = cap.lines();
        return std::count_if(lines.begin(), lines.end(),
                             [](const std::string& l) { return l.find("combat log: watching") != std::string::npos; });
    };
    start_live();
    append(start_line(1) + "\n" + death("A") + "\n");
    EXPECT_TRUE(std::holds_alternative<EncounterStart>(next().event));
    EXPECT_TRUE(std::holds_alternative<UnitDied>(next().event));
    // A second game's folder, whose log is older.
    const fs::path classic = root_ / "classic-logs";
    fs::create_directory(classic);
    const fs::path older = classic / "WoWCombatLog-010126_100000.txt";
    append(T + "ZONE_CHANGE,7,\"older\",0\n", older);
    fs::last_write_time(older, fs::last_write_time(log_file()) - 1h);
    links_.log_dirs->set({root_ / "logs", classic});
    ASSERT_TRUE(
        test::wait_until([&] { return cap.contains("is still the newest log — reading on") || openings() > 1; }, 10s));
    EXPECT_EQ(openings(), 1);  // the file was not let go of
    append(death("B") + "\n" + end_line(1) + "\n");
    std::vector<LogLine> live;
    for (int i = 0; i < 3; ++i) live.push_back(next());
    ASSERT_EQ(kinds(live), "UnitDied ClogReady EncounterEnd ");
    for (const LogLine& l : live) EXPECT_FALSE(l.history) << event_kind_name(l.event);
    EXPECT_EQ(slice_text(live[1]), start_line(1) + "\n" + death("A") + "\n" + death("B") + "\n" + end_line(1) + "\n");
    expect_quiet();

    // Replaced under its name, and the folders changed again: the new file is read from its start.
    const fs::path fresh = root_ / "fresh.txt";
    append(T + "ZONE_CHANGE,3,\"C\",0\n" + std::string(300, 'y') + "\n", fresh);
    fs::rename(fresh, log_file());
    links_.log_dirs->set({root_ / "logs"});
    LogLine held = next();
    EXPECT_EQ(std::get<ZoneChange>(held.event).zone_id, 3u);
    EXPECT_TRUE(held.history);
    EXPECT_TRUE(std::holds_alternative<HistoryEnd>(next().event));
    expect_quiet();
}

// The game's folder disabled and enabled again (two settings saves) during a pull: the tailer
// lets go of its file (the open slice is delivered) and opens it again. The very same file goes
// on where its lines ended, so the pull's start line is not read again; what was written
// meanwhile is history. Any other file under that name (replaced, or deleted and made anew, which
// may get the old inode number) and a file cut shorter are read by the start rule, from their
// start.
TEST_F(TailerTest, AFileLetGoOfAndOpenedAgainGoesOnWhereItsLinesEnded) {
    options_.silence_polls = 1'000'000;
    log::Capture cap;
    auto openings = [&] {
        const auto lines = cap.lines();
        return static_cast<std::size_t>(std::count_if(lines.begin(), lines.end(), [](const std::string& l) {
            return l.find("combat log: watching") != std::string::npos;
        }));
    };
    // Counts the waits for folders: once one has begun, the file was let go of (and closed).
    auto folder_waits = std::make_shared<std::atomic<int>>(0);
    options_.sleep = [polls = idle_polls_, folder_waits, poll = options_.poll_interval,
                      folder_wait = options_.folder_wait](std::chrono::milliseconds d, std::stop_token stop) {
        if (d == poll) ++*polls;
        if (d == folder_wait) ++*folder_waits;
        return util::sleep_unless_stopped(d, stop);
    };
    auto write_new = [&](const std::string& text) {
        const fs::path fresh = root_ / "fresh.txt";
        append(text, fresh);
        fs::rename(fresh, log_file());
    };
    struct Case {
        const char* name;
        std::string unfinished;           // a line half written when the file is let go of
        std::function<void()> meanwhile;  // what happens to the file while it is not watched
        const char* seen;                 // the events once it is opened again
    };
    const std::vector<Case> cases = {
        {"unchanged", "", [] {}, ""},
        {"written on", "", [&] { append(death("B") + "\n" + end_line(1) + "\n"); },
         "UnitDied EncounterEnd HistoryEnd "},
        // The half line counts as a line when the file is let go of; its rest is no line again.
        {"a line half written", death("P"), [&] { append("\n" + death("B") + "\n"); }, "UnitDied HistoryEnd "},
        {"replaced under its name", "",
         [&] { write_new(start_line(1) + "\n" + death("A") + "\n" + death("B") + "\n"); },
         "EncounterStart UnitDied UnitDied HistoryEnd "},
        {"deleted and made anew", "",
         [&] {
             fs::remove(log_file());
             append(start_line(2) + "\n" + death("C") + "\n" + std::string(300, 'y') + "\n");
         },
         "EncounterStart UnitDied HistoryEnd "},
        {"cut shorter", "",
         [&] {
             fs::resize_file(log_file(), 0);
             append(T + "ZONE_CHANGE,3,\"C\",0\n");
         },
         "ZoneChange HistoryEnd "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        tailer_.reset();
        (void)drain(*channel_, 50ms);
        fs::remove(log_file());
        links_.log_dirs->set({root_ / "logs"});
        start_live();
        append(start_line(1) + "\n" + death("A") + "\n" + c.unfinished);
        EXPECT_TRUE(std::holds_alternative<EncounterStart>(next().event));
        EXPECT_TRUE(std::holds_alternative<UnitDied>(next().event));
        caught_up();

        const int waits = folder_waits->load();
        links_.log_dirs->set({});
        if (!c.unfinished.empty()) {
            EXPECT_TRUE(std::holds_alternative<UnitDied>(next().event));
        }
        EXPECT_TRUE(std::holds_alternative<ClogReady>(next().event));  // the open slice, delivered
        ASSERT_TRUE(test::wait_until([&] { return folder_waits->load() > waits; }, 10s));
        c.meanwhile();
        const std::size_t opened = openings();
        links_.log_dirs->set({root_ / "logs"});
        ASSERT_TRUE(test::wait_until([&] { return openings() > opened; }, 10s));
        caught_up();
        const std::vector<LogLine> seen = drain(*channel_, 50ms);
        EXPECT_EQ(kinds(seen), c.seen);
        for (const LogLine& l : seen) {
            EXPECT_EQ(l.history, !std::holds_alternative<HistoryEnd>(l.event)) << event_kind_name(l.event);
        }
    }
}

TEST(FindNewest, PicksTheLatestCombatLogOnly) {
    test::TempDir tmp("clog-find");
    const fs::path t = tmp.path();
    fs::path a = t / "a", b = t / "b";
    fs::create_directories(a);
    fs::create_directories(b);
    auto touch = [](const fs::path& p, int secs) {
        std::ofstream(p) << "x";
        fs::last_write_time(p, fs::file_time_type::clock::now() - std::chrono::hours(1) + std::chrono::seconds(secs));
    };
    touch(a / "WoWCombatLog-1.txt", 10);
    touch(b / "WoWCombatLog-2.txt", 20);
    touch(b / "WoWCombatLog-3.TXT", 30);
    touch(b / "wowcombatlog-4.txt", 40);
    touch(a / "Other.txt", 50);
    EXPECT_EQ(find_newest_combat_log({a, b}), b / "WoWCombatLog-2.txt");
    EXPECT_EQ(find_newest_combat_log({a, t / "missing"}), a / "WoWCombatLog-1.txt");
    EXPECT_EQ(find_newest_combat_log({}), std::nullopt);
}

TEST(FormatAge, DurationNotation) {
    EXPECT_EQ(format_age(std::chrono::seconds(301)), "301s");
    EXPECT_EQ(format_age(std::chrono::milliseconds(12500)), "12.5s");
    EXPECT_EQ(format_age(std::chrono::microseconds(1500)), "1.5ms");
    EXPECT_EQ(format_age(std::chrono::nanoseconds(1500)), "1.5µs");
    EXPECT_EQ(format_age(std::chrono::nanoseconds(0)), "0ns");
}

}  // namespace
}  // namespace korvalen::combatlog

namespace korvalen::combatlog {
namespace {

TEST(LogEventChannelTest, BoundedSendersWaitAndCloseWakesThem) {
    LogEventChannel ch(2);
    EXPECT_TRUE(ch.send(LogLine{1, Tick{}}));
    EXPECT_TRUE(ch.send(LogLine{2, Tick{}}));
    std::atomic<bool> third_done{false};
    std::thread sender([&] {
        EXPECT_TRUE(ch.send(LogLine{3, Tick{}}));
        third_done = true;
    });
    EXPECT_TRUE(test::wait_until([&] { return ch.waiting_senders() == 1; }));
    EXPECT_FALSE(third_done);  // full: the sender waits
    EXPECT_EQ(ch.receive()->ts_ms, 1u);
    sender.join();
    EXPECT_TRUE(third_done);
    // A sender waiting on a full channel fails once the receiver closes it; what is queued drains.
    std::thread blocked([&] { EXPECT_FALSE(ch.send(LogLine{4, Tick{}})); });
    EXPECT_TRUE(test::wait_until([&] { return ch.waiting_senders() == 1; }));
    ch.close();
    blocked.join();
    EXPECT_EQ(ch.receive()->ts_ms, 2u);
    EXPECT_EQ(ch.receive()->ts_ms, 3u);
    EXPECT_FALSE(ch.receive());
    EXPECT_FALSE(ch.send(LogLine{5, Tick{}}));
    // A stop request frees a sender that waits.
    LogEventChannel full(1);
    full.send(LogLine{1, Tick{}});
    std::stop_source stop;
    std::thread s2([&] { EXPECT_FALSE(full.send(LogLine{2, Tick{}}, stop.get_token())); });
    EXPECT_TRUE(test::wait_until([&] { return full.waiting_senders() == 1; }));
    stop.request_stop();
    s2.join();
}

TEST(FlushRequestsTest, EachRequestIsTakenOnceWithTheSliceItAsksFor) {
    FlushRequests f;
    EXPECT_TRUE(f.take().empty());
    auto a = f.request(7);
    auto b = f.request();
    EXPECT_LT(a, b);
    EXPECT_TRUE(f.pending());
    auto taken = f.take();
    ASSERT_EQ(taken.size(), 2u);
    EXPECT_EQ(taken[0].ticket, a);
    EXPECT_EQ(taken[0].slice_seq, 7u);
    EXPECT_EQ(taken[1].ticket, b);
    EXPECT_EQ(taken[1].slice_seq, 0u);
    EXPECT_FALSE(f.pending());
    EXPECT_TRUE(f.take().empty());
}

TEST(LogEventChannelTest, PostNeverWaitsForRoom) {
    LogEventChannel ch(1);
    ASSERT_TRUE(ch.send(LogLine{1, Tick{}}));
    EXPECT_TRUE(ch.post(LogLine{2, RecorderFailed{"write: No space left on device", "/v.mp4"}}));
    EXPECT_EQ(ch.size(), 2u);
    EXPECT_EQ(ch.receive()->ts_ms, 1u);
    EXPECT_EQ(std::get<RecorderFailed>(ch.receive()->event).error, "write: No space left on device");
    ch.close();
    EXPECT_FALSE(ch.post(LogLine{3, Tick{}}));
}

}  // namespace
}  // namespace korvalen::combatlog
