// End-to-end: the library and the run detail in Chromium against the real program. Recordings
// are real MP4 files made with ffmpeg in the program's recordings folder and played through
// its file address with Range; their rows live in the program's own library.db, written with
// sqlite3. The library commands the program does not serve yet (list_recordings, get_boss_hp,
// get_meter_events, create_clip, ...) are answered here from that same database.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { copyFileSync, existsSync, mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { browserFor, emitNative, scriptNative, shot, startApp } from './harness.mjs';

let app;
let db;
let video;
let rev = 1;

function sql(statement) {
  return execFileSync('sqlite3', ['-cmd', '.timeout 5000', db, statement], { encoding: 'utf8' });
}
function sqlJson(statement) {
  const out = execFileSync('sqlite3', ['-cmd', '.timeout 5000', '-json', db, statement], { encoding: 'utf8', maxBuffer: 256 << 20 });
  return out.trim() ? JSON.parse(out) : [];
}
const q = (v) => (v === null || v === undefined ? 'NULL' : typeof v === 'number' ? String(v) : `'${String(v).replaceAll("'", "''")}'`);
const j = (v) => (v === null || v === undefined ? 'NULL' : q(JSON.stringify(v)));

function insert(r) {
  sql(`INSERT INTO recordings (id, content_type, title, encounter_id, difficulty, pull_number, started_at, ended_at, success, file_path,
    deaths, deaths_json, mplus_json, roster_json, boss_hp_json, aborted, interrupts_json, permanent, recorder, bosses_json, meter_events_json,
    spans_json, lowest_hp_pct, file_size, lead_in_ms, source_recording_id) VALUES (${[
    r.id, r.content_type ?? 'raid', r.title, r.encounter_id ?? null, r.difficulty ?? null, r.pull_number ?? 1, r.started_at, r.ended_at,
    r.success === null || r.success === undefined ? null : r.success ? 1 : 0, r.file_path ?? null,
  ].map(q).join(', ')}, ${(r.deaths ?? []).length}, ${j(r.deaths ?? [])}, ${j(r.keystone ?? null)}, ${j(r.roster ?? [])}, ${j(r.boss_hp ?? [])}, 0,
    ${j(r.interrupts ?? [])}, 0, ${q(r.recorder ?? null)}, ${j([])}, ${j(r.meter ?? [])}, ${j(r.spans ?? [])}, ${q(r.lowest_hp_pct ?? null)},
    ${q(r.file_size ?? null)}, ${q(r.lead_in_ms ?? null)}, ${q(r.source_recording_id ?? null)})`);
  rev += 1;
}

// The row shape the native list answers, from the table's columns.
const parse = (s, d) => {
  try {
    return s ? JSON.parse(s) : d;
  } catch {
    return d;
  }
};
function listRows() {
  return sqlJson('SELECT * FROM recordings ORDER BY started_at DESC').map((c) => ({
    id: c.id, content_type: c.content_type, title: c.title, encounter_id: c.encounter_id, difficulty: c.difficulty, pull_number: c.pull_number,
    started_at: c.started_at, ended_at: c.ended_at, duration_secs: c.ended_at === null ? null : Math.trunc((c.ended_at - c.started_at) / 1000),
    success: c.success === null ? null : !!c.success, file_path: c.file_path, deaths: parse(c.deaths_json, []), keystone: parse(c.mplus_json, null),
    pvp: parse(c.pvp_json, null), roster: parse(c.roster_json, []), boss_hp: [], lowest_hp_pct: c.lowest_hp_pct, aborted: !!c.aborted,
    interrupts: parse(c.interrupts_json, []), permanent: !!c.permanent, recorder: c.recorder, recorder_guid: c.recorder_guid,
    bosses: parse(c.bosses_json, []), wcl_url: c.wcl_url, spans: parse(c.spans_json, []), file_size: c.file_size, cloud_record_id: c.cloud_record_id,
    advanced_logging: c.advanced_logging === null ? null : !!c.advanced_logging, recorder_tech: null, source_recording_id: c.source_recording_id,
    spans_schema_version: null, spans_phases_hash: null, lead_in_ms: c.lead_in_ms,
  }));
}
const column = (id, col) => parse(sqlJson(`SELECT ${col} AS v FROM recordings WHERE id = ${q(id)}`)[0]?.v, []);

