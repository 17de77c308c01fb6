// End-to-end: the drawing layer over the player in Chromium against the real program. A real
// 4:3 MP4 (made by ffmpeg) plays in a wider player, so the picture is pillar-boxed; strokes are
// drawn with the mouse, and the screenshot the page hands to the real save_screenshot is read
// back with ffprobe and ffmpeg: the frame's own size, and the drawn colours at the points where
// the strokes cross the picture.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { randomUUID } from 'node:crypto';
import { mkdirSync, mkdtempSync, readFileSync, rmSync, statSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { ARTIFACTS, browserFor, scriptNative, shot } from './harness.mjs';
import { insertRecording, startWithLibrary } from './library_db.mjs';

const ID = randomUUID();
const VIDEO = { w: 640, h: 480 };
const BACKGROUND = [26, 48, 80];
const T0 = Date.now() - 86_400_000;

let app;
before(async () => {
  app = await startWithLibrary(async ({ db, recordingsDir }) => {
    const folder = join(recordingsDir, 'Raids', 'Sprocketmonger');
    mkdirSync(folder, { recursive: true });
    const file = join(folder, 'recording_annotator.mp4');
    execFileSync('ffmpeg', ['-v', 'error', '-y', '-f', 'lavfi', '-i', `color=c=0x1a3050:size=${VIDEO.w}x${VIDEO.h}:rate=30:duration=40`,
      '-f', 'lavfi', '-i', 'sine=frequency=440:duration=40', '-c:v', 'libx264', '-preset', 'ultrafast', '-g', '30', '-pix_fmt', 'yuv420p',
      '-c:a', 'aac', '-b:a', '48k', '-shortest', '-movflags', '+faststart', file]);
    insertRecording(db, {
      id: ID, title: 'Sprocketmonger: Heroic', encounter_id: 3013, difficulty: 15, started_at: T0, ended_at: T0 + 40_000,
      success: false, file_path: file, file_size: statSync(file).size, lead_in_ms: 0,
      deaths: [{ name: 'Ayla', time: 20, cause_id: 1, cause: 'Melee', recap: [], defensives: [] }],
    });
  });
});

after(async () => {
  if (!app) return;
  const result = await app.stop();
  assert.equal(result?.code, 0);
});

async function openRun(browser) {
  const page = await browser.context.newPage();
  await page.goto(app.origin + '/');
  await page.click(`[data-testid=run][data-id="${ID}"]`);
  await page.waitForSelector('[data-testid=player][data-ready="1"]', { timeout: 20000 });
  await page.evaluate(() => document.querySelector('[data-testid=video]').pause());
  // The pointer leaves the run list: a hover card it left behind would lie over the picture
  // and take the strokes meant for the drawing layer.
  await page.mouse.move(1000, 880);
  await page.waitForSelector('[data-testid=hover-card]', { state: 'detached' });
  return page;
}

async function seekTo(page, secs) {
  await page.evaluate((s) => new Promise((resolve) => {
    const v = document.querySelector('[data-testid=video]');
    v.pause();
    v.addEventListener('seeked', resolve, { once: true });
    v.currentTime = s;
  }), secs);
}

// A stroke with the mouse from (x0, y0) to (x1, y1), in fractions of the drawing layer.
async function drag(page, box, [x0, y0], [x1, y1]) {
  await page.mouse.move(box.x + box.width * x0, box.y + box.height * y0);
  await page.mouse.down();
  await page.mouse.move(box.x + box.width * x1, box.y + box.height * y1, { steps: 12 });
  await page.mouse.up();
}

// The colour of one pixel of a PNG file, read by ffmpeg.
function pixel(file, x, y) {
  const out = execFileSync('ffmpeg', ['-v', 'error', '-i', file, '-vf', `crop=1:1:${Math.round(x)}:${Math.round(y)}`, '-f', 'rawvideo', '-pix_fmt', 'rgb24', '-']);
  return [...out];
}
const near = (a, b, tol = 8) => a.every((v, i) => Math.abs(v - b[i]) <= tol);

// A point of the layer (fractions) in the picture's own pixels: the picture fills the layer's
// height or width and is centred.
function toVideo(box, fx, fy) {
  const s = Math.min(box.width / VIDEO.w, box.height / VIDEO.h);
  const ox = (box.width - VIDEO.w * s) / 2;
  const oy = (box.height - VIDEO.h * s) / 2;
  return [(fx * box.width - ox) / s, (fy * box.height - oy) / s];
}

test('drawing: tools, colours and widths; a screenshot of frame and drawing at the video’s own size', async () => {
  const browser = await browserFor(app, { locale: 'en-GB' });
  try {
    const page = await openRun(browser);
    await seekTo(page, 5);
    const layer = page.locator('[data-testid=annotator]');
    await page.hover('[data-testid=annotator-open]');
    await page.waitForSelector('.app-tooltip:visible');
    assert.equal(await page.locator('.app-tooltip').innerText(), 'Draw on the video');
    await shot(page, 'annotator-button');

    // Opening the tools pauses a playing video.
    await page.evaluate(() => document.querySelector('[data-testid=video]').play());
    await page.waitForFunction(() => !document.querySelector('[data-testid=video]').paused);
    await page.click('[data-testid=annotator-open]');
    await page.waitForSelector('[data-testid=annotator-bar]');
    await page.waitForFunction(() => document.querySelector('[data-testid=video]').paused);
    await seekTo(page, 5);

    const box = await layer.boundingBox();
    assert.ok(box.width / box.height > VIDEO.w / VIDEO.h + 0.1, `the layer ${box.width}×${box.height} is wider than the picture`);
    // Yellow freehand through the middle, widest stroke.
    await page.click('[data-testid=annotator-color-FFD400]');
    await page.click('[data-testid=annotator-width-9]');
    await drag(page, box, [0.4, 0.5], [0.6, 0.5]);
    // A green rectangle (below the tool bar), a white arrow, an ellipse in a picked colour, and a text.
    await page.click('[data-testid=annotator-tool-rect]');
    await page.click('[data-testid=annotator-color-00D47A]');
    await drag(page, box, [0.42, 0.28], [0.58, 0.4]);
    await page.click('[data-testid=annotator-tool-arrow]');
    await page.click('[data-testid=annotator-color-FFFFFF]');
    await drag(page, box, [0.4, 0.8], [0.52, 0.66]);
    await page.click('[data-testid=annotator-tool-ellipse]');
    await page.locator('[data-testid=annotator-custom]').fill('#ff3bd0');
    await drag(page, box, [0.54, 0.6], [0.62, 0.82]);
    // A slip of the hand (3 px) is no arrow.
    await page.click('[data-testid=annotator-tool-arrow]');
    await page.mouse.move(box.x + 20, box.y + 20);
    await page.mouse.down();
    await page.mouse.move(box.x + 23, box.y + 20);
    await page.mouse.up();
    await page.click('[data-testid=annotator-tool-text]');
    await page.click('[data-testid=annotator-color-FFFFFF]');
    await page.mouse.click(box.x + box.width * 0.6, box.y + box.height * 0.3);
    await page.keyboard.type('Stack here');
    await shot(page, 'annotator-text-input');
    await page.keyboard.press('Enter');
    assert.equal(await layer.getAttribute('data-items'), '5');
    await shot(page, 'annotator-drawing');

    // The screenshot goes to the real program, which decodes it and asks where to save it
    // (without a window it has no dialog and answers "cancelled": no toast).
    const sent = page.waitForRequest((r) => r.url().endsWith('/ipc/save_screenshot'));
    const answered = page.waitForResponse((r) => r.url().endsWith('/ipc/save_screenshot'));
    await page.click('[data-testid=annotator-shot]');
    const args = JSON.parse((await sent).postData());
    const answer = await answered;
    assert.equal(answer.status(), 200);
    assert.equal(await answer.text(), 'null');
    assert.equal(args.defaultName, 'Sprocketmonger Heroic 0-05.png');
    assert.match(args.pngBase64, /^data:image\/png;base64,/);
    await page.waitForSelector('[data-testid=annotator-shot]:not([disabled])');
    assert.equal(await page.locator('.toast', { hasText: 'Screenshot' }).count(), 0);

    mkdirSync(ARTIFACTS, { recursive: true });
    const png = join(ARTIFACTS, 'annotator-saved.png');
    writeFileSync(png, Buffer.from(args.pngBase64.split(',')[1], 'base64'));
    const size = execFileSync('ffprobe', ['-v', 'error', '-select_streams', 'v:0', '-show_entries', 'stream=width,height', '-of', 'csv=p=0', png], { encoding: 'utf8' });
    assert.equal(size.trim(), `${VIDEO.w},${VIDEO.h}`);
    // The stroke through the layer's middle crosses the picture's middle.
    assert.deepEqual(pixel(png, ...toVideo(box, 0.5, 0.5)), [255, 212, 0]);
    assert.deepEqual(pixel(png, ...toVideo(box, 0.5, 0.28)), [0, 212, 122]);
    assert.deepEqual(pixel(png, ...toVideo(box, 0.46, 0.73)), [255, 255, 255]);
    // Elsewhere the frame itself (H.264 colours are close, not exact).
    const bg = pixel(png, ...toVideo(box, 0.3, 0.9));
    assert.ok(near(bg, BACKGROUND), `background ${bg}`);

    // Undo takes the text, clear the rest; closing keeps an empty layer and shows the button.
    await page.click('[data-testid=annotator-undo]');
    assert.equal(await layer.getAttribute('data-items'), '4');
    await page.click('[data-testid=annotator-clear]');
    assert.equal(await layer.getAttribute('data-items'), '0');
    await page.click('[data-testid=annotator-close]');
    await page.waitForSelector('[data-testid=annotator-open]');
    await page.close();
  } finally {
    await browser.close();
  }
});

test('a drawing follows resizes and full screen (F); modifier keys never drive the player', async () => {
  const browser = await browserFor(app, { locale: 'en-GB' });
  try {
    const page = await openRun(browser);
    await page.click('[data-testid=annotator-open]');
    const layer = page.locator('[data-testid=annotator]');
    await page.click('[data-testid=annotator-color-FFD400]');
    await page.click('[data-testid=annotator-width-9]');
    await drag(page, await layer.boundingBox(), [0.3, 0.5], [0.7, 0.5]);
    await shot(page, 'annotator-before-resize');
    assert.equal(await layer.getAttribute('data-items'), '1');
    await page.click('[data-testid=annotator-close]');
    // The layer's own pixels: sized to the layer, the stroke still through its middle.
    const centre = () => page.evaluate(() => {
      const c = document.querySelector('[data-testid=annotator-canvas]');
      const d = c.getContext('2d').getImageData(Math.floor(c.width / 2), Math.floor(c.height / 2), 1, 1).data;
      return { rgb: [d[0], d[1], d[2]], w: c.width, cw: Math.round(c.clientWidth * devicePixelRatio) };
    });
    const before = await centre();
    assert.deepEqual(before.rgb, [255, 212, 0]);
    await page.setViewportSize({ width: 1300, height: 760 });
    await page.waitForFunction((w) => document.querySelector('[data-testid=annotator-canvas]').width !== w, before.w);
    const after = await centre();
    assert.equal(after.w, after.cw);
    assert.deepEqual(after.rgb, [255, 212, 0]);

    // F: the player (with its drawing) fills the screen, and F again leaves.
    await page.locator('body').click({ position: { x: 5, y: 5 } }).catch(() => {});
    await page.keyboard.press('f');
    await page.waitForFunction(() => document.fullscreenElement?.dataset.testid === 'player');
    await page.waitForFunction(() => document.querySelector('[data-testid=annotator-canvas]').clientWidth > 1200);
    assert.deepEqual((await centre()).rgb, [255, 212, 0]);
    await shot(page, 'annotator-fullscreen');
    await page.keyboard.press('F');
    await page.waitForFunction(() => document.fullscreenElement === null);

    // d jumps 5 s before the death at 20 s; Ctrl+Shift+D opens the developer window and
    // leaves the video where it is.
    await seekTo(page, 0);
    await page.keyboard.press('Control+Shift+D');
    await page.waitForSelector('[data-testid=dev-window]');
    assert.equal(await page.evaluate(() => document.querySelector('[data-testid=video]').currentTime), 0);
    await page.keyboard.press('Control+Shift+D');
    await page.waitForSelector('[data-testid=dev-window]', { state: 'detached' });
    await page.keyboard.press('d');
    await page.waitForFunction(() => Math.abs(document.querySelector('[data-testid=video]').currentTime - 15) < 0.6);

    // Hiding the overlays hides the button; the drawing stays.
    await page.click('[data-testid=player] .vp-btn:has-text("▦")');
    await page.waitForSelector('[data-testid=annotator-open]', { state: 'detached' });
    assert.equal(await layer.getAttribute('data-items'), '1');

    // The help's list of these keys, as the page shows it.
    await page.click('[data-testid=nav-help]');
    await page.click('[data-testid=help-nav-the-interface]');
    const keys = await page.locator('[data-testid=help-body] table code').allInnerTexts();
    assert.deepEqual(keys, ['Space', '←', '→', 'Shift+←', 'Shift+→', 'D', 'F', 'I', 'O']);
    await page.locator('[data-testid=help-body] table').scrollIntoViewIfNeeded();
    await shot(page, 'help-player-keys-en');
    await page.close();
  } finally {
    await browser.close();
  }
});

test('the drawing tools by keyboard at 1280×720: Enter on the pen, focus on the chosen tool, Escape back to the pen', async () => {
  const browser = await browserFor(app, { locale: 'en-GB', viewport: { width: 1280, height: 720 } });
  try {
    const page = await openRun(browser);
    const focused = () => page.evaluate(() => {
      const el = document.activeElement;
      const r = el?.getBoundingClientRect();
      return { id: el?.dataset?.testid ?? el?.tagName, visible: !!r && r.width > 0 && r.height > 0 && el.checkVisibility() };
    });
    // From the page, Tab reaches the pen (the first control of the player).
    await page.evaluate(() => document.activeElement?.blur());
    await page.focus('[data-testid=run-scroll]');
    let presses = 0;
    while ((await focused()).id !== 'annotator-open' && presses < 40) {
      await page.keyboard.press('Tab');
      presses += 1;
    }
    assert.equal((await focused()).id, 'annotator-open', `the pen not reached in ${presses} presses of Tab`);
    // A playing video stops when the tools open.
    await page.evaluate(() => document.querySelector('[data-testid=video]').play());
    await page.waitForFunction(() => !document.querySelector('[data-testid=video]').paused);
    await page.keyboard.press('Enter');
    await page.waitForSelector('[data-testid=annotator-bar]');
    await page.waitForFunction(() => document.querySelector('[data-testid=video]').paused);
    assert.deepEqual(await focused(), { id: 'annotator-tool-free', visible: true });
    // Tab walks the bar; Space picks a tool and the focus stays on it.
    await page.keyboard.press('Tab');
    assert.deepEqual(await focused(), { id: 'annotator-tool-arrow', visible: true });
    await page.keyboard.press(' ');
    await page.waitForSelector('[data-testid=annotator-tool-arrow][aria-pressed=true]');
    assert.deepEqual(await focused(), { id: 'annotator-tool-arrow', visible: true });
    await shot(page, 'annotator-keyboard-open-en');
    // Escape closes the bar and gives the focus back to the pen; the video stays paused.
    await page.keyboard.press('Escape');
    await page.waitForSelector('[data-testid=annotator-bar]', { state: 'detached' });
    assert.deepEqual(await focused(), { id: 'annotator-open', visible: true });
    assert.equal(await page.evaluate(() => document.querySelector('[data-testid=video]').paused), true);
    // Opened again, the focus is on the tool chosen before; Enter on Close gives it back too.
    await page.keyboard.press('Enter');
    await page.waitForSelector('[data-testid=annotator-bar]');
    assert.deepEqual(await focused(), { id: 'annotator-tool-arrow', visible: true });
    for (let i = 0; i < 20 && (await focused()).id !== 'annotator-close'; i++) await page.keyboard.press('Tab');
    assert.deepEqual(await focused(), { id: 'annotator-close', visible: true });
    await page.keyboard.press('Enter');
    await page.waitForSelector('[data-testid=annotator-bar]', { state: 'detached' });
    assert.deepEqual(await focused(), { id: 'annotator-open', visible: true });
    await shot(page, 'annotator-keyboard-closed-en');
    await page.close();
  } finally {
    await browser.close();
  }
});

test('the save dialog’s answer: a chosen file says "Screenshot saved.", a failure "Screenshot failed."', async () => {
  // Without a window the program cannot show its save dialog; here the test stands in for the
  // user's choice and writes the picture where the program would.
  const dir = mkdtempSync(join(tmpdir(), 'korvalen-shot-'));
  const browser = await browserFor(app, { locale: 'de-DE' });
  try {
    let fail = false;
    const page = await browser.context.newPage();
    const native = await scriptNative(page, {
      save_screenshot: ({ pngBase64, defaultName }) => {
        if (fail) throw 'backend: screenshot write: No space left on device';
        const file = join(dir, defaultName);
        writeFileSync(file, Buffer.from(pngBase64.split(',').pop(), 'base64'));
        return file;
      },
    });
    await page.goto(app.origin + '/');
    await page.click(`[data-testid=run][data-id="${ID}"]`);
    await page.waitForSelector('[data-testid=player][data-ready="1"]', { timeout: 20000 });
    await seekTo(page, 12.6);
    await page.click('[data-testid=annotator-open]');
    await page.waitForSelector('[data-testid=annotator-bar]');
    await page.hover('[data-testid=annotator-shot]');
    await page.waitForSelector('.app-tooltip:visible');
    assert.equal(await page.locator('.app-tooltip').innerText(), 'Screenshot (Bild + Zeichnung)');
    await page.click('[data-testid=annotator-shot]');
    await page.waitForSelector('.toast:has-text("Screenshot gespeichert.")');
    await shot(page, 'annotator-saved-toast');
    const [{ defaultName }] = native.of('save_screenshot');
    assert.equal(defaultName, 'Sprocketmonger Heroic 0-13.png');
    const saved = readFileSync(join(dir, defaultName));
    assert.equal(saved.subarray(1, 4).toString(), 'PNG');
    fail = true;
    await page.click('[data-testid=annotator-shot]');
    await page.waitForSelector('.toast:has-text("Screenshot fehlgeschlagen.")');
    await page.close();
  } finally {
    await browser.close();
    rmSync(dir, { recursive: true, force: true });
  }
});
