// Running the queue: one upload after another (fresh, or resumed where it stopped), cancelling,
// pausing and resuming, and the paused uploads of an earlier session taken back in.
import * as cmd from '../../../api/commands';
import { readError } from '../../../api/errors';
import type { RecordingId } from '../../../api/generated/commands';
import { t } from '../../../i18n';
import type { useCloudStore } from '../account';
import { isFinishedStatus, isTransferring, type QueueState, type UploadQueueItem, type UploadStatus } from './state';

export function transferRunner(
  s: QueueState,
  account: ReturnType<typeof useCloudStore>,
  processing: {
    removeLater: (id: RecordingId) => void;
    waitForProcessing: (q: UploadQueueItem) => void;
  },
  installListener: () => Promise<void>,
) {
  const { queue, item, dismiss, localLinksChanged, pausedByQuiet } = s;
  const { removeLater, waitForProcessing } = processing;
  let runnerBusy = false;
  const cancelRequested = new Set<RecordingId>();
  const pauseRequested = new Set<RecordingId>();

  async function runQueue() {
    if (runnerBusy) return;
    runnerBusy = true;
    try {
      await installListener();
      for (;;) {
        const q = queue.value.find((x) => x.status === 'queued');
        if (!q) return;
        q.status = 'preparing';
        try {
          if (q.tusState) {
            const ts = q.tusState;
            await cmd.cloudResumeUpload({ id: q.id, recordId: ts.record_id, tusLocation: ts.tus_location });
            delete q.tusState;
          } else {
            const before = q.cloudId;
            await cmd.cloudUpload({ id: q.id, guildId: q.guildId });
            if (before && q.cloudId && q.cloudId !== before) void account.deleteCloudRecord(before);
          }
        } catch (e) {
          const err = readError(e);
          if (cancelRequested.has(q.id) || err.has('cancel')) {
            cancelRequested.delete(q.id);
            dismiss(q.id);
            localLinksChanged();
            continue;
          }
          // The native side reports a pause as "backend: paused": the upload stays resumable.
          if (pauseRequested.has(q.id) || err.code === 'paused' || err.text === 'paused') {
            pauseRequested.delete(q.id);
            Object.assign(q, { status: 'paused', speed: 0 });
            continue;
          }
          const quota = err.has('quota', '409');
          Object.assign(q, {
            status: 'error',
            speed: 0,
            error: t(quota ? 'uploads.quotaExceeded' : 'uploads.uploadFailed'),
          });
          if (quota) {
            void account.check();
            return;
          }
          continue;
        }
        if (cancelRequested.has(q.id)) {
          cancelRequested.delete(q.id);
          dismiss(q.id);
          if (q.cloudId) void account.deleteCloudRecord(q.cloudId);
          localLinksChanged();
          void account.fetchRecordings();
          continue;
        }
        Object.assign(q, { pct: 100, bytes: q.total, speed: 0 });
        if (item(q.id) && !isFinishedStatus(q.status)) {
          if (q.cloudId) {
            if ((q.status as UploadStatus) !== 'finalizing') waitForProcessing(q);
          } else {
            q.status = 'done';
            removeLater(q.id);
            void account.fetchRecordings();
          }
        }
        void account.refreshLocal();
        void account.refreshUser();
      }
    } finally {
      runnerBusy = false;
    }
  }

  function cancel(id: RecordingId) {
    const q = item(id);
    if (!q) return;
    if (isTransferring(q.status)) {
      cancelRequested.add(id);
      dismiss(id);
      cmd
        .cloudCancel({ id })
        .catch((e) => console.warn('[uploads] cancel not taken, the transfer may go on:', id, readError(e).text));
    } else if (q.status === 'finalizing' || q.status === 'paused' || q.status === 'error') {
      const cloudId = q.tusState?.record_id ?? q.cloudId;
      dismiss(id);
      if (cloudId) void account.deleteCloudRecord(cloudId).then(() => localLinksChanged());
      else localLinksChanged();
    } else {
      dismiss(id);
    }
  }

  function pauseUpload(id: RecordingId) {
    const q = item(id);
    if (!q || !isTransferring(q.status)) return;
    pauseRequested.add(id);
    cmd
      .cloudPauseUpload({ id })
      .catch((e) => console.warn('[uploads] pause not taken, the transfer goes on:', id, readError(e).text));
  }

  function resumeItem(q: UploadQueueItem) {
    if (!q.tusState) {
      Object.assign(q, { status: 'error', error: t('uploads.resumeExpired') });
      return;
    }
    Object.assign(q, { status: 'queued', speed: 0 });
  }

  function resumeUpload(id: RecordingId) {
    const q = item(id);
    if (!q || q.status !== 'paused') return;
    pausedByQuiet.delete(id);
    q.auto = false;
    resumeItem(q);
    void runQueue();
  }

  async function restorePausedUploads() {
    try {
      const list = await cmd.cloudResumableUploads();
      for (const u of list) {
        if (item(u.id)) continue;
        queue.value.push({
          id: u.id,
          title: u.title,
          guildId: null,
          status: 'paused',
          auto: false,
          speed: 0,
          pct: u.total > 0 ? Math.round((u.offset / u.total) * 100) : 0,
          bytes: u.offset,
          total: u.total,
          cloudId: u.record_id,
          tusState: { record_id: u.record_id, tus_location: u.tus_location },
        });
      }
    } catch (e) {
      console.warn('[cloud] restorePausedUploads failed:', e);
    }
  }

  return { runQueue, cancel, pauseUpload, resumeItem, resumeUpload, restorePausedUploads };
}

export type TransferRunner = ReturnType<typeof transferRunner>;
