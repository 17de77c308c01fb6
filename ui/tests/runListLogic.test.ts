// The run list's pure rules: the range a shift-click ticks over real grouped rows (days, an open
// session with its pulls, single runs), the result texts of sessions and pulls, the column title.
import { describe, expect, it } from 'vitest';
import type { RecordingRow } from '../src/api/generated/commands';
import { i18n, setLocale } from '../src/i18n';
import { flattenGroups, groupRuns, type ListRow } from '../src/lib/runList';
import { buildCloudRun, buildLocalRun, uploadBlock } from '../src/lib/runModel';
import {
  moveRow,
  pullResult,
  rangeChecked,
  sessionResult,
  startRow,
  titleKey,
  uploadableRuns,
} from '../src/views/library/runListLogic';
import { rid, row } from './helpers';

setLocale('en');
const t = i18n.global.t as (k: string, n?: Record<string, unknown>) => string;
const evening = new Date(2026, 2, 3, 20, 0).getTime();
const run = (o: Record<string, unknown>) => buildLocalRun(row(o) as unknown as RecordingRow, null);
// Three pulls of one boss in a row, another boss after them, and a run the evening before.
const runs = [
  run({ id: 'p1', encounter_id: 7, title: 'Boss', pull_number: 1, started_at: evening, success: false }),
  run({ id: 'p2', encounter_id: 7, title: 'Boss', pull_number: 2, started_at: evening + 600_000, success: false }),
  run({ id: 'p3', encounter_id: 7, title: 'Boss', pull_number: 3, started_at: evening + 1_200_000 }),
  run({ id: 'b', encounter_id: 8, title: 'Other', started_at: evening + 2_400_000 }),
  run({ id: 'old', encounter_id: 9, title: 'Old', started_at: evening - 86_400_000 }),
];
const rows: ListRow[] = flattenGroups(groupRuns(runs, 'recent', evening + 3_600_000), () => true);
const keyOf = (id: string) => rows.find((r) => r.type !== 'day' && r.type !== 'session' && r.run.id === id)!.key;
const sessionKey = rows.find((r) => r.type === 'session')!.key;

describe('run list: shift-click range', () => {
  it.each([
    ['from a run down to the run of the day before', keyOf('b'), keyOf('old'), ['b', 'p1', 'p2', 'p3', 'old']],
    ['upwards from a pull to the run above', keyOf('p2'), keyOf('b'), ['b', 'p1', 'p2', 'p3']],
    ['a session row takes every pull of it', sessionKey, sessionKey, ['p1', 'p2', 'p3']],
    ['without an anchor, the clicked row alone', null, keyOf('p2'), ['p2']],
  ])('%s', (_n, anchor, key, ids) => {
    const r = rangeChecked(rows, anchor, key);
    expect(new Set(r.ids)).toEqual(new Set(ids));
    expect(r.anchor).toBe(anchor ?? key);
  });
  it('a day heading is no row to tick: the first row (the newest run) stands for it', () => {
    const day = rows.find((r) => r.type === 'day')!;
    expect(rangeChecked(rows, null, day.key).ids).toEqual(['b']);
  });
});

describe('run list: the keyboard', () => {
  // The rows by what they show: 'day', 'session', or a run's id.
  const names: string[] = rows.map((r) => (r.type === 'day' ? 'day' : r.type === 'session' ? 'session' : r.run.id));
  const at = (name: string) => names.indexOf(name);
  it('the rows under test: two days, a session of three pulls, single runs', () => {
    expect(names).toEqual(['day', 'b', 'session', 'p3', 'p2', 'p1', 'day', 'old']);
  });
  it.each([
    ['down from a run to the session below', 'b', 'next', 'session'],
    ['down from the last pull over the day heading', 'p1', 'next', 'old'],
    ['up from the first run of a day over its heading', 'old', 'prev', 'p1'],
    ['down from the last row stays there', 'old', 'next', 'old'],
    ['up from the first row stays there', 'b', 'prev', 'b'],
    ['Home: the first run', 'p2', 'first', 'b'],
    ['End: the last run', 'b', 'last', 'old'],
  ] as const)('%s', (_n, from, move, to) => {
    expect(names[moveRow(rows, at(from), move)]).toBe(to);
  });
  it('without a row to start from, down takes the first and up the last; an empty list has none', () => {
    expect(names[moveRow(rows, -1, 'next')]).toBe('b');
    expect(names[moveRow(rows, -1, 'prev')]).toBe('old');
    const days = rows.filter((r) => r.type === 'day');
    expect(moveRow(days, 0, 'next')).toBe(-1);
    expect(moveRow([], -1, 'first')).toBe(-1);
  });
  it.each([
    ['the row it was on', keyOf('p2'), 'old', 'p2'],
    ['a row gone from the list: the selected run', 'gone', 'old', 'old'],
    ['no row yet: the selected run', null, 'p3', 'p3'],
    ['a day heading is no row to be on', rows[0].key, 'old', 'old'],
    ['the selected run in a folded session: the session', null, 'p2', 'session'],
    ['nothing selected: the first run', null, '', 'b'],
  ] as const)('the row it starts on: %s', (_n, current, selected, to) => {
    const list = _n.includes('folded')
      ? flattenGroups(groupRuns(runs, 'recent', evening + 3_600_000), () => false)
      : rows;
    const shown: string[] = list.map((r) => (r.type === 'day' ? 'day' : r.type === 'session' ? 'session' : r.run.id));
    expect(shown[startRow(list, current, selected ? rid(selected) : '')]).toBe(to);
  });
});

describe('run list: texts', () => {
  const session = rows.find((r) => r.type === 'session')!;
  it('a session with a kill says so; a pull that wiped shows the boss’s health or "Wipe"', () => {
    expect(session.type === 'session' && sessionResult(t, session.session)).toBe('Kill');
    expect(pullResult(t, run({ success: false, lowest_hp_pct: 41.2 }))).toBe('41%');
    expect(pullResult(t, run({ success: false }))).toBe('Wipe');
  });
  it.each([
    ['raid', 'tries.titleRaid'],
    ['saved', 'category.saved'],
    ['all', 'tries.titleAll'],
  ] as const)('the title of "%s"', (cat, key) => expect(titleKey(cat)).toBe(key));
  it('uploads take local runs with a video and no cloud copy', () => {
    const list = [run({ id: 'a' }), run({ id: 'b', file_path: null }), run({ id: 'c', cloud_record_id: 'x' })];
    expect(uploadableRuns(list).map((r) => r.id)).toEqual(['a']);
  });
});

// The one rule of what may be uploaded, asked by the run detail's button, the run menu and the
// upload of ticked runs.
describe('the upload rule', () => {
  const cloudRun = buildCloudRun(
    { id: 'c1', user_id: 7, title: 'Boss', status: 'ready', content_type: 'raid', roster: [], spans: [] } as never,
    [],
    7,
    null,
  );
  it.each([
    ['a local recording with its video', run({}), null],
    ['a library row without its video', run({ file_path: null }), 'noVideo'],
    ['a row without its video, even aborted or uploaded', run({ file_path: null, aborted: true }), 'noVideo'],
    ['already in the cloud', run({ cloud_record_id: 'x' }), 'uploaded'],
    ['aborted', run({ aborted: true }), 'aborted'],
    ['a cloud-only run', cloudRun, 'notLocal'],
  ])('%s', (_n, r, block) => {
    expect(uploadBlock(r)).toBe(block);
    expect(uploadableRuns([r]).length).toBe(block === null ? 1 : 0);
  });
});
