// The run model of the library: one run per fight, built from the local library rows and the
// cloud recordings, with the points of view of one fight joined. Everything here is a pure
// function of its inputs; the library store recomputes it whenever they change.
import type { CloudRecording, KeystoneInfo, RecordingRow } from '../api/types';
import { i18n } from '../i18n';
import { affixName, dungeonIdByName, dungeonName, encounterName, parTimeFor, spellName } from './gamedata';
import { difficultyLabel, formatAmount, formatMinSec, formatRunDate, levelBadge, toEpochMs } from './format';

// A text without arguments is looked up once per pass over the rows (see `mergeRuns`): the
// message lookup costs more than building the rest of a run, and thousands of runs ask for the
// same dozen texts. Outside a pass every call looks up afresh, so a changed locale shows at once.
let passTexts: Map<string, string> | null = null;

function cachedText(key: string, make: () => string): string {
  if (!passTexts) return make();
  let v = passTexts.get(key);
  if (v === undefined) {
    v = make();
    passTexts.set(key, v);
  }
  return v;
}

const t = (key: string, named?: Record<string, unknown>) =>
  named ? i18n.global.t(key, named) : cachedText(key, () => i18n.global.t(key, {}));
const difficultyText = (id: number | null | undefined) => cachedText(`difficulty:${id ?? ''}`, () => difficultyLabel(id));

// Runs `build` with the texts of one pass cached; a pass inside a pass shares the outer cache.
function inTextPass<T>(build: () => T): T {
  if (passTexts) return build();
  passTexts = new Map();
  try {
    return build();
  } finally {
    passTexts = null;
  }
}

export type RunMode = 'raid' | 'mplus' | 'arena' | 'bg' | 'manual' | 'clip';
export type Category = 'all' | 'raid' | 'mplus' | 'pvp' | 'manual' | 'clip' | 'saved';
export const CATEGORIES: Category[] = ['all', 'raid', 'mplus', 'pvp', 'manual', 'clip', 'saved'];
export type SortKey = 'recent' | 'oldest' | 'name' | 'keyDesc' | 'keyAsc' | 'time' | 'best';
export const SORT_KEYS: SortKey[] = ['recent', 'oldest', 'name', 'keyDesc', 'keyAsc', 'time', 'best'];

export interface RosterMember {
  guid?: string;
  name: string;
  realm?: string | null;
  class?: string;
  spec?: string;
  role?: string;
  faction?: number;
  spec_id?: number;
  item_level?: number;
  damage?: number;
  healing?: number;
  absorb?: number;
  overheal?: number;
  overkill?: number;
  talents?: [number, number, number][];
}

export interface TimelineSpan {
  kind: string;
  id: number;
  name: string;
  start: number;
  end: number;
  ok: boolean;
}

interface RecapEntry {
  spell_id?: number;
  spell?: string;
  source?: string;
  amount?: number;
  kind?: string;
  overkill?: boolean;
  periodic?: boolean;
  hp_pct?: number;
  hp?: number;
  max_hp?: number;
  secs_before?: number;
}

interface DefensiveState {
  spell_id: number;
  name?: string;
  kind?: string;
  status?: string;
  secs_ago?: number | null;
  caster?: string | null;
  requires_warlock?: boolean;
  duration_secs?: number;
}

interface DeathRecord {
  name: string;
  time: number;
  cause_id?: number;
  cause?: string;
  recap?: RecapEntry[];
  defensives?: DefensiveState[];
}

interface InterruptRecord {
  time: number;
  source: string;
  spell_id?: number;
  spell?: string;
}

interface BossKill {
  encounter_id: number;
  name: string;
  time: number;
}

export interface Perspective {
  id: string;
  character: string;
  cls: string;
  src: string;
  isLocal: boolean;
  leadInMs: number;
  isMe: boolean;
  status?: string;
}

export interface RecapLine {
  time: string;
  secsBefore: number;
  source: string;
  spell: string;
  damage: string;
  amount: number;
  isKB: boolean;
  periodic: boolean;
  kind: string;
  hp: number;
  hpCur: number;
  hpMax: number;
}

