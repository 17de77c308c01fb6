#include "combatlog/tailer/tailer.hpp"

#include "combatlog/parser/battleground.hpp"
#include "combatlog/parser/parser.hpp"
#include "combatlog/parser/readers.hpp"
#include "util/log.hpp"
#include "util/text.hpp"
#include "util/thread.hpp"
#include "util/utf8.hpp"

#include <fmt/format.h>

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>
#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>

namespace korvalen::combatlog {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr log::ModuleLogger<"korvalen::combatlog::tailer"> lg;

fs::path normalised(const fs::path& p) {
    fs::path n = p.lexically_normal();
    if (!n.has_filename() && n.has_parent_path() && n != n.root_path()) n = n.parent_path();
    return n;
}

// Component by component, so separators and a trailing separator do not matter.
bool same_folders(const std::vector<fs::path>& a, const std::vector<fs::path>& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (normalised(a[i]) != normalised(b[i])) return false;
    return true;
}

// The first bytes of an open file (at most TailStart::kHeadBytes); none when they cannot be read.
std::optional<std::string> read_head(int fd) {
    std::string head(TailStart::kHeadBytes, '\0');
    std::size_t got = 0;
    while (got < head.size()) {
        const ssize_t r = ::pread(fd, head.data() + got, head.size() - got, static_cast<off_t>(got));
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return std::nullopt;
        if (r == 0) break;
        got += static_cast<std::size_t>(r);
    }
    head.resize(got);
    return head;
}

// Lines of a file, read through a large buffer. A line is complete only with its line feed: the
// bytes after the last line feed wait for the rest of the line, so a line (or a UTF-8 character)
// that the game writes in two pieces is read whole.
class LineReader {
public:
    LineReader(int fd, std::uint64_t offset, std::size_t max_line)
        : fd_(fd), offset_(offset), line_end_(offset), max_line_(max_line), buf_(65536) {}

    enum class Result { Line, Eof, Error };

    // On Line, `line` holds the line without its line feed, valid until the next call.
    Result next(std::string_view& line, int& err) {
        if (pending_returned_) {
            pending_.clear();
            pending_returned_ = false;
        }
        while (true) {
            if (begin_ < end_) {
                const char* p = buf_.data() + begin_;
                const void* nl = std::memchr(p, '\n', end_ - begin_);
                if (nl) {
                    std::size_t n = static_cast<std::size_t>(static_cast<const char*>(nl) - p);
                    begin_ += n + 1;
                    line_end_ += partial_ + n + 1;
                    partial_ = 0;
                    if (skipping_) {
                        // The end of an over-long line: it is dropped as a whole.
                        skipping_ = false;
                        ++skipped_long_;
                        continue;
                    }
                    if (pending_.empty()) {
                        line = std::string_view(p, n);
                    } else {
                        pending_.append(p, n);
                        line = pending_;
                        pending_returned_ = true;
                    }
                    return Result::Line;
                }
                // No line feed yet: keep the partial line for the next read.
                partial_ += end_ - begin_;
                if (!skipping_) pending_.append(p, end_ - begin_);
                begin_ = end_;
                if (pending_.size() > max_line_) {
                    skipping_ = true;
                    pending_.clear();
                }
            }
            ssize_t r = ::read(fd_, buf_.data(), buf_.size());
            if (r < 0) {
                if (errno == EINTR) continue;
                err = errno;
                return Result::Error;
            }
            if (r == 0) return Result::Eof;
            offset_ += static_cast<std::uint64_t>(r);
            begin_ = 0;
            end_ = static_cast<std::size_t>(r);
        }
    }

