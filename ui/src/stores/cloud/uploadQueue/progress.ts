// The progress of the running upload from the native "cloud-upload" event: its share and speed,
// its record id, its end; guild members hear of it through the realtime connection while that is
// open.
import type { CloudUploadProgress } from '../../../api/generated/commands';
import { listen } from '../../../api/ipc';
import type { useCloudStore } from '../account';
import { checked, isOpenStatus, now, type ProgressWhisper, type QueueState, type UploadQueueItem } from './state';

export function progressEvents(
  s: QueueState,
  account: ReturnType<typeof useCloudStore>,
  waitForProcessing: (q: UploadQueueItem) => void,
) {
  const { item, forgetMarks, speedSample, speedUpdatedAt, whisperMark } = s;
  let listenerInstalled = false;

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
    // Once the last part is sent the transfer only goes forward: a part's progress record that
    // reaches the page after "finalizing" is stale and must not show the upload running again.
    if (q.status === 'finalizing' && p.status !== 'finalizing') return;
    q.status = checked(p.status);
    q.bytes = p.uploaded;
    q.pct = p.total > 0 ? Math.round((p.uploaded / p.total) * 100) : 0;
    if (p.status !== 'uploading') {
      q.speed = 0;
      speedSample.delete(q.id);
      speedUpdatedAt.delete(q.id);
      return;
    }
    const time = now().getTime();
    const sample = speedSample.get(q.id);
    if (!sample) speedSample.set(q.id, { bytes: p.confirmed, time });
    else {
      const last = speedUpdatedAt.get(q.id);
      if (last === undefined || time - last >= 1000) {
        const elapsed = (time - sample.time) / 1000;
        const sent = p.confirmed - sample.bytes;
        if (elapsed >= 2 && sent > 0) {
          q.speed = sent / elapsed;
          speedUpdatedAt.set(q.id, time);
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

  return { setProgressWhisper, installListener };
}
