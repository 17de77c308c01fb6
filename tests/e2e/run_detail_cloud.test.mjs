// End-to-end: the run detail's cloud side in Chromium against the real program, signed in to the
// cloud test double. A cloud-only run of another player shows its loading state, then the roster,
// deaths and boss health of its detail as the double serves it; a local run uploads for real and
// the detail follows the upload's percent. Screenshots: a local run, a cloud-only run (loading
// and loaded) and a run while it uploads.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { randomUUID } from 'node:crypto';
import { mkdirSync, statSync } from 'node:fs';
import { join } from 'node:path';
import {
  browserFor, callNative, cloudRecording, makeVideo as makeNoisyVideo, scriptNative, shot, signInToDouble, startFilledDouble,
} from './harness.mjs';
import { insertRecording, makeVideo, startWithLibrary } from './library_db.mjs';

const ID = { local: randomUUID(), upload: randomUUID() };
const NOW = Date.now();
const iso = (ms) => new Date(ms).toISOString();

const recording = (id, over = {}) => cloudRecording(id, {
  user_id: 8, guild_id: 3, title: 'Fractillus', advanced_combatlog_enabled: true, uploader_name: 'Thrall', size_bytes: 734_003_200, result: 'wipe', started_at: iso(NOW - 7_200_000), uploaded_at: iso(NOW - 7_000_000), lowest_hp_pct: 22, ...over,
});
const member = (name, cls, role, over = {}) => ({
  guid: `Player-1-${name}`, name, realm: 'Blackhand', class: cls, spec: '', role, faction: 0, spec_id: 0, item_level: 0,
  damage: 0, healing: 0, absorb: 0, overheal: 0, overkill: 0, talents: [], ...over,
});
// What the service keeps of the uploader's analysis.
const META = {
  roster: [member('Jaina', 'MAGE', 'dps'), member('Thrall', 'SHAMAN', 'healer'), member('Anduin', 'PRIEST', 'healer')],
  deaths: [{
    name: 'Anduin', time: 142, cause_id: 1224, cause: 'Shattering Crystal', defensives: [],
    recap: [{ spell_id: 1224, spell: 'Shattering Crystal', source_id: 0, source: 'Fractillus', amount: 412_000, kind: 'damage',
      overkill: true, periodic: false, hp_pct: 0, hp: 0, max_hp: 410_000, secs_before: 0 }],
  }],
  boss_hp: [{ t: 0, hp: 100 }, { t: 100, hp: 71 }, { t: 200, hp: 44 }, { t: 300, hp: 22 }],
  recorder_tech: { fps: 60, width: 2560, height: 1440, encoder: 'NVENC H.264', path: 'gpu', vfr: false, quality: 'high',
    app_version: '0.4.0', first_frame_epoch_ms: null },
};

let double;
let app;
let cookie;
before(async () => {
  double = await startFilledDouble();
  await double.send({ recording: recording('rec-cloud'), meta: META });
  const env = { KORVALEN_API_BASE: double.apiBase, KORVALEN_WEB_BASE: double.webBase };
  app = await startWithLibrary(async ({ db, recordingsDir }) => {
    const folder = join(recordingsDir, 'Raids', 'Local');
    mkdirSync(folder, { recursive: true });
    const local = join(folder, 'local.mp4');
    makeVideo(local, 20);
    insertRecording(db, {
      id: ID.local, title: 'Loom’ithar', encounter_id: 3131, difficulty: 16, started_at: NOW - 3_600_000, ended_at: NOW - 3_300_000,
      success: true, file_path: local, file_size: statSync(local).size, recorder: 'Jaina', advanced_logging: true,
      roster: [member('Jaina', 'MAGE', 'dps')],
      boss_hp: [{ t: 0, hp: 100 }, { t: 10, hp: 0 }],
    });
    // Noise does not compress: a few seconds take long enough to watch the upload.
    const big = join(folder, 'upload.mp4');
    makeNoisyVideo(big, 3);
    insertRecording(db, {
      id: ID.upload, title: 'Soulbinder Naazindhri', encounter_id: 3130, difficulty: 15, started_at: NOW - 1_800_000,
      ended_at: NOW - 1_600_000, success: false, lowest_hp_pct: 12.5, file_path: big, file_size: statSync(big).size,
    });
  }, { env });
  cookie = await signInToDouble(app);
});

after(async () => {
  const result = await app?.stop();
  await double?.stop();
  assert.equal(result?.code, 0);
});

