// The run list's category, source filter, hidden guilds, and the facets and sort of each
// category, each kept in local storage. A change of what is listed calls `listChanged` (the
// library drops its ticks and keeps a shown run selected).
import { computed, ref } from 'vue';
import { type Category, type CategoryFacets, defaultFacets, type SortKey } from '../../lib/runModel';
import { readStored, type SourceFilter, writeStored } from '../../lib/storageKeys';

// Facets are reactive proxies, which structuredClone refuses; they are plain JSON.
const clone = (f: CategoryFacets): CategoryFacets => JSON.parse(JSON.stringify(f));

export function categoryFilters(listChanged: () => void) {
  const filter = ref<Category>(readStored('category'));
  const sourceFilter = ref<SourceFilter>(readStored('sourceFilter'));
  const hiddenGuildIds = ref<number[]>(readStored('hiddenGuilds'));
  const facetsByCategory = readStored('facetsByCategory');
  const facets = ref<CategoryFacets>(clone(facetsByCategory[filter.value]?.facets ?? defaultFacets()));
  const sort = ref<SortKey>(facetsByCategory[filter.value]?.sort ?? 'recent');
  const facetsActive = computed(() => {
    const f = facets.value;
    return f.diffs.length > 0 || f.results.length > 0 || !!f.boss || !!f.dungeon || f.minKey !== 0;
  });

  function storeFacets() {
    facetsByCategory[filter.value] = { facets: clone(facets.value), sort: sort.value };
    writeStored('facetsByCategory', facetsByCategory);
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
    listChanged();
  }
  function setSourceFilter(v: SourceFilter) {
    sourceFilter.value = v;
    writeStored('sourceFilter', v);
    listChanged();
  }
  function setGuildsHidden(ids: number[], hidden: boolean) {
    const s = new Set(hiddenGuildIds.value);
    for (const id of ids) {
      if (hidden) s.add(id);
      else s.delete(id);
    }
    hiddenGuildIds.value = [...s];
    writeStored('hiddenGuilds', hiddenGuildIds.value);
    listChanged();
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
  return {
    filter,
    sourceFilter,
    hiddenGuildIds,
    facets,
    sort,
    facetsActive,
    setFilter,
    setSourceFilter,
    setGuildHidden,
    setGuildsHidden,
    setFacets,
    setSort,
    resetFacets,
  };
}
