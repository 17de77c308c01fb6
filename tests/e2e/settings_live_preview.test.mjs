// End-to-end: the settings' live preview shows the game window as the program captures it. The
// stand-in game (tests/fixtures/fakegame, titled "World of Warcraft") runs on the test X server;
// the program finds it, captures it, paints the cover slots over it and streams it; the page
// reads that stream with the address and token start_preview answers. Nothing is scripted.
//
// The program looks for the game by its title and other tests open such windows too, so this
// file runs with nothing beside it (RUN_SERIAL in CMakeLists.txt).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import http from 'node:http';
import net from 'node:net';
import { browserFor, callNative, scriptNative, shot, startApp } from './harness.mjs';

// The fake game's picture (see fakegame.cpp): a 16-bit frame counter in the top eighth (white
// block = 1, most significant first), eight colour bars down to three quarters of the height,
// grey below with a white box moving to the right.
const BARS = [[255, 255, 255], [255, 255, 0], [0, 255, 255], [0, 255, 0], [255, 0, 255], [255, 0, 0], [0, 0, 255], [0, 0, 0]];
const SIZE = { w: 640, h: 360 };
// A cover over the grey strip's right half (where the box moves): the program paints it into
// every frame of the preview.
const COVER = { x_pct: 50, y_pct: 80, w_pct: 50, h_pct: 20 };
const ORANGE = [255, 128, 0];
const GREEN = [0, 255, 0];

function startFakeGame() {
  const bin = process.env.KORVALEN_FAKEGAME;
  if (!bin) throw new Error('KORVALEN_FAKEGAME must name the fakegame executable');
  const child = spawn(bin, ['--size', `${SIZE.w}x${SIZE.h}`, '--fps', '30'], { stdio: ['pipe', 'pipe', 'inherit'] });
  let out = '';
  const answers = [];
  child.stdout.setEncoding('utf8');
  return new Promise((resolve, reject) => {
    child.stdout.on('data', (d) => {
      out += d;
      let nl;
      while ((nl = out.indexOf('\n')) >= 0) {
        const line = out.slice(0, nl);
        out = out.slice(nl + 1);
        if (line.startsWith('window 0x')) resolve(game);
        else answers.shift()?.(line);
      }
    });
    child.on('exit', (code) => reject(new Error(`fakegame exited with ${code}`)));
    const game = {
      // The counter the game drew last (its "counter" command).
      counter: () => new Promise((r) => {
        answers.push((line) => r(Number(line.replace(/^counter /, ''))));
        child.stdin.write('counter\n');
      }),
      stop: () => new Promise((r) => {
        if (child.exitCode !== null) return r();
        child.once('exit', () => r());
        child.stdin.end('quit\n');
      }),
    };
  });
}

// Runs in the page: the preview image as it stands, drawn into a canvas and read back: its size,
// the frame count, the bars' colours, the counter and the colour under the cover. Null while no
// image is decoded or while the reading falls short of `want` ({frames, counterAbove, cover}).
function readPreview([cover, want]) {
  const img = document.querySelector('[data-testid=preview-frame]');
  if (!img || !img.complete || !img.naturalWidth) return null;
  const w = img.naturalWidth;
  const h = img.naturalHeight;
  const canvas = document.createElement('canvas');
  canvas.width = w;
  canvas.height = h;
  const g = canvas.getContext('2d', { willReadFrequently: true });
  g.drawImage(img, 0, 0);
  // The mean of a 5 × 5 patch: JPEG blurs single pixels at edges.
  const at = (x, y) => {
    const d = g.getImageData(Math.round(x) - 2, Math.round(y) - 2, 5, 5).data;
    const sum = [0, 0, 0];
    for (let i = 0; i < d.length; i += 4) for (let c = 0; c < 3; c++) sum[c] += d[i + c];
    return sum.map((v) => Math.round(v / 25));
  };
  const bars = Array.from({ length: 8 }, (_, i) => at(((i + 0.5) * w) / 8, (h * (1 / 8 + 3 / 4)) / 2));
  let counter = 0;
  for (let i = 0; i < 16; i++) {
    const [r, gr, b] = at(((i + 0.5) * w) / 16, h / 16);
    counter = counter * 2 + ((r + gr + b) / 3 > 128 ? 1 : 0);
  }
  const coverPx = at(((cover.x_pct + cover.w_pct / 2) / 100) * w, ((cover.y_pct + cover.h_pct / 2) / 100) * h);
  const frames = Number(document.querySelector('[data-testid=live-preview]')?.dataset.frames ?? 0);
  const s = { w, h, frames, bars, counter, cover: coverPx };
  if (!want) return s;
  if (want.frames !== undefined && s.frames < want.frames) return null;
  if (want.counterAbove !== undefined && s.counter <= want.counterAbove) return null;
  if (want.cover && !want.cover.every((v, i) => Math.abs(v - s.cover[i]) <= 48)) return null;
  return s;
}