export interface DefensiveView {
  spell_id: number;
  name: string;
  kind: string;
  status: string;
  secs_ago: number | null;
  caster: string | null;
  requires_warlock: boolean;
  duration_secs: number;
}

export interface DeathView {
  time: number;
  player: string;
  playerClass: string;
  cause: string;
  damage: string;
  recap: RecapLine[] | null;
  defensives: DefensiveView[];
}

export interface InterruptView {
  time: number;
  source: string;
  spell: string;
}

export interface RunEvent {
  time: number;
  type: 'death' | 'int' | 'boss';
  label: string;
  sub?: string;
  role?: string;
}

export interface BossKillView {
  name: string;
  time: number;
  start: number | null;
  fight: number | null;
  approach: number;
}

export interface RunDetailModel {
  type: RunMode;
  id: string;
  title: string;
  dur: number;
  startedAt: number;
  endedAt: number | null;
  filePath: string | null;
  diff: string;
  pull: number;
  result: 'kill' | 'wipe' | 'aborted' | 'in_progress' | null;
  pct: number;
  hp: { time: number; hp: number }[];
  lvl: number | null;
  inTime: boolean | null;
  par: number;
  affixes: string[];
  bosses: BossKillView[];
  deaths: DeathView[];
  interrupts: InterruptView[];
  events: RunEvent[];
  spans: TimelineSpan[];
  roster: RosterMember[];
  perspectives: Perspective[];
  permanent: boolean;
  fileSize: number | null;
  encounterId: number | null;
  wclUrl: string | null;
  thumbnailUrl: string | null;
  cloudRecordId: string | null;
  advancedLogging: boolean | null;
  recorderTech: unknown;
  sourceRecordingId: string | null;
  uploaderName?: string | null;
  clientRecordingId?: string | null;
  pvpBracket?: string;
  pvpRating?: number | null;
  pvpResult?: 'win' | 'loss' | 'unknown';
  pvpTeamSplit?: boolean;
  pvpWinnerTeam?: number | null;
  pvpMyTeam?: number | null;
}

export interface RunRow {
  id: string;
  mode: RunMode;
  lvl: string;
  name: string;
  subtext: string;
  result: string;
  resultClass: '' | 'killc' | 'wipec' | 'abrt' | 'up';
  resultSub: string;
  startedAt: number;
  pull: number;
  pct?: number;
  permanent: boolean;
  source: 'local' | 'cloud';
  guildId: number | null;
  cloudGuildIds: number[];
  perspectives: Perspective[];
  detail: RunDetailModel;
  // Lower-cased name, computed once for the search of the run list.
  searchName: string;
}

const asList = <T>(v: unknown): T[] => (Array.isArray(v) ? (v as T[]) : []);

export function modeOf(contentType: string | null | undefined): RunMode {
  switch (contentType) {
    case 'mythic_plus':
      return 'mplus';
    case 'arena':
      return 'arena';
    case 'battleground':
      return 'bg';
    case 'manual':
      return 'manual';
    case 'clip':
      return 'clip';
    default:
      return 'raid';
  }
}

function recapLines(recap: RecapEntry[]): RecapLine[] {
  return recap.map((e) => {
    const heal = e.kind === 'heal';
    const amount = Math.abs(Number(e.amount) || 0);
    const secs = Number(e.secs_before) || 0;
    return {
      time: secs > 0 ? `-${secs}s` : '0s',
      secsBefore: secs,
      source: e.source ?? '',
      spell: spellName(e.spell_id, e.spell || (heal ? t('recap.healing') : t('recap.damage'))),
      damage: (heal ? '+' : '−') + formatAmount(amount),
      amount,
      isKB: !!e.overkill,
      periodic: !!e.periodic,
      kind: e.kind ?? 'dmg',
      hp: Number(e.hp_pct) || 0,
      hpCur: Number(e.hp) || 0,
      hpMax: Number(e.max_hp) || 0,
    };
  });
}

