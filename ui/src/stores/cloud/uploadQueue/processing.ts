// Waiting for the service's processing of an upload: its result from the realtime connection
// (kept when it comes before the upload knows its record), or from the cloud's list; a finished
// upload lingers a moment in the queue.
import type { CloudRecordId, RecordingId } from '../../../api/generated/commands';
import { useTimeout } from '../../../composables/useTimeout';
import { t } from '../../../i18n';
import type { useCloudStore } from '../account';
import type { QueueState, UploadQueueItem } from './state';

const DONE_LINGER_MS = 5000;

export function processingResults(s: QueueState, account: ReturnType<typeof useCloudStore>) {
  const { queue, item, dismiss } = s;
  // Processing results that arrived before their upload's record id was known.
  const earlyResults = new Map<CloudRecordId, string>();
  const lingers = useTimeout();

  function removeLater(id: RecordingId) {
    lingers.after(() => {
      if (item(id)?.status === 'done') dismiss(id);
    }, DONE_LINGER_MS);
  }

  function applyResult(q: UploadQueueItem, status: string) {
    if (status === 'ready') {
      Object.assign(q, { status: 'done', pct: 100, bytes: q.total, speed: 0 });
      delete q.error;
      removeLater(q.id);
      void account.fetchRecordings();
    } else {
      Object.assign(q, { status: 'error', speed: 0, error: t('uploads.processingFailed') });
    }
  }

  function waitForProcessing(q: UploadQueueItem) {
    const early = q.cloudId ? earlyResults.get(q.cloudId) : undefined;
    if (q.cloudId && early !== undefined) {
      earlyResults.delete(q.cloudId);
      applyResult(q, early);
    } else {
      q.status = 'finalizing';
    }
  }

  function onRecordingProcessed(cloudId: CloudRecordId, status: string) {
    if (status !== 'ready' && status !== 'failed') return;
    const q = queue.value.find((x) => x.cloudId === cloudId);
    if (!q) {
      earlyResults.set(cloudId, status);
      return;
    }
    if (q.status !== 'done') applyResult(q, status);
  }

  async function checkFinalizing() {
    if (!queue.value.some((q) => q.status === 'finalizing')) return;
    if (!(await account.fetchRecordings())) return;
    for (const q of queue.value) {
      if (q.status !== 'finalizing') continue;
      const r = account.recordings.find((x) => x.id === q.cloudId);
      if (r && (r.status === 'ready' || r.status === 'failed')) applyResult(q, r.status);
    }
  }

  return { removeLater, waitForProcessing, onRecordingProcessed, checkFinalizing };
}

export type ProcessingResults = ReturnType<typeof processingResults>;
