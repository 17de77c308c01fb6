// The private realtime connection of the signed-in user: the service announces changes to the
// user's and their guilds' recordings, storage and membership, and guild members whisper how far
// their uploads have come. Its handlers call the actions of the account and the upload queue;
// neither of them knows this store. It joins the channel of every guild the account lists, and
// closes when the account is signed out.
import { defineStore } from 'pinia';
import { markRaw, ref, watch } from 'vue';
import * as cmd from '../../api/commands';
import type { CloudRecordId } from '../../api/generated/commands';
import { useInterval } from '../../composables/useInterval';
import { useToasts } from '../../composables/toasts';
import { t } from '../../i18n';
import {
  connectRealtime,
  mapRealtimeState,
  serverEvent,
  type RealtimeChannel,
  type RealtimeConnection,
} from '../../lib/realtime';
import { useCloudStore } from './account';
import { useUploadsStore } from './uploads';

export type RealtimeState = 'idle' | 'connecting' | 'connected' | 'disconnected' | 'failed';

// Another member's upload in progress, from their whispers.
export interface LiveUpload {
  pct: number;
  bytes: number;
  total: number;
  title: string;
  uploaderName: string;
}

const str = (v: unknown): string => (v === null || v === undefined ? '' : String(v));
const guildChannel = (id: number) => `private-guild.${id}`;

