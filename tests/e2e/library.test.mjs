// End-to-end: the library and the run detail in Chromium against the real program and its real
// commands. The rows live in the program's own library.db (written while it is stopped); their
// analysis is what the program's analysis makes of real combat-log slices of one raid night
// (Dimensius, pulls 1-3), read in place. The recording of pull 3 is a real MP4 made with ffmpeg
// in the recordings folder, played through the file address with Range, with its slice linked
// beside it: the program's own re-analysis (reparse_phases) finds its phases and boss health
// there with the data folder's encounter database. Identity, boss health, meter events,
// advanced logging, stale phases, audio tracks, clips and deletion are the real commands.
//
// Only the 5,000-row measurement answers `list_recordings` itself (from the same library.db):
// the real command lists the newest 200 rows by design.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { randomUUID } from 'node:crypto';
import { mkdirSync, statSync, symlinkSync, writeFileSync, existsSync } from 'node:fs';
import { join } from 'node:path';
import { browserFor, emitNative, invokeNative, scriptNative, shot, textContrasts } from './harness.mjs';
import {
  analyseSlice, insertRecording, makeVideo, probeDuration, q, realData, skipWithoutRealData, sql, sqlJson, startWithLibrary,
} from './library_db.mjs';

const NIGHT = ['raid', 'manaforge-omega-normal-2026-02-16'];
const SLICE = [1, 2, 3].map((n) => realData(...NIGHT, `enc-3135-pull-${n}-dimensius-the-all-devouring.log.gz`));
const TITLE = 'Dimensius, the All-Devouring';
const ID = { dim1: randomUUID(), dim2: randomUUID(), dim3: randomUUID(), key: randomUUID() };
const LEAD_IN_MS = 2500;

// The encounter database the program reads from its data folder: Dimensius at Normal with a
// phase at the pull and one when the boss first reads 97 % (pull 3: at 6 s).
const ENCOUNTERS = {
  schema_version: 8,
  encounters: {
    3135: {
      name: TITLE,
      entities: [{ npc_id: 241517, label: 'Dimensius', primary: true }],
      phases: {
        14: [
          { label: 'Phase 1', triggers: [{ type: 'time', seconds: 0 }] },
          { label: 'Below 97', triggers: [{ type: 'hp', npc_id: 241517, pct: 97 }] },
        ],
      },
      phases_hash: 4660,
    },
  },
};

let app;
let video;
let analysis;
// The library's days run from 06:00 to 06:00 (a raid night past midnight stays one day), so
// "yesterday" is counted from the day that is still running six hours ago: a run of this suite
// just after midnight must not see the evening before as today.
const DAY = new Date(Date.now() - 6 * 3_600_000);
DAY.setHours(20, 0, 0, 0);
const T0 = DAY.getTime() - 86_400_000; // yesterday evening

