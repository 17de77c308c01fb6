// The library: the local rows as the native side lists them, joined with the cloud's
// recordings into runs; categories, source filter, hidden guilds, facets and sorts per category,
// selection, checked runs and clip bookkeeping. The rows are the only state taken from the
// native side; everything else is derived.
//
// The store owns "the library changed": it follows the native "library-changed" event and the
// library's write counter (`follow`), lists again after the page's own changes
// (`libraryChanged`), and keeps the rows' cloud links true to the cloud's list. It builds on the
// cloud account and the upload queue; neither knows it.
import { defineStore } from 'pinia';
import { computed, onScopeDispose, ref, shallowRef, watch } from 'vue';
import * as cmd from '../api/commands';
import { readError } from '../api/errors';
import type {
  CloudRecordId,
  CloudRecording,
  Identity,
  RecordingId,
  RecordingRow,
  UserSettings,
} from '../api/generated/commands';
import { listen } from '../api/ipc';
import { useInterval } from '../composables/useInterval';
import { i18n } from '../i18n';
import { autoUploadCandidates, isFinished } from '../lib/autoUpload';
import { prepareDayLabels } from '../lib/runList';
import {
  applyFacets,
  CATEGORIES,
  type Category,
  type CategoryFacets,
  defaultFacets,
  dungeonOf,
  inCategory,
  mergeRuns,
  readCloudMeta,
  type RunId,
  type RunRow,
  type SortKey,
  sortRuns,
} from '../lib/runModel';
import { readStored, removeStored, type SourceFilter, writeStored } from '../lib/storageKeys';
import { useCloudStore } from './cloud/account';
import { useUploadsStore } from './cloud/uploads';

// Facets are reactive proxies, which structuredClone refuses; they are plain JSON.
const clone = (f: CategoryFacets): CategoryFacets => JSON.parse(JSON.stringify(f));

export type { SourceFilter };