function libraryCommands(extra = {}) {
  return {
    list_recordings: () => listRows(),
    get_library_rev: () => rev,
    get_boss_hp: ({ id }) => column(id, 'boss_hp_json'),
    get_meter_events: ({ id }) => column(id, 'meter_events_json'),
    get_identity: () => ({ name: 'Jaina' }),
    recording_advanced_logging: () => true,
    recording_phases_stale: () => false,
    get_audio_tracks: () => [],
    ...extra,
  };
}

const roster = [
  { guid: 'P-1', name: 'Jaina', realm: 'Aerie Peak', class: 'mage', spec: 'Frost', role: 'dps', faction: 0, spec_id: 64, item_level: 639, damage: 9_000_000, healing: 0, absorb: 0, overheal: 0, overkill: 0, talents: [] },
  { guid: 'P-2', name: 'Thrall', realm: 'Aerie Peak', class: 'shaman', spec: 'Restoration', role: 'healer', faction: 0, spec_id: 264, item_level: 641, damage: 800_000, healing: 7_500_000, absorb: 0, overheal: 1_200_000, overkill: 0, talents: [] },
  { guid: 'P-3', name: 'Varian', realm: 'Aerie Peak', class: 'warrior', spec: 'Protection', role: 'tank', faction: 0, spec_id: 73, item_level: 645, damage: 4_000_000, healing: 0, absorb: 0, overheal: 0, overkill: 0, talents: [] },
];
const death = {
  name: 'Jaina', time: 10, cause_id: 0, cause: 'Crushing Blow',
  recap: [
    { spell_id: 0, spell: 'Shadow Bolt', source_id: 0, source: 'Boss', amount: 400000, kind: 'dmg', overkill: false, periodic: false, hp_pct: 60, hp: 600000, max_hp: 1000000, secs_before: 6 },
    { spell_id: 0, spell: 'Riptide', source_id: 0, source: 'Thrall', amount: 150000, kind: 'heal', overkill: false, periodic: true, hp_pct: 75, hp: 750000, max_hp: 1000000, secs_before: 4 },
    { spell_id: 0, spell: 'Crushing Blow', source_id: 0, source: 'Boss', amount: 900000, kind: 'dmg', overkill: true, periodic: false, hp_pct: 0, hp: 0, max_hp: 1000000, secs_before: 0 },
  ],
  defensives: [
    { spell_id: 45438, name: 'Ice Block', kind: 'own', status: 'available', secs_ago: null, caster: null, requires_warlock: false, duration_secs: 10, charges_total: 1, charges_available: 1 },
    { spell_id: 342245, name: 'Alter Time', kind: 'own', status: 'on_cooldown', secs_ago: 5, caster: null, requires_warlock: false, duration_secs: 2, charges_total: 1, charges_available: 0 },
    { spell_id: 6262, name: 'Healthstone', kind: 'potion', status: 'available', secs_ago: null, caster: null, requires_warlock: true, duration_secs: 0, charges_total: 1, charges_available: 1 },
    { spell_id: 33206, name: 'Pain Suppression', kind: 'external', status: 'active_at_death', secs_ago: 3, caster: 'Anduin', requires_warlock: false, duration_secs: 8, charges_total: 1, charges_available: 0 },
  ],
};
const DAY = new Date();
DAY.setHours(20, 0, 0, 0);
const T0 = DAY.getTime() - 86_400_000; // yesterday evening

