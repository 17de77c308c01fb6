// The rail and the run list's bulk actions on real components over a scripted native side: the
// status dot, the REC badge and the record button's running time, the update box, the uploads
// badge and the settings dot, the account button; bulk delete asking with its counts and
// deleting exactly what was confirmed, the Delete key, bulk upload asking for its target.
import { flushPromises, mount, type VueWrapper } from '@vue/test-utils';
import { createPinia, setActivePinia } from 'pinia';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { Directive } from 'vue';
import type { RecordingRow } from '../src/api/generated/commands';
import CategoryRail from '../src/components/CategoryRail.vue';
import { resetToasts, useToasts } from '../src/composables/toasts';
import { i18n, setLocale } from '../src/i18n';
import { railStatus, type RailStatusInput } from '../src/lib/railStatus';
import { useCloudStore } from '../src/stores/cloud/account';
import { useUploadsStore } from '../src/stores/cloud/uploads';
import { useRealtimeStore } from '../src/stores/cloud/realtime';
import { useLibraryStore } from '../src/stores/library';
import { useUpdaterStore } from '../src/stores/updater';
import TriesColumn from '../src/views/library/TriesColumn.vue';
import { cloudRecording, cloudUser, deferred, fakeNative, rid, row, settingsView, type FakeNative } from './helpers';

// The tooltip's text on the element, for the test to read.
const tip: Directive<HTMLElement, unknown> = {
  mounted: (el, b) => void (el.dataset.tip = b.value ? JSON.stringify(b.value) : ''),
  updated: (el, b) => void (el.dataset.tip = b.value ? JSON.stringify(b.value) : ''),
};
const tipOf = (w: VueWrapper, sel: string) => {
  const raw = (w.get(sel).element as HTMLElement).dataset.tip;
  return raw ? JSON.parse(raw) : '';
};
const mounted: VueWrapper[] = [];
function mountIt<T>(c: T, props: Record<string, unknown> = {}): VueWrapper {
  const w = mount(c as never, {
    props: props as never,
    global: { plugins: [i18n], directives: { tooltip: tip } },
    attachTo: document.body,
  });
  mounted.push(w);
  return w;
}
beforeEach(() => {
  setActivePinia(createPinia());
  setLocale('en');
  resetToasts();
});
afterEach(() => {
  for (const w of mounted.splice(0)) w.unmount();
  vi.useRealTimers();
});

describe('status dot', () => {
  const base: RailStatusInput = { authState: 'ok', local: null, user: null, latencyMs: null };
  const user = (used: number, limit: number, guilds: [number, number][] = []) => ({
    storage_used_bytes: used,
    storage_limit_bytes: limit,
    guilds: guilds.map(([u, l]) => ({ storage_used_bytes: u, storage_limit_bytes: l })),
  });
  it.each([
    ['local 76 %, signed in, 120 ms', { local: { used_bytes: 76e9, cap_gb: 100 }, latencyMs: 120 }, 'warn'],
    ['a guild at 95 %', { user: user(1, 100, [[95, 100]]) }, 'danger'],
    ['signed out without a cap', { authState: 'idle', local: { used_bytes: 5e12, cap_gb: 0 } }, 'idle'],
    ['signed in, all below 75 %', { user: user(74, 100), local: { used_bytes: 1e9, cap_gb: 10 } }, 'ok'],
    ['a slow realtime link', { latencyMs: 301 }, 'warn'],
    ['sign-in refused', { authState: 'invalid' }, 'danger'],
    ['service unreachable', { authState: 'unreachable' }, 'danger'],
    ['no limit counts as unknown', { user: user(500, 0, [[9, 0]]) }, 'ok'],
    ['74.6 % rounds to 75', { user: user(746, 1000) }, 'warn'],
  ] as const)('%s → %s', (_n, over, want) => {
    expect(railStatus({ ...base, ...(over as Partial<RailStatusInput>) })).toBe(want);
  });
});

