// The run detail's cloud side on the real stores over a scripted native side: the detail of a
// cloud-only run with its loading state, a linked run's record, another player's point of view,
// the loading stage, the meta chips; the upload states, the library of an upload, sharing and the
// two kinds of delete; results of unfinished keys and aborted runs.
import { flushPromises, mount, type VueWrapper } from '@vue/test-utils';
import { createPinia, setActivePinia } from 'pinia';
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { defineComponent, h, type Directive } from 'vue';
import type { CloudRecordingDetail, PlaybackUrls, RecordingRow } from '../src/api/generated/commands';
import { i18n, setLocale } from '../src/i18n';
import { buildLocalRun, resultBadge } from '../src/lib/runModel';
import SidePanel from '../src/player/SidePanel.vue';
import Timeline from '../src/player/Timeline.vue';
import { useCloudStore } from '../src/stores/cloud/account';
import { useUploadsStore, type UploadQueueItem } from '../src/stores/cloud/uploads';
import { useLibraryStore } from '../src/stores/library';
import RunDetail from '../src/views/library/RunDetail.vue';
import { deleteRights, techChip, uploadState, uploadTooltip } from '../src/views/library/runDetailLogic';
import {
  cid,
  cloudRecording,
  cloudRecordingDetail,
  cloudUser,
  deathRecord,
  deferred,
  fakeNative,
  rid,
  rosterMember,
  row,
  settingsView,
  type Plain,
} from './helpers';

const tip: Directive<HTMLElement, unknown> = {
  mounted: (el, b) => void (el.dataset.tip = typeof b.value === 'string' ? b.value : ''),
  updated: (el, b) => void (el.dataset.tip = typeof b.value === 'string' ? b.value : ''),
};
const mounted: VueWrapper[] = [];
beforeEach(() => {
  setActivePinia(createPinia());
  setLocale('en');
  // A wide window: the side panel stands beside the view.
  (window as unknown as { happyDOM: { setInnerWidth(w: number): void } }).happyDOM.setInnerWidth(1440);
});
afterEach(() => {
  for (const w of mounted.splice(0)) w.unmount();
  document.body.innerHTML = '';
});

// The detail of the selected run, rebuilt as the library store rebuilds it.
function mountSelected() {
  const Host = defineComponent({
    setup() {
      const library = useLibraryStore();
      return () => (library.selectedRun ? h(RunDetail, { run: library.selectedRun }) : null);
    },
  });
  const w = mount(Host, { global: { plugins: [i18n], directives: { tooltip: tip } }, attachTo: document.body });
  mounted.push(w);
  return w;
}

const START = '2025-05-09T20:00:00Z';
const roster = [
  rosterMember({ name: 'Jaina', class: 'MAGE', role: 'dps' } as never),
  rosterMember({ name: 'Thrall', class: 'SHAMAN', role: 'healer' } as never),
];
const meta = {
  roster,
  deaths: [deathRecord({ name: 'Thrall', time: 42 })],
  boss_hp: [
    { t: 0, hp: 100 },
    { t: 60, hp: 35 },
  ],
  recorder_tech: {
    fps: 60,
    width: 2560,
    height: 1440,
    encoder: 'NVENC H.264',
    path: 'gpu',
    vfr: false,
    quality: 'high',
    app_version: '0.4.0',
    first_frame_epoch_ms: null,
  },
};
const detailOf = (id: string, over: Plain<CloudRecordingDetail> = {}): CloudRecordingDetail =>
  cloudRecordingDetail({ ...over, id, meta });

interface Setup {
  rows?: RecordingRow[];
  cloud?: ReturnType<typeof cloudRecording>[];
  details?: Record<string, () => CloudRecordingDetail | Promise<CloudRecordingDetail>>;
}
async function setup({ rows = [], cloud = [], details = {} }: Setup) {
  const native = fakeNative({
    list_recordings: () => rows,
    get_identity: () => null,
    get_settings: () => settingsView(),
    cloud_get_me: () => cloudUser(),
    cloud_list_recordings: () => cloud,
    cloud_resumable_uploads: () => [],
    cloud_relink_recordings: () => 0,
    cloud_clear_stale_ids: () => null,
    cloud_playback_url: () => ({ stream_url: null, embed_url: null }),
    cloud_recording_detail: (a) => {
      const f = details[a.recordingId];
      if (!f) throw 'backend: not_found';
      return f();
    },
  });
  const cloudStore = useCloudStore();
  await cloudStore.check();
  await cloudStore.fetchRecordings();
  const library = useLibraryStore();
  await library.fetchRecordings();
  return { native, library, cloudStore };
}

