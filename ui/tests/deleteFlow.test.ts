// The one delete flow of the page over a scripted native side: the dialog it asks with, the
// parts a scope takes, the cloud copy before the local files (a failed copy still lets the files
// go and says why), the library listed again, and when the dialog closes.
import { flushPromises, mount } from '@vue/test-utils';
import { createPinia, setActivePinia } from 'pinia';
import { beforeEach, describe, expect, it } from 'vitest';
import { h } from 'vue';
import type { BulkDeleteResult, RecordingRow } from '../src/api/generated/commands';
import DeleteDialogs from '../src/components/DeleteDialogs.vue';
import { scopeParts, useDeleteFlow, type DeleteRequest } from '../src/components/useDeleteFlow';
import { resetToasts, useToasts } from '../src/composables/toasts';
import { i18n, setLocale } from '../src/i18n';
import { useCloudStore } from '../src/stores/cloud/account';
import { useLibraryStore } from '../src/stores/library';
import {
  cid,
  cloudRecording,
  cloudUser,
  deferred,
  fakeNative,
  rid,
  row,
  settingsView,
  type FakeNative,
} from './helpers';

let native: FakeNative;
let rows: RecordingRow[];

beforeEach(async () => {
  setActivePinia(createPinia());
  setLocale('en');
  resetToasts();
  document.body.innerHTML = '';
  rows = [row({ id: 'l1', cloud_record_id: 'c1' }), row({ id: 'l2' })] as unknown as RecordingRow[];
  native = fakeNative({
    list_recordings: () => rows,
    get_identity: () => null,
    get_settings: () => settingsView(),
    cloud_get_me: () => cloudUser(),
    cloud_list_recordings: () => [cloudRecording({ id: 'c1', user_id: 7 }), cloudRecording({ id: 'c2', user_id: 7 })],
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
  await useLibraryStore().fetchRecordings();
});

function host() {
  let flow!: ReturnType<typeof useDeleteFlow>;
  const w = mount(
    {
      setup() {
        flow = useDeleteFlow();
        return () => h(DeleteDialogs, { flow });
      },
    },
    { global: { plugins: [i18n] }, attachTo: document.body },
  );
  return { w, flow };
}
const choice = (): Pick<DeleteRequest, 'dialog'> => ({ dialog: { kind: 'choice', foreign: 0, sameRun: true } });
const plain = (): Pick<DeleteRequest, 'dialog'> => ({
  dialog: { kind: 'confirm', title: 'Delete it?', message: 'Gone for good.', confirmLabel: 'Delete' },
});
const $ = (sel: string) => document.querySelector(sel) as HTMLElement | null;
const toasts = () => useToasts().toasts.map((x) => [x.kind, x.message]);
const order = () =>
  native.calls
    .map((c) => c.command)
    .filter((c) => c === 'cloud_bulk_delete_recordings' || c === 'delete_local_recording');

describe('delete flow', () => {
  it.each([
    ['all', ['l1'], ['c1']],
    ['local', ['l1'], []],
    ['cloud', [], ['c1']],
  ] as const)('the choice "%s" deletes exactly its parts', async (scope, local, cloudIds) => {
    expect(scopeParts({ local: [rid('l1')], cloud: [cid('c1')] }, scope)).toEqual({ local, cloud: cloudIds });
    const { flow } = host();
    flow.ask({ local: [rid('l1')], cloud: [cid('c1')], ...choice() });
    await flushPromises();
    expect($('[data-testid=bulk-delete-modal]')!.textContent).toMatch(/exists locally and in the cloud/);
    $(`[data-testid=bd-${scope}]`)!.click();
    await flushPromises();
    expect(native.callsOf('delete_local_recording')).toEqual(local.map((id) => ({ id })));
    expect(native.callsOf('cloud_bulk_delete_recordings')).toEqual(cloudIds.length ? [{ cloudIds }] : []);
    expect($('[data-testid=bulk-delete-modal]')).toBeNull();
  });

  it('deletes the cloud copy first; a refused copy still lets the files go, says why and lists again', async () => {
    native.handlers.cloud_bulk_delete_recordings = (a) => ({
      deleted: [],
      failed: a.cloudIds.map((id) => ({ id, reason: 'not_allowed' })),
    });
    const lists = native.callsOf('list_recordings').length;
    const { flow } = host();
    flow.ask({ local: [rid('l1')], cloud: [cid('c1')], ...choice() });
    await flushPromises();
    $('[data-testid=bd-all]')!.click();
    await flushPromises();
    expect(order()).toEqual(['cloud_bulk_delete_recordings', 'delete_local_recording']);
    expect(toasts()).toEqual([['error', 'not_allowed']]);
    expect(native.callsOf('list_recordings').length).toBeGreaterThan(lists);
    expect(useLibraryStore().rows.map((r) => r.id)).toEqual(['l2']);
  });

  it('with local files the dialog stays busy until they are gone; a cloud delete alone closes it at once', async () => {
    const local = deferred<null>();
    native.handlers.delete_local_recording = () => local.promise;
    const { flow } = host();
    flow.ask({ local: [rid('l2')], cloud: [], ...plain() });
    await flushPromises();
    expect($('[data-testid=confirm-modal]')!.textContent).toMatch(/Delete it\?[\s\S]*Gone for good\./);
    $('[data-testid=confirm]')!.click();
    await flushPromises();
    expect(($('[data-testid=confirm]') as HTMLButtonElement).disabled).toBe(true);
    flow.cancel();
    await flushPromises();
    expect($('[data-testid=confirm-modal]')).not.toBeNull();
    local.resolve(null);
    await flushPromises();
    expect(flow.pending.value).toBeNull();

    const cloudAnswer = deferred<BulkDeleteResult>();
    native.handlers.cloud_bulk_delete_recordings = () => cloudAnswer.promise;
    flow.ask({ local: [], cloud: [cid('c2')], ...plain() });
    await flushPromises();
    $('[data-testid=confirm]')!.click();
    await flushPromises();
    expect(flow.pending.value).toBeNull();
    cloudAnswer.resolve({ deleted: [cid('c2')], failed: [] });
    await flushPromises();
    expect(toasts()).toEqual([]);
  });

  it('counts failures when the request says how, and asks nothing when there is nothing to delete', async () => {
    native.handlers.cloud_bulk_delete_recordings = () => {
      throw 'backend: http 503';
    };
    const seen: [number, unknown][] = [];
    const { flow } = host();
    flow.ask({ local: [], cloud: [], ...plain() });
    expect(flow.pending.value).toBeNull();
    flow.ask({
      local: [],
      cloud: [cid('c1'), cid('c2')],
      ...plain(),
      failedText: (n, e) => (seen.push([n, e]), `${n} failed`),
    });
    await flushPromises();
    $('[data-testid=confirm]')!.click();
    await flushPromises();
    expect(seen).toEqual([[2, 'backend: http 503']]);
    expect(toasts()).toEqual([['error', '2 failed']]);
  });
});
