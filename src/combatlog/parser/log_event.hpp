// Combat events as they travel from the combat-log tailer (and the game watcher and the clock
// tick) to the auto-recording orchestrator, and the kind of a recording.
//
//   LogLine line{75'600'000, EncounterStart{3133, "Fractillus", 14, 24}};
//   if (auto* s = std::get_if<EncounterStart>(&line.event)) { ... }
//
// `LogEvent` is a variant whose index is the kind's number (0 = EncounterStart ... 14 = Tick,
// 15 = RecorderFailed, 16 = HistoryEnd).
// A `LogLine` is a plain value that owns its texts; it is moved into the combat-event channel and
// owned by the receiver from then on. All texts are UTF-8.
#pragma once

#include "core/content_type.hpp"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>
#include <vector>

namespace korvalen::combatlog {

// The kind of a recording is the library's: one enum, one stored text for each kind.
using core::content_type_text;
using core::ContentType;
using core::parse_content_type;

struct EncounterStart {
    std::uint32_t encounter_id = 0;
    std::string name;
    std::uint32_t difficulty = 0;
    std::uint32_t group_size = 0;
    bool operator==(const EncounterStart&) const = default;
};

struct EncounterEnd {
    std::uint32_t encounter_id = 0;
    bool success = false;
    bool operator==(const EncounterEnd&) const = default;
};

struct ChallengeModeStart {
    std::string zone;
    std::uint32_t keystone_level = 0;
    std::vector<std::uint32_t> affixes;
    // The dungeon's instance id (field 1), the id its CHALLENGE_MODE_END carries; 0 when absent.
    std::uint32_t map_id = 0;
    bool operator==(const ChallengeModeStart&) const = default;
};

struct ChallengeModeEnd {
    std::uint32_t map_id = 0;
    bool success = false;
    std::uint32_t keystone_level = 0;
    std::uint64_t duration_ms = 0;
    std::optional<double> score_a;
    std::optional<double> score_b;
    bool operator==(const ChallengeModeEnd&) const = default;
};

struct ZoneChange {
    std::uint32_t zone_id = 0;  // 0 when the line names no zone (an id of 0, one that is no number, none)
    std::string zone_name;      // may be empty
    bool operator==(const ZoneChange&) const = default;
};

// Whether a zone change says where the player went. One that names no zone (zone id 0: the
// game's `ZONE_CHANGE,0,"",0`, an id that is no number, a bare `ZONE_CHANGE`) is no move: it
// neither leaves an arena, a battleground or a dungeon nor enters one.
inline bool names_a_zone(const ZoneChange& z) { return z.zone_id != 0; }

struct ArenaMatchStart {
    std::uint32_t instance_id = 0;
    std::string match_type;
    bool operator==(const ArenaMatchStart&) const = default;
};

struct ArenaMatchEnd {
    std::uint32_t winner = 0;
    std::uint32_t duration_secs = 0;
    std::optional<std::uint32_t> rating;  // absent when the log gives none or 0
    bool operator==(const ArenaMatchEnd&) const = default;
};

struct UnitDied {
    std::string guid;  // the destination unit
    std::string name;
    bool operator==(const UnitDied&) const = default;
};

struct CombatantInfo {
    std::string guid;
    std::uint32_t spec_id = 0;     // 0 when none was found
    std::uint32_t item_level = 0;  // average of the equipped items, 0 when none
    std::uint32_t faction = 0;     // the team (field 1), 0 when not a number
    bool operator==(const CombatantInfo&) const = default;
};

struct SpellInterrupt {
    std::string source;          // the interrupting unit's name (a player's without its realm)
    std::uint32_t spell_id = 0;  // the interrupted spell
    std::string spell;
    bool operator==(const SpellInterrupt&) const = default;
};

struct LustApplied {
    std::uint32_t spell_id = 0;  // the haste buff
    bool operator==(const LustApplied&) const = default;
};

struct ExhaustionApplied {
    std::uint32_t spell_id = 0;  // the haste buff the exhaustion debuff belongs to
    bool operator==(const ExhaustionApplied&) const = default;
};

// Owner of one finished combat-log slice file. The file is removed when the last owner goes
// away, so a slice that no recording claims never stays behind in the temporary folder. A
// receiver that wants the file calls `move_to` (or copies it and then `release`s it or lets the
// owner remove it).
class SliceFileOwner {
public:
    explicit SliceFileOwner(std::filesystem::path path);
    virtual ~SliceFileOwner();
    SliceFileOwner(const SliceFileOwner&) = delete;
    SliceFileOwner& operator=(const SliceFileOwner&) = delete;