describe('a cloud-only run', () => {
  const rec = cloudRecording({
    id: 'c-other',
    user_id: 8,
    guild_id: 3,
    title: 'Fractillus',
    encounter_id: 3133,
    difficulty: 'heroic',
    result: 'wipe',
    started_at: START,
    duration_s: 300,
    uploader_name: 'Thrall',
    advanced_combatlog_enabled: true,
  });

  it('shows loading until its detail arrives, then roster, deaths and boss health', async () => {
    const answer = deferred<CloudRecordingDetail>();
    const { library } = await setup({ cloud: [rec], details: { 'c-other': () => answer.promise } });
    library.select(cid('c-other'));
    const w = mountSelected();
    await flushPromises();
    const panel = () => w.findComponent(SidePanel);
    expect(panel().props('detailLoading')).toBe(true);
    expect(panel().props('advancedOff')).toBe(false);
    expect(w.get('[data-testid=run-meta]').text()).toContain('by Thrall');
    expect(w.get('[data-testid=guild-chip]').text()).toBe('Tide');

    answer.resolve(detailOf('c-other', { user_id: 8, guild_id: 3, uploader_name: 'Thrall' }));
    await flushPromises();
    expect(panel().props('detailLoading')).toBe(false);
    expect(
      panel()
        .props('roster')
        .map((m: { name: string }) => m.name),
    ).toEqual(['Jaina', 'Thrall']);
    expect(
      panel()
        .props('deaths')
        .map((x: { player: string }) => x.player),
    ).toEqual(['Thrall']);
    expect(w.get('[data-testid=tech-chip]').text()).toContain('2560×1440 · 60 fps CFR · NVENC H.264');
    expect(w.get('[data-testid=tech-chip]').attributes('data-hardware')).toBe('true');
    // Another player's recording: no upload, no library change, no share, no delete.
    for (const id of ['upload-run', 'change-library', 'share-run', 'delete-run'])
      expect(w.find(`[data-testid=${id}]`).exists(), id).toBe(false);
  });

  it('boss health reaches the timeline once the detail is in and the video can play', async () => {
    const { native, library } = await setup({
      cloud: [rec],
      details: { 'c-other': () => detailOf('c-other', { user_id: 8 }) },
    });
    native.handlers.cloud_playback_url = () => ({ stream_url: 'http://127.0.0.1:1/hls/index.m3u8', embed_url: null });
    library.select(cid('c-other'));
    const w = mountSelected();
    await flushPromises();
    expect(w.findComponent(Timeline).props('hp')).toEqual([
      { time: 0, hp: 100 },
      { time: 60, hp: 35 },
    ]);
  });

  it('a late detail of the run shown before neither ends the new run’s loading nor shows there', async () => {
    const first = deferred<CloudRecordingDetail>();
    const second = deferred<CloudRecordingDetail>();
    const other = cloudRecording({ ...rec, id: 'c-2', title: 'Loom', encounter_id: 3131 } as never);
    const { library } = await setup({
      cloud: [rec, other],
      details: { 'c-other': () => first.promise, 'c-2': () => second.promise },
    });
    library.select(cid('c-other'));
    const w = mountSelected();
    await flushPromises();
    library.select(cid('c-2'));
    await flushPromises();
    first.resolve(detailOf('c-other'));
    await flushPromises();
    expect(w.findComponent(SidePanel).props('detailLoading')).toBe(true);
    expect(w.findComponent(SidePanel).props('roster')).toEqual([]);
    second.resolve(detailOf('c-2'));
    await flushPromises();
    expect(w.findComponent(SidePanel).props('detailLoading')).toBe(false);
  });

  it('a cloud view whose address is on its way shows a loading stage, a failed one the plain stage', async () => {
    const address = deferred<PlaybackUrls>();
    const { native, library } = await setup({ cloud: [rec], details: { 'c-other': () => detailOf('c-other') } });
    native.handlers.cloud_playback_url = () => address.promise;
    library.select(cid('c-other'));
    const w = mountSelected();
    await flushPromises();
    expect(w.get('[data-testid=stage-loading]').text()).toBe('Loading Thrall’s perspective …');
    address.reject('backend: http 404');
    await flushPromises();
    expect(w.find('[data-testid=stage-loading]').exists()).toBe(false);
    expect(w.find('[data-testid=no-video]').exists()).toBe(true);
  });
});