export const useLibraryStore = defineStore('library', () => {
  const rows = shallowRef<RecordingRow[]>([]);
  const loading = ref(false);
  const error = ref<string | null>(null);
  const identity = ref<Identity | null>(null);
  const region = ref('eu');
  const selectedId = ref<RunId | ''>('');
  const checkedIds = ref<Set<RunId>>(new Set());
  const filter = ref<Category>(readStored('category'));
  const sourceFilter = ref<SourceFilter>(readStored('sourceFilter'));
  const hiddenGuildIds = ref<number[]>(readStored('hiddenGuilds'));
  const facetsByCategory = readStored('facetsByCategory');
  const facets = ref<CategoryFacets>(clone(facetsByCategory[filter.value]?.facets ?? defaultFacets()));
  const sort = ref<SortKey>(facetsByCategory[filter.value]?.sort ?? 'recent');
  const pendingPerspectiveId = ref<CloudRecordId | null>(null);
  const preferredPerspectiveCharacter = ref<string | null>(readStored('preferredPovCharacter'));
  let held = false;

  const cloud = useCloudStore();
  const uploads = useUploadsStore();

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

  const runById = computed(() => new Map(runs.value.map((r) => [r.id, r])));
  const selectedRun = computed(() => (selectedId.value ? (runById.value.get(selectedId.value) ?? null) : null));
  const isRecording = computed(() => runs.value.some((r) => r.detail.result === 'in_progress'));
  const facetsActive = computed(() => {
    const f = facets.value;
    return f.diffs.length > 0 || f.results.length > 0 || !!f.boss || !!f.dungeon || f.minKey !== 0;
  });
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
  const checkedRuns = computed(() => runs.value.filter((r) => checkedIds.value.has(r.id)));
  const selIndex = computed(() => displayedRuns.value.findIndex((r) => r.id === selectedId.value));
  const hasPrev = computed(() => selIndex.value > 0);
  const hasNext = computed(() => selIndex.value >= 0 && selIndex.value < displayedRuns.value.length - 1);

  function reselect() {
    if (!filteredRuns.value.some((r) => r.id === selectedId.value)) selectedId.value = filteredRuns.value[0]?.id ?? '';
  }

  function storeFacets() {
    facetsByCategory[filter.value] = { facets: clone(facets.value), sort: sort.value };
    writeStored('facetsByCategory', facetsByCategory);
  }

  // One listing at a time. A request that arrives while one runs (a "library-changed" event in
  // the middle of a listing) lists once more afterwards, so no change is missed.
  let running = false;
  let again = false;
  async function fetchRecordings(): Promise<void> {
    if (running) {
      again = true;
      return;
    }
    running = true;
    try {
      do {
        again = false;
        await listOnce();
      } while (again);
    } finally {
      running = false;
    }
  }

  async function listOnce(): Promise<void> {
    loading.value = true;
    error.value = null;
    const finishedBefore = new Set(rows.value.filter(isFinished).map((r) => r.id));
    const hadRows = held;
    try {
      const answers = Promise.all([
        cmd.listRecordings(),
        cmd.getIdentity().catch(() => null),
        cmd.getSettings().catch(() => null as UserSettings | null),
      ]);
      prepareDayLabels();
      const [list, ident, settings] = await answers;
      identity.value = ident;
      if (settings && typeof settings.region === 'string' && settings.region) region.value = settings.region;
      rows.value = list;
      held = true;
      if (!selectedId.value || !runById.value.has(selectedId.value)) selectedId.value = filteredRuns.value[0]?.id ?? '';
      if (settings && hadRows && cloud.authState === 'ok') {
        const inQueue = (id: RecordingId) => uploads.queue.some((q) => q.id === id);
        for (const c of autoUploadCandidates(list, finishedBefore, inQueue, settings)) {
          uploads.enqueue(c.row.id, c.row.title ?? '', c.guildId, { auto: true });
        }
      }
    } catch (e) {
      error.value = readError(e).text;
      console.warn('[library] list failed:', e);
    } finally {
      loading.value = false;
    }
  }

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

  function setFilter(cat: Category) {
    if (cat !== filter.value) {
      storeFacets();
      const next = facetsByCategory[cat];
      facets.value = next ? clone(next.facets) : defaultFacets();
      sort.value = next?.sort ?? 'recent';
      writeStored('facetsByCategory', facetsByCategory);
    }
    filter.value = cat;
    writeStored('category', cat);
    clearChecked();
    reselect();
  }
  function setSourceFilter(v: SourceFilter) {
    sourceFilter.value = v;
    writeStored('sourceFilter', v);
    clearChecked();
    reselect();
  }
  function setGuildsHidden(ids: number[], hidden: boolean) {
    const s = new Set(hiddenGuildIds.value);
    for (const id of ids) {
      if (hidden) s.add(id);
      else s.delete(id);
    }
    hiddenGuildIds.value = [...s];
    writeStored('hiddenGuilds', hiddenGuildIds.value);
    clearChecked();
    reselect();
  }
  const setGuildHidden = (id: number, hidden: boolean) => setGuildsHidden([id], hidden);
  function setFacets(f: Partial<CategoryFacets>) {
    facets.value = { ...facets.value, ...f };
    storeFacets();
  }
  function setSort(s: SortKey) {
    sort.value = s;
    storeFacets();
  }
  function resetFacets() {
    facets.value = defaultFacets();
    sort.value = 'recent';
    storeFacets();
  }
  function setPreferredPerspectiveCharacter(name: string | null) {
    preferredPerspectiveCharacter.value = name;
    if (name) writeStored('preferredPovCharacter', name);
    else removeStored('preferredPovCharacter');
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

  function clearCloudLink(cloudId: CloudRecordId) {
    rows.value = rows.value.map((r) => (r.cloud_record_id === cloudId ? { ...r, cloud_record_id: null } : r));
  }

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

  // ---- the library changed ----

  // The last write counter seen; -1 before the first.
  let libraryRev = -1;

  // Lists again when the library's write counter moved (a failed read counts as moved), or
  // always when forced.
  async function refresh(force: boolean) {
    if (force) {
      // Lists at once, reading the counter beside it (one round trip less before the first list):
      // a change that lands between the two answers sends its own "library-changed".
      const [rev] = await Promise.all([cmd.getLibraryRev().catch(() => null), fetchRecordings()]);
      if (rev !== null) libraryRev = rev;
      return;
    }
    let changed = true;
    try {
      const rev = await cmd.getLibraryRev();
      changed = rev !== libraryRev;
      libraryRev = rev;
    } catch (e) {
      console.warn('[library] write counter unreadable, listing anyway:', readError(e).text);
    }
    if (changed) await fetchRecordings();
  }

  // The library's files changed (a native event, or the page's own cleanup): the run list and the
  // local storage figure follow.
  function libraryChanged() {
    void refresh(true);
    void cloud.refreshLocal();
  }

  // Follows the library for as long as the page lives: a forced listing now, one on every
  // "library-changed", and a look at the write counter every 30 s.
  const poll = useInterval();
  let following = false;
  let unlisten: (() => void) | null = null;
  let disposed = false;
  onScopeDispose(() => {
    disposed = true;
    unlisten?.();
  });
  async function follow() {
    if (following) return;
    following = true;
    void refresh(true);
    poll.start(() => {
      void refresh(false);
      void cloud.refreshLocal();
    }, 30_000);
    try {
      unlisten = await listen('library-changed', libraryChanged);
      if (disposed) unlisten();
    } catch (e) {
      console.warn(
        '[library] no "library-changed" events; the 30 s look at the write counter still lists:',
        readError(e).text,
      );
    }
  }

  // ---- cloud links ----

  // After every listing of the cloud: links to records the cloud no longer has go, and the
  // user's own uploads whose local row lost its link get it back.
  watch(
    () => cloud.listings,
    () => {
      const list = cloud.recordings;
      void clearStaleLinks(list);
      void restoreLinks(list);
    },
  );
  // The upload queue changed a link (a cancelled upload's).
  watch(
    () => uploads.linkChanges,
    () => void fetchRecordings(),
  );

  async function clearStaleLinks(list: CloudRecording[]) {
    try {
      const known = new Set(list.map((r) => r.id));
      // An interrupted upload's record is not listed until it completes, and the local link is
      // what resumes it: those links are never stale.
      for (const u of await cmd.cloudResumableUploads()) known.add(u.record_id);
      for (const q of uploads.queue) if (q.cloudId && q.status !== 'done') known.add(q.cloudId);
      const rows = await cmd.listRecordings();
      const stale = [
        ...new Set(rows.map((r) => r.cloud_record_id).filter((id): id is CloudRecordId => !!id && !known.has(id))),
      ];
      if (stale.length) await cmd.cloudClearStaleIds(stale);
    } catch (e) {
      console.warn('[library] clearing stale cloud links failed:', e);
    }
  }

  async function restoreLinks(list: CloudRecording[]) {
    const u = cloud.user;
    if (!u) return;
    try {
      const mine = list.filter((r) => r.user_id === u.id && r.client_recording_id && r.content_type !== 'clip');
      const rows = await cmd.listRecordings();
      const unlinked = new Set(rows.filter((r) => !r.cloud_record_id).map((r) => r.id));
      const pairs = mine
        .filter((r) => unlinked.has(r.client_recording_id!))
        .map((r) => ({ local_id: r.client_recording_id!, cloud_id: r.id }));
      if (!pairs.length) return;
      const n = await cmd.cloudRelinkRecordings(pairs);
      if (n > 0) {
        console.info('[library] restored ' + n + ' local→cloud link(s)');
        void fetchRecordings();
      }
    } catch (e) {
      console.warn('[library] restoring cloud links failed:', e);
    }
  }

  return {
    rows,
    loading,
    error,
    identity,
    region,
    selectedId,
    checkedIds,
    filter,
    sourceFilter,
    hiddenGuildIds,
    facets,
    sort,
    pendingPerspectiveId,
    preferredPerspectiveCharacter,
    runs,
    filteredRuns,
    displayedRuns,
    categoryCounts,
    selectedRun,
    isRecording,
    facetsActive,
    availableBosses,
    availableDungeons,
    availableKeys,
    checkedRuns,
    hasPrev,
    hasNext,
    fetchRecordings,
    select,
    selectPrev,
    selectNext,
    selectByCloudId,
    setFilter,
    setSourceFilter,
    setGuildHidden,
    setGuildsHidden,
    setFacets,
    setSort,
    resetFacets,
    setPreferredPerspectiveCharacter,
    toggleChecked,
    setChecked,
    replaceChecked,
    clearChecked,
    clearCloudLink,
    clipInfoFor,
    clipInfoForIds,
    clipRunsFor,
    sourceRunFor,
    sourceRunForId,
    refresh,
    libraryChanged,
    follow,
  };
});
