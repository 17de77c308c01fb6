// End-to-end: the uploads page and its cloud dialogs in Chromium against the real program and
// the cloud test double: sign-in by token, the recordings of each storage scope, visibility,
// joining a guild, deleting with confirmation, and the guild filter of the run list. Nothing
// is scripted: every command goes to the program, which talks to the double over HTTP.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import {
  browserFor, cloudRecording, request, shot, startApp, startFilledDouble,
} from './harness.mjs';

const XSS = '<img src=x onerror="window.__pwned=1">';
const DAY = 86_400_000;
const now = Date.now();
const iso = (ms) => new Date(ms).toISOString();

const retention = (days) => ({ name: 'Plan', slug: 'plan', storage_gb: 10, retention_days: days, allows_extra_storage: false, price_monthly_cents: 0 });
const me = {
  id: 7, name: 'Jaina', email: 'jaina@example.com', role: 'user', release_channel: null, plan: retention(30),
  storage_used_bytes: 9.6e9, storage_reserved_bytes: 0, storage_limit_bytes: 10e9,
  guilds: [
    { id: 3, name: 'Tidesage', role: 'officer', is_owner: false, can_delete_recordings: true, upload_permissions: null,
      plan: retention(null), storage_used_bytes: 4e9, storage_reserved_bytes: 1e9, storage_limit_bytes: 100e9 },
    { id: 5, name: 'Ebb & Flow', role: 'member', is_owner: false, can_delete_recordings: false, upload_permissions: null,
      plan: retention(null), storage_used_bytes: 1e8, storage_reserved_bytes: 0, storage_limit_bytes: 0 },
  ],
};
const recording = (id, over = {}) => cloudRecording(id, {
  title: 'Cragpine', uploader_name: 'Jaina', size_bytes: 500e6, encounter_id: 3436, started_at: iso(now - 3 * DAY), uploaded_at: iso(now - 3 * DAY), share_url: `https://korvalen.example/r/${id}`, ...over,
});
const RECORDINGS = [
  recording('rec-kill', { title: 'Vexie Kill', started_at: iso(now - 1 * DAY), uploaded_at: iso(now - 1 * DAY) }),
  recording('rec-wipe1', { title: 'Cauldron Wipe', result: 'wipe', size_bytes: 900e6, uploaded_at: iso(now - 27 * DAY), started_at: iso(now - 27 * DAY) }),
  recording('rec-wipe2', { title: 'Stix Wipe', result: 'wipe', size_bytes: 700e6, uploaded_at: iso(now - 13 * DAY), started_at: iso(now - 13 * DAY) }),
  // A key as older uploads stored it ("mythic_plus", not "mplus").
  recording('rec-key', { title: XSS, content_type: 'mythic_plus', result: 'in_time', key_level: 12, size_bytes: 300e6, share_url: null }),
  recording('rec-proc', { title: 'Still processing', status: 'processing', result: null }),
  recording('rec-guild', { guild_id: 3, user_id: 8, uploader_name: 'Thrall', title: 'Guild Mug’Zee', size_bytes: 1.2e9, started_at: iso(now - 40 * DAY), uploaded_at: iso(now - 40 * DAY) }),
  recording('rec-guild2', { guild_id: 3, user_id: 9, uploader_name: 'Sylvanas', title: 'Guild Gallywix', result: 'wipe' }),
];

let cloud;
let app;
before(async () => {
  cloud = await startFilledDouble();
  await cloud.send({ me });
  for (const r of RECORDINGS) await cloud.send({ recording: r });
  app = await startApp({ env: { KORVALEN_API_BASE: cloud.apiBase, KORVALEN_WEB_BASE: cloud.webBase } });
});
after(async () => {
  const result = await app?.stop();
  await cloud?.stop();
  assert.equal(result?.code, 0);
});

const ipc = (browser, name, args) =>
  request(app, { method: 'POST', path: '/ipc/' + name, headers: { Cookie: browser.cookie, 'Content-Type': 'application/json' }, body: JSON.stringify(args ?? {}) });
const onDouble = (path, init = {}) => fetch(cloud.apiBase + path, { ...init, headers: { Authorization: 'Bearer test-token', ...(init.headers ?? {}) } });
// Polls the double until `check` holds for what it answers (the page removes rows before the
// program's request is through).
async function untilDouble(path, check, what) {
  const deadline = Date.now() + 10_000;
  for (;;) {
    const res = await onDouble(path);
    if (await check(res)) return;
    if (Date.now() > deadline) throw new Error('the double never showed ' + what);
    await new Promise((r) => setTimeout(r, 50));
  }
}
const rowIds = (page) => page.$$eval('[data-testid=cloud-row]', (rows) => rows.map((r) => r.dataset.id));

