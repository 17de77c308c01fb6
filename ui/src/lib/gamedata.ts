// Names of dungeons, encounters, affixes, raid instances and spells in the page language, par
// times and talent trees. Built-in tables serve until the service's game data is loaded; loaded
// files are cached in IndexedDB so the next start has them at once.
import { reactive, ref } from 'vue';
import { gamedataFetch, setDefensivesCache } from '../api/commands';
import { readError } from '../api/errors';
import { i18n } from '../i18n';
import { endpoints } from './endpoints';
import {
  AFFIXES_DE,
  AFFIXES_EN,
  DUNGEONS_DE,
  DUNGEONS_EN,
  ENCOUNTERS_DE,
  ENCOUNTERS_EN,
  PAR_TIMES,
} from './gameTables';

type NameKind = 'spells' | 'encounters' | 'dungeons' | 'affixes' | 'instances';
type Table = Record<string, string>;

const builtin: Record<string, Partial<Record<NameKind, Table>>> = {
  en: { affixes: AFFIXES_EN, encounters: ENCOUNTERS_EN, dungeons: DUNGEONS_EN, instances: {} },
  de: { affixes: AFFIXES_DE, encounters: ENCOUNTERS_DE, dungeons: DUNGEONS_DE, instances: {} },
};
const NAME_KINDS: NameKind[] = ['spells', 'encounters', 'dungeons', 'affixes', 'instances'];

// Loaded tables: language → kind → table (reactive, so views re-render when a file arrives).
const loaded = reactive<Record<string, Partial<Record<NameKind, Table>>>>({});
const timerOverrides = reactive<Record<string, number>>({});
const talentTrees = reactive<Record<string, unknown>>({});

export const gameDataBuilds = reactive<Record<string, string>>({});
export const gameDataRemoteBuilds = reactive<Record<string, string>>({});
export const gameDataBusy = ref(false);

function pageLang(): string {
  return String(i18n.global.locale.value);
}

function lookupLang(): string {
  const l = pageLang();
  return builtin[l] || loaded[l] ? l : 'en';
}

function lookup(kind: NameKind, id: number | string | null | undefined, fallback?: string): string {
  if (id === null || id === undefined || id === '') return fallback ?? '';
  const lang = lookupLang();
  const key = String(id);
  const name = loaded[lang]?.[kind]?.[key] ?? builtin[lang]?.[kind]?.[key as unknown as number];
  if (name !== undefined && name !== null && name !== '') return String(name);
  return fallback ? fallback : `#${key}`;
}

export const encounterName = (id: number | null | undefined, fallback?: string) => lookup('encounters', id, fallback);
export const dungeonName = (id: number | null | undefined, fallback?: string) => lookup('dungeons', id, fallback);
export const instanceName = (id: number | null | undefined, fallback?: string) => lookup('instances', id, fallback);
export const affixName = (id: number) => lookup('affixes', id, `Affix ${id}`);
export function spellName(id: number | null | undefined, fallback?: string): string {
  if (id === 1) return i18n.global.t('recap.melee');
  return lookup('spells', id, fallback);
}

export function talentTreeFor(specId: number | null | undefined): unknown {
  if (specId === null || specId === undefined) return null;
  return talentTrees[String(specId)] ?? null;
}

export function parTimeFor(mapId: number | null | undefined): number {
  if (!mapId) return 0;
  const o = timerOverrides[String(mapId)];
  if (typeof o === 'number' && o > 0) return o;
  return PAR_TIMES[mapId] ?? 0;
}

let dungeonIndex: Map<string, number> | null = null;
export function dungeonIdByName(title: string | null | undefined): number | null {
  if (!title) return null;
  if (!dungeonIndex) {
    dungeonIndex = new Map();
    const add = (t: Table | Record<number, string> | undefined) => {
      for (const [id, name] of Object.entries(t ?? {}))
        dungeonIndex!.set(String(name).trim().toLowerCase(), Number(id));
    };
    for (const l of Object.keys(builtin)) add(builtin[l].dungeons);
    for (const l of Object.keys(loaded)) add(loaded[l].dungeons);
  }
  return dungeonIndex.get(title.trim().toLowerCase()) ?? null;
}

// ---- cache ----

const DB_NAME = 'korvalen-gamedata';

function openDb(): Promise<IDBDatabase | null> {
  return new Promise((resolve) => {
    try {
      if (typeof indexedDB === 'undefined') return resolve(null);
      const req = indexedDB.open(DB_NAME, 1);
      req.onupgradeneeded = () => req.result.createObjectStore('kv');
      req.onsuccess = () => resolve(req.result);
      req.onerror = () => resolve(null);
    } catch {
      resolve(null);
    }
  });
}

