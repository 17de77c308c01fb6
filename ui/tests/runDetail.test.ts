import { enableAutoUnmount, mount } from '@vue/test-utils';
import { createPinia, setActivePinia } from 'pinia';
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import type { RecordingRow } from '../src/api/generated/commands';
import { i18n, setLocale } from '../src/i18n';
import { buildCloudRun, buildLocalRun } from '../src/lib/runModel';
import RunDetail from '../src/views/library/RunDetail.vue';
import { wclCharacter, wclFailure } from '../src/views/library/useWclLink';
import { useLibraryStore } from '../src/stores/library';
import { deferred, fakeNative, flush, pvpInfo, rosterMember, row, type Plain } from './helpers';

beforeEach(() => {
  setActivePinia(createPinia());
  setLocale('en');
});
// Every detail mounted here is unmounted after its test: one left mounted renders again when its
// loads resolve, after the test's environment is gone.
enableAutoUnmount(afterEach);

describe('Warcraft Logs search', () => {
  const roster = [
    rosterMember({ name: 'Nyx' }),
    rosterMember({ name: 'Ayla', realm: 'Blackhand' }),
    rosterMember({ name: 'Jaina', realm: 'Antonidas' }),
  ];
  it.each([
    ['the point of view’s character when it has a realm', 'Jaina', { name: 'Jaina', realm: 'Antonidas' }],
    ['else the first member with a realm', 'Nyx', { name: 'Ayla', realm: 'Blackhand' }],
    ['no point of view', undefined, { name: 'Ayla', realm: 'Blackhand' }],
  ])('character: %s', (_n, pov, who) => {
    expect(wclCharacter(roster, pov)).toEqual(who);
  });
  it('no member with a realm gives no character; errors: sign-in by key in any case, else the text without "Error: "', () => {
    expect(wclCharacter([rosterMember({ name: 'Nyx', realm: '' })], 'Nyx')).toBeNull();
    expect(wclFailure('NOT_LOGGED_IN')).toEqual({ key: 'runDetail.wclNeedsLogin' });
    expect(wclFailure(new Error('Error: rate <limited>'))).toEqual({ text: 'rate <limited>' });
  });

  const mountRun = (over: Record<string, unknown>) =>
    mount(RunDetail, {
      props: { run: buildLocalRun(row({ file_path: null, ...over }) as unknown as RecordingRow, null) },
      global: { plugins: [i18n], directives: { tooltip: {} } },
    });
  const button = (w: ReturnType<typeof mountRun>) => w.get('[data-testid=wcl]');

  it('a raid searches with the run, the roster character, region, encounter and start, remembers the address and opens it', async () => {
    const found = deferred<string | null>();
    const native = fakeNative({ find_wcl_link: () => found.promise, open_url: () => null });
    const w = mountRun({ roster: [{ name: 'Ayla', realm: 'Blackhand' }], encounter_id: 3135 });
    expect(button(w).text()).toBe('Find logs');
    await button(w).trigger('click');
    expect(button(w).text()).toBe('Searching…');
    expect(button(w).attributes('disabled')).toBeDefined();
    expect(native.callsOf('find_wcl_link')).toEqual([
      { id: 'r1', name: 'Ayla', realm: 'Blackhand', region: 'eu', encounterId: 3135, startedAt: 1_700_000_000_000 },
    ]);
    found.resolve('https://www.warcraftlogs.com/reports/abc#fight=3');
    await flush();
    expect(native.callsOf('open_url')).toEqual([{ url: 'https://www.warcraftlogs.com/reports/abc#fight=3' }]);
    expect(button(w).text()).toBe('Open log');
    await button(w).trigger('click');
    expect(native.callsOf('find_wcl_link').length).toBe(1);
    expect(native.callsOf('open_url').length).toBe(2);
  });

  it.each([
    [
      'a stored address opens without a search',
      { wcl_url: 'https://w/r/1', roster: [{ name: 'A', realm: 'B' }] },
      null,
      'Open log',
      '',
    ],
    [
      'no realm in the roster',
      { roster: [{ name: 'A' }] },
      null,
      'Find logs',
      'No realm in the roster — a newer recording is needed.',
    ],
    [
      'no report found',
      { roster: [{ name: 'A', realm: 'B' }] },
      () => null,
      'Find logs',
      'No matching WarcraftLogs report found.',
    ],
    [
      'not signed in',
      { roster: [{ name: 'A', realm: 'B' }] },
      () => {
        throw 'not_logged_in';
      },
      'Find logs',
      'Sign in to Korvalen to search.',
    ],
  ])('%s', async (_n, over, handler, label, message) => {
    const native = fakeNative({ open_url: () => null, ...(handler ? { find_wcl_link: handler } : {}) });
    const w = mountRun({ encounter_id: 3135, ...over });
    await button(w).trigger('click');
    await flush();
    expect(button(w).text()).toBe(label);
    expect(w.find('[data-testid=wcl-message]').exists() ? w.get('[data-testid=wcl-message]').text() : '').toBe(message);
    if (!message) expect(native.callsOf('open_url')).toEqual([{ url: 'https://w/r/1' }]);
  });

  it('keystones search with encounter 0; a raid without an encounter has no button', async () => {
    const native = fakeNative({ find_wcl_link: () => null });
    const key = mountRun({ content_type: 'mythic_plus', encounter_id: 12, roster: [{ name: 'A', realm: 'B' }] });
    await button(key).trigger('click');
    expect(native.callsOf('find_wcl_link')[0]).toMatchObject({ encounterId: 0 });
    expect(mountRun({ encounter_id: null }).find('[data-testid=wcl]').exists()).toBe(false);
  });
});

