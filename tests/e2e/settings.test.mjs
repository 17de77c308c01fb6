// End-to-end: the settings page, the first-start wizard and the help page in Chromium against
// the real program: settings, storage figures and clean-up, device lists and the microphone
// preview are the program's own. Scripted through the harness are only states the test machine
// cannot reach (a failed settings read, a found game install, an available update, a slow save,
// announcements and the stand-in stream of the cover-slot test).
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import { copyFileSync, existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, truncateSync } from 'node:fs';
import http from 'node:http';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { browserFor, callNative, emitNative, scriptNative, settled, shot, widenConnectSrc } from './harness.mjs';
import { insertRecording, makeVideo, q, sql, sqlJson, startWithLibrary } from './library_db.mjs';

// The library the program starts with: six finished raid recordings of 8 GB each (a real
// short MP4, lengthened to that size as a sparse file so that no disk space is used), one day
// apart; the oldest is kept permanently.
const GB = 1e9;
const STORED = Array.from({ length: 6 }, (_, i) => ({
  id: `rec-${i}`, title: `Pull ${i + 1}`, started_at: Date.UTC(2025, 0, 2 + i, 20), success: i % 2 === 0, permanent: i === 0,
}));

let app;
before(async () => {
  app = await startWithLibrary(async ({ db, recordingsDir }) => {
    const scratch = mkdtempSync(join(tmpdir(), 'korvalen-video-'));
    const video = join(scratch, 'v.mp4');
    makeVideo(video, 10);
    for (const r of STORED) {
      const d = new Date(r.started_at);
      const day = d.toISOString().slice(0, 10);
      const stem = `recording_${day.replaceAll('-', '')}_200000`;
      const folder = join(recordingsDir, 'Raid', day, stem);
      mkdirSync(folder, { recursive: true });
      r.file_path = join(folder, stem + '.mp4');
      copyFileSync(video, r.file_path);
      truncateSync(r.file_path, 8 * GB);
      insertRecording(db, {
        id: r.id, title: r.title, started_at: r.started_at, ended_at: r.started_at + 300000, success: r.success,
        file_path: r.file_path, file_size: 8 * GB, encounter_id: 3000 + 1, difficulty: 16, recorder: 'cpu',
      });
      if (r.permanent) sql(db, `UPDATE recordings SET permanent = 1 WHERE id = ${q(r.id)}`);
    }
    rmSync(scratch, { recursive: true, force: true });
  });
});
after(async () => {
  const result = await app?.stop();
  assert.equal(result?.code, 0);
});

// Commands scripted for one test: a state the program cannot be brought into here. Everything
// else the page sends reaches the real program.
function sideCommands(extra = {}) {
  return { ...extra };
}

async function call(page, cmd, args) {
  return page.evaluate(async ([c, a]) => {
    const res = await fetch('/ipc/' + c, { method: 'POST', body: JSON.stringify(a ?? {}) });
    if (!res.ok) throw new Error(c + ': ' + (await res.text()));
    return res.json();
  }, [cmd, args]);
}

// The tests share one program; a test that reads texts sets the stored language first.
async function useLanguage(page, lang) {
  await call(page, 'save_settings', { settings: { ...(await call(page, 'get_settings')), language: lang } });
  await page.reload();
  await page.waitForSelector(`html[lang=${lang}]`);
}

// The wizard shows step `n` and its card has finished sliding in.
async function onStep(page, n) {
  try {
    await page.waitForSelector(`[data-testid=onboarding][data-step="${n}"]`);
    await settled(page);
  } catch (e) {
    const at = await page.getAttribute('[data-testid=onboarding]', 'data-step', { timeout: 1000 }).catch(() => 'none');
    throw new Error(`the wizard did not reach step ${n} (it shows step ${at}): ${e.message}`);
  }
}

