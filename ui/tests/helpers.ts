// A scripted native side for unit tests: command handlers by name and events sent by hand. A
// handler takes the command's arguments and answers its result, both typed as the generated
// declarations give them, so that a fake cannot answer in a shape the native side never sends;
// a handler that throws answers the native error.
import type {
  Announcement,
  CloudRecordId,
  CloudRecording,
  CloudRecordingDetail,
  CloudUser,
  CommandArgs,
  CommandName,
  CommandResult,
  DeathRecord,
  EventName,
  Events,
  InterruptRecord,
  KeystoneInfo,
  MeterEvent,
  PvpInfo,
  RecapEntry,
  RecordingId,
  RecordingRow,
  ResumableUpload,
  RosterMember,
  UserSettings,
} from '../src/api/generated/commands';
import { setIpcAdapter, type IpcAdapter } from '../src/api/ipc';
import { builtinForm } from '../src/lib/settingsForm';

export type Handler<C extends CommandName> = (
  args: CommandArgs<C>,
) => CommandResult<C> | Promise<CommandResult<C>> | Promise<never>;
export type Handlers = { [C in CommandName]?: Handler<C> };

export interface Call {
  command: string;
  args: Record<string, unknown> | undefined;
}

export interface FakeNative {
  handlers: Handlers;
  calls: Call[];
  emit<E extends EventName>(event: E, payload: Events[E]): void;
  callsOf<C extends CommandName>(command: C): CommandArgs<C>[];
}

export function fakeNative(handlers: Handlers = {}): FakeNative {
  const listeners = new Map<string, Set<(p: unknown) => void>>();
  const fake: FakeNative = {
    handlers,
    calls: [],
    emit(event, payload) {
      for (const h of listeners.get(event) ?? []) h(payload);
    },
    callsOf<C extends CommandName>(command: C) {
      return fake.calls.filter((c) => c.command === command).map((c) => c.args as CommandArgs<C>);
    },
  };
  const adapter: IpcAdapter = {
    async invoke(command, args) {
      fake.calls.push({ command, args });
      const h = fake.handlers[command as CommandName] as ((a: unknown) => unknown) | undefined;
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

// The settings view as get_settings answers it: the built-in form, recordings in /tmp/rec.
export function settingsView(over: Partial<UserSettings> = {}): UserSettings {
  return { ...builtinForm(), recordings_dir: '/tmp/rec', ...over };
}

// A library row as list_recordings answers it (ids written as plain texts).
export function row(over: Plain<RecordingRow> = {}): RecordingRow {
  const r: Required<Plain<RecordingRow>> = {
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
  return r as RecordingRow;
}

export function cloudUser(over: Partial<CloudUser> = {}): CloudUser {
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

// A cloud recording's detail: the list element's members without the list's own, and `meta`.
export function cloudRecordingDetail(over: Plain<CloudRecordingDetail> & { id: string }): CloudRecordingDetail {
  const { lowest_hp_pct: _l, spans: _s, ...common } = cloudRecording({ id: over.id });
  return { ...common, meta: null, ...(over as Partial<CloudRecordingDetail>) } as CloudRecordingDetail;
}

export const keystoneInfo = (over: Partial<KeystoneInfo> = {}): KeystoneInfo => ({
  keystone_level: 0,
  affixes: [],
  map_id: 0,
  duration_ms: null,
  run_rio: null,
  total_rio: null,
  ...over,
});

// An interrupted upload as cloud_resumable_uploads lists it.
export const resumable = (id: string, recordId: string, over: Partial<ResumableUpload> = {}): ResumableUpload => ({
  id: rid(id),
  title: id,
  record_id: cid(recordId),
  tus_location: recordId,
  offset: 0,
  total: 0,
  ...over,
});

export const announcement = (over: Partial<Announcement> & { id: string }): Announcement => ({
  type: 'info',
  title: '',
  body: '',
  link: null,
  link_label: null,
  ...over,
});