export function deathViews(deaths: DeathRecord[], roster: RosterMember[]): DeathView[] {
  if (!deaths.length) return [];
  const classOf = new Map(roster.map((m) => [m.name, m.class ?? '']));
  return deaths.map((d) => {
    const recap = recapLines(asList<RecapEntry>(d.recap));
    const kb = recap.find((r) => r.isKB);
    return {
      time: Number(d.time) || 0,
      player: d.name,
      playerClass: classOf.get(d.name) ?? '',
      cause: spellName(d.cause_id || null, d.cause || ''),
      damage: kb ? '−' + formatAmount(kb.amount) : '—',
      recap: recap.length ? recap : null,
      defensives: asList<DefensiveState>(d.defensives).map((x) => ({
        spell_id: x.spell_id,
        name: spellName(x.spell_id, x.name || ''),
        kind: x.kind ?? 'own',
        status: x.status ?? 'available',
        secs_ago: x.secs_ago ?? null,
        caster: x.caster ?? null,
        requires_warlock: !!x.requires_warlock,
        duration_secs: Number(x.duration_secs) || 0,
      })),
    };
  });
}

export function bossKillViews(bosses: BossKill[], spans: TimelineSpan[]): BossKillView[] {
  let prev = 0;
  return bosses.map((b) => {
    let best: TimelineSpan | null = null;
    for (const s of spans) {
      if (s.kind !== 'boss' || s.id !== b.encounter_id) continue;
      if (!best || Math.abs(s.end - b.time) < Math.abs(best.end - b.time)) best = s;
    }
    const start = best ? best.start : null;
    const view = {
      name: encounterName(b.encounter_id, b.name),
      time: b.time,
      start,
      fight: start === null ? null : b.time - start,
      approach: (start ?? b.time) - prev,
    };
    prev = b.time;
    return view;
  });
}

function eventsOf(deaths: DeathView[], interrupts: InterruptView[], bosses: BossKillView[], roster: RosterMember[]): RunEvent[] {
  if (!deaths.length && !interrupts.length && !bosses.length) return [];
  const roleOf = new Map(roster.map((m) => [m.name, m.role ?? '']));
  const ev: RunEvent[] = [
    ...deaths.map((d) => ({ time: d.time, type: 'death' as const, label: d.player, sub: d.cause, role: roleOf.get(d.player) ?? '' })),
    ...interrupts.map((i) => ({ time: i.time, type: 'int' as const, label: `${i.source}: ${i.spell}` })),
    ...bosses.map((b) => ({ time: b.time, type: 'boss' as const, label: b.name })),
  ];
  return ev.map((e, i) => [e, i] as const).sort((a, b) => a[0].time - b[0].time || a[1] - b[1]).map(([e]) => e);
}

export function keystoneUpgrades(inTime: boolean, dur: number, par: number): number {
  if (!inTime || par <= 0) return 0;
  const r = dur / par;
  return r <= 0.6 ? 3 : r <= 0.8 ? 2 : 1;
}

interface PvpInfo {
  bracket?: string | null;
  rating?: number | null;
  winner?: number | null;
  result?: string | null;
}

function bracketLabel(b: string | null | undefined): string {
  if (!b) return '';
  if (b === 'Solo Shuffle') return t('pvp.soloShuffle');
  if (b === 'Battleground') return t('pvp.battleground');
  return b;
}