export const useRealtimeStore = defineStore('realtime', () => {
  const { push } = useToasts();
  const account = useCloudStore();
  const uploads = useUploadsStore();

  const realtimeState = ref<RealtimeState>('idle');
  const realtimeLatencyMs = ref<number | null>(null);
  const liveUploads = ref<Record<CloudRecordId, LiveUpload>>({});
  let conn: RealtimeConnection | null = null;
  const channels = new Map<string, RealtimeChannel>();
  const joinedGuilds = new Set<number>();
  const pinger = useInterval();

  async function ping() {
    try {
      realtimeLatencyMs.value = await cmd.cloudPing();
    } catch {
      // The last latency stays; the next ping (every 30 s) tries again.
    }
  }

  function dropLive(id: CloudRecordId) {
    if (!liveUploads.value[id]) return;
    const next = { ...liveUploads.value };
    delete next[id];
    liveUploads.value = next;
  }

  function removeRecording(id: CloudRecordId) {
    account.removeRecording(id);
    dropLive(id);
  }

  function joinGuild(id: number) {
    if (!conn || joinedGuilds.has(id)) return;
    joinedGuilds.add(id);
    const ch = conn.subscribe(guildChannel(id));
    channels.set(guildChannel(id), ch);
    bindGuild(ch);
  }

  function leaveGuild(id: number, name: string, kicked: boolean, deleted = false) {
    conn?.unsubscribe(guildChannel(id));
    channels.delete(guildChannel(id));
    joinedGuilds.delete(id);
    account.forgetGuild(id);
    void account.reconcileGuildSettings(new Set(joinedGuilds));
    const key = deleted ? 'uploads.guildDeleted' : kicked ? 'uploads.youWereKicked' : 'uploads.youLeftGuild';
    push(t(key, { guild: name || String(id) }), deleted || kicked ? 'error' : 'info');
  }

  function copyPlan(target: { plan: unknown } | null | undefined, plan: unknown) {
    if (target && target.plan && plan && typeof plan === 'object') Object.assign(target.plan as object, plan);
  }

  function bindGuild(ch: RealtimeChannel) {
    const on = (name: string, fn: (d: Record<string, unknown>) => void) =>
      ch.bind(serverEvent(name), (d: unknown) => {
        console.info('[realtime] guild ' + name, d);
        fn((d ?? {}) as Record<string, unknown>);
      });
    on('RecordingProcessed', (d) => {
      const id = str(d.id) as CloudRecordId;
      const status = str(d.status);
      if (!account.setStatus(id, status)) void account.fetchRecordings();
      uploads.onRecordingProcessed(id, status);
      if (status === 'ready') dropLive(id);
    });
    on('RecordingUploaded', (d) => {
      if (account.user && Number(d.user_id) === account.user.id) return;
      void account.fetchRecordings();
      account.unseenCount += 1;
      push(t('uploads.toastUploaded', { uploader: str(d.uploader_name), title: str(d.title) }), 'info');
    });
    on('RecordingDeleted', (d) => removeRecording(str(d.id) as CloudRecordId));
    ch.bind('client-UploadProgress', (raw: unknown) => {
      console.info('[realtime] guild whisper UploadProgress', raw);
      const d = (raw ?? {}) as Record<string, unknown>;
      const id = str(d.cloud_id) as CloudRecordId;
      if (!id) return;
      const pct = Number(d.pct) || 0;
      if (pct >= 100) {
        dropLive(id);
        return;
      }
      liveUploads.value = {
        ...liveUploads.value,
        [id]: {
          pct,
          bytes: Number(d.bytes) || 0,
          total: Number(d.total) || 0,
          title: str(d.title),
          uploaderName: str(d.uploader_name),
        },
      };
    });
    on('GuildStorageUpdated', (d) => {
      const g = account.user?.guilds.find((x) => x.id === Number(d.guild_id));
      if (!g) return;
      g.storage_used_bytes = Number(d.storage_used_bytes) || 0;
      g.storage_reserved_bytes = Number(d.storage_reserved_bytes) || 0;
      g.storage_limit_bytes = Number(d.storage_limit_bytes) || 0;
    });
    on('GuildMemberJoined', (d) => {
      if (account.user && Number(d.user_id) === account.user.id) return;
      push(t('uploads.guildMemberJoined', { name: str(d.user_name) }), 'info');
    });
    on('GuildMemberRemoved', (d) => {
      if (account.user && Number(d.user_id) === account.user.id) return;
      push(
        t(d.was_kicked ? 'uploads.guildMemberKicked' : 'uploads.guildMemberLeft', { name: str(d.user_name) }),
        'info',
      );
      void account.fetchRecordings();
    });
    on('GuildPlanChanged', (d) => {
      if (!account.user) return;
      const g = account.user.guilds.find((x) => x.id === Number(d.guild_id));
      if (g) {
        g.storage_limit_bytes = Number(d.storage_limit_bytes) || 0;
        copyPlan(g, d.plan);
      }
      const planName = str((d.plan as { name?: unknown } | null)?.name);
      push(t('uploads.guildPlanChanged', { guild: g?.name ?? str(d.guild_id), plan: planName }), 'success');
    });
  }

  function bindUser(ch: RealtimeChannel) {
    const on = (name: string, fn: (d: Record<string, unknown>) => void) =>
      ch.bind(serverEvent(name), (d: unknown) => {
        console.info('[realtime] user ' + name, d);
        fn((d ?? {}) as Record<string, unknown>);
      });
    on('RecordingProcessed', (d) => {
      const id = str(d.id) as CloudRecordId;
      const status = str(d.status);
      const r = account.setStatus(id, status);
      uploads.onRecordingProcessed(id, status);
      const title = str(d.title) || r?.title || id;
      if (status === 'ready') push(t('uploads.toastReady', { title }), 'success');
      else if (status === 'failed') push(t('uploads.toastFailed', { title }), 'error');
    });
    on('RecordingDeleted', (d) => removeRecording(str(d.id) as CloudRecordId));
    on('GuildMemberRemoved', (d) => leaveGuild(Number(d.guild_id), str(d.guild_name), !!d.was_kicked));
    on('GuildDeleted', (d) => leaveGuild(Number(d.guild_id), str(d.guild_name), false, true));
    on('UserStorageUpdated', (d) => {
      if (!account.user) return;
      account.user.storage_used_bytes = Number(d.storage_used_bytes) || 0;
      account.user.storage_reserved_bytes = Number(d.storage_reserved_bytes) || 0;
      account.user.storage_limit_bytes = Number(d.storage_limit_bytes) || 0;
    });
    on('UserPlanChanged', (d) => {
      if (!account.user) return;
      account.user.storage_limit_bytes = Number(d.storage_limit_bytes) || 0;
      copyPlan(account.user, d.plan);
      push(t('uploads.userPlanChanged', { plan: str((d.plan as { name?: unknown } | null)?.name) }), 'success');
    });
    on('GuildJoined', (d) => {
      joinGuild(Number(d.guild_id));
      void account.refreshUser();
      void account.fetchRecordings();
    });
  }

  // Opens the private connection for the signed-in user. Channel authorisation is the native
  // side's, so no token passes through here.
  function initRealtime(userId: number | null | undefined, guildIds: number[]) {
    if (!userId || conn) return;
    realtimeState.value = 'connecting';
    let c: RealtimeConnection;
    try {
      c = markRaw(connectRealtime({ private: true }));
    } catch (e) {
      console.warn('[realtime] connection unavailable:', e);
      realtimeState.value = 'failed';
      return;
    }
    conn = c;
    const onState = (s: string) => {
      if (conn !== c) return;
      realtimeState.value = mapRealtimeState(s, realtimeState.value) as RealtimeState;
      if (s === 'connected') {
        void ping();
        pinger.start(() => void ping(), 30_000);
        void uploads.checkFinalizing();
      }
    };
    c.onState(onState);
    onState(c.state);
    uploads.setProgressWhisper((guildId, note) =>
      channels.get(guildChannel(guildId))?.trigger('client-UploadProgress', note),
    );
    const userChan = `private-user.${userId}`;
    const uc = c.subscribe(userChan);
    channels.set(userChan, uc);
    bindUser(uc);
    for (const g of guildIds) joinGuild(g);
  }

  function teardownRealtime() {
    pinger.stop();
    conn?.disconnect();
    conn = null;
    channels.clear();
    joinedGuilds.clear();
    uploads.setProgressWhisper(null);
    realtimeState.value = 'idle';
    realtimeLatencyMs.value = null;
  }

  // Every guild the account lists gets its channel (a sign-in check or a refresh of the account
  // may bring new ones); signing out closes the connection.
  watch(
    () => account.user?.guilds.map((g) => g.id) ?? [],
    (ids) => {
      for (const id of ids) joinGuild(id);
    },
  );
  watch(
    () => account.authState,
    (s) => {
      if (s === 'idle') teardownRealtime();
    },
  );

  return { realtimeState, realtimeLatencyMs, liveUploads, initRealtime, teardownRealtime };
});