test('first start shows the wizard; finishing saves its choices over a fresh read of the settings', async () => {
  const browser = await browserFor(app, { locale: 'en-GB', onboarded: false });
  try {
    const page = await browser.context.newPage();
    // The program finds the log folder beside a running game's executable; no game runs here.
    await scriptNative(page, sideCommands({ detect_log_dir: () => '/games/World of Warcraft/_retail_/Logs' }));
    await page.goto(app.origin + '/');
    await page.waitForSelector('[data-testid=onboarding][data-step="1"]');
    await shot(page, 'onboarding-1-en');
    await page.click('[data-testid=ob-start]');
    await page.waitForSelector('[data-testid=onboarding][data-step="2"]');
    await page.click('[data-testid=ob-detect]');
    await page.waitForSelector('[data-testid=ob-game]');
    await shot(page, 'onboarding-2-en');
    await page.click('[data-testid=ob-next]');
    await page.waitForSelector('[data-testid=onboarding][data-step="3"]');
    await shot(page, 'onboarding-3-en');
    await page.click('[data-testid=ob-next]');
    await page.waitForSelector('[data-testid=onboarding][data-step="4"]');
    await page.click('[data-testid=ob-pvp]');
    await page.click('[data-testid=ob-raid-mythic]');
    await shot(page, 'onboarding-4-en');
    await page.click('[data-testid=ob-next]');
    await page.waitForSelector('[data-testid=onboarding][data-step="5"]');
    await page.fill('[data-testid=ob-app-text]', 'spotify');
    await page.press('[data-testid=ob-app-text]', 'Enter');
    await page.waitForSelector('[data-testid=ob-app]:has-text("spotify.exe")');
    await shot(page, 'onboarding-5-en');
    await page.click('[data-testid=ob-next]');
    await page.waitForSelector('[data-testid=onboarding][data-step="6"]');
    await shot(page, 'onboarding-6-en');
    await page.click('[data-testid=ob-next]');
    await page.waitForSelector('[data-testid=onboarding][data-step="7"]');
    await shot(page, 'onboarding-7-en');

    // Something else changes the settings while the wizard is open; it must survive.
    const s = await call(page, 'get_settings');
    await call(page, 'save_settings', { settings: { ...s, storage_cap_gb: 77 } });
    await page.click('[data-testid=ob-open]');
    await page.waitForSelector('[data-testid=onboarding]', { state: 'detached' });
    const after = await call(page, 'get_settings');
    assert.equal(after.storage_cap_gb, 77);
    assert.equal(after.record_pvp, true);
    assert.equal(after.raid_mythic, false);
    assert.equal(after.language, 'en');
    assert.deepEqual(after.audio_apps, ['spotify.exe']);
    assert.deepEqual(after.games, [{ version: 'retail', log_dir: '/games/World of Warcraft/_retail_/Logs', enabled: true }]);
    assert.equal(await page.evaluate(() => localStorage.getItem('ui.onboarded')), '1');
    await page.reload();
    await page.waitForSelector('[data-testid=rail]');
    assert.equal(await page.$('[data-testid=onboarding]'), null);
  } finally {
    await browser.close();
  }
});

test('leaving the wizard with Escape saves nothing', async () => {
  const browser = await browserFor(app, { locale: 'en-GB', onboarded: false });
  try {
    const page = await browser.context.newPage();
    const native = await scriptNative(page, sideCommands());
    await page.goto(app.origin + '/');
    // Each click waits until the last one's card has slid in.
    await page.click('[data-testid=ob-start]');
    await onStep(page, 2);
    await page.click('[data-testid=ob-next]');
    await onStep(page, 3);
    await page.click('[data-testid=ob-next]');
    await onStep(page, 4);
    await page.click('[data-testid=ob-pvp]');
    await page.keyboard.press('Escape');
    await page.waitForSelector('[data-testid=onboarding]', { state: 'detached' });
    assert.equal(await page.evaluate(() => localStorage.getItem('ui.onboarded')), '1');
    assert.deepEqual(native.of('save_settings'), []);
  } finally {
    await browser.close();
  }
});

test('a failed get_settings is shown and never offers the built-in values for saving', async () => {
  const browser = await browserFor(app, { locale: 'en-GB' });
  try {
    const page = await browser.context.newPage();
    const native = await scriptNative(page, sideCommands({ get_settings: () => { throw 'path contains invalid UTF-8 characters'; } }));
    await page.goto(app.origin + '/');
    await page.click('[data-testid=nav-settings]');
    await page.waitForSelector('[data-testid=load-error]:has-text("path contains invalid UTF-8 characters")');
    // The built-in form's language does not replace the page's.
    assert.equal(await page.getAttribute('html', 'lang'), 'en');
    await page.click('[data-testid=nav-act]');
    await shot(page, 'settings-load-failed-en');
    // The built-in values are shown for reference only: nothing can be edited or saved.
    assert.equal(await page.isDisabled('[data-testid=toggle-record_raid]'), true);
    assert.equal(await page.$('[data-testid=save-bar]'), null);
    assert.equal(await page.$('[data-testid^=dirty-]'), null);
    // Leaving does not ask: there is nothing of the player's to lose.
    await page.click('[data-testid=settings-back]');
    await page.waitForSelector('[data-testid=settings]', { state: 'detached' });
    assert.deepEqual(native.of('save_settings'), []);
  } finally {
    await browser.close();
  }
});