before(async () => {
  if (!SLICE.every(Boolean)) return;
  app = await startWithLibrary(async ({ db, dataDir, recordingsDir }) => {
    writeFileSync(join(dataDir, 'encounter_db.json'), JSON.stringify(ENCOUNTERS));
    // In a folder of its own, as the recorder lays recordings out (else the start-up sorting
    // moves the video, and only regular files with it).
    const folder = join(recordingsDir, 'Raids', 'Dimensius_pull3');
    mkdirSync(folder, { recursive: true });
    video = join(folder, 'Dimensius_pull3.mp4');
    analysis = SLICE.map((s) => analyseSlice(s, dataDir));
    // Pull 3 lasted 448.6 s; the video has the lead-in before it.
    makeVideo(video, 452);
    symlinkSync(SLICE[2], video + '.clog.gz');
    const base = { title: TITLE, encounter_id: 3135, difficulty: 14 };
    const lowest = (a) => (a.boss_hp.length ? Math.min(...a.boss_hp.map((s) => s.hp)) : null);
    const lists = (a) => ({ deaths: a.deaths, roster: a.roster, interrupts: a.interrupts, bosses: a.bosses, recorder: a.player_name, recorder_guid: a.recorder_guid });
    insertRecording(db, { ...base, ...lists(analysis[0]), id: ID.dim1, pull_number: 1, started_at: T0, ended_at: T0 + 21_000, success: false, lowest_hp_pct: lowest(analysis[0]) });
    insertRecording(db, { ...base, ...lists(analysis[1]), id: ID.dim2, pull_number: 2, started_at: T0 + 3 * 60_000, ended_at: T0 + 3 * 60_000 + 21_000, success: false, lowest_hp_pct: lowest(analysis[1]) });
    // Pull 3 as the recorder stores it; its phases and boss health come from the re-analysis.
    insertRecording(db, {
      ...base, ...lists(analysis[2]), id: ID.dim3, pull_number: 3, started_at: T0 + 6 * 60_000, ended_at: T0 + 6 * 60_000 + 451_000, success: true,
      file_path: video, lead_in_ms: LEAD_IN_MS, file_size: statSync(video).size, meter_events: analysis[2].meter_events,
      spans: analysis[2].spans.filter((s) => s.kind !== 'phase'),
    });
    // The real +10 of Voidscar Arena as the recorder stores it from its log lines
    // (CHALLENGE_MODE_START "Voidscar Arena",2923,585,10,[162,9,10] and
    // CHALLENGE_MODE_END 2923,1,10,1159863,333.336182,2880.863525).
    insertRecording(db, {
      id: ID.key, content_type: 'mythic_plus', title: 'Voidscar Arena', encounter_id: 10, difficulty: 10, keystone_map_id: 2923,
      started_at: T0 - 86_400_000, ended_at: T0 - 86_400_000 + 1_159_863, success: true,
      keystone: { keystone_level: 10, affixes: [162, 9, 10], map_id: 2923, duration_ms: 1_159_863, run_rio: 333.336182, total_rio: 2880.863525 },
    });
  });
  // The program's own re-analysis of the slice beside the video: one recording gains phases.
  const browser = await browserFor(app);
  try {
    assert.equal(await invokeNative(app, browser.cookie, 'reparse_phases'), 1);
    await invokeNative(app, browser.cookie, 'set_identity', { name: analysis[2].player_name });
  } finally {
    await browser.close();
  }
});

after(async () => {
  if (!app) return;
  const result = await app.stop();
  assert.equal(result?.code, 0);
});

