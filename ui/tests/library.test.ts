import { createPinia, setActivePinia } from 'pinia';
import { beforeEach, describe, expect, it } from 'vitest';
import { reactive } from 'vue';
import type { RecordingRow } from '../src/api/generated/commands';
import { setLocale } from '../src/i18n';
import {
  clusterInterrupts,
  deathClipRange,
  defensiveBar,
  hpAt,
  meterRows,
  nextMarker,
  prevMarker,
  realmSlug,
  referenceTime,
  switchStartAt,
  ticks,
  zoomRange,
} from '../src/lib/analysis';
import { dayLabel, groupRuns, isResetPull } from '../src/lib/runList';
import { useCloudStore } from '../src/stores/cloud/account';
import { useLibraryStore } from '../src/stores/library';
import {
  cloudRecording,
  cloudUser,
  deathRecord,
  fakeNative,
  interruptRecord,
  meterEvent,
  pvpInfo,
  recapEntry,
  rid,
  rosterMember,
  settingsView,
} from './helpers';
import {
  applyFacets,
  buildLocalRun,
  defaultFacets,
  mergeRuns,
  readFacetsByCategory,
  type RunEvent,
} from '../src/lib/runModel';

beforeEach(() => setLocale('en'));

const row = (id: string, over: Partial<RecordingRow> = {}): RecordingRow => ({
  id: rid(id),
  content_type: 'raid',
  title: 'Boss',
  encounter_id: 3009,
  difficulty: 15,
  pull_number: 1,
  started_at: Date.UTC(2025, 0, 10, 20),
  ended_at: Date.UTC(2025, 0, 10, 20, 5),
  duration_secs: 300,
  success: false,
  file_path: `/v/${id}.mp4`,
  deaths: [],
  keystone: null,
  pvp: null,
  roster: [],
  boss_hp: [],
  lowest_hp_pct: 40,
  aborted: false,
  interrupts: [],
  permanent: false,
  recorder: null,
  recorder_guid: null,
  bosses: [],
  wcl_url: null,
  spans: [],
  file_size: null,
  cloud_record_id: null,
  advanced_logging: null,
  recorder_tech: null,
  source_recording_id: null,
  spans_schema_version: null,
  spans_phases_hash: null,
  lead_in_ms: null,
  ...over,
});