describe('a linked run', () => {
  const local = row({
    id: 'l1',
    title: 'Fractillus',
    encounter_id: 3133,
    started_at: Date.parse(START),
    cloud_record_id: 'c-l1',
    file_size: 3 * 1024 ** 3,
  });
  const mine = cloudRecording({
    id: 'c-l1',
    user_id: 7,
    guild_id: null,
    title: 'Fractillus',
    client_recording_id: 'l1',
    started_at: START,
    is_public: true,
  });

  it('takes its record from the list, then the detail; moves it to another library and shares it', async () => {
    const { native } = await setup({
      rows: [local],
      cloud: [mine],
      details: {
        'c-l1': () => detailOf('c-l1', { user_id: 7, guild_id: null, client_recording_id: 'l1', is_public: true }),
      },
    });
    native.handlers.cloud_update_recording = (a) => ({ ...mine, guild_id: a.guildId ?? null, is_public: a.isPublic });
    useLibraryStore().select(rid('l1'));
    const w = mountSelected();
    await flushPromises();
    expect(native.callsOf('cloud_recording_detail')).toEqual([{ recordingId: 'c-l1' }]);
    expect(w.get('[data-testid=run-size]').text()).toBe('3.0 GB');
    const lib = w.get('[data-testid=change-library]');
    expect(lib.text()).toBe('✓ Personal');
    expect(lib.attributes('data-tip')).toBe('Change library');
    await lib.trigger('click');
    const target = document.querySelector('[data-testid=upload-target]')!;
    // The dialog starts at the library the recording lies in.
    expect((target.querySelector('[data-testid=target-private] input') as HTMLInputElement).checked).toBe(true);
    (target.querySelector('[data-testid=target-3] input') as HTMLInputElement).click();
    (target.querySelector('[data-testid=target-confirm]') as HTMLButtonElement).click();
    await flushPromises();
    expect(native.callsOf('cloud_update_recording')).toEqual([{ cloudId: 'c-l1', isPublic: true, guildId: 3 }]);
    expect(w.get('[data-testid=change-library]').text()).toBe('✓ Tide');

    await w.get('[data-testid=share-run]').trigger('click');
    expect(document.querySelector('[data-testid=visibility-modal]')).not.toBeNull();
  });

  it.each([
    ['both copies: the two-way dialog', true, 'bulk-delete-modal'],
    ['signed out: the local copy only', false, 'confirm-modal'],
  ] as const)('delete, %s', async (_n, signedIn, dialogId) => {
    const { native, cloudStore } = await setup({
      rows: [local],
      cloud: [mine],
      details: { 'c-l1': () => detailOf('c-l1', { user_id: 7 }) },
    });
    native.handlers.delete_local_recording = () => null;
    native.handlers.cloud_bulk_delete_recordings = (a) => ({ deleted: a!.cloudIds, failed: [] });
    if (!signedIn) {
      native.handlers.cloud_logout = () => null;
      await cloudStore.logout();
    }
    useLibraryStore().select(rid('l1'));
    const w = mountSelected();
    await flushPromises();
    expect(w.get('[data-testid=delete-run]').attributes('data-tip')).toBe(
      signedIn ? 'Delete recording' : 'Delete local recording',
    );
    await w.get('[data-testid=delete-run]').trigger('click');
    const dlg = document.querySelector(`[data-testid=${dialogId}]`) as HTMLElement;
    expect(dlg).not.toBeNull();
    if (signedIn) {
      expect(dlg.textContent).toContain('This recording exists locally and in the cloud. What should be deleted?');
      (dlg.querySelector('[data-testid=bd-all]') as HTMLButtonElement).click();
    } else (dlg.querySelector('button.danger') as HTMLButtonElement).click();
    await flushPromises();
    expect(native.callsOf('delete_local_recording')).toEqual([{ id: 'l1' }]);
    expect(native.callsOf('cloud_bulk_delete_recordings')).toEqual(signedIn ? [{ cloudIds: ['c-l1'] }] : []);
  });

  it('a cloud-only run of the user deletes its cloud copy after asking, and the list follows', async () => {
    const own = cloudRecording({ id: 'c-own', user_id: 7, title: 'Loom', encounter_id: 3131, started_at: START });
    const { native, library } = await setup({
      cloud: [own],
      details: { 'c-own': () => detailOf('c-own', { user_id: 7 }) },
    });
    native.handlers.cloud_bulk_delete_recordings = (a) => ({ deleted: a!.cloudIds, failed: [] });
    library.select(cid('c-own'));
    const w = mountSelected();
    await flushPromises();
    expect(w.get('[data-testid=delete-run]').attributes('data-tip')).toBe('Delete from the cloud');
    await w.get('[data-testid=delete-run]').trigger('click');
    const dlg = document.querySelector('[data-testid=confirm-modal]') as HTMLElement;
    expect(dlg.textContent).toContain('The video is permanently removed from the cloud.');
    (dlg.querySelector('button.danger') as HTMLButtonElement).click();
    await flushPromises();
    expect(native.callsOf('cloud_bulk_delete_recordings')).toEqual([{ cloudIds: ['c-own'] }]);
    expect(library.runs.some((r) => r.id === 'c-own')).toBe(false);
  });

  it('another player’s point of view plays with its own size and technical data', async () => {
    const theirs = cloudRecording({
      id: 'c-their',
      user_id: 8,
      title: 'Fractillus',
      uploader_name: 'Thrall',
      size_bytes: 512 * 1024 ** 2,
      started_at: START,
    });
    const { library } = await setup({
      rows: [local],
      cloud: [{ ...mine, perspective_ids: [cid('c-their')] }, theirs],
      details: {
        'c-l1': () => detailOf('c-l1', { user_id: 7 }),
        'c-their': () => ({ ...detailOf('c-their', { user_id: 8, size_bytes: 512 * 1024 ** 2 }) }),
      },
    });
    library.pendingPerspectiveId = cid('c-their');
    library.select(rid('l1'));
    const w = mountSelected();
    await flushPromises();
    expect(w.get('[data-testid=run-size]').text()).toBe('512 MB');
    expect(w.get('[data-testid=tech-chip]').text()).toContain('2560×1440');
  });
});

