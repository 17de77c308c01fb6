// What the native side tells the user without being asked: a recording that cannot start or
// write its file ("recording-failed"; the recording status follows by its own poll), and what the
// start-up did that the user should know ("startup-notice": a damaged library kept aside, a wait
// for another program's lock on the library, a read-only library, a recordings folder refused;
// sent again to every page that connects). Each becomes a toast for as long as the scope that
// called this lives: an error toast, except the wait, which cost nothing but time.
//
// A start-up notice is worded from the page's catalogue (one text per kind of the closed
// vocabulary), in the page's language, with the native detail (the folder, the kept file's name,
// the seconds waited) inside; one without a detail shows the native text as it came.
import { getCurrentScope, onScopeDispose } from 'vue';
import { readError } from '../api/errors';
import type { StartupNotice, StartupNoticeKind } from '../api/generated/commands';
import { listen } from '../api/ipc';
import { t } from '../i18n';
import { type ToastKind, useToasts } from './toasts';

// Long enough to read a path or a system error.
const NOTICE_MS = 15_000;

const NOTICE_KEYS: Record<StartupNoticeKind, string> = {
  'recordings-dir-refused': 'app.dirRefused',
  'library-recovered': 'app.libraryRecovered',
  'library-busy': 'app.libraryBusy',
  'library-read-only': 'app.libraryReadOnly',
};

const NOTICE_TOASTS: Record<StartupNoticeKind, ToastKind> = {
  'recordings-dir-refused': 'error',
  'library-recovered': 'error',
  'library-busy': 'info',
  'library-read-only': 'error',
};

export function startupNoticeText(p: StartupNotice): string {
  return p.detail ? t(NOTICE_KEYS[p.kind], { detail: p.detail }) : p.message;
}

export function useNativeNotices(): void {
  const { push } = useToasts();
  const offs: (() => void)[] = [];
  let disposed = false;
  if (getCurrentScope())
    onScopeDispose(() => {
      disposed = true;
      offs.splice(0).forEach((off) => off());
    });
  const keep = (off: () => void) => (disposed ? off() : offs.push(off));
  const warn = (event: string) => (e: unknown) =>
    console.warn(`[notices] no "${event}" events; the user is not told of them:`, readError(e).text);

  listen('recording-failed', (p) => {
    push(t('app.recordingFailed', { title: p.title, error: p.error }), 'error', NOTICE_MS);
  }).then(keep, warn('recording-failed'));
  listen('startup-notice', (p) => {
    push(startupNoticeText(p), NOTICE_TOASTS[p.kind], NOTICE_MS);
  }).then(keep, warn('startup-notice'));
}
