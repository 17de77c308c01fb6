// End-to-end: uploads and the realtime channel in Chromium against the real program, signed in
// to the cloud test double with its token. The uploads are real: a short MP4 made with ffmpeg,
// a row in the program's own library file, the program's upload to the double, its
// "cloud-upload" events and its pause and resume. The page connects to a local Pusher-protocol
// server at the address the program names (get_cloud_endpoints) and allows (its
// Content-Security-Policy), its private channels signed by the program through the double's
// channel authorisation. Scripted (page.route) only where the double cannot reach a state:
// the encounter database the service publishes mid-run (see the realtime test).
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { join } from 'node:path';
import WebSocket from 'ws';
import {
  browserFor, callNative, emitNative, followEvents, libraryInsert, libraryUpdate, makeVideo, request, scriptNative, shot,
  signInToDouble, startApp, startCloudDouble,
} from './harness.mjs';
import { startPusher } from './pusher_server.mjs';

const XSS = '<img src=x onerror="window.__pwned=1">';
// Not the built-in key: the page must take the program's.
const REALTIME_KEY = '0e2e0e2e0e2e0e2e0e2e0e2e0e2e0e2e';
let cloudDouble;
let pusher;
let app;
let cookie;

const started = Date.UTC(2025, 4, 9, 20);
const libraryRow = (id, title, over = {}) => ({
  id, content_type: 'raid', title, encounter_id: 3436, difficulty: 16, pull_number: 1,
  started_at: started, ended_at: started + 300_000, success: 1, file_path: join(app.recordingsDir, `${id}.mp4`), ...over,
});

before(async () => {
  pusher = await startPusher({ key: REALTIME_KEY, secret: 'e2e-secret' });
  cloudDouble = await startCloudDouble({
    args: ['--realtime-key', REALTIME_KEY, '--realtime-secret', 'e2e-secret', '--part-size', String(512 * 1024)],
  });
  app = await startApp({
    env: {
      KORVALEN_API_BASE: cloudDouble.apiBase, KORVALEN_WEB_BASE: cloudDouble.webBase,
      KORVALEN_REALTIME_URL: `ws://127.0.0.1:${pusher.port}`, KORVALEN_REALTIME_KEY: REALTIME_KEY,
    },
  });
  // Signed in for real: the program keeps the token, the page never sees it.
  cookie = await signInToDouble(app);
  assert.equal(await callNative(app, cookie, 'cloud_get_token'), '');
});

after(async () => {
  const result = await app?.stop();
  await pusher?.stop();
  await cloudDouble?.stop();
  assert.equal(result?.code, 0);
});

// The upload speed limit of the real settings (KiB/s, 0: none): slows the real upload down so
// its progress can be watched, and lifts it again.
async function speedLimit(kib) {
  const s = await callNative(app, cookie, 'get_settings');
  s.upload_speed_limit_kbps = kib;
  await callNative(app, cookie, 'save_settings', { settings: s });
}

// Every state the upload shows, in order (kept in the page): the run detail's upload button
// while the library is shown, the queue item's once the uploads page is.
async function watchStatuses(page) {
  await page.addInitScript(() => {
    window.__statuses = [];
    new MutationObserver(() => {
      const s =
        document.querySelector('[data-testid=queue-item]')?.getAttribute('data-status') ??
        document.querySelector('[data-testid=upload-run]')?.getAttribute('data-state');
      if (s && s !== 'idle' && window.__statuses[window.__statuses.length - 1] !== s) window.__statuses.push(s);
    }).observe(document, { subtree: true, childList: true, attributes: true, attributeFilter: ['data-status', 'data-state'] });
  });
  return () => page.evaluate(() => window.__statuses);
}

const pctOf = async (page) => Number((await page.textContent('[data-testid=queue-pct]')).replace(/[^0-9]/g, ''));
const statusesOf = (events, id) => events.filter((e) => e.id === id).map((e) => e.status).filter((s, i, a) => s !== a[i - 1]);

