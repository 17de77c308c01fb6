import { mount } from '@vue/test-utils';
import { createPinia, setActivePinia } from 'pinia';
import { beforeEach, describe, expect, it } from 'vitest';
import type { CloudRecording, CloudUser } from '../src/api/generated/commands';
import JoinGuildModal from '../src/components/JoinGuildModal.vue';
import { resetToasts, useToasts } from '../src/composables/toasts';
import { i18n, setLocale } from '../src/i18n';
import { useCloudStore } from '../src/stores/cloud/account';
import { placeBelowOrAbove } from '../src/composables/floatingList';
import UploadsView from '../src/views/UploadsView.vue';
import UploadsPage from '../src/views/uploads/UploadsPage.vue';
import { quotaText } from '../src/lib/format';
import {
  ageOf,
  cloudResultBadge,
  daysLeft,
  expiryBanner,
  expiryChip,
  quotaColour,
  scopesOf,
  shownRecordings,
  timeLeft,
  toggleSort,
  typeLabel,
  typeMatches,
  usedPct,
  wipeSuggestion,
  type Scope,
  type TypeFilter,
} from '../src/views/uploads/logic';
import { cloudRecording, cloudUser, fakeNative, flush, type Plain } from './helpers';

const DAY = 86_400_000;
const NOW = Date.UTC(2025, 4, 20, 12, 0, 0);
const iso = (ms: number) => new Date(ms).toISOString();
const rec = (o: Plain<CloudRecording> = {}) =>
  cloudRecording({ id: 'c1', user_id: 7, title: 'Cragpine', uploader_name: 'Jaina', size_bytes: 1000, ...o });
const user = (o: Record<string, unknown> = {}) => cloudUser(o) as unknown as CloudUser;
const scope = (used: number, total: number, reserved = 0): Scope => ({
  id: '3',
  kind: 'guild',
  name: 'Tide',
  usedBytes: used,
  reservedBytes: reserved,
  totalBytes: total,
});

describe('scopes and quota', () => {
  it('lists the private space first, then the guilds in the user order', () => {
    const u = user({
      storage_used_bytes: 5,
      storage_limit_bytes: 10,
      guilds: [...cloudUser().guilds, { ...cloudUser().guilds[0], id: 4, name: 'Ebb' }],
    });
    expect(scopesOf(u, 'Private').map((s) => [s.id, s.kind, s.name])).toEqual([
      ['private', 'private', 'Private'],
      ['3', 'guild', 'Tide'],
      ['4', 'guild', 'Ebb'],
    ]);
    expect(scopesOf(null, 'Private')).toEqual([]);
  });

  it.each([
    ['a limit of 0 shows the used size only, no percentage', scope(2e9, 0), 0, 'green', '2 GB'],
    ['74 % is green', scope(7.4e9, 10e9), 74, 'green', '7.4 GB / 10 GB'],
    ['75 % is amber', scope(7.5e9, 10e9), 75, 'amber', '7.5 GB / 10 GB'],
    ['95 % is red and shows the reserve', scope(9.5e9, 10e9, 3e8), 95, 'red', '9.5 GB / 10 GB (+300 MB)'],
    ['over the limit stops at 100 %', scope(12e9, 10e9), 100, 'red', '12 GB / 10 GB'],
  ])('%s', (_n, s, pct, colour, text) => {
    expect(usedPct(s)).toBeCloseTo(pct);
    expect(quotaColour(usedPct(s))).toBe(colour);
    expect(quotaText(s.usedBytes, s.reservedBytes, s.totalBytes)).toBe(text);
  });

  it('suggests the three largest ready wipes only when they reach 5 % of the scope', () => {
    const list = [
      rec({ id: 'a', guild_id: 3, result: 'wipe', size_bytes: 300 }),
      rec({ id: 'b', guild_id: 3, result: 'depleted', size_bytes: 200 }),
      rec({ id: 'c', guild_id: 3, result: 'wipe', size_bytes: 100 }),
      rec({ id: 'd', guild_id: 3, result: 'wipe', size_bytes: 50 }),
      rec({ id: 'e', guild_id: 3, result: 'kill', size_bytes: 9000 }),
      rec({ id: 'f', guild_id: 3, result: 'wipe', size_bytes: 9000, status: 'processing' }),
      rec({ id: 'g', guild_id: null, result: 'wipe', size_bytes: 9000 }),
    ];
    expect(wipeSuggestion(list, scope(0, 12_000))).toEqual({ ids: ['a', 'b', 'c'], bytes: 600 });
    expect(wipeSuggestion(list, scope(0, 12_001))).toBeNull();
    expect(wipeSuggestion([list[4]], scope(0, 10))).toBeNull();
  });
});

