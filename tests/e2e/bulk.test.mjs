// End-to-end: the run list's bulk actions in Chromium against the real program, signed in to the
// cloud test double. Deleting ticked runs asks first with the local, own-cloud and other players'
// counts, deletes nothing when cancelled and exactly the confirmed part otherwise (files on disk,
// rows in the program's library, recordings on the double); a lone foreign run only loses its
// tick; uploading ticked runs asks for the library.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { randomUUID } from 'node:crypto';
import { existsSync, mkdirSync, statSync } from 'node:fs';
import { join } from 'node:path';
import {
  browserFor, callNative, cloudRecording, scriptNative, shot, signInToDouble, startFilledDouble,
} from './harness.mjs';
import { insertRecording, makeVideo, sql, startWithLibrary } from './library_db.mjs';

const ID = { l1: randomUUID(), l2: randomUUID(), u1: randomUUID(), u2: randomUUID() };
const NOW = Date.now();
const iso = (ms) => new Date(ms).toISOString();
const files = {};

const recording = (id, over = {}) => cloudRecording(id, {
  advanced_combatlog_enabled: true, duration_s: 200, started_at: iso(NOW - 7_200_000), uploaded_at: iso(NOW - 7_000_000), ...over,
});

let double;
let app;
let cookie;
before(async () => {
  double = await startFilledDouble();
  // l2's upload, a cloud-only run of the user and one of another player.
  await double.send({ recording: recording('c-l2', { title: 'Plexus Sentinel', encounter_id: 3129, client_recording_id: ID.l2, started_at: iso(NOW - 3_000_000) }) });
  await double.send({ recording: recording('c-mine', { title: 'Loom’ithar', encounter_id: 3131, started_at: iso(NOW - 6_000_000) }) });
  await double.send({ recording: recording('c-other', { user_id: 8, uploader_name: 'Thrall', title: 'Araz', encounter_id: 3132, started_at: iso(NOW - 9_000_000) }) });
  app = await startWithLibrary(async ({ db, recordingsDir }) => {
    const add = (id, title, enc, ago, over = {}) => {
      const folder = join(recordingsDir, 'Raids', title.replace(/\W/g, ''));
      mkdirSync(folder, { recursive: true });
      const file = join(folder, `${title.replace(/\W/g, '')}.mp4`);
      makeVideo(file, 10);
      files[id] = file;
      insertRecording(db, {
        id, title, encounter_id: enc, difficulty: 15, started_at: NOW - ago, ended_at: NOW - ago + 200_000, success: true,
        file_path: file, file_size: statSync(file).size, ...over,
      });
    };
    add(ID.l1, 'Fractillus', 3133, 1_000_000);
    add(ID.l2, 'Plexus Sentinel', 3129, 3_000_000);
    add(ID.u1, 'Dimensius', 3135, 12_000_000);
    add(ID.u2, 'Salhadaar', 3134, 13_000_000);
    sql(db, `UPDATE recordings SET cloud_record_id = 'c-l2' WHERE id = '${ID.l2}'`);
  }, { env: { KORVALEN_API_BASE: double.apiBase, KORVALEN_WEB_BASE: double.webBase } });
  cookie = await signInToDouble(app);
});

after(async () => {
  const result = await app?.stop();
  await double?.stop();
  assert.equal(result?.code, 0);
});

// What the double holds now.
async function cloudIds() {
  const res = await fetch(double.apiBase + '/recordings', { headers: { Authorization: 'Bearer test-token' } });
  return (await res.json()).data.map((r) => r.id).sort();
}
const localIds = async () => (await callNative(app, cookie, 'list_recordings')).map((r) => r.id);
const tick = (page, id) => page.click(`[data-testid=run][data-id="${id}"]`, { modifiers: ['Control'] });

async function openPage(browser) {
  const page = await browser.context.newPage();
  const native = await scriptNative(page);
  await page.goto(app.origin + '/');
  await page.waitForSelector('[data-testid=cloud-card][data-auth=ok]');
  await page.waitForSelector('[data-testid=run][data-id=c-other]');
  return { page, native };
}