before(async () => {
  app = await startApp();
  db = join(app.dataDir, 'library.db');
  for (let i = 0; i < 100 && !existsSync(db); i++) await new Promise((r) => setTimeout(r, 50));
  const folder = join(app.recordingsDir, 'Raids', 'test');
  mkdirSync(folder, { recursive: true });
  video = join(folder, 'recording_1.mp4');
  // 60 s with a visible clock, a key frame every second and a sound track.
  execFileSync('ffmpeg', ['-v', 'error', '-f', 'lavfi', '-i', 'testsrc2=size=640x360:rate=30:duration=60', '-f', 'lavfi', '-i', 'sine=frequency=440:duration=60',
    '-c:v', 'libx264', '-preset', 'ultrafast', '-g', '30', '-pix_fmt', 'yuv420p', '-c:a', 'aac', '-shortest', '-movflags', '+faststart', video]);
  const base = { title: 'Cragpine', encounter_id: 3009, difficulty: 15, roster, recorder: 'Jaina' };
  insert({ ...base, id: 'pull-1', pull_number: 1, started_at: T0, ended_at: T0 + 60_000, success: false, lowest_hp_pct: 55, file_path: null });
  insert({ ...base, id: 'pull-2', pull_number: 2, started_at: T0 + 5 * 60_000, ended_at: T0 + 6 * 60_000, success: false, lowest_hp_pct: 31, file_path: null });
  insert({
    ...base, id: 'pull-3', pull_number: 3, started_at: T0 + 10 * 60_000, ended_at: T0 + 11 * 60_000, success: false, lowest_hp_pct: 22,
    file_path: video, lead_in_ms: 2500, file_size: 4_000_000, deaths: [death],
    interrupts: [{ time: 20, source: 'Varian', spell_id: 0, spell: 'Shadow Bolt' }],
    boss_hp: Array.from({ length: 12 }, (_, k) => ({ t: k * 5, hp: Math.max(22, 100 - k * 7) })),
    spans: [{ kind: 'phase', id: 1, name: 'Phase 1', start: 0, end: 30, ok: true }, { kind: 'phase', id: 2, name: 'Phase 2', start: 30, end: 55, ok: true }],
    meter: Array.from({ length: 50 }, (_, k) => ({ t: k, source: k % 2 ? 'Jaina' : 'Varian', target: 0, spell_id: 0, kind: 'dmg', amount: 1000 })),
  });
  insert({ id: 'key-1', content_type: 'mythic_plus', title: 'The Stonevault', difficulty: 10, started_at: T0 - 86_400_000, ended_at: T0 - 86_400_000 + 1_800_000, success: true,
    keystone: { keystone_level: 10, affixes: [], map_id: 2652, duration_ms: 1_800_000, run_rio: null, total_rio: null }, roster });
});

after(async () => {
  const result = await app?.stop();
  assert.equal(result?.code, 0);
});

test('library: sessions and days, search kept across reload, "library-changed" re-lists', async () => {
  const browser = await browserFor(app, { locale: 'en-GB' });
  try {
    const page = await browser.context.newPage();
    await scriptNative(page, libraryCommands());
    await page.goto(app.origin + '/');
    const session = page.locator('[data-testid=session]');
    await session.waitFor();
    assert.match(await session.innerText(), /Cragpine/);
    assert.match(await session.innerText(), /3 Pulls/);
    assert.match((await page.locator('[data-testid=day]').first().innerText()).replace(/\s+/g, ' '), /^Yesterday 3$/i);
    // The newest pull is selected and its session open.
    await page.waitForSelector('[data-testid=run-detail][data-run=pull-3]');
    assert.equal(await page.locator('[data-testid=run][data-id]').count(), 4);
    await shot(page, 'library-sessions-en');

    await page.fill('[data-testid=search]', 'stone');
    await page.waitForFunction(() => document.querySelectorAll('[data-testid=run]').length === 1);
    await page.click('[data-testid=cat-raid]');
    await page.click('[data-testid=diff-H]');
    await page.reload();
    await page.waitForSelector('[data-testid=cat-raid].active');
    await page.waitForSelector('[data-testid=diff-H][style*="color"]');
    await page.click('[data-testid=cat-all]');
    assert.equal(await page.inputValue('[data-testid=search]'), 'stone');
    await page.fill('[data-testid=search]', '');

    insert({ id: 'pull-4', title: 'Cragpine', encounter_id: 3009, difficulty: 15, pull_number: 4, started_at: T0 + 15 * 60_000, ended_at: T0 + 16 * 60_000, success: true, roster });
    await emitNative(app, browser.cookie, 'library-changed', null);
    await page.waitForFunction(() => /4 Pulls/.test(document.querySelector('[data-testid=session]')?.textContent ?? ''));
  } finally {
    await browser.close();
  }
});

