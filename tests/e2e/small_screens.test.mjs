// End-to-end: the page on the small screens of many laptops, 1280×720 and 1366×768, in English
// and German. The run detail keeps its title row on one line and gives the video the width (the
// side panel lies over the view there), the player's time never breaks, the drawing layer's tool
// bar stays one row along the picture's top edge, the storage estimate keeps each size with its
// unit, and a start-up notice reads in the page's language with the folder inside it. A button
// that cannot act looks so; a long death recap keeps its actions in sight.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { randomUUID } from 'node:crypto';
import { mkdirSync, statSync } from 'node:fs';
import { join } from 'node:path';
import { browserFor, emitNative, scriptNative, shot, startCloudDouble } from './harness.mjs';
import { insertRecording, makeVideo, startWithLibrary } from './library_db.mjs';

const ID = { boss: randomUUID(), other: randomUUID() };
const member = (name, guid, cls, spec, role) => ({ guid, name, realm: 'Blackhand', class: cls, spec, role });
// A death with a long history: twenty hits and heals, and a defensive of each kind.
const hit = (i) => ({
  spell_id: 100 + i, spell: i % 4 === 3 && i < 19 ? 'Healing Surge' : 'Big Bad Bomb', source_id: 0, source: i % 4 === 3 && i < 19 ? 'Anduin' : 'Gallywix',
  amount: 40_000 + i * 1_000, kind: i % 4 === 3 && i < 19 ? 'heal' : 'dmg', overkill: i === 19, periodic: i % 5 === 1,
  hp_pct: Math.max(0, 95 - i * 5), hp: Math.max(0, 380_000 - i * 20_000), max_hp: 400_000, secs_before: 20 - i,
});
const defensive = (name, kind, status, secsAgo) => ({
  spell_id: name.length, name, kind, status, secs_ago: secsAgo, caster: null, requires_warlock: false, duration_secs: 8,
  charges_total: 1, charges_available: status === 'available' ? 1 : 0,
});
const LONG_RECAP = {
  name: 'Thrall', time: 40, cause_id: 1, cause: 'Big Bad Bomb', recap: Array.from({ length: 20 }, (_, i) => hit(i)),
  defensives: [defensive('Astral Shift', 'own', 'on_cooldown', 18), defensive('Healing Potion', 'potion', 'available', null),
    defensive('Power Word: Barrier', 'external', 'active_at_death', 3)],
};
const ROSTER = [
  member('Thrall', 'Player-1-0001', 'SHAMAN', 'Elemental', 'dps'),
  member('Jaina', 'Player-1-0002', 'MAGE', 'Frost', 'dps'),
  member('Anduin', 'Player-1-0003', 'PRIEST', 'Holy', 'healer'),
];
let cloudDouble;
let app;

before(async () => {
  cloudDouble = await startCloudDouble();
  const now = Date.now();
  app = await startWithLibrary(async ({ db, recordingsDir }) => {
    const rows = [
      // A long boss name and a fight of 7:40.
      { id: ID.boss, title: 'Chrome King Gallywix, the Undermine Tycoon', encounter_id: 3016, difficulty: 16, pull_number: 4,
        started_at: now - 3_600_000, success: false, secs: 460, stem: 'Gallywix',
        deaths: [LONG_RECAP], roster: ROSTER,
        recorder: 'Jaina', recorder_guid: 'Player-1-0002', advanced_logging: true },
      { id: ID.other, title: 'Cragpine', encounter_id: 3436, difficulty: 15, pull_number: 1, started_at: now - 7_200_000,
        success: true, secs: 10, stem: 'Cragpine' },
    ];
    for (const r of rows) {
      const folder = join(recordingsDir, 'Raids', r.stem);
      mkdirSync(folder, { recursive: true });
      const file = join(folder, r.stem + '.mp4');
      makeVideo(file, r.secs);
      insertRecording(db, { ...r, ended_at: r.started_at + r.secs * 1000, file_path: file, file_size: statSync(file).size });
    }
  }, { env: { KORVALEN_API_BASE: cloudDouble.apiBase, KORVALEN_WEB_BASE: cloudDouble.webBase } });
});

after(async () => {
  const result = await app?.stop();
  await cloudDouble?.stop();
  assert.equal(result?.code, 0);
});

// Lines an element's text takes: its height over its line height.
const lines = (page, sel) =>
  page.$eval(sel, (el) => {
    const lh = parseFloat(getComputedStyle(el).lineHeight) || parseFloat(getComputedStyle(el).fontSize) * 1.2;
    return Math.round(el.getBoundingClientRect().height / lh);
  });
