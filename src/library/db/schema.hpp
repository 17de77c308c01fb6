// The library's schema as statement texts. Columns 1 to 26 of `recordings` come from the
// CREATE TABLE; the later ones exist through the ALTER steps (a database of an earlier version
// may have any of them from the steps, standing after the columns it was created with).
//
//   #   column               declaration                         meaning
//   1   id                   TEXT PRIMARY KEY                    UUID v4, lower-case
//   2   content_type         TEXT NOT NULL DEFAULT 'raid'        ContentType text
//   3   title                TEXT NOT NULL
//   4   encounter_id         INTEGER                             raid encounter / keystone level
//   5   difficulty           INTEGER                             raid difficulty / keystone level
//   6   pull_number          INTEGER NOT NULL DEFAULT 1
//   7   started_at           INTEGER NOT NULL                    epoch ms UTC
//   8   ended_at             INTEGER                             NULL while unfinished
//   9   success              INTEGER                             1 / 0 / NULL unknown
//   10  file_path            TEXT                                full video path
//   11  deaths               INTEGER NOT NULL DEFAULT 0          length of deaths_json
//   12  deaths_json          TEXT                                [DeathRecord]
//   13  mplus_json           TEXT                                KeystoneInfo
//   14  roster_json          TEXT                                [RosterMember]
//   15  boss_hp_json         TEXT                                [HpSample]
//   16  aborted              INTEGER NOT NULL DEFAULT 0
//   17  interrupts_json      TEXT                                [InterruptRecord]
//   18  permanent            INTEGER NOT NULL DEFAULT 0          protected from the size cap
//   19  recorder             TEXT                                recording character's name
//   20  bosses_json          TEXT                                [BossKill]
//   21  wcl_url              TEXT
//   22  meter_events_json    TEXT                                [MeterEvent]
//   23  spans_json           TEXT                                [TimelineSpan]
//   24  cloud_record_id      TEXT
//   25  content_hash         TEXT                                legacy, cleared by step 26
//   26  public_hash          TEXT                                legacy
//   27  advanced_logging     INTEGER (step 15)
//   28  tus_location         TEXT (step 18)
//   29  upload_offset        INTEGER (step 19)
//   30  recorder_tech_json   TEXT (step 20)                      RecordingTech
//   31  source_recording_id  TEXT (step 21)                      clip: the source row
//   32  lowest_hp_pct        INTEGER (step 22)
//   33  file_size            INTEGER (step 23)
//   34  pvp_json             TEXT (step 24)                      PvpInfo
//   35  recorder_guid        TEXT (step 25)
//   36  spans_schema_version INTEGER (step 28)
//   37  spans_phases_hash    INTEGER (step 29)
//   38  lead_in_ms           INTEGER (step 30)
//   39  keystone_map_id      INTEGER (step 31)                   keystone run: dungeon map id
#pragma once

#include <array>
#include <string_view>

