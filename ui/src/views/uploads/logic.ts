// Pure figures of the uploads page: storage scopes and their quota, expiry of cloud recordings,
// ages, time left of an upload, the table's filter and sort, and the wipe suggestion. Kept free
// of the page so they can be tested with plain values.
import type { CloudRecordId, CloudRecording, CloudUser } from '../../api/generated/commands';
import { formatClock, quotaText } from '../../lib/format';
import { cloudKindOf, type CloudKind } from '../../lib/runModel';

export interface Scope {
  id: string;
  kind: 'private' | 'guild';
  name: string;
  usedBytes: number;
  reservedBytes: number;
  totalBytes: number;
}

const num = (v: unknown) => (typeof v === 'number' && Number.isFinite(v) ? v : 0);

export function scopesOf(user: CloudUser | null, privateName: string): Scope[] {
  if (!user) return [];
  return [
    {
      id: 'private',
      kind: 'private',
      name: privateName,
      usedBytes: num(user.storage_used_bytes),
      reservedBytes: num(user.storage_reserved_bytes),
      totalBytes: num(user.storage_limit_bytes),
    },
    ...(user.guilds ?? []).map((g) => ({
      id: String(g.id),
      kind: 'guild' as const,
      name: g.name,
      usedBytes: num(g.storage_used_bytes),
      reservedBytes: num(g.storage_reserved_bytes),
      totalBytes: num(g.storage_limit_bytes),
    })),
  ];
}

export function usedPct(s: Scope): number {
  return s.totalBytes > 0 ? Math.min(100, (s.usedBytes / s.totalBytes) * 100) : 0;
}

export const scopeQuotaText = (s: Scope) => quotaText(s.usedBytes, s.reservedBytes, s.totalBytes);

export type QuotaColour = 'red' | 'amber' | 'green';
export function quotaColour(pct: number): QuotaColour {
  return pct >= 95 ? 'red' : pct >= 75 ? 'amber' : 'green';
}

// Recordings belonging to a scope ("private" or a guild id as text).
export function inScope(r: CloudRecording, scopeId: string): boolean {
  return scopeId === 'private' ? r.guild_id === null || r.guild_id === undefined : String(r.guild_id) === scopeId;
}

// ---- time ----
// A time field: a number above 10^10 is milliseconds, a smaller one seconds; text is read as a
// date; unreadable gives 0.
export function timeMs(v: string | number | null | undefined): number {
  if (v === null || v === undefined || v === '') return 0;
  const n = typeof v === 'number' ? v : Number(v);
  if (Number.isFinite(n) && (typeof v === 'number' || /^\d+(\.\d+)?$/.test(String(v).trim()))) {
    return n > 10_000_000_000 ? n : n * 1000;
  }
  const d = Date.parse(String(v));
  return Number.isFinite(d) ? d : 0;
}

const DAY = 86_400_000;

export function retentionDays(r: CloudRecording, user: CloudUser | null): number | null {
  if (!user) return null;
  if (r.guild_id !== null && r.guild_id !== undefined) {
    const g = user.guilds.find((x) => x.id === r.guild_id);
    return g?.plan?.retention_days ?? null;
  }
  return user.plan?.retention_days ?? null;
}

export function expiryMs(r: CloudRecording, user: CloudUser | null): number | null {
  if (r.expires_at) {
    const e = timeMs(r.expires_at);
    return e > 0 ? e : null;
  }
  const base = timeMs(r.uploaded_at ?? r.started_at);
  const days = retentionDays(r, user);
  if (!base || days === null || days === undefined) return null;
  return base + days * DAY;
}

export function daysLeft(r: CloudRecording, user: CloudUser | null, now: number): number | null {
  const e = expiryMs(r, user);
  return e === null ? null : Math.ceil((e - now) / DAY);
}

export interface ExpiryChip {
  key: 'none' | 'expired' | 'left';
  n: number;
  style: '' | 'urgent' | 'warning';
}
export function expiryChip(days: number | null): ExpiryChip {
  if (days === null) return { key: 'none', n: 0, style: '' };
  if (days <= 0) return { key: 'expired', n: 0, style: 'urgent' };
  return { key: 'left', n: days, style: days <= 3 ? 'urgent' : days <= 7 ? 'warning' : '' };
}

// The expiry banner: ready recordings of the scope with at most 14 days left.
export function expiryBanner(
  list: CloudRecording[],
  user: CloudUser | null,
  now: number,
): { n: number; days: number } | null {
  const soon = list
    .filter((r) => r.status === 'ready')
    .map((r) => daysLeft(r, user, now))
    .filter((d): d is number => d !== null && d <= 14);
  if (!soon.length) return null;
  return { n: soon.length, days: Math.max(1, Math.min(...soon)) };
}

export type Age = { key: 'today' | 'yesterday' | 'days' | 'weeks' | 'months'; n: number };
export function ageOf(r: CloudRecording, now: number): Age | null {
  const t = timeMs(r.uploaded_at ?? r.started_at);
  if (!t) return null;
  const days = Math.max(0, Math.floor((now - t) / DAY));
  if (days === 0) return { key: 'today', n: 0 };
  if (days === 1) return { key: 'yesterday', n: 1 };
  if (days < 7) return { key: 'days', n: days };
  if (days < 35) return { key: 'weeks', n: Math.floor(days / 7) };
  return { key: 'months', n: Math.floor(days / 30) };
}