// A value to set and check per section, through the real settings commands.
const SECTIONS = [
  { id: 'general', edit: (p) => p.click('[data-testid=toggle-start_minimized]'), key: 'start_minimized', want: true },
  { id: 'games', edit: async (p) => { await p.click('[data-testid=add-game]'); await p.locator('[data-testid=game-dir]').last().fill('/wow/_classic_/Logs'); },
    key: 'games', want: (v) => v.at(-1).log_dir === '/wow/_classic_/Logs' && v.at(-1).enabled === true },
  { id: 'act', edit: (p) => p.click('[data-testid=chip-raid_lfr]'), key: 'raid_lfr', want: false },
  { id: 'storage', edit: (p) => p.fill('[data-testid=storage-cap]', '250'), key: 'storage_cap_gb', want: 250 },
  { id: 'video', edit: (p) => p.selectOption('[data-testid=quality]', 'medium'), key: 'quality', want: 'medium' },
  { id: 'audio', edit: (p) => p.fill('[data-testid=desktop-volume]', '0.35'), key: 'desktop_volume', want: 0.35 },
  { id: 'overlay', edit: (p) => p.click('[data-testid=add-slot]'), key: 'cover_slots', want: (v) => v.length === 2 },
  { id: 'cloud', edit: (p) => p.fill('[data-testid=speed-limit]', '1.5'), key: 'upload_speed_limit_kbps', want: 1536 },
];

test('each section saves through the program and shows the saved value after a reload', async () => {
  const browser = await browserFor(app, { locale: 'en-GB' });
  try {
    const page = await browser.context.newPage();
    await scriptNative(page, sideCommands());
    await page.goto(app.origin + '/');
    await page.click('[data-testid=nav-settings]');
    await page.waitForSelector('[data-testid=section-general]');
    for (const s of SECTIONS) {
      await page.click(`[data-testid=nav-${s.id}]`);
      await page.waitForSelector(`[data-testid=section-${s.id}]`);
      await s.edit(page);
      await page.waitForSelector(`[data-testid=dirty-${s.id}]`);
      await shot(page, `settings-${s.id}-en`);
      await page.click('[data-testid=save]');
      await page.waitForSelector('[data-testid=saved]');
      assert.equal(await page.$(`[data-testid=dirty-${s.id}]`), null);
      const stored = (await call(page, 'get_settings'))[s.key];
      if (typeof s.want === 'function') assert.ok(s.want(stored), `${s.key}: ${JSON.stringify(stored)}`);
      else assert.deepEqual(stored, s.want);
    }
    // The act section never asks for a restart: the rules apply when saved.
    await page.click('[data-testid=nav-act]');
    const text = await page.textContent('[data-testid=section-act]');
    assert.doesNotMatch(text, /restart/i);
    await page.click('[data-testid=nav-integrations]');
    const db = await call(page, 'get_encounter_db_info');
    // The program's own answer: its version, or "not loaded yet" before a database was fetched.
    const dbText = db.schema_version > 0 ? `v${db.schema_version} · ${db.encounter_count} bosses` : 'not loaded yet';
    await page.waitForSelector(`[data-testid=encounter-db]:has-text("${dbText}")`);
    await shot(page, 'settings-integrations-en');

    await page.reload();
    await page.click('[data-testid=nav-settings]');
    await page.click('[data-testid=nav-storage]');
    assert.equal(await page.inputValue('[data-testid=storage-cap]'), '250');
    await page.click('[data-testid=nav-cloud]');
    assert.equal(await page.inputValue('[data-testid=speed-limit]'), '1.5');
    await page.click('[data-testid=nav-audio]');
    assert.equal(await page.inputValue('[data-testid=desktop-volume]'), '0.35');
  } finally {
    await browser.close();
  }
});

// What runs past the right edge of its section (a cut-off control), as "tag.class right>edge".
function overflowing(page, id) {
  return page.$eval(`[data-testid=section-${id}]`, (sec) => {
    const edge = sec.getBoundingClientRect().right;
    return [...sec.querySelectorAll('*')]
      .filter((e) => { const b = e.getBoundingClientRect(); return b.width > 0 && b.right > edge + 1; })
      .map((e) => `${e.tagName.toLowerCase()}.${e.className} ${Math.round(e.getBoundingClientRect().right)}>${Math.round(edge)}`);
  });
}

