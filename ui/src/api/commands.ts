// One wrapper per native command, taking the command's arguments positionally in the order of
// its keys. Arguments a caller may leave out are sent as null, never left out.
import { commandQueue } from './commandQueue';
import type {
  AudioTrackInput,
  CloudRecordId,
  CoverSlot,
  RecordingId,
  RelinkPair,
  UserSettings,
} from './generated/commands';
import { invoke } from './ipc';

// Start and stop of one native tool (microphone preview, microphone monitor, live preview) go
// out one after another, each once the previous one answered (see commandQueue).
const micPreviewLane = commandQueue();
const micMonitorLane = commandQueue();
const previewLane = commandQueue();

export const checkUpdate = () => invoke('check_update');
export const cloudBulkDeleteRecordings = (cloudIds: CloudRecordId[]) =>
  invoke('cloud_bulk_delete_recordings', { cloudIds });
export const cloudCancel = (id: RecordingId) => invoke('cloud_cancel', { id });
// Ends a Battle.net sign-in that waits for the browser; the waiting call fails with "oauth_cancelled".
export const cloudCancelLogin = () => invoke('cloud_cancel_login');
export const cloudClearStaleIds = (cloudIds: CloudRecordId[]) => invoke('cloud_clear_stale_ids', { cloudIds });
export const cloudDeleteRecording = (cloudId: CloudRecordId) => invoke('cloud_delete_recording', { cloudId });
export const cloudGetMe = () => invoke('cloud_get_me');
export const cloudGetToken = () => invoke('cloud_get_token');
export const cloudJoinGuild = (code: string) => invoke('cloud_join_guild', { code });
export const cloudListRecordings = () => invoke('cloud_list_recordings');
export const cloudLogin = (email: string, password: string) => invoke('cloud_login', { email, password });
export const cloudLoginBattlenet = () => invoke('cloud_login_battlenet');
export const cloudLoginWithToken = (token: string) => invoke('cloud_login_with_token', { token });
export const cloudLogout = () => invoke('cloud_logout');
export const cloudPauseUpload = (id: RecordingId) => invoke('cloud_pause_upload', { id });
export const cloudPing = () => invoke('cloud_ping');
export const cloudPlaybackUrl = (recordingId: CloudRecordId) => invoke('cloud_playback_url', { recordingId });
export const cloudRealtimeAuth = (socketId: string, channelName: string) =>
  invoke('cloud_realtime_auth', { socketId, channelName });
export const cloudRecordingDetail = (recordingId: CloudRecordId) => invoke('cloud_recording_detail', { recordingId });
export const cloudRelinkRecordings = (pairs: RelinkPair[]) => invoke('cloud_relink_recordings', { pairs });
export const cloudResumableUploads = () => invoke('cloud_resumable_uploads');
export const cloudResumeUpload = (id: RecordingId, recordId: CloudRecordId, tusLocation: string) =>
  invoke('cloud_resume_upload', { id, recordId, tusLocation });
export const cloudSetRecordId = (id: RecordingId, cloudId: CloudRecordId) =>
  invoke('cloud_set_record_id', { id, cloudId });
export const cloudUpdateRecording = (cloudId: CloudRecordId, isPublic: boolean, guildId: number | null = null) =>
  invoke('cloud_update_recording', { cloudId, isPublic, guildId });