describe('run model', () => {
  it('keystone in time by par when no rating is stored, with upgrades by ratio', () => {
    const k = (run_rio: number | null, dur: number) =>
      buildLocalRun(
        row('k', {
          content_type: 'mythic_plus',
          difficulty: 12,
          success: true,
          keystone: {
            keystone_level: 12,
            affixes: [],
            map_id: 2290,
            duration_ms: dur * 1000,
            run_rio,
            total_rio: null,
          },
        }),
        null,
      );
    const par = k(null, 1).detail.par;
    expect(par).toBeGreaterThan(0);
    const fast = k(null, Math.floor(par * 0.59));
    expect(fast.detail.inTime).toBe(true);
    expect(fast.resultSub.startsWith('+3 · ')).toBe(true);
    expect(k(0, 100).detail.inTime).toBe(false);
  });

  it('states and result texts of a raid row', () => {
    expect(buildLocalRun(row('a', { aborted: true }), null).resultClass).toBe('abrt');
    expect(buildLocalRun(row('b', { success: null, ended_at: null }), null).resultClass).toBe('up');
    const w = buildLocalRun(row('c'), null);
    expect([w.result, w.resultClass, w.pct]).toEqual(['Wipe', 'wipec', 40]);
    expect(buildLocalRun(row('d', { success: true }), null).pct).toBeUndefined();
  });

  it('the local view carries the lead-in and the recorder falls back to the identity, then "You"', () => {
    const r = buildLocalRun(row('a', { lead_in_ms: 2500 }), null);
    expect(r.perspectives).toEqual([
      expect.objectContaining({ id: 'a', leadInMs: 2500, isMe: true, character: 'You', isLocal: true }),
    ]);
    expect(buildLocalRun(row('a'), 'Jaina').perspectives[0].character).toBe('Jaina');
    setLocale('de');
    expect(buildLocalRun(row('a'), null).perspectives[0].character).toBe('Du');
  });

  it('runs built in one pass over the rows carry the same texts as runs built one by one, in either language', () => {
    // Rows that ask for different texts of one kind (difficulties, results, states) in one pass.
    const rows = [
      row('n', { difficulty: 14, success: true }),
      row('h', { difficulty: 15 }),
      row('m', { difficulty: 16, success: null }),
      row('l', { difficulty: 17, aborted: true }),
      row('u', { difficulty: null, success: null, ended_at: null }),
      row('x', { difficulty: 99 }),
      row('k', { content_type: 'mythic_plus', title: 'The Stonevault', difficulty: 12, success: false }),
      row('a', {
        content_type: 'arena',
        pvp: pvpInfo({ match_type: 'Rated Solo Shuffle', bracket: 'Solo Shuffle', rating: 1800, winner: 0 }),
        success: true,
      }),
      row('d', {
        deaths: [
          deathRecord({
            name: 'Tasadin',
            time: 8,
            cause: 'Void Bolt',
            recap: [recapEntry({ kind: 'heal', amount: 5 }), recapEntry({ amount: 9, overkill: true })],
          }),
        ],
      }),
    ];
    const input = (r: RecordingRow[]) => ({
      rows: r,
      identityName: null,
      signedIn: false,
      myUserId: null,
      cloud: [],
      metaOf: () => null,
    });
    for (const lang of ['en', 'de', 'en']) {
      setLocale(lang);
      const one = JSON.stringify(rows.map((r) => buildLocalRun(r, null)));
      expect(JSON.stringify(mergeRuns(input(rows)))).toBe(one);
    }
    setLocale('de');
    expect(mergeRuns(input([row('w')]))[0].result).toBe(buildLocalRun(row('w'), null).result);
    expect(mergeRuns(input([row('w')]))[0].perspectives[0].character).toBe('Du');
  });

  it('a run builds its deaths, interrupts and events when first read, once, and keeps what is written to them', () => {
    const r = buildLocalRun(
      row('f', {
        roster: [rosterMember({ name: 'Tasadin', class: 'mage', role: 'dps' })],
        deaths: [
          deathRecord({
            name: 'Tasadin',
            time: 30,
            cause: 'Void Bolt',
            recap: [recapEntry({ spell: 'Void Bolt', amount: 900, overkill: true, secs_before: 1 })],
          }),
        ],
        interrupts: [interruptRecord({ time: 12, source: 'Bladewatch', spell: 'Kick' })],
      }),
      null,
    );
    expect(r.detail.events.map((e) => [e.type, e.time, e.label])).toEqual([
      ['int', 12, 'Bladewatch: Kick'],
      ['death', 30, 'Tasadin'],
    ]);
    expect(r.detail.deaths).toBe(r.detail.deaths);
    expect(r.detail.events).toBe(r.detail.events);
    expect(r.detail.deaths[0]).toMatchObject({
      player: 'Tasadin',
      playerClass: 'mage',
      damage: '−900',
      cause: 'Void Bolt',
    });
    r.detail.interrupts = [];
    expect(r.detail.interrupts).toEqual([]);
    expect({ ...r.detail }.deaths).toBe(r.detail.deaths);
  });

  it('facets filter by badge, result and key; stored facets are read defensively', () => {
    const runs = [buildLocalRun(row('h'), null), buildLocalRun(row('m', { difficulty: 16, success: true }), null)];
    expect(applyFacets(runs, { ...defaultFacets(), diffs: ['H'] }).map((r) => r.id)).toEqual(['h']);
    expect(applyFacets(runs, { ...defaultFacets(), results: ['kill'] }).map((r) => r.id)).toEqual(['m']);
    // The store's facets are reactive; boss, dungeon and key level each narrow the list.
    const mixed = [
      ...runs,
      buildLocalRun(row('k7', { content_type: 'mythic_plus', title: 'The Stonevault', difficulty: 7 }), null),
      buildLocalRun(row('k12', { content_type: 'mythic_plus', title: 'The Stonevault', difficulty: 12 }), null),
      buildLocalRun(row('o', { title: 'Other Boss', encounter_id: null }), null),
    ];
    const cases: [Partial<ReturnType<typeof defaultFacets>>, string[]][] = [
      [{}, ['h', 'm', 'k7', 'k12', 'o']],
      [{ boss: 'Other Boss' }, ['o']],
      [{ dungeon: mixed[2].name.split(',')[0] }, ['k7', 'k12']],
      [{ minKey: 10 }, ['k12']],
      [{ diffs: ['H', 'M'], results: ['wipe'] }, ['h', 'o']],
    ];
    for (const [f, ids] of cases) {
      const facets = reactive({ ...defaultFacets(), ...f });
      const out = applyFacets(mixed, facets);
      expect(out.map((r) => r.id)).toEqual(ids);
      expect(out).not.toBe(mixed);
    }
    const read = readFacetsByCategory({
      raid: { facets: { diffs: ['H', 3], boss: 5, minKey: 'x' }, sort: 'bogus' },
      mplus: 7,
    });
    expect(read).toEqual({
      raid: { facets: { diffs: ['H'], results: [], boss: '', dungeon: '', minKey: 0 }, sort: 'recent' },
    });
  });
});

