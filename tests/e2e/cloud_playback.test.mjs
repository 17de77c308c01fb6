// End-to-end: a cloud recording plays in the run detail through the address the program's
// `cloud_playback_url` gives, under the page's real Content-Security-Policy. The cloud service
// is the test double behind a small front of the test's own on one origin: the front answers
// the playback addresses and serves an HLS stream made with ffmpeg (as the service's storage
// would, with CORS for the page) and an embed page; everything else goes on to the double. A
// stream that will not play and an embed page that does not answer leave a message and a retry.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import http from 'node:http';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import {
  browserFor, cloudRecording, request, shot, startApp, startFilledDouble,
} from './harness.mjs';

const iso = (ms) => new Date(ms).toISOString();
const now = Date.now();


// The service's front: playback addresses, the stream's files and the embed page here; every
// other request passed on to the double. `seen` lists the paths asked for; the embed pages of the
// recordings in `down` do not answer (the connection is dropped).
async function startFront(double, hlsDir) {
  const seen = [];
  const down = new Set();
  const server = http.createServer((req, res) => {
    const path = new URL(req.url, 'http://x').pathname;
    seen.push(path);
    const playback = path.match(/^\/api\/recordings\/([^/]+)\/playback$/);
    if (playback) {
      res.writeHead(200, { 'Content-Type': 'application/json' });
      res.end(JSON.stringify({ stream_url: `${origin}/hls/${playback[1]}/index.m3u8`, embed_url: `${origin}/embed/${playback[1]}` }));
      return;
    }
    const file = path.match(/^\/hls\/rec-hls\/([a-z0-9]+\.(m3u8|ts))$/);
    if (path.startsWith('/hls/')) {
      // Storage answers the page's script across origins, as a CDN does.
      const cors = { 'Access-Control-Allow-Origin': req.headers.origin ?? '*' };
      if (!file) {
        res.writeHead(404, cors);
        res.end();
        return;
      }
      res.writeHead(200, { ...cors, 'Content-Type': file[2] === 'm3u8' ? 'application/vnd.apple.mpegurl' : 'video/mp2t' });
      res.end(readFileSync(join(hlsDir, file[1])));
      return;
    }
    if (path.startsWith('/embed/')) {
      if (down.has(path.slice('/embed/'.length))) {
        req.socket.destroy();
        return;
      }
      res.writeHead(200, { 'Content-Type': 'text/html' });
      res.end('<!doctype html><title>embed</title><p id="embed">Embedded player</p>');
      return;
    }
    const fwd = http.request({ host: double.url.hostname, port: double.url.port, method: req.method, path: req.url, headers: req.headers }, (up) => {
      res.writeHead(up.statusCode, up.headers);
      up.pipe(res);
    });
    fwd.on('error', () => {
      res.writeHead(502);
      res.end();
    });
    req.pipe(fwd);
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  const origin = `http://127.0.0.1:${server.address().port}`;
  return { origin, seen, down, close: () => new Promise((r) => { server.closeAllConnections(); server.close(r); }) };
}

const recording = (id, over = {}) => cloudRecording(id, {
  title: 'Cloud Fractillus', uploader_name: 'Jaina', size_bytes: 5e6, started_at: iso(now - 3_600_000), uploaded_at: iso(now - 3_000_000), duration_s: 6, ...over,
});

let hlsDir;
let double;
let front;
let app;
before(async () => {
  // Six seconds in three segments of two.
  hlsDir = mkdtempSync(join(tmpdir(), 'korvalen-hls-'));
  execFileSync('ffmpeg', ['-v', 'error', '-y', '-f', 'lavfi', '-i', 'testsrc2=size=320x180:rate=30:duration=6', '-c:v', 'libx264',
    '-preset', 'ultrafast', '-pix_fmt', 'yuv420p', '-g', '30', '-f', 'hls', '-hls_time', '2', '-hls_playlist_type', 'vod',
    '-hls_segment_filename', join(hlsDir, 'seg%d.ts'), join(hlsDir, 'index.m3u8')]);
  double = await startFilledDouble();
  await double.send({ recording: recording('rec-hls') });
  // A second recording whose stream is missing: the player falls back to the embed page.
  await double.send({ recording: recording('rec-gone', { title: 'Cloud Loom’ithar', encounter_id: 3131, started_at: iso(now - 7_200_000) }) });
  // A third one without a stream whose embed page does not answer at first.
  await double.send({ recording: recording('rec-dead', { title: 'Cloud Nexus-King', encounter_id: 3134, started_at: iso(now - 10_800_000) }) });
  front = await startFront(double, hlsDir);
  front.down.add('rec-dead');
  app = await startApp({ env: { KORVALEN_API_BASE: front.origin + '/api', KORVALEN_WEB_BASE: front.origin } });
});
after(async () => {
  const result = await app?.stop();
  await front?.close();
  await double?.stop();
  if (hlsDir) rmSync(hlsDir, { recursive: true, force: true });
  assert.equal(result?.code, 0);
});

test('a cloud recording plays its HLS stream from the service under the page policy; a missing stream shows the embed page', async () => {
  const browser = await browserFor(app, { locale: 'en-GB' });
  try {
    const login = await request(app, { method: 'POST', path: '/ipc/cloud_login_with_token',
      headers: { Cookie: browser.cookie, 'Content-Type': 'application/json' }, body: JSON.stringify({ token: 'test-token' }) });
    assert.equal(login.status, 200, String(login.body));
    const page = await browser.context.newPage();
    const violations = [];
    const errors = [];
    page.on('pageerror', (e) => errors.push(String(e)));
    await page.exposeFunction('__cspViolation', (v) => violations.push(v));
    await page.addInitScript(() => document.addEventListener('securitypolicyviolation', (e) => window.__cspViolation(`${e.violatedDirective} ${e.blockedURI}`)));
    const playbackCalls = [];
    page.on('request', (r) => r.url().endsWith('/ipc/cloud_playback_url') && playbackCalls.push(JSON.parse(r.postData())));
    await page.goto(app.origin + '/');
    await page.waitForSelector('[data-testid=cloud-card][data-auth=ok]');

    // The service's origin is allowed for media, script fetches and frames; nothing wider.
    const csp = (await request(app, { path: '/', headers: { Cookie: browser.cookie } })).headers['content-security-policy'];
    for (const d of ['media-src', 'connect-src', 'frame-src']) assert.match(csp, new RegExp(`${d} [^;]*${front.origin.replaceAll('.', '\\.')}[ ;]`), csp);
    assert.ok(!csp.includes('*'), csp);

    const run = page.locator('[data-testid=run]', { hasText: 'Cloud Fractillus' });
    await run.click();
    await page.waitForSelector('[data-testid=run-detail][data-run=rec-hls]');
    await page.waitForSelector('[data-testid=player][data-ready="1"]', { timeout: 20000 });
    assert.deepEqual(playbackCalls[0], { recordingId: 'rec-hls' });
    const duration = await page.$eval('[data-testid=video]', (v) => v.duration);
    assert.ok(Math.abs(duration - 6) < 0.5, `stream of ${duration} s`);
    // It plays: the picture moves on past the first segment.
    await page.evaluate(() => { const v = document.querySelector('[data-testid=video]'); v.muted = true; return v.play(); });
    await page.waitForFunction(() => document.querySelector('[data-testid=video]').currentTime > 2.5, null, { timeout: 20000 });
    assert.ok(front.seen.includes('/hls/rec-hls/index.m3u8') && front.seen.includes('/hls/rec-hls/seg1.ts'), front.seen.join(' '));
    await page.mouse.move(1400, 880);
    await page.waitForSelector('[data-testid=hover-card]', { state: 'detached' });
    await shot(page, 'cloud-playback-hls-en');

    // No stream: a fatal HLS error replaces the video by the service's embed page.
    await page.locator('[data-testid=run]', { hasText: 'Cloud Loom' }).click();
    await page.waitForSelector('[data-testid=run-detail][data-run=rec-gone]');
    const frame = page.locator('[data-testid=player-embed]');
    await frame.waitFor({ timeout: 20000 });
    assert.equal(await frame.getAttribute('src'), `${front.origin}/embed/rec-gone?autoplay=true`);
    await page.frameLocator('[data-testid=player-embed]').locator('#embed').waitFor();
    assert.deepEqual(violations, []);
    assert.deepEqual(errors, []);
  } finally {
    await browser.close();
  }
});

test('a stream that will not play and an embed page that does not answer show a message and a retry', async () => {
  const browser = await browserFor(app, { locale: 'en-GB' });
  try {
    const login = await request(app, { method: 'POST', path: '/ipc/cloud_login_with_token',
      headers: { Cookie: browser.cookie, 'Content-Type': 'application/json' }, body: JSON.stringify({ token: 'test-token' }) });
    assert.equal(login.status, 200, String(login.body));
    const page = await browser.context.newPage();
    const errors = [];
    page.on('pageerror', (e) => errors.push(String(e)));
    await page.goto(app.origin + '/');
    await page.waitForSelector('[data-testid=cloud-card][data-auth=ok]');
    await page.locator('[data-testid=run]', { hasText: 'Cloud Nexus-King' }).click();
    await page.waitForSelector('[data-testid=run-detail][data-run=rec-dead]');
    const failed = page.locator('[data-testid=player-failed]');
    await failed.waitFor({ timeout: 20000 });
    assert.match(await failed.innerText(), /The video could not be loaded\.\s+The stream or the cloud player did not answer/);
    assert.equal(await page.$('[data-testid=player-embed]'), null);
    await page.mouse.move(1400, 880);
    await page.waitForSelector('[data-testid=hover-card]', { state: 'detached' });
    await shot(page, 'cloud-playback-failed-en');
    // The service answers again: Try again plays what there is, here its embed page.
    front.down.delete('rec-dead');
    await page.click('[data-testid=player-retry]');
    await page.frameLocator('[data-testid=player-embed]').locator('#embed').waitFor({ timeout: 20000 });
    assert.equal(await page.$('[data-testid=player-failed]'), null);
    assert.deepEqual(errors, []);
  } finally {
    await browser.close();
  }
});
