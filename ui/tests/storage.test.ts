// Local storage read back: every key of the page, with values of the wrong shape (JSON that does
// not parse, JSON of another type, lists with a bad member, unknown words), gives its default and
// is logged once; the stores that read those keys start and work with them.
import { createPinia, setActivePinia } from 'pinia';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { forgetStorageWarnings, readStored, StorageKeys, type StorageName, writeStored } from '../src/lib/storageKeys';
import { useAnnouncementsStore } from '../src/stores/announcements';
import { useCloudStore } from '../src/stores/cloud/account';
import { useUploadsStore } from '../src/stores/cloud/uploads';
import { useLibraryStore } from '../src/stores/library';
import { announcement, cloudUser, fakeNative, flush, settingsView } from './helpers';

const WRONG_JSON = ['{"a":1}', '42', '"text"', 'null', 'true', 'not json', '{'];

// Per key: values of the wrong shape, its default, and a good value with what it reads as.
const CASES: { name: StorageName; wrong: string[]; fallback: unknown; good: [string, unknown] }[] = [
  { name: 'onboarded', wrong: ['yes', 'true', ''], fallback: false, good: ['1', true] },
  { name: 'railCollapsed', wrong: ['2', 'true'], fallback: false, good: ['1', true] },
  { name: 'triesCollapsed', wrong: ['on'], fallback: false, good: ['0', false] },
  { name: 'category', wrong: ['bosses', '{"a":1}', ''], fallback: 'all', good: ['mplus', 'mplus'] },
  { name: 'sourceFilter', wrong: ['both', '["local"]'], fallback: 'all', good: ['cloud', 'cloud'] },
  {
    name: 'facetsByCategory',
    wrong: ['[1,2]', '42', 'null', 'not json'],
    fallback: {},
    good: [
      '{"raid":{"facets":{"diffs":["M"]},"sort":"oldest"}}',
      { raid: { facets: { diffs: ['M'], results: [], boss: '', dungeon: '', minKey: 0 }, sort: 'oldest' } },
    ],
  },
  { name: 'hiddenGuilds', wrong: [...WRONG_JSON, '[3,"4"]', '[1.5]'], fallback: [], good: ['[3,4]', [3, 4]] },
  { name: 'preferredPovCharacter', wrong: [''], fallback: null, good: ['Jaina', 'Jaina'] },
  // An entry that is no text is dropped; the others stay.
  {
    name: 'searchByCategory',
    wrong: [...WRONG_JSON.filter((w) => w !== '{"a":1}'), '["x"]'],
    fallback: {},
    good: ['{"raid":"fyr","mplus":3,"pvp":null}', { raid: 'fyr' }],
  },
  { name: 'filtersOpen', wrong: ['yes', 'false'], fallback: true, good: ['0', false] },
  { name: 'helpSection', wrong: ['"', '"cloud', '""'], fallback: null, good: ['cloud', 'cloud'] },
  {
    name: 'announcementsDismissed',
    wrong: [...WRONG_JSON, '[{"id":1}]', '[null]'],
    fallback: [],
    good: ['[7,"a8"]', ['7', 'a8']],
  },
  {
    name: 'pendingCloudDeletes',
    wrong: [...WRONG_JSON, '[1,2]', '[""]', '["rec-1",null]'],
    fallback: [],
    good: ['["rec-1"]', ['rec-1']],
  },
  {
    name: 'scheduledUploads',
    wrong: [...WRONG_JSON, '["r1"]', '[{"id":"r1"}]', '[{"id":"r1","title":"T","guildId":"3"}]'],
    fallback: [],
    good: ['[{"id":"r1","title":"T","guildId":null}]', [{ id: 'r1', title: 'T', guildId: null }]],
  },
];

let warn: ReturnType<typeof vi.spyOn>;
beforeEach(() => {
  localStorage.clear();
  forgetStorageWarnings();
  warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
});
afterEach(() => {
  warn.mockRestore();
  localStorage.clear();
});

describe('the guarded reader', () => {
  it('knows every key of the page', () => {
    expect(CASES.map((c) => c.name).sort()).toEqual(Object.keys(StorageKeys).sort());
  });

  it.each(CASES)('$name: wrong shapes give the default, logged once', ({ name, wrong, fallback }) => {
    for (const raw of wrong) {
      localStorage.setItem(StorageKeys[name], raw);
      expect(readStored(name), `${name} = ${raw}`).toEqual(fallback);
      expect(readStored(name), `${name} = ${raw}, read again`).toEqual(fallback);
    }
    const lines = warn.mock.calls.filter((c) => String(c[0]).includes(StorageKeys[name]));
    // The empty text of a text key is no value, not a wrong one.
    expect(lines.length).toBe(name === 'preferredPovCharacter' ? 0 : 1);
  });

  it.each(CASES)('$name: a good value reads back, and what is written reads the same', ({ name, good }) => {
    localStorage.setItem(StorageKeys[name], good[0]);
    const value = readStored(name);
    expect(value).toEqual(good[1]);
    localStorage.clear();
    writeStored(name, value as never);
    expect(readStored(name)).toEqual(good[1]);
    expect(warn).not.toHaveBeenCalled();
  });

  it('a missing key or no local storage at all gives the default without a log', () => {
    expect(readStored('hiddenGuilds')).toEqual([]);
    const get = vi.spyOn(Storage.prototype, 'getItem').mockImplementation(() => {
      throw new Error('SecurityError');
    });
    try {
      expect(readStored('category')).toBe('all');
    } finally {
      get.mockRestore();
    }
    expect(warn).not.toHaveBeenCalled();
  });
});

describe('the stores with wrong-shaped storage', () => {
  beforeEach(() => {
    // Every key valid JSON of another shape than its own.
    for (const key of Object.values(StorageKeys)) localStorage.setItem(key, '{"x":{"y":[1]}}');
    localStorage.setItem(StorageKeys.hiddenGuilds, '{"3":true}');
    localStorage.setItem(StorageKeys.facetsByCategory, '[["raid"]]');
    setActivePinia(createPinia());
  });

  it('start, list, check the account and restore the schedule', async () => {
    const native = fakeNative({
      list_recordings: () => [],
      get_identity: () => null,
      get_settings: () => settingsView(),
      cloud_get_me: () => cloudUser(),
      cloud_list_recordings: () => [],
      cloud_resumable_uploads: () => [],
      cloud_delete_recording: () => null,
      fetch_announcements: () => [announcement({ id: '1', title: 'News', body: 'x' })],
    });
    const library = useLibraryStore();
    const announcements = useAnnouncementsStore();
    const cloud = useCloudStore();
    const uploads = useUploadsStore();
    expect(library.filter).toBe('all');
    expect(library.sourceFilter).toBe('all');
    expect(library.hiddenGuildIds).toEqual([]);
    await library.fetchRecordings();
    expect(library.error).toBeNull();
    await announcements.fetch();
    expect(announcements.visible).toHaveLength(1);
    await cloud.check();
    // A wrong list of pending deletes is no reason to call the service unreachable.
    expect(cloud.authState).toBe('ok');
    expect(native.callsOf('cloud_delete_recording')).toEqual([]);
    await uploads.initUploadScheduler();
    expect(uploads.queue).toEqual([]);
    await flush();
  });
});
