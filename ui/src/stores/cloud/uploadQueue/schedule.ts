// The quiet windows that hold automatic uploads back: the settings' windows read again every
// 30 s, automatic uploads held (and a running one paused) inside a window and let go after it,
// the held uploads kept across restarts, and starting them now by hand.
import { ref } from 'vue';
import * as cmd from '../../../api/commands';
import type { RecordingId, UploadQuietWindow } from '../../../api/generated/commands';
import { useInterval } from '../../../composables/useInterval';
import { hhmm, quietEnd, quietNow } from '../../../lib/quiet';
import { readStored } from '../../../lib/storageKeys';
import { isTransferring, now, type QueueState } from './state';
import type { TransferRunner } from './runner';

export function quietSchedule(
  s: QueueState,
  runner: Pick<TransferRunner, 'runQueue' | 'pauseUpload' | 'resumeItem'>,
  enqueue: (id: RecordingId, title: string, guildId: number | null, options: { auto?: boolean }) => void,
) {
  const { queue, item, pausedByQuiet, storeSchedule } = s;
  const { runQueue, pauseUpload, resumeItem } = runner;
  const quietCfg = ref<{ enabled: boolean; windows: UploadQuietWindow[] }>({ enabled: false, windows: [] });
  const quietActive = ref(false);
  const quietUntil = ref<string | null>(null);
  const scheduler = useInterval();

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
    const at = now();
    const quiet = quietNow(quietCfg.value, at);
    quietActive.value = quiet;
    const end = quietEnd(quietCfg.value, at);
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
    quietCfg,
    quietActive,
    quietUntil,
    applySchedule,
    initUploadScheduler,
    syncUploadSchedule,
    startScheduledNow,
    stopScheduler: scheduler.stop,
  };
}
