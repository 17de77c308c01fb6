// The events of the user's own channel: their recordings processed and deleted, their guild
// membership (joined, left or removed, a guild deleted), their storage and plan.
import type { CloudRecordId } from '../../../api/generated/commands';
import { t } from '../../../i18n';
import type { RealtimeChannel } from '../../../lib/realtime';
import { binder, copyPlan, str, type ChannelHandlers } from './events';

export function bindUserEvents(ch: RealtimeChannel, h: ChannelHandlers) {
  const { account, uploads, push, removeRecording, joinGuild, leaveGuild } = h;
  const on = binder(ch, 'user');
  on('RecordingProcessed', (d) => {
    const id = str(d.id) as CloudRecordId;
    const status = str(d.status);
    const r = account.setStatus(id, status);
    uploads.onRecordingProcessed(id, status);
    const title = str(d.title) || r?.title || id;
    if (status === 'ready') push(t('uploads.toastReady', { title }), 'success');
    else if (status === 'failed') push(t('uploads.toastFailed', { title }), 'error');
  });
  on('RecordingDeleted', (d) => removeRecording(str(d.id) as CloudRecordId));
  on('GuildMemberRemoved', (d) => leaveGuild(Number(d.guild_id), str(d.guild_name), !!d.was_kicked));
  on('GuildDeleted', (d) => leaveGuild(Number(d.guild_id), str(d.guild_name), false, true));
  on('UserStorageUpdated', (d) => {
    if (!account.user) return;
    account.user.storage_used_bytes = Number(d.storage_used_bytes) || 0;
    account.user.storage_reserved_bytes = Number(d.storage_reserved_bytes) || 0;
    account.user.storage_limit_bytes = Number(d.storage_limit_bytes) || 0;
  });
  on('UserPlanChanged', (d) => {
    if (!account.user) return;
    account.user.storage_limit_bytes = Number(d.storage_limit_bytes) || 0;
    copyPlan(account.user, d.plan);
    push(t('uploads.userPlanChanged', { plan: str((d.plan as { name?: unknown } | null)?.name) }), 'success');
  });
  on('GuildJoined', (d) => {
    joinGuild(Number(d.guild_id));
    void account.refreshUser();
    void account.fetchRecordings();
  });
}
