import { beforeEach, describe, expect, it, vi } from 'vitest';
import { browserLang, i18n, messages, setLocale, t } from '../src/i18n';
import {
  difficultyLabel,
  formatAmount,
  formatBytes,
  formatClock,
  formatMinSec,
  formatRunDate,
  decimals,
  levelBadge,
  toEpochMs,
  classColor,
  className,
} from '../src/lib/format';
import {
  affixName,
  dungeonIdByName,
  dungeonName,
  encounterName,
  loadGamedata,
  parTimeFor,
  resetGamedata,
  spellName,
  gameDataBuilds,
  gameDataRemoteBuilds,
} from '../src/lib/gamedata';
import type { CloudRecording, RecordingRow } from '../src/api/generated/commands';
import { elapsedSecs, runningStartMs } from '../src/lib/recordingClock';
import { formatPct } from '../src/lib/runList';
import { buildCloudRun, buildLocalRun, CATEGORIES, inCategory } from '../src/lib/runModel';
import { storageSize, videoSize } from '../src/lib/settingsForm';
import { sizeText } from '../src/views/library/runDetailLogic';
import { cloudRecording, fakeNative, keystoneInfo, row, type Plain } from './helpers';

beforeEach(() => {
  setLocale('en');
  resetGamedata();
});

describe('formatters', () => {
  it.each([
    [999, '999'],
    [1500, '2k'],
    [1_000_000, '1M'],
    [1_250_000, '1.3M'],
    [-2000, '2k'],
    [3_000_000, '3M'],
    [0, '0'],
  ])('formatAmount(%s) = %s', (n, s) => expect(formatAmount(n)).toBe(s));

  it.each([
    [0, '0 B'],
    [-5, '0 B'],
    [null, '0 B'],
    [999, '999 B'],
    [1500, '2 KB'],
    [1_500_000, '1.5 MB'],
    [2_000_000_000, '2 GB'],
    [2_345_000_000, '2.3 GB'],
  ])('formatBytes(%s) = %s', (n, s) => expect(formatBytes(n as number)).toBe(s));

  // Figures with a decimal read with the page language's separator; whole figures and the unit
  // stay as they are.
  it.each([
    ['en', () => formatBytes(2_345_000_000), '2.3 GB'],
    ['de', () => formatBytes(2_345_000_000), '2,3 GB'],
    ['de', () => formatBytes(1_500_000), '1,5 MB'],
    ['de', () => formatBytes(2_000_000_000), '2 GB'],
    ['de', () => formatAmount(1_250_000), '1,3M'],
    ['de', () => decimals(0), '0,0'],
    ['en', () => decimals(1234.56), '1234.6'],
    ['de', () => decimals(1234.56), '1234,6'],
    ['de', () => formatPct(0.46), '0,5'],
    ['de', () => videoSize('medium', 20), '1,2 GB'],
    ['de', () => videoSize('low', 20), '600 MB'],
    ['de', () => storageSize(2_345_000_000), '2,3 GB'],
    ['de', () => sizeText(1.5 * 1024 ** 3), '1,5 GB'],
  ] as const)('%s: %s → %s', (lang, f, want) => {
    setLocale(lang);
    expect(f()).toBe(want);
  });

  it.each([
    [null, '00:00'],
    [-1, '00:00'],
    [0, '00:00'],
    [59.6, '01:00'],
    [61.4, '01:01'],
    [3600, '60:00'],
  ])('formatClock(%s) = %s', (n, s) => expect(formatClock(n as number)).toBe(s));

  it('formatMinSec uses whole seconds and a dash for none', () => {
    expect(formatMinSec(null)).toBe('—');
    expect(formatMinSec(125.9)).toBe('02:05');
  });

  it.each([
    [1_700_000_000, 1_700_000_000_000],
    [1_700_000_000_000, 1_700_000_000_000],
    ['2025-01-01T10:00:00Z', Date.UTC(2025, 0, 1, 10)],
    [null, 0],
    ['not a date', 0],
    [5000, 5000],
  ])('toEpochMs(%s) = %s', (v, ms) => expect(toEpochMs(v)).toBe(ms));

  it('labels difficulties and level badges in the page language', () => {
    expect([14, 15, 16, 17, 233, null, 8].map((d) => difficultyLabel(d))).toEqual([
      'Normal',
      'Heroic',
      'Mythic',
      'LFR',
      'Mythic',
      'Unknown',
      'D8',
    ]);
    setLocale('de');
    expect(difficultyLabel(15)).toBe('Heroisch');
    expect([
      levelBadge(null, 'manual'),
      levelBadge(null, 'clip'),
      levelBadge(12, 'mythic_plus'),
      levelBadge(null, 'mythic_plus'),
      levelBadge(null, 'raid'),
      levelBadge(14, 'raid'),
      levelBadge(233, 'raid'),
      levelBadge(17, 'raid'),
      levelBadge(9, 'raid'),
    ]).toEqual(['MAN', 'CLIP', '+12', '+?', '?', 'N', 'M', 'LFR', 'D9']);
  });

  it('formats run dates as today, yesterday or day.month by the local calendar', () => {
    // The clock is the platform's (its punctuation is the ICU's): the expected text takes it from Intl.
    const clock = (d: Date, locale: string) =>
      new Intl.DateTimeFormat(locale, { hour: '2-digit', minute: '2-digit', hour12: false }).format(d);
    const now = new Date(2025, 4, 10, 12, 0);
    const cases: [Date, string][] = [
      [new Date(2025, 4, 10, 0, 5), 'Today'],
      [new Date(2025, 4, 9, 23, 59), 'Yesterday'],
      [new Date(2025, 3, 2, 8, 7), '02.04'],
    ];
    for (const [d, day] of cases) expect(formatRunDate(d.getTime(), now)).toBe(`${day} ${clock(d, 'en-GB')}`);
    expect(clock(cases[0][0], 'en-GB').match(/\d+/g)).toEqual(['00', '05']);
    setLocale('de');
    const morning = new Date(2025, 4, 10, 9, 5);
    expect(formatRunDate(morning.getTime(), now)).toBe(`Heute ${clock(morning, 'de-DE')}`);
  });

  it('knows class names and colours, white and empty for unknown classes', () => {
    expect([classColor('dk'), className('dh'), classColor('bard'), className('bard')]).toEqual([
      '#C41E3A',
      'Demon Hunter',
      '#ffffff',
      '',
    ]);
  });
});