describe('ages and expiry', () => {
  it.each([
    [0, 'today', 0],
    [1, 'yesterday', 1],
    [6, 'days', 6],
    [13, 'weeks', 1],
    [34, 'weeks', 4],
    [35, 'months', 1],
    [95, 'months', 3],
  ])('uploaded %i days ago reads %s %i', (days, key, n) => {
    expect(ageOf(rec({ uploaded_at: iso(NOW - days * DAY - 1000) }), NOW)).toEqual({ key, n });
  });

  it('falls back to the start time, given in seconds or milliseconds', () => {
    expect(ageOf(rec({ started_at: String((NOW - 2 * DAY) / 1000) }), NOW)).toEqual({ key: 'days', n: 2 });
    expect(ageOf(rec({ started_at: String(NOW - 2 * DAY) }), NOW)).toEqual({ key: 'days', n: 2 });
    expect(ageOf(rec({ started_at: 'not a date' }), NOW)).toBeNull();
  });

  it('takes the retention of the recording plan: 30 days and an upload 27 days ago leave 3 urgent days', () => {
    const u = user({
      plan: {
        name: 'P',
        slug: 'p',
        storage_gb: 5,
        retention_days: 30,
        allows_extra_storage: false,
        price_monthly_cents: 0,
      },
    });
    const mine = rec({ uploaded_at: iso(NOW - 27 * DAY) });
    expect(daysLeft(mine, u, NOW)).toBe(3);
    expect(expiryChip(3)).toEqual({ key: 'left', n: 3, style: 'urgent' });
    expect(expiryBanner([mine], u, NOW)).toEqual({ n: 1, days: 3 });
    // The guild's plan has no retention: no expiry for its recordings.
    expect(daysLeft(rec({ guild_id: 3, uploaded_at: iso(NOW - 27 * DAY) }), u, NOW)).toBeNull();
    // A fixed expiry wins over the plan.
    expect(daysLeft(rec({ uploaded_at: iso(NOW), expires_at: iso(NOW + 10 * DAY) }), u, NOW)).toBe(10);
  });

  it.each([
    [null, { key: 'none', n: 0, style: '' }],
    [0, { key: 'expired', n: 0, style: 'urgent' }],
    [-2, { key: 'expired', n: 0, style: 'urgent' }],
    [7, { key: 'left', n: 7, style: 'warning' }],
    [8, { key: 'left', n: 8, style: '' }],
  ])('chip for %s days left', (d, chip) => expect(expiryChip(d as number | null)).toEqual(chip));

  it('the banner counts ready recordings with at most 14 days and names the nearest', () => {
    const u = user({
      plan: {
        name: 'P',
        slug: 'p',
        storage_gb: 5,
        retention_days: 30,
        allows_extra_storage: false,
        price_monthly_cents: 0,
      },
    });
    const list = [
      rec({ id: 'a', uploaded_at: iso(NOW - 20 * DAY) }),
      rec({ id: 'b', uploaded_at: iso(NOW - 29.5 * DAY) }),
      rec({ id: 'c', uploaded_at: iso(NOW - 5 * DAY) }),
      rec({ id: 'd', uploaded_at: iso(NOW - 29.5 * DAY), status: 'failed' }),
    ];
    expect(expiryBanner(list, u, NOW)).toEqual({ n: 2, days: 1 });
    expect(expiryBanner([list[2]], u, NOW)).toBeNull();
  });
});

describe('time left of an upload', () => {
  it.each([
    ['300 MB left at 2 MB/s', 0, 300_000_000, 2_000_000, '02:30'],
    ['100 MB left at 2 MB/s', 0, 100_000_000, 2_000_000, '~50s'],
    ['a fraction of a second', 999_999, 1_000_000, 2_000_000, '~1s'],
    ['no speed', 0, 100, 0, '—'],
    ['no total', 0, 0, 5, '—'],
    ['nothing left', 100, 100, 5, '—'],
  ])('%s', (_n, bytes, total, speed, text) => expect(timeLeft(bytes, total, speed)).toBe(text));
});