test('the page learns the realtime address and key from the program, which allows exactly that origin', async () => {
  const res = await request(app, { path: '/', headers: { Cookie: cookie } });
  const csp = res.headers['content-security-policy'];
  // The page itself, the realtime origin, the live preview's stream on this machine and the cloud
  // service's own origin (HLS playlists and segments): no more. Cloud media and the embed page
  // come from that origin only.
  const service = [...new Set([new URL(cloudDouble.apiBase).origin, new URL(cloudDouble.webBase).origin])].join(' ');
  const esc = (text) => text.replace(/[.[\]]/g, '\\$&');
  assert.match(csp, new RegExp(`connect-src 'self' ws://127\\.0\\.0\\.1:${pusher.port} http://127\\.0\\.0\\.1:9788 ${esc(service)};`));
  assert.match(csp, new RegExp(`media-src 'self' blob: ${esc(service)};`));
  assert.match(csp, new RegExp(`frame-src 'self' ${esc(service)};`));
  assert.deepEqual(await callNative(app, cookie, 'get_cloud_endpoints'), {
    api_base: cloudDouble.apiBase, web_base: cloudDouble.webBase,
    realtime_host: '127.0.0.1', realtime_port: pusher.port, realtime_tls: false, realtime_key: REALTIME_KEY,
  });
});

test('an upload goes through queue, progress, finalizing and done', async () => {
  const size = makeVideo(join(app.recordingsDir, 'r1.mp4'), 2);
  libraryInsert(app, libraryRow('r1', 'Cragpine'));
  const events = followEvents(app, cookie, 'cloud-upload');
  const browser = await browserFor(app, { locale: 'de-DE' });
  try {
    const page = await browser.context.newPage();
    const statuses = await watchStatuses(page);
    const native = await scriptNative(page);
    await page.goto(app.origin + '/');
    // The real account's channels, authorised by the program through the double.
    await page.waitForSelector('[data-testid=realtime-live]');
    await pusher.until(() => pusher.subscribers('private-user.7') === 1 && pusher.subscribers('private-guild.3') === 1, 'subscriptions');
    assert.ok(native.of('cloud_realtime_auth').length >= 2);

    await speedLimit(384);
    await page.click('[data-testid=run] >> text=Cragpine');
    await page.click('[data-testid=upload-run]');
    await page.click('[data-testid=target-private]');
    await page.click('[data-testid=target-confirm]');
    // The run detail follows the upload in place; the queue is on the uploads page.
    await page.waitForSelector('[data-testid=upload-run] [data-testid=upload-progress]');
    await page.click('[data-testid=nav-uploads]');
    await page.waitForSelector('[data-testid=queue-item][data-status=uploading]');
    await page.waitForFunction(() => {
      const pct = Number(document.querySelector('[data-testid=queue-pct]')?.textContent.replace(/[^0-9]/g, ''));
      return pct >= 10 && pct <= 90;
    });
    const pct = await pctOf(page);
    await page.waitForFunction((want) => {
      const bar = document.querySelector('[data-testid=queue-item] .bar');
      return bar && Math.abs(bar.getBoundingClientRect().width / bar.parentElement.getBoundingClientRect().width - want / 100) < 0.12;
    }, pct);
    await shot(page, 'upload-progress-de');
    assert.deepEqual(native.of('cloud_upload'), [{ id: 'r1', guildId: null }]);

    await speedLimit(0);
    await page.waitForSelector('[data-testid=queue-item][data-status=finalizing]');
    await shot(page, 'upload-finalizing-de');
    // The program's own events: the whole file went to the double and was completed.
    await events.until((seen) => seen.some((e) => e.id === 'r1' && e.status === 'uploaded'), 'uploaded event');
    const recordId = events.seen.find((e) => e.id === 'r1' && e.record_id)?.record_id;
    assert.match(recordId, /^rec-\d+$/);
    assert.deepEqual(statusesOf(events.seen, 'r1'), ['preparing', 'uploading', 'finalizing', 'uploaded']);
    const last = events.seen.filter((e) => e.id === 'r1').at(-1);
    assert.equal(last.total, size);
    assert.equal(last.uploaded, size);

    // The service announces the processed recording on the user's channel.
    pusher.trigger('private-user.7', 'RecordingProcessed', { id: recordId, status: 'ready', title: 'Cragpine' });
    await page.waitForSelector('[data-testid=queue-item][data-status=done]');
    await page.waitForSelector('[data-testid=toast][data-kind=success] >> text=Deine Aufnahme ist bereit: Cragpine');
    await shot(page, 'upload-done-de');
    // A done item leaves the queue after 5 s.
    await page.waitForSelector('[data-testid=queue-empty]', { timeout: 10000 });
    const seen = await statuses();
    assert.deepEqual(seen.filter((s) => s !== 'queued'), ['preparing', 'uploading', 'finalizing', 'done']);
  } finally {
    events.close();
    await speedLimit(0);
    await browser.close();
  }
});