test('library: sessions and days, search kept across reload, "library-changed" re-lists', async (t) => {
  if (skipWithoutRealData(t, app)) return;
  const browser = await browserFor(app, { locale: 'en-GB' });
  try {
    const page = await browser.context.newPage();
    let lists = 0;
    page.on('request', (r) => r.url().endsWith('/ipc/list_recordings') && (lists += 1));
    await page.goto(app.origin + '/');
    const session = page.locator('[data-testid=session]');
    await session.waitFor();
    assert.match(await session.innerText(), /Dimensius/);
    // Pull 2 (a 21 s wipe, Dimensius never below 94 %) is a reset pull: numbered, listed, not
    // counted. Pull 1 never hit the boss (no health known), so it counts.
    assert.match(await session.innerText(), /2 Pulls/);
    assert.match((await page.locator('[data-testid=day]').first().innerText()).replace(/\s+/g, ' '), /^Yesterday 3$/i);
    assert.match(await page.locator(`[data-testid=run][data-id="${ID.dim2}"]`).innerText(), /Pull 2[\s\S]*Reset pull/);
    // It reads dimmer than a real try, every text of it still at 4.5:1 or more.
    const reset = await textContrasts(page, `[data-testid=run][data-id="${ID.dim2}"]`);
    assert.ok(reset.length >= 3 && reset.every((x) => x.ratio >= 4.5), JSON.stringify(reset));
    // The newest pull is selected and its session open.
    await page.waitForSelector(`[data-testid=run-detail][data-run="${ID.dim3}"]`);
    assert.equal(await page.locator('[data-testid=run][data-id]').count(), 4);
    // The key's stored score says it was timed.
    assert.match(await page.locator(`[data-testid=run][data-id="${ID.key}"]`).innerText(), /Voidscar Arena[\s\S]*In time/);
    await shot(page, 'library-sessions-en');

    // One pull of the session ticked: the session's box is partly ticked, and says so.
    await page.click(`[data-testid=run][data-id="${ID.dim2}"]`, { modifiers: ['Control'] });
    await page.waitForSelector('[data-testid=session][aria-checked=mixed]');
    assert.deepEqual(
      await page.$eval('[data-testid=session] input[type=checkbox]', (b) => [b.checked, b.indeterminate]),
      [false, true],
    );
    assert.equal(await page.getAttribute(`[data-testid=run][data-id="${ID.dim2}"]`, 'aria-checked'), 'true');
    await shot(page, 'library-session-partly-ticked-en');
    await page.keyboard.press('Escape');
    await page.waitForSelector('[data-testid=session]:not([aria-checked])');

    await page.fill('[data-testid=search]', 'void');
    await page.waitForFunction(() => document.querySelectorAll('[data-testid=run]').length === 1);
    await page.click('[data-testid=cat-raid]');
    await page.click('[data-testid=diff-N]');
    await page.reload();
    await page.waitForSelector('[data-testid=cat-raid].active');
    await page.waitForSelector('[data-testid=diff-N][style*="color"]');
    await page.click('[data-testid=cat-all]');
    assert.equal(await page.inputValue('[data-testid=search]'), 'void');
    await page.fill('[data-testid=search]', '');
    await page.waitForFunction(() => /2 Pulls/.test(document.querySelector('[data-testid=session]')?.textContent ?? ''));

    // Pull 1 deleted through the real command (as another window would); the page lists again
    // on the native event, not before.
    const rev = await invokeNative(app, browser.cookie, 'get_library_rev');
    await invokeNative(app, browser.cookie, 'delete_local_recording', { id: ID.dim1 });
    assert.ok((await invokeNative(app, browser.cookie, 'get_library_rev')) > rev);
    assert.equal(sql(app.db, `SELECT count(*) FROM recordings WHERE id = ${q(ID.dim1)}`).trim(), '0');
    const before = lists;
    await emitNative(app, browser.cookie, 'library-changed', null);
    await page.waitForFunction(() => /\b1 Pull(?!s)/.test(document.querySelector('[data-testid=session]')?.textContent ?? ''));
    assert.equal(await page.locator(`[data-testid=run][data-id="${ID.dim1}"]`).count(), 0);
    assert.ok(lists > before, 'listed again after the event');
  } finally {
    await browser.close();
  }
});