export const cloudUpload = (id: RecordingId, guildId: number | null = null) => invoke('cloud_upload', { id, guildId });
// Answers with the new clip's library row.
export const createClip = (
  recordingId: RecordingId,
  title: string,
  startSecs: number,
  endSecs: number,
  audioTracks: AudioTrackInput[] | null = null,
) => invoke('create_clip', { recordingId, title, startSecs, endSecs, audioTracks }).then((id) => id as RecordingId);
export const deleteLocalRecording = (id: RecordingId) => invoke('delete_local_recording', { id });
export const detectLogDir = () => invoke('detect_log_dir');
export const exportVideo = (
  recordingId: RecordingId,
  startSecs: number,
  endSecs: number,
  outputPath: string,
  audioTracks: AudioTrackInput[],
) => invoke('export_video', { recordingId, startSecs, endSecs, outputPath, audioTracks });
export const fetchAnnouncements = () => invoke('fetch_announcements');
// Without a library row (a cloud run) the address found is not remembered.
export const findWclLink = (
  id: RecordingId | null,
  name: string,
  realm: string,
  region: string,
  encounterId: number,
  startedAt: number,
) => invoke('find_wcl_link', { id: id ?? ('' as RecordingId), name, realm, region, encounterId, startedAt });
export const gamedataFetch = (url: string) => invoke('gamedata_fetch', { url });
export const getAbandonCountdown = () => invoke('get_abandon_countdown');
export const getAudioTracks = (filePath: string) => invoke('get_audio_tracks', { filePath });
export const getAvailableEncoders = () => invoke('get_available_encoders');
export const getCloudEndpoints = () => invoke('get_cloud_endpoints');
export const getBossHp = (id: RecordingId) => invoke('get_boss_hp', { id });
export const getDisplayResolutions = () => invoke('get_display_resolutions');
export const getEncounterDbInfo = () => invoke('get_encounter_db_info');
export const getIdentity = () => invoke('get_identity');
export const getLibraryRev = () => invoke('get_library_rev');
export const getMeterEvents = (id: RecordingId) => invoke('get_meter_events', { id });
export const getRecordingStatus = () => invoke('get_recording_status');
export const getSettings = () => invoke('get_settings');
export const getStorageBreakdown = () => invoke('get_storage_breakdown');
export const getStorageUsage = () => invoke('get_storage_usage');
export const installStable = () => invoke('install_stable');
export const installUpdate = () => invoke('install_update');
export const isGameRunning = () => invoke('is_game_running');
export const listAudioApps = () => invoke('list_audio_apps');
export const listMicDevices = () => invoke('list_mic_devices');
export const listRecordings = () => invoke('list_recordings');
export const openLicenses = () => invoke('open_licenses');
export const openLogDir = () => invoke('open_log_dir');
export const pickCoverImage = () => invoke('pick_cover_image');
export const pickExportPath = (defaultName: string | null = null) => invoke('pick_export_path', { defaultName });
export const pickLogDir = () => invoke('pick_log_dir');
export const pickRecordingsDir = () => invoke('pick_recordings_dir');
export const previewStorageCleanup = (capGb: number) => invoke('preview_storage_cleanup', { capGb });
export const recordingAdvancedLogging = (id: RecordingId, filePath: string) =>
  invoke('recording_advanced_logging', { id, filePath });
export const recordingPhasesStale = (id: RecordingId) => invoke('recording_phases_stale', { id });
export const reloadEncounterDb = () => invoke('reload_encounter_db');
export const reparseAllDefensives = () => invoke('reparse_all_defensives');
export const reparseAllTalents = () => invoke('reparse_all_talents');
export const reparsePhases = () => invoke('reparse_phases');
export const reparseSpans = () => invoke('reparse_spans');
export const revealInExplorer = (path: string) => invoke('reveal_in_explorer', { path });
export const runCleanupNow = (capGb: number) => invoke('run_cleanup_now', { capGb });
export const saveScreenshot = (pngBase64: string, defaultName: string) =>
  invoke('save_screenshot', { pngBase64, defaultName });
export const saveSettings = (settings: UserSettings) => invoke('save_settings', { settings });
export const setDefensivesCache = (json: string) => invoke('set_defensives_cache', { json });
export const setIdentity = (name: string) => invoke('set_identity', { name });
export const setPermanent = (id: RecordingId, permanent: boolean) => invoke('set_permanent', { id, permanent });
export const startMicMonitor = (gateDb: number, deviceId: string | null = null) =>
  micMonitorLane(() => invoke('start_mic_monitor', { gateDb, deviceId }));
export const startMicPreview = (deviceId: string | null = null) =>
  micPreviewLane(() => invoke('start_mic_preview', { deviceId }));
export const startPreview = () => previewLane(() => invoke('start_preview'));
export const startRecording = () => invoke('start_recording');
export const stopMicMonitor = () => micMonitorLane(() => invoke('stop_mic_monitor'));
export const stopMicPreview = () => micPreviewLane(() => invoke('stop_mic_preview'));
export const stopPreview = () => previewLane(() => invoke('stop_preview'));
export const stopRecording = () => invoke('stop_recording');
export const updatePreviewCoverSlots = (slots: CoverSlot[]) => invoke('update_preview_cover_slots', { slots });
export const uploadDiagnostics = () => invoke('upload_diagnostics');
export const cloudClip = (
  recordingId: CloudRecordId,
  startSecs: number,
  endSecs: number,
  title: string,
  guildId: number | null = null,
  visibility: string | null = null,
) => invoke('cloud_clip', { recordingId, startSecs, endSecs, title, guildId, visibility });
export const openUrl = (url: string) => invoke('open_url', { url });
