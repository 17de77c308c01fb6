// The local library as the native side lists it, and the hand-over of newly finished
// recordings to the automatic-upload rules.
import { defineStore } from 'pinia';
import { ref } from 'vue';
import * as cmd from '../api/commands';
import type { RecordingRow, UserSettings } from '../api/types';
import { autoUploadCandidates, isFinished } from '../lib/autoUpload';
import { useCloudStore } from './cloud';

export const useLibraryStore = defineStore('library', () => {
  const rows = ref<RecordingRow[]>([]);
  const loading = ref(false);
  const selectedId = ref<string | null>(null);
  let held = false;
  let running: Promise<void> | null = null;
  let again = false;

  async function relist() {
    const [list, settings] = await Promise.all([
      cmd.listRecordings(),
      cmd.getSettings().catch(() => null as UserSettings | null),
    ]);
    const finishedBefore = new Set(rows.value.filter(isFinished).map((r) => r.id));
    const hadRows = held;
    rows.value = list;
    held = true;
    const cloud = useCloudStore();
    if (!settings || !hadRows || cloud.authState !== 'ok') return;
    const inQueue = (id: string) => cloud.queue.some((q) => q.id === id);
    for (const c of autoUploadCandidates(list, finishedBefore, inQueue, settings)) {
      cloud.enqueue(c.row.id, c.row.title ?? '', c.guildId, { auto: true });
    }
  }

  // One re-list at a time; a request while one runs makes it run once more afterwards.
  async function fetchRecordings(): Promise<void> {
    if (running) {
      again = true;
      return running;
    }
    loading.value = true;
    running = (async () => {
      try {
        do {
          again = false;
          try {
            await relist();
          } catch (e) {
            console.warn('[library] list failed:', e);
          }
        } while (again);
      } finally {
        loading.value = false;
        running = null;
      }
    })();
    return running;
  }

  function select(id: string | null) {
    selectedId.value = id;
  }

  function selectByCloudId(cloudId: string): boolean {
    const r = rows.value.find((x) => x.cloud_record_id === cloudId);
    if (r) selectedId.value = r.id;
    return !!r;
  }

  return { rows, loading, selectedId, fetchRecordings, select, selectByCloudId };
});
