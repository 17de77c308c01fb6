// The run list's categories, facets and sort orders, and the reading of their stored state.
import { i18n } from '../../i18n';
import type { RunRow } from './views';

export type Category = 'all' | 'raid' | 'mplus' | 'pvp' | 'manual' | 'clip' | 'saved';
export const CATEGORIES: Category[] = ['all', 'raid', 'mplus', 'pvp', 'manual', 'clip', 'saved'];
export type SortKey = 'recent' | 'oldest' | 'name' | 'keyDesc' | 'keyAsc' | 'time' | 'best';
export const SORT_KEYS: SortKey[] = ['recent', 'oldest', 'name', 'keyDesc', 'keyAsc', 'time', 'best'];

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
  const score = (r: RunRow) => (r.detail.result === 'kill' ? -1 : (r.pct ?? null));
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
