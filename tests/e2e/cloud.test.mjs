// End-to-end: uploads and the realtime channel in Chromium against the real program. The
// program's cloud commands are scripted where it does not offer them yet; the progress events
// travel through the program's own event stream, the settings through its own commands, and
// the realtime events through a local Pusher-protocol server.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import WebSocket from 'ws';
import {
  browserFor, emitNative, scriptNative, shot, startApp, startCloudDouble, widenConnectSrc,
} from './harness.mjs';
import { startPusher } from './pusher_server.mjs';

const XSS = '<img src=x onerror="window.__pwned=1">';
let cloudDouble;
let pusher;
let app;

before(async () => {
  cloudDouble = await startCloudDouble();
  pusher = await startPusher();
  app = await startApp({ env: { KORVALEN_API_BASE: cloudDouble.apiBase, KORVALEN_WEB_BASE: cloudDouble.webBase } });
});

after(async () => {
  const result = await app?.stop();
  await pusher?.stop();
  await cloudDouble?.stop();
  assert.equal(result?.code, 0);
});

const user = {
  id: 7, name: 'Jaina', email: 'jaina@example.com', role: 'user', release_channel: null, plan: null,
  storage_used_bytes: 2e9, storage_reserved_bytes: 0, storage_limit_bytes: 10e9,
  guilds: [{ id: 3, name: 'Tidesage', role: 'member', is_owner: false, can_delete_recordings: false, upload_permissions: null,
    plan: { name: 'Guild', slug: 'guild', storage_gb: 100, retention_days: null, allows_extra_storage: false, price_monthly_cents: 500 },
    storage_used_bytes: 0, storage_reserved_bytes: 0, storage_limit_bytes: 100e9 }],
};

const row = (id, over = {}) => ({
  id, content_type: 'raid', title: 'Cragpine', encounter_id: 3436, difficulty: 16, pull_number: 1,
  started_at: Date.UTC(2025, 4, 9, 20), ended_at: Date.UTC(2025, 4, 9, 20, 5), duration_secs: 300, success: true,
  file_path: `/tmp/${id}.mp4`, deaths: [], keystone: null, pvp: null, roster: [], boss_hp: [], lowest_hp_pct: null,
  aborted: false, interrupts: [], permanent: false, recorder: null, recorder_guid: null, bosses: [], wcl_url: null,
  spans: [], file_size: 200_000_000, cloud_record_id: null, advanced_logging: null, recorder_tech: null,
  source_recording_id: null, spans_schema_version: null, spans_phases_hash: null, lead_in_ms: null, ...over,
});

function deferred() {
  let resolve;
  let reject;
  const promise = new Promise((a, b) => ((resolve = a), (reject = b)));
  return { promise, resolve, reject };
}

// The commands of a signed-in account, the realtime endpoints and the channel authorisation
// the native side is to answer.
function cloudCommands(extra = {}) {
  return {
    get_cloud_endpoints: () => ({ api_base: cloudDouble.apiBase, web_base: cloudDouble.webBase,
      realtime_host: '127.0.0.1', realtime_port: pusher.port, realtime_tls: false }),
    cloud_realtime_auth: ({ socketId, channelName }) => {
      const allowed = [`private-user.${user.id}`, ...user.guilds.map((g) => `private-guild.${g.id}`)];
      if (!allowed.includes(channelName)) throw 'backend: forbidden';
      return { auth: pusher.sign(socketId, channelName) };
    },
    cloud_get_me: () => structuredClone(user),
    cloud_list_recordings: () => [],
    cloud_clear_stale_ids: () => null,
    cloud_relink_recordings: () => 0,
    cloud_ping: () => 12,
    get_storage_usage: () => ({ used_bytes: 5e9, cap_gb: 100 }),
    ...extra,
  };
}

const status = (page) => page.getAttribute('[data-testid=queue-item]', 'data-status');

