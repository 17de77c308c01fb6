// The private realtime connection of the signed-in user: the service announces changes to the
// user's and their guilds' recordings, storage and membership, and guild members whisper how far
// their uploads have come. Its handlers call the actions of the account and the upload queue;
// neither of them knows this store. It joins the channel of every guild the account lists, and
// closes when the account is signed out.
//
// The store composes its parts in realtime/: other members' uploads in progress (liveUploads),
// the events of a guild's channel (guildEvents) and of the user's own (userEvents), with what
// their handlers share (events); the connection and its channels are kept here.
import { defineStore } from 'pinia';
import { markRaw, ref, watch } from 'vue';
import * as cmd from '../../api/commands';
import type { CloudRecordId } from '../../api/generated/commands';
import { useInterval } from '../../composables/useInterval';
import { useToasts } from '../../composables/toasts';
import { t } from '../../i18n';
import { connectRealtime, mapRealtimeState, type RealtimeChannel, type RealtimeConnection } from '../../lib/realtime';
import { useCloudStore } from './account';
import type { ChannelHandlers } from './realtimeState/events';
import { bindGuildEvents } from './realtimeState/guildEvents';
import { liveUploadState } from './realtimeState/liveUploads';
import { bindUserEvents } from './realtimeState/userEvents';
import { useUploadsStore } from './uploads';

export type { LiveUpload } from './realtimeState/liveUploads';

export type RealtimeState = 'idle' | 'connecting' | 'connected' | 'disconnected' | 'failed';

const guildChannel = (id: number) => `private-guild.${id}`;

export const useRealtimeStore = defineStore('realtime', () => {
  const { push } = useToasts();
  const account = useCloudStore();
  const uploads = useUploadsStore();

  const realtimeState = ref<RealtimeState>('idle');
  const realtimeLatencyMs = ref<number | null>(null);
  const live = liveUploadState();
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

  function removeRecording(id: CloudRecordId) {
    account.removeRecording(id);
    live.dropLive(id);
  }

  function joinGuild(id: number) {
    if (!conn || joinedGuilds.has(id)) return;
    joinedGuilds.add(id);
    const ch = conn.subscribe(guildChannel(id));
    channels.set(guildChannel(id), ch);
    bindGuildEvents(ch, handlers);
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

  const handlers: ChannelHandlers = { account, uploads, push, live, removeRecording, joinGuild, leaveGuild };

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
    bindUserEvents(uc, handlers);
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

  return { realtimeState, realtimeLatencyMs, liveUploads: live.liveUploads, initRealtime, teardownRealtime };
});