describe('library store', () => {
  it('the runs are rebuilt when the sign-in, the user or the name changes, not when the sign-in only passes through checking', async () => {
    setActivePinia(createPinia());
    const identity = { name: 'Jaina', realm: null, guid: '' };
    fakeNative({
      list_recordings: () => [row('a'), row('b', { recorder: null, file_path: '/v/b.mp4' })],
      get_identity: () => identity,
      get_settings: () => settingsView(),
    });
    const library = useLibraryStore();
    const cloud = useCloudStore();
    await library.fetchRecordings();
    const first = library.runs;
    expect(first.map((r) => r.perspectives[0].character)).toEqual(['Jaina', 'Jaina']);
    // A start's sign-in check that ends signed out, a cloud list while signed out, the same name again.
    for (const state of ['checking', 'unreachable', 'idle'] as const) cloud.authState = state;
    const other = cloudRecording({
      id: 'c1',
      user_id: 9,
      guild_id: 4,
      title: 'Fractillus',
      uploader_name: 'Thrall',
      size_bytes: 1,
      encounter_id: 3134,
      difficulty: 'heroic',
      result: 'kill',
      started_at: '2025-01-09T20:00:00Z',
      duration_s: 300,
      roster: [],
      spans: [],
    });
    cloud.recordings = [other];
    library.identity = { ...identity };
    expect(library.runs).toBe(first);
    // What does change them: the name, and signing in with the cloud's recordings.
    library.identity = { ...identity, name: 'Anduin' };
    expect(library.runs.map((r) => r.perspectives[0].character)).toEqual(['Anduin', 'Anduin']);
    cloud.user = cloudUser();
    cloud.authState = 'ok';
    expect(library.runs.map((r) => [r.id, r.source])).toEqual([
      ['a', 'local'],
      ['b', 'local'],
      ['c1', 'cloud'],
    ]);
  });
});

describe('run list grouping', () => {
  const at = (h: number, m = 0) => new Date(2025, 0, 10, h, m).getTime();
  it('pulls within 180 minutes form one session; a later pull opens a new one; reset pulls do not count', () => {
    const runs = [
      buildLocalRun(row('p1', { started_at: at(20), duration_secs: 300 }), null),
      buildLocalRun(row('p2', { started_at: at(20, 10), duration_secs: 20, lowest_hp_pct: 95 }), null),
      buildLocalRun(row('p3', { started_at: at(21), duration_secs: 300, lowest_hp_pct: 12 }), null),
      buildLocalRun(row('p4', { started_at: new Date(2025, 0, 11, 0, 10).getTime(), duration_secs: 300 }), null),
    ];
    // every pull's duration comes from duration_secs
    runs.forEach((r, i) => (r.detail.dur = [300, 20, 300, 300][i]));
    expect(isResetPull(runs[1])).toBe(true);
    const groups = groupRuns(runs.slice().reverse(), 'recent', at(23, 59));
    const items = groups.flatMap((g) => g.items);
    const session = items.find((i) => i.kind === 'session');
    expect(session && session.kind === 'session' && session.pulls.map((p) => p.id)).toEqual(['p3', 'p2', 'p1']);
    expect(session && session.kind === 'session' && [session.effectivePullCount, session.bestPercent]).toEqual([2, 12]);
    expect(items.some((i) => i.kind === 'run' && i.run.id === 'p4')).toBe(true);
  });

  it('a pull at 02:00 belongs to the previous evening', () => {
    const now = new Date(2025, 0, 11, 12).getTime();
    expect(dayLabel(new Date(2025, 0, 11, 2).getTime(), now)).toBe('Yesterday');
    expect(dayLabel(new Date(2025, 0, 11, 7).getTime(), now)).toBe('Today');
    // Older days by weekday and date, in the language shown at the time. The punctuation
    // between them is the ICU's and differs between versions ("Wed 08/01", "Wed, 08/01"):
    // only the parts are compared.
    const older = new Date(2025, 0, 8, 20).getTime();
    const parts = (s: string) => s.match(/\p{L}+|\d+/gu);
    expect(parts(dayLabel(older, now))).toEqual(['Wed', '08', '01']);
    setLocale('de');
    expect(parts(dayLabel(older, now))).toEqual(['Mi', '08', '01']);
    setLocale('en');
    expect(parts(dayLabel(older, now))).toEqual(['Wed', '08', '01']);
  });
});