    // File offset after the last whole line (where a new reader of this file would go on).
    std::uint64_t line_end() const { return line_end_; }
    // The file offset read so far.
    std::uint64_t offset() const { return offset_; }
    // Bytes read but not yet returned as lines.
    std::uint64_t held() const { return (end_ - begin_) + partial_; }
    // The partial last line (without line feed), taken away as a line of its own: a reader that
    // goes on from line_end() does not read it again.
    std::string take_partial() {
        if (pending_returned_ || skipping_) return {};
        std::string p = std::move(pending_);
        pending_.clear();
        line_end_ += partial_;
        partial_ = 0;
        return p;
    }
    std::uint64_t skipped_long() const { return skipped_long_; }

private:
    int fd_;
    std::uint64_t offset_;    // file offset of the next read
    std::uint64_t line_end_;  // file offset after the last whole line
    std::size_t max_line_;
    std::vector<char> buf_;
    std::size_t begin_ = 0, end_ = 0;
    std::string pending_;        // the partial line read so far
    std::uint64_t partial_ = 0;  // bytes consumed since the last line feed
    bool pending_returned_ = false;
    bool skipping_ = false;
    std::uint64_t skipped_long_ = 0;
};

// The last lines read while no slice is open, oldest first; the strings keep their storage, so a
// warm buffer copies lines without allocating.
class RecentLines {
public:
    explicit RecentLines(std::size_t cap) : lines_(cap == 0 ? 1 : cap) {}
    void push(std::string_view l) {
        lines_[(first_ + size_) % lines_.size()].assign(l);
        if (size_ < lines_.size())
            ++size_;
        else
            first_ = (first_ + 1) % lines_.size();
    }
    template <class F>
    void drain(F&& f) {
        for (std::size_t i = 0; i < size_; ++i) f(std::string_view(lines_[(first_ + i) % lines_.size()]));
        first_ = size_ = 0;
    }
    std::size_t size() const { return size_; }

private:
    std::vector<std::string> lines_;
    std::size_t first_ = 0, size_ = 0;
};

class SliceOwner final : public SliceFileOwner {
public:
    SliceOwner(fs::path p, std::shared_ptr<SliceFolder> folder)
        : SliceFileOwner(std::move(p)), folder_(std::move(folder)) {}

private:
    std::shared_ptr<SliceFolder> folder_;  // keeps the folder open while the file is owned
};

// The kind of the open slice, which decides the lines that end it.
enum class SliceKind { None, Encounter, Keystone, Arena, Battleground };

// The open slice's kind and what its end rules need. One value, set whole when a slice opens and
// cleared when it ends, so a slice is never of two kinds at once and never inherits anything
// from the slice before it.
struct SliceState {
    SliceKind kind = SliceKind::None;
    std::uint32_t encounter = 0;  // Encounter: the encounter whose end line ends it
    // Battleground and arena: leaving this zone ends it (an arena whose zone is not known yet
    // takes the first zone entered)
    std::optional<std::uint32_t> zone;
    // Keystone: the run's dungeon (the zone at its start, else the first one entered), and
    // whether the player has left it (then an ENCOUNTER_START ends the run's slice, as the
    // planner ends the run).
    std::optional<std::uint32_t> dungeon;
    bool left_dungeon = false;

    bool open() const { return kind != SliceKind::None; }
    bool pvp() const { return kind == SliceKind::Arena || kind == SliceKind::Battleground; }
};

class Tailing {
public:
    Tailing(const fs::path& path, const TailerLinks& links, const TailerOptions& o, std::stop_token stop)
        : path_(path), links_(links), o_(o), stop_(stop), recent_(o.recent_lines) {}

    ~Tailing() {
        if (fd_ >= 0) ::close(fd_);
    }

    TailResult run(TailStart start);

private:
    // A line that yielded an event, on its way through the slice rules.
    struct LineInHand {
        std::string_view text;
        std::uint64_t ts_ms = 0;
        std::uint64_t slice = 0;  // the slice it went into (0: none)
    };

    bool send(LogLine l) {
        if (in_history_) {
            l.history = true;
            history_sent_ = true;
        }
        if (!links_.events->send(std::move(l), stop_)) {
            ended_ = stop_.stop_requested() ? TailOutcome::Stopped : TailOutcome::ChannelClosed;
            return false;
        }
        return true;
    }
    bool sleep(std::chrono::milliseconds d) {
        return o_.sleep ? o_.sleep(d, stop_) : util::sleep_unless_stopped(d, stop_);
    }

    TailResult open_file(TailStart start);
    TailOutcome follow();
    void leave_file(TailOutcome& outcome);
    // The lines that were in the file when it was opened are all read: a HistoryEnd tells the
    // receiver (when they yielded events) that what follows is new.
    bool end_history();

