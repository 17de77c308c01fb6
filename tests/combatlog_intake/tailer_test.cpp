/*
 * Runs the combat log tailer against real files in a temporary directory and checks the events
 * that leave its channel. A test appends bytes to a log file, the tailer polls that file, and the
 * test takes the resulting events one by one with a timeout, so it has to consume them in the
 * order it expects. Slices arrive as paths to gzip files, whose unpacked text is compared whole.
 * Files and options that decide how the tailer begins must be in place before start(). The last
 * tests call the file search, age text and UTF-8 helpers directly.
 */
#include "combatlog/tailer/tailer.hpp"

#include "util/log.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <thread>
#include <unistd.h>

namespace korvalen::combatlog {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Lines built on this prefix share one time of day, which in milliseconds is 21 * 3,600,000 =
// 75,600,000.
const std::string T = "2/16/2026 21:00:00.000  ";
std::string start_line(int id) { return T + "ENCOUNTER_START," + std::to_string(id) + ",\"Boss\",14,20,2810"; }
std::string end_line(int id) { return T + "ENCOUNTER_END," + std::to_string(id) + ",\"Boss\",14,20,1,9000"; }
// A line that raises no event of its own but still counts as log activity and is kept in slices.
// The accented name puts multi-byte characters into the bulk data too.
std::string filler(int i) { return T + "SPELL_CAST_SUCCESS,Player-1-" + std::to_string(i) + ",\"Ünïcødé-Realm\",0x514,0x0,0000000000000000,nil,0x80000000,0x80000000,1,\"x\",0x1"; }
std::string death(const std::string& who) {
    return T + "UNIT_DIED,0000000000000000,nil,0x80000000,0x80000000,Player-1-AB,\"" + who + "\",0x514,0x0,0";
}

class TailerTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the X's in place, so the template has to be a writable string.
        std::string t = (fs::temp_directory_path() / "clog-tailer-test-XXXXXX").string();
        ASSERT_NE(::mkdtemp(t.data()), nullptr);
        root_ = t;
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
        // At 2 ms a poll this is about 200 ms of silence before a ForceStop. Quiet checks made
        // before that stop must not wait longer than this, or they would catch it.
        options_.silence_polls = 100;
        // Kept far below silence_polls, because the newer-file test expects the switch to the new
        // file with no ForceStop in between.
        options_.search_after_polls = 10;
    }
    void TearDown() override {
        tailer_.reset();
        channel_->close();
        links_ = {};
        fs::remove_all(root_);
    }
    // Separate from SetUp so that a test can first create files or change options_, which are
    // handed over here.
    void start() {
        tailer_ = std::make_unique<CombatLogTailer>(links_, options_);
        tailer_->start();
    }
    fs::path log_file(const std::string& name = "WoWCombatLog-021626_210000.txt") { return root_ / "logs" / name; }
    void append(const std::string& bytes, const fs::path& file) {
        // Append mode creates a missing file, so append("") gives the tailer an empty log to find.
        // The stream closes on return, which leaves no bytes waiting in its buffer.
        std::ofstream out(file, std::ios::binary | std::ios::app);
        out << bytes;
    }
    void append(const std::string& bytes) { append(bytes, log_file()); }
    LogLine next(std::chrono::milliseconds timeout = 10s) {
        auto l = channel_->receive_for(timeout);
        // ASSERT macros need a void function, so a timeout is recorded as a failure and a Tick is
        // returned. A caller that then asks std::get for another event type throws, which also
        // ends the test.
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
    // Throws if the event is not a ClogReady, so callers assert the type first. A missing path or
    // unreadable file becomes a marker text that makes the comparison fail with a readable
    // message.
    std::string slice_text(const LogLine& l) {
        auto& r = std::get<ClogReady>(l.event);
        if (!r.path) return "<no path>";
        return read_gzip_file(*r.path).value_or("<broken>");
    }

    fs::path root_;
    std::shared_ptr<LogEventChannel> channel_ = std::make_shared<LogEventChannel>(128);
    std::shared_ptr<FlushRequests> flush_ = std::make_shared<FlushRequests>();
    TailerLinks links_;
    TailerOptions options_;
    // Declared last, so it is destroyed before the channel and links it works with.
    std::unique_ptr<CombatLogTailer> tailer_;
};