test('every section fits its card at 1200 × 800 and 1440 × 900; the narrow rail keeps its status in a popover', async () => {
  const browser = await browserFor(app, { locale: 'en-GB', viewport: { width: 1200, height: 800 } });
  try {
    const page = await browser.context.newPage();
    await scriptNative(page, sideCommands());
    await page.goto(app.origin + '/');
    await useLanguage(page, 'en');
    for (const [w, h] of [[1200, 800], [1440, 900]]) {
      await page.setViewportSize({ width: w, height: h });
      await page.click('[data-testid=nav-settings]');
      for (const id of ['general', 'games', 'act', 'storage', 'video', 'audio', 'overlay', 'cloud', 'integrations']) {
        await page.click(`[data-testid=nav-${id}]`);
        await page.waitForSelector(`[data-testid=section-${id}]`);
        assert.deepEqual(await overflowing(page, id), [], `${id} at ${w} × ${h}`);
        await shot(page, `settings-${id}-${w}-en`);
      }
      // The page itself never scrolls sideways.
      assert.equal(await page.evaluate(() => document.documentElement.scrollWidth <= innerWidth), true, `${w} × ${h}`);
    }
    // At 1200 px the rail is narrow: the status card (local storage, recording button) moves
    // into the cloud dot's popover instead of being squeezed into 64 px.
    // The page narrows its rail after the resize event, so the card leaves it a moment later.
    await page.setViewportSize({ width: 1200, height: 800 });
    await page.waitForSelector('[data-testid=account]');
    await page.waitForSelector('[data-testid=rail] [data-testid=status-card]', { state: 'detached' });
    assert.equal(await page.$('[data-testid=rail] [data-testid=status-card]'), null);
    await page.click('[data-testid=account]');
    await page.waitForSelector('[data-testid=status-card] [data-testid=sc-local]');
    await shot(page, 'settings-narrow-status-en');
  } finally {
    await browser.close();
  }
});

test('unsaved changes survive switching sections and leaving asks first; microphone edits show saved only after the answer', async () => {
  const browser = await browserFor(app, { locale: 'de-DE' });
  try {
    const page = await browser.context.newPage();
    // The save is held until the test lets it go; the button is disabled before the request has
    // reached the handler, so the test waits for the request itself.
    let releaseSave;
    let saveArrived;
    const arrived = new Promise((resolve) => (saveArrived = resolve));
    const native = await scriptNative(page, sideCommands({
      save_settings: (args) => new Promise((resolve) => {
        releaseSave = () => resolve(args);
        saveArrived();
      }),
    }));
    await page.goto(app.origin + '/');
    await page.click('[data-testid=nav-settings]');
    await page.click('[data-testid=nav-audio]');
    await page.click('[data-testid=toggle-record_mic]');
    // A device of the program's own list (the fake microphone of the test sound server).
    await page.selectOption('[data-testid=mic-device]', 'fakemic');
    await page.fill('[data-testid=mic-volume]', '0.6');
    await page.click('[data-testid=nav-video]');
    await page.click('[data-testid=nav-audio]');
    assert.equal(await page.inputValue('[data-testid=mic-device]'), 'fakemic');
    assert.equal(await page.inputValue('[data-testid=mic-volume]'), '0.6');
    await page.waitForSelector('[data-testid=dirty-audio]');

    // Declining the question stays on the page with the edits.
    page.once('dialog', (d) => d.dismiss());
    await page.click('[data-testid=settings-back]');
    await page.waitForSelector('[data-testid=dirty-audio]');

    await page.click('[data-testid=save]');
    await page.waitForSelector('[data-testid=save][disabled]');
    await arrived;
    assert.equal(await page.$('[data-testid=saved]'), null);
    releaseSave();
    await page.waitForSelector('[data-testid=saved]');
    const sent = native.of('save_settings')[0].settings;
    assert.equal(sent.mic_device_id, 'fakemic');
    assert.equal(sent.mic_volume, 0.6);
    assert.equal(sent.record_mic, true);

    // A new edit; leaving by the rail asks too, and declining keeps the page and the edit.
    await page.click('[data-testid=toggle-record_desktop]');
    page.once('dialog', (d) => d.dismiss());
    await page.click('[data-testid=nav-help]');
    await page.waitForSelector('[data-testid=dirty-audio]');
    assert.equal(await page.$('[data-testid=help]'), null);
    // Leaving and accepting: the edit is dropped.
    page.once('dialog', (d) => d.accept());
    await page.click('[data-testid=settings-back]');
    await page.waitForSelector('[data-testid=settings]', { state: 'detached' });
  } finally {
    await browser.close();
  }
});

// A sine (20 s) into the sound server's sink "micsink", which the fake microphone "fakemic"
// records (scripts/test sets both up); stopped with kill().
function playIntoFakeMic() {
  const dir = mkdtempSync(join(tmpdir(), 'korvalen-tone-'));
  const raw = join(dir, 'tone.raw');
  execFileSync('ffmpeg', ['-v', 'error', '-f', 'lavfi', '-i', 'sine=frequency=440:sample_rate=48000:duration=20', '-ac', '2', '-f', 's16le', raw]);
  // A quarter second of buffer: a loaded machine starves a short one, and the gaps read as silence.
  const play = spawn('pacat', ['-p', '-d', 'micsink', '--raw', '--format=s16le', '--rate=48000', '--channels=2', '--latency-msec=250', raw],
    { stdio: 'ignore' });
  return {
    kill: () => {
      play.kill();
      rmSync(dir, { recursive: true, force: true });
    },
  };
}

