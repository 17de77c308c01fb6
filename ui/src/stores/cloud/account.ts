// The cloud account: sign-in, the user with their guilds and storage figures, the local storage
// figure, the user's cloud recordings with a small cache of their details, and deletions (with a
// retry of those the service did not take). Every request is a native command; the store keeps
// and combines their answers. The upload queue (./uploads) and the realtime connection
// (./realtime) build on this store; it knows neither.
import { defineStore } from 'pinia';
import { computed, ref, shallowRef } from 'vue';
import * as cmd from '../../api/commands';
import { readError } from '../../api/errors';
import type {
  BulkDeleteResult,
  CloudRecordId,
  CloudRecording,
  CloudRecordingDetail,
  CloudUser,
  StorageUsage,
} from '../../api/generated/commands';
import { useToasts } from '../../composables/toasts';
import { t } from '../../i18n';
import { readStored, removeStored, writeStored } from '../../lib/storageKeys';

export type AuthState = 'idle' | 'checking' | 'ok' | 'invalid' | 'unreachable';

const DETAIL_CACHE_MAX = 50;

export const useCloudStore = defineStore('cloud', () => {
  const { push } = useToasts();

  const authState = ref<AuthState>('idle');
  const user = ref<CloudUser | null>(null);
  const local = ref<StorageUsage | null>(null);
  const recordings = ref<CloudRecording[]>([]);
  // Counts the listings of the user's recordings: whoever keeps local links true to the list
  // (the library) follows it.
  const listings = ref(0);
  const detailCache = shallowRef(new Map<CloudRecordId, CloudRecordingDetail>());
  const unseenCount = ref(0);
  // A sign-in the user started is running (the state reads "checking" then too); the forms stay
  // up meanwhile, where an account check shows only that it checks.
  const signingIn = ref(false);
  let checkGeneration = 0;

  // The user may delete a recording of their own, any as an admin, and a guild's where their
  // membership allows it.
  function mayDelete(r: { user_id: number; guild_id: number | null }): boolean {
    const u = user.value;
    if (!u) return false;
    if (u.role === 'admin' || r.user_id === u.id) return true;
    return r.guild_id !== null && u.guilds.some((g) => g.id === r.guild_id && g.can_delete_recordings);
  }
  const myDeletableIds = computed(() => new Set(recordings.value.filter(mayDelete).map((r) => r.id)));

  // ---- sign-in and account ----

  // A sign-in the user cancelled is no failure: the state it started from comes back.
  async function signIn(run: () => Promise<CloudUser>, invalid: string[]) {
    const before = authState.value;
    authState.value = 'checking';
    signingIn.value = true;
    try {
      user.value = await run();
      authState.value = 'ok';
    } catch (e) {
      user.value = null;
      const err = readError(e);
      authState.value = err.has('oauth_cancelled')
        ? before === 'ok' || before === 'checking'
          ? 'idle'
          : before
        : err.has(...invalid)
          ? 'invalid'
          : 'unreachable';
      throw e;
    } finally {
      signingIn.value = false;
    }
  }
  const login = (email: string, password: string) =>
    signIn(() => cmd.cloudLogin({ email, password }), ['invalid_credentials']);
  const loginWithToken = (token: string) => signIn(() => cmd.cloudLoginWithToken({ token }), ['invalid_token']);
  const loginViaBattlenet = () =>
    signIn(() => cmd.cloudLoginBattlenet(), ['state_mismatch', 'pkce', 'battlenet_failed']);
  // Gives up the Battle.net sign-in that waits for the browser (its call then fails as cancelled).
  const cancelLogin = () => cmd.cloudCancelLogin();

  async function logout() {
    await cmd.cloudLogout();
    user.value = null;
    authState.value = 'idle';
    recordings.value = [];
    detailCache.value = new Map();
    unseenCount.value = 0;
  }

  async function check() {
    const gen = ++checkGeneration;
    authState.value = 'checking';
    try {
      const me = await cmd.cloudGetMe();
      if (gen !== checkGeneration) return;
      user.value = me;
      authState.value = 'ok';
      await workOffPendingDeletes();
      if (recordings.value.length === 0) void fetchRecordings();
    } catch (e) {
      if (gen !== checkGeneration) return;
      user.value = null;
      authState.value = readError(e).has('not_logged_in', 'invalid_token') ? 'idle' : 'unreachable';
    }
  }

  async function refreshLocal() {
    try {
      local.value = await cmd.getStorageUsage();
    } catch {
      // The rail keeps the last figures; the next refresh (every 30 s) tries again.
    }
  }

  async function refreshUser() {
    if (authState.value !== 'ok') return;
    try {
      const me = await cmd.cloudGetMe();
      if (authState.value !== 'ok') return;
      user.value = me;
    } catch (e) {
      console.warn('[cloud] account refresh failed, the last account stays:', readError(e).text);
    }
  }

  async function refresh() {
    await Promise.all([check(), refreshLocal()]);
  }

  // ---- the user's recordings ----

  // Lists the user's recordings; false when signed out or the listing failed (the old list stays).
  async function fetchRecordings(): Promise<boolean> {
    if (authState.value !== 'ok') return false;
    try {
      recordings.value = await cmd.cloudListRecordings();
      listings.value += 1;
      return true;
    } catch (e) {
      console.warn('[cloud] listing failed, the old list stays:', readError(e).text);
      return false;
    }
  }

  // The listed recording with that id takes a new processing status; false when it is not listed.
  function setStatus(id: CloudRecordId, status: string): CloudRecording | null {
    const r = recordings.value.find((x) => x.id === id);
    if (r) r.status = status;
    return r ?? null;
  }

  function removeRecording(id: CloudRecordId) {
    recordings.value = recordings.value.filter((r) => r.id !== id);
    cmd
      .cloudClearStaleIds({ cloudIds: [id] })
      .catch((e) => console.warn('[cloud] clearing the local link failed:', id, readError(e).text));
  }

  // One request per recording at a time; a cached detail is asked for again only to refresh it.
  const detailRequests = new Map<CloudRecordId, Promise<void>>();
  function fetchDetail(id: CloudRecordId, options: { refresh?: boolean } = {}): Promise<void> {
    if ((detailCache.value.has(id) && !options.refresh) || authState.value !== 'ok') return Promise.resolve();
    const running = detailRequests.get(id);
    if (running) return running;
    const request = (async () => {
      try {
        const d = await cmd.cloudRecordingDetail({ recordingId: id });
        const next = new Map(detailCache.value);
        next.delete(id);
        next.set(id, d);
        while (next.size > DETAIL_CACHE_MAX) next.delete(next.keys().next().value as CloudRecordId);
        detailCache.value = next;
      } catch (e) {
        console.warn('[cloud] fetchDetail failed for', id, readError(e).text);
      } finally {
        detailRequests.delete(id);
      }
    })();
    detailRequests.set(id, request);
    return request;
  }

  function dropDetails(ids: CloudRecordId[]) {
    if (!ids.some((id) => detailCache.value.has(id))) return;
    const next = new Map(detailCache.value);
    for (const id of ids) next.delete(id);
    detailCache.value = next;
  }

  function clearUnseen() {
    unseenCount.value = 0;
  }

  async function updateRecording(id: CloudRecordId, isPublic: boolean, guildId: number | null) {
    const updated = await cmd.cloudUpdateRecording({ cloudId: id, isPublic, guildId });
    const i = recordings.value.findIndex((r) => r.id === id);
    if (i >= 0) recordings.value.splice(i, 1, updated);
    dropDetails([id]);
    return updated;
  }

  // ---- deletions ----

  // A record whose deletion failed is kept and deleted again at the next sign-in check.
  const pendingDeletes = () => readStored('pendingCloudDeletes');
  function storePendingDeletes(ids: CloudRecordId[]) {
    if (ids.length) writeStored('pendingCloudDeletes', ids);
    else removeStored('pendingCloudDeletes');
  }

  async function deleteCloudRecord(id: CloudRecordId) {
    try {
      await cmd.cloudDeleteRecording({ cloudId: id });
    } catch (e) {
      if (readError(e).has('not_found', '404')) return;
      console.warn('[cloud] record delete failed, queued for retry:', id, e);
      const list = pendingDeletes();
      if (!list.includes(id)) storePendingDeletes([...list, id]);
    }
  }

  async function workOffPendingDeletes() {
    const list = pendingDeletes();
    if (!list.length) return;
    const remaining: CloudRecordId[] = [];
    for (const id of list) {
      try {
        await cmd.cloudDeleteRecording({ cloudId: id });
      } catch (e) {
        if (!readError(e).has('not_found', '404')) remaining.push(id);
      }
    }
    storePendingDeletes(remaining);
    if (remaining.length < list.length) {
      void fetchRecordings();
      void refreshUser();
    }
  }

  // The list shows the deletion at once and takes back what the request did not delete.
  async function deleteRecordings(ids: CloudRecordId[]): Promise<BulkDeleteResult> {
    const set = new Set(ids);
    const aside = recordings.value.filter((r) => set.has(r.id));
    recordings.value = recordings.value.filter((r) => !set.has(r.id));
    let result: BulkDeleteResult;
    try {
      result = await cmd.cloudBulkDeleteRecordings({ cloudIds: ids });
    } catch (e) {
      console.warn('[cloud] bulk delete request failed:', e);
      recordings.value = [...recordings.value, ...aside];
      throw e;
    }
    console.info('[cloud] bulk delete result:', JSON.stringify(result));
    if (result.failed.length) void fetchRecordings();
    dropDetails(result.deleted);
    if (result.deleted.length) {
      cmd
        .cloudClearStaleIds({ cloudIds: result.deleted })
        .catch((e) => console.warn('[cloud] clearing local links failed:', readError(e).text));
    }
    void refreshUser();
    return result;
  }

  async function deleteRecording(id: CloudRecordId) {
    const r = await deleteRecordings([id]);
    if (r.failed.length === 0 && r.deleted.includes(id)) return;
    throw new Error(r.failed.find((f) => f.id === id)?.reason ?? 'delete_failed');
  }

  // ---- guilds ----

  async function joinGuildByCode(code: string) {
    const g = await cmd.cloudJoinGuild({ code });
    await refreshUser();
    void fetchRecordings();
    push(t('settings.cloud.joinGuildSuccess', { guild: g.name }), 'success');
  }

  // The user left a guild (or it was deleted): it goes from the account.
  function forgetGuild(id: number) {
    if (user.value) user.value = { ...user.value, guilds: user.value.guilds.filter((g) => g.id !== id) };
  }

  async function reconcileGuildSettings(guildIds: Set<number>) {
    try {
      const s = await cmd.getSettings();
      let changed = false;
      const keep = (id: number | null) => {
        if (id !== null && id !== undefined && !guildIds.has(id)) {
          changed = true;
          return null;
        }
        return id;
      };
      s.auto_upload_mplus_guild_id = keep(s.auto_upload_mplus_guild_id);
      s.auto_upload_pvp_guild_id = keep(s.auto_upload_pvp_guild_id);
      for (const k of ['lfr', 'normal', 'heroic', 'mythic'] as const) {
        const rule = s.auto_upload_raid_config?.[k];
        if (rule) rule.guild_id = keep(rule.guild_id);
      }
      if (changed) await cmd.saveSettings({ settings: s });
    } catch (e) {
      console.warn('[cloud] reconcileGuildSettings error:', e);
    }
  }

  return {
    authState,
    user,
    local,
    recordings,
    listings,
    detailCache,
    unseenCount,
    signingIn,
    myDeletableIds,
    mayDelete,
    login,
    loginWithToken,
    loginViaBattlenet,
    cancelLogin,
    logout,
    check,
    refreshLocal,
    refreshUser,
    refresh,
    fetchRecordings,
    setStatus,
    removeRecording,
    fetchDetail,
    clearUnseen,
    updateRecording,
    deleteCloudRecord,
    deleteRecordings,
    deleteRecording,
    joinGuildByCode,
    forgetGuild,
    reconcileGuildSettings,
  };
});