test('run detail: plays the local file with Range, markers at video time with the lead-in, recap and a clip around the death', async (t) => {
  if (skipWithoutRealData(t, app)) return;
  const browser = await browserFor(app, { locale: 'en-GB' });
  try {
    const page = await browser.context.newPage();
    const ranges = [];
    const clipCalls = [];
    page.on('request', (r) => {
      if (r.url().includes('/asset/') && r.headers().range) ranges.push(r.headers().range);
      if (r.url().endsWith('/ipc/create_clip')) clipCalls.push(JSON.parse(r.postData()));
    });
    const clipAnswer = page.waitForResponse((r) => r.url().endsWith('/ipc/create_clip'), { timeout: 60000 });
    const advanced = page.waitForResponse((r) => r.url().endsWith('/ipc/recording_advanced_logging'));
    await page.goto(app.origin + '/');
    await page.click(`[data-testid=run][data-id="${ID.dim3}"]`);
    await page.waitForSelector(`[data-testid=run-detail][data-run="${ID.dim3}"]`);
    await page.waitForSelector('[data-testid=player][data-ready="1"]', { timeout: 20000 });
    assert.ok(ranges.length > 0, 'the video is fetched with Range requests');
    const duration = await page.$eval('[data-testid=video]', (v) => v.duration);
    assert.ok(Math.abs(duration - probeDuration(video)) < 0.5, `video of ${duration} s`);

    // Real deaths: Xamymage and Zipper at 22 s of the fight, Tasadin at 34 s (UNIT_DIED after
    // ENCOUNTER_START 23:30:52.549); with the 2.5 s lead-in they lie 2.5 s later in the video,
    // in all three places.
    const deaths = analysis[2].deaths;
    assert.deepEqual(deaths.slice(0, 3).map((d) => [d.name, d.time]), [['Xamymage', 22], ['Zipper', 22], ['Tasadin', 34]]);
    assert.equal(await page.locator('[data-testid=timeline-death]').count(), deaths.length);
    assert.equal(await page.getAttribute('[data-testid=timeline-death] >> nth=0', 'data-time'), '24.50');
    const tasadin = page.locator('[data-testid=death]', { hasText: 'Tasadin' });
    assert.equal(await tasadin.getAttribute('data-time'), '36.50');
    const markerLeft = await page.$$eval('[data-testid=player-marker][data-type=death]', (els) => els.map((el) => parseFloat(el.style.left)));
    assert.ok(markerLeft.some((l) => Math.abs(l - (36.5 / duration) * 100) < 0.01), `a marker at 36.5 s (${markerLeft.slice(0, 4)} %)`);
    // Phases from the re-analysis: "Below 97" where Dimensius first reads 97 % (6 s) → 8.5 s.
    assert.equal(await page.getAttribute('[data-testid=timeline-phase] >> nth=1', 'data-time'), '8.50');
    // Boss health from get_boss_hp (written by the re-analysis) down to 0 at the kill.
    await page.waitForSelector('[data-testid=boss-hp]');
    const hp = sqlJson(app.db, `SELECT boss_hp_json AS v FROM recordings WHERE id = ${q(ID.dim3)}`)[0].v;
    assert.deepEqual(JSON.parse(hp), analysis[2].boss_hp);
    // The slice beside the video says advanced logging; the program stored that in the row.
    assert.equal(await (await advanced).json(), true);
    assert.equal(sql(app.db, `SELECT advanced_logging FROM recordings WHERE id = ${q(ID.dim3)}`).trim(), '1');

    // Seeking: a click on the progress bar at 75 % moves the video there.
    const bar = await page.locator('[data-testid=progress]').boundingBox();
    await page.mouse.click(bar.x + bar.width * 0.75, bar.y + bar.height / 2);
    await page.waitForFunction((d) => Math.abs(document.querySelector('[data-testid=video]').currentTime - d * 0.75) < 1.5, duration);
    // The marker key jumps to 5 s before the next death, with the focus on no control.
    await page.evaluate(() => document.activeElement?.blur());
    await page.evaluate(() => document.querySelector('[data-testid=video]').pause());
    await page.evaluate(() => (document.querySelector('[data-testid=video]').currentTime = 0));
    await page.waitForFunction(() => document.querySelector('[data-testid=time]').textContent.startsWith('00:00'));
    await page.keyboard.press('d');
    await page.waitForFunction(() => Math.abs(document.querySelector('[data-testid=video]').currentTime - 19.5) < 0.6);
    await page.evaluate(() => document.querySelector('[data-testid=video]').pause());
    await page.evaluate(() => (document.querySelector('[data-testid=video]').currentTime = 38));
    await page.waitForFunction(() => document.querySelector('[data-testid=time]').textContent.startsWith('00:38'));
    await shot(page, 'run-detail-timeline-en');

    // Tasadin (warrior): Rallying Cry and Spell Reflection on cooldown, Die by the Sword and the
    // healing potion available; the Healthstone stays hidden (no warlock in the raid).
    await tasadin.locator('.sp-main').click();
    await page.waitForSelector('[data-testid=recap]');
    const states = await page.$$eval('[data-testid=defensive]', (els) => els.map((el) => [el.textContent.trim().split(/\s{2,}|\n/)[0], el.dataset.status]));
    assert.equal(await page.locator('[data-testid=defensive][data-status=on_cooldown]').count(), 2, JSON.stringify(states));
    assert.equal(await page.locator('[data-testid=defensive][data-status=available]').count(), 2, JSON.stringify(states));
    assert.equal(await page.locator('[data-testid=defensive]', { hasText: 'Healthstone' }).count(), 0);
    assert.equal(await page.locator('[data-testid=defensive]', { hasText: 'Rallying Cry' }).getAttribute('data-status'), 'on_cooldown');
    await page.waitForSelector('[data-testid=recap-curve]');
    await shot(page, 'death-recap-en');

    // A clip around the death: the real create_clip cuts 8 s before to 5 s after it.
    await page.click('[data-testid=recap-clip]');
    const answer = await clipAnswer;
    assert.equal(answer.status(), 200, await answer.text());
    const clipId = await answer.json();
    assert.deepEqual(clipCalls, [{ recordingId: ID.dim3, title: `Tasadin – Death (${TITLE})`, startSecs: 28.5, endSecs: 41.5, audioTracks: null }]);
    await page.waitForSelector(`[data-testid=run-detail][data-run="${clipId}"]`);
    await page.waitForSelector('[data-testid=cat-clip].active');
    await page.waitForSelector(`[data-testid=run][data-id="${clipId}"]`);
    await page.waitForSelector('[data-testid=recap]', { state: 'detached' });
    // The clip row: a file of 13 s, the source named, its deaths moved into the clip's time.
    const [row] = sqlJson(app.db, `SELECT file_path, source_recording_id, deaths_json FROM recordings WHERE id = ${q(clipId)}`);
    assert.equal(row.source_recording_id, ID.dim3);
    assert.ok(existsSync(row.file_path), row.file_path);
    assert.ok(Math.abs(probeDuration(row.file_path) - 13) < 1, `clip of ${probeDuration(row.file_path)} s`);
    assert.deepEqual(JSON.parse(row.deaths_json).map((d) => [d.name, d.time]), [['Tasadin', 8], ['Bladewatch', 8]]);
    await page.waitForSelector('[data-testid=player][data-ready="1"]', { timeout: 20000 });
    assert.equal(await page.getAttribute('[data-testid=timeline-death] >> nth=0', 'data-time'), '8.00');
    await shot(page, 'clip-en');
  } finally {
    await browser.close();
  }
});

