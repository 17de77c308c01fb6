// The selected run (with the point of view to open when it was chosen by another player's
// cloud recording), stepping to the previous and next shown run, and the ticked runs.
import { computed, ref, type Ref } from 'vue';
import type { CloudRecordId } from '../../api/generated/commands';
import type { RunId, RunRow } from '../../lib/runModel';

export function runSelection(runs: Ref<RunRow[]>, displayedRuns: Ref<RunRow[]>) {
  const selectedId = ref<RunId | ''>('');
  const checkedIds = ref<Set<RunId>>(new Set());
  const pendingPerspectiveId = ref<CloudRecordId | null>(null);
  const checkedRuns = computed(() => runs.value.filter((r) => checkedIds.value.has(r.id)));
  const selIndex = computed(() => displayedRuns.value.findIndex((r) => r.id === selectedId.value));
  const hasPrev = computed(() => selIndex.value > 0);
  const hasNext = computed(() => selIndex.value >= 0 && selIndex.value < displayedRuns.value.length - 1);

  function select(id: RunId | null) {
    selectedId.value = id ?? '';
  }
  function selectPrev() {
    if (hasPrev.value) selectedId.value = displayedRuns.value[selIndex.value - 1].id;
  }
  function selectNext() {
    if (hasNext.value) selectedId.value = displayedRuns.value[selIndex.value + 1].id;
  }
  function selectByCloudId(cloudId: CloudRecordId): boolean {
    const own = runs.value.find((r) => r.detail.cloudRecordId === cloudId);
    if (own) {
      selectedId.value = own.id;
      pendingPerspectiveId.value = null;
      return true;
    }
    const pov = runs.value.find((r) => r.perspectives.some((p) => p.id === cloudId));
    if (pov) {
      selectedId.value = pov.id;
      pendingPerspectiveId.value = cloudId;
      return true;
    }
    return false;
  }

  const toggleChecked = (id: RunId) => {
    const s = new Set(checkedIds.value);
    if (s.has(id)) s.delete(id);
    else s.add(id);
    checkedIds.value = s;
  };
  const setChecked = (ids: RunId[], on: boolean) => {
    const s = new Set(checkedIds.value);
    for (const id of ids) {
      if (on) s.add(id);
      else s.delete(id);
    }
    checkedIds.value = s;
  };
  const replaceChecked = (ids: RunId[]) => (checkedIds.value = new Set(ids));
  const clearChecked = () => (checkedIds.value = new Set());

  return {
    selectedId,
    checkedIds,
    pendingPerspectiveId,
    checkedRuns,
    hasPrev,
    hasNext,
    select,
    selectPrev,
    selectNext,
    selectByCloudId,
    toggleChecked,
    setChecked,
    replaceChecked,
    clearChecked,
  };
}
