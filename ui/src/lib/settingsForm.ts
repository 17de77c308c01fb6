// The settings form: its built-in starting values, the normalisation after loading, the keys of
// each section and the small conversions the editors show.
import type { UploadQuietWindow, UserSettings } from '../api/generated/commands';
import { decimals } from './format';
import { parseQuietTime } from './quiet';

export const SECTIONS = [
  'general',
  'games',
  'act',
  'storage',
  'video',
  'audio',
  'overlay',
  'cloud',
  'integrations',
] as const;
export type Section = (typeof SECTIONS)[number];

export const NAV_GROUPS: { head: string | null; sections: Section[] }[] = [
  { head: null, sections: ['general', 'games'] },
  { head: 'recording', sections: ['act', 'storage'] },
  { head: 'scene', sections: ['video', 'audio', 'overlay'] },
  { head: null, sections: ['cloud', 'integrations'] },
];

export const SECTION_KEYS: Record<Section, (keyof UserSettings)[]> = {
  general: ['language', 'region', 'autostart', 'hide_to_tray', 'start_minimized', 'auto_update'],
  games: ['games'],
  storage: ['recordings_dir', 'storage_cap_gb'],
  act: [
    'record_raid',
    'raid_lfr',
    'raid_normal',
    'raid_heroic',
    'raid_mythic',
    'raid_legacy',
    'raid_overrun_secs',
    'record_mplus',
    'mplus_min_level',
    'mplus_overrun_secs',
    'record_pvp',
    'pvp_arena',
    'pvp_solo_shuffle',
    'pvp_skirmish',
    'pvp_battleground',
    'pvp_overrun_secs',
    'lead_in_secs',
  ],
  video: ['output_width', 'output_height', 'fps', 'quality', 'record_mode', 'encoder', 'metrics_logging'],
  audio: ['record_desktop', 'record_mic', 'audio_apps', 'mic_gate_db', 'mic_device_id', 'mic_volume', 'desktop_volume'],
  overlay: ['overlay_enabled', 'overlay_show_timer', 'overlay_show_boss', 'cover_slots'],
  cloud: [
    'auto_upload_mplus_guild_id',
    'auto_upload_pvp_guild_id',
    'auto_upload_raid',
    'auto_upload_raid_config',
    'auto_upload_mplus',
    'auto_upload_mplus_min_level',
    'auto_upload_mplus_timed_only',
    'auto_upload_pvp',
    'auto_upload_min_duration_secs',
    'upload_speed_limit_kbps',
    'upload_quiet_enabled',
    'upload_quiet_windows',
  ],
  integrations: [],
};

export function isSection(s: unknown): s is Section {
  return typeof s === 'string' && (SECTIONS as readonly string[]).includes(s);
}

// The starting form. It is only ever shown, never offered for saving: when the settings could
// not be read, saving it would overwrite the player's file with these values.
export function builtinForm(): UserSettings {
  const rule = () => ({ enabled: true, guild_id: null, kills: true, wipes: true });
  return {
    games: [],
    recordings_dir: '',
    recorder_backend: 'wgc',
    language: 'de',
    autostart: false,
    hide_to_tray: true,
    start_minimized: false,
    auto_update: true,
    output_width: 1920,
    output_height: 1080,
    fps: 60,
    quality: 'high',
    region: 'eu',
    lead_in_secs: 5,
    storage_cap_gb: 0,
    record_raid: true,
    raid_lfr: true,
    raid_normal: true,
    raid_heroic: true,
    raid_mythic: true,
    raid_legacy: false,
    raid_overrun_secs: 8,
    record_mplus: true,
    mplus_min_level: 0,
    mplus_overrun_secs: 8,
    record_pvp: false,
    pvp_arena: true,
    pvp_solo_shuffle: true,
    pvp_skirmish: true,
    pvp_battleground: true,
    pvp_overrun_secs: 8,
    record_desktop: true,
    record_mic: false,
    audio_apps: [],
    mic_gate_db: -40,
    overlay_enabled: false,
    overlay_show_timer: true,
    overlay_show_boss: true,
    cover_slots: [],
    record_mode: 'auto',
    encoder: 'auto',
    metrics_logging: false,
    auto_upload_raid: false,
    auto_upload_raid_config: { lfr: rule(), normal: rule(), heroic: rule(), mythic: rule() },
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
    mic_device_id: null,
    mic_volume: 1,
    desktop_volume: 1,
  };
}

