// End-to-end: the real program (--no-window) serves the embedded page to headless Chromium; the
// page calls a command through the bridge and receives an event; the access rules refuse
// requests without the session, with a foreign Host or Origin, and files outside the scope;
// a recording is served with Range requests and seeks in a <video>.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdirSync, writeFileSync, symlinkSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { startApp, request, launchBrowser } from './harness.mjs';

let app;
let browser;
let cookie;

before(async () => {
  app = await startApp();
  browser = await launchBrowser();
  // The browser logs in through the one-time address, as the window does; the raw requests
  // below reuse its session cookie.
  const page = await browser.context.newPage();
  await page.goto(app.launchUrl);
  const session = (await browser.context.cookies()).find((c) => c.name === 'korvalen_session');
  assert.ok(session, 'the launch address sets the session cookie');
  assert.equal(session.httpOnly, true);
  assert.equal(session.sameSite, 'Strict');
  cookie = `${session.name}=${session.value}`;
  await page.close();
});

after(async () => {
  await browser?.close();
  const result = await app?.stop();
  assert.equal(result?.code, 0, 'korvalen ends with exit code 0 on SIGTERM');
});

test('the page loads, calls a command through the bridge and receives an event', async () => {
  const page = await browser.context.newPage();
  await page.goto(app.origin + '/');
  assert.equal(await page.title(), 'Recorder');
  await page.waitForSelector('[data-testid=status].online', { timeout: 20000 });
  // The version (a built-in command of the shell) shows on the settings page.
  await page.click('[data-testid=nav-settings]');
  await page.waitForSelector('[data-testid=version]:has-text("v0.1.0")', { timeout: 20000 });

  const received = await page.evaluate(async () => {
    const source = new EventSource('/events');
    await new Promise((resolve, reject) => {
      source.onopen = resolve;
      source.onerror = () => reject(new Error('event stream failed'));
    });
    const got = new Promise((resolve) =>
      source.addEventListener('e2e-ping', (e) => resolve(JSON.parse(e.data))),
    );
    const res = await fetch('/ipc/' + encodeURIComponent('plugin:event|emit'), {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ event: 'e2e-ping', payload: { n: 42, text: 'Grüße' } }),
    });
    if (!res.ok) throw new Error('emit failed: ' + res.status);
    const payload = await got;
    source.close();
    return payload;
  });
  assert.deepEqual(received, { n: 42, text: 'Grüße' });

  // The program's own commands: the settings view and the identity round trip.
  const own = await page.evaluate(async () => {
    const call = async (cmd, args = {}) => {
      const res = await fetch('/ipc/' + cmd, { method: 'POST', body: JSON.stringify(args) });
      return [res.status, await res.json()];
    };
    const [, settings] = await call('get_settings');
    const set = await call('set_identity', { name: ' Jaina ' });
    const [, identity] = await call('get_identity');
    return { hide: settings.hide_to_tray, keys: Object.keys(settings).length, set, identity };
  });
  assert.equal(own.hide, true);
  assert.ok(own.keys >= 54, `settings view has ${own.keys} keys`);
  assert.deepEqual(own.set, [200, null]);
  assert.equal(own.identity.name, 'Jaina');

  // A built-in the page may not call (changing the window, reaching the updater) is refused.
  const refused = await page.evaluate(async () => {
    const out = [];
    for (const cmd of ['plugin:window|minimize', 'plugin:updater|download_and_install', 'no_such_command']) {
      const res = await fetch('/ipc/' + encodeURIComponent(cmd), { method: 'POST', body: '{}' });
      out.push([res.status, await res.json()]);
    }
    return out;
  });
  assert.deepEqual(refused, [
    [400, 'plugin:window|minimize not allowed'],
    [400, 'plugin:updater|download_and_install not allowed'],
    [404, 'command no_such_command not found'],
  ]);
  await page.close();
});

test('every answer carries a strict CSP and no CORS header', async () => {
  const res = await request(app, { path: '/', headers: { Cookie: cookie } });
  assert.equal(res.status, 200);
  const csp = res.headers['content-security-policy'];
  assert.match(csp, /default-src 'self'/);
  assert.match(csp, /script-src 'self'(;|$)/);
  assert.doesNotMatch(csp, /unsafe-inline|unsafe-eval|\*/);
  assert.equal(res.headers['access-control-allow-origin'], undefined);
});

test('requests without the session, with a foreign Host or Origin are refused', async () => {
  const ipc = { method: 'POST', path: '/ipc/plugin%3Aapp%7Cversion', body: '{}' };
  const cases = [
    ['no cookie', { ...ipc }, 401],
    ['wrong cookie', { ...ipc, headers: { Cookie: 'korvalen_session=' + '0'.repeat(64) } }, 401],
    ['foreign origin', { ...ipc, headers: { Cookie: cookie, Origin: 'http://evil.example' } }, 403],
    ['other port origin', { ...ipc, headers: { Cookie: cookie, Origin: `http://127.0.0.1:${app.port + 1}` } }, 403],
    ['localhost host', { ...ipc, headers: { Cookie: cookie, Host: `localhost:${app.port}` } }, 421],
    ['rebinding host', { ...ipc, headers: { Cookie: cookie, Host: `evil.example:${app.port}` } }, 421],
    ['page without cookie', { path: '/' }, 401],
    ['events without cookie', { path: '/events' }, 401],
    ['launch token again', { path: new URL(app.launchUrl).pathname + new URL(app.launchUrl).search }, 403],
  ];
  for (const [name, req, status] of cases) {
    const res = await request(app, req);
    assert.equal(res.status, status, name);
    assert.equal(res.headers['set-cookie'], undefined, name);
  }
  const ok = await request(app, { ...ipc, headers: { Cookie: cookie, Origin: app.origin } });
  assert.equal(ok.status, 200);
  assert.equal(JSON.parse(ok.body), '0.1.0');
});

