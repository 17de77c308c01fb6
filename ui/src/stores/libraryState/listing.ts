// The library's rows as the native side lists them, with the identity and region listed beside
// them; one listing at a time. A listing that finds recordings finished since the last one hands
// those the automatic-upload rules take to the upload queue.
import { ref, shallowRef } from 'vue';
import * as cmd from '../../api/commands';
import { readError } from '../../api/errors';
import type { Identity, RecordingId, RecordingRow, UserSettings } from '../../api/generated/commands';
import { autoUploadCandidates, isFinished } from '../../lib/autoUpload';
import { prepareDayLabels } from '../../lib/runList';
import type { useCloudStore } from '../cloud/account';
import type { useUploadsStore } from '../cloud/uploads';

export function rowListing(
  cloud: ReturnType<typeof useCloudStore>,
  uploads: ReturnType<typeof useUploadsStore>,
  // After the rows changed: the selection follows.
  listed: () => void,
) {
  const rows = shallowRef<RecordingRow[]>([]);
  const loading = ref(false);
  const error = ref<string | null>(null);
  const identity = ref<Identity | null>(null);
  const region = ref('eu');
  let held = false;

  // One listing at a time. A request that arrives while one runs (a "library-changed" event in
  // the middle of a listing) lists once more afterwards, so no change is missed.
  let running = false;
  let again = false;
  async function fetchRecordings(): Promise<void> {
    if (running) {
      again = true;
      return;
    }
    running = true;
    try {
      do {
        again = false;
        await listOnce();
      } while (again);
    } finally {
      running = false;
    }
  }

  async function listOnce(): Promise<void> {
    loading.value = true;
    error.value = null;
    const finishedBefore = new Set(rows.value.filter(isFinished).map((r) => r.id));
    const hadRows = held;
    try {
      const answers = Promise.all([
        cmd.listRecordings(),
        cmd.getIdentity().catch(() => null),
        cmd.getSettings().catch(() => null as UserSettings | null),
      ]);
      prepareDayLabels();
      const [list, ident, settings] = await answers;
      identity.value = ident;
      if (settings && typeof settings.region === 'string' && settings.region) region.value = settings.region;
      rows.value = list;
      held = true;
      listed();
      if (settings && hadRows && cloud.authState === 'ok') {
        const inQueue = (id: RecordingId) => uploads.queue.some((q) => q.id === id);
        for (const c of autoUploadCandidates(list, finishedBefore, inQueue, settings)) {
          uploads.enqueue(c.row.id, c.row.title ?? '', c.guildId, { auto: true });
        }
      }
    } catch (e) {
      error.value = readError(e).text;
      console.warn('[library] list failed:', e);
    } finally {
      loading.value = false;
    }
  }

  return { rows, loading, error, identity, region, fetchRecordings };
}
