// Building runs: one run per local library row, one per cloud recording that no local run holds,
// and the merge that joins the cloud's points of view of one fight to its local run. Everything
// here is a pure function of its inputs; the library store recomputes it whenever they change.
import { affixName, dungeonIdByName, dungeonName, encounterName, parTimeFor } from '../gamedata';
import { formatMinSec, formatRunDate, levelBadge, toEpochMs } from '../format';
import { asList } from './records';
import type {
  BossKill,
  CloudMeta,
  CloudRecordId,
  CloudRecording,
  DeathRecord,
  InterruptRecord,
  KeystoneInfo,
  RecordingRow,
  RosterMember,
  TimelineSpan,
} from './records';
import { difficultyText, inTextPass, t } from './texts';
import {
  bossKillViews,
  bracketLabel,
  classIn,
  deathViews,
  eventsOf,
  interruptViews,
  keystoneUpgrades,
  cloudModeOf,
  modeOf,
  pvpResultOf,
  type BossKillView,
  type DeathView,
  type InterruptView,
  type Perspective,
  type PvpResult,
  type RunDetailModel,
  type RunEvent,
  type RunMode,
  type RunRow,
} from './views';

// ---- a local run, step by step ----

interface RowState {
  mode: RunMode;
  aborted: boolean;
  success: boolean;
  failure: boolean;
  inProgress: boolean;
  isPvp: boolean;
}

function rowState(row: RecordingRow): RowState {
  const mode = modeOf(row.content_type);
  const aborted = !!row.aborted;
  return {
    mode,
    aborted,
    success: row.success === true,
    failure: row.success === false,
    inProgress: !aborted && row.success === null && row.ended_at === null,
    isPvp: mode === 'arena' || mode === 'bg',
  };
}

interface PvpFacts {
  bracket: string;
  rating: number | null;
  teamSplit: boolean;
  myTeam: number | null;
  winner: number | null;
  result: PvpResult;
}

// An arena match other than Solo Shuffle has two fixed teams; the player's is the team of the
// roster member who recorded it.
function pvpFacts(row: RecordingRow, mode: RunMode, roster: RosterMember[]): PvpFacts {
  const pvp = row.pvp;
  const teamSplit = mode === 'arena' && !!pvp?.bracket && pvp.bracket !== 'Solo Shuffle';
  let myTeam: number | null = null;
  if (teamSplit) {
    const me = roster.find((m) => (row.recorder_guid ? m.guid === row.recorder_guid : m.name === row.recorder));
    myTeam = me?.faction ?? null;
  }
  const winner = pvp?.winner ?? null;
  return {
    bracket: bracketLabel(pvp?.bracket),
    rating: pvp?.rating ?? null,
    teamSplit,
    myTeam,
    winner,
    result: pvpResultOf(winner, myTeam, row.success),
  };
}

interface FightViews {
  deaths: DeathView[];
  interrupts: InterruptView[];
  bosses: BossKillView[];
  events: RunEvent[];
}

// The fight's deaths (with their recaps), interrupts, boss kills and the markers made of them are
// built when a view first reads them, once: only the selected or hovered run needs them, and with
// real recaps they are most of the cost of building a run.
function lazyFightViews(row: RecordingRow, roster: RosterMember[], spans: TimelineSpan[]): () => FightViews {
  let fight: FightViews | null = null;
  return () => {
    if (!fight) {
      const deaths = deathViews(asList<DeathRecord>(row.deaths), roster);
      const interrupts = interruptViews(asList<InterruptRecord>(row.interrupts));
      const bosses = bossKillViews(asList<BossKill>(row.bosses), spans);
      fight = { deaths, interrupts, bosses, events: eventsOf(deaths, interrupts, bosses, roster) };
    }
    return fight;
  };
}

