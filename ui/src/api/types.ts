// The JSON shapes of the native commands' arguments and results, written by hand until the
// generated file (./generated/commands.ts) takes over: it must export the same `CommandMap` and
// record names, so ipc.ts and the stores need no change when it arrives.

export type GuildId = number;

export interface Plan {
  name: string;
  slug: string;
  storage_gb: number;
  retention_days: number | null;
  allows_extra_storage: boolean;
  price_monthly_cents: number;
}

export interface Guild {
  id: GuildId;
  name: string;
  role: string;
  is_owner: boolean;
  can_delete_recordings: boolean;
  upload_permissions: unknown;
  plan: Plan | null;
  storage_used_bytes: number;
  storage_reserved_bytes: number;
  storage_limit_bytes: number;
}

export interface CloudUser {
  id: number;
  name: string;
  email: string;
  role: string;
  release_channel: string | null;
  plan: Plan | null;
  storage_used_bytes: number;
  storage_reserved_bytes: number;
  storage_limit_bytes: number;
  guilds: Guild[];
}

export interface GuildInfo {
  id: GuildId;
  name: string;
  slug: string;
}

interface CloudRecordingBase {
  id: string;
  user_id: number;
  guild_id: GuildId | null;
  title: string;
  status: string;
  is_public: boolean;
  advanced_combatlog_enabled: boolean;
  content_type: string;
  uploader_name: string | null;
  size_bytes: number;
  encounter_id: number | null;
  map_id: number | null;
  key_level: number | null;
  difficulty: string | null;
  result: string | null;
  started_at: string | null;
  uploaded_at: string | null;
  expires_at: string | null;
  share_url: string | null;
  duration_s: number | null;
  thumbnail_url: string | null;
  event_key: string | null;
  perspective_group_id: string | null;
  perspective_ids: string[];
  clip_ids: string[];
  pull_clip_ids: string[];
  client_recording_id: string | null;
  roster: unknown;
}

export interface CloudRecording extends CloudRecordingBase {
  lowest_hp_pct: number | null;
  spans: unknown;
}

export interface CloudRecordingDetail extends CloudRecordingBase {
  meta: unknown;
}

export interface BulkDeleteResult {
  deleted: string[];
  failed: { id: string; reason: string }[];
}

export interface PlaybackUrls {
  stream_url: string | null;
  embed_url: string | null;
}

export interface DiagnosticsUploadResult {
  code: string;
  url: string | null;
  authed: boolean;
}

export interface UpdateCheck {
  available: boolean;
  current: string;
  latest: string;
  notes: string;
  latest_is_stable: boolean;
  stable_version: string | null;
  stable_notes: string | null;
  stable_is_downgrade: boolean;
}

export interface Announcement {
  id: string | number;
  type: string;
  title: string;
  body: string;
  link: string | null;
  link_label: string | null;
}

export interface RelinkPair {
  local_id: string;
  cloud_id: string;
}

export interface ResumableUpload {
  id: string;
  title: string;
  record_id: string;
  tus_location: string;
  offset: number;
  total: number;
}

export interface UploadResumeRef {
  record_id: string;
  tus_location: string;
}

// Payload of the "cloud-upload" event; `record_id` and `tus` are left out when unset.
export interface CloudUploadProgress {
  id: string;
  uploaded: number;
  confirmed: number;
  total: number;
  status: 'preparing' | 'uploading' | 'paused' | 'finalizing' | 'uploaded';
  record_id?: string;
  tus?: UploadResumeRef;
}

export interface StorageUsage {
  used_bytes: number;
  cap_gb: number;
}

export interface StorageCategory {
  category: string;
  size_bytes: number;
  count: number;
}

export interface CleanupCandidate {
  [key: string]: unknown;
}

export interface EncounterDbInfo {
  schema_version: number;
  generated_at: string;
  encounter_count: number;
  url: string;
  current_raids: unknown[];
}

export interface KeystoneInfo {
  keystone_level: number;
  affixes: number[];
  map_id: number;
  duration_ms: number | null;
  run_rio: number | null;
  total_rio: number | null;
}

export type ContentType = 'raid' | 'mythic_plus' | 'arena' | 'battleground' | 'manual' | 'clip';