test('5,000 recordings: time to an interactive list and long tasks while scrolling (figures, no limits)', async () => {
  // 5,000 rows generated in a fresh program's library.db; the list is answered from that file
  // in the native row shape, since the real command stops at the newest 200.
  const base = T0 - 2 * 86_400_000;
  const many = await startWithLibrary(async ({ db }) => {
    sql(db, `WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 4999)
      INSERT INTO recordings (id, content_type, title, encounter_id, difficulty, pull_number, started_at, ended_at, success, file_path,
        deaths, deaths_json, roster_json, boss_hp_json, interrupts_json, bosses_json, meter_events_json, spans_json, lowest_hp_pct, file_size)
      SELECT printf('gen-%d', i), CASE WHEN i % 5 = 0 THEN 'mythic_plus' ELSE 'raid' END,
        CASE WHEN i % 5 = 0 THEN 'The Stonevault' ELSE (CASE i % 3 WHEN 0 THEN 'Dimensius, the All-Devouring' WHEN 1 THEN 'Fractillus' ELSE 'Loom''ithar' END) END,
        CASE WHEN i % 5 = 0 THEN NULL ELSE 3133 + (i % 3) END, CASE WHEN i % 5 = 0 THEN 2 + (i % 12) ELSE 14 + (i % 3) END, 1 + (i % 9),
        ${base} - i * 420000, ${base} - i * 420000 + 240000, CASE WHEN i % 4 = 0 THEN 1 ELSE 0 END, NULL,
        0, '[]', '[]', '[]', '[]', '[]', '[]', '[]', 20 + (i % 70), 100000000 FROM n`);
  });
  try {
    const browser = await browserFor(many, { locale: 'en-GB' });
    try {
      const real = await invokeNative(many, browser.cookie, 'list_recordings');
      assert.equal(real.length, 200);
      const all = await fullList(many, browser.cookie);
      assert.equal(all.length, 5000);
      // The scripted list is the real one continued: same keys in the same order, same rows.
      assert.deepEqual(all.slice(0, 200), real);
      const page = await browser.context.newPage();
      await scriptNative(page, { list_recordings: () => all });
      await page.addInitScript(() => {
        window.__long = [];
        new PerformanceObserver((l) => {
          for (const e of l.getEntries()) window.__long.push({ start: e.startTime, duration: e.duration });
        }).observe({ type: 'longtask', buffered: true });
        // When the first run row enters the page: the list is built and drawn.
        window.__listShown = null;
        new MutationObserver((_, o) => {
          if (document.querySelector('[data-testid=run]')) {
            window.__listShown = performance.now();
            o.disconnect();
          }
        }).observe(document, { childList: true, subtree: true });
      });
      await page.goto(many.origin + '/');
      await page.waitForSelector('[data-testid=run-detail]');
      await page.locator('[data-testid=run]').first().click();
      const interactive = await page.evaluate(() => performance.now());
      const nav = await page.evaluate(() => performance.getEntriesByType('navigation')[0].startTime);
      // The steps on the way: the page's script ran, the list's answer arrived, the list was drawn.
      const steps = await page.evaluate(() => ({
        domContentLoaded: performance.getEntriesByType('navigation')[0].domContentLoadedEventEnd,
        listAnswered: performance.getEntriesByType('resource').find((e) => e.name.endsWith('/ipc/list_recordings'))?.responseEnd ?? null,
        listShown: window.__listShown,
      }));
      const loadLong = await page.evaluate(() => window.__long.slice());
      await page.evaluate(() => (window.__long = []));
      const scroll = await page.evaluate(async () => {
        const el = document.querySelector('[data-testid=run-scroll]');
        const frames = [];
        let last = performance.now();
        for (let i = 0; i < 120; i++) {
          el.scrollTop += 900;
          await new Promise((r) => requestAnimationFrame(r));
          const now = performance.now();
          frames.push(now - last);
          last = now;
        }
        return { rows: document.querySelectorAll('[data-testid=run], [data-testid=session]').length, frames, height: el.scrollHeight };
      });
      const scrollLong = await page.evaluate(() => window.__long.slice());
      const figures = {
        interactiveMs: Math.round(interactive - nav),
        scriptDoneMs: Math.round(steps.domContentLoaded - nav),
        listAnsweredMs: steps.listAnswered === null ? null : Math.round(steps.listAnswered - nav),
        listShownMs: steps.listShown === null ? null : Math.round(steps.listShown - nav),
        loadLongTasks: loadLong.map((l) => Math.round(l.duration)),
        scrollLongTasks: scrollLong.map((l) => Math.round(l.duration)),
        worstScrollFrameMs: Math.round(Math.max(...scroll.frames)),
        rowsInPage: scroll.rows,
        listHeightPx: scroll.height,
      };
      console.log('library-5000', JSON.stringify(figures));
      await shot(page, 'library-5000-en');
      assert.ok(scroll.rows < 200, 'only the rows in view are in the page');
    } finally {
      await browser.close();
    }
  } finally {
    const result = await many.stop();
    assert.equal(result?.code, 0);
  }
});