test('a paused upload ("backend: paused") is resumable, not failed, and resumes where it stopped', async () => {
  const size = makeVideo(join(app.recordingsDir, 'r2.mp4'), 2);
  libraryInsert(app, libraryRow('r2', 'Lu\'ashal', { difficulty: 15 }));
  const events = followEvents(app, cookie, 'cloud-upload');
  const browser = await browserFor(app, { locale: 'en-GB' });
  try {
    const page = await browser.context.newPage();
    const native = await scriptNative(page);
    await page.goto(app.origin + '/');
    await page.waitForSelector('[data-testid=cloud-card][data-auth=ok]');
    await speedLimit(256);
    await page.click('[data-testid=run][data-id=r2]');
    await page.click('[data-testid=upload-run]');
    await page.click('[data-testid=target-private]');
    await page.click('[data-testid=target-confirm]');
    await page.click('[data-testid=nav-uploads]');
    // Past the first part (512 KiB of about 1.8 MB), so the resume has a stored part to skip.
    await page.waitForFunction(() => Number(document.querySelector('[data-testid=queue-pct]')?.textContent.replace(/[^0-9]/g, '')) >= 40);
    await page.click('[data-testid=pause]');
    // The program ends the run with "backend: paused" and says where it stopped.
    const paused = (await events.until((seen) => seen.some((e) => e.id === 'r2' && e.status === 'paused'), 'paused event'))
      .find((e) => e.id === 'r2' && e.status === 'paused');
    await page.waitForSelector('[data-testid=queue-item][data-status=paused]');
    assert.ok(paused.tus?.record_id && paused.tus?.tus_location, JSON.stringify(paused));
    assert.ok(paused.uploaded < size);
    await shot(page, 'upload-paused-en');
    const subscriptionsBefore = pusher.subscriptions('private-user.7');
    await page.reload(); // a reload finds the paused upload again through the program
    await page.click('[data-testid=nav-uploads]');
    await page.waitForSelector('[data-testid=queue-item][data-status=paused]');

    await speedLimit(0);
    await page.click('[data-testid=resume]');
    await page.waitForSelector('[data-testid=queue-item][data-status=finalizing]');
    assert.deepEqual(native.of('cloud_resume_upload'),
      [{ id: 'r2', recordId: paused.tus.record_id, tusLocation: paused.tus.tus_location }]);
    // The page shows "finalizing" while the completion is on its way: the run's last event follows.
    const ofRun = (seen) => seen.filter((e) => e.id === 'r2');
    await events.until((seen) => ofRun(seen).slice(ofRun(seen).indexOf(paused) + 1).some((e) => e.status === 'uploaded'),
      'uploaded event of the resumed run');
    const resumed = ofRun(events.seen).slice(ofRun(events.seen).indexOf(paused) + 1);
    // The resumed run starts from the parts the double already holds, not from zero.
    const first = resumed.find((e) => e.status === 'uploading');
    assert.ok(first.uploaded >= 512 * 1024 && first.uploaded <= paused.uploaded, JSON.stringify({ paused, resumed }));
    assert.equal(resumed.at(-1).status, 'uploaded');
    // The reloaded page hears the service only once it has subscribed to the user's channel again.
    await pusher.until(() => pusher.subscriptions('private-user.7') > subscriptionsBefore && pusher.subscribers('private-user.7') >= 1,
      'subscription of the reloaded page');
    pusher.trigger('private-user.7', 'RecordingProcessed', { id: paused.tus.record_id, status: 'ready', title: 'Lu\'ashal' });
    await page.waitForSelector('[data-testid=queue-item][data-status=done]');
  } finally {
    events.close();
    await speedLimit(0);
    await browser.close();
  }
});

