import { createPinia, setActivePinia } from 'pinia';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { CloudRecordId, RecordingRow, UserSettings } from '../src/api/generated/commands';
import { resetToasts } from '../src/composables/toasts';
import { setLocale } from '../src/i18n';
import { autoUploadTarget } from '../src/lib/autoUpload';
import { quietEnd, quietNow, windowActive } from '../src/lib/quiet';
import { useCloudStore } from '../src/stores/cloud/account';
import { setClock, type UploadStatus, useUploadsStore } from '../src/stores/cloud/uploads';
import { useLibraryStore } from '../src/stores/library';
import { cid, cloudUser, deferred, fakeNative, flush, resumable, rid, row, settingsView } from './helpers';

const S = (o: Record<string, unknown> = {}) => settingsView(o) as unknown as UserSettings;
const R = (o: Record<string, unknown> = {}) => row(o) as unknown as RecordingRow;

describe('quiet windows', () => {
  // 2025-05-09 is a Friday (day 4), 2025-05-10 a Saturday.
  const at = (d: number, h: number, m: number) => new Date(2025, 4, d, h, m);
  const friNight = { label: '', start: '22:00', end: '02:00', days: [4] };

  it.each([
    ['Saturday 01:30 (after a Friday start)', at(10, 1, 30), true],
    ['Saturday 02:00 (end is exclusive)', at(10, 2, 0), false],
    ['Friday 23:00', at(9, 23, 0), true],
    ['Friday 01:30 (Thursday is not a day)', at(9, 1, 30), false],
    ['Saturday 22:30', at(10, 22, 30), false],
  ])('22:00–02:00 on Friday: %s', (_n, when, active) => expect(windowActive(friNight, when)).toBe(active));

  it.each([
    ['start equals end', { start: '10:00', end: '10:00' }],
    ['hour 24', { start: '24:00', end: '02:00' }],
    ['minutes 60', { start: '01:60', end: '02:00' }],
    ['no colon', { start: '1000', end: '1100' }],
  ])('a window with %s is never active', (_n, w) => {
    for (let h = 0; h < 24; h++) expect(windowActive({ label: '', days: [], ...w }, at(10, h, 30))).toBe(false);
  });

  it('joins overlapping and touching windows for the end of quiet time', () => {
    const cfg = {
      enabled: true,
      windows: [
        { label: '', start: '20:00', end: '22:00', days: [] },
        { label: '', start: '21:30', end: '23:00', days: [] },
        { label: '', start: '23:00', end: '23:30', days: [] },
      ],
    };
    expect(quietEnd(cfg, at(10, 21, 45))?.getHours()).toBe(23);
    expect(quietEnd(cfg, at(10, 21, 45))?.getMinutes()).toBe(30);
    expect(quietEnd({ ...cfg, enabled: false }, at(10, 21, 45))).toBeNull();
    expect(quietNow(cfg, at(10, 19, 0))).toBe(false);
  });
});

