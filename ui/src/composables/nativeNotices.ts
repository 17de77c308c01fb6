// What the native side tells the user without being asked: a recording that cannot start or
// write its file ("recording-failed"; the recording status follows by its own poll), and what the
// start-up did that the user should know ("startup-notice": a damaged library kept aside, a
// recordings folder refused; sent again to every page that connects). Each becomes an error toast
// for as long as the scope that called this lives.
import { getCurrentScope, onScopeDispose } from 'vue';
import { readError } from '../api/errors';
import { listen } from '../api/ipc';
import { t } from '../i18n';
import { useToasts } from './toasts';

// Long enough to read a path or a system error.
const NOTICE_MS = 15_000;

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
    push(p.message, 'error', NOTICE_MS);
  }).then(keep, warn('startup-notice'));
}