describe('rail', () => {
  function railNative(over: Record<string, (a: Record<string, unknown> | undefined) => unknown> = {}) {
    return fakeNative({
      get_recording_status: () => false,
      is_game_running: () => true,
      get_abandon_countdown: () => null,
      list_recordings: () => [],
      ...over,
    });
  }

  it('shows REC and the running time while recording, and starts and stops a recording', async () => {
    vi.useFakeTimers();
    let recording = false;
    const native = railNative({
      get_recording_status: () => recording,
      start_recording: () => {
        recording = true;
        return null;
      },
      stop_recording: () => {
        recording = false;
        return '/tmp/rec/manual.mp4';
      },
    });
    const w = mountIt(CategoryRail, { collapsed: false, view: 'library', connected: true });
    await vi.advanceTimersByTimeAsync(0);
    expect(w.find('[data-testid=rec-badge]').exists()).toBe(false);
    expect(tipOf(w, '[data-testid=record]')).toBe('Ready – click to start manually');
    await w.get('[data-testid=record]').trigger('click');
    await vi.advanceTimersByTimeAsync(0);
    expect(native.callsOf('start_recording')).toHaveLength(1);
    expect(w.get('[data-testid=rec-badge]').text()).toBe('REC');
    expect(w.get('[data-testid=record]').classes()).toContain('stop');
    await vi.advanceTimersByTimeAsync(65_000);
    expect(tipOf(w, '[data-testid=record]')).toBe('Recording 01:05 – click to stop');
    await w.get('[data-testid=record]').trigger('click');
    await vi.advanceTimersByTimeAsync(0);
    expect(w.find('[data-testid=rec-badge]').exists()).toBe(false);
    // A recording the automatic recorder started counts from when the rail sees it.
    recording = true;
    for (let i = 0; i < 25 && !w.find('[data-testid=rec-badge]').exists(); i++) await vi.advanceTimersByTimeAsync(100);
    expect(w.find('[data-testid=rec-badge]').exists()).toBe(true);
    await vi.advanceTimersByTimeAsync(3000);
    expect(tipOf(w, '[data-testid=record]')).toBe('Recording 00:03 – click to stop');
    // Collapsed, the badge stays.
    await w.setProps({ collapsed: true });
    expect(w.find('[data-testid=rec-badge]').exists()).toBe(true);
  });

  // One clock: the rail's button and the status card beside it count from the running row's
  // start as the library holds it, so they agree, also after a reload of the page.
  it('the rail and the status card show one recording time, from the running row, across a reload', async () => {
    vi.useFakeTimers();
    const start = 1_700_000_000_000;
    vi.setSystemTime(start + 90_400);
    let listed: RecordingRow[] = [];
    railNative({
      get_recording_status: () => true,
      list_recordings: () => listed,
    });
    const times = (w: VueWrapper) => [tipOf(w, '[data-testid=record]'), w.get('[data-testid=sc-state]').text()];
    // Not listed yet: both count from the moment the page saw it, and ask for a listing.
    let w = mountIt(CategoryRail, { collapsed: false, view: 'library', connected: true });
    await vi.advanceTimersByTimeAsync(0);
    await vi.advanceTimersByTimeAsync(2000);
    expect(times(w)).toEqual(['Recording 00:02 – click to stop', 'Recording · 00:02']);
    // Listed: both take the row's start.
    listed = [row({ id: 'run', started_at: start, ended_at: null, duration_secs: null, success: null }) as never];
    await useLibraryStore().fetchRecordings();
    await vi.advanceTimersByTimeAsync(1000);
    expect(times(w)).toEqual(['Recording 01:33 – click to stop', 'Recording · 01:33']);
    await vi.advanceTimersByTimeAsync(5000);
    expect(times(w)).toEqual(['Recording 01:38 – click to stop', 'Recording · 01:38']);
    // A reload: a new page, the same time.
    w.unmount();
    mounted.splice(mounted.indexOf(w), 1);
    setActivePinia(createPinia());
    await useLibraryStore().fetchRecordings();
    w = mountIt(CategoryRail, { collapsed: false, view: 'library', connected: true });
    await vi.advanceTimersByTimeAsync(0);
    expect(times(w)).toEqual(['Recording 01:38 – click to stop', 'Recording · 01:38']);
    await vi.advanceTimersByTimeAsync(60_000);
    expect(times(w)).toEqual(['Recording 02:38 – click to stop', 'Recording · 02:38']);
  });

  it('the record button waits for the recorder, and says what it is waiting for', async () => {
    vi.useFakeTimers();
    let ready = false;
    railNative({
      get_recording_status: () => {
        if (!ready) throw 'state not managed';
        return false;
      },
      is_game_running: () => false,
    });
    const w = mountIt(CategoryRail, { collapsed: true, view: 'library', connected: true });
    await vi.advanceTimersByTimeAsync(0);
    expect(w.get('[data-testid=record]').attributes('disabled')).toBeDefined();
    expect(tipOf(w, '[data-testid=record]')).toBe('Initializing…');
    ready = true;
    await vi.advanceTimersByTimeAsync(2000);
    expect(w.get('[data-testid=record]').attributes('disabled')).toBeUndefined();
    expect(tipOf(w, '[data-testid=record]')).toBe('Waiting for WoW');
  });

  it('offers an update, installs it with its percent, and shows an install error', async () => {
    const install = deferred<null>();
    railNative({
      check_update: () => ({
        available: true,
        current: '0.1.0',
        latest: '0.3.0-rc.1',
        notes: '',
        latest_is_stable: false,
        stable_version: null,
        stable_notes: null,
        stable_is_downgrade: false,
      }),
      install_update: () => install.promise,
    });
    const w = mountIt(CategoryRail, { collapsed: false, view: 'library', connected: true });
    expect(w.find('[data-testid=update-box]').exists()).toBe(false);
    expect(w.find('[data-testid=settings-dot]').exists()).toBe(false);
    const updater = useUpdaterStore();
    await updater.check(false);
    await flushPromises();
    expect(w.get('[data-testid=update-label]').text()).toBe('Prerelease available');
    expect(w.get('.up-ver').text()).toBe('v0.3.0-rc.1');
    expect(w.find('[data-testid=settings-dot]').exists()).toBe(true);
    updater.info!.latest_is_stable = true;
    await flushPromises();
    expect(w.get('[data-testid=update-label]').text()).toBe('Update available');
    await w.get('[data-testid=update-box]').trigger('click');
    expect(w.get('[data-testid=update-pct]').text()).toBe('0%');
    updater.downloadPct = 38;
    await flushPromises();
    expect(w.get('[data-testid=update-pct]').text()).toBe('38%');
    expect((w.get('.up-bar span').element as HTMLElement).style.width).toBe('38%');
    install.reject('backend: recording_in_progress');
    await flushPromises();
    expect(w.get('[data-testid=update-error]').text()).toBe(
      "Can't update while a recording is running — stop the recording first.",
    );
    expect(w.get('[data-testid=update-box]').attributes('disabled')).toBeUndefined();
  });

  it('counts unfinished uploads, names the account and sums up its state', async () => {
    railNative({ cloud_get_me: () => cloudUser({ name: 'jaina' }), cloud_list_recordings: () => [] });
    const w = mountIt(CategoryRail, { collapsed: false, view: 'library', connected: true });
    expect(w.get('[data-testid=account]').text()).toBe('C');
    expect(tipOf(w, '[data-testid=account]')).toBe('Not connected');
    await useCloudStore().check();
    const uploads = useUploadsStore();
    const item = (id: string, status: string) => ({
      id: rid(id),
      title: id,
      guildId: null,
      pct: 0,
      bytes: 0,
      total: 0,
      speed: 0,
      status: status as never,
      auto: false,
    });
    uploads.queue.push(item('a', 'uploading'), item('b', 'queued'), item('c', 'done'), item('d', 'error'));
    uploads.queue.push(item('e', 'paused'), item('f', 'held'));
    await flushPromises();
    expect(w.get('[data-testid=uploads-badge]').text()).toBe('4');
    expect(w.get('[data-testid=account]').text()).toBe('J');
    expect(tipOf(w, '[data-testid=account]')).toBe('jaina');
    expect(w.get('[data-testid=account]').attributes('data-status')).toBe('ok');
    useRealtimeStore().realtimeLatencyMs = 420;
    await flushPromises();
    expect(w.get('[data-testid=account]').attributes('data-status')).toBe('warn');
    // The popover opens from the account and closes when the rail folds.
    await w.get('[data-testid=account]').trigger('click');
    expect(document.querySelector('[data-testid=status-popover]')).not.toBeNull();
    await w.setProps({ collapsed: true });
    expect(document.querySelector('[data-testid=status-popover]')).toBeNull();
  });
});

