// End-to-end: the page in Chromium against the real program. The views switch, the language
// follows the browser and then the setting (saved by the real settings command), toasts show
// and go, and every text from the log, the service or other players is shown as text.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startApp, browserFor, scriptNative, shot, startCloudDouble } from './harness.mjs';

const XSS = '<img src=x onerror="window.__pwned=1">';
let cloudDouble;
let app;

before(async () => {
  cloudDouble = await startCloudDouble();
  app = await startApp({ env: { KORVALEN_API_BASE: cloudDouble.apiBase, KORVALEN_WEB_BASE: cloudDouble.webBase } });
});

after(async () => {
  const result = await app?.stop();
  await cloudDouble?.stop();
  assert.equal(result?.code, 0);
});

const row = (id, over = {}) => ({
  id, content_type: 'raid', title: 'Boss', encounter_id: 3436, difficulty: 16, pull_number: 1,
  started_at: Date.now() - 3600_000, ended_at: Date.now() - 3300_000, duration_secs: 300, success: true,
  file_path: `/tmp/${id}.mp4`, deaths: [], keystone: null, pvp: null, roster: [], boss_hp: [], lowest_hp_pct: null,
  aborted: false, interrupts: [], permanent: false, recorder: null, recorder_guid: null, bosses: [], wcl_url: null,
  spans: [], file_size: 734_003_200, cloud_record_id: null, advanced_logging: null, recorder_tech: null,
  source_recording_id: null, spans_schema_version: null, spans_phases_hash: null, lead_in_ms: null, ...over,
});

test('views, language from the browser then from the setting', async () => {
  // A browser set to German for Austria starts in German.
  const browser = await browserFor(app, { locale: 'de-AT' });
  try {
    const page = await browser.context.newPage();
    const native = await scriptNative(page, {
      cloud_get_me: () => { throw 'backend: not_logged_in'; },
      list_recordings: () => [row('a', { title: 'Cragpine' }), row('b', { title: 'Lu\'ashal', success: false, difficulty: 15, pull_number: 2 })],
    });
    await page.goto(app.origin + '/');
    await page.waitForSelector('text=Keine Aufnahme ausgewählt');
    assert.equal(await page.getAttribute('html', 'lang'), 'de');
    await page.waitForSelector('[data-testid=cloud-card][data-auth=idle]');
    await page.waitForSelector('[data-testid=run] >> text=Cragpine');
    await shot(page, 'library-de');
    await page.click('[data-testid=run] >> text=Cragpine');
    await page.waitForSelector('[data-testid=run-detail] h2:has-text("Cragpine")');

    await page.click('[data-testid=nav-uploads]');
    await page.waitForSelector('[data-testid=uploads] >> text=Nicht angemeldet');
    await shot(page, 'uploads-signed-out-de');
    await page.click('[data-testid=nav-help]');
    await page.waitForSelector('[data-testid=help] h1:has-text("Hilfe")');
    await shot(page, 'help-de');
    await page.click('[data-testid=nav-settings]');
    await page.waitForSelector('[data-testid=version]:has-text("v0.1.0")');
    await shot(page, 'settings-de');

    // The language setting goes to the real program and switches the page at once…
    await page.selectOption('[data-testid=language]', 'en');
    await page.waitForSelector('h1:has-text("Settings")');
    assert.equal(await page.getAttribute('html', 'lang'), 'en');
    await page.click('[data-testid=settings-back]');
    await page.waitForSelector('[data-testid=tries] h2:has-text("All recordings")');
    // …and a new page starts German (browser) and turns English once the settings answer.
    await page.reload();
    await page.waitForSelector('text=No recording selected');
    await shot(page, 'library-en');
    assert.ok(native.of('list_recordings').length >= 2);

    // An empty setting keeps the browser's language.
    await page.click('[data-testid=nav-settings]');
    await page.selectOption('[data-testid=language]', '');
    await page.waitForSelector('h1:has-text("Einstellungen")');
    await page.reload();
    await page.waitForSelector('text=Keine Aufnahme ausgewählt');
  } finally {
    await browser.close();
  }
});

test('a French browser starts in English; the narrow layout overlays the run list', async () => {
  const browser = await browserFor(app, { locale: 'fr-FR', viewport: { width: 1100, height: 760 } });
  try {
    const page = await browser.context.newPage();
    await scriptNative(page, {
      cloud_get_me: () => { throw 'backend: not_logged_in'; },
      list_recordings: () => [row('a', { title: 'Cragpine' })],
    });
    await page.goto(app.origin + '/');
    await page.waitForSelector('text=No recording selected');
    assert.equal(await page.getAttribute('html', 'lang'), 'en');
    const rail = await page.$eval('[data-testid=rail]', (el) => el.getBoundingClientRect().width);
    assert.equal(Math.round(rail), 64);
    assert.equal(await page.isVisible('[data-testid=tries]'), false);
    await shot(page, 'library-narrow-en');
  } finally {
    await browser.close();
  }
});

test('texts from the log and the service are shown as text, never as markup', async () => {
  const browser = await browserFor(app, { locale: 'en-GB' });
  try {
    const page = await browser.context.newPage();
    const user = { id: 7, name: XSS, email: 'j@example.com', role: 'user', release_channel: null, plan: null,
      storage_used_bytes: 1e9, storage_reserved_bytes: 0, storage_limit_bytes: 5e9,
      guilds: [{ id: 3, name: XSS, role: 'member', is_owner: false, can_delete_recordings: false, upload_permissions: null,
        plan: null, storage_used_bytes: 0, storage_reserved_bytes: 0, storage_limit_bytes: 0 }] };
    await scriptNative(page, {
      cloud_get_me: () => user,
      cloud_list_recordings: () => [{ id: 'c1', user_id: 8, guild_id: 3, title: XSS, status: 'ready', uploader_name: XSS,
        size_bytes: 1234, content_type: 'raid', client_recording_id: null }],
      list_recordings: () => [row('a', { title: XSS })],
      cloud_upload: () => { throw `backend: ${XSS}`; },
      cloud_clear_stale_ids: () => null,
      cloud_relink_recordings: () => 0,
      cloud_ping: () => 5,
    });
    await page.goto(app.origin + '/');
    await page.waitForSelector('[data-testid=run]');
    await page.click('[data-testid=run]');
    await page.click('[data-testid=upload-run]');
    await page.waitForSelector('[data-testid=queue-item][data-status=error]');
    await page.waitForSelector('[data-testid=cloud-row]');
    await shot(page, 'uploads-hostile-texts');
    await page.click('[data-testid=nav-settings]');
    await page.waitForSelector('[data-testid=guilds]');
    const found = await page.evaluate(() => ({
      pwned: window.__pwned,
      imgs: document.querySelectorAll('img[src="x"]').length,
      texts: document.body.innerText.split('<img src=x onerror="window.__pwned=1">').length - 1,
    }));
    assert.equal(found.pwned, undefined);
    assert.equal(found.imgs, 0);
    assert.ok(found.texts >= 2, `hostile text shown literally (${found.texts} times)`);
  } finally {
    await browser.close();
  }
});