test('automatic upload by the rules waits for the quiet window, across a reload', async () => {
  const browser = await browserFor(app, { locale: 'en-GB' });
  try {
    // The rules and the quiet window go into the real settings.
    const s = await callNative(app, cookie, 'get_settings');
    s.auto_upload_raid = true;
    s.upload_quiet_enabled = true;
    s.upload_quiet_windows = [{ label: 'Night', start: '22:00', end: '02:00', days: [4] }];
    await callNative(app, cookie, 'save_settings', { settings: s });
    // A recording still running: no end, no file yet.
    libraryInsert(app, libraryRow('r3', 'Sprocketmonger', { ended_at: null, file_path: null }));

    const page = await browser.context.newPage();
    // Saturday 01:30 local time, inside Friday's window.
    await page.clock.install({ time: new Date(2025, 4, 10, 1, 30) });
    const native = await scriptNative(page);
    await page.goto(app.origin + '/');
    await page.waitForSelector('[data-testid=cloud-card][data-auth=ok]');
    await page.waitForSelector('[data-testid=run][data-id=r3]');
    // The recording finishes: the recorder writes its end and file and the program says so.
    makeVideo(join(app.recordingsDir, 'r3.mp4'), 1);
    libraryUpdate(app, 'r3', { ended_at: started + 300_000, file_path: join(app.recordingsDir, 'r3.mp4') });
    await emitNative(app, cookie, 'library-changed', null);
    await page.click('[data-testid=nav-uploads]');
    await page.waitForSelector('[data-testid=queue-item][data-status=held]');
    await page.waitForSelector('[data-testid=quiet-banner]:has-text("Quiet hours active — scheduled uploads start at 02:00")');
    await shot(page, 'upload-held-quiet-en');
    assert.deepEqual(native.of('cloud_upload'), []);
    const stored = await page.evaluate(() => localStorage.getItem('krv.scheduledUploads'));
    assert.deepEqual(JSON.parse(stored), [{ id: 'r3', title: 'Sprocketmonger', guildId: null }]);

    await page.reload();
    await page.click('[data-testid=nav-uploads]');
    await page.waitForSelector('[data-testid=queue-item][data-status=held]');
    assert.deepEqual(native.of('cloud_upload'), []);

    // Past 02:00 the next schedule tick starts it, for real.
    await page.clock.fastForward('31:00');
    await page.waitForSelector('[data-testid=queue-item]:is([data-status=preparing], [data-status=uploading], [data-status=finalizing])');
    assert.deepEqual(native.of('cloud_upload'), [{ id: 'r3', guildId: null }]);
    assert.equal(await page.evaluate(() => localStorage.getItem('krv.scheduledUploads')), null);
    await page.waitForSelector('[data-testid=queue-item][data-status=finalizing]');
  } finally {
    const s = await callNative(app, cookie, 'get_settings');
    s.auto_upload_raid = false;
    s.upload_quiet_enabled = false;
    await callNative(app, cookie, 'save_settings', { settings: s });
    await browser.close();
  }
});