describe('run list bulk actions', () => {
  // Local runs l1, l2 (l2 uploaded: its cloud copy is the user's), a cloud-only run of the user
  // (c-mine) and one of another player (c-other).
  const started = 1_700_000_000_000;
  const localRows = [
    row({ id: 'l1', title: 'One', started_at: started, encounter_id: 11 }),
    row({ id: 'l2', title: 'Two', started_at: started + 60_000, encounter_id: 12, cloud_record_id: 'c-l2' }),
  ];
  const cloudList = [
    cloudRecording({ id: 'c-l2', user_id: 7, title: 'Two', client_recording_id: 'l2' }),
    cloudRecording({ id: 'c-mine', user_id: 7, title: 'Mine', encounter_id: 13, started_at: '2023-11-14T22:20:00Z' }),
    cloudRecording({
      id: 'c-other',
      user_id: 8,
      title: 'Theirs',
      encounter_id: 14,
      started_at: '2023-11-14T22:30:00Z',
    }),
  ];
  let native: FakeNative;
  let rows: RecordingRow[];
  async function setup() {
    rows = localRows.map((r) => ({ ...r })) as unknown as RecordingRow[];
    native = fakeNative({
      list_recordings: () => rows,
      get_identity: () => null,
      get_settings: () => settingsView(),
      cloud_get_me: () => cloudUser(),
      cloud_list_recordings: () => cloudList,
      cloud_resumable_uploads: () => [],
      cloud_relink_recordings: () => 0,
      cloud_clear_stale_ids: () => null,
      delete_local_recording: (a) => {
        rows = rows.filter((r) => r.id !== a!.id);
        return null;
      },
      cloud_bulk_delete_recordings: (a) => ({ deleted: a!.cloudIds, failed: [] }),
    });
    const cloud = useCloudStore();
    await cloud.check();
    await cloud.fetchRecordings();
    const library = useLibraryStore();
    await library.fetchRecordings();
    const w = mountIt(TriesColumn, { collapsed: false });
    await flushPromises();
    return { w, library };
  }
  const check = (library: ReturnType<typeof useLibraryStore>, ids: string[]) => library.replaceChecked(ids.map(rid));
  const modal = () => document.querySelector('[data-testid=bulk-delete-modal]') as HTMLElement | null;

  it.each([
    [
      'two local runs and another player’s',
      ['l1', 'l2', 'c-other'],
      /2 local and 1 cloud/,
      /1 cloud recording isn't yours/,
    ],
    ['local runs only', ['l1'], /deleting 1 local recording\./, null],
    ['the user’s cloud run only', ['c-mine'], /deleting 1 cloud recording\./, null],
  ] as const)('asks with the counts: %s', async (_n, ids, info, foreign) => {
    const { w, library } = await setup();
    check(library, [...ids]);
    await flushPromises();
    await w.get('[data-testid=sel-delete]').trigger('click');
    expect(modal()!.textContent).toMatch(info);
    if (foreign) expect(modal()!.querySelector('[data-testid=bd-foreign]')!.textContent).toMatch(foreign);
    else expect(modal()!.querySelector('[data-testid=bd-foreign]')).toBeNull();
    expect(native.callsOf('delete_local_recording')).toEqual([]);
    expect(native.callsOf('cloud_bulk_delete_recordings')).toEqual([]);
  });

  it('deletes exactly the confirmed scope, and nothing when cancelled', async () => {
    const { w, library } = await setup();
    check(library, ['l1', 'l2', 'c-mine', 'c-other']);
    await flushPromises();
    await w.get('[data-testid=sel-delete]').trigger('click');
    // Two local and two of the user's cloud copies: the stacked choice.
    expect(modal()!.textContent).toMatch(/2 local and 2 cloud/);
    (modal()!.querySelector('.bd-stack > button:last-child') as HTMLButtonElement).click();
    await flushPromises();
    expect(modal()).toBeNull();
    expect(native.callsOf('delete_local_recording')).toEqual([]);
    expect(native.callsOf('cloud_bulk_delete_recordings')).toEqual([]);
    expect(library.checkedIds.size).toBe(4);

    await w.get('[data-testid=sel-delete]').trigger('click');
    (modal()!.querySelector('[data-testid=bd-cloud]') as HTMLButtonElement).click();
    await flushPromises();
    expect(native.callsOf('delete_local_recording')).toEqual([]);
    expect(native.callsOf('cloud_bulk_delete_recordings')).toEqual([{ cloudIds: ['c-l2', 'c-mine'] }]);
    expect(library.checkedIds.size).toBe(0);
    expect(modal()).toBeNull();
  });

  it('only another player’s cloud run checked: Delete clears the checks without asking', async () => {
    const { w, library } = await setup();
    check(library, ['c-other']);
    await flushPromises();
    await w.get('[data-testid=sel-delete]').trigger('click');
    expect(modal()).toBeNull();
    expect(library.checkedIds.size).toBe(0);
  });

  it('the Delete key asks too, but not while typing in the search', async () => {
    const { w, library } = await setup();
    check(library, ['l1']);
    await flushPromises();
    const search = w.get('[data-testid=search]').element as HTMLInputElement;
    search.dispatchEvent(new KeyboardEvent('keydown', { key: 'Delete', bubbles: true }));
    await flushPromises();
    expect(modal()).toBeNull();
    window.dispatchEvent(new KeyboardEvent('keydown', { key: 'Delete' }));
    await flushPromises();
    expect(modal()).not.toBeNull();
    (modal()!.querySelector('[data-testid=bd-delete]') as HTMLButtonElement).click();
    await flushPromises();
    expect(native.callsOf('delete_local_recording')).toEqual([{ id: 'l1' }]);
    expect(library.runs.some((r) => r.id === 'l1')).toBe(false);
  });

  it('a failed cloud request still lists again, shows the error and keeps nothing checked', async () => {
    const { w, library } = await setup();
    native.handlers.cloud_bulk_delete_recordings = () => {
      throw 'backend: http 503';
    };
    check(library, ['l1', 'c-mine']);
    await flushPromises();
    await w.get('[data-testid=sel-delete]').trigger('click');
    (modal()!.querySelector('[data-testid=bd-all]') as HTMLButtonElement).click();
    await flushPromises();
    expect(native.callsOf('delete_local_recording')).toEqual([{ id: 'l1' }]);
    expect(library.runs.some((r) => r.id === 'l1')).toBe(false);
    expect(library.checkedIds.size).toBe(0);
    expect(useToasts().toasts.map((x) => [x.kind, x.message])).toEqual([['error', 'backend: http 503']]);
  });

  it('bulk upload asks for the library and says how many started', async () => {
    const { w, library } = await setup();
    const uploads = useUploadsStore();
    const enqueue = vi.spyOn(uploads, 'enqueue').mockImplementation(() => {});
    check(library, ['l1', 'l2', 'c-mine']);
    await flushPromises();
    // Only l1 is local, has its video and no cloud copy.
    expect(w.get('[data-testid=sel-upload]').text()).toBe('Upload (1)');
    await w.get('[data-testid=sel-upload]').trigger('click');
    expect(enqueue).not.toHaveBeenCalled();
    const target = document.querySelector('[data-testid=upload-target]')!;
    expect((target.querySelector('[data-testid=target-3] input') as HTMLInputElement).checked).toBe(true);
    (target.querySelector('[data-testid=target-private] input') as HTMLInputElement).click();
    (target.querySelector('[data-testid=target-confirm]') as HTMLButtonElement).click();
    await flushPromises();
    expect(enqueue.mock.calls).toEqual([['l1', 'One', null]]);
    expect(useToasts().toasts.map((x) => [x.kind, x.message])).toEqual([['success', '1 uploads started']]);
    expect(library.checkedIds.size).toBe(0);
  });
});