test('bulk delete asks with the counts, deletes nothing when cancelled and exactly the confirmed part', async () => {
  const browser = await browserFor(app, { locale: 'en-GB' });
  try {
    const { page } = await openPage(browser);
    for (const id of [ID.l1, ID.l2, 'c-mine', 'c-other']) await tick(page, id);
    await page.waitForSelector('[data-testid=sel-count] >> text=4 selected');
    await page.click('[data-testid=sel-delete]');
    const dialog = page.locator('[data-testid=bulk-delete-modal]');
    await dialog.waitFor();
    assert.match(await dialog.textContent(), /You're deleting 2 local and 2 cloud recordings\./);
    assert.match(await dialog.locator('[data-testid=bd-foreign]').textContent(), /1 cloud recording isn't yours/);
    await page.mouse.move(5, 5);
    await shot(page, 'bulk-delete-dialog-en');

    // Cancelled: everything stays, ticks included.
    await dialog.getByText('Cancel').click();
    await dialog.waitFor({ state: 'detached' });
    assert.deepEqual(await cloudIds(), ['c-l2', 'c-mine', 'c-other']);
    assert.ok(existsSync(files[ID.l1]) && existsSync(files[ID.l2]));
    await page.waitForSelector('[data-testid=sel-count] >> text=4 selected');

    // Cloud only: the user's two cloud copies go, the other player's and the local files stay.
    await page.keyboard.press('Delete');
    await dialog.waitFor();
    await page.click('[data-testid=bd-cloud]');
    await dialog.waitFor({ state: 'detached' });
    await page.waitForSelector('[data-testid=sel-bar]', { state: 'detached' });
    assert.deepEqual(await cloudIds(), ['c-other']);
    assert.ok(existsSync(files[ID.l1]) && existsSync(files[ID.l2]));
    assert.ok((await localIds()).includes(ID.l2));
    await page.waitForSelector('[data-testid=run][data-id=c-mine]', { state: 'detached' });

    // Now only local copies: one Delete button, and the files go.
    await tick(page, ID.l1);
    await tick(page, ID.l2);
    await page.click('[data-testid=sel-delete]');
    assert.match(await dialog.textContent(), /You're deleting 2 local recordings\./);
    await page.click('[data-testid=bd-delete]');
    await page.waitForSelector(`[data-testid=run][data-id="${ID.l1}"]`, { state: 'detached' });
    assert.ok(!existsSync(files[ID.l1]) && !existsSync(files[ID.l2]));
    const left = await localIds();
    assert.ok(!left.includes(ID.l1) && !left.includes(ID.l2), left.join());
    assert.deepEqual(await cloudIds(), ['c-other']);
  } finally {
    await browser.close();
  }
});

test('another player’s run alone: Delete clears the tick without asking', async () => {
  const browser = await browserFor(app, { locale: 'en-GB' });
  try {
    const { page } = await openPage(browser);
    await tick(page, 'c-other');
    await page.waitForSelector('[data-testid=sel-bar]');
    await page.click('[data-testid=sel-delete]');
    await page.waitForSelector('[data-testid=sel-bar]', { state: 'detached' });
    assert.equal(await page.$('[data-testid=bulk-delete-modal]'), null);
    assert.deepEqual(await cloudIds(), ['c-other']);
  } finally {
    await browser.close();
  }
});

test('bulk upload asks for the library and says how many started', async () => {
  const browser = await browserFor(app, { locale: 'de-DE' });
  try {
    const { page, native } = await openPage(browser);
    await tick(page, ID.u1);
    await tick(page, ID.u2);
    await tick(page, 'c-other');
    // Only the two local runs without a cloud copy are uploaded.
    await page.waitForSelector('[data-testid=sel-upload] >> text=Hochladen (2)');
    await page.click('[data-testid=sel-upload]');
    await page.waitForSelector('[data-testid=upload-target]');
    assert.deepEqual(native.of('cloud_upload'), []);
    await page.click('[data-testid=target-3]');
    await shot(page, 'bulk-upload-target-de');
    await page.click('[data-testid=target-confirm]');
    await page.waitForSelector('[data-testid=toast] >> text=2 Uploads gestartet');
    await page.waitForSelector('[data-testid=sel-bar]', { state: 'detached' });
    // Both wait in the queue (one uploads at a time), and the first went out to guild 3.
    await page.click('[data-testid=nav-uploads]');
    await page.waitForFunction(() => document.querySelectorAll('[data-testid=queue-item]').length === 2);
    const started = native.of('cloud_upload');
    assert.ok(started.length >= 1);
    for (const s of started) assert.ok(s.guildId === 3 && [ID.u1, ID.u2].includes(s.id), JSON.stringify(s));
  } finally {
    await browser.close();
  }
});
