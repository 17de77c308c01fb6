// The cloud side of the shown run: its own cloud record (from the user's list at once, then the
// fuller detail once fetched), whether a cloud-only run's detail is still on its way (its roster,
// deaths and boss health come with it), and the detail of another player's point of view while
// it plays (its size and technical data).
import { computed, ref, shallowRef, watch } from 'vue';
import type { CloudRecordId, CloudRecording, CloudRecordingDetail } from '../../api/generated/commands';
import { cloudIdOf, type Perspective, type RunRow } from '../../lib/runModel';
import { useCloudStore } from '../../stores/cloud/account';

// A detail carries all a listed record has but the list-only figures.
export const recordOf = (d: CloudRecordingDetail): CloudRecording => ({ lowest_hp_pct: null, spans: null, ...d });

export function useCloudRecord(run: () => RunRow, active: () => Perspective | null) {
  const cloud = useCloudStore();
  const signedIn = computed(() => cloud.authState === 'ok');
  const linkId = computed(() => cloudIdOf(run()));
  const record = shallowRef<CloudRecording | null>(null);
  const detailLoading = ref(false);
  // Only the newest fetch ends the loading state: a late answer for the run shown before must
  // not clear the flag of the one shown now.
  let fetches = 0;

  const listed = (id: CloudRecordId) => cloud.recordings.find((r) => r.id === id) ?? null;

  watch(
    [linkId, signedIn],
    ([id, signed]) => {
      const mine = ++fetches;
      record.value = id ? listed(id) : null;
      const cached = id ? cloud.detailCache.get(id) : undefined;
      if (cached && !record.value) record.value = recordOf(cached);
      detailLoading.value = false;
      if (!id || !signed) return;
      // A cloud-only run shows nothing of the fight until its detail arrives.
      detailLoading.value = !run().detail.filePath && !cached;
      void cloud.fetchDetail(id, { refresh: true }).then(() => {
        const d = cloud.detailCache.get(id);
        if (d && linkId.value === id) record.value = recordOf(d);
        if (mine === fetches) detailLoading.value = false;
      });
    },
    { immediate: true },
  );

  // A record not in the list when the run was opened may be there after the next listing.
  watch(
    () => cloud.listings,
    () => {
      if (!record.value && linkId.value) record.value = listed(linkId.value);
    },
  );

  // Another recording's point of view: its own detail for its size and technical data.
  const otherView = computed(() => {
    const p = active();
    return p && !p.isLocal && p.id !== linkId.value ? (p.id as CloudRecordId) : null;
  });
  watch(
    otherView,
    (id) => {
      if (id && signedIn.value) void cloud.fetchDetail(id);
    },
    { immediate: true },
  );
  const otherRecord = computed(() => {
    const id = otherView.value;
    if (!id) return null;
    const d = cloud.detailCache.get(id);
    return { record: d ? recordOf(d) : listed(id), meta: d?.meta ?? null };
  });

  // The user changed the recording (library, visibility): the service's answer stands.
  function replace(r: CloudRecording) {
    if (r.id === linkId.value) record.value = r;
  }

  return { record, detailLoading, otherRecord, replace };
}