    void open_slice(SliceState state, std::uint64_t ts_ms);
    // Finishes the open slice and sends its ClogReady (no-op without one).
    bool end_slice(std::uint64_t ts_ms, std::uint64_t flush_ticket);
    bool serve_flush();
    bool handle_line(std::string_view raw);
    bool apply_event(std::string_view line, LogLine ll);

    // The slice rules, one per kind of event; false when the channel refused a ClogReady.
    bool on_encounter_start(LineInHand& l, const EncounterStart& e);
    bool on_encounter_end(LineInHand& l, const EncounterEnd& e);
    bool on_keystone_start(LineInHand& l);
    bool on_keystone_end(LineInHand& l);
    bool on_zone_change(LineInHand& l, const ZoneChange& z);
    bool on_arena_start(LineInHand& l, const ArenaMatchStart& a);
    bool on_arena_end(LineInHand& l);
    // The line goes into the open slice, or among the recent lines while none is open.
    void write_or_keep(LineInHand& l);
    void write(LineInHand& l);
    void open_with(SliceState state, LineInHand& l);
    // Ends the open slice without this line (its ClogReady goes out before this line's event).
    bool end_before(const LineInHand& l) { return end_slice(l.ts_ms, 0); }
    // Writes this line as the open slice's last and ends it.
    bool write_and_end(LineInHand& l) {
        write(l);
        return end_slice(l.ts_ms, 0);
    }

    void detect_player(std::string_view line);
    std::optional<TailOutcome> idle_checks();
    bool file_changed();

