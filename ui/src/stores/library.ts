// The library: the local rows as the native side lists them, joined with the cloud's
// recordings into runs; categories, source filter, hidden guilds, facets and sorts per category,
// selection, checked runs and clip bookkeeping. The rows are the only state taken from the
// native side; everything else is derived.
//
// The store owns "the library changed": it follows the native "library-changed" event and the
// library's write counter (`follow`), lists again after the page's own changes
// (`libraryChanged`), and keeps the rows' cloud links true to the cloud's list. It builds on the
// cloud account and the upload queue; neither knows it.
//
// Its parts lie in libraryState/: the rows and their listing (listing), the category's filters
// (categoryFilters), the selection and ticks (selection), the clips (clips), following the
// library's changes (follow) and the rows' cloud links (cloudLinks). The runs built from the rows
// and what the list shows of them are worked out here.
import { defineStore } from 'pinia';
import { computed, ref } from 'vue';
import { i18n } from '../i18n';
import {
  applyFacets,
  CATEGORIES,
  type Category,
  dungeonOf,
  inCategory,
  mergeRuns,
  readCloudMeta,
  type RunRow,
  sortRuns,
} from '../lib/runModel';
import { readStored, removeStored, type SourceFilter, writeStored } from '../lib/storageKeys';
import { useCloudStore } from './cloud/account';
import { useUploadsStore } from './cloud/uploads';
import { categoryFilters } from './libraryState/categoryFilters';
import { clipBookkeeping } from './libraryState/clips';
import { cloudLinks } from './libraryState/cloudLinks';
import { libraryFollow } from './libraryState/follow';
import { rowListing } from './libraryState/listing';
import { runSelection } from './libraryState/selection';

export type { SourceFilter };

