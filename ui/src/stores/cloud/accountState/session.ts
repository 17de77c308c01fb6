// Sign-in and the account: the three ways to sign in, signing out, the sign-in check (which also
// works off the deletions left over and lists the recordings when none are listed), and the
// refresh of the account and of the local storage figure.
import * as cmd from '../../../api/commands';
import { readError } from '../../../api/errors';
import type { CloudUser } from '../../../api/generated/commands';
import type { AccountState } from './state';

export function accountSession(
  s: AccountState,
  fetchRecordings: () => Promise<boolean>,
  workOffPendingDeletes: () => Promise<void>,
) {
  const { authState, user, local, recordings, detailCache, unseenCount, signingIn } = s;
  // Only the latest check may set the state: an older one answering late is dropped.
  let checkGeneration = 0;

  // A sign-in the user cancelled is no failure: the state it started from comes back.
  async function signIn(run: () => Promise<CloudUser>, invalid: string[]) {
    const before = authState.value;
    authState.value = 'checking';
    signingIn.value = true;
    try {
      user.value = await run();
      authState.value = 'ok';
    } catch (e) {
      user.value = null;
      const err = readError(e);
      authState.value = err.has('oauth_cancelled')
        ? before === 'ok' || before === 'checking'
          ? 'idle'
          : before
        : err.has(...invalid)
          ? 'invalid'
          : 'unreachable';
      throw e;
    } finally {
      signingIn.value = false;
    }
  }
  const login = (email: string, password: string) =>
    signIn(() => cmd.cloudLogin({ email, password }), ['invalid_credentials']);
  const loginWithToken = (token: string) => signIn(() => cmd.cloudLoginWithToken({ token }), ['invalid_token']);
  const loginViaBattlenet = () =>
    signIn(() => cmd.cloudLoginBattlenet(), ['state_mismatch', 'pkce', 'battlenet_failed']);
  // Gives up the Battle.net sign-in that waits for the browser (its call then fails as cancelled).
  const cancelLogin = () => cmd.cloudCancelLogin();

  async function logout() {
    await cmd.cloudLogout();
    user.value = null;
    authState.value = 'idle';
    recordings.value = [];
    detailCache.value = new Map();
    unseenCount.value = 0;
  }

  async function check() {
    const gen = ++checkGeneration;
    authState.value = 'checking';
    try {
      const me = await cmd.cloudGetMe();
      if (gen !== checkGeneration) return;
      user.value = me;
      authState.value = 'ok';
      await workOffPendingDeletes();
      if (recordings.value.length === 0) void fetchRecordings();
    } catch (e) {
      if (gen !== checkGeneration) return;
      user.value = null;
      authState.value = readError(e).has('not_logged_in', 'invalid_token') ? 'idle' : 'unreachable';
    }
  }

  async function refreshLocal() {
    try {
      local.value = await cmd.getStorageUsage();
    } catch {
      // The rail keeps the last figures; the next refresh (every 30 s) tries again.
    }
  }

  async function refreshUser() {
    if (authState.value !== 'ok') return;
    try {
      const me = await cmd.cloudGetMe();
      if (authState.value !== 'ok') return;
      user.value = me;
    } catch (e) {
      console.warn('[cloud] account refresh failed, the last account stays:', readError(e).text);
    }
  }

  async function refresh() {
    await Promise.all([check(), refreshLocal()]);
  }

  return {
    login,
    loginWithToken,
    loginViaBattlenet,
    cancelLogin,
    logout,
    check,
    refreshLocal,
    refreshUser,
    refresh,
  };
}