function soundServerRuns() {
  try {
    execFileSync('pactl', ['info'], { stdio: 'ignore' });
    return execFileSync('pactl', ['list', 'short', 'sources'], { encoding: 'utf8' }).includes('fakemic');
  } catch {
    return false;
  }
}

test('microphone meter moves when the fake microphone plays; device change restarts the preview', async (t) => {
  if (!soundServerRuns()) {
    const text = 'no sound server with the fake microphone "fakemic" (run through scripts/test)';
    if (process.env.CI) throw new Error(text);
    t.skip(text);
    return;
  }
  const browser = await browserFor(app, { locale: 'en-GB' });
  let tone;
  try {
    const page = await browser.context.newPage();
    const native = await scriptNative(page, sideCommands());
    await page.goto(app.origin + '/');
    await useLanguage(page, 'en');
    await page.click('[data-testid=nav-settings]');
    await page.click('[data-testid=nav-audio]');
    if (!(await page.isChecked('[data-testid=toggle-record_mic]'))) await page.click('[data-testid=toggle-record_mic]');
    // The program's own device list names the fake microphone.
    await page.waitForSelector('[data-testid=mic-device] option[value=fakemic]', { state: 'attached' });
    const devices = await page.$$eval('[data-testid=mic-device] option', (els) => els.map((e) => e.value));
    await page.selectOption('[data-testid=mic-device]', 'fakemic');
    const level = async () => Number(await page.getAttribute('[data-testid=mic-meter]', 'data-level'));
    // Silence first (the sink is fed zeros): the meter stays at the bottom.
    for (let i = 0; i < 100 && !native.of('start_mic_preview').some((a) => a.deviceId === 'fakemic'); i++) await new Promise((r) => setTimeout(r, 50));
    assert.ok(native.of('start_mic_preview').some((a) => a.deviceId === 'fakemic'), JSON.stringify(native.of('start_mic_preview')));
    assert.ok((await level()) <= -60, `silent level ${await level()}`);

    tone = playIntoFakeMic();
    // A sine of amplitude 1/8: about -18 dBFS at its peaks, -21 dBFS as RMS.
    // Level and bar are read together, from the same frame.
    const loud = await (await page.waitForFunction(() => {
      const meter = document.querySelector('[data-testid=mic-meter]');
      const fill = document.querySelector('[data-testid=mic-meter-fill]');
      const level = Number(meter?.dataset.level);
      if (!fill || !(level > -30)) return null;
      return { level, fill: fill.getBoundingClientRect().width / fill.parentElement.getBoundingClientRect().width };
    }, null, { timeout: 15000 })).jsonValue();
    assert.ok(loud.level < -10, `tone level ${loud.level}`);
    assert.ok(loud.fill > 0.4, `meter fill ${loud.fill}`);
    await page.waitForSelector('[data-testid=mic-reading]:has-text("dBFS")');
    await shot(page, 'settings-audio-meter-en');
    tone.kill();
    tone = null;
    await page.waitForFunction(() => Number(document.querySelector('[data-testid=mic-meter]')?.dataset.level) <= -60, null, { timeout: 15000 });

    // Another device of the list restarts the preview on it.
    const other = devices.find((d) => d && d !== 'fakemic');
    if (other !== undefined) {
      const before = native.of('start_mic_preview').length;
      await page.selectOption('[data-testid=mic-device]', other);
      for (let i = 0; i < 100 && native.of('start_mic_preview').length <= before; i++) await new Promise((r) => setTimeout(r, 50));
      assert.deepEqual(native.of('start_mic_preview').at(-1), { deviceId: other });
      assert.ok(native.of('stop_mic_preview').length >= 1);
    }
    // Leave without keeping the edits.
    page.once('dialog', (d) => d.accept());
    await page.click('[data-testid=settings-back]');
    await page.waitForSelector('[data-testid=settings]', { state: 'detached' });
  } finally {
    tone?.kill();
    await browser.close();
  }
});

