// The service's announcements; dismissed ids are kept in local storage.
import { defineStore } from 'pinia';
import { computed, ref } from 'vue';
import * as cmd from '../api/commands';
import type { Announcement } from '../api/generated/commands';
import { readStored, writeStored } from '../lib/storageKeys';

export const useAnnouncementsStore = defineStore('announcements', () => {
  const list = ref<Announcement[]>([]);
  const dismissed = ref<string[]>(readStored('announcementsDismissed'));
  const visible = computed(() => list.value.filter((a) => !dismissed.value.includes(String(a.id))));

  async function fetch() {
    try {
      const got = await cmd.fetchAnnouncements();
      if (Array.isArray(got)) list.value = got;
    } catch {
      /* keep the previous list */
    }
  }
  function store() {
    writeStored('announcementsDismissed', dismissed.value);
  }
  function dismiss(id: string | number) {
    if (!dismissed.value.includes(String(id))) dismissed.value = [...dismissed.value, String(id)];
    store();
  }
  function dismissAll() {
    dismissed.value = [...new Set([...dismissed.value, ...list.value.map((a) => String(a.id))])];
    store();
  }
  return { list, visible, fetch, dismiss, dismissAll };
});
