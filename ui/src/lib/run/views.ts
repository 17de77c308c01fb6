// What the run list and the run detail show of a run: the row, the detail and the views of its
// deaths, recaps, defensives, interrupts, boss kills and markers, each made from the records.
import { spellName, encounterName } from '../gamedata';
import { formatAmount } from '../format';
import { t } from './texts';
import type {
  AmountKind,
  BossKill,
  CloudRecordId,
  ContentType,
  DeathRecord,
  DefensiveKind,
  DefensiveState,
  DefensiveStatus,
  RecapEntry,
  RecordingId,
  RecordingTech,
  RosterMember,
  RunId,
  TimelineSpan,
} from './records';
import { asList } from './records';

export type RunMode = 'raid' | 'mplus' | 'arena' | 'bg' | 'manual' | 'clip';

interface PerspectiveCommon {
  character: string;
  cls: string;
  src: string;
  leadInMs: number;
  isMe: boolean;
  status?: string;
}
// One point of view of a run: a local video (by its library row) or a cloud recording.
export type Perspective = PerspectiveCommon &
  ({ isLocal: true; id: RecordingId } | { isLocal: false; id: CloudRecordId });

export interface RecapLine {
  time: string;
  secsBefore: number;
  source: string;
  spell: string;
  damage: string;
  amount: number;
  isKB: boolean;
  periodic: boolean;
  kind: AmountKind;
  hp: number;
  hpCur: number;
  hpMax: number;
}