// A run from one local library row (without the cloud's points of view).
export function buildLocalRun(row: RecordingRow, identityName: string | null): RunRow {
  const mode = modeOf(row.content_type);
  const aborted = !!row.aborted;
  const success = row.success === true;
  const failure = row.success === false;
  const inProgress = !aborted && row.success === null && row.ended_at === null;
  const isPvp = mode === 'arena' || mode === 'bg';
  const keystone = row.keystone as KeystoneInfo | null;
  const roster = asList<RosterMember>(row.roster);
  const pvp = (row.pvp ?? null) as PvpInfo | null;
  const bracket = bracketLabel(pvp?.bracket);
  const teamSplit = mode === 'arena' && !!pvp?.bracket && pvp.bracket !== 'Solo Shuffle';
  let myTeam: number | null = null;
  if (teamSplit) {
    const me = roster.find((m) => (row.recorder_guid ? m.guid === row.recorder_guid : m.name === row.recorder));
    myTeam = me?.faction ?? null;
  }

  const spans = asList<TimelineSpan>(row.spans);
  // The fight's deaths (with their recaps), interrupts, boss kills and the events made of them
  // are built when a view first reads them, once: only the selected or hovered run needs them,
  // and with real recaps they are most of the cost of building a run.
  let fight: { deaths: DeathView[]; interrupts: InterruptView[]; bosses: BossKillView[]; events: RunEvent[] } | null = null;
  const fightViews = () => {
    if (!fight) {
      const deaths = deathViews(asList<DeathRecord>(row.deaths), roster);
      const interrupts = asList<InterruptRecord>(row.interrupts).map((i) => ({
        time: Number(i.time) || 0,
        source: i.source,
        spell: spellName(i.spell_id, i.spell || ''),
      }));
      const bosses = bossKillViews(asList<BossKill>(row.bosses), spans);
      fight = { deaths, interrupts, bosses, events: eventsOf(deaths, interrupts, bosses, roster) };
    }
    return fight;
  };

  const character = row.recorder || identityName || t('perspective.me');
  const cls = roster.find((m) => m.name === character)?.class ?? '';
  const perspectives: Perspective[] = [];
  if (row.file_path) {
    perspectives.push({ id: row.id, character, cls, src: row.file_path, isLocal: true, leadInMs: row.lead_in_ms ?? 0, isMe: true });
  }

  const dur = mode === 'mplus' && keystone?.duration_ms ? Math.round(keystone.duration_ms / 1000) : (row.duration_secs ?? 0);
  const par = mode === 'mplus' ? parTimeFor(keystone?.map_id) : 0;
  let inTime: boolean | null = null;
  if (mode === 'mplus') {
    inTime = success && (keystone?.run_rio !== null && keystone?.run_rio !== undefined ? keystone.run_rio > 0 : par > 0 && dur <= par);
  }
  const upgrades = keystoneUpgrades(!!inTime, dur, par);

  let result: string;
  let resultClass: RunRow['resultClass'];
  let resultSub: string;
  if (aborted) [result, resultClass, resultSub] = [t('result.aborted'), 'abrt', '—'];
  else if (inProgress) [result, resultClass, resultSub] = [t('result.inProgress'), 'up', '...'];
  else if (mode === 'mplus') {
    result = inTime ? t('result.inTime') : t('result.depleted');
    resultClass = inTime ? 'killc' : 'wipec';
    resultSub = upgrades > 0 ? `+${upgrades} · ${formatMinSec(dur)}` : formatMinSec(dur);
  } else if (isPvp) {
    result = pvp?.result === 'win' ? t('result.win') : pvp?.result === 'loss' ? t('result.loss') : '—';
    resultClass = success ? 'killc' : failure ? 'wipec' : '';
    const parts = [bracket, pvp?.rating ? String(pvp.rating) : ''].filter(Boolean);
    resultSub = parts.length ? parts.join(' · ') : formatMinSec(row.duration_secs);
  } else {
    result = success ? t('result.kill') : failure ? t('result.wipe') : '—';
    resultClass = success ? 'killc' : failure ? 'wipec' : '';
    resultSub = formatMinSec(row.duration_secs);
  }

  // The date label is made only when a view reads it: formatting dates is the costly part of
  // building thousands of runs.
  const subtextOf = () => {
    const date = formatRunDate(row.started_at);
    return mode === 'clip'
      ? `${date} · Clip`
      : isPvp
        ? `${date} · ${bracket || t('pvp.pvp')}`
        : mode === 'mplus'
          ? `${date} · Key ${row.difficulty ?? '?'}`
          : `${date} · ${difficultyText(row.difficulty)}`;
  };
  const name =
    mode === 'mplus'
      ? dungeonName(keystone?.map_id ?? dungeonIdByName(row.title) ?? 0, row.title)
      : mode === 'raid'
        ? encounterName(row.encounter_id ?? 0, row.title)
        : row.title;
  const pct = failure ? (row.lowest_hp_pct ?? 0) : undefined;

  const detail: RunDetailModel = {
    type: mode,
    id: row.id,
    title: name,
    dur,
    startedAt: row.started_at,
    endedAt: row.ended_at,
    filePath: row.file_path,
    diff: mode === 'mplus' ? '' : difficultyText(row.difficulty),
    pull: row.pull_number ?? 1,
    result: isPvp || mode === 'mplus' ? null : aborted ? 'aborted' : inProgress ? 'in_progress' : success ? 'kill' : failure ? 'wipe' : null,
    pct: failure && !isPvp ? (row.lowest_hp_pct ?? 0) : 0,
    hp: [],
    lvl: mode === 'mplus' ? row.difficulty : null,
    inTime,
    par,
    affixes: keystone?.affixes?.length ? keystone.affixes.map((a) => affixName(a)) : [],
    get bosses() {
      return fightViews().bosses;
    },
    set bosses(v) {
      fightViews().bosses = v;
    },
    get deaths() {
      return fightViews().deaths;
    },
    set deaths(v) {
      fightViews().deaths = v;
    },
    get interrupts() {
      return fightViews().interrupts;
    },
    set interrupts(v) {
      fightViews().interrupts = v;
    },
    get events() {
      return fightViews().events;
    },
    set events(v) {
      fightViews().events = v;
    },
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
  if (isPvp) {
    detail.pvpBracket = bracket;
    detail.pvpRating = pvp?.rating ?? null;
    detail.pvpResult = pvp?.result === 'win' ? 'win' : pvp?.result === 'loss' ? 'loss' : 'unknown';
    detail.pvpTeamSplit = teamSplit;
    detail.pvpWinnerTeam = pvp?.winner ?? null;
    detail.pvpMyTeam = myTeam;
  }
  return {
    id: row.id,
    mode,
    lvl: levelBadge(row.difficulty, row.content_type),
    name,
    get subtext() {
      return subtextOf();
    },
    result,
    resultClass,
    resultSub,
    startedAt: row.started_at,
    pull: row.pull_number ?? 1,
    pct,
    permanent: !!row.permanent,
    source: 'local',
    guildId: null,
    cloudGuildIds: [],
    perspectives,
    detail,
    searchName: name.toLowerCase(),
  };
}

interface CloudMeta {
  roster?: RosterMember[];
  deaths?: DeathRecord[];
  interrupts?: InterruptRecord[];
  boss_hp?: { t: number; hp: number }[];
  spans?: TimelineSpan[];
  bosses?: BossKill[];
  keystone?: KeystoneInfo;
  pull_number?: number;
  recorder_tech?: unknown;
}

const CLOUD_DIFF: Record<string, [string, string]> = {
  lfr: ['LFR', 'difficulty.lfr'],
  normal: ['N', 'difficulty.normal'],
  heroic: ['H', 'difficulty.heroic'],
  mythic: ['M', 'difficulty.mythic'],
};

// A run of a cloud recording that no local run holds.
export function buildCloudRun(rec: CloudRecording, all: CloudRecording[], myUserId: number | null, meta: CloudMeta | null): RunRow {
  const ct = rec.content_type === 'bg' ? 'battleground' : rec.content_type === 'mplus' ? 'mythic_plus' : rec.content_type;
  const mode = modeOf(ct);
  const startedAt = toEpochMs(rec.started_at);
  const roster = asList<RosterMember>(meta?.roster ?? rec.roster);
  const views: Perspective[] = [
    { id: rec.id, character: rec.uploader_name ?? '', cls: roster.find((m) => m.name === rec.uploader_name)?.class ?? '', src: '', isLocal: false, leadInMs: 0, isMe: rec.user_id === myUserId, status: rec.status },
  ];
  for (const pid of rec.perspective_ids ?? []) {
    const o = all.find((x) => x.id === pid);
    if (o) views.push({ id: o.id, character: o.uploader_name ?? '', cls: roster.find((m) => m.name === o.uploader_name)?.class ?? '', src: '', isLocal: false, leadInMs: 0, isMe: o.user_id === myUserId, status: o.status });
  }
  const spans = asList<TimelineSpan>(meta?.spans ?? rec.spans);
  const deaths = deathViews(asList<DeathRecord>(meta?.deaths), roster);
  const interrupts = asList<InterruptRecord>(meta?.interrupts).map((i) => ({ time: i.time, source: i.source, spell: spellName(i.spell_id, i.spell || '') }));
  const bosses = bossKillViews(asList<BossKill>(meta?.bosses), spans);
  const hp = asList<{ t: number; hp: number }>(meta?.boss_hp).map((s) => ({ time: s.t, hp: s.hp }));
  const keystoneDur = meta?.keystone?.duration_ms;
  const dur = mode === 'mplus' && keystoneDur ? Math.round(keystoneDur / 1000) : (rec.duration_s ?? 0);
  const mapId = meta?.keystone?.map_id ?? rec.map_id ?? 0;
  const par = mode === 'mplus' ? parTimeFor(mapId) : 0;
  const inTime = mode === 'mplus' ? rec.result === 'in_time' : null;
  const success = rec.result === 'kill';
  const failure = rec.result === 'wipe';
  const pct = failure ? (hp.length ? Math.min(...hp.map((s) => s.hp)) : (rec.lowest_hp_pct ?? 0)) : 0;
  const diff = rec.difficulty ? CLOUD_DIFF[rec.difficulty] : undefined;
  const lvl = mode === 'clip' ? 'CLIP' : mode === 'manual' ? 'MAN' : mode === 'mplus' ? `+${rec.key_level ?? '?'}` : diff ? diff[0] : (rec.difficulty ?? '?');
  const diffLabel = diff ? t(diff[1]) : t('difficulty.unknown');
  const name = mode === 'mplus' ? dungeonName(mapId || dungeonIdByName(rec.title) || 0, rec.title) : mode === 'raid' ? encounterName(rec.encounter_id ?? 0, rec.title) : rec.title;
  const upgrades = rec.result === 'in_time' && par > 0 && dur <= par ? keystoneUpgrades(true, dur, par) : 0;
  const date = formatRunDate(startedAt);
  const detail: RunDetailModel = {
    type: mode, id: rec.id, title: name, dur, startedAt, endedAt: null, filePath: null, diff: diffLabel,
    pull: meta?.pull_number ?? 1,
    result: mode === 'mplus' ? null : success ? 'kill' : failure ? 'wipe' : null,
    pct, hp, lvl: rec.key_level, inTime, par, affixes: [], bosses, deaths, interrupts,
    events: eventsOf(deaths, interrupts, bosses, roster), spans, roster, perspectives: views,
    permanent: false, fileSize: null, encounterId: rec.encounter_id, wclUrl: null, thumbnailUrl: rec.thumbnail_url,
    cloudRecordId: rec.id, advancedLogging: rec.advanced_combatlog_enabled, recorderTech: meta?.recorder_tech ?? null,
    sourceRecordingId: mode === 'clip' ? rec.client_recording_id : null, uploaderName: rec.uploader_name,
    clientRecordingId: mode === 'clip' ? null : rec.client_recording_id,
  };
  return {
    id: rec.id, mode, lvl, name,
    subtext: mode === 'mplus' ? `${date} · Key ${rec.key_level ?? '?'}` : `${date} · ${diffLabel}`,
    result: mode === 'mplus' ? (inTime ? t('result.inTime') : rec.result === 'depleted' ? t('result.depleted') : '—') : success ? t('result.kill') : failure ? t('result.wipe') : '—',
    resultClass: mode === 'mplus' ? (inTime ? 'killc' : rec.result === 'depleted' ? 'wipec' : '') : success ? 'killc' : failure ? 'wipec' : '',
    resultSub: mode === 'mplus' && upgrades > 0 ? `+${upgrades} · ${formatMinSec(dur)}` : formatMinSec(mode === 'mplus' ? dur : rec.duration_s),
    startedAt, pull: detail.pull, pct: failure ? pct : undefined, permanent: false, source: 'cloud',
    guildId: rec.guild_id, cloudGuildIds: rec.guild_id !== null ? [rec.guild_id] : [], perspectives: views, detail,
    searchName: name.toLowerCase(),
  };
}

function eventKeyOf(row: RecordingRow): string | null {
  const k = row.keystone as KeystoneInfo | null;
  if (!k || k.map_id === null || k.map_id === undefined) return null;
  const level = k.keystone_level ?? (row.content_type === 'mythic_plus' ? row.difficulty : null);
  const parts = [k.map_id, row.encounter_id, Math.round(row.started_at / 30000) * 30, level, row.content_type === 'mythic_plus' ? null : row.difficulty];
  return parts.filter((p) => p !== null && p !== undefined).join(':');
}

export interface MergeInput {
  rows: RecordingRow[];
  identityName: string | null;
  signedIn: boolean;
  myUserId: number | null;
  cloud: CloudRecording[];
  metaOf: (id: string) => CloudMeta | null;
}

// All runs: the local runs in row order with the cloud's further points of view joined, then
// the cloud recordings that no local run represents.
export function mergeRuns(inp: MergeInput): RunRow[] {
  return inTextPass(() => mergeRunsInPass(inp));
}

function mergeRunsInPass(inp: MergeInput): RunRow[] {
  const local = inp.rows.map((r) => buildLocalRun(r, inp.identityName));
  if (!inp.signedIn || inp.cloud.length === 0) return local;
  const byId = new Map(inp.cloud.map((c) => [c.id, c]));
  const represented = new Set<string>();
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
    const roster = run.detail.roster;
    const add = (o: CloudRecording, isMe: boolean, leadInMs: number, character: string) => {
      const v = { id: o.id, character, cls: roster.find((m) => m.name === character)?.class ?? '', src: '', isLocal: false, leadInMs, isMe, status: o.status };
      run.perspectives.push(v);
    };
    const me = run.perspectives[0]?.character ?? inp.rows[i].recorder ?? '';
    add(rec, true, inp.rows[i].lead_in_ms ?? 0, me);
    for (const pid of rec.perspective_ids ?? []) {
      represented.add(pid);
      const o = byId.get(pid);
      if (o) add(o, false, 0, o.uploader_name ?? '');
    }
    if (rec.perspective_group_id) linkedGroups.add(rec.perspective_group_id);
  });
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
    let idx = c.event_key ? keyMap.get(c.event_key) : undefined;
    const cStart = toEpochMs(c.started_at);
    if (idx === undefined && cStart) {
      const cMode = modeOf(c.content_type === 'bg' ? 'battleground' : c.content_type === 'mplus' ? 'mythic_plus' : c.content_type);
      idx = local.findIndex((run, i) => {
        if (inp.rows[i].cloud_record_id || run.mode !== cMode || Math.abs(run.startedAt - cStart) > 30_000) return false;
        if (cMode === 'raid') {
          const cd = c.difficulty ? CLOUD_DIFF[c.difficulty]?.[0] ?? c.difficulty : null;
          return c.encounter_id !== null && run.detail.encounterId === c.encounter_id && (!cd || cd === run.lvl);
        }
        if (cMode === 'mplus') return c.key_level !== null && run.detail.lvl === c.key_level;
        return false;
      });
      if (idx < 0) idx = undefined;
    }
    if (idx === undefined) {
      unmatched.push(c);
      continue;
    }
    const run = local[idx];
    const ch = c.uploader_name ?? '';
    run.perspectives.push({ id: c.id, character: ch, cls: run.detail.roster.find((m) => m.name === ch)?.class ?? '', src: '', isLocal: false, leadInMs: 0, isMe: c.user_id === inp.myUserId, status: c.status });
    if (c.guild_id !== null && !run.cloudGuildIds.includes(c.guild_id)) run.cloudGuildIds.push(c.guild_id);
  }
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

