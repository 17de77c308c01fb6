// End-to-end: the rail's signals in Chromium against the real program. A manual recording (the
// real recorder, capturing the test X server's screen) shows REC and the running time, with the
// rail expanded and folded; an update that the cloud test double offers shows in the rail, and
// installing it shows the download's percent and bar from the program's own progress, then the
// error when the download breaks off. The program runs from an install layout of its own (a
// release folder and "current"), as the updater needs one.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { copyFileSync, linkSync, mkdirSync, mkdtempSync, rmSync, symlinkSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { BIN, browserFor, callNative, shot, startApp, startFilledDouble } from './harness.mjs';

test('a manual recording shows REC and its running time, expanded and folded', async () => {
  const app = await startApp();
  const browser = await browserFor(app, { locale: 'en-GB' });
  try {
    const page = await browser.context.newPage();
    await page.goto(app.origin + '/');
    const record = page.locator('[data-testid=record]');
    await page.waitForSelector('[data-testid=record]:not([disabled])');
    assert.equal(await page.$('[data-testid=rec-badge]'), null);
    await record.click();
    await page.waitForSelector('[data-testid=rail][data-recording="1"] [data-testid=rec-badge]');
    assert.equal(await callNative(app, browser.cookie, 'get_recording_status'), true);
    // The click hid the tooltip; the pointer comes back to show it.
    await page.mouse.move(700, 400);
    await record.hover();
    await page.waitForSelector('.app-tooltip.visible >> text=/^Recording \\d\\d:\\d\\d – click to stop$/');
    // The time runs on while the tooltip stands.
    await page.waitForSelector('.app-tooltip.visible >> text=/^Recording 00:0[2-9] – click to stop$/');
    await shot(page, 'rail-recording-expanded-en');
    await page.click('[data-testid=rail-toggle]');
    await page.waitForSelector('[data-testid=rail].collapsed [data-testid=rec-badge]');
    await page.mouse.move(700, 400);
    await record.hover();
    await page.waitForSelector('.app-tooltip.visible >> text=/click to stop/');
    await shot(page, 'rail-recording-collapsed-en');
    await record.click();
    await page.waitForSelector('[data-testid=rec-badge]', { state: 'detached' });
    assert.equal(await callNative(app, browser.cookie, 'get_recording_status'), false);
    // The manual recording is in the library.
    await page.click('[data-testid=rail-toggle]');
    await page.waitForSelector('[data-testid=cat-manual] .cat-count >> text=1');
  } finally {
    await browser.close();
    const result = await app.stop();
    assert.equal(result.code, 0);
  }
});

// The program as an installed release: <root>/releases/<version>/korvalen and <root>/current.
function installLayout() {
  const root = mkdtempSync(join(tmpdir(), 'korvalen-install-'));
  const release = join(root, 'releases', process.env.KORVALEN_VERSION || '0.1.0');
  mkdirSync(release, { recursive: true });
  const bin = join(release, 'korvalen');
  try {
    linkSync(BIN, bin);
  } catch {
    copyFileSync(BIN, bin);
  }
  symlinkSync(release, join(root, 'current'));
  return { root, bin: join(root, 'current', 'korvalen') };
}

let layout;
before(() => {
  layout = installLayout();
});
after(() => {
  if (layout) rmSync(layout.root, { recursive: true, force: true });
});

test('an update offered by the service: the box, its download percent and the error of a broken download', async () => {
  const double = await startFilledDouble();
  const SIZE = 1_000_000;
  const HALF = 520_000;
  // Half the package at once, then a byte every 20 ms for 12 s, then the answer breaks off.
  await double.send({ package: { name: 'korvalen-9.9.9.tar.gz', size: SIZE, trickle_after: HALF, truncate_at: HALF + 600 } });
  await double.send({
    manifest: {
      version: '9.9.9', notes: 'Faster uploads', channel: 'stable', url: `${double.webBase}/releases/korvalen-9.9.9.tar.gz`,
      signature: Buffer.alloc(64, 1).toString('base64'),
    },
  });
  const env = { KORVALEN_API_BASE: double.apiBase, KORVALEN_WEB_BASE: double.webBase };
  const app = await startApp({ env, bin: layout.bin });
  const browser = await browserFor(app, { locale: 'en-GB' });
  try {
    // No automatic install: the user installs from the rail.
    const s = await callNative(app, browser.cookie, 'get_settings');
    s.auto_update = false;
    await callNative(app, browser.cookie, 'save_settings', { settings: s });
    const page = await browser.context.newPage();
    const seen = [];
    await page.exposeFunction('__pct', (t) => seen.push(t));
    await page.addInitScript(() => {
      new MutationObserver(() => {
        const t = document.querySelector('[data-testid=update-pct]')?.textContent;
        if (t && window.__last !== t) window.__pct((window.__last = t));
      }).observe(document, { subtree: true, childList: true, characterData: true });
    });
    await page.goto(app.origin + '/');
    // The check 3 s after start finds the service's build.
    const box = page.locator('[data-testid=update-box]');
    await box.waitFor();
    assert.equal(await page.textContent('[data-testid=update-label]'), 'Update available');
    assert.match(await box.textContent(), /v9\.9\.9/);
    await page.waitForSelector('[data-testid=settings-dot]');
    await shot(page, 'rail-update-available-en');

    await box.click();
    await page.waitForFunction(() => Number(document.querySelector('[data-testid=update-pct]')?.textContent.replace('%', '')) >= 50);
    const width = await page.evaluate(() => {
      const bar = document.querySelector('.up-bar');
      return bar.firstElementChild.getBoundingClientRect().width / bar.getBoundingClientRect().width;
    });
    assert.ok(width > 0.45 && width < 0.6, String(width));
    await page.mouse.move(700, 500);
    await shot(page, 'rail-update-installing-en');
    assert.ok(await box.isDisabled());

    // The download breaks off: the error stands under the box, which can be clicked again.
    await page.waitForSelector('[data-testid=update-error]', { timeout: 60_000 });
    assert.ok(!(await box.isDisabled()));
    assert.equal(seen[0], '0%');
    assert.ok(seen.some((p) => Number(p.replace('%', '')) >= 50), seen.join());
    await shot(page, 'rail-update-error-en');
  } finally {
    await browser.close();
    const result = await app.stop();
    await double.stop();
    assert.equal(result.code, 0);
  }
});
