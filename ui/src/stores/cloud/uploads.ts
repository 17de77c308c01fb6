// The upload queue: uploads of local recordings one after another, their progress from the
// native "cloud-upload" event, their wait for the service's processing, pausing and resuming,
// and the quiet windows that hold automatic uploads back (kept across restarts). It builds on the
// cloud account; the realtime connection passes processing results in and whispers progress out.
//
// The store composes its parts in uploadQueue/: the items (state), the progress events
// (progress), the processing results (processing), the runner (runner) and the quiet windows
// (schedule); what is left here is the order of the queue as the user changes it.
import { defineStore } from 'pinia';
import type { RecordingId } from '../../api/generated/commands';
import { quietNow } from '../../lib/quiet';
import { useCloudStore } from './account';
import { processingResults } from './uploadQueue/processing';
import { progressEvents } from './uploadQueue/progress';
import { transferRunner } from './uploadQueue/runner';
import { quietSchedule } from './uploadQueue/schedule';
import { isOpenStatus, isTransferring, now, queueState, type UploadQueueItem } from './uploadQueue/state';

export {
  isActiveStatus,
  isFinishedStatus,
  isOpenStatus,
  isTransferring,
  setClock,
  type ProgressNote,
  type ProgressWhisper,
  type UploadQueueItem,
  type UploadStatus,
} from './uploadQueue/state';

export const useUploadsStore = defineStore('uploads', () => {
  const account = useCloudStore();
  const s = queueState();
  const { queue, item, dismiss, storeSchedule, pausedByQuiet } = s;
  const processing = processingResults(s, account);
  const progress = progressEvents(s, account, processing.waitForProcessing);
  const runner = transferRunner(s, account, processing, progress.installListener);
  const { runQueue, pauseUpload, resumeItem } = runner;
  const schedule = quietSchedule(s, runner, (id, title, guildId, options) => enqueue(id, title, guildId, options));

  function enqueue(id: RecordingId, title: string, guildId: number | null = null, options: { auto?: boolean } = {}) {
    const automatic = options.auto === true;
    const heldNow = automatic && quietNow(schedule.quietCfg.value, now());
    const existing = item(id);
    if (existing) {
      if (isOpenStatus(existing.status) && existing.status !== 'held') return;
      const wasScheduled = existing.heldBy === 'schedule';
      Object.assign(existing, { status: 'queued', pct: 0, bytes: 0, speed: 0, guildId, auto: false });
      delete existing.error;
      delete existing.heldBy;
      if (wasScheduled) storeSchedule();
    } else {
      queue.value.push({
        id,
        title,
        guildId,
        pct: 0,
        bytes: 0,
        total: 0,
        speed: 0,
        auto: automatic,
        status: heldNow ? 'held' : 'queued',
        ...(heldNow ? { heldBy: 'schedule' as const } : {}),
      });
      if (heldNow) {
        storeSchedule();
        return;
      }
    }
    void runQueue();
  }

  function holdUpload(id: RecordingId) {
    const q = item(id);
    if (q?.status === 'queued') Object.assign(q, { status: 'held', heldBy: 'user' });
  }

  function release(q: UploadQueueItem): boolean {
    const wasScheduled = q.heldBy === 'schedule';
    q.status = 'queued';
    delete q.heldBy;
    q.auto = false;
    return wasScheduled;
  }

  function releaseUpload(id: RecordingId) {
    const q = item(id);
    if (q?.status !== 'held') return;
    if (release(q)) storeSchedule();
    void runQueue();
  }

  function moveInQueue(id: RecordingId, direction: -1 | 1) {
    const list = queue.value;
    const i = list.findIndex((q) => q.id === id);
    if (i < 0 || !['queued', 'held'].includes(list[i].status)) return;
    for (let j = i + direction; j >= 0 && j < list.length; j += direction) {
      if (['queued', 'held'].includes(list[j].status)) {
        [list[i], list[j]] = [list[j], list[i]];
        return;
      }
    }
  }

  function pauseAll() {
    for (const q of queue.value) if (q.status === 'queued') Object.assign(q, { status: 'held', heldBy: 'user' });
    const running = queue.value.find((q) => isTransferring(q.status));
    if (running) pauseUpload(running.id);
  }

  function resumeAll() {
    let scheduled = false;
    for (const q of queue.value) {
      if (q.status === 'held') scheduled = release(q) || scheduled;
      else if (q.status === 'paused') {
        pausedByQuiet.delete(q.id);
        q.auto = false;
        resumeItem(q);
      }
    }
    if (scheduled) storeSchedule();
    void runQueue();
  }

  return {
    queue,
    quietCfg: schedule.quietCfg,
    quietActive: schedule.quietActive,
    quietUntil: schedule.quietUntil,
    linkChanges: s.linkChanges,
    enqueue,
    dismiss,
    cancel: runner.cancel,
    pauseUpload,
    resumeUpload: runner.resumeUpload,
    holdUpload,
    releaseUpload,
    moveInQueue,
    pauseAll,
    resumeAll,
    restorePausedUploads: runner.restorePausedUploads,
    initUploadScheduler: schedule.initUploadScheduler,
    syncUploadSchedule: schedule.syncUploadSchedule,
    startScheduledNow: schedule.startScheduledNow,
    onRecordingProcessed: processing.onRecordingProcessed,
    checkFinalizing: processing.checkFinalizing,
    applySchedule: schedule.applySchedule,
    setProgressWhisper: progress.setProgressWhisper,
    stopScheduler: schedule.stopScheduler,
  };
});