describe('upload state', () => {
  const t = (k: string, n?: Record<string, unknown>) => (n ? `${k}${JSON.stringify(n)}` : k);
  const item = (status: string, over: Partial<UploadQueueItem> = {}) =>
    ({
      id: rid('r1'),
      title: 'T',
      guildId: null,
      pct: 42,
      bytes: 0,
      total: 0,
      speed: 0,
      status,
      auto: false,
      ...over,
    }) as UploadQueueItem;
  it.each([
    ['queued', item('queued'), true, 'runDetail.uploadCancel'],
    ['uploading', item('uploading'), true, 'runDetail.uploadCancel (42%)'],
    ['finalizing', item('finalizing'), true, 'uploads.finalizing'],
    ['done', item('done'), true, 'runDetail.uploadDone'],
    ['error with a token', item('error', { error: 'Invalid TOKEN' }), true, 'runDetail.uploadNoToken'],
    ['error without text', item('error'), true, 'runDetail.uploadError'],
    ['error with text', item('error', { error: 'Storage quota exceeded' }), true, 'Storage quota exceeded'],
    ['idle, signed in', undefined, true, 'runDetail.upload'],
    ['idle, signed out', undefined, false, 'runDetail.uploadNoToken'],
  ] as const)('%s', (_n, q, signedIn, want) => {
    const run = buildLocalRun(row({ id: 'r1' }) as unknown as RecordingRow, null);
    expect(uploadTooltip(t, uploadState(run, q), q, signedIn)).toBe(want);
  });

  it('a run in the queue shows its progress, opens the uploads page when clicked, and an aborted run cannot be uploaded', async () => {
    const { library } = await setup({
      rows: [
        row({ id: 'r1', title: 'Key', content_type: 'mythic_plus', difficulty: 12, success: null, ended_at: null }),
        row({ id: 'r2', title: 'Gone', content_type: 'mythic_plus', difficulty: 10, aborted: true, started_at: 1 }),
      ],
    });
    const uploads = useUploadsStore();
    uploads.queue.push(item('uploading'));
    library.select(rid('r1'));
    const w = mountSelected();
    await flushPromises();
    // A key still running reads RUNNING, not DEPLETED.
    expect(w.get('[data-testid=result-badge]').text()).toBe('RUNNING');
    const btn = w.get('[data-testid=upload-run]');
    expect(btn.text()).toBe('42%');
    expect(btn.attributes('data-tip')).toBe('Cancel upload (42%)');
    await btn.trigger('click');
    expect(w.findComponent(RunDetail).emitted('openUploads')).toHaveLength(1);
    uploads.queue[0].status = 'finalizing';
    await flushPromises();
    expect(w.get('[data-testid=upload-run]').text()).toBe('Processing');

    library.select(rid('r2'));
    await flushPromises();
    expect(w.get('[data-testid=result-badge]').text()).toBe('ABORTED');
    expect(w.get('[data-testid=upload-run]').attributes('disabled')).toBeDefined();
  });

  it('a run without its video offers no upload: the button says why, stays in the Tab order and does nothing', async () => {
    const { library } = await setup({ rows: [row({ id: 'r1', file_path: null }), row({ id: 'r2', started_at: 1 })] });
    const uploads = useUploadsStore();
    // An earlier try that failed for want of the file: its error gives way to the reason.
    uploads.queue.push(item('error', { error: 'backend: file not found' }));
    library.select(rid('r1'));
    const w = mountSelected();
    await flushPromises();
    const btn = w.get('[data-testid=upload-run]');
    expect(btn.attributes('aria-disabled')).toBe('true');
    expect(btn.attributes('disabled')).toBeUndefined();
    expect(btn.attributes('data-tip')).toBe('Nothing to upload: the video of this recording is not on this computer.');
    expect(w.find('[data-testid=upload-error]').exists()).toBe(false);
    await btn.trigger('click');
    await flushPromises();
    expect(document.querySelector('[data-testid=upload-target]')).toBeNull();
    expect(uploads.queue.map((q) => q.status)).toEqual(['error']);
    // The same run with its video: an upload as ever.
    library.select(rid('r2'));
    await flushPromises();
    const other = w.get('[data-testid=upload-run]');
    expect(other.attributes('aria-disabled')).toBeUndefined();
    expect(other.attributes('data-tip')).toBe('Upload to the cloud');
    await other.trigger('click');
    expect(document.querySelector('[data-testid=upload-target]')).not.toBeNull();
  });
});

