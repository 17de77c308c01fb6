// The rows of the run list: the category's runs matching the search, grouped by day and into
// sessions, with the sessions the user opened. The session of the selected run opens, unless the
// user closed it by hand.
import { computed, ref, watch, type Ref } from 'vue';
import { flattenGroups, groupRuns, type ListRow } from '../../lib/runList';
import { useLibraryStore } from '../../stores/library';

export function useRunRows(search: Ref<string>) {
  const library = useLibraryStore();
  const shown = computed(() => {
    const q = search.value.trim().toLowerCase();
    return q ? library.displayedRuns.filter((r) => r.searchName.includes(q)) : library.displayedRuns;
  });
  const groups = computed(() => groupRuns(shown.value, library.sort));
  const expanded = ref(new Set<string>());
  const handCollapsed = ref(new Set<string>());
  const rows = computed<ListRow[]>(() => flattenGroups(groups.value, (s) => expanded.value.has(s.sessionKey)));

  watch(
    () => library.selectedId,
    (id) => {
      for (const g of groups.value)
        for (const it of g.items) {
          if (
            it.kind === 'session' &&
            it.pulls.some((p) => p.id === id) &&
            !handCollapsed.value.has(it.sessionKey) &&
            !expanded.value.has(it.sessionKey)
          ) {
            expanded.value = new Set([...expanded.value, it.sessionKey]);
          }
        }
    },
    { immediate: true },
  );

  // Opens or closes a session by hand.
  function toggleSession(key: string) {
    const ex = new Set(expanded.value);
    const hc = new Set(handCollapsed.value);
    if (ex.has(key)) {
      ex.delete(key);
      hc.add(key);
    } else {
      ex.add(key);
      hc.delete(key);
    }
    expanded.value = ex;
    handCollapsed.value = hc;
  }

  return { shown, rows, expanded, toggleSession };
}