describe('automatic-upload decision', () => {
  const raid = S({
    auto_upload_raid: true,
    auto_upload_raid_config: {
      lfr: { enabled: false, guild_id: null, kills: true, wipes: true },
      normal: { enabled: true, guild_id: null, kills: true, wipes: true },
      heroic: { enabled: true, guild_id: 5, kills: false, wipes: true },
      mythic: { enabled: true, guild_id: 9, kills: true, wipes: false },
    },
  });
  const mplus = S({
    auto_upload_mplus: true,
    auto_upload_mplus_min_level: 10,
    auto_upload_mplus_timed_only: true,
    auto_upload_mplus_guild_id: 4,
  });
  const key = (o: Record<string, unknown>) => ({
    keystone_level: 12,
    affixes: [],
    map_id: 2660,
    duration_ms: 1_700_000,
    run_rio: null,
    total_rio: null,
    ...o,
  });

  it.each([
    ['heroic kill with kills off', raid, R({ difficulty: 15, success: true }), undefined],
    ['heroic wipe goes to the rule guild', raid, R({ difficulty: 15, success: false }), 5],
    ['mythic kill', raid, R({ difficulty: 16, success: true }), 9],
    ['difficulty 233 follows the mythic rule', raid, R({ difficulty: 233, success: true }), 9],
    ['normal without outcome', raid, R({ difficulty: 14, success: null }), undefined],
    ['disabled LFR rule', raid, R({ difficulty: 17, success: true }), undefined],
    ['unknown difficulty', raid, R({ difficulty: 3, success: true }), undefined],
    ['raid rules off', S(), R({ difficulty: 16 }), undefined],
    ['timed key without rio by par time', mplus, R({ content_type: 'mythic_plus', keystone: key({}) }), 4],
    [
      'key over par time',
      mplus,
      R({ content_type: 'mythic_plus', keystone: key({ duration_ms: 1_900_000 }) }),
      undefined,
    ],
    [
      'key with run_rio 0 within time',
      mplus,
      R({ content_type: 'mythic_plus', keystone: key({ run_rio: 0 }) }),
      undefined,
    ],
    [
      'key with positive run_rio over time',
      mplus,
      R({ content_type: 'mythic_plus', keystone: key({ run_rio: 3.5, duration_ms: 9e6 }) }),
      4,
    ],
    [
      'key below the minimum level',
      mplus,
      R({ content_type: 'mythic_plus', keystone: key({ keystone_level: 9 }) }),
      undefined,
    ],
    [
      'par time by dungeon title',
      mplus,
      R({ content_type: 'mythic_plus', title: 'Grim Batol', keystone: key({ map_id: 0 }) }),
      4,
    ],
    ['depleted key', mplus, R({ content_type: 'mythic_plus', success: false, keystone: key({}) }), undefined],
    ['arena with pvp on', S({ auto_upload_pvp: true }), R({ content_type: 'arena' }), null],
    ['manual never', S({ auto_upload_pvp: true, auto_upload_raid: true }), R({ content_type: 'manual' }), undefined],
    [
      'too short',
      S({ auto_upload_pvp: true, auto_upload_min_duration_secs: 600 }),
      R({ content_type: 'battleground' }),
      undefined,
    ],
  ])('%s', (_n, s, r, want) => expect(autoUploadTarget(r, s)).toBe(want));
});