test('realtime events make toasts and guild updates; other players\' texts stay text', async () => {
  const browser = await browserFor(app, { locale: 'de-DE' });
  try {
    const page = await browser.context.newPage();
    // Scripted: the service publishing a new encounter database while the program runs. The
    // double's stand-alone process serves one fixed database, so "a newer one than before" is
    // not reachable through it.
    let dbVersion = 8;
    await scriptNative(page, {
      get_encounter_db_info: () => ({ schema_version: dbVersion, generated_at: '', encounter_count: 1, url: '', current_raids: [] }),
      reload_encounter_db: () => ({ schema_version: ++dbVersion, generated_at: '', encounter_count: 1, url: '', current_raids: [] }),
    });
    await page.goto(app.origin + '/');
    await pusher.until(() => pusher.subscribers('private-guild.3') >= 1 && pusher.subscribers('public') >= 1, 'subscriptions');
    await page.click('[data-testid=nav-uploads]');

    pusher.trigger('private-guild.3', 'RecordingUploaded', { user_id: 8, uploader_name: XSS, title: XSS });
    pusher.trigger('private-guild.3', 'RecordingUploaded', { user_id: 7, uploader_name: 'Tester', title: 'eigene' });
    pusher.trigger('private-guild.3', 'GuildMemberJoined', { user_id: 9, user_name: 'Thrall' });
    await page.waitForSelector('[data-testid=toast] >> text=Thrall ist der Gilde beigetreten');
    await page.waitForSelector(`[data-testid=toast] >> text=Neue Aufnahme von ${XSS}: ${XSS}`);
    assert.equal(await page.locator('[data-testid=toast]:has-text("eigene")').count(), 0);

    // Another member's progress whisper, sent from a second client of the guild channel.
    const other = new WebSocket(`ws://127.0.0.1:${pusher.port}/app/${pusher.key}?protocol=7&client=js&version=8.4.0`);
    const socketId = await new Promise((resolve) => other.once('message', (m) => resolve(JSON.parse(JSON.parse(m).data).socket_id)));
    // A channel the account may not join is not signed (no subscription).
    const refused = await callNative(app, cookie, 'cloud_realtime_auth', { socketId, channelName: 'presence-admin' }).catch((e) => e);
    assert.match(String(refused), /invalid args `channelName`/);
    other.send(JSON.stringify({ event: 'pusher:subscribe', data: { channel: 'private-guild.3', auth: pusher.sign(socketId, 'private-guild.3') } }));
    await pusher.until(() => pusher.subscribers('private-guild.3') >= 2, 'second member');
    other.send(JSON.stringify({ event: 'client-UploadProgress', channel: 'private-guild.3',
      data: { cloud_id: 'c-thrall', pct: 35, bytes: 35, total: 100, title: XSS, uploader_name: 'Thrall' } }));
    // Another member's upload shows in the guild's space, with the uploader's name.
    await page.click('[data-testid=nav-uploads]');
    await page.click('[data-testid=scope-3]');
    await page.waitForSelector('[data-testid=live-upload]:has-text("Thrall")');
    await page.click('[data-testid=cat-all]');
    await page.click('[data-testid=nav-uploads]');
    await shot(page, 'realtime-guild-de');
    other.send(JSON.stringify({ event: 'client-UploadProgress', channel: 'private-guild.3',
      data: { cloud_id: 'c-thrall', pct: 100, bytes: 100, total: 100, title: XSS, uploader_name: 'Thrall' } }));
    await page.waitForSelector('[data-testid=live-uploads]', { state: 'detached' });
    other.close();

    // The public channel: a new encounter database is reloaded and announced.
    pusher.trigger('public', 'EncounterDbPublished', { schema_version: 9 });
    await page.waitForSelector('[data-testid=toast] >> text=Encounter-Datenbank aktualisiert (v9)');
    await shot(page, 'realtime-toasts-de');
    const found = await page.evaluate(() => ({ pwned: window.__pwned, imgs: document.querySelectorAll('img[src="x"]').length }));
    assert.deepEqual(found, { pwned: undefined, imgs: 0 });
  } finally {
    await browser.close();
  }
});
