// The settings form of the settings page: loaded with `getSettings`, compared with the last
// loaded or saved state, written whole with `saveSettings`.
import { defineStore } from 'pinia';
import { computed, ref } from 'vue';
import * as cmd from '../api/commands';
import { readError } from '../api/errors';
import type { UserSettings } from '../api/generated/commands';
import { builtinForm, normalise, SECTIONS, sectionDirty, type Section } from '../lib/settingsForm';

export const useSettingsStore = defineStore('settings', () => {
  const form = ref<UserSettings>(builtinForm());
  const snapshotText = ref(JSON.stringify(form.value));
  // The text of a failed `getSettings`; while set, the form holds the built-in starting values
  // and must never be saved over the player's file.
  const loadError = ref<string | null>(null);
  const loaded = ref(false);
  const saving = ref(false);
  const saveError = ref<string | null>(null);
  const savedAt = ref(0);

  const snapshot = computed(() => JSON.parse(snapshotText.value) as UserSettings);
  const dirty = computed(() => JSON.stringify(form.value) !== snapshotText.value);
  const dirtySections = computed(() => {
    const snap = snapshot.value;
    return new Set<Section>(SECTIONS.filter((s) => sectionDirty(form.value, snap, s)));
  });
  const canSave = computed(() => loaded.value && loadError.value === null && !saving.value);

  async function load() {
    loaded.value = false;
    try {
      form.value = normalise(await cmd.getSettings());
      loadError.value = null;
    } catch (e) {
      form.value = builtinForm();
      loadError.value = readError(e).text; // may be empty: the page's headline says what failed
    }
    snapshotText.value = JSON.stringify(form.value);
    saveError.value = null;
    loaded.value = true;
  }

  function discard() {
    form.value = JSON.parse(snapshotText.value);
  }

  // Writes the whole form; the snapshot moves only once the native side answered.
  async function save(): Promise<boolean> {
    if (!canSave.value) return false;
    saving.value = true;
    saveError.value = null;
    const sent = JSON.stringify(form.value);
    try {
      await cmd.saveSettings({ settings: JSON.parse(sent) });
      snapshotText.value = sent;
      savedAt.value = Date.now();
      return true;
    } catch (e) {
      saveError.value = readError(e).text;
      return false;
    } finally {
      saving.value = false;
    }
  }

  return {
    form,
    snapshot,
    loadError,
    loaded,
    saving,
    saveError,
    savedAt,
    dirty,
    dirtySections,
    canSave,
    load,
    discard,
    save,
  };
});
