// "The library changed": a forced listing at the start, one on every native "library-changed"
// event and after the page's own changes, and a look at the library's write counter every 30 s
// that lists only when it moved.
import { onScopeDispose } from 'vue';
import * as cmd from '../../api/commands';
import { readError } from '../../api/errors';
import { listen } from '../../api/ipc';
import { useInterval } from '../../composables/useInterval';
import type { useCloudStore } from '../cloud/account';

export function libraryFollow(fetchRecordings: () => Promise<void>, cloud: ReturnType<typeof useCloudStore>) {
  // The last write counter seen; -1 before the first.
  let libraryRev = -1;

  // Lists again when the library's write counter moved (a failed read counts as moved), or
  // always when forced.
  async function refresh(force: boolean) {
    if (force) {
      // Lists at once, reading the counter beside it (one round trip less before the first list):
      // a change that lands between the two answers sends its own "library-changed".
      const [rev] = await Promise.all([cmd.getLibraryRev().catch(() => null), fetchRecordings()]);
      if (rev !== null) libraryRev = rev;
      return;
    }
    let changed = true;
    try {
      const rev = await cmd.getLibraryRev();
      changed = rev !== libraryRev;
      libraryRev = rev;
    } catch (e) {
      console.warn('[library] write counter unreadable, listing anyway:', readError(e).text);
    }
    if (changed) await fetchRecordings();
  }

  // The library's files changed (a native event, or the page's own cleanup): the run list and the
  // local storage figure follow.
  function libraryChanged() {
    void refresh(true);
    void cloud.refreshLocal();
  }

  // Follows the library for as long as the page lives: a forced listing now, one on every
  // "library-changed", and a look at the write counter every 30 s.
  const poll = useInterval();
  let following = false;
  let unlisten: (() => void) | null = null;
  let disposed = false;
  onScopeDispose(() => {
    disposed = true;
    unlisten?.();
  });
  async function follow() {
    if (following) return;
    following = true;
    void refresh(true);
    poll.start(() => {
      void refresh(false);
      void cloud.refreshLocal();
    }, 30_000);
    try {
      unlisten = await listen('library-changed', libraryChanged);
      if (disposed) unlisten();
    } catch (e) {
      console.warn(
        '[library] no "library-changed" events; the 30 s look at the write counter still lists:',
        readError(e).text,
      );
    }
  }

  return { refresh, libraryChanged, follow };
}