// Time left of an upload: "—", a clock above 90 s, else "~Ns".
export function timeLeft(bytes: number, total: number, speed: number): string {
  if (!(speed > 0) || !(total > 0)) return '—';
  const remaining = (total - bytes) / speed;
  if (remaining <= 0) return '—';
  if (remaining > 90) return formatClock(remaining);
  return '~' + Math.max(1, Math.round(remaining)) + 's';
}

// ---- table ----
export type TypeFilter = 'all' | Exclude<CloudKind, 'clip'>;
export type SortKey = 'title' | 'size_bytes' | 'started_at';
export interface Sort {
  key: SortKey;
  dir: 'asc' | 'desc';
}
export const DEFAULT_SORT: Sort = { key: 'started_at', dir: 'desc' };
export const SHOWN_STATUSES = ['ready', 'processing', 'failed'];

// The type filter takes every word the service keeps a kind in ("mythic_plus" is Mythic+ too).
export function typeMatches(r: CloudRecording, type: TypeFilter): boolean {
  if (type === 'all') return true;
  return cloudKindOf(r.content_type) === type;
}

export interface TableFilter {
  type: TypeFilter;
  title: string | null;
  uploader: string | null;
}

export function shownRecordings(list: CloudRecording[], scopeId: string, f: TableFilter, sort: Sort): CloudRecording[] {
  const rows = list.filter(
    (r) =>
      inScope(r, scopeId) &&
      SHOWN_STATUSES.includes(r.status) &&
      typeMatches(r, f.type) &&
      (f.title === null || r.title === f.title) &&
      (f.uploader === null || r.uploader_name === f.uploader),
  );
  return sortRecordings(rows, sort);
}

export function sortRecordings(rows: CloudRecording[], sort: Sort): CloudRecording[] {
  const sign = sort.dir === 'asc' ? 1 : -1;
  const cmp = (a: CloudRecording, b: CloudRecording): number => {
    switch (sort.key) {
      case 'title':
        return (a.title ?? '').localeCompare(b.title ?? '');
      case 'size_bytes':
        return num(a.size_bytes) - num(b.size_bytes);
      default:
        return timeMs(a.started_at) - timeMs(b.started_at);
    }
  };
  return [...rows].sort((a, b) => sign * cmp(a, b));
}

// A click on a column head: the same column toggles, another starts descending.
export function toggleSort(cur: Sort, key: SortKey): Sort {
  return cur.key === key ? { key, dir: cur.dir === 'desc' ? 'asc' : 'desc' } : { key, dir: 'desc' };
}

export const SORT_MENU: { value: string; sort: Sort; label: string }[] = [
  { value: 'newest', sort: { key: 'started_at', dir: 'desc' }, label: 'uploads.sortNewest' },
  { value: 'oldest', sort: { key: 'started_at', dir: 'asc' }, label: 'uploads.sortOldest' },
  { value: 'largest', sort: { key: 'size_bytes', dir: 'desc' }, label: 'uploads.sortLargest' },
  { value: 'smallest', sort: { key: 'size_bytes', dir: 'asc' }, label: 'uploads.sortSmallest' },
  { value: 'title', sort: { key: 'title', dir: 'asc' }, label: 'uploads.sortTitle' },
];
export function sortMenuValue(s: Sort): string {
  return SORT_MENU.find((m) => m.sort.key === s.key && m.sort.dir === s.dir)?.value ?? '';
}

// The three largest ready wipes of a scope, when they free at least 5 % of its total.
export function wipeSuggestion(list: CloudRecording[], scope: Scope): { ids: CloudRecordId[]; bytes: number } | null {
  const wipes = list
    .filter((r) => inScope(r, scope.id) && r.status === 'ready' && (r.result === 'wipe' || r.result === 'depleted'))
    .sort((a, b) => num(b.size_bytes) - num(a.size_bytes))
    .slice(0, 3);
  if (!wipes.length) return null;
  const bytes = wipes.reduce((s, r) => s + num(r.size_bytes), 0);
  if (bytes < 0.05 * scope.totalBytes) return null;
  return { ids: wipes.map((r) => r.id), bytes };
}

// The type column: the kind's short name, or a word the page does not know as it stands.
export function typeLabel(contentType: string, t: (k: string) => string): string {
  switch (cloudKindOf(contentType)) {
    case 'mplus':
      return 'M+';
    case 'raid':
      return t('category.raid');
    case 'arena':
      return 'Arena';
    case 'battleground':
      return 'BG';
    case 'clip':
      return t('category.clip');
    default:
      return contentType;
  }
}

// The badge beside a title: the results the page names; none for another word.
const RESULT_BADGES = new Map([
  ['kill', 'KILL'],
  ['in_time', 'IN TIME'],
  ['wipe', 'WIPE'],
  ['depleted', 'DEPLETED'],
]);
export const cloudResultBadge = (result: string | null): string | null => (result && RESULT_BADGES.get(result)) || null;

// Destination of a queue item: the guild's name, or the private space for none or for a guild the
// user no longer has.
export function destinationName(guildId: number | null, user: CloudUser | null, privateName: string): string {
  if (guildId === null) return privateName;
  return user?.guilds.find((g) => g.id === guildId)?.name ?? privateName;
}

export const clamp = (v: number, lo: number, hi: number) => Math.max(lo, Math.min(hi, v));