describe('game names', () => {
  it('looks names up in the page language with fallbacks', () => {
    expect(dungeonName(643)).toBe('Throne of the Tides');
    expect(encounterName(999999)).toBe('#999999');
    expect(encounterName(999999, 'Some Boss')).toBe('Some Boss');
    expect(encounterName(null)).toBe('');
    expect(affixName(9999)).toBe('Affix 9999');
    expect(spellName(1)).toBe('Melee');
    setLocale('de');
    expect(dungeonName(643)).toBe('Thron der Gezeiten');
    expect(affixName(10)).toBe('Verstärkt');
    expect(spellName(1)).toBe('Nahkampf');
    // A language without tables reads English.
    i18n.global.locale.value = 'fr';
    expect(dungeonName(657)).toBe('The Vortex Pinnacle');
  });

  it('finds dungeons by name in any language and knows par times', () => {
    expect(dungeonIdByName('  thron der gezeiten ')).toBe(643);
    expect(dungeonIdByName('Grim Batol')).toBe(670);
    expect(dungeonIdByName('Nowhere')).toBeNull();
    expect(parTimeFor(2660)).toBe(1800);
    expect(parTimeFor(null)).toBe(0);
    expect(parTimeFor(1)).toBe(0);
  });

  it('applies the files of the manifest; a failed file leaves the build unapplied', async () => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    const native = fakeNative({
      gamedata_fetch: (a) => {
        const url = String(a!.url);
        if (url.includes('/api/gamedata/manifest?lang=en')) {
          return JSON.stringify({
            build: 'b42',
            files: [
              { kind: 'dungeons', url: '/gd/dungeons-en.json' },
              { kind: 'timers', url: '/gd/timers.json' },
              { kind: 'spells', url: '/gd/spells-en.json' },
              { kind: 'defensives', url: '/gd/def.json' },
            ],
          });
        }
        if (url.endsWith('/gd/dungeons-en.json')) return JSON.stringify({ 643: 'Tide Throne', 9001: 'New Dungeon' });
        if (url.endsWith('/gd/timers.json')) return JSON.stringify({ 643: 1999 });
        if (url.endsWith('/gd/def.json')) return JSON.stringify({ a: 1 });
        throw 'backend: http 500';
      },
      set_defensives_cache: () => null,
    });
    await loadGamedata('en');
    expect(dungeonName(643)).toBe('Tide Throne');
    expect(dungeonIdByName('new dungeon')).toBe(9001);
    expect(parTimeFor(643)).toBe(1999);
    expect(native.callsOf('set_defensives_cache')).toEqual([{ json: '{"a":1}' }]);
    expect(native.callsOf('gamedata_fetch')[1]).toEqual({ url: 'https://korvalen.app/gd/dungeons-en.json' });
    expect(gameDataRemoteBuilds.en).toBe('b42');
    expect(gameDataBuilds.en).toBeUndefined();
    expect(warn).toHaveBeenCalledWith(expect.stringContaining('gamedata: spells/en failed'), 'backend: http 500');
    // Loaded once per language.
    await loadGamedata('en');
    expect(native.callsOf('gamedata_fetch').length).toBe(5);
  });

  it('a failed manifest leaves the built-in tables', async () => {
    fakeNative({
      gamedata_fetch: () => {
        throw 'backend: unreachable: refused';
      },
    });
    await loadGamedata('de');
    setLocale('de');
    expect(dungeonName(643)).toBe('Thron der Gezeiten');
  });
});