export function normalise(s: UserSettings): UserSettings {
  const f = { ...s } as UserSettings;
  // What is read here may have come from an older or a hand-edited settings file.
  const loose = f as unknown as Record<string, unknown>;
  for (const k of ['games', 'audio_apps', 'upload_quiet_windows', 'cover_slots'])
    if (!Array.isArray(loose[k])) loose[k] = [];
  if (typeof f.mic_gate_db !== 'number' || !Number.isFinite(f.mic_gate_db)) f.mic_gate_db = -60;
  for (const k of ['mic_volume', 'desktop_volume'] as const)
    if (typeof f[k] !== 'number' || !Number.isFinite(f[k])) f[k] = 1;
  if (typeof f.mic_device_id !== 'string') f.mic_device_id = null;
  if (!f.encoder) f.encoder = 'auto';
  return f;
}

export function sectionDirty(form: UserSettings, snapshot: UserSettings, section: Section): boolean {
  return SECTION_KEYS[section].some((k) => JSON.stringify(form[k]) !== JSON.stringify(snapshot[k]));
}

// The game version a Logs folder belongs to, from the folder above it.
export function guessVersion(path: string): string {
  const parts = path.replace(/[\\/]+$/, '').split(/[\\/]/);
  const folder = (parts.length >= 2 ? parts[parts.length - 2] : '').toLowerCase().replace(/^_+|_+$/g, '');
  if (folder === 'retail') return 'retail';
  if (folder === 'classic_era') return 'classic_era';
  if (folder === 'classic') return 'classic';
  if (folder === 'ptr' || folder === 'xptr' || folder === 'ptr2') return 'ptr';
  if (folder === 'beta') return 'beta';
  return 'other';
}

export const GAME_VERSIONS = ['retail', 'classic_era', 'classic', 'ptr', 'beta', 'other'];
export function logFolderExample(version: string): string {
  const folder =
    { retail: '_retail_', classic_era: '_classic_era_', classic: '_classic_', ptr: '_ptr_', beta: '_beta_' }[version] ??
    '_retail_';
  return `C:\\World of Warcraft\\${folder}\\Logs`;
}

// Upload limit: stored in KiB/s, shown in MB/s.
export function kibToMbps(kib: number): number {
  return kib ? Math.round((kib / 1024) * 100) / 100 : 0;
}
export function mbpsToKib(v: number): number {
  return !Number.isFinite(v) || v <= 0 ? 0 : Math.round(v * 1024);
}

// A day button of a quiet window: empty list = every day.
export function toggleDay(days: number[], day: number): number[] {
  if (days.length === 0) return [0, 1, 2, 3, 4, 5, 6].filter((d) => d !== day);
  if (days.includes(day)) return days.length === 1 ? days : days.filter((d) => d !== day);
  const next = [...days, day].sort((a, b) => a - b);
  return next.length === 7 ? [] : next;
}

export function overnight(w: UploadQuietWindow): boolean {
  const s = parseQuietTime(w.start);
  const e = parseQuietTime(w.end);
  return s !== null && e !== null && s !== e && e <= s;
}