test('an upload goes through queue, progress, finalizing and done', async () => {
  const browser = await browserFor(app, { locale: 'de-DE' });
  try {
    const page = await browser.context.newPage();
    await widenConnectSrc(page, [`ws://127.0.0.1:${pusher.port}`]);
    const upload = deferred();
    const native = await scriptNative(page, cloudCommands({
      list_recordings: () => [row('r1')],
      cloud_upload: () => upload.promise,
    }));
    await page.goto(app.origin + '/');
    await page.waitForSelector('[data-testid=realtime-live]');
    await pusher.until(() => pusher.subscribers('private-user.7') === 1 && pusher.subscribers('private-guild.3') === 1, 'subscriptions');
    await page.click('[data-testid=run]');
    await page.click('[data-testid=upload-run]');
    await page.waitForSelector('[data-testid=queue-item][data-status=preparing]');
    assert.deepEqual(native.of('cloud_upload'), [{ id: 'r1', guildId: null }]);

    const ev = (status, uploaded, extra = {}) =>
      emitNative(app, browser.cookie, 'cloud-upload', { id: 'r1', uploaded, confirmed: uploaded, total: 200_000_000, status, ...extra });
    await ev('preparing', 0);
    await ev('uploading', 0, { record_id: 'c1' });
    await ev('uploading', 90_000_000);
    await page.waitForSelector('[data-testid=queue-pct]:has-text("45 %")');
    assert.equal(await status(page), 'uploading');
    await page.waitForFunction(() => {
      const bar = document.querySelector('[data-testid=queue-item] .bar');
      return bar && Math.abs(bar.getBoundingClientRect().width / bar.parentElement.getBoundingClientRect().width - 0.45) < 0.01;
    });
    await shot(page, 'upload-progress-de');
    await ev('finalizing', 200_000_000);
    await ev('uploaded', 200_000_000);
    upload.resolve('c1');
    await page.waitForSelector('[data-testid=queue-item][data-status=finalizing]');
    await shot(page, 'upload-finalizing-de');

    // The service announces the processed recording on the user's channel.
    pusher.trigger('private-user.7', 'RecordingProcessed', { id: 'c1', status: 'ready', title: 'Cragpine' });
    await page.waitForSelector('[data-testid=queue-item][data-status=done]');
    await page.waitForSelector('[data-testid=toast][data-kind=success] >> text=Deine Aufnahme ist bereit: Cragpine');
    await shot(page, 'upload-done-de');
    // A done item leaves the queue after 5 s.
    await page.waitForSelector('[data-testid=queue-empty]', { timeout: 10000 });
  } finally {
    await browser.close();
  }
});

test('a paused upload ("backend: paused") is resumable, not failed', async () => {
  const browser = await browserFor(app, { locale: 'en-GB' });
  try {
    const page = await browser.context.newPage();
    const first = deferred();
    const native = await scriptNative(page, cloudCommands({
      get_cloud_endpoints: () => { throw 'command get_cloud_endpoints not found'; },
      list_recordings: () => [row('r2', { title: 'Lu\'ashal' })],
      cloud_upload: () => first.promise,
      cloud_pause_upload: () => null,
      cloud_resume_upload: () => new Promise(() => {}),
    }));
    await page.goto(app.origin + '/');
    await page.click('[data-testid=run]');
    await page.click('[data-testid=upload-run]');
    await emitNative(app, browser.cookie, 'cloud-upload', { id: 'r2', uploaded: 50, confirmed: 50, total: 100, status: 'uploading', record_id: 'c2' });
    await page.waitForSelector('[data-testid=queue-pct]:has-text("50 %")');
    await page.click('[data-testid=pause]');
    await emitNative(app, browser.cookie, 'cloud-upload', { id: 'r2', uploaded: 50, confirmed: 50, total: 100, status: 'paused',
      record_id: 'c2', tus: { record_id: 'c2', tus_location: 'c2' } });
    first.reject('backend: paused');
    await page.waitForSelector('[data-testid=queue-item][data-status=paused]');
    await shot(page, 'upload-paused-en');
    await page.click('[data-testid=resume]');
    await page.waitForSelector('[data-testid=queue-item][data-status=preparing]');
    assert.deepEqual(native.of('cloud_resume_upload'), [{ id: 'r2', recordId: 'c2', tusLocation: 'c2' }]);
  } finally {
    await browser.close();
  }
});

