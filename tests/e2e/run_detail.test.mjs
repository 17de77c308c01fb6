// End-to-end: the keystone card, the clips of a run, the talent string and a clip of a chosen
// range cut by keyboard alone, in the run detail in Chromium against the real program. The rows live in the program's own library.db (written
// while it is stopped) with real short MP4s made by ffmpeg; listing, playing and selecting are
// the real program's. Only the game data (the talent trees the cloud service publishes) is
// answered by the test, as the service would.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { randomUUID } from 'node:crypto';
import { existsSync, mkdirSync, statSync } from 'node:fs';
import { join } from 'node:path';
import { browserFor, scriptNative, shot } from './harness.mjs';
import { insertRecording, makeVideo, probeDuration, q, sqlJson, startWithLibrary } from './library_db.mjs';

const ID = { key: randomUUID(), raid: randomUUID(), clip1: randomUUID(), clip2: randomUUID(), kb: randomUUID() };
const LEAD_IN_MS = 2000;
const DAY = new Date();
DAY.setHours(20, 0, 0, 0);
const T0 = DAY.getTime() - 86_400_000;

// A mage (spec 62) with three talents on a tree of four nodes; one node is granted.
const TREE = {
  62: {
    treeHash: [1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16],
    nodes: [
      { nodeId: 100, granted: true, entries: [{ entryId: 1000 }] },
      { nodeId: 101, entries: [{ entryId: 1010, maxRanks: 2 }] },
      { nodeId: 102, nodeType: 'CHOICE', entries: [{ entryId: 1020 }, { entryId: 1021 }] },
      { nodeId: 103, entries: [{ entryId: 1030 }] },
    ],
  },
};
const MAGE = { guid: 'Player-1-0001', name: 'Ayla', realm: 'Blackhand', class: 'MAGE', spec: 'Arcane', role: 'dps', spec_id: 62, damage: 1_200_000, talents: [[101, 1010, 1], [102, 1021, 1]] };
// Hand-made from the encoding: version 2, spec 62, the hash bytes 1…16, then node 100 granted
// (1,0), 101 one of two ranks (1,1, partial 1, rank 1 in 6 bits, no choice 0), 102 the second
// choice (1,1, 0, choice 1, index 1 in 2 bits), 103 not taken (0); padded to whole characters.
const ALPHABET = 'ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/';
function expectedTalents() {
  const bits = [];
  const put = (v, w) => { for (let i = 0; i < w; i++) bits.push((v >> i) & 1); };
  put(2, 8);
  put(62, 16);
  for (const b of TREE[62].treeHash) put(b, 8);
  bits.push(1, 0, 1, 1, 1);
  put(1, 6);
  bits.push(0, 1, 1, 0, 1);
  put(1, 2);
  bits.push(0);
  while (bits.length % 6) bits.push(0);
  let s = '';
  for (let i = 0; i < bits.length; i += 6) s += ALPHABET[bits.slice(i, i + 6).reduce((a, b, k) => a | (b << k), 0)];
  return s;
}

let app;
before(async () => {
  app = await startWithLibrary(async ({ db, recordingsDir }) => {
    const video = (name, secs) => {
      const folder = join(recordingsDir, 'Raids', name);
      mkdirSync(folder, { recursive: true });
      const file = join(folder, `${name}.mp4`);
      makeVideo(file, secs);
      return file;
    };
    // A +12 Ara-Kara (par 30:00) done in 25:00: Avanoxx fought from 10 s to its kill at 30 s,
    // the second boss killed at 50 s without a boss span.
    const keyVideo = video('AraKara', 60);
    insertRecording(db, {
      id: ID.key, content_type: 'mythic_plus', title: 'Ara-Kara, City of Echoes', encounter_id: 12, difficulty: 12, keystone_map_id: 2660,
      started_at: T0, ended_at: T0 + 1_500_000, success: true, file_path: keyVideo, file_size: statSync(keyVideo).size, lead_in_ms: LEAD_IN_MS,
      keystone: { keystone_level: 12, affixes: [9, 10], map_id: 2660, duration_ms: 1_500_000, run_rio: 210.5, total_rio: 2500 },
      bosses: [{ encounter_id: 2926, name: 'Avanoxx', time: 30 }, { encounter_id: 2906, name: 'Anub’zekt', time: 50 }],
      spans: [{ kind: 'boss', id: 2926, name: 'Avanoxx', start: 10, end: 30, ok: true }],
      roster: [MAGE], recorder: 'Ayla', advanced_logging: true,
    });
    // A raid pull with two clips cut from it, one already in the cloud.
    const raidVideo = video('Fractillus', 30);
    insertRecording(db, {
      id: ID.raid, title: 'Fractillus', encounter_id: 3133, difficulty: 15, started_at: T0 + 3_600_000, ended_at: T0 + 3_630_000,
      success: true, file_path: raidVideo, file_size: statSync(raidVideo).size,
    });
    // The newest run: a pull of 40 s with a death, to cut a clip from by keyboard.
    const kbVideo = video('Loomithar', 40);
    insertRecording(db, {
      id: ID.kb, title: "Loom'ithar", encounter_id: 3131, difficulty: 15, started_at: T0 + 7_200_000, ended_at: T0 + 7_240_000,
      success: false, file_path: kbVideo, file_size: statSync(kbVideo).size, lead_in_ms: 0,
      deaths: [{ name: 'Ayla', time: 30, cause_id: 1, cause: 'Melee', recap: [], defensives: [] }],
    });
    for (const [id, n] of [[ID.clip1, 1], [ID.clip2, 2]]) {
      const file = video(`Clip${n}`, 10);
      insertRecording(db, {
        id, content_type: 'clip', title: `Fractillus clip ${n}`, started_at: T0 + 3_700_000 + n * 60_000, ended_at: T0 + 3_710_000 + n * 60_000,
        success: true, file_path: file, file_size: statSync(file).size, source_recording_id: ID.raid,
      });
    }
  });
});