// The fight's views as properties of the detail, built on their first read; a view may replace
// them (and a copy of the detail carries them, as they are enumerable).
function lazyFightProperties(fightViews: () => FightViews): PropertyDescriptorMap {
  const property = <K extends keyof FightViews>(key: K): PropertyDescriptor => ({
    get: () => fightViews()[key],
    set: (v: FightViews[K]) => {
      fightViews()[key] = v;
    },
    enumerable: true,
    configurable: true,
  });
  return {
    bosses: property('bosses'),
    deaths: property('deaths'),
    interrupts: property('interrupts'),
    events: property('events'),
  };
}

// The recording player's own point of view, when the row has its video.
function localPerspectives(row: RecordingRow, identityName: string | null, roster: RosterMember[]): Perspective[] {
  if (!row.file_path) return [];
  const character = row.recorder || identityName || t('perspective.me');
  return [
    {
      id: row.id,
      character,
      cls: classIn(roster, character),
      src: row.file_path,
      isLocal: true,
      leadInMs: row.lead_in_ms ?? 0,
      isMe: true,
    },
  ];
}

interface KeystoneFacts {
  dur: number;
  par: number;
  inTime: boolean | null;
  // Known to have run out of time (a local key that was not in time; a cloud key the service
  // calls depleted).
  depleted: boolean;
  upgrades: number;
}

// A keystone's time comes from its end line; it is in time when the game gave it a rating, or
// (without one) when it ended within the dungeon's par time.
function keystoneFacts(
  mode: RunMode,
  keystone: KeystoneInfo | null,
  success: boolean,
  durationSecs: number | null,
): KeystoneFacts {
  const dur = mode === 'mplus' && keystone?.duration_ms ? Math.round(keystone.duration_ms / 1000) : (durationSecs ?? 0);
  const par = mode === 'mplus' ? parTimeFor(keystone?.map_id) : 0;
  let inTime: boolean | null = null;
  if (mode === 'mplus') {
    const rio = keystone?.run_rio;
    inTime = success && (rio !== null && rio !== undefined ? rio > 0 : par > 0 && dur <= par);
  }
  return { dur, par, inTime, depleted: inTime === false, upgrades: keystoneUpgrades(!!inTime, dur, par) };
}

type ResultTexts = Pick<RunRow, 'result' | 'resultClass' | 'resultSub'>;

// The result texts of a run, local or cloud (a cloud run has no match facts).
function resultTexts(s: RowState, k: KeystoneFacts, pvp: PvpFacts | null, durationSecs: number | null): ResultTexts {
  if (s.aborted) return { result: t('result.aborted'), resultClass: 'abrt', resultSub: '—' };
  if (s.inProgress) return { result: t('result.inProgress'), resultClass: 'up', resultSub: '...' };
  if (s.mode === 'mplus') {
    return {
      result: k.inTime ? t('result.inTime') : k.depleted ? t('result.depleted') : '—',
      resultClass: k.inTime ? 'killc' : k.depleted ? 'wipec' : '',
      resultSub: k.upgrades > 0 ? `+${k.upgrades} · ${formatMinSec(k.dur)}` : formatMinSec(k.dur),
    };
  }
  if (s.isPvp && pvp) {
    const parts = [pvp.bracket, pvp.rating ? String(pvp.rating) : ''].filter(Boolean);
    return {
      result: pvp.result === 'win' ? t('result.win') : pvp.result === 'loss' ? t('result.loss') : '—',
      resultClass: pvp.result === 'win' ? 'killc' : pvp.result === 'loss' ? 'wipec' : '',
      resultSub: parts.length ? parts.join(' · ') : formatMinSec(durationSecs),
    };
  }
  return {
    result: s.success ? t('result.kill') : s.failure ? t('result.wipe') : '—',
    resultClass: s.success ? 'killc' : s.failure ? 'wipec' : '',
    resultSub: formatMinSec(durationSecs),
  };
}

