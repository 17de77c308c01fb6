// The settings page's account parts and editors on real components: Battle.net sign-in with its
// cancel and its failures (settings and first-start wizard), a failed sign-out, joining a guild,
// a storage bar per guild, the quiet hours' held count and stored times, and the games rows'
// detection warning.
import { flushPromises, mount, type VueWrapper } from '@vue/test-utils';
import { createPinia, setActivePinia } from 'pinia';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { i18n, setLocale } from '../src/i18n';
import { useCloudStore } from '../src/stores/cloud/account';
import { useUploadsStore } from '../src/stores/cloud/uploads';
import { useSettingsStore } from '../src/stores/settings';
import CloudSection from '../src/views/settings/CloudSection.vue';
import GamesSection from '../src/views/settings/GamesSection.vue';
import OnboardingWizard from '../src/views/onboarding/OnboardingWizard.vue';
import { cloudUser, deferred, fakeNative, flush, rid, settingsView } from './helpers';

const mounted: VueWrapper[] = [];
const mountIt = <T>(c: T) => {
  const w = mount(c as never, { global: { plugins: [i18n], directives: { tooltip: {} } }, attachTo: document.body });
  mounted.push(w);
  return w;
};
beforeEach(() => {
  setActivePinia(createPinia());
  setLocale('en');
});
afterEach(() => {
  for (const w of mounted.splice(0)) w.unmount();
  vi.useRealTimers();
});

const baseNative = (over: Record<string, (a: Record<string, unknown> | undefined) => unknown> = {}) =>
  fakeNative({
    get_settings: () => settingsView(),
    cloud_get_me: () => cloudUser(),
    cloud_list_recordings: () => [],
    cloud_resumable_uploads: () => [],
    list_recordings: () => [],
    list_audio_apps: () => [],
    detect_log_dir: () => null,
    ...over,
  });

// The cloud section over the native side the test set up.
async function cloudSection(signedIn: boolean) {
  await useSettingsStore().load();
  if (signedIn) await useCloudStore().check();
  const w = mountIt(CloudSection);
  await flush();
  return w;
}

// Walks the first-start wizard to its cloud step.
async function wizardCloudStep() {
  const w = mountIt(OnboardingWizard);
  await flushPromises();
  await w.get('[data-testid=ob-start]').trigger('click');
  for (let s = 2; s < 6; s++) await w.get('[data-testid=ob-next]').trigger('click');
  await flushPromises();
  expect(w.get('[data-testid=onboarding]').attributes('data-step')).toBe('6');
  return w;
}

describe('Battle.net sign-in', () => {
  const hosts = [
    ['settings', () => cloudSection(false)],
    ['first-start wizard', wizardCloudStep],
  ] as const;

  it.each(hosts)('%s: a waiting sign-in can be cancelled, and the cancel is no failure', async (_name, host) => {
    const answer = deferred<unknown>();
    const native = baseNative({
      cloud_login_battlenet: () => answer.promise,
      cloud_cancel_login: () => {
        answer.reject('backend: oauth_cancelled');
        return null;
      },
    });
    const w = await host();
    expect(w.find('[data-testid=battlenet-cancel]').exists()).toBe(false);
    await w.get('[data-testid=battlenet-login]').trigger('click');
    expect(w.get('[data-testid=battlenet-login]').attributes('disabled')).toBeDefined();
    expect(w.get('[data-testid=battlenet-login]').text()).toBe('Waiting for the browser…');
    await w.get('[data-testid=battlenet-cancel]').trigger('click');
    await flushPromises();
    expect(native.callsOf('cloud_cancel_login')).toHaveLength(1);
    expect(w.find('[data-testid=battlenet-error]').exists()).toBe(false);
    expect(w.find('[data-testid=battlenet-cancel]').exists()).toBe(false);
    expect(w.get('[data-testid=battlenet-login]').attributes('disabled')).toBeUndefined();
    expect(useCloudStore().authState).toBe('idle');
    expect(w.text()).not.toMatch(/unreachable|failed/i);
  });

  it.each(hosts)('%s: a failed sign-in shows why', async (_name, host) => {
    baseNative({
      cloud_login_battlenet: () => {
        throw 'backend: oauth_timeout';
      },
    });
    const w = await host();
    await w.get('[data-testid=battlenet-login]').trigger('click');
    await flushPromises();
    expect(w.get('[data-testid=battlenet-error]').text()).toBe('Battle.net sign-in failed: oauth_timeout');
  });

  it('a service that cannot be reached says so', async () => {
    baseNative({
      cloud_login_battlenet: () => {
        throw 'backend: unreachable: connection refused';
      },
    });
    const w = await cloudSection(false);
    await w.get('[data-testid=battlenet-login]').trigger('click');
    await flushPromises();
    expect(w.get('[data-testid=battlenet-error]').text()).toBe('Server unreachable.');
  });
});

