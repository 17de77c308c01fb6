// End-to-end: the page by keyboard alone, in Chromium against the real program signed in to the
// cloud test double. A focused tab, run row or Cancel does what the control does and leaves the
// video as it was; every dialog takes the focus while open, keeps Tab inside, closes with
// Escape and gives the focus back to its opener; the run list walks with the arrow keys, Home
// and End, scrolling its virtualised rows, and opens a run with Enter; the first-start wizard
// and the side panel lying over the view hold the focus as dialogs, the page under them inert.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { randomUUID } from 'node:crypto';
import { mkdirSync, statSync } from 'node:fs';
import { join } from 'node:path';
import { browserFor, cloudRecording, outlineContrast, scriptNative, settled, shot, signInToDouble, startFilledDouble } from './harness.mjs';
import { insertRecording, makeVideo, startWithLibrary } from './library_db.mjs';

const NOW = Date.now();
const iso = (ms) => new Date(ms).toISOString();
const VIDEO_ID = randomUUID();
// Forty single runs below the one with a video, one an hour apart: more than the list shows.
const OTHERS = Array.from({ length: 40 }, () => randomUUID());
const PULLS = [randomUUID(), randomUUID()];
const MAGE = { guid: 'Player-1-0001', name: 'Ayla', realm: 'Blackhand', class: 'MAGE', spec: 'Arcane', role: 'dps', spec_id: 62, damage: 1_000_000 };

let double;
let app;
before(async () => {
  double = await startFilledDouble();
  await double.send({ recording: cloudRecording('c-kb', { title: 'Plexus Sentinel', encounter_id: 3129, started_at: iso(NOW - 200 * 3_600_000), uploaded_at: iso(NOW - 199 * 3_600_000) }) });
  app = await startWithLibrary(async ({ db, recordingsDir }) => {
    const folder = join(recordingsDir, 'Raids', 'Fractillus');
    mkdirSync(folder, { recursive: true });
    const file = join(folder, 'Fractillus.mp4');
    makeVideo(file, 20);
    insertRecording(db, {
      id: VIDEO_ID, title: 'Fractillus', encounter_id: 3133, difficulty: 15, started_at: NOW - 600_000, ended_at: NOW - 580_000,
      success: false, file_path: file, file_size: statSync(file).size, roster: [MAGE], recorder: 'Ayla',
      deaths: [{ name: 'Ayla', time: 6, cause_id: 1, cause: 'Shattering Blow', recap: [], defensives: [] }],
    });
    OTHERS.forEach((id, i) => {
      const start = NOW - (i + 2) * 3_600_000;
      insertRecording(db, { id, title: `Boss ${i + 1}`, encounter_id: 90_000 + i, difficulty: 14, started_at: start, ended_at: start + 60_000, success: true });
    });
    // Two pulls of one boss in a row, older than those: a session.
    PULLS.forEach((id, i) => {
      const start = NOW - 100 * 3_600_000 + i * 300_000;
      insertRecording(db, { id, title: 'Nexus-King', encounter_id: 3134, difficulty: 15, pull_number: i + 1, started_at: start, ended_at: start + 120_000, success: i === 1 });
    });
  }, { env: { KORVALEN_API_BASE: double.apiBase, KORVALEN_WEB_BASE: double.webBase } });
  await signInToDouble(app);
});

after(async () => {
  const result = await app?.stop();
  await double?.stop();
  assert.equal(result?.code, 0);
});

const focusedTestId = (page) => page.evaluate(() => document.activeElement?.dataset?.testid ?? document.activeElement?.tagName);
const video = (page) => page.evaluate(() => {
  const v = document.querySelector('[data-testid=video]');
  return { paused: v.paused, time: v.currentTime };
});
// The focus stays inside `dialog` for `n` presses of Tab, then of Shift+Tab.
async function tabStaysIn(page, dialog, n = 8) {
  for (const key of ['Tab', 'Shift+Tab']) {
    for (let i = 0; i < n; i++) {
      await page.keyboard.press(key);
      assert.ok(await page.evaluate((sel) => document.querySelector(sel)?.contains(document.activeElement), dialog), `${key} ${i + 1} left ${dialog}`);
    }
  }
}
// After a dialog or menu closed, the focus comes back to `testid`. The dialogs' focus trap gives
// it back a task after it lets go, which may be after the dialog has left the page.
async function focusComesBackTo(page, testid) {
  await page.waitForFunction((id) => document.activeElement?.dataset.testid === id, testid, { timeout: 10000 }).catch(() => {});
  assert.equal(await focusedTestId(page), testid);
}
// Opens a dialog by pressing Enter on its opener, checks the focus went in and Tab stays there,
// closes it with Escape, and checks the focus is back on the opener.
async function escapeCloses(page, opener, dialog) {
  await page.focus(opener);
  await page.keyboard.press('Enter');
  await page.waitForSelector(dialog);
  await page.waitForFunction((sel) => document.querySelector(sel)?.contains(document.activeElement), dialog);
  await tabStaysIn(page, dialog, 4);
  await page.keyboard.press('Escape');
  await page.waitForSelector(dialog, { state: 'detached' });
  await page.waitForFunction((sel) => document.activeElement === document.querySelector(sel), opener);
}

