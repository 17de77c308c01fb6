// Every local-storage key of the page, with the one reader and writer of each. Local storage
// outlives the page's code and is open to other tools, so a value read back may be of any shape:
// a reader checks it and falls back to the key's default (logging the bad value once per key and
// page), and no stored value can stop the page or a store from starting.
import type { CloudRecordId, RecordingId } from '../api/generated/commands';
import { CATEGORIES, type Category, readFacetsByCategory } from './run/filters';

export const StorageKeys = {
  onboarded: 'ui.onboarded', // "1" once onboarding was finished or left
  railCollapsed: 'ui.railCollapsed', // "1" | "0"
  triesCollapsed: 'ui.triesCollapsed', // "1" | "0"
  category: 'ui.category',
  sourceFilter: 'ui.sourceFilter', // "all" | "local" | "cloud"
  facetsByCategory: 'ui.facetsByCategory', // JSON: category → facets and sort
  hiddenGuilds: 'ui.hiddenGuilds', // JSON: guild ids
  preferredPovCharacter: 'ui.preferredPovCharacter',
  searchByCategory: 'ui.searchByCategory', // JSON: category → search text
  filtersOpen: 'ui.filtersOpen', // "1" | "0"
  helpSection: 'ui.helpSection',
  announcementsDismissed: 'announcements.dismissed', // JSON: announcement ids
  pendingCloudDeletes: 'krv.pendingCloudDeletes', // JSON: cloud recording ids to delete again
  scheduledUploads: 'krv.scheduledUploads', // JSON: [{id, title, guildId}] held by quiet windows
} as const;
export type StorageName = keyof typeof StorageKeys;

export interface ScheduledUpload {
  id: RecordingId;
  title: string;
  guildId: number | null;
}
export type SourceFilter = 'all' | 'local' | 'cloud';

// How one key's value is read and written. `read` answers undefined for a value of the wrong
// shape; it may also throw (JSON that does not parse), which counts the same.
interface Codec<T> {
  fallback: () => T;
  read: (raw: string) => T | undefined;
  write: (value: T) => string;
}

const flag = (fallback: boolean): Codec<boolean> => ({
  fallback: () => fallback,
  read: (raw) => (raw === '1' ? true : raw === '0' ? false : undefined),
  write: (v) => (v ? '1' : '0'),
});
const oneOf = <T extends string>(values: readonly T[], fallback: T): Codec<T> => ({
  fallback: () => fallback,
  read: (raw) => (values.includes(raw as T) ? (raw as T) : undefined),
  write: (v) => v,
});
const text: Codec<string | null> = {
  fallback: () => null,
  read: (raw) => raw || null,
  write: (v) => v ?? '',
};
const isRecord = (v: unknown): v is Record<string, unknown> => !!v && typeof v === 'object' && !Array.isArray(v);
const json = <T>(fallback: () => T, check: (v: unknown) => T | undefined): Codec<T> => ({
  fallback,
  read: (raw) => check(JSON.parse(raw)),
  write: (v) => JSON.stringify(v),
});
// A list whose every member passes: one bad member makes the whole value suspect.
const listOf =
  <T>(member: (x: unknown) => x is T) =>
  (v: unknown): T[] | undefined =>
    Array.isArray(v) && v.every(member) ? v : undefined;

const isText = (x: unknown): x is string => typeof x === 'string';
const isGuildId = (x: unknown): x is number => typeof x === 'number' && Number.isInteger(x);
const isScheduled = (x: unknown): x is ScheduledUpload =>
  isRecord(x) && isText(x.id) && !!x.id && isText(x.title) && (x.guildId === null || isGuildId(x.guildId));

const CODECS = {
  onboarded: flag(false),
  railCollapsed: flag(false),
  triesCollapsed: flag(false),
  category: oneOf<Category>(CATEGORIES, 'all'),
  sourceFilter: oneOf<SourceFilter>(['all', 'local', 'cloud'], 'all'),
  facetsByCategory: json<ReturnType<typeof readFacetsByCategory>>(
    () => ({}),
    (v) => (isRecord(v) ? readFacetsByCategory(v) : undefined),
  ),
  hiddenGuilds: json<number[]>(() => [], listOf(isGuildId)),
  preferredPovCharacter: text,
  // An entry that is no text is dropped, the other categories' searches stay.
  searchByCategory: json<Record<string, string>>(
    () => ({}),
    (v) =>
      isRecord(v)
        ? Object.fromEntries(Object.entries(v).filter((e): e is [string, string] => isText(e[1])))
        : undefined,
  ),
  filtersOpen: flag(true),
  // Kept as plain text; older builds stored it as a JSON string.
  helpSection: {
    fallback: () => null,
    read: (raw: string) => {
      if (!raw.startsWith('"')) return raw || null;
      const v: unknown = JSON.parse(raw);
      return typeof v === 'string' && v ? v : undefined;
    },
    write: (v: string | null) => v ?? '',
  } as Codec<string | null>,
  // Announcement ids are numbers or texts; they are compared as texts.
  announcementsDismissed: json<string[]>(
    () => [],
    (v) => listOf((x): x is string | number => isText(x) || typeof x === 'number')(v)?.map(String),
  ),
  pendingCloudDeletes: json<CloudRecordId[]>(
    () => [],
    listOf((x): x is CloudRecordId => isText(x) && !!x),
  ),
  scheduledUploads: json<ScheduledUpload[]>(() => [], listOf(isScheduled)),
  // eslint-disable-next-line @typescript-eslint/no-explicit-any
} satisfies { [K in StorageName]: Codec<any> };

type ValueOf<K extends StorageName> = ReturnType<(typeof CODECS)[K]['fallback']>;

const warned = new Set<string>();

// The stored value of a key, or its default when there is none, local storage is unavailable
// or the value has the wrong shape (the last is logged once per key).
export function readStored<K extends StorageName>(name: K): ValueOf<K> {
  const codec = CODECS[name] as unknown as Codec<ValueOf<K>>;
  const key = StorageKeys[name];
  let raw: string | null;
  try {
    raw = localStorage.getItem(key);
  } catch {
    // No local storage in this page: the default stands.
    return codec.fallback();
  }
  if (raw === null) return codec.fallback();
  let value: ValueOf<K> | undefined;
  try {
    value = codec.read(raw);
  } catch {
    value = undefined;
  }
  if (value !== undefined) return value;
  if (!warned.has(key)) {
    warned.add(key);
    console.warn(`[storage] ${key} holds a value of the wrong shape; the default is used:`, raw.slice(0, 200));
  }
  return codec.fallback();
}

export function writeStored<K extends StorageName>(name: K, value: ValueOf<K>) {
  const codec = CODECS[name] as unknown as Codec<ValueOf<K>>;
  try {
    localStorage.setItem(StorageKeys[name], codec.write(value));
  } catch {
    // Storage full or unavailable: the value lives for this page only.
  }
}

export function removeStored(name: StorageName) {
  try {
    localStorage.removeItem(StorageKeys[name]);
  } catch {
    // See writeStored.
  }
}

// For tests: the next bad value of each key is logged again.
export function forgetStorageWarnings() {
  warned.clear();
}
