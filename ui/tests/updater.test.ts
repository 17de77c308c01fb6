// Updater store: automatic install only for a stable build with auto_update on and no recording;
// install errors; announcements dismissed for good.
import { createPinia, setActivePinia } from 'pinia';
import { beforeEach, describe, expect, it } from 'vitest';
import { useAnnouncementsStore } from '../src/stores/announcements';
import { useUpdaterStore } from '../src/stores/updater';
import { announcement, fakeNative, flush, settingsView } from './helpers';

const check = (over: Record<string, unknown> = {}) => ({
  available: true,
  current: '1.0.0',
  latest: '1.1.0',
  notes: '',
  latest_is_stable: true,
  stable_version: '1.1.0',
  stable_notes: null,
  stable_is_downgrade: false,
  ...over,
});

describe('updater store', () => {
  beforeEach(() => {
    setActivePinia(createPinia());
    localStorage.clear();
  });

  it.each([
    ['stable, auto_update on, idle', {}, true, false, 1],
    ['not the stable build', { latest_is_stable: false }, true, false, 0],
    ['auto_update off', {}, false, false, 0],
    ['recording', {}, true, true, 0],
    ['status unknown counts as idle', {}, true, 'fail', 1],
  ] as const)('automatic check: %s', async (_, over, autoUpdate, recording, installs) => {
    const native = fakeNative({
      check_update: () => check(over),
      get_settings: () => settingsView({ auto_update: autoUpdate }),
      get_recording_status: () => {
        if (recording === 'fail') throw 'no';
        return recording;
      },
      install_update: () => new Promise(() => {}),
    });
    const u = useUpdaterStore();
    await u.check(true);
    await flush();
    expect(native.callsOf('install_update').length).toBe(installs);
  });

  it('a manual check never installs and clears a dismissal', async () => {
    const native = fakeNative({
      check_update: () => check(),
      get_settings: () => settingsView({ auto_update: true }),
      get_recording_status: () => false,
    });
    const u = useUpdaterStore();
    u.dismiss();
    await u.check(false);
    expect(u.dismissed).toBe(false);
    expect(native.callsOf('install_update')).toEqual([]);
    expect(native.callsOf('get_settings')).toEqual([]);
  });

  it('an install refused while recording shows the message and can be tried again; progress counts', async () => {
    const native = fakeNative({
      install_update: () => {
        throw 'backend: recording_in_progress';
      },
    });
    const u = useUpdaterStore();
    await u.install();
    expect(u.error).toBe("Can't update while a recording is running — stop the recording first.");
    expect(u.installing).toBe(false);
    expect(u.downloadPct).toBeNull();
    native.handlers.install_stable = () => new Promise(() => {});
    void u.returnToStable();
    await flush();
    expect(u.installing).toBe(true);
    native.emit('update:progress', { downloaded: 25, total: 200 });
    expect(u.downloadPct).toBe(13);
    native.emit('update:progress', { downloaded: 50, total: null });
    expect(u.downloadPct).toBe(13);
  });
});

describe('announcements store', () => {
  beforeEach(() => {
    setActivePinia(createPinia());
    localStorage.clear();
  });
  it('hides dismissed ids across page lives and keeps the list when a fetch fails', async () => {
    const a = (id: number) => announcement({ id: String(id), title: `t${id}` });
    const native = fakeNative({ fetch_announcements: () => [a(1), a(2)] });
    let s = useAnnouncementsStore();
    await s.fetch();
    s.dismiss(1);
    expect(s.visible.map((x) => x.id)).toEqual(['2']);
    native.handlers.fetch_announcements = () => {
      throw 'offline';
    };
    await s.fetch();
    expect(s.visible.map((x) => x.id)).toEqual(['2']);
    s.dismissAll();
    expect(s.visible).toEqual([]);
    setActivePinia(createPinia());
    native.handlers.fetch_announcements = () => [a(1), a(2), a(3)];
    s = useAnnouncementsStore();
    await s.fetch();
    expect(s.visible.map((x) => x.id)).toEqual(['3']);
  });
});
