// The upload queue's items and what is kept beside them: the statuses an item passes through,
// the page's clock, the held uploads kept across restarts, and the per-upload marks of speed and
// of the last progress passed to guild members.
import { ref } from 'vue';
import type { CloudRecordId, RecordingId, UploadResumeRef } from '../../../api/generated/commands';
import { removeStored, writeStored } from '../../../lib/storageKeys';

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
export function checked(s: string): UploadStatus {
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
export const now = () => clock();

export function queueState() {
  const queue = ref<UploadQueueItem[]>([]);
  // Counts the changes this queue made to local recordings' cloud links (a cancelled upload's
  // link goes): the library lists again when it moves.
  const linkChanges = ref(0);
  const localLinksChanged = () => {
    linkChanges.value += 1;
  };
  const pausedByQuiet = new Set<RecordingId>();
  const speedSample = new Map<RecordingId, { bytes: number; time: number }>();
  const speedUpdatedAt = new Map<RecordingId, number>();
  const whisperMark = new Map<RecordingId, number>();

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

  function dismiss(id: RecordingId) {
    const i = queue.value.findIndex((q) => q.id === id);
    if (i < 0) return;
    const wasScheduled = queue.value[i].heldBy === 'schedule';
    queue.value.splice(i, 1);
    if (wasScheduled) storeSchedule();
    pausedByQuiet.delete(id);
    forgetMarks(id);
  }

  return {
    queue,
    linkChanges,
    localLinksChanged,
    pausedByQuiet,
    speedSample,
    speedUpdatedAt,
    whisperMark,
    item,
    storeSchedule,
    forgetMarks,
    dismiss,
  };
}

export type QueueState = ReturnType<typeof queueState>;