test('the clean-up dialog lists exactly what preview_storage_cleanup answers, and the clean-up removes those recordings', async () => {
  const browser = await browserFor(app, { locale: 'de-DE' });
  try {
    const page = await browser.context.newPage();
    const native = await scriptNative(page, sideCommands());
    await page.goto(app.origin + '/');
    await useLanguage(page, 'de');
    await page.click('[data-testid=nav-settings]');
    await page.click('[data-testid=nav-storage]');
    // The program's own figures: 48 GB in six raid recordings, kills and wipes apart (German separators).
    await page.waitForSelector('[data-testid=storage-used]:has-text("48,0 GB")');
    // The rail's local figure is the program's too.
    await page.waitForSelector('[data-testid=sc-local]:text-matches("^48 GB( /|$)")');
    // The categories are drawn after the totals (a loaded machine shows the gap).
    await page.waitForFunction(() => document.querySelectorAll('[data-testid=storage-cat]').length >= 2, null, { timeout: 10000 }).catch(() => {});
    const cats = await page.$$eval('[data-testid=storage-cat]', (els) => els.map((e) => e.textContent.replace(/\s+/g, ' ').trim()));
    assert.equal(cats.length, 2, cats.join('|'));
    assert.ok(cats.every((c) => /3×/.test(c)), cats.join('|'));
    await page.click('[data-testid=cleanup-open]');
    await page.waitForSelector('[data-testid=cleanup-nothing], [data-testid=cleanup-item]');
    // The target starts at the stored cap.
    const cap = (await call(page, 'get_settings')).storage_cap_gb || 20;
    assert.deepEqual(native.of('preview_storage_cleanup'), [{ capGb: cap }]);
    await page.click('[data-testid=cleanup-target]', { clickCount: 3 });
    await page.keyboard.type('36');
    await page.waitForSelector('[data-testid=cleanup-item]');
    // Typing "3", "36" within 400 ms asks once more, for the last value only.
    assert.deepEqual(native.of('preview_storage_cleanup').slice(1), [{ capGb: 36 }]);
    const shown = await page.$$eval('[data-testid=cleanup-item]', (els) => els.map((e) => ({ id: e.dataset.id, text: e.textContent })));
    const answer = await callNative(app, browser.cookie, 'preview_storage_cleanup', { capGb: 36 });
    assert.deepEqual(shown.map((r) => r.id), answer.map((r) => r.id));
    for (const [i, r] of answer.entries()) assert.ok(shown[i].text.includes(r.title), `${shown[i].text} / ${r.title}`);
    // 48 GB down to 36 GB: the two oldest recordings that are not kept permanently.
    assert.deepEqual(answer.map((r) => [r.id, r.size_bytes]), [['rec-1', 8 * GB], ['rec-2', 8 * GB]]);
    await page.waitForSelector('[data-testid=cleanup-warning]:has-text("2 Aufnahmen werden gelöscht")');
    await shot(page, 'settings-storage-cleanup-de');
    await page.click('[data-testid=cleanup-confirm]');
    await page.waitForSelector('[data-testid=cleanup-modal]', { state: 'detached' });
    assert.deepEqual(native.of('run_cleanup_now'), [{ capGb: 36 }]);
    // Exactly those two are gone, files and rows; the page shows the new figures.
    const left = sqlJson(app.db, 'SELECT id FROM recordings ORDER BY started_at').map((r) => r.id);
    assert.deepEqual(left, ['rec-0', 'rec-3', 'rec-4', 'rec-5']);
    assert.deepEqual(STORED.map((r) => existsSync(r.file_path)), [true, false, false, true, true, true]);
    await page.waitForSelector('[data-testid=storage-used]:has-text("32,0 GB")');
    // The rail follows at once (the program announces no library change for a clean-up).
    await page.waitForSelector('[data-testid=sc-local]:text-matches("^32 GB( /|$)")', { timeout: 10000 });
    await shot(page, 'settings-storage-after-cleanup-de');
  } finally {
    await browser.close();
  }
});