test('automatic upload by the rules waits for the quiet window, across a reload', async () => {
  const browser = await browserFor(app, { locale: 'en-GB' });
  try {
    // The rules and the quiet window go into the real settings.
    const setup = await browser.context.newPage();
    await setup.goto(app.origin + '/');
    await setup.evaluate(async () => {
      const call = async (cmd, args) => {
        const res = await fetch('/ipc/' + cmd, { method: 'POST', body: JSON.stringify(args ?? {}) });
        if (!res.ok) throw new Error(cmd + ': ' + (await res.text()));
        return res.json();
      };
      const s = await call('get_settings');
      s.auto_upload_raid = true;
      s.upload_quiet_enabled = true;
      s.upload_quiet_windows = [{ label: 'Night', start: '22:00', end: '02:00', days: [4] }];
      await call('save_settings', { settings: s });
    });
    await setup.close();

    const page = await browser.context.newPage();
    // Saturday 01:30 local time, inside Friday's window.
    await page.clock.install({ time: new Date(2025, 4, 10, 1, 30) });
    let rows = [row('r3', { ended_at: null, duration_secs: null, file_path: null })];
    const native = await scriptNative(page, cloudCommands({
      get_cloud_endpoints: () => { throw 'command get_cloud_endpoints not found'; },
      list_recordings: () => rows,
      cloud_upload: () => new Promise(() => {}),
    }));
    await page.goto(app.origin + '/');
    await page.waitForSelector('[data-testid=cloud-card][data-auth=ok]');
    await page.waitForSelector('[data-testid=run]');
    // The recording finishes; the program says so.
    rows = [row('r3')];
    await emitNative(app, browser.cookie, 'library-changed', null);
    await page.click('[data-testid=nav-uploads]');
    await page.waitForSelector('[data-testid=queue-item][data-status=held]');
    await page.waitForSelector('[data-testid=quiet-banner]:has-text("Quiet hours until 02:00")');
    await shot(page, 'upload-held-quiet-en');
    assert.deepEqual(native.of('cloud_upload'), []);
    const stored = await page.evaluate(() => localStorage.getItem('krv.scheduledUploads'));
    assert.deepEqual(JSON.parse(stored), [{ id: 'r3', title: 'Cragpine', guildId: null }]);

    await page.reload();
    await page.click('[data-testid=nav-uploads]');
    await page.waitForSelector('[data-testid=queue-item][data-status=held]');

    // Past 02:00 the next schedule tick starts it.
    await page.clock.fastForward('31:00');
    await page.waitForSelector('[data-testid=queue-item][data-status=preparing]');
    assert.deepEqual(native.of('cloud_upload'), [{ id: 'r3', guildId: null }]);
    assert.equal(await page.evaluate(() => localStorage.getItem('krv.scheduledUploads')), null);
  } finally {
    await browser.close();
  }
});

test('realtime events make toasts and guild updates; other players\' texts stay text', async () => {
  const browser = await browserFor(app, { locale: 'de-DE' });
  try {
    const page = await browser.context.newPage();
    await widenConnectSrc(page, [`ws://127.0.0.1:${pusher.port}`]);
    let dbVersion = 8;
    await scriptNative(page, cloudCommands({
      list_recordings: () => [],
      get_encounter_db_info: () => ({ schema_version: dbVersion, generated_at: '', encounter_count: 1, url: '', current_raids: [] }),
      reload_encounter_db: () => ({ schema_version: ++dbVersion, generated_at: '', encounter_count: 1, url: '', current_raids: [] }),
      check_update: () => { throw 'backend: no update'; },
    }));
    await page.goto(app.origin + '/');
    await pusher.until(() => pusher.subscribers('private-guild.3') >= 1 && pusher.subscribers('public') >= 1, 'subscriptions');
    await page.click('[data-testid=nav-uploads]');

    pusher.trigger('private-guild.3', 'RecordingUploaded', { user_id: 8, uploader_name: XSS, title: XSS });
    pusher.trigger('private-guild.3', 'RecordingUploaded', { user_id: 7, uploader_name: 'Jaina', title: 'eigene' });
    pusher.trigger('private-guild.3', 'GuildMemberJoined', { user_id: 9, user_name: 'Thrall' });
    await page.waitForSelector('[data-testid=toast] >> text=Thrall ist der Gilde beigetreten');
    await page.waitForSelector(`[data-testid=toast] >> text=Neue Aufnahme von ${XSS}: ${XSS}`);
    assert.equal(await page.locator('[data-testid=toast]:has-text("eigene")').count(), 0);

    // Another member's progress whisper, sent from a second client of the guild channel.
    const other = new WebSocket(`ws://127.0.0.1:${pusher.port}/app/${pusher.key}?protocol=7&client=js&version=8.4.0`);
    const socketId = await new Promise((resolve) => other.once('message', (m) => resolve(JSON.parse(JSON.parse(m).data).socket_id)));
    other.send(JSON.stringify({ event: 'pusher:subscribe', data: { channel: 'private-guild.3', auth: pusher.sign(socketId, 'private-guild.3') } }));
    await pusher.until(() => pusher.subscribers('private-guild.3') >= 2, 'second member');
    other.send(JSON.stringify({ event: 'client-UploadProgress', channel: 'private-guild.3',
      data: { cloud_id: 'c-thrall', pct: 35, bytes: 35, total: 100, title: XSS, uploader_name: 'Thrall' } }));
    await page.waitForSelector('[data-testid=live-upload]:has-text("von Thrall")');
    await page.click('[data-testid=nav-library]');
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
