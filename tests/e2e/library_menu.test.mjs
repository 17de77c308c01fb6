// End-to-end: the run list's context menu against the real program. Two pulls of a real raid
// night (their analysis is the program's own of real combat-log slices, read in place) are rows
// in the program's library.db, each with a real MP4 made with ffmpeg in the recordings folder.
// Keeping one permanently and deleting the other go through the real commands.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { randomUUID } from 'node:crypto';
import { existsSync, mkdirSync, statSync } from 'node:fs';
import { join } from 'node:path';
import { browserFor, shot } from './harness.mjs';
import { analyseSlice, insertRecording, makeVideo, q, realData, skipWithoutRealData, sql, startWithLibrary } from './library_db.mjs';

const NIGHT = ['raid', 'manaforge-omega-normal-2026-02-16'];
const SLICE = [1, 2].map((n) => realData(...NIGHT, `enc-3135-pull-${n}-dimensius-the-all-devouring.log.gz`));
const TITLE = 'Dimensius, the All-Devouring';
const ID = { pull1: randomUUID(), pull2: randomUUID() };
const videos = {};

let app;
const DAY = new Date();
DAY.setHours(20, 0, 0, 0);
const T0 = DAY.getTime() - 86_400_000;

before(async () => {
  if (!SLICE.every(Boolean)) return;
  app = await startWithLibrary(async ({ db, dataDir, recordingsDir }) => {
    for (const [i, key] of ['pull1', 'pull2'].entries()) {
      // A folder per recording, as the recorder lays them out.
      const folder = join(recordingsDir, 'Raids', `Dimensius_${key}`);
      mkdirSync(folder, { recursive: true });
      const video = join(folder, `Dimensius_${key}.mp4`);
      makeVideo(video, 24);
      videos[key] = video;
      const a = analyseSlice(SLICE[i], dataDir);
      const start = T0 + i * 3 * 60_000;
      insertRecording(db, {
        id: ID[key], title: TITLE, encounter_id: 3135, difficulty: 14, pull_number: i + 1, started_at: start, ended_at: start + 21_000,
        success: false, file_path: video, file_size: statSync(video).size, deaths: a.deaths, roster: a.roster, interrupts: a.interrupts,
        bosses: a.bosses, recorder: a.player_name, recorder_guid: a.recorder_guid,
        lowest_hp_pct: a.boss_hp.length ? Math.min(...a.boss_hp.map((s) => s.hp)) : null,
      });
    }
  });
});

after(async () => {
  if (!app) return;
  const result = await app.stop();
  assert.equal(result?.code, 0);
});

test('run list context menu: keep permanently and delete reach the real program', async (t) => {
  if (skipWithoutRealData(t, app)) return;
  const browser = await browserFor(app, { locale: 'en-GB' });
  try {
    const page = await browser.context.newPage();
    await page.goto(app.origin + '/');
    const row = (id) => page.locator(`[data-testid=run][data-id="${id}"]`);
    await row(ID.pull1).waitFor();
    const menu = page.locator('[data-testid=run-menu]');

    // A local video, never uploaded, signed out: every local item in order, delete last.
    await row(ID.pull2).click({ button: 'right' });
    await menu.waitFor();
    assert.deepEqual(await menu.locator('button').allInnerTexts(), ['Upload', 'Keep permanently', 'Export video', 'Show in folder', 'Delete']);
    const box = await menu.boundingBox();
    const view = page.viewportSize();
    assert.ok(box.x >= 8 && box.y >= 8 && box.x + 190 <= view.width - 8 && box.y + 270 <= view.height - 8, JSON.stringify({ box, view }));
    await shot(page, 'run-menu-en');
    // Right-click on the backdrop closes it.
    await page.mouse.click(view.width - 5, view.height - 5, { button: 'right' });
    await menu.waitFor({ state: 'detached' });
    await row(ID.pull2).click({ button: 'right' });
    await menu.waitFor();

    // Keep permanently: the real set_permanent stores the flag; the list is read again, so the
    // menu offers the opposite next time. The page takes the new list in only once the other
    // answers of that listing are there too: the detail of the pull (the newest, shown since the
    // start) says so with its ★.
    const locked = page.waitForResponse((r) => r.url().endsWith('/ipc/set_permanent'));
    const relisted = page.waitForResponse((r) => r.url().endsWith('/ipc/list_recordings'));
    await page.click('[data-testid=run-menu-lock]');
    assert.equal((await locked).status(), 200);
    await relisted;
    await menu.waitFor({ state: 'detached' });
    assert.equal(sql(app.db, `SELECT permanent FROM recordings WHERE id = ${q(ID.pull2)}`).trim(), '1');
    const kept = `[data-testid=run-detail][data-run="${ID.pull2}"] [data-testid=toggle-permanent]`;
    await page.waitForSelector(`${kept}:text-is("★")`, { timeout: 10000 }).catch(() => {});
    assert.equal((await page.innerText(kept)).trim(), '★', 'the detail shows the pull kept');
    await row(ID.pull2).click({ button: 'right' });
    await page.waitForSelector('[data-testid=run-menu-lock]:text("Stop keeping permanently")');
    // A click beside the menu closes it without doing anything.
    await page.mouse.click(5, 5);
    await menu.waitFor({ state: 'detached' });
    await page.waitForSelector('[data-testid=confirm-modal]', { state: 'detached' });

    // Delete: confirmed, then the real delete_local_recording removes the row and the video.
    await row(ID.pull1).click({ button: 'right' });
    await page.click('[data-testid=run-menu-delete]');
    await page.waitForSelector('[data-testid=confirm-modal]');
    assert.match(await page.innerText('[data-testid=confirm-modal]'), /Delete recording\?/);
    await shot(page, 'run-menu-delete-confirm-en');
    const deleted = page.waitForResponse((r) => r.url().endsWith('/ipc/delete_local_recording'));
    await page.click('[data-testid=confirm-modal] [data-testid=confirm]');
    const answer = await deleted;
    assert.equal(answer.status(), 200, await answer.text());
    await row(ID.pull1).waitFor({ state: 'detached' });
    await page.waitForSelector('[data-testid=confirm-modal]', { state: 'detached' });
    assert.equal(sql(app.db, `SELECT count(*) FROM recordings WHERE id = ${q(ID.pull1)}`).trim(), '0');
    assert.equal(existsSync(videos.pull1), false, 'the video file is gone');
    // The Warcraft Logs search goes to the real program, which needs a cloud sign-in first.
    await page.click('[data-testid=wcl]');
    await page.waitForSelector('[data-testid=wcl-message]:text("Sign in to Korvalen to search.")');
    // The kept pull is untouched.
    assert.equal(existsSync(videos.pull2), true);
    assert.equal(await row(ID.pull2).count(), 1);
  } finally {
    await browser.close();
  }
});
