import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { effectScope } from 'vue';
import { useNativeNotices } from '../src/composables/nativeNotices';
import { resetToasts, useToasts } from '../src/composables/toasts';
import { setLocale } from '../src/i18n';
import { fakeNative } from './helpers';

beforeEach(() => {
  vi.useFakeTimers();
  resetToasts();
  setLocale('en');
});
afterEach(() => vi.useRealTimers());
const settle = () => vi.advanceTimersByTimeAsync(0);

describe('what the native side tells the user unasked', () => {
  it('a failed recording and a start-up notice each show an error toast, until the scope ends', async () => {
    const native = fakeNative();
    const { toasts } = useToasts();
    const scope = effectScope();
    scope.run(() => useNativeNotices());
    await settle();

    native.emit('recording-failed', { error: 'write: No space left on device', id: 'r1', title: 'Manuelle Aufnahme' });
    native.emit('startup-notice', { kind: 'recordings-dir-refused', message: 'Aufnahmeordner nicht freigegeben: /' });
    expect(toasts.map((t) => [t.kind, t.message])).toEqual([
      ['error', 'Recording "Manuelle Aufnahme" failed: write: No space left on device'],
      ['error', 'Aufnahmeordner nicht freigegeben: /'],
    ]);
    // Long enough to read a path: still there after the usual six seconds.
    await vi.advanceTimersByTimeAsync(6_000);
    expect(toasts).toHaveLength(2);

    scope.stop();
    native.emit('recording-failed', { error: 'x', id: 'r2', title: 'Raid' });
    await vi.advanceTimersByTimeAsync(60_000);
    expect(toasts).toHaveLength(0);
  });

  it('shows the failure in the page language', async () => {
    const native = fakeNative();
    const { toasts } = useToasts();
    setLocale('de');
    const scope = effectScope();
    scope.run(() => useNativeNotices());
    await settle();
    native.emit('recording-failed', { error: 'capture failed', id: 'r1', title: 'Raid' });
    expect(toasts[0].message).toBe('Aufnahme „Raid“ fehlgeschlagen: capture failed');
    scope.stop();
  });
});
