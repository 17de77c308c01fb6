// The update check and the public realtime channel, over which the service announces new
// releases and new encounter databases.
import { defineStore } from 'pinia';
import { markRaw, ref } from 'vue';
import * as cmd from '../api/commands';
import { listen } from '../api/ipc';
import { readError } from '../api/errors';
import type { EncounterDbInfo, UpdateCheck } from '../api/generated/commands';
import { useToasts } from '../composables/toasts';
import { t } from '../i18n';
import { connectRealtime, serverEvent, type RealtimeConnection } from '../lib/realtime';

export const useUpdaterStore = defineStore('updater', () => {
  const info = ref<UpdateCheck | null>(null);
  const dismissed = ref(false);
  const installing = ref(false);
  const checking = ref(false);
  const downloadPct = ref<number | null>(null);
  const error = ref<string | null>(null);
  // The encounter database last loaded because the service published one.
  const encounterDb = ref<EncounterDbInfo | null>(null);
  let publicConn: RealtimeConnection | null = null;
  let progressListening = false;

  async function listenProgress() {
    if (progressListening) return;
    progressListening = true;
    try {
      await listen('update:progress', (p) => {
        if (p && typeof p.total === 'number' && p.total > 0)
          downloadPct.value = Math.round((p.downloaded / p.total) * 100);
      });
    } catch {
      progressListening = false;
    }
  }

  // An automatic install needs a stable build, `auto_update` on and no recording running; a
  // failed read of either counts as "do not install" for the settings and "not recording" for
  // the status, as a missing status must not block updates forever.
  async function check(auto: boolean) {
    if (checking.value) return;
    checking.value = true;
    try {
      const res = await cmd.checkUpdate();
      info.value = res;
      if (!res.available) return;
      dismissed.value = false;
      if (!auto || !res.latest_is_stable) return;
      const settings = await cmd.getSettings();
      let recording = false;
      try {
        recording = (await cmd.getRecordingStatus()) === true;
      } catch {
        recording = false;
      }
      if (settings.auto_update === true && !recording) void install();
    } catch (e) {
      console.info('[updater] check failed:', e);
    } finally {
      checking.value = false;
    }
  }

  async function run(command: () => Promise<null>) {
    if (installing.value) return;
    installing.value = true;
    downloadPct.value = 0;
    error.value = null;
    void listenProgress();
    try {
      await command();
    } catch (e) {
      const err = readError(e);
      error.value = err.has('recording_in_progress') ? t('update.recordingInProgress') : err.text;
      installing.value = false;
      downloadPct.value = null;
    }
  }
  const install = () => run(() => cmd.installUpdate());
  const returnToStable = () => run(() => cmd.installStable());
  function dismiss() {
    dismissed.value = true;
  }

  async function onEncounterDbPublished(payload: unknown) {
    console.info('[realtime] EncounterDbPublished', payload);
    let before: EncounterDbInfo | null = null;
    try {
      before = await cmd.getEncounterDbInfo();
    } catch {
      before = null;
    }
    let after: EncounterDbInfo;
    try {
      after = await cmd.reloadEncounterDb();
    } catch {
      return;
    }
    encounterDb.value = after;
    if (!before || after.schema_version > before.schema_version) {
      useToasts().push(t('settings.integrations.encounterDbUpdatedToast', { v: after.schema_version }), 'success');
    }
  }

  function initReleaseChannel() {
    if (publicConn) return;
    try {
      publicConn = markRaw(connectRealtime({ private: false }));
      const ch = publicConn.subscribe('public');
      ch.bind(serverEvent('ReleasePublished'), (d: unknown) => {
        console.info('[realtime] ReleasePublished', d);
        void check(false);
      });
      ch.bind(serverEvent('EncounterDbPublished'), (d: unknown) => void onEncounterDbPublished(d));
    } catch (e) {
      console.warn('[updater] public channel unavailable:', e);
    }
  }

  function closeReleaseChannel() {
    publicConn?.disconnect();
    publicConn = null;
  }

  return {
    info,
    encounterDb,
    dismissed,
    installing,
    checking,
    downloadPct,
    error,
    check,
    install,
    returnToStable,
    dismiss,
    initReleaseChannel,
    closeReleaseChannel,
  };
});
