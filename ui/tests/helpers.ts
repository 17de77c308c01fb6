// A scripted native side for unit tests: command handlers by name and events sent by hand.
import type {
  CloudRecordId,
  CloudRecording,
  DeathRecord,
  InterruptRecord,
  MeterEvent,
  PvpInfo,
  RecapEntry,
  RecordingId,
  RosterMember,
} from '../src/api/generated/commands';
import { setIpcAdapter, type IpcAdapter } from '../src/api/ipc';

export type Handler = (args: Record<string, unknown> | undefined) => unknown;

export interface FakeNative {
  handlers: Record<string, Handler>;
  calls: { command: string; args: Record<string, unknown> | undefined }[];
  emit(event: string, payload: unknown): void;
  callsOf(command: string): (Record<string, unknown> | undefined)[];
}

export function fakeNative(handlers: Record<string, Handler> = {}): FakeNative {
  const listeners = new Map<string, Set<(p: unknown) => void>>();
  const fake: FakeNative = {
    handlers,
    calls: [],
    emit(event, payload) {
      for (const h of listeners.get(event) ?? []) h(payload);
    },
    callsOf(command) {
      return fake.calls.filter((c) => c.command === command).map((c) => c.args);
    },
  };
  const adapter: IpcAdapter = {
    async invoke(command, args) {
      fake.calls.push({ command, args });
      const h = fake.handlers[command];
      // The native side's own not-found text.
      if (!h) throw `command ${command} not found`;
      return await h(args);
    },
    async listen(event, handler) {
      let set = listeners.get(event);
      if (!set) listeners.set(event, (set = new Set()));
      set.add(handler);
      return () => set!.delete(handler);
    },
  };
  setIpcAdapter(adapter);
  return fake;
}

// A promise whose settling the test controls.
export function deferred<T = unknown>() {
  let resolve!: (v: T) => void;
  let reject!: (e: unknown) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

export const flush = () => new Promise((r) => setTimeout(r, 0));

export function settingsView(over: Record<string, unknown> = {}) {
  const rule = { enabled: true, guild_id: null, kills: true, wipes: true };
  return {
    games: [],
    recordings_dir: '/tmp/rec',
    language: '',
    auto_upload_raid: false,
    auto_upload_raid_config: { lfr: { ...rule }, normal: { ...rule }, heroic: { ...rule }, mythic: { ...rule } },
    auto_upload_mplus: false,
    auto_upload_mplus_min_level: 0,
    auto_upload_mplus_timed_only: false,
    auto_upload_pvp: false,
    auto_upload_min_duration_secs: 0,
    upload_speed_limit_kbps: 0,
    auto_upload_mplus_guild_id: null,
    auto_upload_pvp_guild_id: null,
    upload_quiet_enabled: false,
    upload_quiet_windows: [],
    ...over,
  };
}

export function row(over: Record<string, unknown> = {}) {
  return {
    id: 'r1',
    content_type: 'raid',
    title: 'Boss',
    encounter_id: 1,
    difficulty: 16,
    pull_number: 1,
    started_at: 1_700_000_000_000,
    ended_at: 1_700_000_300_000,
    duration_secs: 300,
    success: true,
    file_path: '/tmp/rec/a.mp4',
    deaths: [],
    keystone: null,
    pvp: null,
    roster: [],
    boss_hp: [],
    lowest_hp_pct: null,
    aborted: false,
    interrupts: [],
    permanent: false,
    recorder: null,
    recorder_guid: null,
    bosses: [],
    wcl_url: null,
    spans: [],
    file_size: 1000,
    cloud_record_id: null,
    advanced_logging: null,
    recorder_tech: null,
    source_recording_id: null,
    spans_schema_version: null,
    spans_phases_hash: null,
    lead_in_ms: null,
    ...over,
  };
}

export function cloudUser(over: Record<string, unknown> = {}) {
  return {
    id: 7,
    name: 'Jaina',
    email: 'j@example.com',
    role: 'user',
    release_channel: null,
    plan: null,
    storage_used_bytes: 0,
    storage_reserved_bytes: 0,
    storage_limit_bytes: 0,
    guilds: [
      {
        id: 3,
        name: 'Tide',
        role: 'member',
        is_owner: false,
        can_delete_recordings: false,
        upload_permissions: null,
        plan: {
          name: 'Free',
          slug: 'free',
          storage_gb: 5,
          retention_days: null,
          allows_extra_storage: false,
          price_monthly_cents: 0,
        },
        storage_used_bytes: 0,
        storage_reserved_bytes: 0,
        storage_limit_bytes: 0,
      },
    ],
    ...over,
  };
}

// ---- records as the native side writes them ----
// Every key is present with the native default unless the test gives it (the generated types
// require all of them, so a fixture cannot leave out what the page may read).

// Ids of the two kinds, from the texts a test writes.
export const rid = (id: string) => id as RecordingId;
export const cid = (id: string) => id as CloudRecordId;

export const rosterMember = (over: Partial<RosterMember> & { name: string }): RosterMember => ({
  guid: '',
  realm: null,
  class: '',
  spec: '',
  role: 'dps',
  faction: 0,
  spec_id: 0,
  item_level: 0,
  damage: 0,
  healing: 0,
  absorb: 0,
  overheal: 0,
  overkill: 0,
  talents: [],
  ...over,
});
export const recapEntry = (over: Partial<RecapEntry> = {}): RecapEntry => ({
  spell_id: 0,
  spell: '',
  source_id: 0,
  source: '',
  amount: 0,
  kind: 'dmg',
  overkill: false,
  periodic: false,
  hp_pct: 0,
  hp: 0,
  max_hp: 0,
  secs_before: 0,
  ...over,
});
export const deathRecord = (over: Partial<DeathRecord> & { name: string; time: number }): DeathRecord => ({
  cause_id: 0,
  cause: '',
  recap: [],
  defensives: [],
  ...over,
});
export const interruptRecord = (
  over: Partial<InterruptRecord> & { time: number; source: string },
): InterruptRecord => ({
  spell_id: 0,
  spell: '',
  ...over,
});
export const meterEvent = (over: Partial<MeterEvent> & { t: number; source: string }): MeterEvent => ({
  target: 0,
  spell_id: 0,
  kind: 'dmg',
  amount: 0,
  ...over,
});
export const pvpInfo = (over: Partial<PvpInfo> = {}): PvpInfo => ({
  match_type: '',
  bracket: null,
  rating: null,
  duration_secs: null,
  winner: null,
  ...over,
});
// A record whose ids a test writes as plain texts.
type Text<T> = T extends CloudRecordId | RecordingId ? string : T extends (infer E)[] ? Text<E>[] : T;
export type Plain<R> = { [K in keyof R]?: Text<R[K]> };

export function cloudRecording(over: Plain<CloudRecording> & { id: string }): CloudRecording {
  return {
    user_id: 1,
    guild_id: null,
    title: 'Boss',
    status: 'ready',
    is_public: false,
    advanced_combatlog_enabled: false,
    content_type: 'raid',
    uploader_name: null,
    size_bytes: 0,
    encounter_id: null,
    map_id: null,
    key_level: null,
    difficulty: null,
    result: null,
    started_at: null,
    uploaded_at: null,
    expires_at: null,
    share_url: null,
    duration_s: null,
    thumbnail_url: null,
    event_key: null,
    perspective_group_id: null,
    perspective_ids: [],
    clip_ids: [],
    pull_clip_ids: [],
    client_recording_id: null,
    roster: null,
    lowest_hp_pct: null,
    spans: null,
    ...(over as Partial<CloudRecording>),
  } as CloudRecording;
}