describe('video time, markers and clips', () => {
  it('lead-in of 2.5 s: switching at 40 s to a view without lead-in starts at 37.5 s; the death clip spans 4.5–17.5 s', () => {
    expect(switchStartAt(40, 2500, 0)).toBe(37.5);
    expect(deathClipRange(12.5, 300)).toEqual([4.5, 17.5]);
    expect(deathClipRange(2, 0)).toEqual([0, 7]);
  });

  it('a second jump right after the first starts from the first marker', () => {
    const ev: RunEvent[] = [20, 40, 60].map((t) => ({ time: t, type: 'death', label: 'x' }));
    const first = nextMarker(ev, referenceTime(0, null))!;
    expect(first).toBe(20);
    // the player sits in the pre-roll at 15 s
    expect(nextMarker(ev, referenceTime(15, first))).toBe(40);
    expect(prevMarker(ev, referenceTime(45, null))).toBe(40);
  });
});

describe('timeline geometry', () => {
  it('ticks, zoom limits, clusters and health read-out', () => {
    expect(ticks(0, 600)).toEqual([0, 120, 240, 360, 480]);
    expect(ticks(0, 40)).toEqual([0, 15, 30]);
    let v = { s: 0, e: 20 };
    v = zoomRange(v, 100, 0.5, true)!;
    expect(v.e - v.s).toBeCloseTo(16);
    for (let i = 0; i < 20; i++) v = zoomRange(v, 100, 0.5, true)!;
    expect(v.e - v.s).toBeCloseTo(3);
    expect(zoomRange({ s: 0, e: 90 }, 100, 0.5, false)).toBeNull();
    const ints: RunEvent[] = [0, 5, 14].map((px) => ({ time: px / 8, type: 'int', label: 'i' }));
    expect(clusterInterrupts(ints, 0, 100, 800).map((c) => c.n)).toEqual([2, 1]);
    const hp = [
      { time: 10, hp: 80 },
      { time: 20, hp: 60 },
    ];
    expect([hpAt(hp, 15), hpAt(hp, 5), hpAt(hp, 30)]).toEqual([70, 80, 60]);
  });

  it('defensive bars and realm slugs', () => {
    const b = defensiveBar(20, 6, 30);
    expect(b.left).toBeCloseTo(((30 - 20) / 30) * 100);
    expect(b.width).toBeCloseTo((6 / 30) * 100);
    expect(defensiveBar(5, 0, 0)).toEqual({ left: 70, width: 30 });
    expect([realmSlug('Aerie Peak'), realmSlug("Quel'Thalas"), realmSlug('Ravencrest-EU')]).toEqual([
      'aerie-peak',
      'quelthalas',
      'ravencrest',
    ]);
  });
});

describe('meter', () => {
  it('the window in video time is moved onto the events’ fight time by the lead-in', () => {
    // Events at fight seconds 0..29; the window 12–22 s of video with a 2 s lead-in is fight 10–20 s.
    const events = Array.from({ length: 30 }, (_, t) => meterEvent({ t, source: 'A', kind: 'dmg', amount: 100 }));
    const rows = meterRows(events, [], {
      kind: 'dmg',
      mode: 'infight',
      active: true,
      selStart: 12,
      selEnd: 22,
      duration: 60,
      leadInMs: 2000,
    });
    expect(rows[0].value).toBe(1100);
    expect(rows[0].rInfight).toBeCloseTo(100);
    expect(rows[0].rOverall).toBeCloseTo(110);
  });

  it('without events the roster totals are used', () => {
    const rows = meterRows([], [rosterMember({ name: 'B', damage: 500 }), rosterMember({ name: 'C', damage: 0 })], {
      kind: 'dmg',
      mode: 'overall',
      active: false,
      selStart: 0,
      selEnd: 0,
      duration: 10,
      leadInMs: 0,
    });
    expect(rows.map((r) => [r.name, r.rate, r.pct])).toEqual([['B', 50, 100]]);
  });
});