    const std::filesystem::path& path() const { return path_; }
    // Moves the file to `target` (rename, or copy and remove across file systems). On success the
    // file is the caller's and the owner removes nothing.
    std::error_code move_to(const std::filesystem::path& target);
    // The caller has taken the file over where it lies; it is no longer removed.
    void release() { released_ = true; }
    bool released() const { return released_; }

private:
    std::filesystem::path path_;
    bool released_ = false;
};

// A combat-log slice has ended. `path` is absent when the slice's file could not be created, and
// also when this event answers a flush request that found no slice open.
struct ClogReady {
    std::optional<std::filesystem::path> path;
    // Removes the slice file when the last copy of this event is dropped unclaimed.
    std::shared_ptr<SliceFileOwner> owner;
    // The tailer's number of the slice (1, 2, ... per tailer run), 0 when no slice was open.
    std::uint64_t slice_seq = 0;
    // The time of day (ms) of the line that opened the slice, 0 when no slice was open.
    std::uint64_t opened_ts_ms = 0;
    // The flush request this answers (its ticket), 0 when an end line, the silence backstop or
    // the end of the file's tailing ended the slice.
    std::uint64_t flush_ticket = 0;
    // A write to the slice file failed: the file lacks lines or its gzip stream is cut short.
    bool damaged = false;
    bool operator==(const ClogReady& o) const {
        return path == o.path && slice_seq == o.slice_seq && opened_ts_ms == o.opened_ts_ms &&
               flush_ticket == o.flush_ticket && damaged == o.damaged;
    }
};

struct ForceStop {
    bool operator==(const ForceStop&) const = default;
};

struct Tick {
    bool operator==(const Tick&) const = default;
};

// The recorder ended a recording by itself with an error (the file cannot be written, the capture
// failed), before anyone asked it to stop. Sent by the recorder's failure listener, so the
// recording's end is reported at once rather than at its stop.
struct RecorderFailed {
    std::string error;  // the recording path's error text
    std::string video;  // the failed recording's video (empty when it made none)
    bool operator==(const RecorderFailed&) const = default;
};

// The tailer has sent every event of the lines that were already in the file when it opened it
// (the events marked `LogLine::history`); what follows was written after. Sent once per opening
// of a file, and only when that history yielded events.
struct HistoryEnd {
    bool operator==(const HistoryEnd&) const = default;
};

using LogEvent = std::variant<EncounterStart, EncounterEnd, ChallengeModeStart, ChallengeModeEnd, ZoneChange,
                              ArenaMatchStart, ArenaMatchEnd, UnitDied, CombatantInfo, SpellInterrupt, LustApplied,
                              ExhaustionApplied, ClogReady, ForceStop, Tick, RecorderFailed, HistoryEnd>;

// The kind's name ("EncounterStart", ...), for logs and test output.
std::string_view event_kind_name(const LogEvent& event);

struct LogLine {
    std::uint64_t ts_ms = 0;  // milliseconds since local midnight (0 .. 86'399'999)
    LogEvent event;
    // The tailer's number of the combat-log slice this line was written to; 0 when it went into
    // no slice or does not come from the log.
    std::uint64_t slice_seq = 0;
    // The line was already in the file when the tailer opened it (the program started, or the
    // file was opened again): a fight that starts and ends in such lines was over before anyone
    // could record it. A HistoryEnd follows the last of them.
    bool history = false;
    bool operator==(const LogLine&) const = default;
};

}  // namespace korvalen::combatlog