export interface RecordingRow {
  id: string;
  content_type: ContentType | string;
  title: string;
  encounter_id: number | null;
  difficulty: number | null;
  pull_number: number;
  started_at: number;
  ended_at: number | null;
  duration_secs: number | null;
  success: boolean | null;
  file_path: string | null;
  deaths: unknown[];
  keystone: KeystoneInfo | null;
  pvp: unknown;
  roster: unknown[];
  boss_hp: HpSample[];
  lowest_hp_pct: number | null;
  aborted: boolean;
  interrupts: unknown[];
  permanent: boolean;
  recorder: string | null;
  recorder_guid: string | null;
  bosses: unknown[];
  wcl_url: string | null;
  spans: unknown[];
  file_size: number | null;
  cloud_record_id: string | null;
  advanced_logging: boolean | null;
  recorder_tech: unknown;
  source_recording_id: string | null;
  spans_schema_version: number | null;
  spans_phases_hash: number | null;
  lead_in_ms: number | null;
}

export interface RaidDiffConfig {
  enabled: boolean;
  guild_id: GuildId | null;
  kills: boolean;
  wipes: boolean;
}

export interface RaidDiffConfigs {
  lfr: RaidDiffConfig;
  normal: RaidDiffConfig;
  heroic: RaidDiffConfig;
  mythic: RaidDiffConfig;
}

export interface UploadQuietWindow {
  label: string;
  start: string;
  end: string;
  days: number[];
}

export interface GameInstall {
  version: string;
  log_dir: string;
  enabled: boolean;
}

export interface CoverSlot {
  id: string;
  enabled: boolean;
  x_pct: number;
  y_pct: number;
  w_pct: number;
  h_pct: number;
  fill: { type: string; [key: string]: unknown };
  keep_aspect_ratio: boolean;
}

// The settings view: the keys the page reads are typed; the rest travel through unchanged.
export interface UserSettings {
  games: GameInstall[];
  recordings_dir: string;
  language: string;
  auto_upload_raid: boolean;
  auto_upload_raid_config: RaidDiffConfigs;
  auto_upload_mplus: boolean;
  auto_upload_mplus_min_level: number;
  auto_upload_mplus_timed_only: boolean;
  auto_upload_pvp: boolean;
  auto_upload_min_duration_secs: number;
  upload_speed_limit_kbps: number;
  auto_upload_mplus_guild_id: GuildId | null;
  auto_upload_pvp_guild_id: GuildId | null;
  upload_quiet_enabled: boolean;
  upload_quiet_windows: UploadQuietWindow[];
  [key: string]: unknown;
}

export interface Identity {
  name: string;
  [key: string]: unknown;
}

export type HpSample = unknown;
export type MeterEvent = unknown;
export type AudioTrackInput = unknown;
export type AudioTrackFile = unknown;
export type MicDevice = unknown;
export type EncoderInfo = unknown;
export type DisplayResolution = unknown;