test('dragging a cover slot gives the expected percentages; the live preview shows frames', async () => {
  // A real JPEG from FFmpeg, streamed as the recorder's preview server frames it.
  const dir = mkdtempSync(join(tmpdir(), 'korvalen-mjpeg-'));
  execFileSync('ffmpeg', ['-v', 'error', '-f', 'lavfi', '-i', 'testsrc=size=640x360', '-frames:v', '1', join(dir, 'f.jpg')]);
  const jpeg = readFileSync(join(dir, 'f.jpg'));
  rmSync(dir, { recursive: true, force: true });
  const part = Buffer.concat([Buffer.from(`--frame\r\nContent-Type: image/jpeg\r\nContent-Length: ${jpeg.length}\r\n\r\n`), jpeg, Buffer.from('\r\n')]);
  const server = http.createServer((req, res) => {
    if (!req.url.startsWith('/mjpeg?token=t0k')) { res.writeHead(403); res.end(); return; }
    res.writeHead(200, { 'Content-Type': 'multipart/x-mixed-replace; boundary=frame', 'Access-Control-Allow-Origin': app.origin });
    // Two frames in one write, then one split across writes.
    res.write(Buffer.concat([part, part]));
    res.write(part.subarray(0, 100));
    setTimeout(() => res.write(part.subarray(100)), 100);
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  const streamUrl = `http://127.0.0.1:${server.address().port}/mjpeg?token=t0k`;
  const browser = await browserFor(app, { locale: 'en-GB', viewport: { width: 1600, height: 1000 } });
  try {
    const page = await browser.context.newPage();
    await widenConnectSrc(page, [`http://127.0.0.1:${server.address().port}`]);
    const native = await scriptNative(page, sideCommands({ start_preview: () => streamUrl }));
    await page.goto(app.origin + '/');
    await page.click('[data-testid=nav-settings]');
    await page.click('[data-testid=nav-overlay]');
    await page.waitForSelector('[data-testid=preview-frame]');
    await page.waitForSelector('[data-testid=live-preview][data-frames="3"]');

    const slots = (await call(page, 'get_settings')).cover_slots;
    assert.equal(slots.length >= 1, true);
    const layer = await page.$eval('[data-testid=slot-layer]', (e) => { const r = e.getBoundingClientRect(); return { x: r.x, y: r.y, w: r.width, h: r.height }; });
    // Move slot 0 to x 10 %, y 20 % of the stage, then drag its "se" handle by +10 % / +5 %.
    const s0 = slots[0];
    const body = await page.$eval('[data-testid=slot-0]', (e) => { const r = e.getBoundingClientRect(); return { x: r.x + 4, y: r.y + r.height / 2 }; });
    await page.mouse.move(body.x, body.y);
    await page.mouse.down();
    await page.mouse.move(body.x + ((10 - s0.x_pct) / 100) * layer.w, body.y + ((20 - s0.y_pct) / 100) * layer.h, { steps: 4 });
    await page.mouse.up();
    const se = await page.$eval('[data-testid=slot-0-se]', (e) => { const r = e.getBoundingClientRect(); return { x: r.x + r.width / 2, y: r.y + r.height / 2 }; });
    await page.mouse.move(se.x, se.y);
    await page.mouse.down();
    await page.mouse.move(se.x + 0.1 * layer.w, se.y + 0.05 * layer.h, { steps: 4 });
    await page.mouse.up();
    await shot(page, 'settings-overlay-drag-en');
    const last = native.of('update_preview_cover_slots').at(-1).slots[0];
    const near = (a, b) => Math.abs(a - b) < 0.3;
    assert.ok(near(last.x_pct, 10) && near(last.y_pct, 20), JSON.stringify(last));
    assert.ok(near(last.w_pct, s0.w_pct + 10) && near(last.h_pct, s0.h_pct + 5), JSON.stringify(last));
    await page.click('[data-testid=save]');
    await page.waitForSelector('[data-testid=saved]');
    const saved = (await call(page, 'get_settings')).cover_slots[0];
    assert.ok(near(saved.x_pct, 10) && near(saved.w_pct, s0.w_pct + 10), JSON.stringify(saved));

    // Leaving the preview sections stops the preview.
    await page.click('[data-testid=nav-general]');
    for (let i = 0; i < 50 && native.of('stop_preview').length === 0; i++) await new Promise((r) => setTimeout(r, 50));
    assert.equal(native.of('stop_preview').length, 1);
  } finally {
    await browser.close();
    server.closeAllConnections();
    server.close();
  }
});

test('the help page renders its document as text and opens links only through open_url', async () => {
  const browser = await browserFor(app, { locale: 'en-GB' });
  try {
    const page = await browser.context.newPage();
    const native = await scriptNative(page, sideCommands({ open_url: () => null }));
    await page.goto(app.origin + '/');
    await useLanguage(page, 'en');
    await page.click('[data-testid=nav-help]');
    await page.waitForSelector('[data-testid=help] h1:has-text("Korvalen – Help")');
    await shot(page, 'help-en');
    await page.click('[data-testid=help-nav-troubleshooting]');
    await page.waitForSelector('[data-testid=help-body] h2:has-text("Troubleshooting")');
    const pages = browser.context.pages().length;
    await page.click('a.help-link');
    for (let i = 0; i < 50 && native.of('open_url').length === 0; i++) await new Promise((r) => setTimeout(r, 50));
    assert.deepEqual(native.of('open_url'), [{ url: 'https://korvalen.app/support' }]);
    assert.equal(browser.context.pages().length, pages);
    assert.equal(new URL(page.url()).pathname, '/');
    await shot(page, 'help-troubleshooting-en');
    await page.reload();
    await page.click('[data-testid=nav-help]');
    await page.waitForSelector('[data-testid=help-body] h2:has-text("Troubleshooting")');
  } finally {
    await browser.close();
  }
});

test('announcements show as text and stay dismissed; licences search; the developer window toggles', async () => {
  const browser = await browserFor(app, { locale: 'en-GB' });
  try {
    const page = await browser.context.newPage();
    const native = await scriptNative(page, sideCommands({
      fetch_announcements: () => [
        { id: 1, type: 'critical', title: '<img src=x onerror="window.__pwned=1">', body: 'Patch day', link: 'https://korvalen.app/news', link_label: null },
        { id: 'b', type: 'info', title: 'Season 3', body: 'New raid', link: null, link_label: null },
      ],
      open_url: () => null,
      reparse_spans: () => 17,
    }));
    await page.goto(app.origin + '/');
    await useLanguage(page, 'en');
    await page.waitForSelector('[data-testid=announcement] >> text=<img src=x onerror="window.__pwned=1">');
    await shot(page, 'announcements-en');
    assert.equal(await page.evaluate(() => window.__pwned), undefined);
    await page.click('[data-testid=announcement] >> text=Learn more →');
    for (let i = 0; i < 100 && native.of('open_url').length === 0; i++) await new Promise((r) => setTimeout(r, 50));
    assert.deepEqual(native.of('open_url'), [{ url: 'https://korvalen.app/news' }]);
    await page.click('[data-testid=announcement-close] >> nth=0');
    await page.waitForSelector('[data-testid=announcement]:has-text("Season 3")');
    await page.click('[data-testid=announcement-close]');
    await page.waitForSelector('[data-testid=announcements]', { state: 'detached' });
    await page.reload();
    await page.waitForSelector('[data-testid=rail]');
    assert.equal(await page.$('[data-testid=announcements]'), null);

    await page.keyboard.press('Control+Shift+D');
    await page.waitForSelector('[data-testid=dev-window]');
    await page.click('[data-testid=dev-window] button:has-text("Ausführen") >> nth=0');
    await page.waitForSelector('[data-testid=dev-window] >> text=17 aktualisiert');
    await page.keyboard.press('Control+Shift+D');
    await page.waitForSelector('[data-testid=dev-window]', { state: 'detached' });

    await page.click('[data-testid=nav-settings]');
    await page.click('[data-testid=open-licenses]');
    await page.waitForSelector('[data-testid=licenses-item]');
    await page.fill('[data-testid=licenses-search]', 'mit');
    const names = await page.$$eval('[data-testid=licenses-item]', (els) => els.map((e) => e.textContent));
    assert.ok(names.length > 0 && names.every((n) => /MIT/.test(n)), names.join('|'));
    await page.click('[data-testid=licenses-item] >> text=Vue');
    await page.waitForSelector('[data-testid=licenses] >> text=Identical license text for');
    await shot(page, 'licenses-en');
    await page.fill('[data-testid=licenses-search]', 'no such licence');
    await page.waitForSelector('[data-testid=licenses-none]');
  } finally {
    await browser.close();
  }
});

test('update install shows download progress from "update:progress"; quiet windows edit and save', async () => {
  const browser = await browserFor(app, { locale: 'en-GB' });
  try {
    const page = await browser.context.newPage();
    const native = await scriptNative(page, sideCommands({
      check_update: () => ({ available: true, current: '0.1.0', latest: '0.2.0', notes: '', latest_is_stable: false,
        stable_version: null, stable_notes: null, stable_is_downgrade: false }),
      install_update: () => new Promise(() => {}),
    }));
    await page.goto(app.origin + '/');
    await useLanguage(page, 'en');
    await page.click('[data-testid=nav-settings]');
    await page.click('[data-testid=check-update]');
    await page.waitForSelector('[data-testid=install-update]:has-text("Install v0.2.0")');
    // Not a stable build: the automatic check after start installed nothing.
    assert.deepEqual(native.of('install_update'), []);
    await page.click('[data-testid=install-update]');
    await page.waitForSelector('[data-testid=install-update]:has-text("0 %")');
    await emitNative(app, browser.cookie, 'update:progress', { downloaded: 3_000_000, total: 8_000_000 });
    await page.waitForSelector('[data-testid=install-update]:has-text("38 %")');
    await shot(page, 'settings-update-progress-en');

    await page.click('[data-testid=nav-cloud]');
    await page.click('[data-testid=add-window]');
    assert.equal(await page.isChecked('[data-testid=toggle-upload_quiet_enabled]'), true);
    const w = page.locator('[data-testid=quiet-window]').last();
    await w.locator('input[type=time] >> nth=0').fill('22:00');
    await w.locator('input[type=time] >> nth=1').fill('02:00');
    await w.locator('[data-testid=overnight]').waitFor();
    await w.locator('[data-testid=day-2]').click();
    await page.waitForSelector('[data-testid=today-strip]');
    await shot(page, 'settings-quiet-en');
    await page.click('[data-testid=save]');
    await page.waitForSelector('[data-testid=saved]');
    const s = await call(page, 'get_settings');
    assert.equal(s.upload_quiet_enabled, true);
    assert.deepEqual(s.upload_quiet_windows.at(-1), { label: '', start: '22:00', end: '02:00', days: [0, 1, 3, 4, 5, 6] });
  } finally {
    await browser.close();
  }
});
