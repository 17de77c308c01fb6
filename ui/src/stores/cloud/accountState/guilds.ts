// The user's guilds: joining one by its code, forgetting one the user left (or that was deleted),
// and taking the guilds the user no longer belongs to out of the automatic-upload settings.
import * as cmd from '../../../api/commands';
import { useToasts } from '../../../composables/toasts';
import { t } from '../../../i18n';
import type { AccountState } from './state';

export function guildMembership(
  s: AccountState,
  refreshUser: () => Promise<void>,
  fetchRecordings: () => Promise<boolean>,
) {
  const { user } = s;
  const { push } = useToasts();

  async function joinGuildByCode(code: string) {
    const g = await cmd.cloudJoinGuild({ code });
    await refreshUser();
    void fetchRecordings();
    push(t('settings.cloud.joinGuildSuccess', { guild: g.name }), 'success');
  }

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

  return { joinGuildByCode, forgetGuild, reconcileGuildSettings };
}