after(async () => {
  if (!app) return;
  const result = await app.stop();
  assert.equal(result?.code, 0);
});

async function openPage(browser, setup = async () => {}) {
  const page = await browser.context.newPage();
  // The service's game data: a manifest with the talent trees.
  await scriptNative(page, {
    gamedata_fetch: ({ url }) => {
      if (url.includes('/api/gamedata/manifest')) return JSON.stringify({ build: 'e2e-1', files: [{ kind: 'talent_trees', url: '/gd/talent_trees.json' }] });
      if (url.endsWith('/gd/talent_trees.json')) return JSON.stringify(TREE);
      throw 'backend: http 404';
    },
  });
  await setup(page);
  await page.goto(app.origin + '/');
  return page;
}

test('keystone card: status, affixes, par track and boss lines that play from the boss in video time', async () => {
  const browser = await browserFor(app, { locale: 'en-GB' });
  try {
    const page = await openPage(browser);
    await page.click(`[data-testid=run][data-id="${ID.key}"]`);
    await page.waitForSelector(`[data-testid=run-detail][data-run="${ID.key}"]`);
    const card = page.locator('[data-testid=keystone-card]');
    await card.waitFor();
    assert.equal(await card.locator('[data-testid=keystone-status]').innerText(), 'In Time');
    assert.deepEqual(await card.locator('[data-testid=affix]').allInnerTexts(), ['Tyrannical', 'Fortified']);
    assert.equal(await card.locator('[data-testid=keystone-par]').innerText(), 'Time limit 30:00');
    assert.equal(await card.locator('[data-testid=keystone-duration]').innerText(), '25:00');
    // 25 of 30 minutes filled; the par line at the right end.
    const track = await card.locator('[data-testid=keystone-track]').boundingBox();
    const fill = await card.locator('[data-testid=keystone-fill]').boundingBox();
    assert.ok(Math.abs(fill.width / track.width - 25 / 30) < 0.01, `filled ${fill.width} of ${track.width}`);
    const lines = card.locator('[data-testid=keystone-boss]');
    assert.equal(await lines.count(), 2);
    assert.match((await lines.nth(0).innerText()).replace(/\s+/g, ' '), /Avanoxx 00:30 ⚔︎ 00:20 ↳ 00:10/);
    assert.match((await lines.nth(1).innerText()).replace(/\s+/g, ' '), /00:50 ⚔︎ — ↳ 00:20/);

    await page.waitForSelector('[data-testid=player][data-ready="1"]', { timeout: 20000 });
    await page.evaluate(() => { const v = document.querySelector('[data-testid=video]'); v.muted = true; });
    // Avanoxx: from the span's start (10 s of the fight, 12 s of the video); the second boss
    // from its kill (50 s → 52 s).
    await page.mouse.move(1400, 880); // no hover card over the view
    await page.waitForSelector('[data-testid=hover-card]', { state: 'detached' });
    await shot(page, 'keystone-card-en');
    await lines.nth(0).click();
    await page.waitForFunction(() => { const v = document.querySelector('[data-testid=video]'); return !v.paused && Math.abs(v.currentTime - 12) < 1.5; });
    await lines.nth(1).click();
    await page.waitForFunction(() => Math.abs(document.querySelector('[data-testid=video]').currentTime - 52) < 1.5);
    await page.evaluate(() => document.querySelector('[data-testid=video]').pause());

    // The meter (the roster's totals here) is shown whole, not cut to a strip by another view's style.
    const meter = await page.locator('[data-testid=meter]').boundingBox();
    const meterRow = await page.locator('[data-testid=meter-row]').boundingBox();
    assert.ok(meterRow.height > 10 && meterRow.y + meterRow.height <= meter.y + meter.height + 0.5, JSON.stringify({ meter, meterRow }));

    // The roster's right-click menu copies the member's loadout string.
    await browser.context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: app.origin });
    await page.click('[data-testid=tab-roster]');
    await page.click('[data-testid=side-panel] .sp-member:has-text("Ayla")', { button: 'right' });
    await page.waitForSelector('[data-testid=roster-menu]');
    await shot(page, 'roster-menu-en');
    await page.click('[data-testid=copy-talents]');
    await page.waitForSelector('[data-testid=roster-menu]', { state: 'detached' });
    await page.waitForFunction((s) => navigator.clipboard.readText().then((t) => t === s), expectedTalents());

    // Collapsed, the card keeps only its head.
    await card.locator('[data-testid=keystone-toggle]').click();
    assert.equal(await card.locator('[data-testid=keystone-boss]').count(), 0);
  } finally {
    await browser.close();
  }
});