describe('the recordings table', () => {
  const list = [
    rec({
      id: 'a',
      title: 'Beta',
      size_bytes: 30,
      started_at: iso(NOW - 3 * DAY),
      content_type: 'mplus',
      uploader_name: 'Thrall',
    }),
    rec({ id: 'b', title: 'alpha', size_bytes: 10, started_at: iso(NOW - 1 * DAY), content_type: 'raid' }),
    rec({ id: 'c', title: 'Gamma', size_bytes: 20, started_at: String(NOW - 2 * DAY), content_type: 'mythic_plus' }),
    rec({ id: 'd', title: 'Uploading', status: 'uploading' }),
    rec({ id: 'e', title: 'Guild', guild_id: 3 }),
  ];
  const ids = (
    f: Parameters<typeof shownRecordings>[2],
    s: Parameters<typeof shownRecordings>[3],
    scopeId = 'private',
  ) => shownRecordings(list, scopeId, f, s).map((r) => r.id);
  const all = { type: 'all' as const, title: null, uploader: null };

  it('keeps the scope and the shown statuses, and sorts by each column both ways', () => {
    expect(ids(all, { key: 'started_at', dir: 'desc' })).toEqual(['b', 'c', 'a']);
    expect(ids(all, { key: 'started_at', dir: 'asc' })).toEqual(['a', 'c', 'b']);
    expect(ids(all, { key: 'size_bytes', dir: 'desc' })).toEqual(['a', 'c', 'b']);
    expect(ids(all, { key: 'title', dir: 'asc' })).toEqual(['b', 'a', 'c']);
    expect(ids(all, { key: 'title', dir: 'asc' }, '3')).toEqual(['e']);
  });

  it('filters by type (both spellings of Mythic+), title and uploader exactly', () => {
    expect(ids({ ...all, type: 'mplus' }, { key: 'title', dir: 'asc' })).toEqual(['a', 'c']);
    expect(ids({ ...all, type: 'raid' }, { key: 'title', dir: 'asc' })).toEqual(['b']);
    expect(ids({ ...all, title: 'Beta' }, { key: 'title', dir: 'asc' })).toEqual(['a']);
    expect(ids({ ...all, title: 'beta' }, { key: 'title', dir: 'asc' })).toEqual([]);
    expect(ids({ ...all, uploader: 'Thrall' }, { key: 'title', dir: 'asc' })).toEqual(['a']);
  });

  // The words the service keeps a kind in, as this and older versions uploaded it, and words it
  // may add later: the type filter takes each kind under all its words, the column names it.
  it.each([
    ['mplus', 'mplus', 'M+'],
    ['mythic_plus', 'mplus', 'M+'],
    ['raid', 'raid', 'Raids'],
    ['arena', 'arena', 'Arena'],
    ['battleground', 'battleground', 'BG'],
    ['bg', 'battleground', 'BG'],
    ['clip', null, 'Clips'],
    ['delve', null, 'delve'],
    ['other', null, 'other'],
  ])('content type "%s": under the type filter %s, labelled %s', (word, filter, label) => {
    setLocale('en');
    const r = rec({ content_type: word });
    const filters: TypeFilter[] = ['mplus', 'raid', 'arena', 'battleground'];
    expect(filters.filter((f) => typeMatches(r, f))).toEqual(filter ? [filter] : []);
    expect(typeMatches(r, 'all')).toBe(true);
    expect(typeLabel(word, (k) => i18n.global.t(k))).toBe(label);
  });

  it.each([
    ['kill', 'KILL'],
    ['in_time', 'IN TIME'],
    ['wipe', 'WIPE'],
    ['depleted', 'DEPLETED'],
    ['timed', null],
    ['constructor', null],
    [null, null],
  ])('result "%s": badge %s', (result, badge) => expect(cloudResultBadge(result)).toBe(badge));

  it('a column head toggles its own direction and starts another column descending', () => {
    expect(toggleSort({ key: 'title', dir: 'desc' }, 'title')).toEqual({ key: 'title', dir: 'asc' });
    expect(toggleSort({ key: 'title', dir: 'asc' }, 'title')).toEqual({ key: 'title', dir: 'desc' });
    expect(toggleSort({ key: 'title', dir: 'asc' }, 'size_bytes')).toEqual({ key: 'size_bytes', dir: 'desc' });
  });
});