    fs::path path_;
    const TailerLinks& links_;
    const TailerOptions& o_;
    std::stop_token stop_;
    int fd_ = -1;
    std::uint64_t device_ = 0, inode_ = 0;
    std::string head_;  // the file's first bytes at its opening
    std::optional<LineReader> reader_;
    std::vector<fs::path> folders_at_open_;
    RecentLines recent_;
    std::unique_ptr<ClogSlice> slice_;  // the open slice's file (none when it could not be made)
    SliceState slice_state_;
    std::optional<std::uint32_t> last_zone_;  // the last zone entered, as the planner follows it
    std::uint64_t slice_seq_ = 0, slice_opened_ts_ = 0;
    std::uint64_t idle_polls_ = 0, lines_read_ = 0;
    std::uint32_t switch_check_polls_ = 0, idle_report_polls_ = 0;
    bool live_reported_ = false, silence_reported_ = false;
    std::uint64_t bad_utf8_ = 0;
    std::uint64_t skipped_long_ = 0;
    std::optional<TailOutcome> ended_;
    // Lines that end at or before this offset were in the file when it was opened (history).
    std::uint64_t history_until_ = 0;
    bool in_history_ = false, history_sent_ = false;
};

// Slice numbers are unique in the process, also across files and tailer restarts.
std::atomic<std::uint64_t> g_slice_seq{0};

std::uint64_t next_slice_seq() { return g_slice_seq.fetch_add(1, std::memory_order_relaxed) + 1; }

void Tailing::open_slice(SliceState state, std::uint64_t ts_ms) {
    slice_state_ = state;
    slice_seq_ = next_slice_seq();
    slice_opened_ts_ = ts_ms;
    if (!links_.slices) {
        lg()->warn("combat-log save: no slice folder — the slice of this fight is not kept");
    } else {
        auto created = ClogSlice::create(links_.slices, ts_ms);  // a failure is logged there
        slice_ = created ? std::move(*created) : nullptr;
    }
    recent_.drain([&](std::string_view l) {
        if (slice_) slice_->write_line(l);
    });
}

bool Tailing::end_slice(std::uint64_t ts_ms, std::uint64_t flush_ticket) {
    if (!slice_state_.open()) return true;
    ClogReady ready;
    if (slice_) {
        ClogSlice::Finished f = slice_->finish();
        slice_.reset();
        ready.path = f.path;
        ready.owner = std::make_shared<SliceOwner>(f.path, links_.slices);
        ready.damaged = f.damaged;
    }
    ready.slice_seq = slice_seq_;
    ready.opened_ts_ms = slice_opened_ts_;
    ready.flush_ticket = flush_ticket;
    slice_state_ = {};
    LogLine line{ts_ms, std::move(ready)};
    line.slice_seq = slice_seq_;
    return send(std::move(line));
}

bool Tailing::serve_flush() {
    if (!links_.flush || !links_.flush->pending()) return true;
    for (const FlushRequests::Request& req : links_.flush->take()) {
        // Only the slice the requester's recording lies in is ended: a later fight's slice is
        // left alone, and the requester is told that its slice is gone.
        if (slice_state_.open() && (req.slice_seq == 0 || req.slice_seq == slice_seq_)) {
            if (!end_slice(0, req.ticket)) return false;
            continue;
        }
        ClogReady none;
        none.flush_ticket = req.ticket;
        if (!send(LogLine{0, std::move(none)})) return false;
    }
    return true;
}

void Tailing::detect_player(std::string_view line) {
    if (!links_.local_player || links_.local_player->known()) return;
    if (line.find("Player-") == std::string_view::npos) return;
    auto id = detect_local_player(line);
    if (!id) return;
    links_.local_player->set_if_empty(*id, [](const Identity& who) {
        lg()->info("combat log: local player detected — {}{}", who.name, who.realm ? "-" + *who.realm : std::string());
    });
}

bool Tailing::end_history() {
    if (!in_history_) return true;
    in_history_ = false;
    if (!history_sent_) return true;
    lg()->info("combat log: caught up with the {} line(s) already in {}", lines_read_, path_.string());
    return send(LogLine{0, HistoryEnd{}});
}

bool Tailing::handle_line(std::string_view raw) {
    idle_polls_ = 0;
    switch_check_polls_ = idle_report_polls_ = 0;
    silence_reported_ = false;
    ++lines_read_;
    if (!live_reported_) {
        lg()->info("combat log: receiving lines — logging is live");
        live_reported_ = true;
    }
    if (!util::valid_utf8(raw)) {
        // One broken line costs that line only.
        if (++bad_utf8_ <= 5 || bad_utf8_ % 1000 == 0)
            lg()->warn("combat log: skipped a line that is not valid UTF-8 ({} bytes, {} so far in {})", raw.size(),
                       bad_utf8_, path_.string());
        return serve_flush();
    }
    std::size_t n = raw.size();
    while (n > 0 && (raw[n - 1] == '\n' || raw[n - 1] == '\r' || raw[n - 1] == ' ')) --n;
    std::string_view line = raw.substr(0, n);
    detect_player(line);
    // A flush request ends the open slice before this line, which then goes on as usual.
    if (!serve_flush()) return false;
    auto ll = parse_line(line);
    if (!ll) {
        if (slice_state_.open()) {
            if (slice_) slice_->write_line(line);
        } else {
            recent_.push(line);
        }
        return true;
    }
    return apply_event(line, std::move(*ll));
}

void Tailing::write(LineInHand& l) {
    if (!slice_state_.open()) return;
    l.slice = slice_seq_;
    if (slice_) slice_->write_line(l.text);
}

void Tailing::write_or_keep(LineInHand& l) {
    if (slice_state_.open())
        write(l);
    else
        recent_.push(l.text);
}

void Tailing::open_with(SliceState state, LineInHand& l) {
    open_slice(state, l.ts_ms);
    write(l);
}

bool Tailing::on_encounter_start(LineInHand& l, const EncounterStart& e) {
    // A new pull while a pull's slice is open means that pull's end line was missed, and the
    // planner ends that pull here; so does a boss pulled after leaving a keystone run's dungeon.
    // Each pull's slice then holds that pull only.
    const SliceKind kind = slice_state_.kind;
    const bool keystone_left = kind == SliceKind::Keystone && slice_state_.left_dungeon;
    if ((kind == SliceKind::Encounter || keystone_left) && !end_before(l)) return false;
    if (slice_state_.open()) {
        write(l);
    } else {
        open_with(SliceState{.kind = SliceKind::Encounter, .encounter = e.encounter_id}, l);
    }
    return true;
}

bool Tailing::on_encounter_end(LineInHand& l, const EncounterEnd& e) {
    const SliceState& cur = slice_state_;
    // A boss inside a keystone run, or the end line of another encounter (a stray line), is
    // only written.
    if (!cur.open() || cur.kind == SliceKind::Keystone ||
        (cur.kind == SliceKind::Encounter && cur.encounter != e.encounter_id)) {
        write_or_keep(l);
        return true;
    }
    return write_and_end(l);
}

bool Tailing::on_keystone_start(LineInHand& l) {
    if (slice_state_.open() && !end_before(l)) return false;
    open_with(SliceState{.kind = SliceKind::Keystone, .dungeon = last_zone_}, l);
    return true;
}

bool Tailing::on_keystone_end(LineInHand& l) {
    if (!slice_state_.open()) {
        recent_.push(l.text);
        return true;
    }
    return write_and_end(l);
}

bool Tailing::on_zone_change(LineInHand& l, const ZoneChange& z) {
    // One that names no zone moves no one: it is only a line of the slice.
    if (!names_a_zone(z)) {
        write_or_keep(l);
        return true;
    }
    last_zone_ = z.zone_id;
    SliceState& cur = slice_state_;
    if (cur.kind == SliceKind::Keystone) {
        if (!cur.dungeon) cur.dungeon = z.zone_id;
        cur.left_dungeon = *cur.dungeon != z.zone_id;
    }
    if (cur.kind == SliceKind::Arena && !cur.zone) cur.zone = z.zone_id;
    if (!cur.open()) {
        if (battleground_name(z.zone_id))
            open_with(SliceState{.kind = SliceKind::Battleground, .zone = z.zone_id}, l);
        else
            recent_.push(l.text);
        return true;
    }
    // Leaving the battleground, or the arena before its end line (the game writes none then):
    // the zone change is its slice's last line. A reload inside the arena enters its own zone.
    if (cur.pvp() && cur.zone && *cur.zone != z.zone_id) return write_and_end(l);
    write(l);
    return true;
}

bool Tailing::on_arena_start(LineInHand& l, const ArenaMatchStart& a) {
    // A Solo Shuffle's later rounds, or an arena start inside a battleground, only add a line.
    if (slice_state_.open())
        write(l);
    else
        open_with(SliceState{.kind = SliceKind::Arena,
                             .zone = a.instance_id != 0 ? std::optional(a.instance_id) : last_zone_},
                  l);
    return true;
}

bool Tailing::on_arena_end(LineInHand& l) {
    if (slice_state_.pvp()) return write_and_end(l);
    write_or_keep(l);
    return true;
}

bool Tailing::apply_event(std::string_view line, LogLine ll) {
    LineInHand l{line, ll.ts_ms};
    const LogEvent& e = ll.event;
    bool sent = true;
    if (auto* start = std::get_if<EncounterStart>(&e))
        sent = on_encounter_start(l, *start);
    else if (auto* end = std::get_if<EncounterEnd>(&e))
        sent = on_encounter_end(l, *end);
    else if (std::holds_alternative<ChallengeModeStart>(e))
        sent = on_keystone_start(l);
    else if (std::holds_alternative<ChallengeModeEnd>(e))
        sent = on_keystone_end(l);
    else if (auto* z = std::get_if<ZoneChange>(&e))
        sent = on_zone_change(l, *z);
    else if (auto* a = std::get_if<ArenaMatchStart>(&e))
        sent = on_arena_start(l, *a);
    else if (std::holds_alternative<ArenaMatchEnd>(e))
        sent = on_arena_end(l);
    else
        write_or_keep(l);
    if (!sent) return false;
    ll.slice_seq = l.slice;

    if (auto* s = std::get_if<EncounterStart>(&e))
        lg()->info("combat log: ENCOUNTER_START '{}' (difficulty {})", s->name, s->difficulty);
    else if (auto* s = std::get_if<EncounterEnd>(&e))
        lg()->info("combat log: ENCOUNTER_END (success={})", s->success);
    else if (auto* s = std::get_if<ChallengeModeStart>(&e))
        lg()->info("combat log: CHALLENGE_MODE_START '{}' +{}", s->zone, s->keystone_level);
    else if (auto* s = std::get_if<ChallengeModeEnd>(&e))
        lg()->info("combat log: CHALLENGE_MODE_END (success={})", s->success);
    return send(std::move(ll));
}

bool Tailing::file_changed() {
    struct stat now {
    }, opened{};
    if (::fstat(fd_, &opened) != 0) return false;
    if (static_cast<std::uint64_t>(opened.st_size) < reader_->offset()) {
        lg()->info("combat log: {} was cut shorter ({} bytes, read {}) — reading it from its new start", path_.string(),
                   static_cast<std::uint64_t>(opened.st_size), reader_->offset());
        return true;
    }
    if (::stat(path_.c_str(), &now) == 0 && (now.st_ino != opened.st_ino || now.st_dev != opened.st_dev)) {
        lg()->info("combat log: {} was replaced by a new file — reading it from its start", path_.string());
        return true;
    }
    return false;
}

std::optional<TailOutcome> Tailing::idle_checks() {
    ++idle_polls_;
    ++switch_check_polls_;
    ++idle_report_polls_;
    if (!serve_flush()) return ended_;
    if (file_changed()) return TailOutcome::Restart;
    if (switch_check_polls_ >= o_.folder_check_polls) {
        switch_check_polls_ = 0;
        auto folders = links_.log_dirs ? links_.log_dirs->get() : std::vector<fs::path>{};
        const bool folders_changed = !same_folders(folders, folders_at_open_);
        if (folders_changed || idle_polls_ >= o_.search_after_polls) {
            auto newest = find_newest_combat_log(folders);
            if (!newest || *newest != path_) return TailOutcome::SwitchFile;
        }
        if (folders_changed) {
            // The newest log of the new folders is this file: it goes on as it is, and so does
            // the fight whose slice is open.
            lg()->info("combat log: the watched folders changed; {} is still the newest log — reading on",
                       path_.string());
            folders_at_open_ = std::move(folders);
        }
    }
    if (idle_report_polls_ >= o_.idle_report_polls) {
        idle_report_polls_ = 0;
        struct stat st {};
        std::uint64_t len = ::fstat(fd_, &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
        std::uint64_t pos = reader_->offset() - reader_->held();
        lg()->debug("combat log: idle — {} lines read, pos {}/{} bytes ({} behind) in {}", lines_read_, pos, len,
                    len > pos ? len - pos : 0, path_.string());
    }
    if (idle_polls_ >= o_.silence_polls && !silence_reported_) {
        silence_reported_ = true;
        lg()->info("combat log: silent ~{}s — backstop stop of a stuck recording", 600);
        if (!end_slice(0, 0)) return ended_;
        if (!send(LogLine{0, ForceStop{}})) return ended_;
    }
    return std::nullopt;
}

TailResult Tailing::run(TailStart start) {
    folders_at_open_ = links_.log_dirs ? links_.log_dirs->get() : std::vector<fs::path>{};
    // Non-blocking, so that a FIFO or device named like a combat log cannot hold the open; only
    // a regular file is then read.
    fd_ = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd_ < 0) return {TailOutcome::FileError, util::errno_text(errno)};
    struct stat st {};
    std::uint64_t len = 0;
    std::chrono::nanoseconds age{0};
    const bool have_stat = ::fstat(fd_, &st) == 0;
    if (have_stat && !S_ISREG(st.st_mode)) return {TailOutcome::FileError, "not a regular file"};
    if (const int fl = ::fcntl(fd_, F_GETFL); fl >= 0) (void)::fcntl(fd_, F_SETFL, fl & ~O_NONBLOCK);
    head_ = read_head(fd_).value_or("");
    if (have_stat) {
        len = static_cast<std::uint64_t>(st.st_size);
        device_ = st.st_dev;
        inode_ = st.st_ino;
        auto mtime =
            std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
                std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
        auto now = o_.now();
        if (now > mtime) age = std::chrono::duration_cast<std::chrono::nanoseconds>(now - mtime);
    }
    std::uint64_t offset = 0;
    // The file last let go of, opened again: it goes on where its lines ended (its fights are
    // followed already, and a start line read twice would cut a running recording).
    const bool goes_on = start.mode == TailStart::Mode::At && have_stat && start.device == device_ &&
                         start.inode == inode_ && start.offset <= len &&
                         std::string_view(head_).starts_with(start.head);
    if (goes_on) {
        offset = start.offset;
        lg()->info("combat log: watching {} (going on at byte {} where its lines ended, {} bytes, age {})",
                   path_.string(), offset, len, format_age(age));
    } else if (start.mode != TailStart::Mode::FromStart &&
               (len > o_.tail_from_end_above || age > o_.tail_from_end_age)) {
        offset = len;
        lg()->info("combat log: watching {} (tailing from EOF, {} bytes, age {})", path_.string(), len,
                   format_age(age));
    } else {
        lg()->info("combat log: watching {} (reading from start, {} bytes, age {})", path_.string(), len,
                   format_age(age));
    }
    if (offset != 0 && ::lseek(fd_, static_cast<off_t>(offset), SEEK_SET) < 0)
        return {TailOutcome::FileError, util::errno_text(errno)};
    reader_.emplace(fd_, offset, o_.max_line_bytes);
    // The player of a file that goes on is the one found in it before.
    if (links_.local_player && !goes_on) links_.local_player->set(std::nullopt);
    // What the file holds now was written before we looked: its events go out marked as history.
    history_until_ = len;
    in_history_ = offset < len;

    TailOutcome outcome;
    std::string error;
    while (true) {
        if (stop_.stop_requested()) {
            outcome = TailOutcome::Stopped;
            break;
        }
        std::string_view line;
        int err = 0;
        auto r = reader_->next(line, err);
        if (reader_->skipped_long() != skipped_long_) {
            skipped_long_ = reader_->skipped_long();
            lg()->warn("combat log: skipped a line longer than {} bytes in {}", o_.max_line_bytes, path_.string());
        }
        if (r == LineReader::Result::Line) {
            if (reader_->line_end() > history_until_ && !end_history()) {
                outcome = *ended_;
                break;
            }
            if (!handle_line(line)) {
                outcome = *ended_;
                break;
            }
            continue;
        }
        if (r == LineReader::Result::Error) {
            outcome = TailOutcome::FileError;
            error = util::errno_text(err);
            break;
        }
        if (!end_history()) {
            outcome = *ended_;
            break;
        }
        auto idle = idle_checks();
        if (idle) {
            outcome = *idle;
            break;
        }
        if (!sleep(o_.poll_interval)) {
            outcome = TailOutcome::Stopped;
            break;
        }
    }

    // The file is left: a partial last line of a file the game has moved on from is a line of
    // its own; the open slice is delivered, never left behind.
    if (outcome == TailOutcome::SwitchFile) {
        std::string rest = reader_->take_partial();
        if (!rest.empty() && !handle_line(rest)) outcome = *ended_;
    }
    if (outcome != TailOutcome::ChannelClosed) {
        end_slice(0, 0);  // when it cannot be sent, the dropped event removes the file
        // A read error inside the history: what was sent of it is still closed.
        if (outcome != TailOutcome::Stopped) (void)end_history();
    }
    if (slice_) {
        slice_->finish();
        SliceOwner drop(slice_->path(), links_.slices);  // removes the file
        slice_.reset();
    }
    TailResult res{outcome, error, std::nullopt};
    if (outcome == TailOutcome::SwitchFile || outcome == TailOutcome::FileError) {
        std::string head = read_head(fd_).value_or(head_);
        res.resume = TailStart{TailStart::Mode::At, reader_->line_end(), device_, inode_, std::move(head)};
    }
    return res;
}

}  // namespace

