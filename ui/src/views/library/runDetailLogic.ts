// Pure rules of the run detail's head: the upload state of a run, its tooltip, which copies may be
// deleted, the size and the recording's technical chip.
import type { CloudRecording, RecordingTech } from '../../api/generated/commands';
import { decimals } from '../../lib/format';
import type { RunRow } from '../../lib/runModel';
import type { UploadQueueItem } from '../../stores/cloud/uploads';

export type UploadState = UploadQueueItem['status'] | 'idle';

// The queue's word for the run, else "done" once it has a cloud copy, else "idle".
export function uploadState(run: RunRow, item: UploadQueueItem | undefined): UploadState {
  if (item) return item.status;
  return run.detail.cloudRecordId ? 'done' : 'idle';
}
export const uploadBusy = (s: UploadState) =>
  s === 'queued' || s === 'held' || s === 'preparing' || s === 'uploading' || s === 'finalizing';

type Translate = (key: string, named?: Record<string, unknown>) => string;

export function uploadTooltip(
  t: Translate,
  state: UploadState,
  item: UploadQueueItem | undefined,
  signedIn: boolean,
): string {
  switch (state) {
    case 'queued':
    case 'held':
    case 'preparing':
      return t('runDetail.uploadCancel');
    case 'uploading':
      return `${t('runDetail.uploadCancel')} (${item?.pct ?? 0}%)`;
    case 'finalizing':
      return t('uploads.finalizing');
    case 'done':
      return t('runDetail.uploadDone');
    case 'paused':
      return t('uploads.paused');
    case 'error':
      return uploadErrorText(t, item?.error);
    default:
      return signedIn ? t('runDetail.upload') : t('runDetail.uploadNoToken');
  }
}

// A queue error as the run detail words it: a missing sign-in points to the cloud settings.
export function uploadErrorText(t: Translate, error: string | undefined): string {
  if (!error) return t('runDetail.uploadError');
  return /token/i.test(error) ? t('runDetail.uploadNoToken') : error;
}

export interface DeleteRights {
  local: boolean;
  cloud: boolean;
}

// The local copy goes unless kept permanently (a run with neither video nor cloud copy is only a
// library row and may go too); the cloud copy goes once uploaded, when the video is here (the
// user uploaded it) or the user may delete that recording on the service.
export function deleteRights(
  run: RunRow,
  state: UploadState,
  record: CloudRecording | null,
  signedIn: boolean,
  mayDelete: (r: CloudRecording) => boolean,
): DeleteRights {
  const d = run.detail;
  const local = run.source === 'local' && !d.permanent && (!!d.filePath || !d.cloudRecordId);
  const cloud = signedIn && !!d.cloudRecordId && state === 'done' && (!!d.filePath || (!!record && mayDelete(record)));
  return { local, cloud };
}

// Sizes in units of 1024: x.y GB from one GiB, else whole MB.
export function sizeText(bytes: number | null | undefined): string {
  const b = bytes ?? 0;
  if (b <= 0) return '';
  return b >= 1024 ** 3 ? `${decimals(b / 1024 ** 3)} GB` : `${Math.round(b / 1024 ** 2)} MB`;
}

export interface TechChip {
  text: string;
  tip: string;
  hardware: boolean;
}

export function techChip(tech: RecordingTech | null | undefined): TechChip | null {
  if (!tech || !tech.width || !tech.height) return null;
  const text = [`${tech.width}×${tech.height}`, `${tech.fps} fps ${tech.vfr ? 'VFR' : 'CFR'}`, tech.encoder]
    .filter(Boolean)
    .join(' · ');
  const tip = `${text}\n${tech.path} · ${tech.quality}${tech.app_version ? ` · KRV ${tech.app_version}` : ''}`;
  const hardware = tech.path !== 'cpu' && !/software|microsoft h264/i.test(tech.encoder ?? '');
  return { text, tip, hardware };
}
