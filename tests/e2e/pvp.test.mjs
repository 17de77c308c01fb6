// End-to-end: the outcome of local PvP matches in Chromium against the real program. The rows
// live in the program's own library.db as the recorder leaves them: the match facts with the
// winning team, the roster with each player's team, and no result of the page's own; the page
// reads the outcome from the winner against the recording player's team.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { randomUUID } from 'node:crypto';
import { browserFor, shot } from './harness.mjs';
import { insertRecording, startWithLibrary } from './library_db.mjs';

const ID = { won: randomUUID(), lost: randomUUID(), shuffle: randomUUID() };
const DAY = new Date();
DAY.setHours(20, 0, 0, 0);
const T0 = DAY.getTime() - 86_400_000;
const member = (name, guid, faction, cls) => ({ guid, name, realm: 'Blackhand', class: cls, spec: 'Arcane', role: 'dps', faction });
// The recording player (Ayla) is on team 1 in every match.
const ROSTER = [member('Ayla', 'Player-1-0001', 1, 'mage'), member('Brann', 'Player-1-0002', 1, 'priest'),
  member('Thrall', 'Player-1-0003', 0, 'shaman'), member('Jaina', 'Player-1-0004', 0, 'mage')];

let app;
before(async () => {
  app = await startWithLibrary(async ({ db }) => {
    const arena = (id, at, winner, bracket, matchType) => insertRecording(db, {
      id, content_type: 'arena', title: 'Nagrand Arena', started_at: at, ended_at: at + 190_000, success: null,
      roster: ROSTER, recorder: 'Ayla', recorder_guid: 'Player-1-0001',
      pvp: { match_type: matchType, bracket, rating: 2100, duration_secs: 190, winner },
    });
    arena(ID.won, T0, 1, '2v2', 'Rated Arena 2v2');
    arena(ID.lost, T0 + 600_000, 0, '2v2', 'Rated Arena 2v2');
    arena(ID.shuffle, T0 + 1_200_000, 1, 'Solo Shuffle', 'Rated Solo Shuffle');
  });
});

after(async () => {
  if (!app) return;
  const result = await app.stop();
  assert.equal(result?.code, 0);
});

test('a local arena shows its outcome from the stored winner and the player’s team', async () => {
  const browser = await browserFor(app, { locale: 'en-GB' });
  try {
    const page = await browser.context.newPage();
    await page.goto(app.origin + '/');
    // The result and, below it, the bracket and rating.
    const result = async (id) => (await page.locator(`[data-testid=run][data-id="${id}"] .run-res`).innerText()).split('\n');
    await page.waitForSelector(`[data-testid=run][data-id="${ID.shuffle}"]`);
    assert.deepEqual([await result(ID.won), await result(ID.lost), await result(ID.shuffle)],
      [['Win', '2v2 · 2100'], ['Loss', '2v2 · 2100'], ['—', 'Solo Shuffle · 2100']]);

    await page.click(`[data-testid=run][data-id="${ID.lost}"]`);
    await page.waitForSelector(`[data-testid=run-detail][data-run="${ID.lost}"]`);
    assert.equal(await page.locator('[data-testid=result-badge]').innerText(), 'LOSS');
    // The side panel's teams: the player's own first, the winners marked.
    await page.click('[data-testid=tab-roster]');
    const heads = await page.locator('[data-testid=side-panel] .sp-group h4')
      .evaluateAll((hs) => hs.map((h) => [h.firstChild.textContent.trim(), !!h.querySelector('.win')]));
    assert.deepEqual(heads, [['Your team', false], ['Opponents', true]]);

    await page.click(`[data-testid=run][data-id="${ID.won}"]`);
    await page.waitForSelector(`[data-testid=run-detail][data-run="${ID.won}"]`);
    assert.equal(await page.locator('[data-testid=result-badge]').innerText(), 'WIN');
    await page.mouse.move(1400, 880); // no hover card over the view
    await page.waitForSelector('[data-testid=hover-card]', { state: 'detached' });
    await shot(page, 'pvp-arena-en');
  } finally {
    await browser.close();
  }
});