// The date label is made only when a view reads it: formatting dates is the costly part of
// building thousands of runs.
function localSubtext(row: RecordingRow, s: RowState, pvp: PvpFacts): string {
  const date = formatRunDate(row.started_at);
  if (s.mode === 'clip') return `${date} · Clip`;
  if (s.isPvp) return `${date} · ${pvp.bracket || t('pvp.pvp')}`;
  if (s.mode === 'mplus') return `${date} · Key ${row.difficulty ?? '?'}`;
  return `${date} · ${difficultyText(row.difficulty)}`;
}

function localName(row: RecordingRow, mode: RunMode): string {
  if (mode === 'mplus') return dungeonName(row.keystone?.map_id ?? dungeonIdByName(row.title) ?? 0, row.title);
  if (mode === 'raid') return encounterName(row.encounter_id ?? 0, row.title);
  return row.title;
}

function detailResult(s: RowState): RunDetailModel['result'] {
  if (s.isPvp || s.mode === 'mplus') return null;
  if (s.aborted) return 'aborted';
  if (s.inProgress) return 'in_progress';
  return s.success ? 'kill' : s.failure ? 'wipe' : null;
}

// A run from one local library row (without the cloud's points of view).
export function buildLocalRun(row: RecordingRow, identityName: string | null): RunRow {
  const s = rowState(row);
  const roster = asList<RosterMember>(row.roster);
  const spans = asList<TimelineSpan>(row.spans);
  const pvp = pvpFacts(row, s.mode, roster);
  const fightViews = lazyFightViews(row, roster, spans);
  const perspectives = localPerspectives(row, identityName, roster);
  const keystone = row.keystone;
  const k = keystoneFacts(s.mode, keystone, s.success, row.duration_secs);
  const name = localName(row, s.mode);

  const base: Omit<RunDetailModel, keyof FightViews> = {
    type: s.mode,
    id: row.id,
    title: name,
    dur: k.dur,
    startedAt: row.started_at,
    endedAt: row.ended_at,
    filePath: row.file_path,
    diff: s.mode === 'mplus' ? '' : difficultyText(row.difficulty),
    pull: row.pull_number ?? 1,
    result: detailResult(s),
    pct: s.failure && !s.isPvp ? (row.lowest_hp_pct ?? 0) : 0,
    hp: [],
    lvl: s.mode === 'mplus' ? row.difficulty : null,
    inTime: k.inTime,
    par: k.par,
    affixes: keystone?.affixes?.length ? keystone.affixes.map((a) => affixName(a)) : [],
    spans,
    roster,
    perspectives,
    permanent: !!row.permanent,
    fileSize: row.file_size,
    encounterId: row.encounter_id,
    wclUrl: row.wcl_url,
    thumbnailUrl: null,
    cloudRecordId: row.cloud_record_id,
    advancedLogging: row.advanced_logging,
    recorderTech: row.recorder_tech,
    sourceRecordingId: row.source_recording_id,
  };
  const detail = Object.defineProperties(base, lazyFightProperties(fightViews)) as RunDetailModel;
  if (s.isPvp) {
    detail.pvpBracket = pvp.bracket;
    detail.pvpRating = pvp.rating;
    detail.pvpResult = pvp.result;
    detail.pvpTeamSplit = pvp.teamSplit;
    detail.pvpWinnerTeam = pvp.winner;
    detail.pvpMyTeam = pvp.myTeam;
  }
  return {
    id: row.id,
    mode: s.mode,
    lvl: levelBadge(row.difficulty, row.content_type),
    name,
    get subtext() {
      return localSubtext(row, s, pvp);
    },
    ...resultTexts(s, k, pvp, row.duration_secs),
    startedAt: row.started_at,
    pull: row.pull_number ?? 1,
    pct: s.failure ? (row.lowest_hp_pct ?? 0) : undefined,
    permanent: !!row.permanent,
    source: 'local',
    guildId: null,
    cloudGuildIds: [],
    perspectives,
    detail,
    searchName: name.toLowerCase(),
  };
}

// ---- a cloud run ----

