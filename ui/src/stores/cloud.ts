// The page's model of the cloud service: sign-in and account, storage figures, the user's cloud
// recordings with a small detail cache, deletions with retry, link reconciliation with the local
// library, the upload queue with its quiet windows, and the private realtime connection. Every
// request is a native command; the store keeps and combines their answers.
import { defineStore } from 'pinia';
import { computed, markRaw, ref, shallowRef } from 'vue';
import * as cmd from '../api/commands';
import { errorMatches, errorText, listen } from '../api/ipc';
import type {
  BulkDeleteResult, CloudRecording, CloudRecordingDetail, CloudUploadProgress, CloudUser, GuildId,
  StorageUsage, UploadQuietWindow, UploadResumeRef,
} from '../api/types';
import { useToasts } from '../components/toasts';
import { t } from '../i18n';
import { hhmm, quietEnd, quietNow } from '../lib/quiet';
import { readJson, removeKey, StorageKeys, writeJson } from '../lib/storageKeys';
import { useLibraryStore } from './library';
import { connectRealtime, mapRealtimeState, serverEvent, type RealtimeChannel, type RealtimeConnection } from './realtime';

export type AuthState = 'idle' | 'checking' | 'ok' | 'invalid' | 'unreachable';
export type UploadStatus = 'queued' | 'held' | 'preparing' | 'uploading' | 'finalizing' | 'paused' | 'done' | 'error';

export interface UploadQueueItem {
  id: string;
  title: string;
  guildId: GuildId | null;
  pct: number;
  bytes: number;
  total: number;
  speed: number;
  status: UploadStatus;
  auto: boolean;
  heldBy?: 'schedule' | 'user';
  error?: string;
  cloudId?: string;
  tusState?: UploadResumeRef;
}

export interface LiveUpload {
  pct: number;
  bytes: number;
  total: number;
  title: string;
  uploaderName: string;
}

const STATUSES: UploadStatus[] = ['queued', 'held', 'preparing', 'uploading', 'finalizing', 'paused', 'done', 'error'];
function checked(s: string): UploadStatus {
  if (!STATUSES.includes(s as UploadStatus)) throw new Error('unhandled upload status: ' + s);
  return s as UploadStatus;
}
export const isFinishedStatus = (s: string) => ['done', 'error'].includes(checked(s));
export const isActiveStatus = (s: string) => ['preparing', 'uploading', 'finalizing'].includes(checked(s));
export const isTransferring = (s: string) => ['preparing', 'uploading'].includes(checked(s));
export const isOpenStatus = (s: string) => ['queued', 'held', 'preparing', 'uploading', 'finalizing'].includes(checked(s));

// The page's clock; unit tests move it.
let clock: () => Date = () => new Date();
export function setClock(c: (() => Date) | null) {
  clock = c ?? (() => new Date());
}

const DONE_LINGER_MS = 5000;
const DETAIL_CACHE_MAX = 50;

