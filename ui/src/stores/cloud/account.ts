// The cloud account: sign-in, the user with their guilds and storage figures, the local storage
// figure, the user's cloud recordings with a small cache of their details, and deletions (with a
// retry of those the service did not take). Every request is a native command; the store keeps
// and combines their answers. The upload queue (./uploads) and the realtime connection
// (./realtime) build on this store; it knows neither.
//
// The store composes its parts in account/: the state with who may delete what (state), sign-in
// and the account (session), the user's recordings and their details (recordings), deletions and
// their retry (deletions) and the user's guilds (guilds).
import { defineStore } from 'pinia';
import { recordingDeletions } from './accountState/deletions';
import { guildMembership } from './accountState/guilds';
import { cloudRecordings } from './accountState/recordings';
import { accountSession } from './accountState/session';
import { accountState } from './accountState/state';

export type { AuthState } from './accountState/state';

export const useCloudStore = defineStore('cloud', () => {
  const s = accountState();
  const recs = cloudRecordings(s);
  // The sign-in check works off the deletions left over; the deletions refresh the account.
  const session = accountSession(s, recs.fetchRecordings, () => deletions.workOffPendingDeletes());
  const deletions = recordingDeletions(s, recs, session.refreshUser);
  const guilds = guildMembership(s, session.refreshUser, recs.fetchRecordings);

  return {
    authState: s.authState,
    user: s.user,
    local: s.local,
    recordings: s.recordings,
    listings: s.listings,
    detailCache: s.detailCache,
    unseenCount: s.unseenCount,
    signingIn: s.signingIn,
    myDeletableIds: s.myDeletableIds,
    mayDelete: s.mayDelete,
    login: session.login,
    loginWithToken: session.loginWithToken,
    loginViaBattlenet: session.loginViaBattlenet,
    cancelLogin: session.cancelLogin,
    logout: session.logout,
    check: session.check,
    refreshLocal: session.refreshLocal,
    refreshUser: session.refreshUser,
    refresh: session.refresh,
    fetchRecordings: recs.fetchRecordings,
    setStatus: recs.setStatus,
    removeRecording: recs.removeRecording,
    fetchDetail: recs.fetchDetail,
    clearUnseen: recs.clearUnseen,
    updateRecording: recs.updateRecording,
    deleteCloudRecord: deletions.deleteCloudRecord,
    deleteRecordings: deletions.deleteRecordings,
    deleteRecording: deletions.deleteRecording,
    joinGuildByCode: guilds.joinGuildByCode,
    forgetGuild: guilds.forgetGuild,
    reconcileGuildSettings: guilds.reconcileGuildSettings,
  };
});