async function openPage(browser) {
  const page = await browser.context.newPage();
  const native = await scriptNative(page, {
    fetch_announcements: () => [{ id: 'kb-1', type: 'info', title: 'Maintenance', body: 'Tonight at ten.', link: null, link_label: null }],
  });
  await page.goto(app.origin + '/');
  await page.waitForSelector('[data-testid=cloud-card][data-auth=ok]');
  return { page, native };
}

test('keyboard only: tab, row and Cancel do what they do and leave the video; dialogs hold and give back the focus', async () => {
  const browser = await browserFor(app, { locale: 'en-GB', viewport: { width: 1280, height: 720 } });
  try {
    const { page } = await openPage(browser);

    // The announcements come first: focus on "dismiss all", Escape dismisses them.
    await page.waitForSelector('[data-testid=announcements]');
    await page.waitForFunction(() => document.activeElement?.dataset.testid === 'announcements-dismiss-all');
    await tabStaysIn(page, '[data-testid=announcements]', 3);
    await page.keyboard.press('Escape');
    await page.waitForSelector('[data-testid=announcements]', { state: 'detached' });

    // The run with the video, paused at 4 s.
    await page.click(`[data-testid=run][data-id="${VIDEO_ID}"]`);
    await page.waitForSelector('[data-testid=player][data-ready="1"]', { timeout: 20000 });
    await page.evaluate(() => new Promise((resolve) => {
      const v = document.querySelector('[data-testid=video]');
      v.muted = true;
      v.pause();
      v.addEventListener('seeked', resolve, { once: true });
      v.currentTime = 4;
    }));
    const still = await video(page);
    assert.deepEqual(still, { paused: true, time: 4 });

    // At this width the side panel lies over the view, closed at first: Enter on its toggle
    // opens it. Space on the focused "Roster" tab opens the roster; the video stays paused.
    assert.equal(await page.$('[data-testid=side-panel]'), null);
    await page.focus('[data-testid=toggle-panel]');
    await page.keyboard.press('Enter');
    await page.waitForSelector('[data-testid=side-panel]');
    await page.focus('[data-testid=tab-roster]');
    await page.keyboard.press(' ');
    await page.waitForSelector('[data-testid=side-panel] .sp-member:has-text("Ayla")');
    assert.deepEqual(await video(page), still);
    // The arrows go along the tabs and open them; the video stays.
    await page.keyboard.press('ArrowLeft');
    await page.waitForSelector('[data-testid=tab-deaths][aria-selected=true]');
    assert.equal(await focusedTestId(page), 'tab-deaths');
    await page.keyboard.press('ArrowRight');
    await page.waitForSelector('[data-testid=tab-roster][aria-selected=true]');
    assert.deepEqual(await video(page), still);
    // Lying over the view, the panel holds the focus: the player under it is out of reach until
    // Escape closes the panel, which gives the focus back to its toggle.
    await page.keyboard.press('Escape');
    await page.waitForSelector('[data-testid=side-panel]', { state: 'detached' });
    await focusComesBackTo(page, 'toggle-panel');

    // The speed menu of the player: Enter opens it on the current speed, the arrows move, Enter
    // picks, and the focus is back on its button; the video neither moves nor plays.
    await page.focus('[data-testid=speed]');
    await page.keyboard.press('Enter');
    await page.waitForFunction(() => document.activeElement?.getAttribute('role') === 'menuitemradio' && document.activeElement.textContent.trim() === '1×');
    await page.keyboard.press('ArrowDown');
    await page.keyboard.press('Enter');
    await page.waitForFunction(() => document.querySelector('[data-testid=video]').playbackRate === 1.25);
    assert.equal(await focusedTestId(page), 'speed');
    await page.keyboard.press('Enter');
    await page.waitForSelector('[data-testid=player] [role=menu]');
    await page.keyboard.press('Escape');
    await page.waitForSelector('[data-testid=player] [role=menu]', { state: 'detached' });
    await focusComesBackTo(page, 'speed');
    assert.deepEqual(await video(page), still);

    // Space on a focused run row selects that row's run; Space on the open run's row keeps it.
    await page.focus('[data-testid=run-scroll]');
    assert.equal(await page.getAttribute('[data-testid=run-scroll]', 'aria-activedescendant'),
      await page.getAttribute(`[data-testid=run][data-id="${VIDEO_ID}"]`, 'id'));
    await page.keyboard.press(' ');
    assert.equal(await page.getAttribute('[data-testid=run-detail]', 'data-run'), VIDEO_ID);
    assert.deepEqual(await video(page), still);

    // Delete: the confirmation takes the focus onto Cancel; Tab stays inside; Space on Cancel
    // closes it, deletes nothing, leaves the video, and the focus is back on the delete button.
    await page.focus('[data-testid=delete-run]');
    await page.keyboard.press('Enter');
    await page.waitForSelector('[data-testid=confirm-modal]');
    await page.waitForFunction(() => document.activeElement?.dataset.testid === 'confirm-cancel');
    await page.waitForFunction(() => !document.querySelector('[data-testid=confirm-modal]')?.getAnimations({ subtree: true }).length);
    await page.mouse.move(1275, 715); // no hover card over the view
    await page.waitForSelector('[data-testid=hover-card]', { state: 'detached' });
    await shot(page, 'keyboard-confirm-focus-en');
    await tabStaysIn(page, '[data-testid=confirm-modal]');
    await page.focus('[data-testid=confirm-cancel]');
    await page.keyboard.press(' ');
    await page.waitForSelector('[data-testid=confirm-modal]', { state: 'detached' });
    await focusComesBackTo(page, 'delete-run');
    assert.deepEqual(await video(page), still);
    await page.waitForSelector(`[data-testid=run][data-id="${VIDEO_ID}"]`);

    // Escape closes each dialog of the run detail the way its Cancel does.
    await escapeCloses(page, '[data-testid=delete-run]', '[data-testid=confirm-modal]');
    await escapeCloses(page, '[data-testid=upload-run]', '[data-testid=upload-target]');
    // The recap of a death, opened from the side panel's deaths.
    await page.focus('[data-testid=toggle-panel]');
    await page.keyboard.press('Enter');
    await page.waitForSelector('[data-testid=side-panel]');
    await page.focus('[data-testid=tab-deaths]');
    await page.keyboard.press('Enter');
    await escapeCloses(page, '[data-testid=death] .sp-main', '[data-testid=recap]');
    // Escape in the panel closes it too, and the focus is back on its toggle.
    await page.keyboard.press('Escape');
    await page.waitForSelector('[data-testid=side-panel]', { state: 'detached' });
    await focusComesBackTo(page, 'toggle-panel');
    // The clip dialog, for a selection made on the timeline.
    const chart = await page.locator('[data-testid=timeline-chart]').boundingBox();
    await page.mouse.move(chart.x + chart.width * 0.2, chart.y + chart.height / 2);
    await page.mouse.down();
    await page.mouse.move(chart.x + chart.width * 0.5, chart.y + chart.height / 2, { steps: 5 });
    await page.mouse.up();
    await escapeCloses(page, '[data-testid=edit-clip]', '[data-testid=clip-modal]');
    // Nothing of all this moved the video from where the selection put it, or played it.
    assert.equal((await video(page)).paused, true);

    // Two ticked runs, Delete, and Escape: the bulk dialog closes and the ticks stay.
    await page.click(`[data-testid=run][data-id="${OTHERS[0]}"]`, { modifiers: ['Control'] });
    await page.click(`[data-testid=run][data-id="${OTHERS[1]}"]`, { modifiers: ['Control'] });
    await page.keyboard.press('Delete');
    await page.waitForSelector('[data-testid=bulk-delete-modal]');
    await page.waitForFunction(() => document.activeElement?.dataset.testid === 'bd-cancel');
    await tabStaysIn(page, '[data-testid=bulk-delete-modal]', 4);
    await page.keyboard.press('Escape');
    await page.waitForSelector('[data-testid=bulk-delete-modal]', { state: 'detached' });
    await page.waitForSelector('[data-testid=sel-count] >> text=2 selected');
    // The bar's count stands off the column's edge as the column's heading does.
    const inset = await page.evaluate(() => {
      const left = (sel) => document.querySelector(sel).getBoundingClientRect().left;
      return left('[data-testid=sel-count]') - left('[data-testid=tries]');
    });
    assert.ok(inset >= 10, `"2 selected" ${inset} px from the column's edge`);
    await shot(page, 'keyboard-sel-bar-en');
    await focusComesBackTo(page, 'run-scroll');
    await page.keyboard.press('Escape');
    await page.waitForSelector('[data-testid=sel-bar]', { state: 'detached' });

    // The uploads page: its pick lists are one stop of the Tab order: Enter opens one on the chosen
    // option, Tab closes it and moves on from its button (never into the list at the page's end);
    // Escape in the name filter's search closes it back onto its button.
    await page.click('[data-testid=nav-uploads]');
    await page.focus('[data-testid=type-filter] button');
    await page.keyboard.press('Enter');
    await page.waitForFunction(() => document.activeElement?.getAttribute('role') === 'option');
    await page.keyboard.press('ArrowDown');
    await page.keyboard.press('Tab');
    await page.waitForSelector('[data-testid=select-list]', { state: 'detached' });
    assert.equal(await focusedTestId(page), 'name-filter');
    await page.focus('[data-testid=sort-menu] button');
    await page.keyboard.press('Enter');
    await page.waitForFunction(() => document.activeElement?.getAttribute('role') === 'option');
    await page.keyboard.press('Shift+Tab');
    await page.waitForSelector('[data-testid=select-list]', { state: 'detached' });
    assert.equal(await focusedTestId(page), 'name-filter');
    await page.keyboard.press('Enter');
    await page.waitForFunction(() => document.activeElement?.dataset.testid === 'name-search');
    await page.keyboard.type('Plex');
    await page.keyboard.press('Escape');
    await page.waitForSelector('[data-testid=name-panel]', { state: 'detached' });
    assert.equal(await focusedTestId(page), 'name-filter');
    // The visibility of a cloud recording and joining a guild.
    await page.click('[data-testid=cloud-row][data-id=c-kb] [data-testid=row-menu]');
    await page.focus('[data-testid=menu-visibility]');
    await page.keyboard.press('Enter');
    await page.waitForSelector('[data-testid=visibility-modal]');
    await page.waitForFunction(() => document.querySelector('[data-testid=visibility-modal]')?.contains(document.activeElement));
    await tabStaysIn(page, '[data-testid=visibility-modal]', 4);
    await page.keyboard.press('Escape');
    await page.waitForSelector('[data-testid=visibility-modal]', { state: 'detached' });
    await escapeCloses(page, '[data-testid=join-guild]', '[data-testid=join-guild-modal]');

    // The settings: the licences, whose list picks a licence with Enter.
    await page.click('[data-testid=nav-settings]');
    await page.focus('[data-testid=open-licenses]');
    await page.keyboard.press('Enter');
    await page.waitForSelector('[data-testid=licenses-item]');
    await page.focus('[data-testid=licenses-item] >> nth=1');
    await page.keyboard.press('Enter');
    await page.waitForSelector('[data-testid=licenses-item][aria-pressed=true] >> nth=0');
    assert.equal(await page.getAttribute('[data-testid=licenses-item] >> nth=1', 'aria-pressed'), 'true');
    await page.keyboard.press('Escape');
    await page.waitForSelector('[data-testid=licenses]', { state: 'detached' });
    await focusComesBackTo(page, 'open-licenses');
    await escapeCloses(page, '[data-testid=open-licenses]', '[data-testid=licenses]');
  } finally {
    await browser.close();
  }
});

