// The account's state: the sign-in, the user with their guilds and storage figures, the local
// storage figure, the user's cloud recordings, the detail cache and the unseen count, with who
// may delete which recording.
import { computed, ref, shallowRef } from 'vue';
import type {
  CloudRecordId,
  CloudRecording,
  CloudRecordingDetail,
  CloudUser,
  StorageUsage,
} from '../../../api/generated/commands';

export type AuthState = 'idle' | 'checking' | 'ok' | 'invalid' | 'unreachable';

export function accountState() {
  const authState = ref<AuthState>('idle');
  const user = ref<CloudUser | null>(null);
  const local = ref<StorageUsage | null>(null);
  const recordings = ref<CloudRecording[]>([]);
  // Counts the listings of the user's recordings: whoever keeps local links true to the list
  // (the library) follows it.
  const listings = ref(0);
  const detailCache = shallowRef(new Map<CloudRecordId, CloudRecordingDetail>());
  const unseenCount = ref(0);
  // A sign-in the user started is running (the state reads "checking" then too); the forms stay
  // up meanwhile, where an account check shows only that it checks.
  const signingIn = ref(false);

  // The user may delete a recording of their own, any as an admin, and a guild's where their
  // membership allows it.
  function mayDelete(r: { user_id: number; guild_id: number | null }): boolean {
    const u = user.value;
    if (!u) return false;
    if (u.role === 'admin' || r.user_id === u.id) return true;
    return r.guild_id !== null && u.guilds.some((g) => g.id === r.guild_id && g.can_delete_recordings);
  }
  const myDeletableIds = computed(() => new Set(recordings.value.filter(mayDelete).map((r) => r.id)));

  return {
    authState,
    user,
    local,
    recordings,
    listings,
    detailCache,
    unseenCount,
    signingIn,
    mayDelete,
    myDeletableIds,
  };
}
export type AccountState = ReturnType<typeof accountState>;