export const useLibraryStore = defineStore('library', () => {
  const cloud = useCloudStore();
  const uploads = useUploadsStore();
  const listing = rowListing(cloud, uploads, () => {
    if (!selectedId.value || !runById.value.has(selectedId.value)) selectedId.value = filteredRuns.value[0]?.id ?? '';
  });
  const { rows, identity } = listing;
  const filters = categoryFilters(() => {
    selection.clearChecked();
    reselect();
  });
  const { filter, sourceFilter, hiddenGuildIds, facets, sort } = filters;
  const preferredPerspectiveCharacter = ref<string | null>(readStored('preferredPovCharacter'));

  // The runs are rebuilt only when what they are built from changes. The cloud's sign-in state
  // passes through "checking" at every start and a listing brings a new identity object; neither
  // may rebuild thousands of runs when the sign-in, the user or the name stays the same. Signed
  // out, the cloud's recordings and details play no part.
  const signedIn = computed(() => cloud.authState === 'ok');
  const myUserId = computed(() => cloud.user?.id ?? null);
  const identityName = computed(() => identity.value?.name || null);
  const runs = computed<RunRow[]>(() => {
    void i18n.global.locale.value;
    const signed = signedIn.value;
    return mergeRuns({
      rows: rows.value,
      identityName: identityName.value,
      signedIn: signed,
      myUserId: myUserId.value,
      cloud: signed ? cloud.recordings : [],
      metaOf: (id) => readCloudMeta(cloud.detailCache.get(id)?.meta),
    });
  });

  const filteredRuns = computed(() => {
    const hidden = new Set(hiddenGuildIds.value);
    // Read once, not once per run: each read of a ref is tracked.
    const cat = filter.value;
    const source = sourceFilter.value;
    return runs.value.filter((r) => {
      if (!inCategory(r, cat)) return false;
      if (source === 'local' && r.source !== 'local') return false;
      if (
        source === 'cloud' &&
        !(r.source === 'cloud' || r.detail.cloudRecordId || r.perspectives.some((p) => !p.isLocal))
      )
        return false;
      if (hidden.size) {
        if (source === 'cloud') {
          if (r.cloudGuildIds.length && r.cloudGuildIds.every((g) => hidden.has(g))) return false;
        } else if (r.source === 'cloud' && r.guildId !== null && hidden.has(r.guildId)) return false;
      }
      return true;
    });
  });

  const displayedRuns = computed(() => sortRuns(applyFacets(filteredRuns.value, facets.value), sort.value));

  const categoryCounts = computed(() => {
    const c: Record<Category, number> = { all: 0, raid: 0, mplus: 0, pvp: 0, manual: 0, clip: 0, saved: 0 };
    for (const r of runs.value) for (const cat of CATEGORIES) if (inCategory(r, cat)) c[cat] += 1;
    return c;
  });

  const selection = runSelection(runs, displayedRuns);
  const { selectedId } = selection;
  const runById = computed(() => new Map(runs.value.map((r) => [r.id, r])));
  const selectedRun = computed(() => (selectedId.value ? (runById.value.get(selectedId.value) ?? null) : null));
  const isRecording = computed(() => runs.value.some((r) => r.detail.result === 'in_progress'));
  // One collator per sort: making one per comparison costs more than the comparison.
  const collate = () => new Intl.Collator(i18n.global.locale.value as string).compare;
  const availableBosses = computed(() =>
    [...new Set(filteredRuns.value.filter((r) => r.mode === 'raid').map((r) => r.name))].sort(collate()),
  );
  const availableDungeons = computed(() =>
    [...new Set(filteredRuns.value.filter((r) => r.mode === 'mplus').map((r) => dungeonOf(r.name)))].sort(collate()),
  );
  const availableKeys = computed(() =>
    [
      ...new Set(
        filteredRuns.value.filter((r) => r.mode === 'mplus' && (r.detail.lvl ?? 0) > 0).map((r) => r.detail.lvl!),
      ),
    ].sort((a, b) => a - b),
  );
  function reselect() {
    if (!filteredRuns.value.some((r) => r.id === selectedId.value)) selectedId.value = filteredRuns.value[0]?.id ?? '';
  }

  function setPreferredPerspectiveCharacter(name: string | null) {
    preferredPerspectiveCharacter.value = name;
    if (name) writeStored('preferredPovCharacter', name);
    else removeStored('preferredPovCharacter');
  }

  const clips = clipBookkeeping(rows, runs, cloud);
  const links = cloudLinks(rows, listing.fetchRecordings, cloud, uploads);
  const following = libraryFollow(listing.fetchRecordings, cloud);

  return {
    rows,
    loading: listing.loading,
    error: listing.error,
    identity,
    region: listing.region,
    selectedId,
    checkedIds: selection.checkedIds,
    filter,
    sourceFilter,
    hiddenGuildIds,
    facets,
    sort,
    pendingPerspectiveId: selection.pendingPerspectiveId,
    preferredPerspectiveCharacter,
    runs,
    filteredRuns,
    displayedRuns,
    categoryCounts,
    selectedRun,
    isRecording,
    facetsActive: filters.facetsActive,
    availableBosses,
    availableDungeons,
    availableKeys,
    checkedRuns: selection.checkedRuns,
    hasPrev: selection.hasPrev,
    hasNext: selection.hasNext,
    fetchRecordings: listing.fetchRecordings,
    select: selection.select,
    selectPrev: selection.selectPrev,
    selectNext: selection.selectNext,
    selectByCloudId: selection.selectByCloudId,
    setFilter: filters.setFilter,
    setSourceFilter: filters.setSourceFilter,
    setGuildHidden: filters.setGuildHidden,
    setGuildsHidden: filters.setGuildsHidden,
    setFacets: filters.setFacets,
    setSort: filters.setSort,
    resetFacets: filters.resetFacets,
    setPreferredPerspectiveCharacter,
    toggleChecked: selection.toggleChecked,
    setChecked: selection.setChecked,
    replaceChecked: selection.replaceChecked,
    clearChecked: selection.clearChecked,
    clearCloudLink: links.clearCloudLink,
    clipInfoFor: clips.clipInfoFor,
    clipInfoForIds: clips.clipInfoForIds,
    clipRunsFor: clips.clipRunsFor,
    sourceRunFor: clips.sourceRunFor,
    sourceRunForId: clips.sourceRunForId,
    refresh: following.refresh,
    libraryChanged: following.libraryChanged,
    follow: following.follow,
  };
});