const CLOUD_DIFF: Record<string, [string, string]> = {
  lfr: ['LFR', 'difficulty.lfr'],
  normal: ['N', 'difficulty.normal'],
  heroic: ['H', 'difficulty.heroic'],
  mythic: ['M', 'difficulty.mythic'],
};

function cloudPerspective(rec: CloudRecording, roster: RosterMember[], myUserId: number | null): Perspective {
  return {
    id: rec.id,
    character: rec.uploader_name ?? '',
    cls: classIn(roster, rec.uploader_name),
    src: '',
    isLocal: false,
    leadInMs: 0,
    isMe: rec.user_id === myUserId,
    status: rec.status,
  };
}

// A cloud recording's state: the service reports finished recordings only, and no match facts.
function cloudState(rec: CloudRecording): RowState {
  return {
    mode: cloudModeOf(rec.content_type),
    aborted: false,
    success: rec.result === 'kill',
    failure: rec.result === 'wipe',
    inProgress: false,
    isPvp: false,
  };
}

// A key's time from its end line when the detail has it, its result as the service gives it.
function cloudKeystoneFacts(rec: CloudRecording, mode: RunMode, meta: CloudMeta | null, mapId: number): KeystoneFacts {
  const keystoneDur = meta?.keystone?.duration_ms;
  const dur = mode === 'mplus' && keystoneDur ? Math.round(keystoneDur / 1000) : (rec.duration_s ?? 0);
  const par = mode === 'mplus' ? parTimeFor(mapId) : 0;
  const inTime = mode === 'mplus' ? rec.result === 'in_time' : null;
  const upgrades = rec.result === 'in_time' && par > 0 && dur <= par ? keystoneUpgrades(true, dur, par) : 0;
  return { dur, par, inTime, depleted: mode === 'mplus' && rec.result === 'depleted', upgrades };
}

function cloudLevel(rec: CloudRecording, mode: RunMode, diff: [string, string] | undefined): string {
  if (mode === 'clip') return 'CLIP';
  if (mode === 'manual') return 'MAN';
  if (mode === 'mplus') return `+${rec.key_level ?? '?'}`;
  return diff ? diff[0] : (rec.difficulty ?? '?');
}

function cloudName(rec: CloudRecording, mode: RunMode, mapId: number): string {
  if (mode === 'mplus') return dungeonName(mapId || dungeonIdByName(rec.title) || 0, rec.title);
  if (mode === 'raid') return encounterName(rec.encounter_id ?? 0, rec.title);
  return rec.title;
}