describe('locale', () => {
  it.each([
    ['de-AT', 'de'],
    ['de', 'de'],
    ['fr-FR', 'en'],
    ['en-US', 'en'],
    ['', 'en'],
    [undefined, 'en'],
  ])('browser language %s starts in %s', (lang, want) => expect(browserLang(lang as string)).toBe(want));

  it('sets the document language and falls back to English, then to the key', () => {
    setLocale('de');
    expect(document.documentElement.getAttribute('lang')).toBe('de');
    expect(t('app.noRunTitle')).toBe('Keine Aufnahme ausgewählt');
    expect(t('no.such.key')).toBe('no.such.key');
    expect(t('uploads.toastUploaded', { uploader: 'A', title: 'B' })).toBe('Neue Aufnahme von A: B');
    expect(i18n.global.t('settings.storage.cleanupWarning', { count: 1 }, 1)).toBe('1 Aufnahme wird gelöscht');
    expect(i18n.global.t('settings.storage.cleanupWarning', { count: 3 }, 3)).toBe('3 Aufnahmen werden gelöscht.');
    expect(t('settings.cloud.emailPlaceholder')).toBe('du@beispiel.de');
  });

  it('has the same keys in both catalogues', () => {
    const keys = (o: Record<string, unknown>, p = ''): string[] =>
      Object.entries(o).flatMap(([k, v]) =>
        v && typeof v === 'object' ? keys(v as Record<string, unknown>, p + k + '.') : [p + k],
      );
    expect(keys(messages.de).sort()).toEqual(keys(messages.en).sort());
  });
});