test('files are served only from the recordings folder and covers/', async () => {
  mkdirSync(app.recordingsDir, { recursive: true });
  mkdirSync(join(app.dataDir, 'covers'), { recursive: true });
  const inside = join(app.recordingsDir, 'note.txt');
  writeFileSync(inside, 'inside');
  const cover = join(app.dataDir, 'covers', 'c.png');
  writeFileSync(cover, 'png');
  const secret = join(app.home, 'secret.txt');
  writeFileSync(secret, 'secret');
  symlinkSync(secret, join(app.recordingsDir, 'link.txt'));
  symlinkSync(app.home, join(app.recordingsDir, 'homelink'));
  const get = (p) => request(app, { path: '/asset/' + encodeURIComponent(p), headers: { Cookie: cookie } });

  assert.equal((await get(inside)).status, 200);
  assert.equal((await get(inside)).body.toString(), 'inside');
  assert.equal((await get(cover)).status, 200);
  const refused = [
    ['home folder file', secret],
    ['dot-dot escape', `${app.recordingsDir}/../../secret.txt`],
    ['dot-dot inside', `${app.recordingsDir}/../Korvalen/note.txt`],
    ['symlink to outside', join(app.recordingsDir, 'link.txt')],
    ['symlinked folder', join(app.recordingsDir, 'homelink', 'secret.txt')],
    ['absolute system file', '/etc/passwd'],
    ['relative path', 'note.txt'],
    ['data folder config', join(app.dataDir, 'logs')],
  ];
  for (const [name, p] of refused) {
    const res = await get(p);
    assert.equal(res.status, 403, name);
    assert.doesNotMatch(res.body.toString(), /secret|root:/, name);
  }
  // Raw "..", not percent-encoded, in the request line.
  const raw = await request(app, {
    path: '/asset/' + app.recordingsDir + '/../../secret.txt',
    headers: { Cookie: cookie },
  });
  assert.notEqual(raw.status, 200);
  // Without the session even a file in scope is refused.
  assert.equal((await request(app, { path: '/asset/' + encodeURIComponent(inside) })).status, 401);
});

test('a recording is served with Range requests and seeks in a video element', async () => {
  mkdirSync(app.recordingsDir, { recursive: true });
  const file = join(app.recordingsDir, 'recording_20260101_120000.mp4');
  execFileSync('ffmpeg', ['-v', 'error', '-y', '-f', 'lavfi', '-i', 'testsrc=size=320x180:rate=25:duration=4',
    '-c:v', 'libx264', '-pix_fmt', 'yuv420p', '-g', '25', '-movflags', '+faststart', file]);
  const bytes = readFileSync(file);
  const path = '/asset/' + encodeURIComponent(file);

  const part = await request(app, { path, headers: { Cookie: cookie, Range: 'bytes=100-199' } });
  assert.equal(part.status, 206);
  assert.equal(part.headers['content-range'], `bytes 100-199/${bytes.length}`);
  assert.equal(part.headers['content-type'], 'video/mp4');
  assert.deepEqual(part.body, bytes.subarray(100, 200));
  const tail = await request(app, { path, headers: { Cookie: cookie, Range: `bytes=${bytes.length - 10}-` } });
  assert.equal(tail.status, 206);
  assert.deepEqual(tail.body, bytes.subarray(bytes.length - 10));
  const whole = await request(app, { path, headers: { Cookie: cookie } });
  assert.equal(whole.status, 200);
  assert.equal(whole.headers['accept-ranges'], 'bytes');
  assert.equal(whole.body.length, bytes.length);
  const beyond = await request(app, { path, headers: { Cookie: cookie, Range: `bytes=${bytes.length + 10}-` } });
  assert.equal(beyond.status, 416);

  const page = await browser.context.newPage();
  await page.goto(app.origin + '/');
  const seek = await page.evaluate(async (src) => {
    const v = document.createElement('video');
    v.muted = true;
    v.preload = 'auto';
    document.body.append(v);
    const wait = (ev) => new Promise((resolve, reject) => {
      v.addEventListener(ev, resolve, { once: true });
      v.addEventListener('error', () => reject(new Error('video error ' + (v.error && v.error.code))), { once: true });
    });
    const loaded = wait('loadedmetadata');
    v.src = src;
    await loaded;
    const seeked = wait('seeked');
    v.currentTime = 3;
    await seeked;
    return { duration: v.duration, time: v.currentTime, seekable: v.seekable.length ? v.seekable.end(0) : 0 };
  }, path);
  assert.ok(Math.abs(seek.duration - 4) < 0.2, `duration ${seek.duration}`);
  assert.ok(Math.abs(seek.time - 3) < 0.2, `time ${seek.time}`);
  assert.ok(seek.seekable > 3.5, `seekable to ${seek.seekable}`);
  await page.close();
});
