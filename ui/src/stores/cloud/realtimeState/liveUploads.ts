// Other members' uploads in progress, from the whispers on their guild's channel; an upload
// leaves the list when it is complete, ready or its recording removed.
import { ref } from 'vue';
import type { CloudRecordId } from '../../../api/generated/commands';
import { str } from './events';

export interface LiveUpload {
  pct: number;
  bytes: number;
  total: number;
  title: string;
  uploaderName: string;
}

export function liveUploadState() {
  const liveUploads = ref<Record<CloudRecordId, LiveUpload>>({});

  function dropLive(id: CloudRecordId) {
    if (!liveUploads.value[id]) return;
    const next = { ...liveUploads.value };
    delete next[id];
    liveUploads.value = next;
  }

  function onUploadProgress(raw: unknown) {
    const d = (raw ?? {}) as Record<string, unknown>;
    const id = str(d.cloud_id) as CloudRecordId;
    if (!id) return;
    const pct = Number(d.pct) || 0;
    if (pct >= 100) {
      dropLive(id);
      return;
    }
    liveUploads.value = {
      ...liveUploads.value,
      [id]: {
        pct,
        bytes: Number(d.bytes) || 0,
        total: Number(d.total) || 0,
        title: str(d.title),
        uploaderName: str(d.uploader_name),
      },
    };
  }

  return { liveUploads, dropLive, onUploadProgress };
}
export type LiveUploads = ReturnType<typeof liveUploadState>;
