// The events of a guild's channel: its recordings uploaded, processed and deleted, its members'
// upload progress, its storage, members and plan.
import type { CloudRecordId } from '../../../api/generated/commands';
import { t } from '../../../i18n';
import type { RealtimeChannel } from '../../../lib/realtime';
import { binder, copyPlan, str, type ChannelHandlers } from './events';

export function bindGuildEvents(ch: RealtimeChannel, h: ChannelHandlers) {
  const { account, uploads, push, live, removeRecording } = h;
  const on = binder(ch, 'guild');
  on('RecordingProcessed', (d) => {
    const id = str(d.id) as CloudRecordId;
    const status = str(d.status);
    if (!account.setStatus(id, status)) void account.fetchRecordings();
    uploads.onRecordingProcessed(id, status);
    if (status === 'ready') live.dropLive(id);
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
    live.onUploadProgress(raw);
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
    push(t(d.was_kicked ? 'uploads.guildMemberKicked' : 'uploads.guildMemberLeft', { name: str(d.user_name) }), 'info');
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