describe('a cloud run’s result texts, as a local run has them', () => {
  // Map 643 has a par time of 34 minutes.
  const rec = (o: Plain<CloudRecording>) => cloudRecording({ id: 'c', map_id: 643, ...o });
  it.each([
    ['a raid kill', rec({ result: 'kill', duration_s: 300 }), 'Kill', 'killc', '05:00'],
    ['a raid wipe', rec({ result: 'wipe', duration_s: 61 }), 'Wipe', 'wipec', '01:01'],
    ['a raid without a result', rec({ result: null, duration_s: 61 }), '—', '', '01:01'],
    [
      'a key in time, well under par',
      rec({ content_type: 'mplus', result: 'in_time', duration_s: 1200 }),
      'In time',
      'killc',
      '+3 · 20:00',
    ],
    [
      'a depleted key',
      rec({ content_type: 'mplus', result: 'depleted', duration_s: 2400 }),
      'Depleted',
      'wipec',
      '40:00',
    ],
    [
      'a key the service gives no result',
      rec({ content_type: 'mplus', result: null, duration_s: 2400 }),
      '—',
      '',
      '40:00',
    ],
    [
      'a key an older upload stored as "mythic_plus"',
      rec({ content_type: 'mythic_plus', result: 'in_time', duration_s: 1200 }),
      'In time',
      'killc',
      '+3 · 20:00',
    ],
    [
      'a result word the page does not know',
      rec({ content_type: 'mplus', result: 'abandoned', duration_s: 2400 }),
      '—',
      '',
      '40:00',
    ],
  ])('%s', (_n, r, result, resultClass, resultSub) => {
    const run = buildCloudRun(r, [r], 7, null);
    expect({ result: run.result, resultClass: run.resultClass, resultSub: run.resultSub }).toEqual({
      result,
      resultClass,
      resultSub,
    });
  });
  // Every word the service keeps a kind in, as this and older versions uploaded it.
  it.each([
    ['raid', 'raid', 'raid'],
    ['mplus', 'mplus', 'mplus'],
    ['mythic_plus', 'mplus', 'mplus'],
    ['mythicplus', 'mplus', 'mplus'],
    ['m+', 'mplus', 'mplus'],
    ['arena', 'arena', 'pvp'],
    ['battleground', 'bg', 'pvp'],
    ['bg', 'bg', 'pvp'],
    ['pvp', 'bg', 'pvp'],
    ['manual', 'manual', 'manual'],
    ['clip', 'clip', 'clip'],
    ['other', 'raid', 'raid'],
    ['delve', 'raid', 'raid'],
    ['', 'raid', 'raid'],
    ['constructor', 'raid', 'raid'],
  ])('content type "%s": mode %s, listed under %s', (word, mode, category) => {
    const run = buildCloudRun(rec({ content_type: word, key_level: 7 }), [], 7, null);
    expect(run.mode).toBe(mode);
    expect(CATEGORIES.filter((c) => c !== 'all' && inCategory(run, c))).toEqual([category]);
    if (mode === 'mplus') expect(run.lvl).toBe('+7');
  });
  it('a key in time reads the same from a local row and from the cloud', () => {
    const local = buildLocalRun(
      row({
        content_type: 'mythic_plus',
        duration_secs: 1200,
        keystone: keystoneInfo({ map_id: 643, duration_ms: 1_200_000 }),
      }),
      null,
    );
    const cloud = buildCloudRun(rec({ content_type: 'mplus', result: 'in_time', duration_s: 1200 }), [], 7, null);
    expect([cloud.result, cloud.resultClass, cloud.resultSub]).toEqual([
      local.result,
      local.resultClass,
      local.resultSub,
    ]);
  });
});

describe('the recording clock', () => {
  const r = (id: string, started_at: number, over: Record<string, unknown> = {}) =>
    row({ id, started_at, ended_at: null, duration_secs: null, success: null, ...over }) as unknown as RecordingRow;
  it.each([
    ['no rows', [], null],
    ['only finished rows', [row()], null],
    ['the running row', [row(), r('run', 1_700_000_500_000)], 1_700_000_500_000],
    [
      'the newest of two unfinished rows',
      [r('old', 1_600_000_000_000), r('new', 1_700_000_000_000)],
      1_700_000_000_000,
    ],
    ['an aborted row is not running', [r('ab', 1_700_000_000_000, { aborted: true })], null],
    ['a start as text', [r('s', '2025-01-09T20:00:00Z' as never)], Date.UTC(2025, 0, 9, 20)],
    ['a row without a start', [r('z', 0)], null],
  ] as const)('runningStartMs: %s', (_n, rows, want) => {
    expect(runningStartMs(rows as unknown as RecordingRow[])).toBe(want);
  });
  it.each([
    [null, 5_000, 0],
    [1_000, 1_000, 0],
    [1_000, 1_999, 0],
    [1_000, 2_000, 1],
    [1_000, 91_500, 90],
    // A clock a little behind the one that stamped the row: not below zero.
    [10_000, 9_000, 0],
  ])('elapsedSecs(%s, %s) = %s', (start, now, want) => expect(elapsedSecs(start, now)).toBe(want));
});