TEST_F(TailerTest, BurstsSplitLinesAndSplitCharactersGiveEachEventOnce) {
    append("");
    start();
    std::string lines;
    for (int i = 0; i < 250; ++i) lines += filler(i) + "\n";
    lines += start_line(7) + "\n" + death("Ölaf-Realm") + "\n" + death("Ярослав-Realm") + "\n" +
             end_line(7) + "\n";
    // Write in pieces that cut lines and multi-byte characters ("Ö" and "Я" are two bytes).
    std::size_t pos = 0;
    std::size_t cut = lines.find("Ölaf") + 1;  // inside the two bytes of "Ö"
    std::size_t cut2 = lines.find("Ярослав") + 1;
    // The positions must ascend, since at - pos is unsigned. The cut at cut + 3 falls between "a"
    // and "f" of the name, and the one ten bytes before the end leaves "20,1,9000" and the line
    // feed for the last piece. The sleep spans several polls, so the pieces tend to be read
    // separately; the expected events are the same if two are read together.
    for (std::size_t at : {std::size_t{5000}, cut, cut + 3, cut2, lines.size() - 10, lines.size()}) {
        append(lines.substr(pos, at - pos));
        pos = at;
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(std::get<EncounterStart>(next().event).encounter_id, 7u);
    EXPECT_EQ(std::get<UnitDied>(next().event).name, "Ölaf-Realm");
    EXPECT_EQ(std::get<UnitDied>(next().event).name, "Ярослав-Realm");
    // The slice is delivered before the EncounterEnd that closed it, yet it already contains the
    // end line and carries that line's time.
    LogLine ready = next();
    ASSERT_TRUE(std::holds_alternative<ClogReady>(ready.event));
    EXPECT_EQ(ready.ts_ms, 75'600'000u);
    EXPECT_TRUE(std::holds_alternative<EncounterEnd>(next().event));
    // The slice: lines 51..250 of the fillers, then the fight.
    std::string expected;
    // Of the 250 fillers, numbers 0 to 49 are gone: a slice begins with the 200 lines that came
    // before the encounter start.
    for (int i = 50; i < 250; ++i) expected += filler(i) + "\n";
    expected += start_line(7) + "\n" + death("Ölaf-Realm") + "\n" + death("Ярослав-Realm") + "\n" +
                end_line(7) + "\n";
    EXPECT_EQ(slice_text(ready), expected);
    expect_quiet();
}

TEST_F(TailerTest, ALastLineWithoutLineFeedWaitsForItsRest) {
    append("");
    start();
    append(T + "ZONE_CHANGE,1,\"Orgri");
    // Had the half line been parsed, an event would show up here; had it been dropped, the name
    // below would lack its first part.
    expect_quiet(150ms);
    append("mmar\",0\n");
    auto z = std::get<ZoneChange>(next().event);
    EXPECT_EQ(z.zone_name, "Orgrimmar");
    EXPECT_EQ(z.zone_id, 1u);
}

TEST_F(TailerTest, AnInvalidLineCostsThatLineOnly) {
    log::Capture cap;
    append("");
    start();
    // The bytes 0xff and 0xfe never occur in UTF-8. The bad line comes first in the same write, so
    // once zone 2 arrives its warning has been logged as well.
    append(T + "ZONE_CHANGE,1,\"A\xff\xfe\",0\n" + T + "ZONE_CHANGE,2,\"B\",0\n");
    EXPECT_EQ(std::get<ZoneChange>(next().event).zone_id, 2u);
    expect_quiet(200ms);
    EXPECT_TRUE(cap.contains("not valid UTF-8"));
}

TEST_F(TailerTest, AFlushEndsTheSliceAndKeepsTheLineInHand) {
    append("");
    start();
    append(start_line(1) + "\n");
    EXPECT_TRUE(std::holds_alternative<EncounterStart>(next().event));
    // The line that arrives with the request is not lost: it follows the delivered slice.
    std::uint64_t ticket = flush_->request();
    // The tailer may answer the request before this line is written or with the line already read.
    // Either way the slice must hold the start line alone and the death must come after it.
    append(death("After-Flush") + "\n");
    LogLine ready = next();
    ASSERT_TRUE(std::holds_alternative<ClogReady>(ready.event));
    EXPECT_EQ(std::get<ClogReady>(ready.event).flush_ticket, ticket);
    // A slice ended by a request has no closing log line to take a time from, so its time is 0.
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
    // Held in a variable because the reference below points into it.
    LogLine later_line = next();
    auto& later = std::get<ClogReady>(later_line.event);
    // Ticket 0 marks a slice that ended with its encounter, so it cannot be taken for the answer
    // to t2.
    EXPECT_EQ(later.flush_ticket, 0u);
    EXPECT_TRUE(later.path);
}

TEST_F(TailerTest, SilenceEndsTheSliceAndStopsOnce) {
    append("");
    start();
    append(start_line(3) + "\n");
    EXPECT_TRUE(std::holds_alternative<EncounterStart>(next().event));
    LogLine ready = next();
    ASSERT_TRUE(std::holds_alternative<ClogReady>(ready.event));
    EXPECT_EQ(slice_text(ready), start_line(3) + "\n");
    EXPECT_TRUE(std::holds_alternative<ForceStop>(next().event));
    expect_quiet(500ms);  // 250 further idle polls: nothing more
    // Even a line without an event starts the silence count again. No slice is open now, so the
    // ForceStop comes without a ClogReady before it.
    append(filler(1) + "\n");
    EXPECT_TRUE(std::holds_alternative<ForceStop>(next().event));  // a new silence
}

TEST_F(TailerTest, ANewerFileIsFollowedAndTheOpenSliceIsDelivered) {
    append("");
    start();
    append(start_line(4) + "\n");
    EXPECT_TRUE(std::holds_alternative<EncounterStart>(next().event));
    fs::path newer = log_file("WoWCombatLog-021626_220000.txt");
    append(T + "ZONE_CHANGE,5,\"New\",0\n", newer);
    // Both files are written within moments of each other, so the gap of 5 s makes the order of
    // their times certain.
    fs::last_write_time(newer, fs::last_write_time(log_file()) + 5s);
    LogLine ready = next();
    ASSERT_TRUE(std::holds_alternative<ClogReady>(ready.event));
    EXPECT_EQ(slice_text(ready), start_line(4) + "\n");
    EXPECT_EQ(std::get<ZoneChange>(next().event).zone_id, 5u);
}

TEST_F(TailerTest, ATruncatedOrReplacedFileIsReadFromItsNewStart) {
    // The padding makes this file 101 + 44 = 145 bytes. The 44 bytes written after the cut stay
    // below that read position, so the cut shows even if no poll ever sees the file empty.
    append(std::string(100, 'x') + "\n" + T + "ZONE_CHANGE,1,\"A\",0\n");
    start();
    EXPECT_EQ(std::get<ZoneChange>(next().event).zone_id, 1u);
    // Cut shorter, then written anew.
    fs::resize_file(log_file(), 0);
    append(T + "ZONE_CHANGE,2,\"B\",0\n");
    EXPECT_EQ(std::get<ZoneChange>(next().event).zone_id, 2u);
    // Replaced by a new file of the same name that is longer than the read position.
    fs::path fresh = root_ / "fresh.txt";
    // The read position is now 44 and this file has 345 bytes, so its size gives no hint of the
    // swap. The zone line fills exactly the first 44 bytes and would be missed if reading went on
    // from the old position. The file is built outside the watched folder and then moved in
    // complete.
    append(T + "ZONE_CHANGE,3,\"C\",0\n" + std::string(300, 'y') + "\n", fresh);
    fs::rename(fresh, log_file());
    EXPECT_EQ(std::get<ZoneChange>(next().event).zone_id, 3u);
    expect_quiet(200ms);
}

TEST_F(TailerTest, LocalPlayerIsDetectedOncePerFile) {
    log::Capture cap;
    append("");
    start();
    append(T + "SPELL_CAST_SUCCESS,Player-1-A,\"Me-Realm-EU\",0x511,0x0,0000000000000000,nil,0x80000000,0x80000000,1,\"x\",0x1\n" +
           T + "SPELL_CAST_SUCCESS,Player-1-B,\"Other-Realm-EU\",0x511,0x0,0000000000000000,nil,0x80000000,0x80000000,1,\"x\",0x1\n" +
           T + "ZONE_CHANGE,9,\"Z\",0\n");
    // The zone line is last in the batch, so its event shows that both player lines were handled
    // and the slot can be read without waiting. Both carry the flags 0x511, and the first one
    // wins.
    EXPECT_TRUE(std::holds_alternative<ZoneChange>(next().event));
    auto me = links_.local_player->get();
    ASSERT_TRUE(me);
    EXPECT_EQ(me->name, "Me");
    EXPECT_EQ(me->realm, "Realm");
    EXPECT_EQ(me->guid, "Player-1-A");
    EXPECT_TRUE(cap.contains("combat log: local player detected — Me-Realm"));
}

TEST_F(TailerTest, AClosedChannelEndsTheTaskAndLeavesNoSliceBehind) {
    append("");
    start();
    append(start_line(6) + "\n");
    EXPECT_TRUE(std::holds_alternative<EncounterStart>(next().event));
    channel_->close();
    // The filler raises no event; the zone line gives the tailer something to send into the closed
    // channel.
    append(filler(1) + "\n" + T + "ZONE_CHANGE,1,\"x\",0\n");
    // The task ends by itself; the slice file is removed.
    for (int i = 0; i < 500 && !fs::is_empty(links_.slices->path()); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(fs::is_empty(links_.slices->path()));
}

TEST_F(TailerTest, StartRuleTailsBigOrOldFilesFromTheirEnd) {
    append(T + "ZONE_CHANGE,1,\"old\",0\n");
    // Moving the tailer's clock 301 s ahead makes the file just written look old without touching
    // its time.
    options_.now = [] { return std::chrono::system_clock::now() + std::chrono::seconds(301); };
    log::Capture cap;
    // The wait below can outlast the usual 200 ms of silence, and a ForceStop would then arrive in
    // place of the zone event.
    options_.silence_polls = 1'000'000;
    start();
    // The new line may be written only after the tailer has settled on the end of the file;
    // written earlier, it could be skipped along with the old one.
    for (int i = 0; i < 1000 && !cap.contains("tailing from EOF"); ++i) std::this_thread::sleep_for(5ms);
    ASSERT_TRUE(cap.contains("tailing from EOF"));
    append(T + "ZONE_CHANGE,2,\"new\",0\n");
    EXPECT_EQ(std::get<ZoneChange>(next().event).zone_id, 2u);
}

TEST_F(TailerTest, WaitsForAFileToAppear) {
    log::Capture cap;
    start();
    // Ten times file_wait, so the tailer has looked in vain before the file appears.
    std::this_thread::sleep_for(50ms);
    append(T + "ZONE_CHANGE,8,\"late\",0\n");
    EXPECT_EQ(std::get<ZoneChange>(next().event).zone_id, 8u);
    EXPECT_TRUE(cap.contains("combat log: waiting for a WoWCombatLog*.txt to appear in [\""));
}

TEST(FindNewest, PicksTheLatestCombatLogOnly) {
    std::string t = (fs::temp_directory_path() / "clog-find-XXXXXX").string();
    ASSERT_NE(::mkdtemp(t.data()), nullptr);
    fs::path a = fs::path(t) / "a", b = fs::path(t) / "b";
    fs::create_directories(a);
    fs::create_directories(b);
    // The temporary stream closes at the end of its statement, so the time set afterwards is not
    // overwritten by a late write.
    auto touch = [](const fs::path& p, int secs) {
        std::ofstream(p) << "x";
        fs::last_write_time(p, fs::file_time_type::clock::now() - std::chrono::hours(1) + std::chrono::seconds(secs));
    };
    touch(a / "WoWCombatLog-1.txt", 10);
    touch(b / "WoWCombatLog-2.txt", 20);
    // This file and the next two are newer than the expected one but must lose: the prefix and the
    // extension are matched with their case.
    touch(b / "WoWCombatLog-3.TXT", 30);
    touch(b / "wowcombatlog-4.txt", 40);
    touch(a / "Other.txt", 50);
    EXPECT_EQ(find_newest_combat_log({a, b}), b / "WoWCombatLog-2.txt");
    EXPECT_EQ(find_newest_combat_log({a, fs::path(t) / "missing"}), a / "WoWCombatLog-1.txt");
    EXPECT_EQ(find_newest_combat_log({}), std::nullopt);
    fs::remove_all(t);
}

TEST(FormatAge, DurationNotation) {
    // The largest unit is the second, so 301 s does not turn into minutes. Smaller values take the
    // largest unit that keeps them at 1 or more, without trailing zeros.
    EXPECT_EQ(format_age(std::chrono::seconds(301)), "301s");
    EXPECT_EQ(format_age(std::chrono::milliseconds(12500)), "12.5s");
    EXPECT_EQ(format_age(std::chrono::microseconds(1500)), "1.5ms");
    EXPECT_EQ(format_age(std::chrono::nanoseconds(1500)), "1.5µs");
    EXPECT_EQ(format_age(std::chrono::nanoseconds(0)), "0ns");
}

TEST(Utf8, Validation) {
    EXPECT_TRUE(is_valid_utf8("plain ascii text, long enough for the fast path"));
    EXPECT_TRUE(is_valid_utf8("Ярослав 納葛蘭競技場 😀"));
    EXPECT_FALSE(is_valid_utf8("\xc3"));          // cut character
    EXPECT_FALSE(is_valid_utf8("\xc0\xaf"));      // overlong
    EXPECT_FALSE(is_valid_utf8("\xed\xa0\x80"));  // surrogate
    // The bad byte follows eight ASCII bytes, so a check that skips over plain text in blocks must
    // still look at what remains.
    EXPECT_FALSE(is_valid_utf8("abcdefgh\xff"));
}

}  // namespace
}  // namespace korvalen::combatlog