std::string format_age(std::chrono::nanoseconds d) {
    std::int64_t ns = d.count();
    if (ns <= 0) return "0ns";
    auto with_decimals = [](std::int64_t whole, std::int64_t frac, int digits, const char* unit) {
        std::string s = std::to_string(whole);
        if (frac > 0) {
            std::string f = fmt::format("{:0{}}", frac, digits);
            while (!f.empty() && f.back() == '0') f.pop_back();
            s += "." + f;
        }
        return s + unit;
    };
    if (ns >= 1'000'000'000) return with_decimals(ns / 1'000'000'000, ns % 1'000'000'000, 9, "s");
    if (ns >= 1'000'000) return with_decimals(ns / 1'000'000, ns % 1'000'000, 6, "ms");
    if (ns >= 1'000) return with_decimals(ns / 1'000, ns % 1'000, 3, "µs");
    return std::to_string(ns) + "ns";
}

std::optional<fs::path> find_newest_combat_log(const std::vector<fs::path>& folders) {
    std::optional<fs::path> best;
    fs::file_time_type best_time{};
    for (const auto& folder : folders) {
        std::error_code ec;
        fs::directory_iterator it(folder, ec);
        if (ec) continue;
        for (; it != fs::directory_iterator(); it.increment(ec)) {
            if (ec) break;
            std::string name = it->path().filename().string();
            if (name.rfind("WoWCombatLog", 0) != 0 || name.size() < 4 || name.compare(name.size() - 4, 4, ".txt") != 0)
                continue;
            // Only a regular file is a combat log: a FIFO of that name would never be readable.
            std::error_code e2;
            if (!it->is_regular_file(e2)) continue;
            auto t = it->last_write_time(e2);
            if (e2) continue;
            if (!best || t > best_time) {
                best = folder / name;
                best_time = t;
            }
        }
    }
    return best;
}

TailResult tail_combat_log(const fs::path& path, const TailerLinks& links, const TailerOptions& options,
                           std::stop_token stop, TailStart start) {
    Tailing t(path, links, options, stop);
    return t.run(start);
}

void combat_log_tailer_task(TailerLinks links, TailerOptions options, std::stop_token stop) {
    if (!links.slices) {
        std::string err;
        links.slices = SliceFolder::open_default(&err);
        if (!links.slices) lg()->warn("combat-log save: no private slice folder: {}", err);
    }
    auto sleep = [&](std::chrono::milliseconds d) {
        return options.sleep ? options.sleep(d, stop) : util::sleep_unless_stopped(d, stop);
    };
    bool waiting_announced = false;
    // Where the next opening of the file last read begins: where its lines ended (after a switch
    // or an error), or at its start (it was cut shorter or replaced).
    TailStart next_start;
    fs::path next_start_path;
    while (!stop.stop_requested()) {
        auto folders = links.log_dirs ? links.log_dirs->get() : std::vector<fs::path>{};
        if (folders.empty()) {
            if (!sleep(options.folder_wait)) break;
            continue;
        }
        auto file = find_newest_combat_log(folders);
        if (!file) {
            if (!waiting_announced) {
                lg()->info(
                    "combat log: waiting for a WoWCombatLog*.txt to appear in {} (created when you start logging)…",
                    util::folder_list_text(folders));
                waiting_announced = true;
            }
            if (!sleep(options.file_wait)) break;
            continue;
        }
        waiting_announced = false;
        TailStart start = *file == next_start_path ? next_start : TailStart{};
        TailResult r = tail_combat_log(*file, links, options, stop, start);
        if (r.resume) {
            next_start = std::move(*r.resume);
            next_start_path = *file;
        } else if (*file != next_start_path) {
            next_start = {};
            next_start_path.clear();
        }  // else the file could not be read: the next attempt begins where this one was to
        switch (r.outcome) {
            case TailOutcome::SwitchFile:
                continue;
            case TailOutcome::Restart:
                next_start = TailStart{TailStart::Mode::FromStart};
                next_start_path = *file;
                continue;
            case TailOutcome::ChannelClosed:
                lg()->info("combat log tailer: channel closed, stopping");
                return;
            case TailOutcome::Stopped:
                return;
            case TailOutcome::FileError: {
                lg()->warn("combat log tailer error: {} — retrying in 5 s", r.error);
                if (!sleep(options.error_backoff)) return;
                continue;
            }
        }
    }
}

CombatLogTailer::CombatLogTailer(TailerLinks links, TailerOptions options)
    : links_(std::move(links)), options_(std::move(options)) {}

CombatLogTailer::~CombatLogTailer() { stop(); }

void CombatLogTailer::start() {
    if (thread_.joinable()) return;
    if (!links_.events) {
        lg()->error("combat log tailer: no event channel — not started");
        return;
    }
    thread_ = util::start_jthread("clog-tailer",
                                  [this](std::stop_token st) { combat_log_tailer_task(links_, options_, st); });
}

void CombatLogTailer::stop() {
    if (!thread_.joinable()) return;
    thread_.request_stop();
    thread_.join();
}

}  // namespace korvalen::combatlog
