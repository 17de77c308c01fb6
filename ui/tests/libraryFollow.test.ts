import { createPinia, setActivePinia } from 'pinia';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { useUploadsStore } from '../src/stores/cloud/uploads';
import { useLibraryStore } from '../src/stores/library';
import { fakeNative, row, settingsView } from './helpers';

beforeEach(() => {
  vi.useFakeTimers();
  setActivePinia(createPinia());
});
afterEach(() => vi.useRealTimers());

// The native side's library: a write counter and a listing, both counted.
function nativeLibrary() {
  const lib = { rev: 1 as number | Error };
  const native = fakeNative({
    list_recordings: () => [row()],
    get_library_rev: () => (lib.rev instanceof Error ? Promise.reject(lib.rev.message) : lib.rev),
    get_identity: () => null,
    get_settings: () => settingsView(),
    get_storage_usage: () => ({ used_bytes: 0, cap_gb: 0 }),
  });
  const lists = () => native.callsOf('list_recordings').length;
  return { lib, native, lists };
}
const settle = () => vi.advanceTimersByTimeAsync(0);

describe('the library store follows the library', () => {
  it('lists at once, on every "library-changed", and every 30 s only when the write counter moved', async () => {
    const { lib, native, lists } = nativeLibrary();
    const library = useLibraryStore();
    await library.follow();
    await settle();
    expect(lists()).toBe(1);

    native.emit('library-changed', null);
    await settle();
    expect([lists(), native.callsOf('get_storage_usage').length]).toEqual([2, 1]);

    await vi.advanceTimersByTimeAsync(30_000);
    expect(lists()).toBe(2);
    lib.rev = 2;
    await vi.advanceTimersByTimeAsync(30_000);
    expect(lists()).toBe(3);
    // An unreadable counter counts as moved.
    lib.rev = new Error('backend: db lock');
    await vi.advanceTimersByTimeAsync(30_000);
    expect(lists()).toBe(4);
  });

  it('lists again when the upload queue changed a link, and follows nothing once the store is gone', async () => {
    const { lib, native, lists } = nativeLibrary();
    const library = useLibraryStore();
    await library.follow();
    await settle();
    useUploadsStore().linkChanges += 1;
    await settle();
    expect(lists()).toBe(2);

    library.$dispose();
    native.emit('library-changed', null);
    lib.rev = 5;
    await vi.advanceTimersByTimeAsync(60_000);
    expect(lists()).toBe(2);
  });
});