test('a key without a par reads that no analytics are there', async () => {
  const browser = await browserFor(app, { locale: 'de-DE' });
  try {
    // The key as one of a map without a par time (the page reads the row's map id).
    const page = await openPage(browser, (p) => p.route(/\/ipc\/list_recordings$/, async (route) => {
      const res = await route.fetch();
      const rows = (await res.json()).map((r) => (r.id === ID.key ? { ...r, keystone: { ...r.keystone, map_id: 2923 } } : r));
      await route.fulfill({ response: res, body: JSON.stringify(rows) });
    }));
    await page.click(`[data-testid=run][data-id="${ID.key}"]`);
    const none = page.locator('[data-testid=keystone-none]');
    await none.waitFor();
    assert.match(await none.innerText(), /Keine Analyse-Daten/);
    assert.equal(await page.locator('[data-testid=keystone-track]').count(), 0);
    assert.equal(await page.locator('[data-testid=keystone-status]').innerText(), 'In Time');
    await page.mouse.move(1400, 880); // no hover card over the view
    await page.waitForSelector('[data-testid=hover-card]', { state: 'detached' });
    await shot(page, 'keystone-card-nopar-de');
  } finally {
    await browser.close();
  }
});

test('clips badge: counts and lists the clips of a run, opens one; a clip leads back to its original', async () => {
  const browser = await browserFor(app, { locale: 'en-GB' });
  try {
    const page = await openPage(browser);
    await page.click(`[data-testid=run][data-id="${ID.raid}"]`);
    await page.waitForSelector(`[data-testid=run-detail][data-run="${ID.raid}"]`);
    const badge = page.locator('[data-testid=clips-badge]');
    assert.equal(await badge.innerText(), '✂ 2');
    await badge.click();
    const items = page.locator('[data-testid=clips-menu-item]');
    await items.first().waitFor();
    assert.deepEqual((await items.allInnerTexts()).map((s) => s.replace(/\s+/g, ' ').trim()).sort(), ['Fractillus clip 1 Local', 'Fractillus clip 2 Local']);
    await page.mouse.move(1400, 880); // no hover card over the view
    await page.waitForSelector('[data-testid=hover-card]', { state: 'detached' });
    await shot(page, 'clips-menu-en');
    // A click beside the menu closes it.
    await page.click('[data-testid=run-meta]', { position: { x: 2, y: 2 } });
    await page.waitForSelector('[data-testid=clips-menu]', { state: 'detached' });
    await badge.click();
    await page.click(`[data-testid=clips-menu-item][data-id="${ID.clip2}"]`);
    await page.waitForSelector(`[data-testid=run-detail][data-run="${ID.clip2}"]`);
    await page.waitForSelector('[data-testid=cat-clip].active');
    // The clip has no clips badge of its own, and its way back to the original.
    assert.equal(await page.locator('[data-testid=clips-badge]').count(), 0);
    await page.click('[data-testid=to-original]');
    await page.waitForSelector(`[data-testid=run-detail][data-run="${ID.raid}"]`);
    await page.waitForSelector('[data-testid=cat-all].active');
  } finally {
    await browser.close();
  }
});

