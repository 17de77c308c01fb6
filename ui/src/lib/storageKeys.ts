// Every local-storage key of the page. Values are texts; JSON where noted.
export const StorageKeys = {
  onboarded: 'ui.onboarded', // "1" once onboarding was finished or left
  railCollapsed: 'ui.railCollapsed', // "1" | "0"
  triesCollapsed: 'ui.triesCollapsed', // "1" | "0"
  category: 'ui.category',
  sourceFilter: 'ui.sourceFilter', // "all" | "local" | "cloud"
  facetsByCategory: 'ui.facetsByCategory', // JSON: category → facets and sort
  hiddenGuilds: 'ui.hiddenGuilds', // JSON: guild ids
  preferredPovCharacter: 'ui.preferredPovCharacter',
  searchByCategory: 'ui.searchByCategory', // JSON: category → search text
  filtersOpen: 'ui.filtersOpen', // "1" | "0"
  helpSection: 'ui.helpSection',
  announcementsDismissed: 'announcements.dismissed', // JSON: announcement ids
  pendingCloudDeletes: 'krv.pendingCloudDeletes', // JSON: cloud recording ids to delete again
  scheduledUploads: 'krv.scheduledUploads', // JSON: [{id, title, guildId}] held by quiet windows
} as const;

export function readFlag(key: string): boolean {
  try {
    return localStorage.getItem(key) === '1';
  } catch {
    return false;
  }
}

export function writeFlag(key: string, on: boolean) {
  try {
    localStorage.setItem(key, on ? '1' : '0');
  } catch {
    /* storage full or unavailable: the flag lives for this page only */
  }
}

// A JSON value, or `fallback` when the key is missing or unreadable.
export function readJson<T>(key: string, fallback: T): T {
  try {
    const raw = localStorage.getItem(key);
    return raw === null ? fallback : (JSON.parse(raw) as T);
  } catch {
    return fallback;
  }
}

export function writeJson(key: string, value: unknown) {
  try {
    localStorage.setItem(key, JSON.stringify(value));
  } catch {
    /* see writeFlag */
  }
}

export function removeKey(key: string) {
  try {
    localStorage.removeItem(key);
  } catch {
    /* see writeFlag */
  }
}