test('keyboard only: the run list walks with the arrows, Home and End, and Enter opens the run', async () => {
  const browser = await browserFor(app, { locale: 'de-DE', viewport: { width: 1280, height: 720 } });
  try {
    const { page } = await openPage(browser);
    // The announcements come with an answer of their own, which may follow the sign-in check, and
    // take the focus when they open: Escape dismisses them once they hold it, else they would
    // open in the middle of the walk below.
    await page.waitForSelector('[data-testid=announcements]');
    await page.waitForFunction(() => document.activeElement?.dataset.testid === 'announcements-dismiss-all');
    await page.keyboard.press('Escape');
    await page.waitForSelector('[data-testid=announcements]', { state: 'detached' });
    const list = page.locator('[data-testid=run-scroll]');
    const active = () => list.getAttribute('aria-activedescendant');
    const idOf = (runId) => page.getAttribute(`[data-testid=run][data-id="${runId}"]`, 'id');
    assert.equal(await list.getAttribute('role'), 'listbox');

    // One Tab stop: focus lands on the list, on the open run's row.
    await page.click(`[data-testid=run][data-id="${VIDEO_ID}"]`);
    await page.waitForSelector(`[data-testid=run-detail][data-run="${VIDEO_ID}"]`);
    assert.equal(await focusedTestId(page), 'run-scroll');
    assert.equal(await active(), await idOf(VIDEO_ID));

    // Down twice, up once; Enter opens the active run.
    await page.keyboard.press('ArrowDown');
    assert.equal(await active(), await idOf(OTHERS[0]));
    await page.keyboard.press('ArrowDown');
    assert.equal(await active(), await idOf(OTHERS[1]));
    await page.keyboard.press('ArrowUp');
    assert.equal(await active(), await idOf(OTHERS[0]));
    assert.equal(await page.getAttribute('[data-testid=run-detail]', 'data-run'), VIDEO_ID);
    await page.keyboard.press('Enter');
    await page.waitForSelector(`[data-testid=run-detail][data-run="${OTHERS[0]}"]`);
    assert.equal(await page.getAttribute(`[data-testid=run][data-id="${OTHERS[0]}"]`, 'aria-selected'), 'true');

    // End: the last run, rendered and scrolled into view although it was far below; Home back.
    // The last run is the oldest: the user's cloud recording, below the local ones. The page
    // lists the cloud's recordings only after the sign-in check has answered, so the walk to the
    // end waits until the list counts every run, the cloud one included.
    const last = 'c-kb';
    const everyRun = String(1 + OTHERS.length + PULLS.length + 1);
    await page.waitForFunction((n) => document.querySelector('[data-testid=tries-count]')?.textContent.trim() === n, everyRun, { timeout: 10000 }).catch(() => {});
    assert.equal((await page.textContent('[data-testid=tries-count]')).trim(), everyRun, 'the list counts every run, the cloud recording included');
    assert.equal(await page.locator(`[data-testid=run][data-id="${last}"]`).count(), 0, 'the last row is not rendered yet');
    await page.keyboard.press('End');
    await page.waitForSelector(`[data-testid=run][data-id="${last}"]`);
    assert.equal(await active(), await idOf(last));
    const inView = (runId) => page.evaluate((id) => {
      const row = document.querySelector(`[data-testid=run][data-id="${id}"]`).getBoundingClientRect();
      const box = document.querySelector('[data-testid=run-scroll]').getBoundingClientRect();
      return row.top >= box.top - 1 && row.bottom <= box.bottom + 1;
    }, runId);
    assert.ok(await inView(last), 'the last row is scrolled into view');
    await page.waitForSelector('[data-testid=run-scroll] .run[data-kb-active]');
    await page.mouse.move(1275, 715); // no hover card over the view
    await page.waitForSelector('[data-testid=hover-card]', { state: 'detached' });
    await shot(page, 'keyboard-run-list-end-de');
    // Up from there: the session of two pulls, folded; the right arrow unfolds it, down goes to
    // its newest pull, and the left arrow on the session folds it again.
    await page.keyboard.press('ArrowUp');
    const session = page.locator('[data-testid=session]');
    assert.equal(await active(), await session.getAttribute('id'));
    assert.equal(await session.getAttribute('aria-expanded'), 'false');
    await page.keyboard.press('ArrowRight');
    await page.waitForSelector('[data-testid=session][aria-expanded=true]');
    await page.keyboard.press('ArrowDown');
    assert.equal(await active(), await idOf(PULLS[1]));
    await page.keyboard.press('ArrowUp');
    await page.keyboard.press('ArrowLeft');
    await page.waitForSelector('[data-testid=session][aria-expanded=false]');
    assert.equal(await page.locator(`[data-testid=run][data-id="${PULLS[1]}"]`).count(), 0);
    assert.equal(await active(), await session.getAttribute('id'));
    await page.keyboard.press('Home');
    await page.waitForSelector(`[data-testid=run][data-id="${VIDEO_ID}"]`);
    assert.equal(await active(), await idOf(VIDEO_ID));
    assert.ok(await inView(VIDEO_ID));
    // Down from the top walks on row by row, through rows that were not rendered at first.
    for (let i = 0; i < 25; i++) await page.keyboard.press('ArrowDown');
    await page.waitForSelector(`[data-testid=run][data-id="${OTHERS[24]}"]`);
    assert.equal(await active(), await idOf(OTHERS[24]));
    assert.ok(await inView(OTHERS[24]));
    // Space selects it; the run detail follows.
    await page.keyboard.press(' ');
    await page.waitForSelector(`[data-testid=run-detail][data-run="${OTHERS[24]}"]`);
    // Ctrl+Space ticks the active run as Ctrl+click does; Escape clears the ticks.
    await page.keyboard.press('Control+ ');
    await page.waitForSelector('[data-testid=sel-count]');
    assert.equal(await page.locator('[data-testid=run].checked').count(), 1);
    assert.equal(await page.getAttribute('[data-testid=run].checked', 'data-id'), OTHERS[24]);
    await page.keyboard.press('Escape');
    await page.waitForSelector('[data-testid=sel-bar]', { state: 'detached' });
    // On the run with a video, Shift+F10 opens its menu on the first item; the arrows move;
    // Escape gives the focus back to the list.
    await page.keyboard.press('Home');
    await page.keyboard.press('Shift+F10');
    await page.waitForSelector('[data-testid=run-menu]');
    await page.waitForFunction(() => document.activeElement === document.querySelector('[data-testid=run-menu] [role=menuitem]'));
    await page.keyboard.press('ArrowDown');
    assert.equal(await page.evaluate(() => [...document.querySelectorAll('[data-testid=run-menu] [role=menuitem]')].indexOf(document.activeElement)), 1);
    await page.keyboard.press('Escape');
    await page.waitForSelector('[data-testid=run-menu]', { state: 'detached' });
    await focusComesBackTo(page, 'run-scroll');
    assert.equal(await active(), await idOf(VIDEO_ID));
  } finally {
    await browser.close();
  }
});

