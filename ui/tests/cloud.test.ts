import { createPinia, setActivePinia } from 'pinia';
import { beforeEach, describe, expect, it, vi } from 'vitest';
import { resetToasts, useToasts } from '../src/composables/toasts';
import { placeTooltip } from '../src/components/tooltip';
import { setLocale } from '../src/i18n';
import { useCloudStore } from '../src/stores/cloud/account';
import { useUploadsStore } from '../src/stores/cloud/uploads';
import { useRealtimeStore } from '../src/stores/cloud/realtime';
import { setRealtimeFactory, type RealtimeChannel } from '../src/lib/realtime';
import { useLibraryStore } from '../src/stores/library';
import type { CloudRecording, CloudUser } from '../src/api/generated/commands';
import {
  cid,
  cloudRecording,
  cloudRecordingDetail,
  cloudUser,
  deferred,
  fakeNative,
  flush,
  resumable,
  rid,
  row,
  settingsView,
  type Plain,
} from './helpers';

const rec = (id: string, o: Plain<CloudRecording> = {}) => cloudRecording({ user_id: 7, title: 'T ' + id, ...o, id });

beforeEach(() => {
  setActivePinia(createPinia());
  resetToasts();
  setLocale('en');
  localStorage.clear();
});

describe('sign-in and account', () => {
  it.each([
    ['login', 'backend: invalid_credentials: Invalid credentials', 'invalid'],
    ['login', 'backend: unreachable: connection refused', 'unreachable'],
    ['loginWithToken', 'backend: INVALID_TOKEN', 'invalid'],
    ['loginViaBattlenet', 'backend: state_mismatch', 'invalid'],
    ['loginViaBattlenet', 'backend: oauth_timeout', 'unreachable'],
  ] as const)('%s failing with "%s" ends %s and rethrows', async (action, text, state) => {
    fakeNative({
      cloud_login: () => Promise.reject(text),
      cloud_login_with_token: () => Promise.reject(text),
      cloud_login_battlenet: () => Promise.reject(text),
    });
    const cloud = useCloudStore();
    const run =
      action === 'login'
        ? cloud.login('a@b', 'pw')
        : action === 'loginWithToken'
          ? cloud.loginWithToken('t')
          : cloud.loginViaBattlenet();
    await expect(run).rejects.toBe(text);
    expect(cloud.authState).toBe(state);
    expect(cloud.user).toBeNull();
  });

  it('a check ending not_logged_in is idle, and only the newest check applies', async () => {
    const first = deferred<CloudUser>();
    const second = deferred<CloudUser>();
    const answers = [first.promise, second.promise];
    fakeNative({ cloud_get_me: () => answers.shift()!, cloud_list_recordings: () => [] });
    const cloud = useCloudStore();
    const a = cloud.check();
    const b = cloud.check();
    second.reject('backend: not_logged_in');
    await b;
    first.resolve(cloudUser());
    await a;
    expect(cloud.authState).toBe('idle');
    expect(cloud.user).toBeNull();
  });

  it('deletes with retry: stored when unreachable, done at the next successful check', async () => {
    const native = fakeNative({ cloud_delete_recording: () => Promise.reject('backend: delete request: refused') });
    const cloud = useCloudStore();
    await cloud.deleteCloudRecord(cid('c1'));
    await cloud.deleteCloudRecord(cid('c1'));
    native.handlers.cloud_delete_recording = (a) =>
      a!.cloudId === 'gone' ? Promise.reject('backend: delete 404 {}') : null;
    await cloud.deleteCloudRecord(cid('gone'));
    expect(JSON.parse(localStorage.getItem('krv.pendingCloudDeletes')!)).toEqual(['c1']);
    Object.assign(native.handlers, { cloud_get_me: () => cloudUser(), cloud_list_recordings: () => [] });
    await cloud.check();
    expect(localStorage.getItem('krv.pendingCloudDeletes')).toBeNull();
    expect(native.callsOf('cloud_delete_recording').map((a) => a!.cloudId)).toEqual(['c1', 'c1', 'gone', 'c1']);
  });

  it('keeps the 50 details fetched last and does not fetch a cached one again', async () => {
    const native = fakeNative({
      cloud_get_me: () => cloudUser(),
      cloud_list_recordings: () => [],
      cloud_recording_detail: (a) => cloudRecordingDetail({ id: a.recordingId }),
    });
    const cloud = useCloudStore();
    await cloud.check();
    for (let i = 0; i < 51; i++) await cloud.fetchDetail(cid('d' + i));
    await cloud.fetchDetail(cid('d50'));
    expect(cloud.detailCache.size).toBe(50);
    expect(cloud.detailCache.has(cid('d0'))).toBe(false);
    expect(native.callsOf('cloud_recording_detail')).toHaveLength(51);
  });

  it('the library re-links lost local links, never clips, and clears links to recordings the service no longer has', async () => {
    const native = fakeNative({
      cloud_get_me: () => cloudUser(),
      cloud_list_recordings: () => [
        rec('c1', { client_recording_id: 'l1' }),
        rec('c2', { client_recording_id: 'l2', content_type: 'clip' }),
        rec('c3', { client_recording_id: 'l3', user_id: 99 }),
      ],
      list_recordings: () => [
        row({ id: 'l1', cloud_record_id: null }),
        row({ id: 'l2', cloud_record_id: null }),
        row({ id: 'l3', cloud_record_id: null }),
        row({ id: 'l4', cloud_record_id: 'stale' }),
        row({ id: 'l5', cloud_record_id: 'paused-rec' }),
      ],
      // An interrupted upload: its record is not listed yet, and its link is what resumes it.
      cloud_resumable_uploads: () => [resumable('l5', 'paused-rec', { title: 'x', offset: 1, total: 2 })],
      cloud_relink_recordings: () => 1,
      cloud_clear_stale_ids: () => null,
      get_settings: () => settingsView(),
      get_identity: () => null,
    });
    const cloud = useCloudStore();
    useLibraryStore();
    await cloud.check();
    await flush();
    await flush();
    expect(native.callsOf('cloud_relink_recordings')).toEqual([{ pairs: [{ local_id: 'l1', cloud_id: 'c1' }] }]);
    expect(native.callsOf('cloud_clear_stale_ids')).toEqual([{ cloudIds: ['stale'] }]);
  });

  it('an upload that starts while the links are checked keeps its link', async () => {
    // The upload links its row between the page's reads: the rows show the new link, and its
    // resumable record exists by the time that list is read after them.
    let rowsRead = false;
    const native = fakeNative({
      cloud_get_me: () => cloudUser(),
      cloud_list_recordings: () => [],
      list_recordings: () => {
        rowsRead = true;
        return [row({ id: 'l1', cloud_record_id: 'new-rec' })];
      },
      cloud_resumable_uploads: () =>
        rowsRead ? [resumable('l1', 'new-rec', { title: 'x', offset: 0, total: 2 })] : [],
      cloud_relink_recordings: () => 0,
      cloud_clear_stale_ids: () => null,
      get_settings: () => settingsView(),
      get_identity: () => null,
    });
    const cloud = useCloudStore();
    useLibraryStore();
    await cloud.check();
    await flush();
    await flush();
    expect(native.callsOf('cloud_clear_stale_ids')).toEqual([]);
  });

  it('a failed bulk deletion puts the recordings back at the end of the list', async () => {
    fakeNative({
      cloud_get_me: () => cloudUser(),
      cloud_list_recordings: () => [rec('a'), rec('b'), rec('c')],
      list_recordings: () => [],
      cloud_bulk_delete_recordings: () => Promise.reject('backend: bulk delete request: down'),
    });
    const cloud = useCloudStore();
    await cloud.check();
    await flush();
    await expect(cloud.deleteRecordings([cid('a')])).rejects.toBe('backend: bulk delete request: down');
    expect(cloud.recordings.map((r) => r.id)).toEqual(['b', 'c', 'a']);
  });
});