describe('floating lists', () => {
  it('open below, or above near the bottom when there is more room there', () => {
    expect(placeBelowOrAbove({ top: 100, bottom: 130 }, 900, 264)).toEqual({ up: false, top: 136, maxHeight: 264 });
    const up = placeBelowOrAbove({ top: 800, bottom: 830 }, 900, 264);
    expect(up).toEqual({ up: true, top: 800 - 6 - 264, maxHeight: 264 });
    // Little room on both sides: the list shrinks to the room minus 14 px.
    expect(placeBelowOrAbove({ top: 160, bottom: 190 }, 330, 264)).toEqual({
      up: true,
      top: 160 - 6 - 140,
      maxHeight: 140,
    });
  });
});

describe('JoinGuildModal', () => {
  beforeEach(() => {
    setActivePinia(createPinia());
    resetToasts();
    setLocale('en');
  });

  it('sends the code trimmed and upper-cased, takes at most 8 characters, and closes on success', async () => {
    const native = fakeNative({
      cloud_join_guild: () => ({ id: 9, name: 'Night Watch', slug: 'nw' }),
      cloud_get_me: () => cloudUser(),
    });
    const cloud = useCloudStore();
    cloud.authState = 'ok';
    const w = mount(JoinGuildModal, { props: { open: true }, global: { plugins: [i18n] }, attachTo: document.body });
    await flush();
    const input = w.get('[data-testid=join-code]');
    expect(input.attributes('maxlength')).toBe('8');
    expect(input.attributes('spellcheck')).toBe('false');
    expect(document.activeElement).toBe(input.element);
    expect(w.get('[data-testid=join-confirm]').attributes('disabled')).toBeDefined();
    await input.setValue(' ab12cd34');
    await input.trigger('keydown', { key: 'Enter' });
    await flush();
    await flush();
    expect(native.callsOf('cloud_join_guild')).toEqual([{ code: 'AB12CD34' }]);
    expect(w.emitted('success')).toHaveLength(1);
    expect(useToasts().toasts.map((t) => t.message)).toContain('Welcome to Night Watch!');
    w.unmount();
  });

  it('keeps the dialog open with its error after a failed join, and clears it when opened again', async () => {
    fakeNative({
      cloud_join_guild: () => {
        throw 'backend: 422 The invite code is invalid.';
      },
    });
    useCloudStore().authState = 'ok';
    const w = mount(JoinGuildModal, { props: { open: true }, global: { plugins: [i18n] }, attachTo: document.body });
    await w.get('[data-testid=join-code]').setValue('WRONG');
    await w.get('[data-testid=join-confirm]').trigger('click');
    await flush();
    expect(w.get('[data-testid=join-error]').text()).toBe('Invalid code or server error.');
    expect(w.emitted('success')).toBeUndefined();
    await w.setProps({ open: false });
    await w.setProps({ open: true });
    await flush();
    expect(w.find('[data-testid=join-error]').exists()).toBe(false);
    expect((w.get('[data-testid=join-code]').element as HTMLInputElement).value).toBe('');
    w.unmount();
  });
});

describe('opening a cloud recording from the uploads page', () => {
  beforeEach(() => {
    setActivePinia(createPinia());
    resetToasts();
    setLocale('en');
    fakeNative();
  });

  it('stays on the page and says so when the library does not have it', async () => {
    const w = mount(UploadsView, {
      props: { scope: null },
      global: { plugins: [i18n], stubs: { UploadsPage: true } },
    });
    w.getComponent(UploadsPage).vm.$emit('navigate-to-recording', 'c-unknown');
    await flush();
    expect(w.emitted('open-library')).toBeUndefined();
    expect(useToasts().toasts.map((t) => [t.kind, t.message])).toEqual([
      ['info', 'This recording is not in your library yet — it appears there once the cloud lists it.'],
    ]);
    w.unmount();
  });
});