// Where the focus is: inside `sel` on a control the user can see (drawn, in the window, not on a
// card sliding away), with its focus ring.
const focusSeenIn = (page, sel) =>
  page.evaluate((sel) => {
    const el = document.activeElement;
    if (!el || el === document.body) return 'on the page';
    if (!document.querySelector(sel)?.contains(el)) return `outside ${sel}: ${el.outerHTML.slice(0, 120)}`;
    if (el.closest('[class*="-leave-"]')) return `on a leaving card: ${el.dataset.testid ?? el.tagName}`;
    const r = el.getBoundingClientRect();
    if (!r.width || !r.height || r.bottom > innerHeight || r.top < 0) return `not in sight: ${el.dataset.testid ?? el.tagName}`;
    if (!el.matches(':focus-visible')) return `no focus ring: ${el.dataset.testid ?? el.tagName}`;
    return 'ok';
  }, sel);
// Tab `n` times, then Shift+Tab `n` times: every stop is a visible control inside `sel`.
async function tabWalkStaysIn(page, sel, n) {
  for (const key of ['Tab', 'Shift+Tab'])
    for (let i = 0; i < n; i++) {
      await page.keyboard.press(key);
      assert.equal(await focusSeenIn(page, sel), 'ok', `${key} ${i + 1}`);
    }
}
// Tab on until the control `testid` has the focus, every stop inside `sel`.
async function tabTo(page, sel, testid, max = 60) {
  for (let i = 0; i < max && (await focusedTestId(page)) !== testid; i++) {
    await page.keyboard.press('Tab');
    assert.equal(await focusSeenIn(page, sel), 'ok', `Tab ${i + 1} towards ${testid}`);
  }
  assert.equal(await focusedTestId(page), testid);
}
// The page under `sel`: every control outside it (but the toasts) is inert.
const pageInertBeside = (page, sel) =>
  page.evaluate((sel) => {
    const box = document.querySelector(sel);
    const alive = [...document.querySelectorAll('button, input, select, textarea, a[href], [tabindex]')].filter(
      (el) => !box.contains(el) && !el.closest('[inert]') && !el.closest('[data-over-dialogs]') && el.getClientRects().length,
    );
    return alive.map((el) => el.dataset.testid ?? el.outerHTML.slice(0, 80));
  }, sel);