describe('pure rules', () => {
  it.each([
    ['hardware encoder', { path: 'gpu', encoder: 'NVENC H.264' }, true],
    ['the CPU path', { path: 'cpu', encoder: 'x264' }, false],
    ['a software encoder by name', { path: 'gpu', encoder: 'H.264 Software Encoder' }, false],
    ['the Microsoft one in any case', { path: 'mf', encoder: 'MICROSOFT H264 Encoder' }, false],
  ])('tech chip: %s', (_n, over, hardware) => {
    const chip = techChip({ ...meta.recorder_tech, ...over, vfr: true });
    expect(chip?.hardware).toBe(hardware);
    expect(chip?.text).toMatch(/^2560×1440 · 60 fps VFR · /);
    expect(chip?.tip.split('\n')[1]).toBe(`${over.path} · high · KRV 0.4.0`);
  });

  it('delete rights: kept runs stay, the cloud copy only once uploaded and only the user’s', () => {
    const run = (over: Record<string, unknown>) => buildLocalRun(row(over) as unknown as RecordingRow, null);
    const rec = cloudRecording({ id: 'c1', user_id: 7 });
    const may = (r: { user_id: number }) => r.user_id === 7;
    expect(deleteRights(run({ cloud_record_id: 'c1' }), 'done', rec, true, may)).toEqual({ local: true, cloud: true });
    expect(deleteRights(run({ permanent: true, cloud_record_id: 'c1' }), 'done', rec, true, may)).toEqual({
      local: false,
      cloud: true,
    });
    expect(deleteRights(run({ cloud_record_id: 'c1' }), 'uploading', rec, true, may).cloud).toBe(false);
    expect(deleteRights(run({}), 'idle', null, true, may)).toEqual({ local: true, cloud: false });
  });

  it('a key without a result yet reads RUNNING', () => {
    const r = buildLocalRun(
      row({ content_type: 'mythic_plus', difficulty: 12, success: null, ended_at: null }) as unknown as RecordingRow,
      null,
    );
    expect(resultBadge(r).text).toBe('RUNNING');
  });
});