namespace korvalen::library {

inline constexpr std::string_view kCreateRecordings =
    "CREATE TABLE IF NOT EXISTS recordings ("
    "id TEXT PRIMARY KEY, "
    "content_type TEXT NOT NULL DEFAULT 'raid', "
    "title TEXT NOT NULL, "
    "encounter_id INTEGER, "
    "difficulty INTEGER, "
    "pull_number INTEGER NOT NULL DEFAULT 1, "
    "started_at INTEGER NOT NULL, "
    "ended_at INTEGER, "
    "success INTEGER, "
    "file_path TEXT, "
    "deaths INTEGER NOT NULL DEFAULT 0, "
    "deaths_json TEXT, "
    "mplus_json TEXT, "
    "roster_json TEXT, "
    "boss_hp_json TEXT, "
    "aborted INTEGER NOT NULL DEFAULT 0, "
    "interrupts_json TEXT, "
    "permanent INTEGER NOT NULL DEFAULT 0, "
    "recorder TEXT, "
    "bosses_json TEXT, "
    "wcl_url TEXT, "
    "meter_events_json TEXT, "
    "spans_json TEXT, "
    "cloud_record_id TEXT, "
    "content_hash TEXT, "
    "public_hash TEXT"
    ");";

// Run in this order at every open; "duplicate column name" means the step was applied before.
inline constexpr std::array<std::string_view, 31> kMigrationSteps = {
    "ALTER TABLE recordings ADD COLUMN deaths INTEGER NOT NULL DEFAULT 0",
    "ALTER TABLE recordings ADD COLUMN deaths_json TEXT",
    "ALTER TABLE recordings ADD COLUMN mplus_json TEXT",
    "ALTER TABLE recordings ADD COLUMN roster_json TEXT",
    "ALTER TABLE recordings ADD COLUMN boss_hp_json TEXT",
    "ALTER TABLE recordings ADD COLUMN aborted INTEGER NOT NULL DEFAULT 0",
    "ALTER TABLE recordings ADD COLUMN interrupts_json TEXT",
    "ALTER TABLE recordings ADD COLUMN permanent INTEGER NOT NULL DEFAULT 0",
    "ALTER TABLE recordings ADD COLUMN recorder TEXT",
    "ALTER TABLE recordings ADD COLUMN bosses_json TEXT",
    "ALTER TABLE recordings ADD COLUMN wcl_url TEXT",
    "ALTER TABLE recordings ADD COLUMN meter_events_json TEXT",
    "ALTER TABLE recordings ADD COLUMN spans_json TEXT",
    "ALTER TABLE recordings ADD COLUMN cloud_record_id TEXT",
    "ALTER TABLE recordings ADD COLUMN advanced_logging INTEGER",
    "ALTER TABLE recordings ADD COLUMN content_hash TEXT",
    "ALTER TABLE recordings ADD COLUMN public_hash TEXT",
    "ALTER TABLE recordings ADD COLUMN tus_location TEXT",
    "ALTER TABLE recordings ADD COLUMN upload_offset INTEGER",
    "ALTER TABLE recordings ADD COLUMN recorder_tech_json TEXT",
    "ALTER TABLE recordings ADD COLUMN source_recording_id TEXT",
    "ALTER TABLE recordings ADD COLUMN lowest_hp_pct INTEGER",
    "ALTER TABLE recordings ADD COLUMN file_size INTEGER",
    "ALTER TABLE recordings ADD COLUMN pvp_json TEXT",
    "ALTER TABLE recordings ADD COLUMN recorder_guid TEXT",
    "UPDATE recordings SET content_hash = NULL, public_hash = NULL WHERE content_hash IS NOT NULL AND "
    "length(content_hash) = 64",
    "UPDATE recordings SET content_type='manual' WHERE content_type='raid' AND title='Manuelle Aufnahme'",
    "ALTER TABLE recordings ADD COLUMN spans_schema_version INTEGER",
    "ALTER TABLE recordings ADD COLUMN spans_phases_hash INTEGER",
    "ALTER TABLE recordings ADD COLUMN lead_in_ms INTEGER",
    "ALTER TABLE recordings ADD COLUMN keystone_map_id INTEGER",
};

inline constexpr std::string_view kCreateEtags =
    "CREATE TABLE IF NOT EXISTS upload_part_etags (recording_id TEXT NOT NULL, part_number INTEGER NOT NULL, "
    "etag TEXT NOT NULL, PRIMARY KEY (recording_id, part_number))";

inline constexpr std::string_view kBackfillClipAuthors =
    "UPDATE recordings SET recorder = (SELECT s.recorder FROM recordings s WHERE s.id = "
    "recordings.source_recording_id), recorder_guid = (SELECT s.recorder_guid FROM recordings s WHERE s.id = "
    "recordings.source_recording_id) WHERE content_type = 'clip' AND recorder IS NULL AND source_recording_id "
    "IS NOT NULL";

}  // namespace korvalen::library