const WIZARD = '[data-testid=onboarding]';
for (const lang of ['en', 'de']) {
  test(`keyboard only at 1280×720 (${lang}): the first start walks through the wizard, never under it`, async () => {
    const browser = await browserFor(app, { locale: lang === 'en' ? 'en-GB' : 'de-DE', viewport: { width: 1280, height: 720 }, onboarded: false });
    try {
      const page = await browser.context.newPage();
      // The wizard's choices are not kept: the other walks of this program start as they were.
      const native = await scriptNative(page, { save_settings: () => null, fetch_announcements: () => [] });
      await page.goto(app.origin + '/');
      await page.waitForSelector(`${WIZARD}[data-step="1"]`);
      await page.waitForSelector('[data-testid=cloud-card][data-auth=ok]');
      // The focus is in the wizard at once, on "Get started"; the app under it is inert.
      await page.waitForFunction(() => document.activeElement?.dataset.testid === 'ob-start');
      assert.deepEqual(await pageInertBeside(page, WIZARD), []);
      await page.keyboard.press('Tab');
      await page.keyboard.press('Shift+Tab');
      assert.equal(await focusSeenIn(page, WIZARD), 'ok');
      await tabWalkStaysIn(page, WIZARD, 6);
      // "Get started" leaves with its step: the focus goes on to "Next", never to the page.
      await tabTo(page, WIZARD, 'ob-start');
      await page.keyboard.press('Enter');
      await page.waitForSelector(`${WIZARD}[data-step="2"]`);
      assert.equal(await focusedTestId(page), 'ob-next');
      await settled(page);
      assert.equal(await focusSeenIn(page, WIZARD), 'ok');
      for (const step of [2, 3, 4, 5, 6]) {
        await settled(page);
        assert.deepEqual(await pageInertBeside(page, WIZARD), [], `step ${step}`);
        await tabWalkStaysIn(page, WIZARD, step === 6 ? 30 : 10);
        if (step === 5) {
          // Escape while typing a name stays in the wizard.
          await tabTo(page, WIZARD, 'ob-app-text');
          await page.keyboard.type('Discord');
          await page.keyboard.press('Escape');
          assert.equal(await page.$(WIZARD) !== null, true);
        }
        if (step === 6) {
          // Step 6 is longer than the window: its Back and Next stay in sight at the bottom edge.
          const sizes = await page.$eval(WIZARD, (el) => ({ scroll: el.scrollHeight, height: el.clientHeight }));
          assert.ok(sizes.scroll > sizes.height, `step 6 fits the window (${sizes.scroll} px), the footer proves nothing`);
          for (const id of ['ob-back', 'ob-next']) {
            const r = await page.locator(`[data-testid=${id}]`).boundingBox();
            assert.ok(r.y >= 0 && r.y + r.height <= 720, `${id} at ${r.y}–${r.y + r.height}`);
          }
          await page.$eval(WIZARD, (el) => el.scrollTo(0, 0));
          await shot(page, `onboarding-6-1280-${lang}`);
          await page.$eval(WIZARD, (el) => el.scrollTo(0, el.scrollHeight));
          await shot(page, `onboarding-6-1280-end-${lang}`);
        }
        await tabTo(page, WIZARD, 'ob-next');
        await page.keyboard.press('Enter');
        await page.waitForSelector(`${WIZARD}[data-step="${step + 1}"]`);
        // The last "Next" leaves with the footer: the focus goes to the last step's "Open".
        assert.equal(await focusedTestId(page), step === 6 ? 'ob-open' : 'ob-next');
      }
      await settled(page);
      assert.equal(await focusSeenIn(page, WIZARD), 'ok');
      await tabWalkStaysIn(page, WIZARD, 6);
      if (lang === 'en') {
        // "Open": saved, and the wizard goes.
        await tabTo(page, WIZARD, 'ob-open');
        await page.keyboard.press('Enter');
        await page.waitForSelector(WIZARD, { state: 'detached' });
        assert.equal(native.of('save_settings').length, 1);
      } else {
        // Escape leaves as "Later" does: nothing saved.
        await page.keyboard.press('Escape');
        await page.waitForSelector(WIZARD, { state: 'detached' });
        assert.equal(native.of('save_settings').length, 0);
      }
      assert.equal(await page.evaluate(() => localStorage.getItem('ui.onboarded')), '1');
      assert.equal(await page.$('[inert]'), null, 'the app is alive again');
    } finally {
      await browser.close();
    }
  });
}

