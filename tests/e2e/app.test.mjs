// End-to-end: the page in Chromium against the real program. The views switch, the language
// follows the browser and then the setting (saved by the real settings command), toasts show
// and go, and every text from the log, the service or other players is shown as text. The
// library is the program's own: rows in its library.db (written before it starts) with real
// short MP4s, listed by the real command.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { randomUUID } from 'node:crypto';
import { mkdirSync, statSync } from 'node:fs';
import { join } from 'node:path';
import { browserFor, emitNative, scriptNative, shot, startCloudDouble } from './harness.mjs';
import { insertRecording, makeVideo, startWithLibrary } from './library_db.mjs';

const XSS = '<img src=x onerror="window.__pwned=1">';
const ID = { a: randomUUID(), b: randomUUID(), x: randomUUID() };
let cloudDouble;
let app;

before(async () => {
  cloudDouble = await startCloudDouble();
  const now = Date.now();
  app = await startWithLibrary(async ({ db, recordingsDir }) => {
    // Newest first: a Mythic kill of Cragpine, an older Heroic wipe on Lu'ashal, and the oldest
    // a row of an unknown encounter whose title came from a hostile log.
    const rows = [
      { id: ID.a, title: 'Cragpine', encounter_id: 3436, difficulty: 16, pull_number: 1, started_at: now - 3_600_000, success: true, stem: 'Cragpine_a' },
      { id: ID.b, title: 'Lu\'ashal', encounter_id: 3454, difficulty: 15, pull_number: 2, started_at: now - 7_200_000, success: false, stem: 'Luashal_b' },
      { id: ID.x, title: XSS, encounter_id: null, difficulty: 16, pull_number: 1, started_at: now - 10_800_000, success: false, stem: 'hostile_x' },
    ];
    for (const r of rows) {
      const folder = join(recordingsDir, 'Raids', r.stem);
      mkdirSync(folder, { recursive: true });
      const file = join(folder, r.stem + '.mp4');
      makeVideo(file, 10);
      insertRecording(db, {
        ...r, ended_at: r.started_at + 10_000, file_path: file, file_size: statSync(file).size,
      });
    }
  }, { env: { KORVALEN_API_BASE: cloudDouble.apiBase, KORVALEN_WEB_BASE: cloudDouble.webBase } });
});

after(async () => {
  const result = await app?.stop();
  await cloudDouble?.stop();
  assert.equal(result?.code, 0);
});

test('views, language from the browser then from the setting', async () => {
  // A browser set to German for Austria starts in German.
  const browser = await browserFor(app, { locale: 'de-AT' });
  try {
    const page = await browser.context.newPage();
    let lists = 0;
    page.on('request', (r) => r.url().endsWith('/ipc/list_recordings') && (lists += 1));
    await scriptNative(page, {
      cloud_get_me: () => { throw 'backend: not_logged_in'; },
    });
    await page.goto(app.origin + '/');
    await page.waitForSelector('[data-testid=tries] h2:has-text("Alle Aufnahmen")');
    assert.equal(await page.getAttribute('html', 'lang'), 'de');
    await page.waitForSelector('[data-testid=cloud-card][data-auth=idle]');
    await page.waitForSelector('[data-testid=run] >> text=Cragpine');
    await page.waitForSelector("[data-testid=run] >> text=Lu'ashal");
    await shot(page, 'library-de');
    await page.click('[data-testid=run] >> text=Cragpine');
    await page.waitForSelector('[data-testid=run-detail] h2:has-text("Cragpine")');

    await page.click('[data-testid=nav-uploads]');
    await page.waitForSelector('[data-testid=uploads] >> text=Nicht eingeloggt');
    await shot(page, 'uploads-signed-out-de');
    await page.click('[data-testid=nav-help]');
    await page.waitForSelector('[data-testid=help] h1:has-text("Hilfe")');
    await shot(page, 'help-de');
    await page.click('[data-testid=nav-settings]');
    await page.waitForSelector(`[data-testid=version]:has-text("v${process.env.KORVALEN_VERSION}")`);
    await shot(page, 'settings-de');

    // The language setting goes to the real program and switches the page at once…
    await page.selectOption('[data-testid=language]', 'en');
    await page.waitForSelector('h1:has-text("Settings")');
    assert.equal(await page.getAttribute('html', 'lang'), 'en');
    await page.click('[data-testid=save]');
    await page.waitForSelector('[data-testid=saved]');
    await page.click('[data-testid=settings-back]');
    await page.waitForSelector('[data-testid=tries] h2:has-text("All recordings")');
    // …and a new page starts German (browser) and turns English once the settings answer.
    await page.reload();
    await page.waitForSelector('[data-testid=tries] h2:has-text("All recordings")');
    await page.waitForSelector(`[data-testid=run-detail][data-run="${ID.a}"]`);
    await shot(page, 'library-en');
    assert.ok(lists >= 2);

    // An empty setting keeps the browser's language.
    await page.click('[data-testid=nav-settings]');
    await page.selectOption('[data-testid=language]', '');
    await page.click('[data-testid=save]');
    await page.waitForSelector('[data-testid=saved]');
    await page.reload();
    await page.waitForSelector('[data-testid=tries] h2:has-text("Alle Aufnahmen")');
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
    });
    await page.goto(app.origin + '/');
    // The newest recording is selected at once; the page speaks English.
    await page.waitForSelector(`[data-testid=run-detail][data-run="${ID.a}"] >> text=Pull #1`);
    assert.equal(await page.getAttribute('html', 'lang'), 'en');
    const rail = await page.$eval('[data-testid=rail]', (el) => el.getBoundingClientRect().width);
    assert.equal(Math.round(rail), 64);
    assert.equal(await page.isVisible('[data-testid=tries]'), false);
    // The side panel starts closed here; opened, it lies over the view until its backdrop is clicked.
    assert.equal(await page.$('[data-testid=side-panel]'), null);
    await page.click('[data-testid=toggle-panel]');
    const panel = await page.$eval('[data-testid=side-panel]', (el) => {
      const r = el.getBoundingClientRect();
      return { position: getComputedStyle(el).position, right: Math.round(r.right) };
    });
    assert.deepEqual(panel, { position: 'fixed', right: 1100 });
    await shot(page, 'library-narrow-panel-en');
    await page.mouse.click(200, 400);
    await page.waitForSelector('[data-testid=side-panel]', { state: 'detached' });
    // The list opens over the detail from its button.
    await page.click('[data-testid=show-list]');
    await page.waitForSelector('[data-testid=tries].overlay');
    await shot(page, 'library-narrow-en');
  } finally {
    await browser.close();
  }
});