describe('account', () => {
  it.each([
    ['settings', () => cloudSection(true), 'logout', 'logout-error'],
    [
      'first-start wizard',
      async () => {
        await useCloudStore().check();
        return wizardCloudStep();
      },
      'ob-logout',
      'ob-logout-error',
    ],
  ] as const)('%s: a failed sign-out is shown and the account stays', async (_name, host, button, error) => {
    const native = baseNative({
      cloud_logout: () => {
        throw 'backend: keyring locked';
      },
    });
    const w = await host();
    await w.get(`[data-testid=${button}]`).trigger('click');
    await flushPromises();
    expect(w.get(`[data-testid=${error}]`).text()).toBe('Signing out failed: backend: keyring locked');
    expect(useCloudStore().authState).toBe('ok');
    native.handlers.cloud_logout = () => null;
    await w.get(`[data-testid=${button}]`).trigger('click');
    await flushPromises();
    expect(useCloudStore().authState).toBe('idle');
  });

  it('shows a storage bar per guild with a limit, and joins a guild from its button', async () => {
    const guild = (id: number, used: number, limit: number) => ({
      ...cloudUser().guilds[0],
      id,
      name: 'G' + id,
      storage_used_bytes: used,
      storage_reserved_bytes: 0,
      storage_limit_bytes: limit,
    });
    const native = baseNative({
      cloud_get_me: () => cloudUser({ guilds: [guild(3, 75, 100), guild(4, 5, 0)] }),
      cloud_join_guild: () => ({ id: 9, name: 'Night Watch', slug: 'night-watch' }),
    });
    const w = await cloudSection(true);
    const bar = w.get('[data-testid=guild-bar-3] .seg.used');
    expect((bar.element as HTMLElement).style.width).toBe('75%');
    expect(w.find('[data-testid=guild-bar-4]').exists()).toBe(false);

    await w.get('[data-testid=join-guild]').trigger('click');
    const modal = document.querySelector('[data-testid=join-guild-modal]') as HTMLElement;
    expect(modal).not.toBeNull();
    const input = modal.querySelector('[data-testid=join-code]') as HTMLInputElement;
    input.value = 'join-42';
    input.dispatchEvent(new Event('input'));
    await flush();
    (modal.querySelector('[data-testid=join-confirm]') as HTMLButtonElement).click();
    await flushPromises();
    expect(native.callsOf('cloud_join_guild')).toEqual([{ code: 'JOIN-42' }]);
    expect(document.querySelector('[data-testid=join-guild-modal]')).toBeNull();
  });
});

describe('quiet hours', () => {
  it('counts only the uploads the schedule holds', async () => {
    vi.useFakeTimers({ toFake: ['Date'] });
    vi.setSystemTime(new Date(2025, 4, 9, 21, 0));
    baseNative({
      get_settings: () =>
        settingsView({
          upload_quiet_enabled: true,
          upload_quiet_windows: [{ label: '', start: '20:00', end: '23:00', days: [] }],
        }),
    });
    const w = await cloudSection(true);
    const uploads = useUploadsStore();
    await uploads.syncUploadSchedule();
    uploads.enqueue(rid('a'), 'A', null, { auto: true });
    uploads.enqueue(rid('b'), 'B', null, { auto: true });
    uploads.queue.push({ ...uploads.queue[0], id: rid('c'), title: 'C', heldBy: 'user' });
    await flush();
    expect(uploads.queue.map((q) => [q.id, q.status, q.heldBy])).toEqual([
      ['a', 'held', 'schedule'],
      ['b', 'held', 'schedule'],
      ['c', 'held', 'user'],
    ]);
    expect(w.text()).toContain('2 uploads held back · resuming at 23:00');
  });

  it('shows a stored time without its leading zero and keeps it until the field is edited', async () => {
    baseNative({
      get_settings: () =>
        settingsView({
          upload_quiet_enabled: true,
          upload_quiet_windows: [{ label: 'night', start: '7:05', end: ' 23:30 ', days: [] }],
        }),
    });
    const w = await cloudSection(false);
    const start = w.get('[data-testid=quiet-start]').element as HTMLInputElement;
    const end = w.get('[data-testid=quiet-end]').element as HTMLInputElement;
    expect([start.value, end.value]).toEqual(['07:05', '23:30']);
    const store = useSettingsStore();
    expect(store.dirty).toBe(false);
    await w.get('[data-testid=quiet-end]').setValue('23:45');
    expect(store.form.upload_quiet_windows[0]).toMatchObject({ start: '7:05', end: '23:45' });
  });
});

describe('games', () => {
  it('a failed detection warns on its own row, also after a row above is removed', async () => {
    const native = baseNative({
      get_settings: () =>
        settingsView({
          games: [
            { version: 'retail', log_dir: 'C:\\WoW\\_retail_\\Logs', enabled: true },
            { version: 'classic', log_dir: 'C:\\WoW\\_classic_\\Logs', enabled: true },
          ],
        }),
    });
    await useSettingsStore().load();
    const w = mountIt(GamesSection);
    await flushPromises();
    native.handlers.detect_log_dir = () => null;
    const rows = () => w.findAll('[data-testid=game-row]');
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] });
    await rows()[1].get('button').trigger('click');
    await vi.advanceTimersByTimeAsync(1);
    expect(rows().map((r) => r.find('[data-testid=detect-miss]').exists())).toEqual([false, true]);
    await rows()[0].get('button.danger').trigger('click');
    expect(rows()).toHaveLength(1);
    expect((rows()[0].get('[data-testid=game-dir]').element as HTMLInputElement).value).toBe(
      'C:\\WoW\\_classic_\\Logs',
    );
    expect(rows()[0].find('[data-testid=detect-miss]').exists()).toBe(true);
    await vi.advanceTimersByTimeAsync(4000);
    expect(rows()[0].find('[data-testid=detect-miss]').exists()).toBe(false);
  });
});