async function cacheGet(db: IDBDatabase | null, key: string): Promise<unknown> {
  if (!db) return undefined;
  return new Promise((resolve) => {
    try {
      const req = db.transaction('kv', 'readonly').objectStore('kv').get(key);
      req.onsuccess = () => resolve(req.result);
      req.onerror = () => resolve(undefined);
    } catch {
      resolve(undefined);
    }
  });
}

async function cachePut(db: IDBDatabase | null, key: string, value: unknown): Promise<void> {
  if (!db) return;
  return new Promise((resolve) => {
    try {
      const tx = db.transaction('kv', 'readwrite');
      tx.objectStore('kv').put(value, key);
      tx.oncomplete = () => resolve();
      tx.onerror = () => resolve();
    } catch {
      resolve();
    }
  });
}

function cacheKey(kind: string, lang: string) {
  return kind === 'timers' || kind === 'talent_trees' ? kind : `${kind}:${lang}`;
}

function apply(kind: string, lang: string, data: unknown) {
  if (data === null || data === undefined) return;
  if (kind === 'timers' && typeof data === 'object') {
    for (const [k, v] of Object.entries(data as Record<string, unknown>))
      if (typeof v === 'number') timerOverrides[k] = v;
  } else if (kind === 'talent_trees' && typeof data === 'object') {
    Object.assign(talentTrees, data);
  } else if (kind === 'defensives') {
    setDefensivesCache({ json: typeof data === 'string' ? data : JSON.stringify(data) }).catch((e) =>
      console.warn('[gamedata] the native side did not take the defensives:', readError(e).text),
    );
  } else if ((NAME_KINDS as string[]).includes(kind) && typeof data === 'object') {
    if (!loaded[lang]) loaded[lang] = {};
    loaded[lang][kind as NameKind] = { ...(data as Table) };
    if (kind === 'dungeons') dungeonIndex = null;
  }
}

const CACHED_KINDS = ['timers', 'talent_trees', 'defensives', ...NAME_KINDS];
const started = new Set<string>();

function resolveUrl(url: string): string {
  try {
    return new URL(url, endpoints().webBase + '/').toString();
  } catch {
    return url;
  }
}

async function load(lang: string, force: boolean) {
  const db = await openDb();
  if (!force) {
    for (const kind of CACHED_KINDS) {
      const v = await cacheGet(db, cacheKey(kind, lang));
      if (v !== undefined) apply(kind, lang, v);
    }
    const b = await cacheGet(db, `build:${lang}`);
    if (typeof b === 'string') gameDataBuilds[lang] = b;
  }
  gameDataBusy.value = true;
  try {
    let manifest: { build: string; files: { kind: string; url: string }[] };
    try {
      const text = await gamedataFetch({
        url: `${endpoints().webBase}/api/gamedata/manifest?lang=${encodeURIComponent(lang)}`,
      });
      manifest = JSON.parse(text);
      if (!manifest || !Array.isArray(manifest.files)) return;
    } catch {
      return; // no manifest: built-in and cached tables stay
    }
    const build = String(manifest.build ?? '');
    gameDataRemoteBuilds[lang] = build;
    const cachedBuild = await cacheGet(db, `build:${lang}`);
    if (!force && cachedBuild === build) return;
    let allOk = true;
    for (const f of manifest.files) {
      const url = resolveUrl(String(f.url));
      try {
        const data = JSON.parse(await gamedataFetch({ url }));
        apply(String(f.kind), lang, data);
        await cachePut(db, cacheKey(String(f.kind), lang), data);
      } catch (e) {
        allOk = false;
        console.warn(`gamedata: ${f.kind}/${lang} failed — ${url} —`, e);
      }
    }
    if (allOk) {
      await cachePut(db, `build:${lang}`, build);
      gameDataBuilds[lang] = build;
    }
  } finally {
    gameDataBusy.value = false;
    db?.close();
  }
}

export function loadGamedata(lang: string): Promise<void> {
  if (started.has(lang)) return Promise.resolve();
  started.add(lang);
  return load(lang, false);
}

export function reloadGamedata(lang: string): Promise<void> {
  started.add(lang);
  return load(lang, true);
}

// For unit tests: forget everything loaded.
export function resetGamedata() {
  for (const k of Object.keys(loaded)) delete loaded[k];
  for (const k of Object.keys(timerOverrides)) delete timerOverrides[k];
  for (const k of Object.keys(talentTrees)) delete talentTrees[k];
  for (const k of Object.keys(gameDataBuilds)) delete gameDataBuilds[k];
  for (const k of Object.keys(gameDataRemoteBuilds)) delete gameDataRemoteBuilds[k];
  started.clear();
  dungeonIndex = null;
}