export interface DefensiveView {
  spell_id: number;
  name: string;
  kind: DefensiveKind;
  status: DefensiveStatus;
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

// Who won a PvP match, from the player's side.
export type PvpResult = 'win' | 'loss' | 'unknown';

export interface RunDetailModel {
  type: RunMode;
  id: RunId;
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
  cloudRecordId: CloudRecordId | null;
  advancedLogging: boolean | null;
  recorderTech: RecordingTech | null;
  sourceRecordingId: RecordingId | null;
  uploaderName?: string | null;
  clientRecordingId?: RecordingId | null;
  pvpBracket?: string;
  pvpRating?: number | null;
  pvpResult?: PvpResult;
  pvpTeamSplit?: boolean;
  pvpWinnerTeam?: number | null;
  pvpMyTeam?: number | null;
}

interface RunRowCommon {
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
  guildId: number | null;
  cloudGuildIds: number[];
  perspectives: Perspective[];
  detail: RunDetailModel;
  // Lower-cased name, computed once for the search of the run list.
  searchName: string;
}

// A local run is known by its library row, a cloud-only run by its cloud record.
export type RunRow = RunRowCommon & ({ source: 'local'; id: RecordingId } | { source: 'cloud'; id: CloudRecordId });

export type LocalRun = Extract<RunRow, { source: 'local' }>;

// An aborted recording of any kind (a raid pull, a key, a match): it is not uploaded.
export const isAborted = (run: RunRow) => run.resultClass === 'abrt' || run.detail.result === 'aborted';

// Why a run cannot be uploaded, or null when it can. Only a local recording whose video is here,
// not yet in the cloud and not aborted goes up: a library row without its video has nothing to
// send, and the upload would only fail. The run detail's button, the run menu and the upload of
// ticked runs all ask this one rule.
export type UploadBlock = 'notLocal' | 'noVideo' | 'uploaded' | 'aborted';
export function uploadBlock(run: RunRow): UploadBlock | null {
  if (run.source !== 'local') return 'notLocal';
  if (!run.detail.filePath) return 'noVideo';
  if (run.detail.cloudRecordId) return 'uploaded';
  if (isAborted(run)) return 'aborted';
  return null;
}

// The library row of a run, for the commands that act on local recordings.
export const localIdOf = (run: RunRow): RecordingId | null => (run.source === 'local' ? run.id : null);
// The cloud record of a run: its own for a cloud run, its link for a local one.
export const cloudIdOf = (run: RunRow): CloudRecordId | null =>
  run.source === 'cloud' ? run.id : run.detail.cloudRecordId;

export function modeOf(contentType: ContentType): RunMode {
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

// The kinds of a cloud recording in the words the service keeps them in: the uploads of this
// version write the short ones, older uploads (and the service itself) the others. A word not
// listed here is no kind the page knows; it is kept as the service wrote it.
export type CloudKind = 'raid' | 'mplus' | 'arena' | 'battleground' | 'clip';
const CLOUD_KINDS = new Map<string, CloudKind>([
  ['raid', 'raid'],
  ['mplus', 'mplus'],
  ['mythic_plus', 'mplus'],
  ['mythicplus', 'mplus'],
  ['m+', 'mplus'],
  ['arena', 'arena'],
  ['battleground', 'battleground'],
  ['bg', 'battleground'],
  ['pvp', 'battleground'],
  ['clip', 'clip'],
]);
export const cloudKindOf = (contentType: string): CloudKind | null => CLOUD_KINDS.get(contentType) ?? null;

// A cloud run's mode: its kind, a manual recording as one, anything else as a raid pull (as a
// library row of an unknown type is).
export function cloudModeOf(contentType: string): RunMode {
  switch (cloudKindOf(contentType)) {
    case 'mplus':
      return 'mplus';
    case 'arena':
      return 'arena';
    case 'battleground':
      return 'bg';
    case 'clip':
      return 'clip';
    default:
      return contentType === 'manual' ? 'manual' : 'raid';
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

function defensiveView(x: DefensiveState): DefensiveView {
  return {
    spell_id: x.spell_id,
    name: spellName(x.spell_id, x.name || ''),
    kind: x.kind ?? 'own',
    status: x.status ?? 'available',
    secs_ago: x.secs_ago ?? null,
    caster: x.caster ?? null,
    requires_warlock: !!x.requires_warlock,
    duration_secs: Number(x.duration_secs) || 0,
  };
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
      defensives: asList<DefensiveState>(d.defensives).map(defensiveView),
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

export function interruptViews(
  interrupts: { time: number; source: string; spell_id?: number; spell?: string }[],
): InterruptView[] {
  return interrupts.map((i) => ({
    time: Number(i.time) || 0,
    source: i.source,
    spell: spellName(i.spell_id, i.spell || ''),
  }));
}

// The markers of the timeline: deaths, then interrupts, then boss kills, stably sorted by time.
export function eventsOf(
  deaths: DeathView[],
  interrupts: InterruptView[],
  bosses: BossKillView[],
  roster: RosterMember[],
): RunEvent[] {
  if (!deaths.length && !interrupts.length && !bosses.length) return [];
  const roleOf = new Map(roster.map((m) => [m.name, m.role ?? '']));
  const ev: RunEvent[] = [
    ...deaths.map((d) => ({
      time: d.time,
      type: 'death' as const,
      label: d.player,
      sub: d.cause,
      role: roleOf.get(d.player) ?? '',
    })),
    ...interrupts.map((i) => ({ time: i.time, type: 'int' as const, label: `${i.source}: ${i.spell}` })),
    ...bosses.map((b) => ({ time: b.time, type: 'boss' as const, label: b.name })),
  ];
  return ev
    .map((e, i) => [e, i] as const)
    .sort((a, b) => a[0].time - b[0].time || a[1] - b[1])
    .map(([e]) => e);
}

export function keystoneUpgrades(inTime: boolean, dur: number, par: number): number {
  if (!inTime || par <= 0) return 0;
  const r = dur / par;
  return r <= 0.6 ? 3 : r <= 0.8 ? 2 : 1;
}

export function bracketLabel(b: string | null | undefined): string {
  if (!b) return '';
  if (b === 'Solo Shuffle') return t('pvp.soloShuffle');
  if (b === 'Battleground') return t('pvp.battleground');
  return b;
}

// The outcome of a PvP match. The row stores the winning team and the player's team comes from
// the roster; when both are known they decide. Otherwise the row's own verdict stands (the native
// side settles `success` from the same comparison, with the analysis's view of the player's
// team); without one the outcome is unknown (a Solo Shuffle, a battleground, an unfinished match).
export function pvpResultOf(
  winner: number | null | undefined,
  myTeam: number | null,
  success: boolean | null,
): PvpResult {
  if (winner !== null && winner !== undefined && myTeam !== null) return winner === myTeam ? 'win' : 'loss';
  if (success === true) return 'win';
  if (success === false) return 'loss';
  return 'unknown';
}

// The class of a roster member by name, an empty text when the roster does not know them.
export const classIn = (roster: RosterMember[], name: string | null | undefined) =>
  roster.find((m) => m.name === name)?.class ?? '';

export interface ResultBadge {
  text: string;
  cls: 'mint' | 'rose' | 'faint';
}

// The result badge of the run detail.
export function resultBadge(run: RunRow): ResultBadge {
  const r = run.detail;
  if (r.result === 'aborted' || run.resultClass === 'abrt') return { text: t('resultBadge.aborted'), cls: 'faint' };
  if (r.type === 'manual') return { text: t('resultBadge.manual'), cls: 'faint' };
  if (r.type === 'clip') return { text: t('resultBadge.clip'), cls: 'faint' };
  if (r.type === 'arena' || r.type === 'bg') {
    if (r.pvpResult === 'win') return { text: t('resultBadge.win'), cls: 'mint' };
    if (r.pvpResult === 'loss') return { text: t('resultBadge.loss'), cls: 'rose' };
    return { text: t('resultBadge.unknown'), cls: 'faint' };
  }
  // A key still running has neither result yet.
  if (r.type === 'mplus') {
    if (run.resultClass === 'killc') return { text: t('resultBadge.inTime'), cls: 'mint' };
    if (run.resultClass === 'wipec') return { text: t('resultBadge.depleted'), cls: 'rose' };
    return { text: t('resultBadge.running'), cls: 'rose' };
  }
  if (r.result === 'kill') return { text: t('resultBadge.kill'), cls: 'mint' };
  // Without a known boss health the badge says only that it was a wipe.
  if (r.result === 'wipe')
    return { text: r.pct ? t('resultBadge.wipe', { pct: r.pct }) : t('result.wipe').toUpperCase(), cls: 'rose' };
  return { text: t('resultBadge.running'), cls: 'rose' };
}
