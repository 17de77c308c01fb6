// The upload queue: uploads of local recordings one after another, their progress from the
// native "cloud-upload" event, their wait for the service's processing, pausing and resuming,
// and the quiet windows that hold automatic uploads back (kept across restarts). It builds on the
// cloud account; the realtime connection passes processing results in and whispers progress out.
import { defineStore } from 'pinia';
import { ref } from 'vue';
import * as cmd from '../../api/commands';
import { readError } from '../../api/errors';
import type {
  CloudRecordId,
  CloudUploadProgress,
  RecordingId,
  UploadQuietWindow,
  UploadResumeRef,
} from '../../api/generated/commands';
import { listen } from '../../api/ipc';
import { useInterval } from '../../composables/useInterval';
import { useTimeout } from '../../composables/useTimeout';
import { t } from '../../i18n';
import { hhmm, quietEnd, quietNow } from '../../lib/quiet';
import { readStored, removeStored, writeStored } from '../../lib/storageKeys';
import { useCloudStore } from './account';

// The progress of an upload as guild members see it.
export interface ProgressNote {
  cloud_id: CloudRecordId;
  pct: number;
  bytes: number;
  total: number;
  title: string;
  uploader_name: string;
}
export type ProgressWhisper = (guildId: number, note: ProgressNote) => void;

export type UploadStatus = 'queued' | 'held' | 'preparing' | 'uploading' | 'finalizing' | 'paused' | 'done' | 'error';

export interface UploadQueueItem {
  id: RecordingId;
  title: string;
  guildId: number | null;
  pct: number;
  bytes: number;
  total: number;
  speed: number;
  status: UploadStatus;
  auto: boolean;
  heldBy?: 'schedule' | 'user';
  error?: string;
  cloudId?: CloudRecordId;
  tusState?: UploadResumeRef;
}

const STATUSES: UploadStatus[] = ['queued', 'held', 'preparing', 'uploading', 'finalizing', 'paused', 'done', 'error'];
function checked(s: string): UploadStatus {
  if (!STATUSES.includes(s as UploadStatus)) throw new Error('unhandled upload status: ' + s);
  return s as UploadStatus;
}
export const isFinishedStatus = (s: string) => ['done', 'error'].includes(checked(s));
export const isActiveStatus = (s: string) => ['preparing', 'uploading', 'finalizing'].includes(checked(s));
export const isTransferring = (s: string) => ['preparing', 'uploading'].includes(checked(s));
export const isOpenStatus = (s: string) =>
  ['queued', 'held', 'preparing', 'uploading', 'finalizing'].includes(checked(s));

// The page's clock; unit tests move it.
let clock: () => Date = () => new Date();
export function setClock(c: (() => Date) | null) {
  clock = c ?? (() => new Date());
}

const DONE_LINGER_MS = 5000;