test('a failed recording and a start-up notice are told as error toasts, as text', async () => {
  const browser = await browserFor(app, { locale: 'en-GB' });
  try {
    const page = await browser.context.newPage();
    await page.goto(app.origin + '/');
    // The event stream is open once the rail says so; events sent before would not reach the page.
    await page.waitForSelector('[data-testid=status].online');
    await emitNative(app, browser.cookie, 'recording-failed', { error: 'write: No space left on device', id: ID.a, title: XSS });
    await emitNative(app, browser.cookie, 'startup-notice', { kind: 'recordings-dir-refused', message: 'Aufnahmeordner nicht freigegeben: /home' });
    const failed = page.locator('[data-testid=toast][data-kind=error]', { hasText: 'failed: write: No space left on device' });
    await failed.waitFor();
    assert.equal(await failed.innerText(), `Recording "${XSS}" failed: write: No space left on device`);
    await page.locator('[data-testid=toast][data-kind=error]', { hasText: 'Aufnahmeordner nicht freigegeben: /home' }).waitFor();
    // Shown once their entry has settled.
    await page.waitForFunction(() => [...document.querySelectorAll('[data-testid=toast]')].every((t) => !t.className.includes('toast-enter')));
    await shot(page, 'native-notices-en');
    assert.equal(await page.evaluate(() => window.__pwned), undefined);
    assert.equal(await page.locator('img[src="x"]').count(), 0);
  } finally {
    await browser.close();
  }
});

// The library's start-up notices, worded in the page: the wait for another program's lock is
// information (nothing was lost), a read-only library an error; both readable on a small screen.
test('the library notices of the start are worded in the page, the wait as information', async () => {
  const browser = await browserFor(app, { locale: 'en-GB', viewport: { width: 1280, height: 720 } });
  try {
    const page = await browser.context.newPage();
    await page.goto(app.origin + '/');
    await page.waitForSelector('[data-testid=status].online');
    await emitNative(app, browser.cookie, 'startup-notice', { kind: 'library-busy', message: 'waited', detail: '23' });
    await emitNative(app, browser.cookie, 'startup-notice', {
      kind: 'library-read-only',
      message: 'read-only',
      detail: '/home/anna/.local/share/Korvalen/library.db',
    });
    await page.locator('[data-testid=toast][data-kind=info]', { hasText: 'Korvalen waited 23 s until it was free' }).waitFor();
    await page
      .locator('[data-testid=toast][data-kind=error]', {
        hasText: 'The library /home/anna/.local/share/Korvalen/library.db cannot be written, so it was opened read-only.',
      })
      .waitFor();
    await page.waitForFunction(() => [...document.querySelectorAll('[data-testid=toast]')].every((t) => !t.className.includes('toast-enter')));
    await shot(page, 'library-notices-1280');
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
      cloud_upload: () => { throw `backend: ${XSS}`; },
      cloud_clear_stale_ids: () => null,
      cloud_relink_recordings: () => 0,
      cloud_ping: () => 5,
    });
    await page.goto(app.origin + '/');
    // The hostile title from the library stands in the list as text.
    await page.locator(`[data-testid=run][data-id="${ID.x}"]`, { hasText: XSS }).click();
    await page.waitForSelector(`[data-testid=run-detail][data-run="${ID.x}"]`);
    await page.click('[data-testid=upload-run]');
    await page.click('[data-testid=target-private]');
    await page.click('[data-testid=target-confirm]');
    // The failed upload's text stands beside the run's actions, and in the queue.
    await page.waitForSelector('[data-testid=upload-error]');
    await page.click('[data-testid=nav-uploads]');
    await page.waitForSelector('[data-testid=queue-item][data-status=error]');
    // The guild's recording (a hostile title and uploader) stands in the guild's space.
    await page.click('[data-testid=scope-3]');
    await page.waitForSelector('[data-testid=cloud-row]');
    await shot(page, 'uploads-hostile-texts');
    await page.click('[data-testid=nav-settings]');
    await page.click('[data-testid=nav-cloud]');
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