// ---- categories, facets and sorting ----

export interface CategoryFacets {
  diffs: string[];
  results: string[];
  boss: string;
  dungeon: string;
  minKey: number;
}

export const defaultFacets = (): CategoryFacets => ({ diffs: [], results: [], boss: '', dungeon: '', minKey: 0 });

export function inCategory(run: RunRow, cat: Category): boolean {
  if (cat === 'all') return true;
  if (cat === 'saved') return run.permanent;
  if (cat === 'pvp') return run.mode === 'arena' || run.mode === 'bg';
  return run.mode === cat;
}

export const dungeonOf = (name: string) => name.split(',')[0].trim();

function facetResult(run: RunRow): string {
  if (run.mode === 'raid') return run.detail.result === 'kill' ? 'kill' : run.detail.result === 'wipe' ? 'wipe' : '';
  if (run.mode === 'mplus') return run.detail.inTime ? 'inTime' : 'depleted';
  return '';
}

export function applyFacets(runs: RunRow[], f: CategoryFacets): RunRow[] {
  // The facets are read once: the store keeps them reactive, and a read per run is tracked.
  const diffs = new Set(f.diffs);
  const results = new Set(f.results);
  const { boss, dungeon, minKey } = f;
  if (!diffs.size && !results.size && !boss && !dungeon && !minKey) return runs.slice();
  return runs.filter((r) => {
    if (diffs.size && !diffs.has(r.lvl)) return false;
    if (boss && r.name !== boss) return false;
    if (dungeon && dungeonOf(r.name) !== dungeon) return false;
    if (minKey && (r.mode === 'mplus' ? (r.detail.lvl ?? 0) : 0) < minKey) return false;
    if (results.size && !results.has(facetResult(r))) return false;
    return true;
  });
}

