// Pure rules of the run list: the column's title, the result texts of runs, sessions and pulls,
// how far a session is ticked, the range a shift-click ticks, the runs a bulk upload takes, and
// the difficulty chips.
import type { ListRow, Session } from '../../lib/runList';
import { formatPct, isResetPull } from '../../lib/runList';
import { uploadBlock, type Category, type LocalRun, type RunId, type RunRow } from '../../lib/runModel';

type Translate = (key: string, named?: Record<string, unknown>) => string;

export const DIFFICULTIES = ['LFR', 'N', 'H', 'M'] as const;
export const DIFF_COLOURS: Record<string, string> = { LFR: '#1eff00', N: '#0070dd', H: '#a335ee', M: '#ff8000' };

const TITLES: Partial<Record<Category, string>> = {
  raid: 'tries.titleRaid',
  mplus: 'tries.titleMplus',
  pvp: 'tries.titlePvp',
  manual: 'tries.titleManual',
  clip: 'tries.titleClip',
  saved: 'category.saved',
};
export const titleKey = (cat: Category): string => TITLES[cat] ?? 'tries.titleAll';

// A single run's result: a raid wipe shows how far the boss got.
export function runLabel(t: Translate, r: RunRow): string {
  if (r.mode === 'manual') return t('result.manual');
  if (r.mode === 'raid' && r.resultClass === 'wipec' && r.pct) return t('result.wipePct', { pct: formatPct(r.pct) });
  return r.result;
}
// A session's result: killed, else the best percentage reached (a key: in time or depleted).
export function sessionResult(t: Translate, s: Session): string {
  const newest = s.pulls[0];
  if (s.killed) return newest.mode === 'mplus' ? t('result.inTime') : t('result.kill');
  if (s.bestPercent !== null) return formatPct(s.bestPercent) + '%';
  return newest.mode === 'mplus' ? t('result.depleted') : '';
}
export function pullResult(t: Translate, r: RunRow): string {
  if (isResetPull(r)) return t('tries.resetPull');
  if (r.mode === 'mplus') return r.result;
  if (r.resultClass === 'killc') return t('result.kill');
  if (r.resultClass === 'wipec') return r.pct ? formatPct(r.pct) + '%' : t('result.wipe');
  return r.result;
}
export const hhmm = (ms: number) => {
  const d = new Date(ms);
  return `${String(d.getHours()).padStart(2, '0')}:${String(d.getMinutes()).padStart(2, '0')}`;
};

// How many of a session's pulls are ticked, as a tri-state box (and aria-checked) says it.
export type Ticks = 'true' | 'mixed' | 'false';
export function sessionTicks(s: Session, checked: ReadonlySet<RunId>): Ticks {
  const n = s.pulls.reduce((k, p) => k + (checked.has(p.id) ? 1 : 0), 0);
  return n === 0 ? 'false' : n === s.pulls.length ? 'true' : 'mixed';
}

export const runsOfRow = (r: ListRow): RunRow[] =>
  r.type === 'session' ? r.session.pulls : r.type === 'day' ? [] : [r.run];

// The runs a shift-click ticks: every run from the anchor's row to the clicked one, either way.
// Without a known anchor (or row), the clicked row alone (or the first) and it becomes the anchor.
export function rangeChecked(
  rows: ListRow[],
  anchor: string | null,
  key: string,
): { ids: RunId[]; anchor: string | null } {
  const list = rows.filter((r) => r.type !== 'day');
  const a = list.findIndex((r) => r.key === anchor);
  const b = list.findIndex((r) => r.key === key);
  if (a < 0 || b < 0) {
    const row = list[b] ?? list[0];
    return { ids: row ? runsOfRow(row).map((r) => r.id) : [], anchor: key };
  }
  const [lo, hi] = a < b ? [a, b] : [b, a];
  return {
    ids: list
      .slice(lo, hi + 1)
      .flatMap(runsOfRow)
      .map((r) => r.id),
    anchor,
  };
}

// The ticked runs an upload takes: those the upload rule lets go up.
export const uploadableRuns = (runs: RunRow[]): LocalRun[] =>
  runs.filter((r): r is LocalRun => r.source === 'local' && uploadBlock(r) === null);

export const toggledIn = <T>(list: T[], v: T): T[] => (list.includes(v) ? list.filter((x) => x !== v) : [...list, v]);

// ---- the keyboard in the run list ----
export type ListMove = 'prev' | 'next' | 'first' | 'last';
export const LIST_MOVES: Readonly<Record<string, ListMove>> = {
  ArrowUp: 'prev',
  ArrowDown: 'next',
  Home: 'first',
  End: 'last',
};

// The row the keyboard starts on: the one it was on, else the row holding the selected run (its
// session while that is folded), else the first run.
export function startRow(rows: ListRow[], current: string | null, selected: RunId | '' | null): number {
  const at = current === null ? -1 : rows.findIndex((r) => r.key === current && r.type !== 'day');
  if (at >= 0) return at;
  if (selected) {
    const own = rows.findIndex((r) => (r.type === 'pull' || r.type === 'run') && r.run.id === selected);
    if (own >= 0) return own;
    const session = rows.findIndex((r) => r.type === 'session' && r.session.pulls.some((p) => p.id === selected));
    if (session >= 0) return session;
  }
  return rows.findIndex((r) => r.type !== 'day');
}

// The index of the row a move lands on; day headings are passed over, and a move past either
// end stays on the last row there. -1: the list has no run.
export function moveRow(rows: ListRow[], from: number, move: ListMove): number {
  const runs = rows.flatMap((r, i) => (r.type === 'day' ? [] : [i]));
  if (!runs.length) return -1;
  if (move === 'first') return runs[0];
  if (move === 'last') return runs[runs.length - 1];
  if (from < 0 || from >= rows.length) return move === 'next' ? runs[0] : runs[runs.length - 1];
  if (move === 'next') return runs.find((i) => i > from) ?? runs[runs.length - 1];
  return [...runs].reverse().find((i) => i < from) ?? runs[0];
}