// The pointer leaves the run list, so no hover card covers the view in a screenshot.
async function pointerAway(page) {
  await page.mouse.move(1000, 880);
  await page.waitForSelector('[data-testid=hover-card]', { state: 'detached' });
}

async function speedLimit(kib) {
  const s = await callNative(app, cookie, 'get_settings');
  s.upload_speed_limit_kbps = kib;
  await callNative(app, cookie, 'save_settings', { settings: s });
}

test('a cloud-only run loads its detail: roster, deaths and boss health from the service', async () => {
  const browser = await browserFor(app, { locale: 'en-GB' });
  try {
    const page = await browser.context.newPage();
    // The detail's answer waits until the test has seen the loading state; then the program's
    // own answer (from the double) goes to the page.
    let release;
    const gate = new Promise((r) => (release = r));
    await scriptNative(page, {
      cloud_recording_detail: async (args) => {
        await gate;
        return callNative(app, cookie, 'cloud_recording_detail', args);
      },
    });
    await page.goto(app.origin + '/');
    await page.waitForSelector('[data-testid=cloud-card][data-auth=ok]');
    await page.click('[data-testid=run][data-id=rec-cloud]');
    await page.waitForSelector('[data-testid=run-detail][data-run=rec-cloud] [data-detail-loading="1"]');
    assert.match(await page.textContent('[data-testid=tab-deaths]'), /…/);
    await pointerAway(page);
    await shot(page, 'run-detail-cloud-loading-en');
    release();
    await page.waitForSelector('[data-testid=run-detail] [data-detail-loading="0"]');
    await page.click('[data-testid=tab-roster]');
    const names = await page.$$eval('[data-testid=member]', (els) => els.map((e) => e.textContent));
    for (const n of ['Jaina', 'Thrall', 'Anduin']) assert.ok(names.some((t) => t.includes(n)), names.join('|'));
    await page.click('[data-testid=tab-deaths]');
    assert.match(await page.textContent('[data-testid=death]'), /Anduin/);
    // The boss health curve on the timeline, from the detail's samples.
    await page.waitForSelector('[data-testid=boss-hp]');
    const meta = await page.textContent('[data-testid=run-meta]');
    assert.match(meta, /by Thrall/);
    assert.match(meta, /700 MB/);
    assert.match(await page.textContent('[data-testid=tech-chip]'), /2560×1440 · 60 fps CFR · NVENC H\.264/);
    assert.equal(await page.textContent('[data-testid=guild-chip]'), 'G');
    await shot(page, 'run-detail-cloud-only-en');
  } finally {
    await browser.close();
  }
});

test('a local run, and the same detail following its upload', async () => {
  const browser = await browserFor(app, { locale: 'en-GB' });
  try {
    const page = await browser.context.newPage();
    const native = await scriptNative(page);
    await page.goto(app.origin + '/');
    await page.waitForSelector('[data-testid=cloud-card][data-auth=ok]');
    await page.click(`[data-testid=run][data-id="${ID.local}"]`);
    await page.waitForSelector(`[data-testid=run-detail][data-run="${ID.local}"] video`);
    await page.waitForSelector('[data-testid=side-panel]');
    await pointerAway(page);
    await shot(page, 'run-detail-local-en');

    await speedLimit(256);
    await page.click(`[data-testid=run][data-id="${ID.upload}"]`);
    await page.waitForSelector(`[data-testid=run-detail][data-run="${ID.upload}"]`);
    await page.click('[data-testid=upload-run]');
    await page.click('[data-testid=target-3]');
    await page.click('[data-testid=target-confirm]');
    await page.waitForFunction(() => {
      const pct = Number(document.querySelector('[data-testid=upload-progress]')?.textContent.replace(/[^0-9]/g, ''));
      return pct >= 10 && pct <= 90;
    });
    assert.deepEqual(native.of('cloud_upload'), [{ id: ID.upload, guildId: 3 }]);
    await page.hover('[data-testid=upload-run]');
    await page.waitForSelector('.app-tooltip.visible >> text=/Cancel upload \\(\\d+%\\)/');
    await shot(page, 'run-detail-uploading-en');
    // A click while it uploads leads to the queue.
    await page.click('[data-testid=upload-run]');
    await page.waitForSelector('[data-testid=queue-item][data-status=uploading]');
  } finally {
    await speedLimit(0);
    await browser.close();
  }
});