// A scripted realtime server: channels by name, events delivered by hand.
function fakeRealtime() {
  const chans = new Map<string, Map<string, (d: unknown) => void>>();
  const sent: { channel: string; event: string; data: unknown }[] = [];
  let stateHandler: (s: string) => void = () => {};
  setRealtimeFactory(() => ({
    state: 'connecting',
    onState: (h) => (stateHandler = h),
    subscribe(name) {
      const handlers = new Map<string, (d: unknown) => void>();
      chans.set(name, handlers);
      const ch: RealtimeChannel = {
        bind: (ev, fn) => handlers.set(ev, fn),
        trigger: (ev, data) => (sent.push({ channel: name, event: ev, data }), true),
      };
      return ch;
    },
    unsubscribe: (name) => chans.delete(name),
    disconnect: () => chans.clear(),
  }));
  return {
    chans,
    sent,
    state: (s: string) => stateHandler(s),
    send(channel: string, event: string, data: unknown) {
      const h = chans.get(channel)?.get(event.startsWith('client-') ? event : `App\\Events\\${event}`);
      if (!h) throw new Error(`nothing bound to ${event} on ${channel}`);
      h(data);
    },
  };
}

describe('realtime channel', () => {
  async function signedIn(extra: Record<string, (a?: Record<string, unknown>) => unknown> = {}) {
    const native = fakeNative({
      cloud_get_me: () => cloudUser(),
      cloud_list_recordings: () => [],
      list_recordings: () => [],
      cloud_ping: () => 42,
      cloud_clear_stale_ids: () => null,
      ...extra,
    });
    const rt = fakeRealtime();
    const cloud = useCloudStore();
    const uploads = useUploadsStore();
    const realtime = useRealtimeStore();
    await cloud.check();
    realtime.initRealtime(
      cloud.user!.id,
      cloud.user!.guilds.map((g) => g.id),
    );
    return { native, rt, cloud, uploads, realtime };
  }
  const toastTexts = () => useToasts().toasts.map((t) => `${t.kind}: ${t.message}`);

  it('joins the user and guild channels and follows the connection state', async () => {
    vi.spyOn(console, 'info').mockImplementation(() => {});
    const { rt, realtime } = await signedIn();
    expect([...rt.chans.keys()]).toEqual(['private-user.7', 'private-guild.3']);
    expect(realtime.realtimeState).toBe('connecting');
    rt.state('connected');
    await flush();
    expect(realtime.realtimeState).toBe('connected');
    expect(realtime.realtimeLatencyMs).toBe(42);
    rt.state('unavailable');
    expect(realtime.realtimeState).toBe('disconnected');
    realtime.teardownRealtime();
    expect(realtime.realtimeState).toBe('idle');
  });

  it('no user id opens no connection', () => {
    fakeNative();
    const rt = fakeRealtime();
    const realtime = useRealtimeStore();
    realtime.initRealtime(0, []);
    expect(realtime.realtimeState).toBe('idle');
    expect(rt.chans.size).toBe(0);
  });

  it("shows other members' uploads as theirs and never lets them touch the own queue", async () => {
    vi.spyOn(console, 'info').mockImplementation(() => {});
    const { rt, cloud, uploads, realtime } = await signedIn();
    uploads.queue.push({
      id: rid('mine'),
      title: 'Mine',
      guildId: 3,
      pct: 50,
      bytes: 5,
      total: 10,
      speed: 0,
      status: 'uploading',
      auto: false,
      cloudId: cid('c-mine'),
    });
    rt.send('private-guild.3', 'RecordingUploaded', {
      user_id: 8,
      uploader_name: 'Thrall',
      title: '<img src=x onerror=alert(1)>',
    });
    rt.send('private-guild.3', 'RecordingUploaded', { user_id: 7, uploader_name: 'Jaina', title: 'own' });
    expect(cloud.unseenCount).toBe(1);
    expect(toastTexts()).toEqual(['info: New recording from Thrall: <img src=x onerror=alert(1)>']);
    rt.send('private-guild.3', 'client-UploadProgress', {
      cloud_id: 'c-mine',
      pct: 10,
      bytes: 1,
      total: 10,
      title: 'fake',
      uploader_name: 'Thrall',
    });
    rt.send('private-guild.3', 'client-UploadProgress', {
      cloud_id: 'c-other',
      pct: 30,
      bytes: 3,
      total: 10,
      title: 'Theirs',
      uploader_name: 'Thrall',
    });
    expect(uploads.queue[0]).toMatchObject({ pct: 50, status: 'uploading', title: 'Mine' });
    expect(realtime.liveUploads[cid('c-other')]).toEqual({
      pct: 30,
      bytes: 3,
      total: 10,
      title: 'Theirs',
      uploaderName: 'Thrall',
    });
    rt.send('private-guild.3', 'client-UploadProgress', {
      cloud_id: 'c-other',
      pct: 100,
      bytes: 10,
      total: 10,
      title: 'Theirs',
      uploader_name: 'Thrall',
    });
    expect(realtime.liveUploads[cid('c-other')]).toBeUndefined();
  });

  it('the own progress whisper goes out at once and then every 5 points', async () => {
    vi.spyOn(console, 'info').mockImplementation(() => {});
    const { native, rt, uploads } = await signedIn({ cloud_upload: () => new Promise(() => {}) });
    uploads.enqueue(rid('r1'), 'Boss', 3);
    await flush();
    for (const up of [0, 20, 40, 60, 100]) {
      // 0, 2, 4, 6 and 10 %
      native.emit('cloud-upload', {
        id: rid('r1'),
        uploaded: up,
        confirmed: up,
        total: 1000,
        status: 'uploading',
        record_id: cid('c1'),
      });
    }
    native.emit('cloud-upload', { id: rid('r1'), uploaded: 1000, confirmed: 1000, total: 1000, status: 'uploaded' });
    expect(rt.sent.map((s) => [s.channel, s.event, (s.data as { pct: number }).pct])).toEqual([
      ['private-guild.3', 'client-UploadProgress', 0],
      ['private-guild.3', 'client-UploadProgress', 6],
      ['private-guild.3', 'client-UploadProgress', 100],
    ]);
    expect(rt.sent[0].data).toEqual({
      cloud_id: 'c1',
      pct: 0,
      bytes: 0,
      total: 1000,
      title: 'Boss',
      uploader_name: 'Jaina',
    });
  });

  it('the processed event finishes the queue item and says so', async () => {
    vi.spyOn(console, 'info').mockImplementation(() => {});
    const { rt, uploads } = await signedIn();
    uploads.queue.push({
      id: rid('r1'),
      title: 'Boss',
      guildId: null,
      pct: 100,
      bytes: 10,
      total: 10,
      speed: 0,
      status: 'finalizing',
      auto: false,
      cloudId: cid('c1'),
    });
    rt.send('private-user.7', 'RecordingProcessed', { id: 'c1', status: 'ready', title: 'Boss kill' });
    expect(uploads.queue[0].status).toBe('done');
    expect(toastTexts()).toEqual(['success: Your recording is ready: Boss kill']);
  });

  it('removal from a guild leaves its channel and clears it from the upload rules', async () => {
    vi.spyOn(console, 'info').mockImplementation(() => {});
    const s = settingsView({ auto_upload_mplus_guild_id: 3, auto_upload_pvp_guild_id: 4 });
    const { native, rt, cloud } = await signedIn({ get_settings: () => s, save_settings: () => null });
    rt.send('private-user.7', 'GuildMemberRemoved', { guild_id: 3, guild_name: 'Tide', was_kicked: true });
    await flush();
    expect(rt.chans.has('private-guild.3')).toBe(false);
    expect(cloud.user!.guilds).toEqual([]);
    expect(toastTexts()).toEqual(['error: You were removed from Tide']);
    const saved = native.callsOf('save_settings')[0]!.settings;
    expect([saved.auto_upload_mplus_guild_id, saved.auto_upload_pvp_guild_id]).toEqual([null, null]);
  });
});