export const useCloudStore = defineStore('cloud', () => {
  const { push } = useToasts();

  // ---- account ----
  const authState = ref<AuthState>('idle');
  const user = ref<CloudUser | null>(null);
  const local = ref<StorageUsage | null>(null);
  const recordings = ref<CloudRecording[]>([]);
  const detailCache = shallowRef(new Map<string, CloudRecordingDetail>());
  const unseenCount = ref(0);
  let checkGeneration = 0;

  const myDeletableIds = computed(() => {
    const u = user.value;
    const out = new Set<string>();
    if (!u) return out;
    const deletableGuilds = new Set(u.guilds.filter((g) => g.can_delete_recordings).map((g) => g.id));
    for (const r of recordings.value) {
      if (u.role === 'admin' || r.user_id === u.id || (r.guild_id !== null && deletableGuilds.has(r.guild_id))) out.add(r.id);
    }
    return out;
  });

  async function signIn(run: () => Promise<CloudUser>, invalid: string[]) {
    authState.value = 'checking';
    try {
      user.value = await run();
      authState.value = 'ok';
    } catch (e) {
      user.value = null;
      authState.value = errorMatches(e, ...invalid) ? 'invalid' : 'unreachable';
      throw e;
    }
  }
  const login = (email: string, password: string) => signIn(() => cmd.cloudLogin(email, password), ['invalid_credentials']);
  const loginWithToken = (token: string) => signIn(() => cmd.cloudLoginWithToken(token), ['invalid_token']);
  const loginViaBattlenet = () =>
    signIn(() => cmd.cloudLoginBattlenet(), ['state_mismatch', 'pkce', 'battlenet_failed']);

  async function logout() {
    await cmd.cloudLogout();
    user.value = null;
    authState.value = 'idle';
    recordings.value = [];
    detailCache.value = new Map();
    unseenCount.value = 0;
    teardownRealtime();
  }

  async function check() {
    const gen = ++checkGeneration;
    authState.value = 'checking';
    try {
      const me = await cmd.cloudGetMe();
      if (gen !== checkGeneration) return;
      user.value = me;
      authState.value = 'ok';
      for (const g of me.guilds) joinGuild(g.id);
      await workOffPendingDeletes();
      if (recordings.value.length === 0) void fetchRecordings();
    } catch (e) {
      if (gen !== checkGeneration) return;
      user.value = null;
      authState.value = errorMatches(e, 'not_logged_in', 'invalid_token') ? 'idle' : 'unreachable';
    }
  }

  async function refreshLocal() {
    try {
      local.value = await cmd.getStorageUsage();
    } catch {
      /* keep the last figures */
    }
  }

  async function refreshUser() {
    if (authState.value !== 'ok') return;
    try {
      const me = await cmd.cloudGetMe();
      if (authState.value !== 'ok') return;
      user.value = me;
      for (const g of me.guilds) joinGuild(g.id);
    } catch {
      /* keep the last account */
    }
  }

  async function refresh() {
    await Promise.all([check(), refreshLocal()]);
  }

  async function fetchRecordings() {
    if (authState.value !== 'ok') return;
    try {
      const list = await cmd.cloudListRecordings();
      recordings.value = list;
      void reconcileStaleIds(list);
      void reconcileLinks(list);
    } catch {
      /* keep the old list */
    }
  }

  async function reconcileStaleIds(list: CloudRecording[]) {
    try {
      const known = new Set(list.map((r) => r.id));
      const rows = await cmd.listRecordings();
      const stale = [...new Set(rows.map((r) => r.cloud_record_id).filter((id): id is string => !!id && !known.has(id)))];
      if (stale.length) await cmd.cloudClearStaleIds(stale);
    } catch (e) {
      console.warn('[cloud] reconcileStaleIds error:', e);
    }
  }

  async function reconcileLinks(list: CloudRecording[]) {
    const u = user.value;
    if (!u) return;
    try {
      const mine = list.filter((r) => r.user_id === u.id && r.client_recording_id && r.content_type !== 'clip');
      const rows = await cmd.listRecordings();
      const unlinked = new Set(rows.filter((r) => !r.cloud_record_id).map((r) => r.id));
      const pairs = mine
        .filter((r) => unlinked.has(r.client_recording_id!))
        .map((r) => ({ local_id: r.client_recording_id!, cloud_id: r.id }));
      if (!pairs.length) return;
      const n = await cmd.cloudRelinkRecordings(pairs);
      if (n > 0) {
        console.info('[cloud] restored ' + n + ' local→cloud link(s)');
        void useLibraryStore().fetchRecordings();
      }
    } catch (e) {
      console.warn('[cloud] reconcileLinks error:', e);
    }
  }

  async function fetchDetail(id: string) {
    if (detailCache.value.has(id) || authState.value !== 'ok') return;
    try {
      const d = await cmd.cloudRecordingDetail(id);
      const next = new Map(detailCache.value);
      next.set(id, d);
      while (next.size > DETAIL_CACHE_MAX) next.delete(next.keys().next().value as string);
      detailCache.value = next;
    } catch (e) {
      console.warn('[cloud] fetchDetail failed for', id, e);
    }
  }

  function dropDetails(ids: string[]) {
    if (!ids.some((id) => detailCache.value.has(id))) return;
    const next = new Map(detailCache.value);
    for (const id of ids) next.delete(id);
    detailCache.value = next;
  }

  function clearUnseen() {
    unseenCount.value = 0;
  }

  // ---- deletions ----
  const pendingDeletes = () => readJson<string[]>(StorageKeys.pendingCloudDeletes, []).filter((x) => typeof x === 'string');
  function storePendingDeletes(ids: string[]) {
    if (ids.length) writeJson(StorageKeys.pendingCloudDeletes, ids);
    else removeKey(StorageKeys.pendingCloudDeletes);
  }

  async function deleteCloudRecord(id: string) {
    try {
      await cmd.cloudDeleteRecording(id);
    } catch (e) {
      if (errorMatches(e, 'not_found', '404')) return;
      console.warn('[cloud] record delete failed, queued for retry:', id, e);
      const list = pendingDeletes();
      if (!list.includes(id)) storePendingDeletes([...list, id]);
    }
  }

  async function workOffPendingDeletes() {
    const list = pendingDeletes();
    if (!list.length) return;
    const remaining: string[] = [];
    for (const id of list) {
      try {
        await cmd.cloudDeleteRecording(id);
      } catch (e) {
        if (!errorMatches(e, 'not_found', '404')) remaining.push(id);
      }
    }
    storePendingDeletes(remaining);
    if (remaining.length < list.length) {
      void fetchRecordings();
      void refreshUser();
    }
  }

  async function deleteRecordings(ids: string[]): Promise<BulkDeleteResult> {
    const set = new Set(ids);
    const aside = recordings.value.filter((r) => set.has(r.id));
    recordings.value = recordings.value.filter((r) => !set.has(r.id));
    let result: BulkDeleteResult;
    try {
      result = await cmd.cloudBulkDeleteRecordings(ids);
    } catch (e) {
      console.warn('[cloud] bulk delete request failed:', e);
      recordings.value = [...recordings.value, ...aside];
      throw e;
    }
    console.info('[cloud] bulk delete result:', JSON.stringify(result));
    if (result.failed.length) void fetchRecordings();
    dropDetails(result.deleted);
    if (result.deleted.length) cmd.cloudClearStaleIds(result.deleted).catch(() => {});
    void refreshUser();
    return result;
  }

  async function deleteRecording(id: string) {
    const r = await deleteRecordings([id]);
    if (r.failed.length === 0 && r.deleted.includes(id)) return;
    throw new Error(r.failed.find((f) => f.id === id)?.reason ?? 'delete_failed');
  }

  async function updateRecording(id: string, isPublic: boolean, guildId: GuildId | null) {
    const updated = await cmd.cloudUpdateRecording(id, isPublic, guildId);
    const i = recordings.value.findIndex((r) => r.id === id);
    if (i >= 0) recordings.value.splice(i, 1, updated);
    dropDetails([id]);
    return updated;
  }

  async function joinGuildByCode(code: string) {
    const g = await cmd.cloudJoinGuild(code);
    await refreshUser();
    void fetchRecordings();
    push(t('settings.cloud.joinGuildSuccess', { guild: g.name }), 'success');
  }

  async function reconcileGuildSettings(guildIds: Set<GuildId>) {
    try {
      const s = await cmd.getSettings();
      let changed = false;
      const keep = (id: GuildId | null) => {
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
      if (changed) await cmd.saveSettings(s);
    } catch (e) {
      console.warn('[cloud] reconcileGuildSettings error:', e);
    }
  }

  // ---- upload queue ----
  const queue = ref<UploadQueueItem[]>([]);
  const quietCfg = ref<{ enabled: boolean; windows: UploadQuietWindow[] }>({ enabled: false, windows: [] });
  const quietActive = ref(false);
  const quietUntil = ref<string | null>(null);
  let runnerBusy = false;
  let listenerInstalled = false;
  const cancelRequested = new Set<string>();
  const pauseRequested = new Set<string>();
  const pausedByQuiet = new Set<string>();
  const speedSample = new Map<string, { bytes: number; time: number }>();
  const speedUpdatedAt = new Map<string, number>();
  const whisperMark = new Map<string, number>();
  const earlyResults = new Map<string, string>();
  let schedulerTimer: ReturnType<typeof setInterval> | null = null;

  const item = (id: string) => queue.value.find((q) => q.id === id);

  function storeSchedule() {
    const held = queue.value
      .filter((q) => q.status === 'held' && q.heldBy === 'schedule')
      .map((q) => ({ id: q.id, title: q.title, guildId: q.guildId }));
    if (held.length) writeJson(StorageKeys.scheduledUploads, held);
    else removeKey(StorageKeys.scheduledUploads);
  }

  function forgetMarks(id: string) {
    speedSample.delete(id);
    speedUpdatedAt.delete(id);
    whisperMark.delete(id);
  }

  function enqueue(id: string, title: string, guildId: GuildId | null = null, options: { auto?: boolean } = {}) {
    const automatic = options.auto === true;
    const heldNow = automatic && quietNow(quietCfg.value, clock());
    const existing = item(id);
    if (existing) {
      if (isOpenStatus(existing.status) && existing.status !== 'held') return;
      const wasScheduled = existing.heldBy === 'schedule';
      Object.assign(existing, { status: 'queued', pct: 0, bytes: 0, speed: 0, guildId, auto: false });
      delete existing.error;
      delete existing.heldBy;
      if (wasScheduled) storeSchedule();
    } else {
      queue.value.push({
        id, title, guildId, pct: 0, bytes: 0, total: 0, speed: 0, auto: automatic,
        status: heldNow ? 'held' : 'queued',
        ...(heldNow ? { heldBy: 'schedule' as const } : {}),
      });
      if (heldNow) {
        storeSchedule();
        return;
      }
    }
    void runQueue();
  }

  function dismiss(id: string) {
    const i = queue.value.findIndex((q) => q.id === id);
    if (i < 0) return;
    const wasScheduled = queue.value[i].heldBy === 'schedule';
    queue.value.splice(i, 1);
    if (wasScheduled) storeSchedule();
    pausedByQuiet.delete(id);
    forgetMarks(id);
  }

  function removeLater(id: string) {
    setTimeout(() => {
      if (item(id)?.status === 'done') dismiss(id);
    }, DONE_LINGER_MS);
  }

  function applyResult(q: UploadQueueItem, status: string) {
    if (status === 'ready') {
      Object.assign(q, { status: 'done', pct: 100, bytes: q.total, speed: 0 });
      delete q.error;
      removeLater(q.id);
      void fetchRecordings();
    } else {
      Object.assign(q, { status: 'error', speed: 0, error: t('uploads.processingFailed') });
    }
  }

  function waitForProcessing(q: UploadQueueItem) {
    const early = q.cloudId ? earlyResults.get(q.cloudId) : undefined;
    if (q.cloudId && early !== undefined) {
      earlyResults.delete(q.cloudId);
      applyResult(q, early);
    } else {
      q.status = 'finalizing';
    }
  }

  function onRecordingProcessed(cloudId: string, status: string) {
    if (status !== 'ready' && status !== 'failed') return;
    const q = queue.value.find((x) => x.cloudId === cloudId);
    if (!q) {
      earlyResults.set(cloudId, status);
      return;
    }
    if (q.status !== 'done') applyResult(q, status);
  }

  async function checkFinalizing() {
    if (!queue.value.some((q) => q.status === 'finalizing')) return;
    try {
      const list = await cmd.cloudListRecordings();
      recordings.value = list;
    } catch {
      return;
    }
    for (const q of queue.value) {
      if (q.status !== 'finalizing') continue;
      const r = recordings.value.find((x) => x.id === q.cloudId);
      if (r && (r.status === 'ready' || r.status === 'failed')) applyResult(q, r.status);
    }
  }

  function whisper(q: UploadQueueItem, pct: number, bytes: number) {
    if (q.guildId === null || !q.cloudId || !conn) return;
    channelOf(`private-guild.${q.guildId}`)?.trigger('client-UploadProgress', {
      cloud_id: q.cloudId, pct, bytes, total: q.total, title: q.title, uploader_name: user.value?.name ?? '',
    });
  }

  function onProgress(p: CloudUploadProgress) {
    const q = item(p.id);
    if (!q) return;
    q.total = p.total;
    if (p.record_id) q.cloudId = p.record_id;
    if (p.status === 'uploaded') {
      Object.assign(q, { pct: 100, bytes: q.total, speed: 0 });
      forgetMarks(q.id);
      whisper(q, 100, q.total);
      if (q.cloudId) waitForProcessing(q);
      return;
    }
    if (p.status === 'paused') {
      if (p.tus) q.tusState = { record_id: p.tus.record_id, tus_location: p.tus.tus_location };
      q.speed = 0;
      speedSample.delete(q.id);
      speedUpdatedAt.delete(q.id);
      return;
    }
    if (!isOpenStatus(q.status)) return;
    q.status = checked(p.status);
    q.bytes = p.uploaded;
    q.pct = p.total > 0 ? Math.round((p.uploaded / p.total) * 100) : 0;
    if (p.status !== 'uploading') {
      q.speed = 0;
      speedSample.delete(q.id);
      speedUpdatedAt.delete(q.id);
      return;
    }
    const now = clock().getTime();
    const sample = speedSample.get(q.id);
    if (!sample) speedSample.set(q.id, { bytes: p.confirmed, time: now });
    else {
      const last = speedUpdatedAt.get(q.id);
      if (last === undefined || now - last >= 1000) {
        const elapsed = (now - sample.time) / 1000;
        const sent = p.confirmed - sample.bytes;
        if (elapsed >= 2 && sent > 0) {
          q.speed = sent / elapsed;
          speedUpdatedAt.set(q.id, now);
        }
      }
    }
    if (q.guildId !== null && q.cloudId && conn) {
      const mark = whisperMark.get(q.id) ?? -5;
      if (q.pct - mark >= 5) {
        whisper(q, q.pct, p.uploaded);
        whisperMark.set(q.id, q.pct);
      }
    }
  }

  async function installListener() {
    if (listenerInstalled) return;
    listenerInstalled = true;
    try {
      await listen('cloud-upload', onProgress);
    } catch (e) {
      console.warn('[cloud] progress events unavailable:', e);
    }
  }

  async function runQueue() {
    if (runnerBusy) return;
    runnerBusy = true;
    try {
      await installListener();
      for (;;) {
        const q = queue.value.find((x) => x.status === 'queued');
        if (!q) return;
        q.status = 'preparing';
        try {
          if (q.tusState) {
            const ts = q.tusState;
            await cmd.cloudResumeUpload(q.id, ts.record_id, ts.tus_location);
            delete q.tusState;
          } else {
            const before = q.cloudId;
            await cmd.cloudUpload(q.id, q.guildId);
            if (before && q.cloudId && q.cloudId !== before) void deleteCloudRecord(before);
          }
        } catch (e) {
          const text = errorText(e);
          if (cancelRequested.has(q.id) || /cancel/i.test(text)) {
            cancelRequested.delete(q.id);
            dismiss(q.id);
            void useLibraryStore().fetchRecordings();
            continue;
          }
          // The native side reports a pause as "backend: paused": the upload stays resumable.
          if (pauseRequested.has(q.id) || /^(backend: )?paused$/.test(text)) {
            pauseRequested.delete(q.id);
            Object.assign(q, { status: 'paused', speed: 0 });
            continue;
          }
          const quota = /quota|409/i.test(text);
          Object.assign(q, { status: 'error', speed: 0, error: t(quota ? 'uploads.quotaExceeded' : 'uploads.uploadFailed') });
          if (quota) {
            void check();
            return;
          }
          continue;
        }
        if (cancelRequested.has(q.id)) {
          cancelRequested.delete(q.id);
          dismiss(q.id);
          if (q.cloudId) void deleteCloudRecord(q.cloudId);
          void useLibraryStore().fetchRecordings();
          void fetchRecordings();
          continue;
        }
        Object.assign(q, { pct: 100, bytes: q.total, speed: 0 });
        if (item(q.id) && !isFinishedStatus(q.status)) {
          if (q.cloudId) {
            if ((q.status as UploadStatus) !== 'finalizing') waitForProcessing(q);
          } else {
            q.status = 'done';
            removeLater(q.id);
            void fetchRecordings();
          }
        }
        void refreshLocal();
        void refreshUser();
      }
    } finally {
      runnerBusy = false;
    }
  }

  function cancel(id: string) {
    const q = item(id);
    if (!q) return;
    if (isTransferring(q.status)) {
      cancelRequested.add(id);
      dismiss(id);
      cmd.cloudCancel(id).catch(() => {});
    } else if (q.status === 'finalizing' || q.status === 'paused' || q.status === 'error') {
      const cloudId = q.tusState?.record_id ?? q.cloudId;
      dismiss(id);
      if (cloudId) void deleteCloudRecord(cloudId).then(() => useLibraryStore().fetchRecordings());
      else void useLibraryStore().fetchRecordings();
    } else {
      dismiss(id);
    }
  }

  function pauseUpload(id: string) {
    const q = item(id);
    if (!q || !isTransferring(q.status)) return;
    pauseRequested.add(id);
    cmd.cloudPauseUpload(id).catch(() => {});
  }

  function resumeItem(q: UploadQueueItem) {
    if (!q.tusState) {
      Object.assign(q, { status: 'error', error: t('uploads.resumeExpired') });
      return;
    }
    Object.assign(q, { status: 'queued', speed: 0 });
  }

  function resumeUpload(id: string) {
    const q = item(id);
    if (!q || q.status !== 'paused') return;
    pausedByQuiet.delete(id);
    q.auto = false;
    resumeItem(q);
    void runQueue();
  }

  function holdUpload(id: string) {
    const q = item(id);
    if (q?.status === 'queued') Object.assign(q, { status: 'held', heldBy: 'user' });
  }

  function release(q: UploadQueueItem): boolean {
    const wasScheduled = q.heldBy === 'schedule';
    q.status = 'queued';
    delete q.heldBy;
    q.auto = false;
    return wasScheduled;
  }

  function releaseUpload(id: string) {
    const q = item(id);
    if (q?.status !== 'held') return;
    if (release(q)) storeSchedule();
    void runQueue();
  }

  function moveInQueue(id: string, direction: -1 | 1) {
    const list = queue.value;
    const i = list.findIndex((q) => q.id === id);
    if (i < 0 || !['queued', 'held'].includes(list[i].status)) return;
    for (let j = i + direction; j >= 0 && j < list.length; j += direction) {
      if (['queued', 'held'].includes(list[j].status)) {
        [list[i], list[j]] = [list[j], list[i]];
        return;
      }
    }
  }

  function pauseAll() {
    for (const q of queue.value) if (q.status === 'queued') Object.assign(q, { status: 'held', heldBy: 'user' });
    const running = queue.value.find((q) => isTransferring(q.status));
    if (running) pauseUpload(running.id);
  }

  function resumeAll() {
    let scheduled = false;
    for (const q of queue.value) {
      if (q.status === 'held') scheduled = release(q) || scheduled;
      else if (q.status === 'paused') {
        pausedByQuiet.delete(q.id);
        q.auto = false;
        resumeItem(q);
      }
    }
    if (scheduled) storeSchedule();
    void runQueue();
  }

  async function restorePausedUploads() {
    try {
      const list = await cmd.cloudResumableUploads();
      for (const u of list) {
        if (item(u.id)) continue;
        queue.value.push({
          id: u.id, title: u.title, guildId: null, status: 'paused', auto: false, speed: 0,
          pct: u.total > 0 ? Math.round((u.offset / u.total) * 100) : 0, bytes: u.offset, total: u.total,
          cloudId: u.record_id, tusState: { record_id: u.record_id, tus_location: u.tus_location },
        });
      }
    } catch (e) {
      console.warn('[cloud] restorePausedUploads failed:', e);
    }
  }

  async function loadQuietConfig() {
    try {
      const s = await cmd.getSettings();
      quietCfg.value = {
        enabled: !!s.upload_quiet_enabled,
        windows: (s.upload_quiet_windows ?? []).map((w) => ({
          label: w?.label ?? '', start: w?.start ?? '', end: w?.end ?? '', days: Array.isArray(w?.days) ? w.days : [],
        })),
      };
    } catch {
      /* keep the old configuration */
    }
  }

  function applySchedule() {
    const now = clock();
    const quiet = quietNow(quietCfg.value, now);
    quietActive.value = quiet;
    const end = quietEnd(quietCfg.value, now);
    quietUntil.value = end ? hhmm(end) : null;
    if (quiet) {
      let held = false;
      for (const q of queue.value) {
        if (q.status === 'queued' && q.auto) {
          Object.assign(q, { status: 'held', heldBy: 'schedule' });
          held = true;
        }
      }
      const running = queue.value.find((q) => isTransferring(q.status) && q.auto && !pausedByQuiet.has(q.id));
      if (running) {
        pausedByQuiet.add(running.id);
        pauseUpload(running.id);
      }
      if (held) storeSchedule();
      return;
    }
    let changed = false;
    for (const q of queue.value) {
      if (q.status === 'held' && q.heldBy === 'schedule') {
        q.status = 'queued';
        delete q.heldBy;
        changed = true;
      }
    }
    for (const id of [...pausedByQuiet]) {
      pausedByQuiet.delete(id);
      const q = item(id);
      if (q?.status === 'paused') {
        if (q.tusState) resumeItem(q);
        else Object.assign(q, { status: 'queued', speed: 0 });
      }
      changed = true;
    }
    if (changed) {
      storeSchedule();
      void runQueue();
    }
  }

  async function restoreScheduledUploads() {
    const stored = readJson<{ id: string; title: string; guildId: GuildId | null }[]>(StorageKeys.scheduledUploads, []);
    const list = Array.isArray(stored) ? stored.filter((e) => e && typeof e.id === 'string') : [];
    if (list.length) {
      try {
        const rows = new Map((await cmd.listRecordings()).map((r) => [r.id, r]));
        for (const e of list) {
          const r = rows.get(e.id);
          if (r && r.file_path && !r.cloud_record_id && !item(e.id)) {
            enqueue(e.id, typeof e.title === 'string' ? e.title : '', e.guildId ?? null, { auto: true });
          }
        }
      } catch (err) {
        console.warn('[cloud] restoreScheduledUploads failed:', err);
      }
    }
    storeSchedule();
  }

  async function initUploadScheduler() {
    await loadQuietConfig();
    await restoreScheduledUploads();
    applySchedule();
    if (!schedulerTimer) {
      schedulerTimer = setInterval(() => {
        void loadQuietConfig().then(applySchedule);
      }, 30_000);
    }
  }

  async function syncUploadSchedule() {
    await loadQuietConfig();
    applySchedule();
  }

  function startScheduledNow() {
    for (const q of queue.value) {
      if (q.status === 'held' && q.heldBy === 'schedule') {
        q.status = 'queued';
        delete q.heldBy;
        q.auto = false;
      }
    }
    for (const id of [...pausedByQuiet]) {
      pausedByQuiet.delete(id);
      const q = item(id);
      if (!q) continue;
      q.auto = false;
      if (q.status === 'paused') {
        if (q.tusState) resumeItem(q);
        else Object.assign(q, { status: 'queued', speed: 0 });
      }
    }
    storeSchedule();
    void runQueue();
  }

  // ---- realtime ----
  const realtimeState = ref<'idle' | 'connecting' | 'connected' | 'disconnected' | 'failed'>('idle');
  const realtimeLatencyMs = ref<number | null>(null);
  const liveUploads = ref<Record<string, LiveUpload>>({});
  let conn: RealtimeConnection | null = null;
  const channels = new Map<string, RealtimeChannel>();
  const joinedGuilds = new Set<GuildId>();
  let joinGuildFn: ((id: GuildId) => void) | null = null;
  let pingTimer: ReturnType<typeof setInterval> | null = null;

  function channelOf(name: string) {
    return channels.get(name);
  }

  function joinGuild(id: GuildId) {
    joinGuildFn?.(id);
  }

  async function ping() {
    try {
      realtimeLatencyMs.value = await cmd.cloudPing();
    } catch {
      /* keep the last latency */
    }
  }

  function str(v: unknown): string {
    return v === null || v === undefined ? '' : String(v);
  }

  function removeRecording(id: string) {
    recordings.value = recordings.value.filter((r) => r.id !== id);
    if (liveUploads.value[id]) {
      const next = { ...liveUploads.value };
      delete next[id];
      liveUploads.value = next;
    }
    cmd.cloudClearStaleIds([id]).catch(() => {});
  }

  function leaveGuild(id: GuildId, name: string, kicked: boolean, deleted = false) {
    const chan = `private-guild.${id}`;
    conn?.unsubscribe(chan);
    channels.delete(chan);
    joinedGuilds.delete(id);
    if (user.value) user.value = { ...user.value, guilds: user.value.guilds.filter((g) => g.id !== id) };
    void reconcileGuildSettings(new Set(joinedGuilds));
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
      const id = str(d.id);
      const status = str(d.status);
      const r = recordings.value.find((x) => x.id === id);
      if (r) r.status = status;
      else void fetchRecordings();
      onRecordingProcessed(id, status);
      if (status === 'ready' && liveUploads.value[id]) {
        const next = { ...liveUploads.value };
        delete next[id];
        liveUploads.value = next;
      }
    });
    on('RecordingUploaded', (d) => {
      if (user.value && Number(d.user_id) === user.value.id) return;
      void fetchRecordings();
      unseenCount.value += 1;
      push(t('uploads.toastUploaded', { uploader: str(d.uploader_name), title: str(d.title) }), 'info');
    });
    on('RecordingDeleted', (d) => removeRecording(str(d.id)));
    ch.bind('client-UploadProgress', (raw: unknown) => {
      console.info('[realtime] guild whisper UploadProgress', raw);
      const d = (raw ?? {}) as Record<string, unknown>;
      const id = str(d.cloud_id);
      if (!id) return;
      const pct = Number(d.pct) || 0;
      const next = { ...liveUploads.value };
      if (pct >= 100) delete next[id];
      else {
        next[id] = {
          pct, bytes: Number(d.bytes) || 0, total: Number(d.total) || 0, title: str(d.title), uploaderName: str(d.uploader_name),
        };
      }
      liveUploads.value = next;
    });
    on('GuildStorageUpdated', (d) => {
      const g = user.value?.guilds.find((x) => x.id === Number(d.guild_id));
      if (!g) return;
      g.storage_used_bytes = Number(d.storage_used_bytes) || 0;
      g.storage_reserved_bytes = Number(d.storage_reserved_bytes) || 0;
      g.storage_limit_bytes = Number(d.storage_limit_bytes) || 0;
    });
    on('GuildMemberJoined', (d) => {
      if (user.value && Number(d.user_id) === user.value.id) return;
      push(t('uploads.guildMemberJoined', { name: str(d.user_name) }), 'info');
    });
    on('GuildMemberRemoved', (d) => {
      if (user.value && Number(d.user_id) === user.value.id) return;
      push(t(d.was_kicked ? 'uploads.guildMemberKicked' : 'uploads.guildMemberLeft', { name: str(d.user_name) }), 'info');
      void fetchRecordings();
    });
    on('GuildPlanChanged', (d) => {
      if (!user.value) return;
      const g = user.value.guilds.find((x) => x.id === Number(d.guild_id));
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
      const id = str(d.id);
      const status = str(d.status);
      const r = recordings.value.find((x) => x.id === id);
      if (r) r.status = status;
      onRecordingProcessed(id, status);
      const title = str(d.title) || r?.title || id;
      if (status === 'ready') push(t('uploads.toastReady', { title }), 'success');
      else if (status === 'failed') push(t('uploads.toastFailed', { title }), 'error');
    });
    on('RecordingDeleted', (d) => removeRecording(str(d.id)));
    on('GuildMemberRemoved', (d) => leaveGuild(Number(d.guild_id), str(d.guild_name), !!d.was_kicked));
    on('GuildDeleted', (d) => leaveGuild(Number(d.guild_id), str(d.guild_name), false, true));
    on('UserStorageUpdated', (d) => {
      if (!user.value) return;
      user.value.storage_used_bytes = Number(d.storage_used_bytes) || 0;
      user.value.storage_reserved_bytes = Number(d.storage_reserved_bytes) || 0;
      user.value.storage_limit_bytes = Number(d.storage_limit_bytes) || 0;
    });
    on('UserPlanChanged', (d) => {
      if (!user.value) return;
      user.value.storage_limit_bytes = Number(d.storage_limit_bytes) || 0;
      copyPlan(user.value, d.plan);
      push(t('uploads.userPlanChanged', { plan: str((d.plan as { name?: unknown } | null)?.name) }), 'success');
    });
    on('GuildJoined', (d) => {
      joinGuild(Number(d.guild_id));
      void refreshUser();
      void fetchRecordings();
    });
  }

  // Opens the private connection for the signed-in user. Channel authorisation is the native
  // side's, so no token passes through here.
  function initRealtime(userId: number | null | undefined, guildIds: GuildId[]) {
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
      realtimeState.value = mapRealtimeState(s, realtimeState.value) as typeof realtimeState.value;
      if (s === 'connected') {
        void ping();
        if (!pingTimer) pingTimer = setInterval(() => void ping(), 30_000);
        void checkFinalizing();
      }
    };
    c.onState(onState);
    onState(c.state);
    joinGuildFn = (id: GuildId) => {
      if (!conn || joinedGuilds.has(id)) return;
      joinedGuilds.add(id);
      const name = `private-guild.${id}`;
      const ch = conn.subscribe(name);
      channels.set(name, ch);
      bindGuild(ch);
    };
    const userChan = `private-user.${userId}`;
    const uc = c.subscribe(userChan);
    channels.set(userChan, uc);
    bindUser(uc);
    for (const g of guildIds) joinGuild(g);
  }

  function teardownRealtime() {
    if (pingTimer) clearInterval(pingTimer);
    pingTimer = null;
    conn?.disconnect();
    conn = null;
    channels.clear();
    joinedGuilds.clear();
    joinGuildFn = null;
    realtimeState.value = 'idle';
    realtimeLatencyMs.value = null;
  }

  function stopTimers() {
    if (schedulerTimer) clearInterval(schedulerTimer);
    schedulerTimer = null;
    teardownRealtime();
  }

  return {
    // account
    authState, user, local, recordings, detailCache, unseenCount, myDeletableIds,
    login, loginWithToken, loginViaBattlenet, logout, check, refreshLocal, refreshUser, refresh,
    fetchRecordings, fetchDetail, clearUnseen, deleteRecording, deleteRecordings, updateRecording,
    joinGuildByCode, deleteCloudRecord, reconcileGuildSettings,
    // queue
    queue, quietCfg, quietActive, quietUntil,
    enqueue, dismiss, cancel, pauseUpload, resumeUpload, holdUpload, releaseUpload, moveInQueue, pauseAll,
    resumeAll, restorePausedUploads, initUploadScheduler, syncUploadSchedule, startScheduledNow,
    onRecordingProcessed, checkFinalizing, applySchedule,
    // realtime
    realtimeState, realtimeLatencyMs, liveUploads, initRealtime, teardownRealtime, stopTimers,
  };
});
