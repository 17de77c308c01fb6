import { mount } from '@vue/test-utils';
import { createPinia, setActivePinia } from 'pinia';
import { beforeEach, describe, expect, it } from 'vitest';
import type { CloudRecording, CloudUser, RecordingRow } from '../src/api/generated/commands';
import RunContextMenu from '../src/components/RunContextMenu.vue';
import { deleteParts, menuItems, placeMenu, type CloudView } from '../src/components/runContextMenu';
import { resetToasts, useToasts } from '../src/composables/toasts';
import { i18n, setLocale } from '../src/i18n';
import { buildCloudRun, buildLocalRun } from '../src/lib/runModel';
import { useCloudStore } from '../src/stores/cloud/account';
import {
  cid,
  cloudRecording,
  cloudUser,
  fakeNative,
  flush,
  row,
  settingsView,
  type Handlers,
  type Plain,
} from './helpers';

const user = cloudUser() as unknown as CloudUser;
const rec = (o: Plain<CloudRecording> = {}) =>
  cloudRecording({ id: 'c1', user_id: 7, uploader_name: 'Jaina', size_bytes: 1000, ...o });
const local = (o: Record<string, unknown> = {}) => buildLocalRun(row(o) as unknown as RecordingRow, null);
const signedIn = (recordings: CloudRecording[]): CloudView => ({ signedIn: true, user, recordings });
const signedOut: CloudView = { signedIn: false, user: null, recordings: [] };

beforeEach(() => {
  setActivePinia(createPinia());
  setLocale('en');
  resetToasts();
  document.body.innerHTML = '';
});

describe('context menu: items and placement', () => {
  it.each([
    ['a local video not uploaded, signed out', local(), signedOut, ['upload', 'lock', 'export', 'reveal', 'delete']],
    [
      'a local video with an own cloud copy',
      local({ cloud_record_id: 'c1' }),
      signedIn([rec()]),
      ['share', 'lock', 'export', 'reveal', 'delete'],
    ],
    [
      'a local video whose cloud copy is someone else’s',
      local({ cloud_record_id: 'c1' }),
      signedIn([rec({ user_id: 99 })]),
      ['lock', 'export', 'reveal', 'delete'],
    ],
    [
      'a local video whose cloud copy the store does not list',
      local({ cloud_record_id: 'c1' }),
      signedIn([]),
      ['lock', 'export', 'reveal', 'delete'],
    ],
    ['a local row without a file', local({ file_path: null }), signedOut, []],
    ['an own cloud run', buildCloudRun(rec(), [rec()], 7, null), signedIn([rec()]), ['share', 'delete']],
    [
      'another player’s cloud run',
      buildCloudRun(rec({ user_id: 99 }), [rec({ user_id: 99 })], 7, null),
      signedIn([rec({ user_id: 99 })]),
      [],
    ],
  ])('%s', (_n, run, cloud, items) => {
    expect(menuItems(run, cloud)).toEqual(items);
  });

  it.each([
    ['inside the window', 100, 120, { x: 100, y: 120 }],
    [
      'at the bottom-right corner the 190 × 270 box stays 8 px inside',
      1280,
      800,
      { x: 1280 - 190 - 8, y: 800 - 270 - 8 },
    ],
    ['at the top-left corner', 0, 3, { x: 8, y: 8 }],
  ])('placement %s', (_n, x, y, at) => {
    expect(placeMenu(x, y, 1280, 800)).toEqual(at);
  });

  it('a delete removes only what its scope names and only a cloud copy the user may delete', () => {
    const run = local({ cloud_record_id: 'c1' });
    const mine = new Set([cid('c1')]);
    expect(deleteParts(run, 'all', mine)).toEqual({ local: 'r1', cloudId: 'c1' });
    expect(deleteParts(run, 'local', mine)).toEqual({ local: 'r1', cloudId: null });
    expect(deleteParts(run, 'cloud', mine)).toEqual({ local: null, cloudId: 'c1' });
    expect(deleteParts(run, 'all', new Set())).toEqual({ local: 'r1', cloudId: null });
  });
});