// Command name → its argument object (void: invoked without one) and its result.
export interface CommandMap {
  check_update: { args: void; result: UpdateCheck };
  cloud_bulk_delete_recordings: { args: { cloudIds: string[] }; result: BulkDeleteResult };
  cloud_cancel: { args: { id: string }; result: null };
  cloud_clear_stale_ids: { args: { cloudIds: string[] }; result: null };
  cloud_delete_recording: { args: { cloudId: string }; result: null };
  cloud_get_me: { args: void; result: CloudUser };
  cloud_get_token: { args: void; result: string };
  cloud_join_guild: { args: { code: string }; result: GuildInfo };
  cloud_list_recordings: { args: void; result: CloudRecording[] };
  cloud_login: { args: { email: string; password: string }; result: CloudUser };
  cloud_login_battlenet: { args: void; result: CloudUser };
  cloud_login_with_token: { args: { token: string }; result: CloudUser };
  cloud_logout: { args: void; result: null };
  cloud_pause_upload: { args: { id: string }; result: null };
  cloud_ping: { args: void; result: number };
  cloud_playback_url: { args: { recordingId: string }; result: PlaybackUrls };
  cloud_recording_detail: { args: { recordingId: string }; result: CloudRecordingDetail };
  cloud_relink_recordings: { args: { pairs: RelinkPair[] }; result: number };
  cloud_resumable_uploads: { args: void; result: ResumableUpload[] };
  cloud_resume_upload: { args: { id: string; recordId: string; tusLocation: string }; result: string };
  cloud_set_record_id: { args: { id: string; cloudId: string }; result: null };
  cloud_update_recording: { args: { cloudId: string; isPublic: boolean; guildId: GuildId | null }; result: CloudRecording };
  cloud_upload: { args: { id: string; guildId: GuildId | null }; result: string };
  create_clip: { args: { recordingId: string; title: string; startSecs: number; endSecs: number; audioTracks: AudioTrackInput[] | null }; result: string };
  delete_local_recording: { args: { id: string }; result: null };
  detect_log_dir: { args: void; result: string | null };
  export_video: { args: { recordingId: string; startSecs: number; endSecs: number; outputPath: string; audioTracks: AudioTrackInput[] }; result: null };
  fetch_announcements: { args: void; result: Announcement[] };
  find_wcl_link: { args: { id: string; name: string; realm: string; region: string; encounterId: number; startedAt: number }; result: string | null };
  gamedata_fetch: { args: { url: string }; result: string };
  get_abandon_countdown: { args: void; result: number | null };
  get_audio_tracks: { args: { filePath: string }; result: AudioTrackFile[] };
  get_available_encoders: { args: void; result: EncoderInfo[] };
  get_boss_hp: { args: { id: string }; result: HpSample[] };
  get_display_resolutions: { args: void; result: DisplayResolution[] };
  get_encounter_db_info: { args: void; result: EncounterDbInfo };
  get_identity: { args: void; result: Identity | null };
  get_library_rev: { args: void; result: number };
  get_meter_events: { args: { id: string }; result: MeterEvent[] };
  get_recording_status: { args: void; result: boolean };
  get_settings: { args: void; result: UserSettings };
  get_storage_breakdown: { args: void; result: StorageCategory[] };
  get_storage_usage: { args: void; result: StorageUsage };
  install_stable: { args: void; result: null };
  install_update: { args: void; result: null };
  is_game_running: { args: void; result: boolean };
  list_audio_apps: { args: void; result: string[] };
  list_mic_devices: { args: void; result: MicDevice[] };
  list_recordings: { args: void; result: RecordingRow[] };
  open_licenses: { args: void; result: null };
  open_log_dir: { args: void; result: null };
  pick_cover_image: { args: void; result: string | null };
  pick_export_path: { args: { defaultName: string | null }; result: string | null };
  pick_log_dir: { args: void; result: string | null };
  pick_recordings_dir: { args: void; result: string | null };
  preview_storage_cleanup: { args: { capGb: number }; result: CleanupCandidate[] };
  recording_advanced_logging: { args: { id: string; filePath: string }; result: boolean | null };
  recording_phases_stale: { args: { id: string }; result: boolean };
  reload_encounter_db: { args: void; result: EncounterDbInfo };
  reparse_all_defensives: { args: void; result: number };
  reparse_all_talents: { args: void; result: number };
  reparse_phases: { args: void; result: number };
  reparse_spans: { args: void; result: number };
  reveal_in_explorer: { args: { path: string }; result: null };
  run_cleanup_now: { args: { capGb: number }; result: number };
  save_screenshot: { args: { pngBase64: string; defaultName: string }; result: string | null };
  save_settings: { args: { settings: UserSettings }; result: null };
  set_defensives_cache: { args: { json: string }; result: null };
  set_identity: { args: { name: string }; result: null };
  set_permanent: { args: { id: string; permanent: boolean }; result: null };
  start_mic_monitor: { args: { gateDb: number; deviceId: string | null }; result: null };
  start_mic_preview: { args: { deviceId: string | null }; result: null };
  start_preview: { args: void; result: null };
  start_recording: { args: void; result: null };
  stop_mic_monitor: { args: void; result: null };
  stop_mic_preview: { args: void; result: null };
  stop_preview: { args: void; result: null };
  stop_recording: { args: void; result: string };
  update_preview_cover_slots: { args: { slots: CoverSlot[] }; result: null };
  upload_diagnostics: { args: void; result: DiagnosticsUploadResult };
  cloud_clip: { args: { recordingId: string; startSecs: number; endSecs: number; title: string; guildId: GuildId | null; visibility: string | null }; result: string };
  open_url: { args: { url: string }; result: null };
}

export type CommandName = keyof CommandMap;
export type ArgsOf<K extends CommandName> = CommandMap[K]['args'];
export type ResultOf<K extends CommandName> = CommandMap[K]['result'];

// Events the native side sends, with their payloads.
export interface EventMap {
  'library-changed': null;
  'cloud-upload': CloudUploadProgress;
  'mic-level': number;
  'reparse-phases': { current: number; label: string; no_clog: number; status: string; total: number; updated: number };
  'update:progress': { downloaded: number; total: number | null };
  'window-hidden': null;
}
export type EventName = keyof EventMap;