// Keyboard only from here: the focus moves with Tab until it is on `testid` (never more than
// `max` presses), as a player without a mouse would get there.
async function tabTo(page, testid, { max = 80, back = false } = {}) {
  for (let i = 0; i < max; i++) {
    await page.keyboard.press(back ? 'Shift+Tab' : 'Tab');
    if (await page.evaluate((id) => document.activeElement?.dataset?.testid === id, testid)) return i + 1;
  }
  assert.fail(`${testid} not reached with ${max} presses of ${back ? 'Shift+Tab' : 'Tab'}`);
}
const videoState = (page) => page.evaluate(() => {
  const v = document.querySelector('[data-testid=video]');
  return { paused: v.paused, time: Math.round(v.currentTime * 10) / 10 };
});
// The run list is one Tab stop: Home goes to its first (the newest) run, Enter opens it.
async function openByKeyboard(page, id) {
  await page.goto(app.origin + '/');
  await page.waitForSelector('[data-testid=run-scroll]');
  await page.focus('[data-testid=run-scroll]');
  await page.keyboard.press('Home');
  const rowId = await page.getAttribute(`[data-testid=run][data-id="${id}"]`, 'id');
  for (let i = 0; i < 10 && (await page.getAttribute('[data-testid=run-scroll]', 'aria-activedescendant')) !== rowId; i++)
    await page.keyboard.press('ArrowDown');
  await page.keyboard.press('Enter');
  await page.waitForSelector(`[data-testid=run-detail][data-run="${id}"]`);
  await page.waitForSelector('[data-testid=player][data-ready="1"]', { timeout: 20000 });
  await page.evaluate(() => { document.querySelector('[data-testid=video]').muted = true; });
}
// The clip tools lie whole inside the window.
async function inWindow(page, selector) {
  const box = await page.locator(selector).boundingBox();
  const vp = page.viewportSize();
  // (half a pixel for the fractions of the layout)
  assert.ok(box && box.y >= 0 && box.y + box.height <= vp.height + 0.5 && box.x + box.width <= vp.width, `${selector} at ${JSON.stringify(box)} in ${vp.width}×${vp.height}`);
}

test('a clip of a chosen range by keyboard alone at 1280×720: slider, marks, band ends, Create clip', async () => {
  const browser = await browserFor(app, { locale: 'en-GB', viewport: { width: 1280, height: 720 } });
  try {
    const page = await openPage(browser);
    await openByKeyboard(page, ID.kb);
    assert.deepEqual(await videoState(page), { paused: true, time: 0 });

    // The progress bar is a slider of the video's time.
    await tabTo(page, 'seek-slider');
    const slider = page.locator('[data-testid=seek-slider]');
    assert.equal(await slider.getAttribute('role'), 'slider');
    assert.equal(await slider.getAttribute('aria-valuetext'), '00:00 of 00:40');
    // → twice: 10 s, and the paused video stays paused.
    await page.keyboard.press('ArrowRight');
    await page.keyboard.press('ArrowRight');
    await page.waitForSelector('[data-testid=seek-slider][aria-valuenow="10"]');
    assert.deepEqual(await videoState(page), { paused: true, time: 10 });
    // I marks the start (a selection of 10 s from it), O at 25 s the end.
    await page.keyboard.press('i');
    await page.waitForSelector('[data-testid=sel-range]:has-text("00:10 – 00:20 (00:10)")');
    for (let i = 0; i < 3; i++) await page.keyboard.press('ArrowRight');
    await page.waitForSelector('[data-testid=seek-slider][aria-valuenow="25"]');
    await page.keyboard.press('o');
    await page.waitForSelector('[data-testid=sel-range]:has-text("00:10 – 00:25 (00:15)")');
    // The band's ends are the next Tab stops, each a slider: the end back by 2 s, the start on by 2 s.
    assert.equal(await tabTo(page, 'sel-start', { max: 1 }), 1);
    assert.equal(await tabTo(page, 'sel-end', { max: 1 }), 1);
    assert.equal(await page.getAttribute('[data-testid=sel-end]', 'aria-valuetext'), '00:25');
    await page.keyboard.press('ArrowLeft');
    await page.keyboard.press('ArrowLeft');
    await page.waitForSelector('[data-testid=sel-end][aria-valuenow="23"]');
    await page.keyboard.press('Shift+Tab');
    assert.equal(await page.evaluate(() => document.activeElement?.dataset.testid), 'sel-start');
    await page.keyboard.press('ArrowRight');
    await page.keyboard.press('ArrowRight');
    await page.waitForSelector('[data-testid=sel-start][aria-valuenow="12"]');
    await page.waitForSelector('[data-testid=sel-range]:has-text("00:12 – 00:23 (00:11)")');
    // The picture followed the moved end and never started playing.
    assert.deepEqual(await videoState(page), { paused: true, time: 12 });
    await shot(page, 'clip-keyboard-band-en');

    // "Create clip" is reached by Tab and lies inside the window.
    await tabTo(page, 'edit-clip');
    await inWindow(page, '[data-testid=clip-tools]');
    await shot(page, 'clip-keyboard-tools-en');
    await page.keyboard.press('Enter');
    await page.waitForSelector('[data-testid=clip-modal]');
    await page.waitForFunction(() => document.activeElement?.dataset.testid === 'clip-name');
    await page.keyboard.type('Keyboard cut');
    const [answer] = await Promise.all([
      page.waitForResponse((r) => r.url().endsWith('/ipc/create_clip'), { timeout: 60000 }),
      page.keyboard.press('Enter'),
    ]);
    const args = JSON.parse(answer.request().postData());
    assert.deepEqual([args.recordingId, args.title, args.startSecs, args.endSecs], [ID.kb, 'Keyboard cut', 12, 23]);
    assert.equal(answer.status(), 200, await answer.text());
    const clipId = await answer.json();
    await page.waitForSelector(`[data-testid=run-detail][data-run="${clipId}"]`);
    // The program's row of the new clip: its source and a file of the chosen 11 s.
    const [row] = sqlJson(app.db, `SELECT file_path, source_recording_id, title FROM recordings WHERE id = ${q(clipId)}`);
    assert.equal(row.source_recording_id, ID.kb);
    assert.equal(row.title, 'Keyboard cut');
    assert.ok(existsSync(row.file_path), row.file_path);
    // The video is copied, not re-encoded: the clip starts on the key frame at or before 12 s
    // (one a second here), so it may run up to a second longer than the range.
    const secs = probeDuration(row.file_path);
    assert.ok(secs > 10.9 && secs < 12.1, `clip of ${secs} s`);
  } finally {
    await browser.close();
  }
});