describe('toasts and tooltip', () => {
  it('toasts leave 6 s after each was pushed; a dismissed one goes at once', () => {
    vi.useFakeTimers();
    const { toasts, push, dismiss } = useToasts();
    push('a');
    vi.advanceTimersByTime(1000);
    const b = push('b', 'error');
    push('c', 'success');
    dismiss(b);
    expect(toasts.map((t) => t.message)).toEqual(['a', 'c']);
    vi.advanceTimersByTime(5000);
    expect(toasts.map((t) => t.message)).toEqual(['c']);
    vi.advanceTimersByTime(1000);
    expect(toasts).toHaveLength(0);
    vi.useRealTimers();
  });

  it.each([
    ['centred above', { left: 100, top: 100, width: 40, height: 20 }, { left: 80, top: 62 }],
    ['below at the top edge', { left: 100, top: 10, width: 40, height: 20 }, { left: 80, top: 38 }],
    ['6 px inside the right edge', { left: 980, top: 100, width: 40, height: 20 }, { left: 914, top: 62 }],
    ['6 px inside the left edge', { left: 0, top: 100, width: 10, height: 20 }, { left: 6, top: 62 }],
  ])('places the tooltip %s', (_n, a, want) => {
    const rect = {
      ...a,
      right: a.left + a.width,
      bottom: a.top + a.height,
      x: a.left,
      y: a.top,
      toJSON: () => ({}),
    } as DOMRect;
    expect(placeTooltip(rect, { width: 80, height: 30 }, 1000)).toEqual(want);
  });
});