describe('upload queue', () => {
  beforeEach(() => {
    setActivePinia(createPinia());
    resetToasts();
    setLocale('en');
    localStorage.clear();
  });
  afterEach(() => {
    setClock(null);
    useUploadsStore().$dispose();
    vi.useRealTimers();
  });

  it('goes queued → preparing → uploading → finalizing → done with progress events', async () => {
    const upload = deferred<CloudRecordId>();
    const native = fakeNative({
      cloud_upload: () => upload.promise,
      cloud_list_recordings: () => [],
      get_storage_usage: () => ({ used_bytes: 0, cap_gb: 0 }),
      list_recordings: () => [],
    });
    const uploads = useUploadsStore();
    uploads.enqueue(rid('r1'), 'Boss', 3);
    await flush();
    expect(uploads.queue[0].status).toBe('preparing');
    expect(native.callsOf('cloud_upload')).toEqual([{ id: 'r1', guildId: 3 }]);
    native.emit('cloud-upload', { id: rid('r1'), uploaded: 0, confirmed: 0, total: 1000, status: 'preparing' });
    native.emit('cloud-upload', {
      id: rid('r1'),
      uploaded: 0,
      confirmed: 0,
      total: 1000,
      status: 'uploading',
      record_id: cid('c1'),
    });
    native.emit('cloud-upload', { id: rid('r1'), uploaded: 455, confirmed: 400, total: 1000, status: 'uploading' });
    native.emit('cloud-upload', { id: rid('other'), uploaded: 5, confirmed: 5, total: 10, status: 'uploading' });
    expect(uploads.queue[0]).toMatchObject({ status: 'uploading', pct: 46, bytes: 455, cloudId: 'c1', total: 1000 });
    native.emit('cloud-upload', { id: rid('r1'), uploaded: 1000, confirmed: 1000, total: 1000, status: 'finalizing' });
    // A part's late record does not step the upload back.
    native.emit('cloud-upload', { id: rid('r1'), uploaded: 990, confirmed: 990, total: 1000, status: 'uploading' });
    expect(uploads.queue[0]).toMatchObject({ status: 'finalizing', pct: 100 });
    native.emit('cloud-upload', { id: rid('r1'), uploaded: 1000, confirmed: 1000, total: 1000, status: 'uploaded' });
    expect(uploads.queue[0].status).toBe('finalizing');
    upload.resolve(cid('c1'));
    await flush();
    expect(uploads.queue[0]).toMatchObject({ status: 'finalizing', pct: 100 });
    vi.useFakeTimers();
    uploads.onRecordingProcessed(cid('c1'), 'ready');
    expect(uploads.queue[0].status).toBe('done');
    vi.advanceTimersByTime(5000);
    expect(uploads.queue).toHaveLength(0);
  });

  it('computes the speed from confirmed bytes, from two seconds on, at most once a second', async () => {
    let now = 0;
    setClock(() => new Date(now));
    const native = fakeNative({ cloud_upload: () => new Promise(() => {}) });
    const uploads = useUploadsStore();
    uploads.enqueue(rid('r1'), 'Boss');
    await flush();
    const ev = (c: number) =>
      native.emit('cloud-upload', { id: rid('r1'), uploaded: c, confirmed: c, total: 10_000, status: 'uploading' });
    ev(1000);
    now = 1500;
    ev(2000);
    expect(uploads.queue[0].speed).toBe(0);
    now = 2000;
    ev(3000);
    expect(uploads.queue[0].speed).toBe(1000);
    now = 2500;
    ev(6000);
    expect(uploads.queue[0].speed).toBe(1000);
    now = 3000;
    ev(7000);
    expect(uploads.queue[0].speed).toBe(2000);
  });

  it.each([
    ['backend: paused', 'paused', undefined],
    ['paused', 'paused', undefined],
    ['backend: quota exceeded for account', 'error', 'Storage quota exceeded'],
    ['backend: slot http 409', 'error', 'Storage quota exceeded'],
    ['backend: part PUT 500: boom', 'error', 'Upload failed'],
    ['backend: already_uploading', 'error', 'Upload failed'],
  ])('an upload failing with "%s" ends %s', async (text, status, error) => {
    fakeNative({
      cloud_upload: () => Promise.reject(text),
      cloud_get_me: () => Promise.reject('backend: not_logged_in'),
    });
    const uploads = useUploadsStore();
    uploads.enqueue(rid('r1'), 'Boss');
    await flush();
    await flush();
    expect(uploads.queue[0].status).toBe(status);
    expect(uploads.queue[0].error).toBe(error);
  });

  it('a paused upload resumes with the resume reference of its paused event', async () => {
    const first = deferred<CloudRecordId>();
    const native = fakeNative({
      cloud_upload: () => first.promise,
      cloud_pause_upload: () => null,
      cloud_resume_upload: () => cid('c1'),
      cloud_list_recordings: () => [],
      get_storage_usage: () => ({ used_bytes: 0, cap_gb: 0 }),
    });
    const uploads = useUploadsStore();
    uploads.enqueue(rid('r1'), 'Boss');
    await flush();
    uploads.pauseUpload(rid('r1'));
    native.emit('cloud-upload', {
      id: rid('r1'),
      uploaded: 500,
      confirmed: 500,
      total: 1000,
      status: 'paused',
      record_id: cid('c1'),
      tus: { record_id: cid('c1'), tus_location: 'c1' },
    });
    first.reject('backend: paused');
    await flush();
    expect(uploads.queue[0]).toMatchObject({ status: 'paused', tusState: { record_id: 'c1', tus_location: 'c1' } });
    uploads.resumeUpload(rid('r1'));
    await flush();
    expect(native.callsOf('cloud_resume_upload')).toEqual([{ id: 'r1', recordId: 'c1', tusLocation: 'c1' }]);
    expect(uploads.queue[0].status).toBe('finalizing');
  });

  it('enqueue ignores a running upload and restarts a failed one with the new target', async () => {
    const native = fakeNative({ cloud_upload: () => Promise.reject('backend: boom') });
    const uploads = useUploadsStore();
    uploads.enqueue(rid('r1'), 'Boss', 1);
    await flush();
    expect(uploads.queue[0].status).toBe('error');
    native.handlers.cloud_upload = () => new Promise(() => {});
    uploads.enqueue(rid('r1'), 'Boss', 2);
    await flush();
    expect(uploads.queue[0]).toMatchObject({ status: 'preparing', guildId: 2, pct: 0 });
    uploads.enqueue(rid('r1'), 'Boss', 5);
    expect(uploads.queue).toHaveLength(1);
    expect(native.callsOf('cloud_upload')).toEqual([
      { id: 'r1', guildId: 1 },
      { id: 'r1', guildId: 2 },
    ]);
  });

  it('a processing result that arrives before the item knows its cloud id is applied later', async () => {
    const up = deferred<CloudRecordId>();
    const native = fakeNative({
      cloud_upload: () => up.promise,
      cloud_list_recordings: () => [],
      get_storage_usage: () => ({ used_bytes: 0, cap_gb: 0 }),
    });
    const uploads = useUploadsStore();
    uploads.onRecordingProcessed(cid('c9'), 'failed');
    uploads.enqueue(rid('r1'), 'Boss');
    await flush();
    native.emit('cloud-upload', {
      id: rid('r1'),
      uploaded: 10,
      confirmed: 10,
      total: 10,
      status: 'uploaded',
      record_id: cid('c9'),
    });
    expect(uploads.queue[0]).toMatchObject({ status: 'error', error: 'Server-side processing failed' });
  });

  it('holds automatic uploads in a quiet window, keeps them across a reload, and releases them after it', async () => {
    let now = new Date(2025, 4, 10, 1, 30); // Saturday
    setClock(() => now);
    const settings = S({
      upload_quiet_enabled: true,
      upload_quiet_windows: [{ label: 'Night', start: '22:00', end: '02:00', days: [4] }],
    });
    const native = fakeNative({
      get_settings: () => settings,
      list_recordings: () => [R({ id: 'r1' }), R({ id: 'r2' })],
      cloud_upload: () => new Promise(() => {}),
    });
    let uploads = useUploadsStore();
    await uploads.initUploadScheduler();
    expect(uploads.quietActive).toBe(true);
    expect(uploads.quietUntil).toBe('02:00');
    uploads.enqueue(rid('r1'), 'Auto', 3, { auto: true });
    uploads.enqueue(rid('r2'), 'Manual');
    await flush();
    expect(uploads.queue.map((q) => q.status)).toEqual(['held', 'preparing']);
    expect(JSON.parse(localStorage.getItem('krv.scheduledUploads')!)).toEqual([
      { id: 'r1', title: 'Auto', guildId: 3 },
    ]);

    // A reload: a fresh page restores the held upload from local storage.
    uploads.$dispose();
    setActivePinia(createPinia());
    uploads = useUploadsStore();
    await uploads.initUploadScheduler();
    expect(uploads.queue).toMatchObject([{ id: 'r1', status: 'held', heldBy: 'schedule', guildId: 3, auto: true }]);

    now = new Date(2025, 4, 10, 2, 0);
    uploads.applySchedule();
    await flush();
    expect(uploads.queue[0].status).toBe('preparing');
    expect(localStorage.getItem('krv.scheduledUploads')).toBeNull();
    expect(native.callsOf('cloud_upload').at(-1)).toEqual({ id: 'r1', guildId: 3 });
  });

  it('pauses a transferring automatic upload when a quiet window begins and resumes it after', async () => {
    let now = new Date(2025, 4, 10, 21, 0);
    setClock(() => now);
    let settings = S();
    const up = deferred<CloudRecordId>();
    const native = fakeNative({
      get_settings: () => settings,
      list_recordings: () => [],
      cloud_upload: () => up.promise,
      cloud_pause_upload: () => null,
      cloud_resume_upload: () => new Promise(() => {}),
    });
    const uploads = useUploadsStore();
    await uploads.initUploadScheduler();
    uploads.enqueue(rid('r1'), 'Auto', null, { auto: true });
    await flush();
    settings = S({
      upload_quiet_enabled: true,
      upload_quiet_windows: [{ label: '', start: '21:00', end: '22:00', days: [] }],
    });
    await uploads.syncUploadSchedule();
    expect(native.callsOf('cloud_pause_upload')).toEqual([{ id: 'r1' }]);
    native.emit('cloud-upload', {
      id: rid('r1'),
      uploaded: 40,
      confirmed: 40,
      total: 100,
      status: 'paused',
      record_id: cid('c1'),
      tus: { record_id: cid('c1'), tus_location: 'c1' },
    });
    up.reject('backend: paused');
    await flush();
    expect(uploads.queue[0].status).toBe('paused');
    now = new Date(2025, 4, 10, 22, 0);
    uploads.applySchedule();
    await flush();
    expect(native.callsOf('cloud_resume_upload')).toEqual([{ id: 'r1', recordId: 'c1', tusLocation: 'c1' }]);
  });

  it('restores interrupted uploads as paused with their percentage', async () => {
    fakeNative({
      cloud_resumable_uploads: () => [resumable('r5', 'c5', { title: 'Old', offset: 250, total: 1000 })],
    });
    const uploads = useUploadsStore();
    await uploads.restorePausedUploads();
    expect(uploads.queue[0]).toMatchObject({
      id: 'r5',
      status: 'paused',
      pct: 25,
      bytes: 250,
      cloudId: 'c5',
      tusState: { record_id: 'c5', tus_location: 'c5' },
    });
  });

  it('moves only queued and held items, among each other', () => {
    fakeNative({ cloud_upload: () => new Promise(() => {}) });
    const uploads = useUploadsStore();
    const item = (id: string, status: UploadStatus) => ({
      id: rid(id),
      title: '',
      guildId: null,
      pct: 0,
      bytes: 0,
      total: 0,
      speed: 0,
      status,
      auto: false,
    });
    uploads.queue.push(item('a', 'uploading'), item('b', 'queued'), item('c', 'done'), item('d', 'held'));
    uploads.moveInQueue(rid('b'), -1);
    expect(uploads.queue.map((q) => q.id)).toEqual(['a', 'b', 'c', 'd']);
    uploads.moveInQueue(rid('b'), 1);
    expect(uploads.queue.map((q) => q.id)).toEqual(['a', 'd', 'c', 'b']);
  });

  it('the library queues newly finished recordings by the rules, never on the first list', async () => {
    let rows = [R({ id: 'old', ended_at: null, file_path: null })];
    const native = fakeNative({
      list_recordings: () => rows,
      get_settings: () => S({ auto_upload_raid: true }),
      cloud_get_me: () => cloudUser(),
      cloud_list_recordings: () => [],
      cloud_upload: () => new Promise(() => {}),
      get_storage_usage: () => ({ used_bytes: 0, cap_gb: 0 }),
    });
    const cloud = useCloudStore();
    const uploads = useUploadsStore();
    await cloud.check();
    const library = useLibraryStore();
    rows = [R({ id: 'done-before' })];
    await library.fetchRecordings();
    expect(uploads.queue).toHaveLength(0);
    rows = [
      R({ id: 'done-before' }),
      R({ id: 'new-kill' }),
      R({ id: 'linked', cloud_record_id: 'x' }),
      R({ id: 'aborted', aborted: true }),
    ];
    await library.fetchRecordings();
    await flush();
    expect(uploads.queue.map((q) => [q.id, q.auto])).toEqual([['new-kill', true]]);
    expect(native.callsOf('cloud_upload')).toEqual([{ id: 'new-kill', guildId: null }]);
  });
});