// A run of a cloud recording that no local run holds.
export function buildCloudRun(
  rec: CloudRecording,
  all: CloudRecording[],
  myUserId: number | null,
  meta: CloudMeta | null,
): RunRow {
  const s = cloudState(rec);
  const mode = s.mode;
  const startedAt = toEpochMs(rec.started_at);
  const roster = meta?.roster ?? asList<RosterMember>(rec.roster);
  const views: Perspective[] = [cloudPerspective(rec, roster, myUserId)];
  for (const pid of rec.perspective_ids ?? []) {
    const o = all.find((x) => x.id === pid);
    if (o) views.push(cloudPerspective(o, roster, myUserId));
  }
  const spans = meta?.spans ?? asList<TimelineSpan>(rec.spans);
  const deaths = deathViews(meta?.deaths ?? [], roster);
  const interrupts = interruptViews(meta?.interrupts ?? []);
  const bosses = bossKillViews(meta?.bosses ?? [], spans);
  const hp = (meta?.boss_hp ?? []).map((x) => ({ time: x.t, hp: x.hp }));
  const mapId = meta?.keystone?.map_id ?? rec.map_id ?? 0;
  const k = cloudKeystoneFacts(rec, mode, meta, mapId);
  const pct = s.failure ? (hp.length ? Math.min(...hp.map((x) => x.hp)) : (rec.lowest_hp_pct ?? 0)) : 0;
  const diff = rec.difficulty ? CLOUD_DIFF[rec.difficulty] : undefined;
  const diffLabel = diff ? t(diff[1]) : t('difficulty.unknown');
  const name = cloudName(rec, mode, mapId);
  const date = formatRunDate(startedAt);
  const detail: RunDetailModel = {
    type: mode,
    id: rec.id,
    title: name,
    dur: k.dur,
    startedAt,
    endedAt: null,
    filePath: null,
    diff: diffLabel,
    pull: meta?.pull_number ?? 1,
    result: detailResult(s),
    pct,
    hp,
    lvl: rec.key_level,
    inTime: k.inTime,
    par: k.par,
    affixes: [],
    bosses,
    deaths,
    interrupts,
    events: eventsOf(deaths, interrupts, bosses, roster),
    spans,
    roster,
    perspectives: views,
    permanent: false,
    fileSize: null,
    encounterId: rec.encounter_id,
    wclUrl: null,
    thumbnailUrl: rec.thumbnail_url,
    cloudRecordId: rec.id,
    advancedLogging: rec.advanced_combatlog_enabled,
    recorderTech: meta?.recorder_tech ?? null,
    // A cloud clip names the recording it was cut from where other uploads name themselves.
    sourceRecordingId: mode === 'clip' ? rec.client_recording_id : null,
    uploaderName: rec.uploader_name,
    clientRecordingId: mode === 'clip' ? null : rec.client_recording_id,
  };
  return {
    id: rec.id,
    mode,
    lvl: cloudLevel(rec, mode, diff),
    name,
    subtext: mode === 'mplus' ? `${date} · Key ${rec.key_level ?? '?'}` : `${date} · ${diffLabel}`,
    ...resultTexts(s, k, null, rec.duration_s),
    startedAt,
    pull: detail.pull,
    pct: s.failure ? pct : undefined,
    permanent: false,
    source: 'cloud',
    guildId: rec.guild_id,
    cloudGuildIds: rec.guild_id !== null ? [rec.guild_id] : [],
    perspectives: views,
    detail,
    searchName: name.toLowerCase(),
  };
}

// ---- the merge ----

function eventKeyOf(row: RecordingRow): string | null {
  const k = row.keystone;
  if (!k || k.map_id === null || k.map_id === undefined) return null;
  const level = k.keystone_level ?? (row.content_type === 'mythic_plus' ? row.difficulty : null);
  const parts = [
    k.map_id,
    row.encounter_id,
    Math.round(row.started_at / 30000) * 30,
    level,
    row.content_type === 'mythic_plus' ? null : row.difficulty,
  ];
  return parts.filter((p) => p !== null && p !== undefined).join(':');
}

export interface MergeInput {
  rows: RecordingRow[];
  identityName: string | null;
  signedIn: boolean;
  myUserId: number | null;
  cloud: CloudRecording[];
  metaOf: (id: CloudRecordId) => CloudMeta | null;
}

// All runs: the local runs in row order with the cloud's further points of view joined, then
// the cloud recordings that no local run represents.
export function mergeRuns(inp: MergeInput): RunRow[] {
  return inTextPass(() => mergeRunsInPass(inp));
}

function cloudView(o: CloudRecording, run: RunRow, character: string, isMe: boolean, leadInMs: number): Perspective {
  return {
    id: o.id,
    character,
    cls: classIn(run.detail.roster, character),
    src: '',
    isLocal: false,
    leadInMs,
    isMe,
    status: o.status,
  };
}

interface Linked {
  represented: Set<CloudRecordId>;
  linkedGroups: Set<string>;
}