describe('context menu: actions', () => {
  function mountMenu() {
    return mount(RunContextMenu, { global: { plugins: [i18n] }, attachTo: document.body });
  }
  const click = async (testid: string) => {
    (document.querySelector(`[data-testid=${testid}]`) as HTMLElement).click();
    await flush();
    await flush();
  };
  const listed = (): Handlers => ({
    list_recordings: () => [],
    get_identity: () => null,
    get_settings: () => settingsView(),
  });

  it('by keyboard: opens on its first item, the arrows go round, Escape gives the focus back', async () => {
    fakeNative(listed());
    const opener = document.createElement('button');
    document.body.appendChild(opener);
    opener.focus();
    const w = mountMenu();
    await w.vm.open(local(), 10, 10);
    await flush();
    const items = [...document.querySelectorAll<HTMLElement>('[data-testid=run-menu] [role=menuitem]')];
    expect(items.length).toBeGreaterThan(2);
    expect(document.activeElement).toBe(items[0]);
    const key = (k: string) =>
      document.activeElement!.dispatchEvent(new KeyboardEvent('keydown', { key: k, bubbles: true, cancelable: true }));
    key('ArrowDown');
    expect(document.activeElement).toBe(items[1]);
    key('ArrowUp');
    key('ArrowUp');
    expect(document.activeElement).toBe(items[items.length - 1]);
    key('Escape');
    await flush();
    expect(document.querySelector('[data-testid=run-menu]')).toBeNull();
    expect(document.activeElement).toBe(opener);
    w.unmount();
    opener.remove();
  });

  it('lock asks for the opposite of the flag and lists again; a failure becomes the native text in an error toast', async () => {
    const native = fakeNative({ ...listed(), set_permanent: () => null });
    const w = mountMenu();
    w.vm.open(local({ permanent: true }), 10, 10);
    await flush();
    expect(document.querySelector('[data-testid=run-menu-lock]')!.textContent).toBe('Stop keeping permanently');
    await click('run-menu-lock');
    expect(native.callsOf('set_permanent')).toEqual([{ id: 'r1', permanent: false }]);
    expect(native.callsOf('list_recordings').length).toBe(1);
    expect(document.querySelector('[data-testid=run-menu]')).toBeNull();

    native.handlers.set_permanent = () => {
      throw 'Error: <b>disk</b> is read-only';
    };
    w.vm.open(local(), 10, 10);
    await flush();
    await click('run-menu-lock');
    expect(native.callsOf('set_permanent')[1]).toEqual({ id: 'r1', permanent: true });
    expect(useToasts().toasts.map((x) => [x.kind, x.message])).toEqual([['error', '<b>disk</b> is read-only']]);
    w.unmount();
  });

  it('delete of a local-only run confirms, then deletes the files and lists again', async () => {
    const native = fakeNative({ ...listed(), delete_local_recording: () => null });
    const w = mountMenu();
    w.vm.open(local(), 10, 10);
    await flush();
    await click('run-menu-delete');
    expect(document.querySelector('[data-testid=confirm-modal]')!.textContent).toContain('Delete recording?');
    expect(native.callsOf('delete_local_recording')).toEqual([]);
    await click('confirm');
    expect(native.callsOf('delete_local_recording')).toEqual([{ id: 'r1' }]);
    expect(native.callsOf('list_recordings').length).toBe(1);
    expect(document.querySelector('[data-testid=confirm-modal]')).toBeNull();
    w.unmount();
  });

  it.each([
    ['all', 'bd-all', [['c1']], [{ id: 'r1' }]],
    ['local', 'bd-local', [], [{ id: 'r1' }]],
    ['cloud', 'bd-cloud', [['c1']], []],
  ])('delete of a run with an own cloud copy, scope %s', async (_s, button, cloudCalls, localCalls) => {
    const native = fakeNative({
      ...listed(),
      delete_local_recording: () => null,
      cloud_get_me: () => user,
      cloud_clear_stale_ids: () => null,
      cloud_bulk_delete_recordings: (a) => ({ deleted: a.cloudIds, failed: [] }),
    });
    const cloud = useCloudStore();
    cloud.authState = 'ok';
    cloud.user = user;
    cloud.recordings = [rec()];
    const w = mountMenu();
    w.vm.open(local({ cloud_record_id: 'c1' }), 10, 10);
    await flush();
    await click('run-menu-delete');
    expect(document.querySelector('[data-testid=bulk-delete-modal]')!.textContent).toContain(
      'exists locally and in the cloud',
    );
    await click(button);
    expect(native.callsOf('cloud_bulk_delete_recordings').map((a) => a!.cloudIds)).toEqual(cloudCalls);
    expect(native.callsOf('delete_local_recording')).toEqual(localCalls);
    expect(document.querySelector('[data-testid=bulk-delete-modal]')).toBeNull();
    w.unmount();
  });

  it('upload signed out is an error toast; reveal shows the file; a run without items opens no menu; the backdrop closes', async () => {
    const native = fakeNative({ reveal_in_explorer: () => null });
    const w = mountMenu();
    w.vm.open(local(), 10, 10);
    await flush();
    await click('run-menu-upload');
    expect(useToasts().toasts.map((x) => x.kind)).toEqual(['error']);
    expect(document.querySelector('[data-testid=upload-target]')).toBeNull();
    w.vm.open(local(), 10, 10);
    await flush();
    await click('run-menu-reveal');
    expect(native.callsOf('reveal_in_explorer')).toEqual([{ path: '/tmp/rec/a.mp4' }]);
    w.vm.open(local({ file_path: null }), 10, 10);
    await flush();
    expect(document.querySelector('[data-testid=run-menu]')).toBeNull();
    w.vm.open(local(), 10, 10);
    await flush();
    await click('run-menu-backdrop');
    expect(document.querySelector('[data-testid=run-menu]')).toBeNull();
    w.unmount();
  });
});