// Every row of the library in the shape and order of list_recordings: the real command's rows
// for the newest 200, the same columns read from library.db for the rest.
async function fullList(target, cookie) {
  const real = await invokeNative(target, cookie, 'list_recordings');
  const keys = Object.keys(real[0]);
  const parse = (s, d) => (s ? JSON.parse(s) : d);
  const rows = sqlJson(target.db, 'SELECT * FROM recordings ORDER BY started_at DESC').map((c) => ({
    id: c.id, content_type: c.content_type, title: c.title, encounter_id: c.encounter_id, difficulty: c.difficulty, pull_number: c.pull_number,
    started_at: c.started_at, ended_at: c.ended_at, duration_secs: c.ended_at === null ? null : Math.trunc((c.ended_at - c.started_at) / 1000),
    success: c.success === null ? null : !!c.success, file_path: c.file_path, deaths: parse(c.deaths_json, []), keystone: parse(c.mplus_json, null),
    pvp: parse(c.pvp_json, null), roster: parse(c.roster_json, []), boss_hp: [], lowest_hp_pct: c.lowest_hp_pct, aborted: !!c.aborted,
    interrupts: parse(c.interrupts_json, []), permanent: !!c.permanent, recorder: c.recorder, recorder_guid: c.recorder_guid,
    bosses: parse(c.bosses_json, []), wcl_url: c.wcl_url, spans: parse(c.spans_json, []), file_size: c.file_size, cloud_record_id: c.cloud_record_id,
    advanced_logging: c.advanced_logging === null ? null : !!c.advanced_logging, recorder_tech: parse(c.recorder_tech_json, null),
    source_recording_id: c.source_recording_id, spans_schema_version: c.spans_schema_version, spans_phases_hash: c.spans_phases_hash,
    lead_in_ms: c.lead_in_ms,
  }));
  assert.deepEqual(Object.keys(rows[0]), keys);
  return rows;
}
