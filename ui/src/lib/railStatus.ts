// The rail's one-dot summary of storage and the cloud: "danger" when the account cannot be used or
// some storage is all but full, "warn" when some storage fills up or the realtime link is slow,
// else "ok" when signed in and "idle" when not.
import { t } from '../i18n';

export type RailStatus = 'danger' | 'warn' | 'ok' | 'idle';

// The account as the rail and its status card name it: the user's name once signed in, else the
// state of the sign-in.
export function accountText(authState: string, userName: string | null | undefined): string {
  switch (authState) {
    case 'ok':
      return userName || t('rail.cloudOn');
    case 'checking':
      return t('rail.cloudChecking');
    case 'invalid':
      return t('rail.cloudInvalid');
    case 'unreachable':
      return t('rail.cloudOffline');
    default:
      return t('rail.cloudOff');
  }
}

interface Storage {
  storage_used_bytes: number;
  storage_limit_bytes: number;
}

export interface RailStatusInput {
  authState: string;
  local: { used_bytes: number; cap_gb: number } | null;
  user: (Storage & { guilds: Storage[] }) | null;
  latencyMs: number | null;
}

// Percent of a limit in use, rounded and capped at 100; null when there is no limit.
const pct = (used: number, limit: number) => (limit > 0 ? Math.min(100, Math.round((used / limit) * 100)) : null);

export function railStatus(s: RailStatusInput): RailStatus {
  if (s.authState === 'invalid' || s.authState === 'unreachable') return 'danger';
  const known = [
    s.local && s.local.cap_gb > 0 ? pct(s.local.used_bytes, s.local.cap_gb * 1e9) : null,
    s.user ? pct(s.user.storage_used_bytes, s.user.storage_limit_bytes) : null,
    ...(s.user?.guilds ?? []).map((g) => pct(g.storage_used_bytes, g.storage_limit_bytes)),
  ].filter((p): p is number => p !== null);
  if (known.some((p) => p >= 95)) return 'danger';
  if (known.some((p) => p >= 75) || (s.latencyMs !== null && s.latencyMs > 300)) return 'warn';
  return s.authState === 'ok' ? 'ok' : 'idle';
}