const collator = () => new Intl.Collator(i18n.global.locale.value as string);

export function sortRuns(runs: RunRow[], sort: SortKey): RunRow[] {
  const out = runs.slice();
  const key = (r: RunRow) => (r.mode === 'mplus' ? (r.detail.lvl ?? 0) : 0);
  const score = (r: RunRow) => (r.detail.result === 'kill' ? -1 : r.pct ?? null);
  switch (sort) {
    case 'oldest':
      return out.sort((a, b) => a.startedAt - b.startedAt);
    case 'name': {
      const c = collator();
      return out.sort((a, b) => c.compare(a.name, b.name));
    }
    case 'keyDesc':
      return out.sort((a, b) => key(b) - key(a));
    case 'keyAsc':
      return out.sort((a, b) => key(a) - key(b));
    case 'time':
      return out.sort((a, b) => {
        const x = a.detail.dur || Infinity;
        const y = b.detail.dur || Infinity;
        return x === y ? 0 : x < y ? -1 : 1;
      });
    case 'best':
      return out.sort((a, b) => {
        const x = score(a);
        const y = score(b);
        if (x === null && y === null) return 0;
        if (x === null) return 1;
        if (y === null) return -1;
        return x - y;
      });
    default:
      return out.sort((a, b) => b.startedAt - a.startedAt);
  }
}

