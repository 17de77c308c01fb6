// Which newly finished recordings the automatic-upload rules queue, and for which target.
import type { RecordingRow, UserSettings, RecordingId } from '../api/generated/commands';
import { dungeonIdByName, parTimeFor } from './gamedata';

export function isFinished(r: RecordingRow): boolean {
  return r.ended_at !== null && r.ended_at !== undefined && !!r.file_path && !r.aborted;
}

function raidRule(s: UserSettings, difficulty: number | null) {
  const cfg = s.auto_upload_raid_config;
  if (!cfg) return null;
  switch (difficulty) {
    case 17:
      return cfg.lfr;
    case 14:
      return cfg.normal;
    case 15:
      return cfg.heroic;
    // 233 is the game's other Mythic raid difficulty id; it is labelled Mythic and follows the
    // Mythic rule.
    case 16:
    case 233:
      return cfg.mythic;
    default:
      return null;
  }
}

export function timedRun(r: RecordingRow): boolean {
  if (r.success !== true) return false;
  const k = r.keystone;
  if (k && k.run_rio !== null && k.run_rio !== undefined) return k.run_rio > 0;
  let limit = parTimeFor(k?.map_id);
  if (!limit) limit = parTimeFor(dungeonIdByName(r.title));
  const duration = k?.duration_ms ?? 0;
  return limit > 0 && duration > 0 && duration / 1000 <= limit;
}

// The target of a matching row (a guild id or null for private), or undefined when no rule
// matches.
export function autoUploadTarget(r: RecordingRow, s: UserSettings): number | null | undefined {
  if (s.auto_upload_min_duration_secs > 0 && (r.duration_secs ?? 0) < s.auto_upload_min_duration_secs) return undefined;
  switch (r.content_type) {
    case 'raid': {
      if (!s.auto_upload_raid) return undefined;
      const rule = raidRule(s, r.difficulty);
      if (!rule || !rule.enabled) return undefined;
      if ((r.success === true && rule.kills) || (r.success === false && rule.wipes)) return rule.guild_id ?? null;
      return undefined;
    }
    case 'mythic_plus': {
      if (!s.auto_upload_mplus) return undefined;
      if ((r.keystone?.keystone_level ?? 0) < s.auto_upload_mplus_min_level) return undefined;
      if (s.auto_upload_mplus_timed_only && !timedRun(r)) return undefined;
      return s.auto_upload_mplus_guild_id ?? null;
    }
    case 'arena':
    case 'battleground':
      return s.auto_upload_pvp ? (s.auto_upload_pvp_guild_id ?? null) : undefined;
    default:
      return undefined;
  }
}

// The rows to queue after a re-list: finished now, not finished before, not linked to the
// cloud and not in the queue; in the order of the list.
export function autoUploadCandidates(
  rows: RecordingRow[],
  finishedBefore: Set<RecordingId>,
  inQueue: (id: RecordingId) => boolean,
  s: UserSettings,
): { row: RecordingRow; guildId: number | null }[] {
  const out: { row: RecordingRow; guildId: number | null }[] = [];
  for (const r of rows) {
    if (finishedBefore.has(r.id) || !isFinished(r) || r.cloud_record_id || inQueue(r.id)) continue;
    const target = autoUploadTarget(r, s);
    if (target !== undefined) out.push({ row: r, guildId: target });
  }
  return out;
}