test('the selection’s clip tools by keyboard in German at 1280×720: Start setzen, Ende setzen, Clip erstellen', async () => {
  const browser = await browserFor(app, { locale: 'de-DE', viewport: { width: 1280, height: 720 } });
  try {
    const page = await openPage(browser);
    await openByKeyboard(page, ID.kb);
    // No selection yet: the hint and the two marks, no "Clip erstellen".
    assert.equal(await page.locator('[data-testid=edit-clip]').count(), 0);
    await tabTo(page, 'seek-slider');
    assert.equal(await page.getAttribute('[data-testid=seek-slider]', 'aria-valuetext'), '00:00 von 00:40');
    await page.keyboard.press('End');
    await page.waitForSelector('[data-testid=seek-slider][aria-valuenow="40"]');
    await page.keyboard.press('Home');
    await page.waitForSelector('[data-testid=seek-slider][aria-valuenow="0"]');
    await page.keyboard.press('PageUp');
    await page.waitForSelector('[data-testid=seek-slider][aria-valuenow="30"]');
    // The marks of the clip tools, pressed with Enter: the end at 30 s (10 s up to it), then the
    // start at 25 s.
    await tabTo(page, 'mark-end');
    assert.equal(await page.locator('[data-testid=mark-start]').innerText(), 'Start setzen');
    assert.equal(await page.locator('[data-testid=mark-end]').innerText(), 'Ende setzen');
    await page.keyboard.press('Enter');
    await page.waitForSelector('[data-testid=sel-range]:has-text("00:20 – 00:30 (00:10)")');
    await tabTo(page, 'seek-slider', { back: true });
    await page.keyboard.press('ArrowLeft');
    await page.waitForSelector('[data-testid=seek-slider][aria-valuenow="25"]');
    await tabTo(page, 'mark-start');
    await page.keyboard.press(' ');
    await page.waitForSelector('[data-testid=sel-range]:has-text("00:25 – 00:30 (00:05)")');
    await tabTo(page, 'edit-clip', { max: 2 });
    assert.equal(await page.locator('[data-testid=edit-clip]').innerText(), 'Clip erstellen');
    await inWindow(page, '[data-testid=clip-tools]');
    assert.equal((await videoState(page)).paused, true);
    await shot(page, 'clip-keyboard-tools-de');
  } finally {
    await browser.close();
  }
});