// A local run linked to a cloud recording shows that recording and the points of view it lists.
function joinLinked(inp: MergeInput, local: RunRow[], byId: Map<CloudRecordId, CloudRecording>): Linked {
  const represented = new Set<CloudRecordId>();
  const linkedGroups = new Set<string>();
  local.forEach((run, i) => {
    const cid = inp.rows[i].cloud_record_id;
    if (!cid) return;
    const rec = byId.get(cid);
    run.guildId = rec ? rec.guild_id : null;
    if (run.guildId !== null) run.cloudGuildIds = [run.guildId];
    represented.add(cid);
    if (!rec) return;
    run.detail.thumbnailUrl = rec.thumbnail_url;
    const me = run.perspectives[0]?.character ?? inp.rows[i].recorder ?? '';
    run.perspectives.push(cloudView(rec, run, me, true, inp.rows[i].lead_in_ms ?? 0));
    for (const pid of rec.perspective_ids ?? []) {
      represented.add(pid);
      const o = byId.get(pid);
      if (o) run.perspectives.push(cloudView(o, run, o.uploader_name ?? '', false, 0));
    }
    if (rec.perspective_group_id) linkedGroups.add(rec.perspective_group_id);
  });
  return { represented, linkedGroups };
}

// The local run a cloud recording of another player shows the same fight of: by the event key,
// else (raids and keystones) by a start within 30 s and the same boss and difficulty or level.
function matchLocal(
  inp: MergeInput,
  local: RunRow[],
  keyMap: Map<string, number>,
  c: CloudRecording,
): number | undefined {
  const idx = c.event_key ? keyMap.get(c.event_key) : undefined;
  if (idx !== undefined) return idx;
  const cStart = toEpochMs(c.started_at);
  if (!cStart) return undefined;
  const cMode = cloudModeOf(c.content_type);
  const found = local.findIndex((run, i) => {
    if (inp.rows[i].cloud_record_id || run.mode !== cMode || Math.abs(run.startedAt - cStart) > 30_000) return false;
    if (cMode === 'raid') {
      const cd = c.difficulty ? (CLOUD_DIFF[c.difficulty]?.[0] ?? c.difficulty) : null;
      return c.encounter_id !== null && run.detail.encounterId === c.encounter_id && (!cd || cd === run.lvl);
    }
    if (cMode === 'mplus') return c.key_level !== null && run.detail.lvl === c.key_level;
    return false;
  });
  return found < 0 ? undefined : found;
}

function mergeRunsInPass(inp: MergeInput): RunRow[] {
  const local = inp.rows.map((r) => buildLocalRun(r, inp.identityName));
  if (!inp.signedIn || inp.cloud.length === 0) return local;
  const byId = new Map(inp.cloud.map((c) => [c.id, c]));
  const { represented, linkedGroups } = joinLinked(inp, local, byId);
  const linkedIds = new Set(represented);
  const candidates = inp.cloud.filter((c) => {
    if (represented.has(c.id)) return false;
    if ((c.perspective_ids ?? []).some((p) => linkedIds.has(p))) return false;
    if (c.perspective_group_id && linkedGroups.has(c.perspective_group_id)) return false;
    return true;
  });
  const keyMap = new Map<string, number>();
  inp.rows.forEach((r, i) => {
    if (r.cloud_record_id) return;
    const k = eventKeyOf(r);
    if (k) keyMap.set(k, i);
  });
  const unmatched: CloudRecording[] = [];
  for (const c of candidates) {
    const idx = matchLocal(inp, local, keyMap, c);
    if (idx === undefined) {
      unmatched.push(c);
      continue;
    }
    const run = local[idx];
    run.perspectives.push(cloudView(c, run, c.uploader_name ?? '', c.user_id === inp.myUserId, 0));
    if (c.guild_id !== null && !run.cloudGuildIds.includes(c.guild_id)) run.cloudGuildIds.push(c.guild_id);
  }
  // Recordings of one fight that list each other: the one whose id sorts first stands for them.
  const cloudRuns = unmatched
    .filter((c) => {
      const listers = unmatched.filter((o) => o !== c && (o.perspective_ids ?? []).includes(c.id));
      if (!listers.length) return true;
      const first = [c.id, ...listers.map((o) => o.id)].sort()[0];
      return first === c.id;
    })
    .map((c) => buildCloudRun(c, inp.cloud, inp.myUserId, inp.metaOf(c.id)));
  return [...local, ...cloudRuns];
}
