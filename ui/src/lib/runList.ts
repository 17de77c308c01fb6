// Grouping of the run list: consecutive pulls of one boss or dungeon form a session (a gap of
// at most 180 minutes), and sessions and single runs fall into day groups whose day starts at
// 06:00 local time, so a pull at 02:00 belongs to the previous evening.
import { dateLocale, i18n } from '../i18n';
import { decimals } from './format';
import type { RunRow, SortKey } from './runModel';

export const SESSION_GAP_MS = 180 * 60_000;
export const DAY_START_MS = 6 * 3600_000;

export interface Session {
  kind: 'session';
  sessionKey: string;
  name: string;
  pulls: RunRow[];
  pullNumbers: Map<string, number>;
  effectivePullCount: number;
  killed: boolean;
  bestPercent: number | null;
  totalFightTime: number;
  lastActivity: number;
}

export interface SingleItem {
  kind: 'run';
  run: RunRow;
  session: Session | null;
}

export interface DayGroup {
  key: string;
  label: string;
  items: (Session | SingleItem)[];
  totalPulls: number;
  lastTs: number;
}

export const isResetPull = (r: RunRow) => r.resultClass === 'wipec' && r.detail.dur < 30 && (r.pct ?? 0) > 90;

function baseKey(r: RunRow): string | null {
  if (r.mode === 'mplus' && r.name) return `mplus:${r.name}`;
  if (r.mode === 'raid' && (r.detail.encounterId ?? 0) > 0)
    return `${r.detail.encounterId}:${r.detail.diff || r.lvl || ''}`;
  return null;
}

const endOf = (r: RunRow) => r.startedAt + (r.detail.dur || 0) * 1000;

export function buildSessions(runs: RunRow[]): { sessions: Session[]; sessionOf: Map<string, Session> } {
  const open = new Map<string, Session>();
  const sessions: Session[] = [];
  const sessionOf = new Map<string, Session>();
  const candidates: { r: RunRow; base: string }[] = [];
  for (const r of runs) {
    const base = baseKey(r);
    if (base !== null) candidates.push({ r, base });
  }
  candidates.sort((a, b) => a.r.startedAt - b.r.startedAt);
  for (const { r, base } of candidates) {
    let s = open.get(base);
    if (!s || r.startedAt > endOf(s.pulls[s.pulls.length - 1]) + SESSION_GAP_MS) {
      s = {
        kind: 'session',
        sessionKey: `${base}:${r.startedAt}`,
        name: r.name,
        pulls: [],
        pullNumbers: new Map(),
        effectivePullCount: 0,
        killed: false,
        bestPercent: null,
        totalFightTime: 0,
        lastActivity: 0,
      };
      open.set(base, s);
      sessions.push(s);
    }
    s.pulls.push(r);
    sessionOf.set(r.id, s);
  }
  for (const s of sessions) {
    s.pulls.forEach((p, i) => s.pullNumbers.set(p.id, i + 1));
    s.killed = s.pulls.some((p) => p.resultClass === 'killc');
    const eff = s.pulls.filter((p) => !isResetPull(p));
    s.effectivePullCount = eff.length;
    const pcts = eff.filter((p) => p.resultClass === 'wipec' && p.pct !== undefined).map((p) => p.pct!);
    s.bestPercent = pcts.length ? Math.min(...pcts) : null;
    s.totalFightTime = eff.reduce((a, p) => a + (p.detail.dur || 0), 0);
    const newest = s.pulls[s.pulls.length - 1];
    s.lastActivity = endOf(newest);
    s.pulls.reverse();
  }
  return { sessions, sessionOf };
}

function dayStart(ms: number): Date {
  const d = new Date(ms - DAY_START_MS);
  return new Date(d.getFullYear(), d.getMonth(), d.getDate());
}

export function dayLabel(ms: number, now: number = Date.now()): string {
  const d = dayStart(ms);
  const today = dayStart(now);
  const diffDays = Math.round((today.getTime() - d.getTime()) / 86_400_000);
  if (diffDays === 0) return i18n.global.t('date.today');
  if (diffDays === 1) return i18n.global.t('date.yesterday');
  return dayFormat(dateLocale()).format(d);
}

// One formatter per locale: making one is what costs in toLocaleDateString, and a long library
// labels a day group for every day it spans.
let dayFormatter: { locale: string; format: Intl.DateTimeFormat } | null = null;