// Every button and badge of the detail's title row stands on one line.
const titleRowLines = (page) =>
  page.$$eval('[data-testid=run-detail] .rd-top > :is(button, span, h2)', (els) =>
    els
      .filter((el) => el.getClientRects().length)
      .map((el) => {
        const range = document.createRange();
        range.selectNodeContents(el);
        const tops = new Set([...range.getClientRects()].filter((r) => r.width > 0).map((r) => Math.round(r.top)));
        return { text: el.textContent.trim(), lines: tops.size };
      })
      .filter((x) => x.text && !x.text.startsWith('Kein') && x.lines > 1));

const TEXTS = {
  en: { locale: 'en-GB', notice: 'Recordings folder not served: /home/jaina — choose another folder under Settings → Storage.' },
  de: { locale: 'de-DE', notice: 'Aufnahmeordner nicht freigegeben: /home/jaina — wähle unter Einstellungen → Speicher einen anderen Ordner.' },
};

for (const lang of ['en', 'de']) {
  test(`1280×720 and 1366×768 (${lang}): one-line titles, a wide video, a one-row tool bar, sizes with their units`, async () => {
    const browser = await browserFor(app, { locale: TEXTS[lang].locale, viewport: { width: 1280, height: 720 } });
    try {
      const page = await browser.context.newPage();
      await scriptNative(page, { cloud_get_me: () => { throw 'backend: not_logged_in'; } });
      await page.goto(app.origin + '/');
      await page.waitForSelector('[data-testid=status].online');
      await page.waitForSelector(`[data-testid=run-detail][data-run="${ID.boss}"]`);
      await page.waitForSelector('[data-testid=player][data-ready="1"]');

      // The start-up notice, in the page's language with the folder inside.
      await emitNative(app, browser.cookie, 'startup-notice', {
        kind: 'recordings-dir-refused',
        message: 'Aufnahmeordner nicht freigegeben: Der persönliche Ordner kann nicht als Aufnahmeordner verwendet werden: /home/jaina',
        detail: '/home/jaina',
      });
      const toast = page.locator('[data-testid=toast][data-kind=error]');
      await toast.waitFor();
      assert.equal(await toast.innerText(), TEXTS[lang].notice);
      await page.waitForFunction(() => [...document.querySelectorAll('[data-testid=toast]')].every((t) => !t.className.includes('toast-enter')));
      await shot(page, `startup-notice-1280-${lang}`);
      await toast.click();
      await toast.waitFor({ state: 'detached' });

      // The run detail: the side panel lies over the view here (closed at first), so the video
      // takes the detail's width; the title row and the player's time stay on one line.
      assert.equal(await page.$('[data-testid=side-panel]'), null);
      const video = await page.$eval('[data-testid=video]', (v) => v.getBoundingClientRect().toJSON());
      assert.ok(video.width >= 700, `video ${video.width}×${video.height}`);
      assert.deepEqual(await titleRowLines(page), []);
      assert.equal(await lines(page, '[data-testid=run-title]'), 1);
      assert.equal(await lines(page, '[data-testid=tries] h2'), 1);
      assert.equal(await lines(page, '[data-testid=time]'), 1);
      assert.match(await page.innerText('[data-testid=time]'), /^00:00 \/ 07:40$/);
      await shot(page, `run-detail-1280-${lang}`);

      // Buttons that cannot act look so, all alike: ‹ at the first run, Upload while signed out
      // (disabled, or marked aria-disabled to keep its reason reachable); the others as they were.
      const look = (sel) =>
        page.$eval(sel, (el) => ({ opacity: getComputedStyle(el).opacity, cursor: getComputedStyle(el).cursor }));
      const off = { opacity: '0.45', cursor: 'not-allowed' };
      assert.equal(await page.$eval('[data-testid=prev-run]', (el) => el.disabled), true);
      assert.deepEqual(await look('[data-testid=prev-run]'), off);
      assert.equal(await page.$eval('[data-testid=upload-run]', (el) => el.disabled || el.getAttribute('aria-disabled') === 'true'), true);
      assert.deepEqual(await look('[data-testid=upload-run]'), off);
      assert.deepEqual(await look('[data-testid=next-run]'), { opacity: '1', cursor: 'pointer' });
      await page.hover('[data-testid=upload-run]');
      await shot(page, `disabled-buttons-1280-${lang}`);
      await page.mouse.move(1275, 715);

      await page.click('[data-testid=toggle-panel]');
      await page.waitForSelector('[data-testid=side-panel]');
      assert.equal(await page.$eval('[data-testid=side-panel]', (el) => getComputedStyle(el).position), 'fixed');
      await shot(page, `run-detail-panel-1280-${lang}`);

      // The long recap, opened by keyboard from the panel: its Close, Create clip and Watch stay
      // in sight under the history, which scrolls on its own.
      await page.focus('[data-testid=death] .sp-main');
      await page.keyboard.press('Enter');
      await page.waitForSelector('[data-testid=recap-curve]');
      const body = await page.$eval('[data-testid=recap-body]', (el) => ({ scroll: el.scrollHeight, height: el.clientHeight }));
      assert.ok(body.scroll > body.height, `the recap fits (${body.scroll} px): its actions prove nothing`);
      for (const sel of ['[data-testid=recap-actions] button >> nth=0', '[data-testid=recap-clip]', '[data-testid=recap-watch]']) {
        const r = await page.locator(sel).boundingBox();
        assert.ok(r && r.y >= 0 && r.y + r.height <= 720, `${sel} at ${r?.y}`);
      }
      await shot(page, `recap-1280-${lang}`);
      await page.$eval('[data-testid=recap-body]', (el) => el.scrollTo(0, el.scrollHeight));
      await shot(page, `recap-1280-end-${lang}`);
      await page.keyboard.press('Escape');
      await page.waitForSelector('[data-testid=recap]', { state: 'detached' });
      await page.click('[data-testid=panel-backdrop]', { position: { x: 40, y: 300 } });
      await page.waitForSelector('[data-testid=side-panel]', { state: 'detached' });

      // The drawing layer's tool bar: one row along the picture's top edge.
      await page.click('[data-testid=annotator-open]');
      const bar = await page.$eval('[data-testid=annotator-bar]', (el) => el.getBoundingClientRect().toJSON());
      const btn = await page.$eval('[data-testid=annotator-tool-free]', (el) => el.getBoundingClientRect().height);
      assert.ok(bar.height < btn * 2, `tool bar ${bar.height} px high for buttons of ${btn} px`);
      assert.ok(bar.bottom < video.top + video.height * 0.2, `tool bar ends at ${bar.bottom}, picture ${video.top}–${video.bottom}`);
      assert.ok(bar.right <= video.right + 1 && bar.left >= video.left - 1, 'tool bar within the picture');
      await page.mouse.move(video.left + video.width * 0.3, video.top + video.height * 0.5);
      await page.mouse.down();
      await page.mouse.move(video.left + video.width * 0.6, video.top + video.height * 0.6, { steps: 5 });
      await page.mouse.up();
      await page.waitForSelector('[data-testid=annotator][data-items="1"]');
      await shot(page, `annotator-1280-${lang}`);
      await page.click('[data-testid=annotator-clear]');
      await page.click('[data-testid=annotator-close]');

      // 1366×768: the same rules hold.
      await page.setViewportSize({ width: 1366, height: 768 });
      await page.waitForFunction(() => document.querySelector('[data-testid=video]').getBoundingClientRect().width > 760);
      assert.deepEqual(await titleRowLines(page), []);
      assert.equal(await lines(page, '[data-testid=time]'), 1);
      await page.setViewportSize({ width: 1280, height: 720 });

      // The storage estimate: every size keeps its unit on its line.
      await page.click('[data-testid=nav-settings]');
      await page.click('[data-testid=nav-video]');
      const table = page.locator('[data-testid=section-video] table.size-table');
      await table.scrollIntoViewIfNeeded();
      const cells = await table.evaluate((t) =>
        [...t.querySelectorAll('th, td:not(:first-child)')].map((c) => {
          const range = document.createRange();
          range.selectNodeContents(c);
          const tops = new Set([...range.getClientRects()].filter((r) => r.width > 0).map((r) => Math.round(r.top)));
          return { text: c.textContent.trim(), lines: tops.size };
        }));
      assert.deepEqual(cells.filter((c) => c.lines > 1), []);
      assert.ok(cells.some((c) => c.text === '600 MB'), JSON.stringify(cells));
      assert.ok(cells.some((c) => c.text === (lang === 'de' ? '1,2 GB' : '1.2 GB')), JSON.stringify(cells));
      await shot(page, `settings-video-1280-${lang}`);
    } finally {
      await browser.close();
    }
  });
}
