// The clips of each recording: the local clips cut from it and those its cloud copy lists (of it,
// and of its pull by others), and the way back from a clip to its original run.
import { computed, type Ref } from 'vue';
import type { CloudRecordId, RecordingId, RecordingRow } from '../../api/generated/commands';
import type { RunId, RunRow } from '../../lib/runModel';
import type { useCloudStore } from '../cloud/account';

export function clipBookkeeping(
  rows: Ref<RecordingRow[]>,
  runs: Ref<RunRow[]>,
  cloud: ReturnType<typeof useCloudStore>,
) {
  // Clips per source recording: all local clips, and those without a cloud link.
  const localClips = computed(() => {
    const m = new Map<RecordingId, { all: number; unlinked: number; ids: RecordingId[] }>();
    for (const r of rows.value) {
      if (r.content_type !== 'clip' || !r.source_recording_id) continue;
      const e = m.get(r.source_recording_id) ?? { all: 0, unlinked: 0, ids: [] };
      e.all += 1;
      if (!r.cloud_record_id) e.unlinked += 1;
      e.ids.push(r.id);
      m.set(r.source_recording_id, e);
    }
    return m;
  });
  function clipInfoForIds(localId: RecordingId | null, cloudId: CloudRecordId | null) {
    const l = localId ? localClips.value.get(localId) : undefined;
    if (cloudId) {
      const rec = cloud.recordings.find((c) => c.id === cloudId);
      const clipIds = rec?.clip_ids ?? [];
      return {
        direct: clipIds.length + (l?.unlinked ?? 0),
        pullOther: (rec?.pull_clip_ids ?? []).filter((x) => !clipIds.includes(x)).length,
      };
    }
    return { direct: l?.all ?? 0, pullOther: 0 };
  }
  const clipInfoFor = (run: RunRow) =>
    clipInfoForIds(
      run.source === 'local' ? run.id : null,
      run.detail.cloudRecordId ?? (run.source === 'cloud' ? run.id : null),
    );
  function clipRunsFor(localId: RecordingId | null, cloudId: CloudRecordId | null): RunRow[] {
    const ids = new Set<RunId>(localId ? (localClips.value.get(localId)?.ids ?? []) : []);
    const rec = cloudId ? cloud.recordings.find((c) => c.id === cloudId) : undefined;
    for (const x of [...(rec?.clip_ids ?? []), ...(rec?.pull_clip_ids ?? [])]) ids.add(x);
    return runs.value.filter(
      (r) => r.mode === 'clip' && (ids.has(r.id) || (r.detail.cloudRecordId && ids.has(r.detail.cloudRecordId))),
    );
  }
  const sourceRunForId = (id: RunId | null) =>
    id
      ? (runs.value.find((r) => r.id === id || r.detail.clientRecordingId === id || r.detail.cloudRecordId === id) ??
        null)
      : null;
  const sourceRunFor = (run: RunRow) => sourceRunForId(run.detail.sourceRecordingId);

  return { clipInfoFor, clipInfoForIds, clipRunsFor, sourceRunFor, sourceRunForId };
}