test('run detail: plays the local file with Range, markers at video time with the lead-in, recap and a clip around the death', async () => {
  const browser = await browserFor(app, { locale: 'en-GB' });
  try {
    const page = await browser.context.newPage();
    const ranges = [];
    page.on('request', (r) => r.url().includes('/asset/') && r.headers().range && ranges.push(r.headers().range));
    const native = await scriptNative(page, libraryCommands({
      create_clip: ({ recordingId, title, startSecs, endSecs }) => {
        const clip = join(app.recordingsDir, 'Raids', 'test', 'recording_1_clip.mp4');
        copyFileSync(video, clip);
        const now = Date.now();
        insert({ id: 'clip-1', content_type: 'clip', title, started_at: now, ended_at: now + (endSecs - startSecs) * 1000, file_path: clip, source_recording_id: recordingId, roster });
        return 'clip-1';
      },
    }));
    await page.goto(app.origin + '/');
    await page.click('[data-testid=run][data-id=pull-3]');
    await page.waitForSelector('[data-testid=run-detail][data-run=pull-3]');
    await page.waitForSelector('[data-testid=player][data-ready="1"]', { timeout: 20000 });
    assert.ok(ranges.length > 0, 'the video is fetched with Range requests');

    // The death at fight time 10 s lies at 12.5 s of video (2.5 s lead-in) in all three places.
    assert.equal(await page.getAttribute('[data-testid=timeline-death]', 'data-time'), '12.50');
    assert.equal(await page.getAttribute('[data-testid=death]', 'data-time'), '12.50');
    const markerLeft = await page.$eval('[data-testid=player-marker][data-type=death]', (el) => parseFloat(el.style.left));
    assert.ok(Math.abs(markerLeft - (12.5 / 60) * 100) < 0.01, `marker at ${markerLeft}%`);
    assert.equal(await page.getAttribute('[data-testid=timeline-phase] >> nth=1', 'data-time'), '32.50');
    await page.waitForSelector('[data-testid=boss-hp]');

    // Seeking: a click on the progress bar at 75 % moves the video to 45 s.
    const bar = await page.locator('[data-testid=progress]').boundingBox();
    await page.mouse.click(bar.x + bar.width * 0.75, bar.y + bar.height / 2);
    await page.waitForFunction(() => Math.abs(document.querySelector('[data-testid=video]').currentTime - 45) < 0.6);
    // The marker key jumps to 5 s before the death.
    await page.click('[data-testid=cat-all]');
    await page.evaluate(() => document.querySelector('[data-testid=video]').pause());
    await page.evaluate(() => (document.querySelector('[data-testid=video]').currentTime = 0));
    await page.waitForFunction(() => document.querySelector('[data-testid=time]').textContent.startsWith('00:00'));
    await page.keyboard.press('d');
    await page.waitForFunction(() => Math.abs(document.querySelector('[data-testid=video]').currentTime - 7.5) < 0.6);
    await page.evaluate(() => document.querySelector('[data-testid=video]').pause());
    await page.evaluate(() => (document.querySelector('[data-testid=video]').currentTime = 14));
    await page.waitForFunction(() => document.querySelector('[data-testid=time]').textContent.startsWith('00:14'));
    await shot(page, 'run-detail-timeline-en');

    await page.click('[data-testid=death] .sp-main');
    await page.waitForSelector('[data-testid=recap]');
    assert.equal(await page.locator('[data-testid=defensive][data-status=active_at_death]').count(), 1);
    assert.equal(await page.locator('[data-testid=defensive][data-status=on_cooldown]').count(), 1);
    assert.equal(await page.locator('[data-testid=defensive][data-status=available]').count(), 1, 'the warlock-only consumable stays hidden without a warlock');
    await page.waitForSelector('[data-testid=recap-curve]');
    await shot(page, 'death-recap-en');

    await page.click('[data-testid=recap-clip]');
    await page.waitForSelector('[data-testid=run-detail][data-run=clip-1]');
    assert.deepEqual(native.of('create_clip'), [{ recordingId: 'pull-3', title: 'Jaina – Death (Cragpine)', startSecs: 4.5, endSecs: 17.5, audioTracks: null }]);
    await page.waitForSelector('[data-testid=cat-clip].active');
    await page.waitForSelector('[data-testid=recap]', { state: 'detached' });
  } finally {
    await browser.close();
  }
});

