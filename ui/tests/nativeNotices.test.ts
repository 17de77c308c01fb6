import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { effectScope } from 'vue';
import type { StartupNoticeKind } from '../src/api/generated/commands';
import { startupNoticeText, useNativeNotices } from '../src/composables/nativeNotices';
import { resetToasts, useToasts } from '../src/composables/toasts';
import { setLocale } from '../src/i18n';
import { fakeNative, rid } from './helpers';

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

    native.emit('recording-failed', {
      error: 'write: No space left on device',
      id: rid('r1'),
      title: 'Manuelle Aufnahme',
    });
    native.emit('startup-notice', {
      kind: 'recordings-dir-refused',
      message: 'Aufnahmeordner nicht freigegeben: Das Wurzelverzeichnis kann nicht … verwendet werden: /',
      detail: '/',
    });
    expect(toasts.map((t) => [t.kind, t.message])).toEqual([
      ['error', 'Recording "Manuelle Aufnahme" failed: write: No space left on device'],
      ['error', 'Recordings folder not served: / — choose another folder under Settings → Storage.'],
    ]);
    // Long enough to read a path: still there after the usual six seconds.
    await vi.advanceTimersByTimeAsync(6_000);
    expect(toasts).toHaveLength(2);

    scope.stop();
    native.emit('recording-failed', { error: 'x', id: rid('r2'), title: 'Raid' });
    await vi.advanceTimersByTimeAsync(60_000);
    expect(toasts).toHaveLength(0);
  });

  // A wait for the library cost nothing but time: it is told, not raised as an error; a
  // read-only library is.
  it('words the library notices by their weight', async () => {
    const native = fakeNative();
    const { toasts } = useToasts();
    const scope = effectScope();
    scope.run(() => useNativeNotices());
    await settle();
    native.emit('startup-notice', { kind: 'library-busy', message: 'waited', detail: '6' });
    native.emit('startup-notice', { kind: 'library-read-only', message: 'read-only', detail: '/d/library.db' });
    expect(toasts.map((t) => t.kind)).toEqual(['info', 'error']);
    expect(toasts[1].message).toContain('The library /d/library.db cannot be written');
    scope.stop();
  });

  it('shows the failure in the page language', async () => {
    const native = fakeNative();
    const { toasts } = useToasts();
    setLocale('de');
    const scope = effectScope();
    scope.run(() => useNativeNotices());
    await settle();
    native.emit('recording-failed', { error: 'capture failed', id: rid('r1'), title: 'Raid' });
    expect(toasts[0].message).toBe('Aufnahme „Raid“ fehlgeschlagen: capture failed');
    scope.stop();
  });

  // The page words each kind in its own language around the native detail; the native text
  // stands for a notice without a detail.
  it.each<[string, StartupNoticeKind, string, string]>([
    [
      'en',
      'recordings-dir-refused',
      '/srv/my videos',
      'Recordings folder not served: /srv/my videos — choose another folder under Settings → Storage.',
    ],
    [
      'de',
      'recordings-dir-refused',
      '/srv/my videos',
      'Aufnahmeordner nicht freigegeben: /srv/my videos — wähle unter Einstellungen → Speicher einen anderen Ordner.',
    ],
    [
      'en',
      'library-recovered',
      'library.db.broken-20261218T070000Z',
      'The library could not be opened. The damaged file was kept as library.db.broken-20261218T070000Z; a fresh library holds every recording that could still be read.',
    ],
    [
      'de',
      'library-recovered',
      'library.db.broken-x',
      'Die Bibliothek ließ sich nicht öffnen. Die beschädigte Datei wurde als library.db.broken-x aufbewahrt; eine neue Bibliothek enthält alle Aufnahmen, die sich noch lesen ließen.',
    ],
    [
      'en',
      'library-busy',
      '23',
      'Another program (a backup or database tool) was using the library when Korvalen started. Korvalen waited 23 s until it was free; nothing was changed or lost.',
    ],
    [
      'de',
      'library-read-only',
      '/home/anna/.local/share/Korvalen/library.db',
      'Die Bibliothek /home/anna/.local/share/Korvalen/library.db ist schreibgeschützt und wurde nur zum Lesen geöffnet. Deine Aufnahmen werden angezeigt, aber neue Aufnahmen bleiben nur als Videos im Aufnahmeordner; Clips, Löschen und andere Änderungen schlagen fehl. Gib die Datei zum Schreiben frei und starte Korvalen neu.',
    ],
    ['de', 'recordings-dir-refused', '', 'native text'],
  ])('%s %s (%s)', (lang, kind, detail, want) => {
    setLocale(lang);
    expect(startupNoticeText({ kind, message: 'native text', detail })).toBe(want);
  });
});