// ---- reading the stored view state ----

export function readFacetsByCategory(raw: unknown): Record<string, { facets: CategoryFacets; sort: SortKey }> {
  const out: Record<string, { facets: CategoryFacets; sort: SortKey }> = {};
  if (!raw || typeof raw !== 'object' || Array.isArray(raw)) return out;
  for (const [cat, v] of Object.entries(raw as Record<string, unknown>)) {
    if (!v || typeof v !== 'object' || Array.isArray(v)) continue;
    const e = v as { facets?: Record<string, unknown>; sort?: unknown };
    const f = (e.facets && typeof e.facets === 'object' ? e.facets : {}) as Record<string, unknown>;
    const texts = (x: unknown) => (Array.isArray(x) ? x.filter((y): y is string => typeof y === 'string') : []);
    out[cat] = {
      facets: {
        diffs: texts(f.diffs),
        results: texts(f.results),
        boss: typeof f.boss === 'string' ? f.boss : '',
        dungeon: typeof f.dungeon === 'string' ? f.dungeon : '',
        minKey: typeof f.minKey === 'number' && Number.isFinite(f.minKey) ? f.minKey : 0,
      },
      sort: SORT_KEYS.includes(e.sort as SortKey) ? (e.sort as SortKey) : 'recent',
    };
  }
  return out;
}
