// The update check and the public realtime channel, over which the service announces new
// releases and new encounter databases.
import { defineStore } from 'pinia';
import { markRaw, ref } from 'vue';
import * as cmd from '../api/commands';
import type { EncounterDbInfo, UpdateCheck } from '../api/types';
import { useToasts } from '../components/toasts';
import { t } from '../i18n';
import { connectRealtime, serverEvent, type RealtimeConnection } from './realtime';

export const useUpdaterStore = defineStore('updater', () => {
  const lastCheck = ref<UpdateCheck | null>(null);
  let publicConn: RealtimeConnection | null = null;

  async function check(_autoInstall: boolean) {
    try {
      lastCheck.value = await cmd.checkUpdate();
    } catch {
      /* a failed check changes nothing */
    }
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
    window.dispatchEvent(new CustomEvent('encounter-db-updated', { detail: after }));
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

  return { lastCheck, check, initReleaseChannel, closeReleaseChannel };
});