test('keyboard only at 1280×720: the side panel over the view holds the focus, Escape and ✕ close it', async () => {
  const browser = await browserFor(app, { locale: 'en-GB', viewport: { width: 1280, height: 720 } });
  try {
    const page = await browser.context.newPage();
    await scriptNative(page, { fetch_announcements: () => [] });
    await page.goto(app.origin + '/');
    await page.waitForSelector('[data-testid=cloud-card][data-auth=ok]');
    await page.focus('[data-testid=run-scroll]');
    await page.keyboard.press('Home');
    await page.keyboard.press('Enter');
    await page.waitForSelector(`[data-testid=run-detail][data-run="${VIDEO_ID}"]`);
    await page.waitForSelector('[data-testid=player][data-ready="1"]', { timeout: 20000 });
    const PANEL = '[data-testid=side-panel]';
    const open = async () => {
      await page.focus('[data-testid=toggle-panel]');
      await page.keyboard.press('Enter');
      await page.waitForSelector(PANEL);
      // The focus moves in, onto the open tab, with its ring; the view under the panel is inert.
      await page.waitForFunction((sel) => document.querySelector(sel)?.contains(document.activeElement), PANEL);
      assert.equal(await focusedTestId(page), 'tab-deaths');
      assert.equal(await focusSeenIn(page, PANEL), 'ok');
      assert.deepEqual(await pageInertBeside(page, PANEL), []);
    };
    const closed = async () => {
      await page.waitForSelector(PANEL, { state: 'detached' });
      await focusComesBackTo(page, 'toggle-panel');
      assert.equal(await page.$('[inert]'), null);
    };

    // Escape from the toggle: opened by Enter and closed by Escape at once.
    await open();
    await shot(page, 'keyboard-side-panel-1280-en');
    await page.keyboard.press('Escape');
    await closed();
    // Tab walks the panel's controls round and round, never under the backdrop.
    await open();
    await tabWalkStaysIn(page, PANEL, 14);
    // Escape from inside, on a control deep in the panel.
    await page.focus('[data-testid=death-play]');
    await page.keyboard.press('Escape');
    await closed();
    // Escape with the focus on no control closes it too.
    await open();
    await page.evaluate(() => document.activeElement.blur());
    await page.keyboard.press('Escape');
    await page.waitForSelector(PANEL, { state: 'detached' });
    // The close button: Shift+Tab from the first tab reaches it, Enter closes.
    await open();
    await page.keyboard.press('Shift+Tab');
    assert.equal(await focusedTestId(page), 'panel-close');
    assert.equal(await focusSeenIn(page, PANEL), 'ok');
    await page.keyboard.press('Enter');
    await closed();

    // The roster's links menu: Shift+F10 on a member opens it with the focus on its first item;
    // the arrows walk it; Tab and Escape close only the menu, and the focus is back on the row.
    await open();
    await page.keyboard.press('ArrowRight');
    await page.waitForSelector('[data-testid=tab-roster][aria-selected=true]');
    await tabTo(page, PANEL, 'member');
    await page.keyboard.press('Shift+F10');
    await page.waitForSelector('[data-testid=roster-menu]');
    assert.equal(await focusedTestId(page), 'copy-talents');
    await page.keyboard.press('ArrowDown');
    assert.equal(await focusedTestId(page), 'roster-link');
    assert.ok((await outlineContrast(page)) >= 3, 'the focused item has a ring of 3:1');
    await shot(page, 'keyboard-roster-menu-1280-en');
    await page.keyboard.press('Tab');
    await page.waitForSelector('[data-testid=roster-menu]', { state: 'detached' });
    assert.equal(await focusedTestId(page), 'member');
    await page.keyboard.press('Shift+F10');
    await page.waitForSelector('[data-testid=roster-menu]');
    await page.keyboard.press('Escape');
    await page.waitForSelector('[data-testid=roster-menu]', { state: 'detached' });
    assert.equal(await focusedTestId(page), 'member');
    assert.ok(await page.$(PANEL), 'Escape in the menu leaves the panel open');
    await page.keyboard.press('Escape');
    await closed();

    // The run menu's focused item: a ring of at least 3:1 against the menu.
    await page.focus('[data-testid=run-scroll]');
    await page.keyboard.press('Shift+F10');
    await page.waitForSelector('[data-testid=run-menu]');
    await page.waitForFunction(() => document.querySelector('[data-testid=run-menu]')?.contains(document.activeElement));
    await page.keyboard.press('ArrowDown');
    const ring = await outlineContrast(page);
    assert.ok(ring >= 3, `the run menu's focused item: ${ring}:1`);
    await shot(page, 'keyboard-run-menu-focus-1280-en');
    await page.keyboard.press('Escape');
  } finally {
    await browser.close();
  }
});