// Makes the day labels' formatter ahead of the first list. The page's first date formatter
// loads the locale's calendar data, which takes tens of milliseconds; made while the list is on
// its way, that wait falls where the page is idle instead of before the list can show.
export function prepareDayLabels(): void {
  dayFormat(dateLocale());
}

function dayFormat(locale: string): Intl.DateTimeFormat {
  if (dayFormatter?.locale !== locale) {
    dayFormatter = {
      locale,
      format: new Intl.DateTimeFormat(locale, { weekday: 'short', day: '2-digit', month: '2-digit' }),
    };
  }
  return dayFormatter.format;
}

const dayKey = (ms: number) => {
  const d = dayStart(ms);
  return `${d.getFullYear()}-${d.getMonth() + 1}-${d.getDate()}`;
};

// Day groups of the runs as the store orders them; only the sorts by time group.
export function groupRuns(runs: RunRow[], sort: SortKey, now: number = Date.now()): DayGroup[] {
  if (sort !== 'recent' && sort !== 'oldest') {
    return [
      {
        key: 'all',
        label: '',
        items: runs.map((run) => ({ kind: 'run', run, session: null })),
        totalPulls: runs.length,
        lastTs: 0,
      },
    ];
  }
  const { sessions, sessionOf } = buildSessions(runs);
  const groups = new Map<string, DayGroup>();
  const groupFor = (ms: number) => {
    const k = dayKey(ms);
    let g = groups.get(k);
    if (!g) groups.set(k, (g = { key: k, label: dayLabel(ms, now), items: [], totalPulls: 0, lastTs: 0 }));
    return g;
  };
  for (const s of sessions) {
    if (s.pulls.length < 2) continue;
    const g = groupFor(s.pulls[0].startedAt);
    g.items.push(s);
    g.lastTs = Math.max(g.lastTs, s.lastActivity);
    g.totalPulls += s.pulls.length;
  }
  for (const r of runs) {
    const s = sessionOf.get(r.id) ?? null;
    if (s && s.pulls.length >= 2) continue;
    const g = groupFor(r.startedAt);
    g.items.push({ kind: 'run', run: r, session: s });
    g.lastTs = Math.max(g.lastTs, r.startedAt);
    g.totalPulls += 1;
  }
  const time = (it: Session | SingleItem) => (it.kind === 'session' ? it.lastActivity : it.run.startedAt);
  const dir = sort === 'oldest' ? 1 : -1;
  const out = [...groups.values()];
  for (const g of out) g.items.sort((a, b) => dir * (time(a) - time(b)));
  return out.sort((a, b) => dir * (a.lastTs - b.lastTs));
}

// The latest phase reached in any of the runs (the phase span with the latest start).
export function latestPhase(runs: RunRow[]): string {
  let best: { start: number; name: string } | null = null;
  for (const r of runs) {
    for (const s of r.detail.spans) {
      if (s.kind === 'phase' && (!best || s.start > best.start)) best = { start: s.start, name: s.name };
    }
  }
  return best?.name ?? '';
}

export const formatPct = (p: number) => (p < 1 ? decimals(p) : String(Math.round(p)));

export function formatFightTime(secs: number): string {
  const s = Math.max(0, Math.round(secs));
  return `${Math.floor(s / 60)}:${String(s % 60).padStart(2, '0')}`;
}

// Rows of the list as they are shown: day headers, session rows, expanded pulls and runs.
export type ListRow =
  | { type: 'day'; key: string; group: DayGroup }
  | { type: 'session'; key: string; session: Session }
  | { type: 'pull'; key: string; run: RunRow; session: Session }
  | { type: 'run'; key: string; run: RunRow; session: Session | null };

export function flattenGroups(groups: DayGroup[], expanded: (s: Session) => boolean): ListRow[] {
  const rows: ListRow[] = [];
  for (const g of groups) {
    if (g.label) rows.push({ type: 'day', key: 'd:' + g.key, group: g });
    for (const it of g.items) {
      if (it.kind === 'session') {
        rows.push({ type: 'session', key: 's:' + it.sessionKey, session: it });
        if (expanded(it)) for (const p of it.pulls) rows.push({ type: 'pull', key: 'p:' + p.id, run: p, session: it });
      } else rows.push({ type: 'run', key: 'r:' + it.run.id, run: it.run, session: it.session });
    }
  }
  return rows;
}