const near = (a, b, tol = 48) => a.every((v, i) => Math.abs(v - b[i]) <= tol);

// Waits until a frame read from the page passes `want`; resolves to that reading.
async function frameWhere(page, want, what) {
  try {
    const handle = await page.waitForFunction(readPreview, [COVER, want], { polling: 50, timeout: 30000 });
    return await handle.jsonValue();
  } catch (e) {
    const last = await page.evaluate(readPreview, [COVER, null]).catch(() => null);
    throw new Error(`no preview frame ${what}; last read ${JSON.stringify(last)}: ${e.message}`);
  }
}

test('the live preview shows frames of the game window, covers included, from the program\'s own stream', async (t) => {
  if (!process.env.DISPLAY) {
    const text = 'no X server (run through scripts/test)';
    if (process.env.CI) throw new Error(text);
    t.skip(text);
    return;
  }
  // The preview serves on its fixed port; the test command's lock keeps other test runs off it,
  // so a holder now is some other program, and the page could show no frame.
  const taken = await new Promise((resolve) => {
    const probe = net.createServer();
    probe.once('error', (e) => resolve(e.code));
    probe.listen(9788, '127.0.0.1', () => probe.close(() => resolve(null)));
  });
  assert.equal(taken, null, 'another program holds 127.0.0.1:9788, where the live preview serves');
  const game = await startFakeGame();
  let app;
  let browser;
  try {
    app = await startApp();
    browser = await browserFor(app, { locale: 'en-GB', viewport: { width: 1600, height: 1000 } });
    // One saved cover (an orange fill) and English texts, through the program's own settings.
    const s = await callNative(app, browser.cookie, 'get_settings');
    const slot = { ...s.cover_slots[0], ...COVER, enabled: true, fill: { type: 'color', r: ORANGE[0], g: ORANGE[1], b: ORANGE[2] } };
    await callNative(app, browser.cookie, 'save_settings', { settings: { ...s, language: 'en', cover_slots: [slot] } });

    const page = await browser.context.newPage();
    const native = await scriptNative(page); // records the page's commands; all reach the program
    const streamUrls = [];
    page.on('request', (r) => {
      if (new URL(r.url()).pathname === '/mjpeg') streamUrls.push(r.url());
    });
    await page.goto(app.origin + '/');
    await page.waitForSelector('html[lang=en]');
    await page.click('[data-testid=nav-settings]');
    await page.click('[data-testid=nav-overlay]');

    // The game window, at its own size (not the screen's), with its bars and the saved cover.
    const first = await frameWhere(page, { frames: 1 }, 'at all');
    assert.deepEqual([first.w, first.h], [SIZE.w, SIZE.h], JSON.stringify(first));
    for (const [i, want] of BARS.entries()) assert.ok(near(first.bars[i], want), `bar ${i}: ${first.bars[i]} (want ${want})`);
    assert.ok(near(first.cover, ORANGE), `cover: ${first.cover}`);
    // The stream came from the program's address with its token, read through the page's own
    // policy (nothing widened).
    assert.equal(streamUrls.length, 1, streamUrls.join(' '));
    assert.match(streamUrls[0], /^http:\/\/127\.0\.0\.1:9788\/mjpeg\?token=[0-9a-f]{32}$/);

    // Live: later frames carry later counters of the game, never one it has not drawn yet.
    const later = await frameWhere(page, { counterAbove: first.counter, frames: first.frames + 1 }, 'with a later counter');
    assert.ok(later.counter <= (await game.counter()), `preview counter ${later.counter}`);
    await shot(page, 'settings-overlay-live-preview-en');

    // An unsaved cover edit reaches the running preview.
    await page.fill('[data-testid=fill-color-input]', '#00ff00');
    const green = await frameWhere(page, { cover: GREEN }, 'with the green cover');
    assert.ok(near(green.bars[0], BARS[0]), `bar 0 after the edit: ${green.bars[0]}`);
    assert.deepEqual(native.of('update_preview_cover_slots').at(-1).slots[0].fill, { type: 'color', r: 0, g: 255, b: 0 });
    await shot(page, 'settings-overlay-live-preview-cover-en');

    // Leaving the preview sections stops the preview: the program's stream closes.
    const stopped = page.waitForResponse((r) => new URL(r.url()).pathname === '/ipc/stop_preview');
    await page.click('[data-testid=nav-general]');
    assert.equal((await stopped).status(), 200);
    const refused = await new Promise((resolve) => {
      const req = http.get(streamUrls[0], (res) => {
        res.resume();
        resolve(`answered ${res.statusCode}`);
      });
      req.on('error', (e) => resolve(e.code));
    });
    assert.equal(refused, 'ECONNREFUSED');
    page.once('dialog', (d) => d.accept());
    await page.click('[data-testid=settings-back]');
    await page.waitForSelector('[data-testid=settings]', { state: 'detached' });
  } finally {
    await browser?.close();
    await game.stop();
    const result = await app?.stop();
    assert.equal(result?.code, 0);
  }
});