test('5,000 recordings: time to an interactive list and long tasks while scrolling (figures, no limits)', async () => {
  const many = [];
  const base = T0 - 2 * 86_400_000;
  for (let i = 0; i < 5000; i++) {
    const started = base - i * 7 * 60_000;
    many.push({
      id: `gen-${i}`, content_type: i % 5 === 0 ? 'mythic_plus' : 'raid', title: i % 5 === 0 ? 'The Stonevault' : ['Cragpine', 'Ulgrax', 'Queen Ansurek'][i % 3],
      encounter_id: i % 5 === 0 ? null : 3009 + (i % 3), difficulty: i % 5 === 0 ? 2 + (i % 12) : 14 + (i % 3), pull_number: 1 + (i % 9), started_at: started,
      ended_at: started + 240_000, duration_secs: 240, success: i % 4 === 0, file_path: null, deaths: [], keystone: null, pvp: null, roster: [], boss_hp: [],
      lowest_hp_pct: 20 + (i % 70), aborted: false, interrupts: [], permanent: false, recorder: null, recorder_guid: null, bosses: [], wcl_url: null,
      spans: [], file_size: 1e8, cloud_record_id: null, advanced_logging: null, recorder_tech: null, source_recording_id: null,
      spans_schema_version: null, spans_phases_hash: null, lead_in_ms: null,
    });
  }
  const browser = await browserFor(app, { locale: 'en-GB' });
  try {
    const page = await browser.context.newPage();
    await scriptNative(page, libraryCommands({ list_recordings: () => many }));
    await page.addInitScript(() => {
      window.__long = [];
      new PerformanceObserver((l) => {
        for (const e of l.getEntries()) window.__long.push({ start: e.startTime, duration: e.duration });
      }).observe({ type: 'longtask', buffered: true });
    });
    await page.goto(app.origin + '/');
    await page.waitForSelector('[data-testid=run-detail]');
    await page.locator('[data-testid=run]').first().click();
    const interactive = await page.evaluate(() => performance.now());
    const nav = await page.evaluate(() => performance.getEntriesByType('navigation')[0].startTime);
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
    const worstFrame = Math.max(...scroll.frames);
    const figures = {
      interactiveMs: Math.round(interactive - nav),
      loadLongTasks: loadLong.map((l) => Math.round(l.duration)),
      scrollLongTasks: scrollLong.map((l) => Math.round(l.duration)),
      worstScrollFrameMs: Math.round(worstFrame),
      rowsInPage: scroll.rows,
      listHeightPx: scroll.height,
    };
    console.log('library-5000', JSON.stringify(figures));
    await shot(page, 'library-5000-en');
    assert.ok(scroll.rows < 200, 'only the rows in view are in the page');
  } finally {
    await browser.close();
  }
});
