// The records a run is built from. Every one of them is declared once, on the native side, and
// generated into api/generated/commands.ts: the library row with its analysis records, and the
// cloud's recordings. The one thing read here is the cloud detail's `meta`, which the service
// keeps as it was uploaded and the native side hands on as free-form JSON.
import type {
  BossKill,
  CloudRecordId,
  DeathRecord,
  HpSample,
  InterruptRecord,
  KeystoneInfo,
  RecordingId,
  RecordingTech,
  RosterMember,
  TimelineSpan,
} from '../../api/generated/commands';

export type {
  AmountKind,
  BossKill,
  CloudRecordId,
  CloudRecording,
  ContentType,
  DeathRecord,
  DefensiveKind,
  DefensiveState,
  DefensiveStatus,
  HpSample,
  InterruptRecord,
  KeystoneInfo,
  MeterEvent,
  PvpInfo,
  RecapEntry,
  RecordingId,
  RecordingRow,
  RecordingTech,
  RosterMember,
  TimelineSpan,
} from '../../api/generated/commands';

// A run is a local recording or a cloud recording that no local one holds; its id (and that of
// each point of view) is the one or the other.
export type RunId = RecordingId | CloudRecordId;

// The analysis records of an upload as the cloud's detail carries them. A list that is not a
// list, or a record that is not an object, counts as absent.
export interface CloudMeta {
  roster?: RosterMember[];
  deaths?: DeathRecord[];
  interrupts?: InterruptRecord[];
  boss_hp?: HpSample[];
  spans?: TimelineSpan[];
  bosses?: BossKill[];
  keystone?: KeystoneInfo;
  pull_number?: number;
  recorder_tech?: RecordingTech;
}

const LISTS = ['roster', 'deaths', 'interrupts', 'boss_hp', 'spans', 'bosses'] as const;
const OBJECTS = ['keystone', 'recorder_tech'] as const;

const isObject = (v: unknown): v is Record<string, unknown> => !!v && typeof v === 'object' && !Array.isArray(v);

export function readCloudMeta(meta: unknown): CloudMeta | null {
  if (!isObject(meta)) return null;
  const out: Record<string, unknown> = {};
  for (const k of LISTS) if (Array.isArray(meta[k])) out[k] = meta[k];
  for (const k of OBJECTS) if (isObject(meta[k])) out[k] = meta[k];
  if (typeof meta.pull_number === 'number') out.pull_number = meta.pull_number;
  return out as CloudMeta;
}

// A list member of a record that may hold anything else (the cloud's free-form roster and spans).
export const asList = <T>(v: unknown): T[] => (Array.isArray(v) ? (v as T[]) : []);