export const useUploadsStore = defineStore('uploads', () => {
  const account = useCloudStore();
  // Counts the changes this queue made to local recordings' cloud links (a cancelled upload's
  // link goes): the library lists again when it moves.
  const linkChanges = ref(0);
  const localLinksChanged = () => {
    linkChanges.value += 1;
  };

  const queue = ref<UploadQueueItem[]>([]);
  const quietCfg = ref<{ enabled: boolean; windows: UploadQuietWindow[] }>({ enabled: false, windows: [] });
  const quietActive = ref(false);
  const quietUntil = ref<string | null>(null);
  let runnerBusy = false;
  let listenerInstalled = false;
  const cancelRequested = new Set<RecordingId>();
  const pauseRequested = new Set<RecordingId>();
  const pausedByQuiet = new Set<RecordingId>();
  const speedSample = new Map<RecordingId, { bytes: number; time: number }>();
  const speedUpdatedAt = new Map<RecordingId, number>();
  const whisperMark = new Map<RecordingId, number>();
  // Processing results that arrived before their upload's record id was known.
  const earlyResults = new Map<CloudRecordId, string>();
  const scheduler = useInterval();
  const lingers = useTimeout();

  const item = (id: RecordingId) => queue.value.find((q) => q.id === id);

  function storeSchedule() {
    const held = queue.value
      .filter((q) => q.status === 'held' && q.heldBy === 'schedule')
      .map((q) => ({ id: q.id, title: q.title, guildId: q.guildId }));
    if (held.length) writeStored('scheduledUploads', held);
    else removeStored('scheduledUploads');
  }

  function forgetMarks(id: RecordingId) {
    speedSample.delete(id);
    speedUpdatedAt.delete(id);
    whisperMark.delete(id);
  }

  function enqueue(id: RecordingId, title: string, guildId: number | null = null, options: { auto?: boolean } = {}) {
    const automatic = options.auto === true;
    const heldNow = automatic && quietNow(quietCfg.value, clock());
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

  function dismiss(id: RecordingId) {
    const i = queue.value.findIndex((q) => q.id === id);
    if (i < 0) return;
    const wasScheduled = queue.value[i].heldBy === 'schedule';
    queue.value.splice(i, 1);
    if (wasScheduled) storeSchedule();
    pausedByQuiet.delete(id);
    forgetMarks(id);
  }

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

  // Guild members see an upload's progress while it runs: the realtime connection, while it is
  // open, passes it on.
  let whisperer: ProgressWhisper | null = null;
  function setProgressWhisper(w: ProgressWhisper | null) {
    whisperer = w;
  }
  function whisper(q: UploadQueueItem, pct: number, bytes: number) {
    if (q.guildId === null || !q.cloudId || !whisperer) return;
    whisperer(q.guildId, {
      cloud_id: q.cloudId,
      pct,
      bytes,
      total: q.total,
      title: q.title,
      uploader_name: account.user?.name ?? '',
    });
  }

  function onProgress(q: UploadQueueItem, p: CloudUploadProgress) {
    q.total = p.total;
    if (p.record_id) q.cloudId = p.record_id;
    if (p.status === 'uploaded') {
      Object.assign(q, { pct: 100, bytes: q.total, speed: 0 });
      forgetMarks(q.id);
      whisper(q, 100, q.total);
      if (q.cloudId) waitForProcessing(q);
      return;
    }
    if (p.status === 'paused') {
      if (p.tus) q.tusState = p.tus;
      q.speed = 0;
      speedSample.delete(q.id);
      speedUpdatedAt.delete(q.id);
      return;
    }
    if (!isOpenStatus(q.status)) return;
    q.status = checked(p.status);
    q.bytes = p.uploaded;
    q.pct = p.total > 0 ? Math.round((p.uploaded / p.total) * 100) : 0;
    if (p.status !== 'uploading') {
      q.speed = 0;
      speedSample.delete(q.id);
      speedUpdatedAt.delete(q.id);
      return;
    }
    const now = clock().getTime();
    const sample = speedSample.get(q.id);
    if (!sample) speedSample.set(q.id, { bytes: p.confirmed, time: now });
    else {
      const last = speedUpdatedAt.get(q.id);
      if (last === undefined || now - last >= 1000) {
        const elapsed = (now - sample.time) / 1000;
        const sent = p.confirmed - sample.bytes;
        if (elapsed >= 2 && sent > 0) {
          q.speed = sent / elapsed;
          speedUpdatedAt.set(q.id, now);
        }
      }
    }
    if (q.guildId !== null && q.cloudId && whisperer) {
      const mark = whisperMark.get(q.id) ?? -5;
      if (q.pct - mark >= 5) {
        whisper(q, q.pct, p.uploaded);
        whisperMark.set(q.id, q.pct);
      }
    }
  }

  async function installListener() {
    if (listenerInstalled) return;
    listenerInstalled = true;
    try {
      await listen('cloud-upload', (p) => {
        // The event names the upload by its library row.
        const q = item(p.id);
        if (q) onProgress(q, p);
      });
    } catch (e) {
      console.warn('[cloud] progress events unavailable:', e);
    }
  }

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
            await cmd.cloudResumeUpload(q.id, ts.record_id, ts.tus_location);
            delete q.tusState;
          } else {
            const before = q.cloudId;
            await cmd.cloudUpload(q.id, q.guildId);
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
        .cloudCancel(id)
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
      .cloudPauseUpload(id)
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

  async function loadQuietConfig() {
    try {
      const s = await cmd.getSettings();
      quietCfg.value = {
        enabled: !!s.upload_quiet_enabled,
        windows: (s.upload_quiet_windows ?? []).map((w) => ({
          label: w?.label ?? '',
          start: w?.start ?? '',
          end: w?.end ?? '',
          days: Array.isArray(w?.days) ? w.days : [],
        })),
      };
    } catch {
      /* keep the old configuration */
    }
  }

  function applySchedule() {
    const now = clock();
    const quiet = quietNow(quietCfg.value, now);
    quietActive.value = quiet;
    const end = quietEnd(quietCfg.value, now);
    quietUntil.value = end ? hhmm(end) : null;
    if (quiet) {
      let held = false;
      for (const q of queue.value) {
        if (q.status === 'queued' && q.auto) {
          Object.assign(q, { status: 'held', heldBy: 'schedule' });
          held = true;
        }
      }
      const running = queue.value.find((q) => isTransferring(q.status) && q.auto && !pausedByQuiet.has(q.id));
      if (running) {
        pausedByQuiet.add(running.id);
        pauseUpload(running.id);
      }
      if (held) storeSchedule();
      return;
    }
    let changed = false;
    for (const q of queue.value) {
      if (q.status === 'held' && q.heldBy === 'schedule') {
        q.status = 'queued';
        delete q.heldBy;
        changed = true;
      }
    }
    for (const id of [...pausedByQuiet]) {
      pausedByQuiet.delete(id);
      const q = item(id);
      if (q?.status === 'paused') {
        if (q.tusState) resumeItem(q);
        else Object.assign(q, { status: 'queued', speed: 0 });
      }
      changed = true;
    }
    if (changed) {
      storeSchedule();
      void runQueue();
    }
  }

  async function restoreScheduledUploads() {
    const list = readStored('scheduledUploads');
    if (list.length) {
      try {
        const rows = new Map((await cmd.listRecordings()).map((r) => [r.id, r]));
        for (const e of list) {
          const r = rows.get(e.id);
          if (r && r.file_path && !r.cloud_record_id && !item(e.id)) {
            enqueue(e.id, e.title, e.guildId, { auto: true });
          }
        }
      } catch (err) {
        console.warn('[cloud] restoreScheduledUploads failed:', err);
      }
    }
    storeSchedule();
  }

  async function initUploadScheduler() {
    await loadQuietConfig();
    await restoreScheduledUploads();
    applySchedule();
    scheduler.start(() => void loadQuietConfig().then(applySchedule), 30_000);
  }

  async function syncUploadSchedule() {
    await loadQuietConfig();
    applySchedule();
  }

  function startScheduledNow() {
    for (const q of queue.value) {
      if (q.status === 'held' && q.heldBy === 'schedule') {
        q.status = 'queued';
        delete q.heldBy;
        q.auto = false;
      }
    }
    for (const id of [...pausedByQuiet]) {
      pausedByQuiet.delete(id);
      const q = item(id);
      if (!q) continue;
      q.auto = false;
      if (q.status === 'paused') {
        if (q.tusState) resumeItem(q);
        else Object.assign(q, { status: 'queued', speed: 0 });
      }
    }
    storeSchedule();
    void runQueue();
  }

  return {
    queue,
    quietCfg,
    quietActive,
    quietUntil,
    linkChanges,
    enqueue,
    dismiss,
    cancel,
    pauseUpload,
    resumeUpload,
    holdUpload,
    releaseUpload,
    moveInQueue,
    pauseAll,
    resumeAll,
    restorePausedUploads,
    initUploadScheduler,
    syncUploadSchedule,
    startScheduledNow,
    onRecordingProcessed,
    checkFinalizing,
    applySchedule,
    setProgressWhisper,
    stopScheduler: scheduler.stop,
  };
});