describe('run detail header', () => {
  it.each([
    ['a wipe with known boss health shows it', { success: false, lowest_hp_pct: 40 }, 'WIPE 40%'],
    ['a wipe without boss health shows no empty percentage', { success: false, lowest_hp_pct: null }, 'WIPE'],
  ])('%s', (_n, over, text) => {
    fakeNative({});
    const w = mount(RunDetail, {
      props: { run: buildLocalRun(row({ file_path: null, ...over }) as unknown as RecordingRow, null) },
      global: { plugins: [i18n], directives: { tooltip: {} } },
    });
    expect(w.get('[data-testid=result-badge]').text()).toBe(text);
  });

  it('a rated arena shows its bracket and rating; a raid shows neither', () => {
    fakeNative({});
    const mountRow = (over: Record<string, unknown>) =>
      mount(RunDetail, {
        props: { run: buildLocalRun(row({ file_path: null, ...over }) as unknown as RecordingRow, null) },
        global: { plugins: [i18n], directives: { tooltip: {} } },
      });
    const arena = mountRow({
      content_type: 'arena',
      title: 'Nagrand Arena',
      success: null,
      pvp: pvpInfo({ match_type: 'Rated Arena 3v3', bracket: '3v3', rating: 2100, duration_secs: 190 }),
    });
    expect(arena.get('[data-testid=pvp-bracket]').text()).toBe('3v3');
    expect(arena.get('[data-testid=pvp-rating]').text()).toContain('2100');
    const raid = mountRow({});
    expect(raid.find('[data-testid=pvp-bracket]').exists()).toBe(false);
    expect(raid.find('[data-testid=pvp-rating]').exists()).toBe(false);
  });
});

describe('clips of a run in the meta row', () => {
  const src = row({ id: 'src', title: 'Boss' });
  const clipRow = (id: string, over: Plain<RecordingRow> = {}) =>
    row({
      id,
      content_type: 'clip',
      title: `Clip ${id}`,
      source_recording_id: 'src',
      file_path: `/tmp/rec/${id}.mp4`,
      ...over,
    });
  const mountFor = (id: string, rows: RecordingRow[]) => {
    fakeNative({});
    const library = useLibraryStore();
    library.rows = rows;
    const run = library.runs.find((r) => r.id === id)!;
    const w = mount(RunDetail, {
      props: { run },
      global: { plugins: [i18n], directives: { tooltip: {} } },
      attachTo: document.body,
    });
    return { library, w };
  };

  it('counts the local clips of a run with its video, lists them and opens one in the clip category', async () => {
    const { library, w } = mountFor('src', [src, clipRow('c1'), clipRow('c2', { cloud_record_id: 'cc2' })]);
    const badge = w.get('[data-testid=clips-badge]');
    expect(badge.text()).toBe('✂ 2');
    expect(w.find('[data-testid=clips-menu]').exists()).toBe(false);
    await badge.trigger('click');
    const items = w.findAll('[data-testid=clips-menu-item]');
    expect(items.map((i) => [i.attributes('data-id'), i.find('em').text()])).toEqual(
      expect.arrayContaining([
        ['c1', 'Local'],
        ['c2', 'Local'],
      ]),
    );
    // A click elsewhere closes the menu.
    document.body.click();
    await flush();
    expect(w.find('[data-testid=clips-menu]').exists()).toBe(false);
    await badge.trigger('click');
    await w.get('[data-testid=clips-menu-item][data-id=c2]').trigger('click');
    expect(library.filter).toBe('clip');
    expect(library.selectedId).toBe('c2');
  });

  it('no badge without clips, for a run without its video, or on a clip; a clip leads back to its original', async () => {
    expect(mountFor('src', [src]).w.find('[data-testid=clips-badge]').exists()).toBe(false);
    expect(
      mountFor('src', [{ ...src, file_path: null }, clipRow('c1')])
        .w.find('[data-testid=clips-badge]')
        .exists(),
    ).toBe(false);
    const { library, w } = mountFor('c1', [src, clipRow('c1')]);
    expect(w.find('[data-testid=clips-badge]').exists()).toBe(false);
    library.setFilter('clip');
    await w.get('[data-testid=to-original]').trigger('click');
    expect(library.filter).toBe('all');
    expect(library.selectedId).toBe('src');
    // A clip whose source is gone has no way back.
    expect(
      mountFor('c1', [clipRow('c1')])
        .w.find('[data-testid=to-original]')
        .exists(),
    ).toBe(false);
  });
});

describe('cloud point of view', () => {
  const cloudRec = (id: string, status = 'ready') =>
    ({
      id,
      user_id: 7,
      guild_id: null,
      title: 'Cloud run',
      status,
      content_type: 'raid',
      started_at: '2026-12-16T20:00:00Z',
      duration_s: 6,
      uploader_name: 'Jaina',
      perspective_ids: [],
      clip_ids: [],
      pull_clip_ids: [],
      client_recording_id: null,
      roster: [],
      spans: [],
    }) as never;
  it.each([
    ['a ready view gets its playback address when the detail opens on it', 'ready', 1],
    ['a view still processing is not asked for', 'processing', 0],
  ])('%s', async (_n, status, calls) => {
    // No stream in the answer: no player is made (the test stays without media).
    const native = fakeNative({ cloud_playback_url: () => ({ stream_url: '', embed_url: null }) });
    const rec = cloudRec('c1', status);
    mount(RunDetail, {
      props: { run: buildCloudRun(rec, [rec], 7, null) },
      global: { plugins: [i18n], directives: { tooltip: {} } },
    });
    await flush();
    expect(native.callsOf('cloud_playback_url')).toEqual(calls ? [{ recordingId: 'c1' }] : []);
  });
});
