// End-to-end: the settings page, the first-start wizard and the help page in Chromium against
// the real program. get_settings/save_settings are the program's own; commands it does not offer
// yet (storage figures and clean-up, preview, microphone, device lists) are scripted through the
// harness, and "mic-level" travels through the program's real event stream.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import http from 'node:http';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { browserFor, emitNative, scriptNative, shot, startApp, widenConnectSrc } from './harness.mjs';

let app;
before(async () => {
  app = await startApp();
});
after(async () => {
  const result = await app?.stop();
  assert.equal(result?.code, 0);
});

// What the page reads next to the settings; none of it is served by the program yet.
function sideCommands(extra = {}) {
  return {
    cloud_get_me: () => { throw 'backend: not_logged_in'; },
    get_cloud_endpoints: () => { throw 'command get_cloud_endpoints not found'; },
    list_recordings: () => [],
    get_storage_usage: () => ({ used_bytes: 42e9, cap_gb: 0 }),
    get_storage_breakdown: () => [
      { category: 'raid_kill', size_bytes: 20e9, count: 12 }, { category: 'raid_wipe', size_bytes: 15e9, count: 30 },
      { category: 'mythic_plus', size_bytes: 7e9, count: 4 }],
    get_available_encoders: () => [{ id: 'auto', name: 'Auto (recommended)', hw: false }, { id: 'cpu', name: 'CPU H.264 (Software)', hw: false }],
    get_display_resolutions: () => [{ width: 2560, height: 1440 }],
    detect_log_dir: () => null,
    list_audio_apps: () => ['Discord.exe', 'Wow.exe'],
    list_mic_devices: () => [{ id: 'mic-1', name: 'Headset Mic' }, { id: 'mic-2', name: 'Desk Mic' }],
    start_mic_preview: () => null, stop_mic_preview: () => null, start_mic_monitor: () => null, stop_mic_monitor: () => null,
    start_preview: () => null, stop_preview: () => null, update_preview_cover_slots: () => null,
    get_encounter_db_info: () => ({ schema_version: 3, generated_at: '2025-05-01T00:00:00Z', encounter_count: 8, url: 'https://db.example/x.json', current_raids: [] }),
    fetch_announcements: () => [],
    check_update: () => ({ available: false, current: '0.1.0', latest: '0.1.0', notes: '', latest_is_stable: true, stable_version: null, stable_notes: null, stable_is_downgrade: false }),
    ...extra,
  };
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

test('first start shows the wizard; finishing saves its choices over a fresh read of the settings', async () => {
  const browser = await browserFor(app, { locale: 'en-GB', onboarded: false });
  try {
    const page = await browser.context.newPage();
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
    await page.click('[data-testid=ob-start]');
    await page.click('[data-testid=ob-next]');
    await page.click('[data-testid=ob-next]');
    await page.waitForSelector('[data-testid=onboarding][data-step="4"]');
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
    await page.waitForSelector('[data-testid=encounter-db]:has-text("v3")');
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

test('unsaved changes survive switching sections and leaving asks first; microphone edits show saved only after the answer', async () => {
  const browser = await browserFor(app, { locale: 'de-DE' });
  try {
    const page = await browser.context.newPage();
    let releaseSave;
    const native = await scriptNative(page, sideCommands({
      save_settings: (args) => new Promise((resolve) => (releaseSave = () => resolve(args))),
    }));
    await page.goto(app.origin + '/');
    await page.click('[data-testid=nav-settings]');
    await page.click('[data-testid=nav-audio]');
    await page.click('[data-testid=toggle-record_mic]');
    await page.selectOption('[data-testid=mic-device]', 'mic-2');
    await page.fill('[data-testid=mic-volume]', '0.6');
    await page.click('[data-testid=nav-video]');
    await page.click('[data-testid=nav-audio]');
    assert.equal(await page.inputValue('[data-testid=mic-device]'), 'mic-2');
    assert.equal(await page.inputValue('[data-testid=mic-volume]'), '0.6');
    await page.waitForSelector('[data-testid=dirty-audio]');

    // Declining the question stays on the page with the edits.
    page.once('dialog', (d) => d.dismiss());
    await page.click('[data-testid=settings-back]');
    await page.waitForSelector('[data-testid=dirty-audio]');

    await page.click('[data-testid=save]');
    await page.waitForSelector('[data-testid=save][disabled]');
    assert.equal(await page.$('[data-testid=saved]'), null);
    releaseSave();
    await page.waitForSelector('[data-testid=saved]');
    const sent = native.of('save_settings')[0].settings;
    assert.equal(sent.mic_device_id, 'mic-2');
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

test('microphone meter follows "mic-level" from the event stream; device change restarts the preview', async () => {
  const browser = await browserFor(app, { locale: 'en-GB' });
  try {
    const page = await browser.context.newPage();
    const native = await scriptNative(page, sideCommands());
    await page.goto(app.origin + '/');
    await page.click('[data-testid=nav-settings]');
    await page.click('[data-testid=nav-audio]');
    await page.click('[data-testid=toggle-record_mic]');
    await page.waitForSelector('[data-testid=mic-meter][data-level="-96"]');
    const width = () => page.$eval('[data-testid=mic-meter-fill]', (e) => e.getBoundingClientRect().width / e.parentElement.getBoundingClientRect().width);
    // Wait until the preview listens, then send levels as the native preview thread would.
    for (let i = 0; i < 50 && native.of('start_mic_preview').length === 0; i++) await new Promise((r) => setTimeout(r, 50));
    await emitNative(app, browser.cookie, 'mic-level', -35);
    await page.waitForSelector('[data-testid=mic-meter][data-level="-35"]');
    assert.ok(Math.abs((await width()) - 0.5) < 0.02);
    await page.waitForSelector('[data-testid=mic-reading]:has-text("-35 dBFS")');
    await shot(page, 'settings-audio-meter-en');
    await emitNative(app, browser.cookie, 'mic-level', -20);
    await page.waitForSelector('[data-testid=mic-meter][data-level="-20"]');
    assert.ok(Math.abs((await width()) - 0.8) < 0.02);
    await page.selectOption('[data-testid=mic-device]', 'mic-1');
    for (let i = 0; i < 50 && native.of('start_mic_preview').length < 2; i++) await new Promise((r) => setTimeout(r, 50));
    assert.deepEqual(native.of('start_mic_preview').at(-1), { deviceId: 'mic-1' });
    assert.ok(native.of('stop_mic_preview').length >= 1);
  } finally {
    await browser.close();
  }
});

test('the clean-up dialog lists exactly what preview_storage_cleanup answers for the target', async () => {
  const browser = await browserFor(app, { locale: 'de-DE' });
  try {
    const page = await browser.context.newPage();
    const rows = (n) => Array.from({ length: n }, (_, i) => ({ id: `r${i}`, title: `Pull ${i + 1}`, content_type: 'raid', started_at: Date.UTC(2025, 0, 2 + i), size_bytes: 2e9 }));
    const native = await scriptNative(page, sideCommands({
      preview_storage_cleanup: ({ capGb }) => (capGb >= 40 ? [] : rows(Math.ceil((42 - capGb) / 2))),
      run_cleanup_now: () => 3,
    }));
    await page.goto(app.origin + '/');
    await useLanguage(page, 'de');
    await page.click('[data-testid=nav-settings]');
    await page.click('[data-testid=nav-storage]');
    await page.waitForSelector('[data-testid=storage-cat]');
    await page.click('[data-testid=cleanup-open]');
    await page.waitForSelector('[data-testid=cleanup-nothing], [data-testid=cleanup-item]');
    // The target starts at the stored cap.
    const cap = (await call(page, 'get_settings')).storage_cap_gb || 20;
    assert.deepEqual(native.of('preview_storage_cleanup'), [{ capGb: cap }]);
    await page.click('[data-testid=cleanup-target]', { clickCount: 3 });
    await page.keyboard.type('36');
    await page.waitForSelector('[data-testid=cleanup-item]');
    const ids = await page.$$eval('[data-testid=cleanup-item]', (els) => els.map((e) => e.dataset.id));
    assert.deepEqual(ids, rows(3).map((r) => r.id));
    await page.waitForSelector('[data-testid=cleanup-warning]:has-text("3 Aufnahmen werden gelöscht")');
    // Typing "3", "36" within 400 ms asks once more, for the last value only.
    assert.deepEqual(native.of('preview_storage_cleanup').slice(1), [{ capGb: 36 }]);
    await shot(page, 'settings-storage-cleanup-de');
    await page.click('[data-testid=cleanup-confirm]');
    await page.waitForSelector('[data-testid=cleanup-modal]', { state: 'detached' });
    assert.deepEqual(native.of('run_cleanup_now'), [{ capGb: 36 }]);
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