// Blocked spans of one day (0 = Monday) in percent of the day.
export function todaySpans(windows: UploadQuietWindow[], day: number): { from: number; to: number }[] {
  const out: { from: number; to: number }[] = [];
  const pct = (m: number) => Math.round((m / 14.4) * 100) / 100;
  const yesterday = (day + 6) % 7;
  for (const w of windows) {
    const s = parseQuietTime(w.start);
    const e = parseQuietTime(w.end);
    if (s === null || e === null || s === e) continue;
    const on = (d: number) => !w.days?.length || w.days.includes(d);
    if (s < e) {
      if (on(day)) out.push({ from: pct(s), to: pct(e) });
    } else {
      if (on(day)) out.push({ from: pct(s), to: 100 });
      if (on(yesterday)) out.push({ from: 0, to: pct(e) });
    }
  }
  return out;
}

// Size of a category line: ≥ 1 GB as x.y GB, ≥ 1 MB whole MB, else whole KB.
export function storageSize(bytes: number): string {
  if (bytes >= 1e9) return `${decimals(bytes / 1e9)} GB`;
  if (bytes >= 1e6) return `${Math.round(bytes / 1e6)} MB`;
  return `${Math.round(bytes / 1e3)} KB`;
}

export const QUALITY_MBIT: Record<string, number> = { lossless: 50, high: 16, medium: 8, low: 4 };
export function videoSize(quality: string, minutes: number): string {
  const mb = (((QUALITY_MBIT[quality] ?? 16) * 60) / 8) * minutes;
  return mb >= 1024 ? `${decimals(mb / 1024)} GB` : `${Math.round(mb)} MB`;
}

export interface ResolutionOption {
  value: string;
  label: string;
}
const COMMON: [string, number, number][] = [
  ['4K', 3840, 2160],
  ['1440p', 2560, 1440],
  ['1080p', 1920, 1080],
  ['720p', 1280, 720],
];
const MORE: [string, number, number][] = [
  ['Ultrawide', 5120, 1440],
  ['Ultrawide', 3840, 1600],
  ['Ultrawide', 3440, 1440],
  ['Ultrawide', 2560, 1080],
  ['16:10', 2560, 1600],
  ['16:10', 1920, 1200],
];

export function resolutionOptions(
  monitors: { width: number; height: number }[],
  monitorLabel: string,
  all: boolean,
  current: { w: number; h: number },
): ResolutionOption[] {
  const list: [string, number, number][] = [
    ...monitors.map((m) => [monitorLabel, m.width, m.height] as [string, number, number]),
    ...COMMON,
    ...(all ? MORE : []),
  ];
  const out: ResolutionOption[] = [];
  const seen = new Set<string>();
  const push = (label: string, w: number, h: number) => {
    const value = `${w}x${h}`;
    if (!(w >= 2 && h >= 2) || seen.has(value)) return;
    seen.add(value);
    out.push({ value, label });
  };
  for (const [l, w, h] of list) push(`${l} (${w} × ${h})`, w, h);
  push(`${current.w} × ${current.h}`, current.w, current.h);
  return out;
}

// "<first>•••@•••<tld part>", or "•••" without an "@" after the first character.
export function maskEmail(email: string): string {
  const at = email.indexOf('@');
  if (at < 1) return '•••';
  const dot = email.lastIndexOf('.');
  return `${email[0]}•••@•••${dot > at ? email.slice(dot) : ''}`;
}

// An application name for the pinned list: trimmed, ".exe" appended unless it ends in it.
export function appName(text: string): string {
  const t = text.trim();
  if (!t) return '';
  return /\.exe$/i.test(t) ? t : `${t}.exe`;
}
export function hasApp(list: string[], name: string): boolean {
  return list.some((a) => a.toLowerCase() === name.toLowerCase());
}

// The noise gate from a few seconds of speech: the 95th percentile of the levels plus 6 dB,
// clamped to the slider's range; null without levels.
export function gateFromLevels(levels: number[]): number | null {
  if (!levels.length) return null;
  const sorted = [...levels].sort((a, b) => a - b);
  const p95 = sorted[Math.floor(sorted.length * 0.95)];
  return Math.round(Math.min(-10, Math.max(-60, p95 + 6)));
}