test('uploads page: scopes, visibility, joining a guild, deleting, and the guild filter', async () => {
  const browser = await browserFor(app, { locale: 'en-GB' });
  try {
    // Sign in by token through the program, as the settings page does.
    const login = await ipc(browser, 'cloud_login_with_token', { token: 'test-token' });
    assert.equal(login.status, 200, String(login.body));
    const page = await browser.context.newPage();
    const errors = [];
    page.on('pageerror', (e) => errors.push(String(e)));
    await page.goto(app.origin + '/');
    await page.waitForSelector('[data-testid=cloud-card][data-auth=ok]');
    await page.click('[data-testid=nav-uploads]');

    // Private scope: ready, processing and failed recordings of the user, newest first.
    await page.waitForSelector('[data-testid=cloud-row]');
    assert.deepEqual(await rowIds(page), ['rec-kill', 'rec-key', 'rec-proc', 'rec-wipe2', 'rec-wipe1']);
    assert.equal(await page.textContent('[data-testid=cloud-row][data-id=rec-key] [data-testid=row-title]'), XSS);
    assert.equal(await page.evaluate(() => window.__pwned), undefined);
    // 96 % used: the quota banner with the two largest wipes; the 30-day plan makes rec-wipe1 expire in 3 days.
    assert.match(await page.textContent('[data-testid=quota-banner]'), /Private is 96% full.*Deleting the 2 largest wipes saves 1.6 GB\./);
    assert.equal((await page.textContent('[data-testid=expiry-banner]')).trim(), '1 recording expires in 3d');
    assert.equal((await page.textContent('[data-testid=cloud-row][data-id=rec-wipe1] .exp.urgent')).trim(), '3d left');
    assert.equal((await page.textContent('[data-testid=cloud-row][data-id=rec-wipe2] td:nth-child(5)')).trim(), '1w ago');
    assert.match(await page.textContent('[data-testid=scope-private]'), /9\.6 GB \/ 10 GB/);
    assert.equal(await page.getAttribute('[data-testid=scope-private] .fill', 'class'), 'fill red');
    await shot(page, 'uploads-private-en');

    // The key stored as "mythic_plus" is a Mythic+ recording: its type, its badge, the M+ filter.
    assert.equal((await page.textContent('[data-testid=cloud-row][data-id=rec-key] td:nth-child(4)')).trim(), 'M+');
    assert.equal((await page.textContent('[data-testid=cloud-row][data-id=rec-key] .badge.in_time')).trim(), 'IN TIME');
    const chooseType = async (label) => {
      await page.click('[data-testid=type-filter] button');
      await page.click(`[data-testid=select-list] [role=option]:has-text("${label}")`);
    };
    await chooseType('M+');
    await page.waitForFunction(() => document.querySelectorAll('[data-testid=cloud-row]').length === 1);
    assert.deepEqual(await rowIds(page), ['rec-key']);
    await chooseType('All');
    await page.waitForFunction(() => document.querySelectorAll('[data-testid=cloud-row]').length === 5);

    // "Show" sorts by size and selects the suggested wipes.
    await page.click('[data-testid=quota-show]');
    assert.deepEqual((await rowIds(page)).slice(0, 2), ['rec-wipe1', 'rec-wipe2']);
    assert.equal((await page.textContent('[data-testid=sel-bar] span')).trim(), '2 selected · 1.6 GB');

    // Visibility: the dialog shows the share link and saves the public switch on the service.
    await page.click('[data-testid=cloud-row][data-id=rec-kill] [data-testid=row-menu]');
    await page.click('[data-testid=menu-visibility]');
    await page.waitForSelector('[data-testid=visibility-modal]');
    assert.equal(await page.inputValue('[data-testid=share-link]'), 'https://korvalen.example/r/rec-kill');
    assert.match(await page.textContent('[data-testid=vis-hint]'), /Only logged-in members/);
    await page.click('[data-testid=vis-public]');
    assert.equal(await page.textContent('[data-testid=vis-hint]'), 'Anyone with the link can see this recording.');
    await shot(page, 'uploads-visibility-en');
    await page.click('[data-testid=vis-save]');
    await page.waitForSelector('[data-testid=cloud-row][data-id=rec-kill] [data-testid=row-public]');
    const changed = await (await onDouble('/recordings/rec-kill')).json();
    assert.equal(changed.data.is_public, true);
    assert.equal(changed.data.guild_id, null);

    // Deleting one recording asks first; cancelling keeps it, confirming removes it on the service.
    await page.click('[data-testid=cloud-row][data-id=rec-kill] [data-testid=row-menu]');
    await page.click('[data-testid=menu-delete]');
    await page.waitForSelector('[data-testid=confirm-modal] >> text=Delete recording?');
    await shot(page, 'uploads-confirm-delete-en');
    await page.click('[data-testid=confirm-modal] button:has-text("Cancel")');
    await page.waitForSelector('[data-testid=confirm-modal]', { state: 'detached' });
    assert.equal((await onDouble('/recordings/rec-kill')).status, 200);
    await page.click('[data-testid=cloud-row][data-id=rec-kill] [data-testid=row-menu]');
    await page.click('[data-testid=menu-delete]');
    await page.click('[data-testid=confirm-modal] [data-testid=confirm]');
    await page.waitForSelector('[data-testid=cloud-row][data-id=rec-kill]', { state: 'detached' });
    await untilDouble('/recordings/rec-kill', (r) => r.status === 404, 'rec-kill deleted');

    // A deletion clears the selection; the selected wipes then go together after one confirmation.
    assert.equal(await page.locator('[data-testid=sel-bar]').count(), 0);
    await page.click('[data-testid=quota-show]');
    await page.click('[data-testid=bulk-delete]');
    await page.waitForSelector('[data-testid=confirm-modal] >> text=Delete 2 recordings?');
    assert.match(await page.textContent('[data-testid=confirm-modal]'), /Frees up 1\.6 GB\. This action cannot be undone\./);
    await shot(page, 'uploads-bulk-delete-en');
    await page.click('[data-testid=confirm-modal] [data-testid=confirm]');
    await page.waitForFunction(() => document.querySelectorAll('[data-testid=cloud-row]').length === 2);
    assert.deepEqual((await rowIds(page)).sort(), ['rec-key', 'rec-proc']);
    await untilDouble('/recordings', async (r) => (await r.json()).data.map((x) => x.id).sort().join() === 'rec-guild,rec-guild2,rec-key,rec-proc', 'the wipes deleted');

    // A guild scope: the uploader column, the name filter, and a guild without a limit.
    await page.click('[data-testid=scope-3]');
    await page.waitForSelector('[data-testid=cloud-row][data-id=rec-guild]');
    assert.deepEqual(await rowIds(page), ['rec-guild2', 'rec-guild']);
    assert.equal((await page.textContent('[data-testid=cloud-row][data-id=rec-guild] td:nth-child(6)')).trim(), '1mo ago');
    await page.click('[data-testid=name-filter]');
    await page.fill('[data-testid=name-search]', 'thr');
    assert.deepEqual(await page.$$eval('[data-testid=name-uploader]', (b) => b.map((x) => x.textContent)), ['Thrall']);
    await shot(page, 'uploads-name-filter-en');
    await page.click('[data-testid=name-uploader]');
    assert.deepEqual(await rowIds(page), ['rec-guild']);
    await page.click('[data-testid=name-clear]');
    assert.equal((await rowIds(page)).length, 2);
    assert.doesNotMatch(await page.textContent('[data-testid=scope-5]'), /\//);
    assert.equal(await page.locator('[data-testid=scope-5] .scope-bar').count(), 0);
    await shot(page, 'uploads-guild-en');

    // Joining a guild: a wrong code keeps the dialog with its error, the right one (typed in
    // lower case with a space before it) is sent trimmed and upper-cased and greets the guild.
    await page.click('[data-testid=join-guild]');
    await page.waitForSelector('[data-testid=join-guild-modal]');
    await page.keyboard.type('nope');
    await page.keyboard.press('Enter');
    await page.waitForSelector('[data-testid=join-error] >> text=Invalid code or server error.');
    await page.fill('[data-testid=join-code]', '');
    await page.keyboard.type(' join-42xyz');
    assert.equal(await page.inputValue('[data-testid=join-code]'), ' join-42');
    await shot(page, 'uploads-join-guild-en');
    await page.click('[data-testid=join-confirm]');
    await page.waitForSelector('[data-testid=toast] >> text=Welcome to Night Watch!');
    await page.waitForSelector('[data-testid=join-guild-modal]', { state: 'detached' });
    const res = await fetch(cloud.apiBase.replace(/\/api$/, '') + '/api/recordings', { headers: { Authorization: 'Bearer test-token' } });
    assert.equal(res.status, 200);

    // The guild filter of the run list hides a guild's cloud recordings.
    await page.click('[data-testid=cat-all]');
    await page.click('[data-testid=source-cloud]');
    await page.waitForSelector('[data-testid=run]');
    const before = await page.locator('[data-testid=run], [data-testid=session]').count();
    await page.click('[data-testid=guild-filter]');
    await page.waitForSelector('[data-testid=guild-filter-list]');
    await shot(page, 'library-guild-filter-en');
    await page.click('[data-testid=guild-toggle-3] input');
    await page.waitForSelector('[data-testid=guild-filter-count] >> text=1/2');
    await page.waitForFunction((n) => document.querySelectorAll('[data-testid=run], [data-testid=session]').length < n, before);
    const hidden = await page.evaluate(() => JSON.parse(localStorage.getItem(Object.keys(localStorage).find((k) => /hidden/i.test(k)) ?? 'null')));
    assert.deepEqual(hidden, [3]);
    await page.click('[data-testid=guilds-all]');
    await page.waitForFunction((n) => document.querySelectorAll('[data-testid=run], [data-testid=session]').length === n, before);

    // In the library the key stored as "mythic_plus" is a Mythic+ run: a +12, in time.
    await page.click('[data-testid=cat-mplus]');
    const key = page.locator('[data-testid=run][data-id=rec-key]');
    await key.waitFor();
    assert.equal((await key.locator('.badge-level').innerText()).trim(), '+12');
    assert.match(await key.locator('.run-res').innerText(), /^In time/);
    await shot(page, 'library-cloud-key-en');
    assert.deepEqual(errors, []);
  } finally {
    await browser.close();
  }
});
