// The run list's rows and filters on the real components: a session of one pull is one run row
// that shows its latest phase; every run row shows its number of points of view with its tooltip;
// a session of partly ticked pulls says so to the eye and to assistive technology; the boss,
// dungeon and key choices are the page's own menus and narrow the list; the stored searches keep
// what reads of them.
import { flushPromises, mount, type VueWrapper } from '@vue/test-utils';
import { createPinia, setActivePinia } from 'pinia';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { Directive } from 'vue';
import type { RecordingRow } from '../src/api/generated/commands';
import { i18n, setLocale } from '../src/i18n';
import { StorageKeys } from '../src/lib/storageKeys';
import { useLibraryStore } from '../src/stores/library';
import TriesColumn from '../src/views/library/TriesColumn.vue';
import { fakeNative, rid, row, settingsView } from './helpers';

const tip: Directive<HTMLElement, unknown> = {
  mounted: (el, b) => void (el.dataset.tip = b.value ? String(b.value) : ''),
  updated: (el, b) => void (el.dataset.tip = b.value ? String(b.value) : ''),
};
const mounted: VueWrapper[] = [];
beforeEach(() => {
  // The list is virtualised: it draws the rows that fit its box, which the test page does not lay out.
  const box = (size: number) =>
    function (this: HTMLElement) {
      return this.classList.contains('run-scroll') ? size : 0;
    };
  vi.spyOn(HTMLElement.prototype, 'clientHeight', 'get').mockImplementation(box(600));
  vi.spyOn(HTMLElement.prototype, 'clientWidth', 'get').mockImplementation(box(300));
  setActivePinia(createPinia());
  setLocale('en');
  localStorage.clear();
});
afterEach(() => {
  for (const w of mounted.splice(0)) w.unmount();
  document.body.innerHTML = '';
  vi.restoreAllMocks();
});

const phase = (name: string, start: number) => ({ kind: 'phase', id: 1, name, start, end: start + 10, ok: true });
const HOUR = 3_600_000;
const now = Date.now();

async function listOf(rows: Record<string, unknown>[], filter: 'all' | 'raid' | 'mplus' = 'all') {
  fakeNative({
    list_recordings: () => rows.map((r) => row(r)) as unknown as RecordingRow[],
    get_identity: () => null,
    get_settings: () => settingsView(),
  });
  const library = useLibraryStore();
  await library.fetchRecordings();
  library.setFilter(filter);
  const w = mount(TriesColumn as never, {
    props: { collapsed: false } as never,
    global: { plugins: [i18n], directives: { tooltip: tip } },
    attachTo: document.body,
  });
  mounted.push(w);
  await flushPromises();
  return { w, library };
}

describe('run rows', () => {
  it('a one-pull session shows its latest phase; every run shows its points of view with a tooltip', async () => {
    const { w } = await listOf([
      // One pull of a boss: a session of one, shown as a run row.
      {
        id: 'one',
        title: 'Cragpine',
        encounter_id: 3436,
        started_at: now - HOUR,
        ended_at: now - HOUR + 300_000,
        spans: [phase('Stage One', 0), phase('Stage Two', 120)],
      },
      // A manual recording is never in a session: no phase column.
      {
        id: 'man',
        content_type: 'manual',
        title: 'Manual',
        encounter_id: null,
        difficulty: null,
        started_at: now - 2 * HOUR,
        ended_at: now - 2 * HOUR + 60_000,
        spans: [phase('Stray', 5)],
      },
    ]);
    const rowOf = (id: string) => w.get(`[data-testid=run][data-id=${id}]`);
    expect(rowOf('one').get('[data-testid=run-phase]').text()).toBe('Stage Two');
    expect(rowOf('man').find('[data-testid=run-phase]').exists()).toBe(false);
    for (const id of ['one', 'man']) {
      const povs = rowOf(id).get('[data-testid=run-povs]');
      expect(povs.text()).toBe('◉ 1');
      expect((povs.element as HTMLElement).dataset.tip).toBe('1 perspective');
    }
  });
});

describe('ticked runs', () => {
  it('a session with some of its pulls ticked is partly ticked: its box and its option say so', async () => {
    const pull = (n: number) => ({
      id: 'p' + n,
      title: 'Cragpine',
      encounter_id: 3436,
      pull_number: n,
      started_at: now - HOUR + n * 600_000,
      ended_at: now - HOUR + n * 600_000 + 240_000,
      success: false,
      lowest_hp_pct: 40,
    });
    const { w, library } = await listOf([pull(3), pull(2), pull(1)], 'raid');
    const session = () => w.get('[data-testid=session]');
    const box = () => session().get('input[type=checkbox]').element as HTMLInputElement;
    const pullRow = (id: string) => w.get(`[data-testid=run][data-id=${id}]`);
    // Nothing ticked: no boxes, and no checked state to tell.
    expect(session().find('input').exists()).toBe(false);
    expect(session().attributes('aria-checked')).toBeUndefined();

    library.toggleChecked(rid('p2'));
    await flushPromises();
    expect(session().attributes('aria-checked')).toBe('mixed');
    expect([box().checked, box().indeterminate]).toEqual([false, true]);
    expect(session().classes()).toContain('partly');
    expect(['p3', 'p2', 'p1'].map((id) => pullRow(id).attributes('aria-checked'))).toEqual(['false', 'true', 'false']);

    // The partly ticked box ticks the whole session, then none of it.
    await session().get('input').trigger('click');
    expect([...library.checkedIds].sort()).toEqual(['p1', 'p2', 'p3']);
    expect(session().attributes('aria-checked')).toBe('true');
    expect([box().checked, box().indeterminate]).toEqual([true, false]);
    expect(session().classes()).toEqual(expect.arrayContaining(['checked']));
    expect(session().classes()).not.toContain('partly');
    await session().get('input').trigger('click');
    expect(library.checkedIds.size).toBe(0);
    expect(session().attributes('aria-checked')).toBeUndefined();
  });
});

describe('stored searches', () => {
  it('a stored search that is no text is dropped alone; the other categories keep theirs', async () => {
    localStorage.setItem(StorageKeys.searchByCategory, JSON.stringify({ raid: 'crag', mplus: 3, all: 'lu' }));
    const { w, library } = await listOf(
      [
        { id: 'a', title: 'Cragpine', encounter_id: 3436, started_at: now - HOUR },
        { id: 'b', title: "Lu'ashal", encounter_id: 3454, started_at: now - 2 * HOUR },
      ],
      'raid',
    );
    const search = () => (w.get('[data-testid=search]').element as HTMLInputElement).value;
    const ids = () => w.findAll('[data-testid=run]').map((r) => r.attributes('data-id'));
    expect(search()).toBe('crag');
    expect(ids()).toEqual(['a']);
    library.setFilter('all');
    await flushPromises();
    expect(search()).toBe('lu');
    expect(ids()).toEqual(['b']);
  });
});

describe('filters', () => {
  it('the boss choice is a menu of the page, and choosing narrows the list', async () => {
    const { w, library } = await listOf(
      [
        { id: 'a', title: 'Cragpine', encounter_id: 3436, started_at: now - HOUR },
        { id: 'b', title: "Lu'ashal", encounter_id: 3454, started_at: now - 2 * HOUR },
      ],
      'raid',
    );
    expect(w.find('[data-testid=filters] select').exists()).toBe(false);
    await w.get('[data-testid=boss-select] button').trigger('click');
    const options = [...document.querySelectorAll('[data-testid=select-list] [role=option]')];
    expect(options.map((o) => o.textContent?.trim())).toEqual(['✓All bosses', 'Cragpine', "Lu'ashal"]);
    (options[2] as HTMLElement).click();
    await flushPromises();
    expect(library.facets.boss).toBe("Lu'ashal");
    expect(library.displayedRuns.map((r) => r.id)).toEqual(['b']);
    expect(w.get('[data-testid=boss-select]').text()).toContain("Lu'ashal");
  });

  it('the dungeon and key choices are menus of the page too', async () => {
    const key = (level: number, map: number) => ({
      content_type: 'mythic_plus',
      difficulty: level,
      encounter_id: null,
      keystone: { map_id: map, level, affixes: [], in_time: true, upgrades: 1, par_ms: 1_800_000 },
    });
    const { w, library } = await listOf(
      [
        { id: 'k7', title: 'Ara-Kara, City of Echoes', started_at: now - HOUR, ...key(7, 503) },
        { id: 'k12', title: 'The Stonevault', started_at: now - 2 * HOUR, ...key(12, 501) },
      ],
      'mplus',
    );
    expect(w.find('[data-testid=filters] select').exists()).toBe(false);
    await w.get('[data-testid=key-select] button').trigger('click');
    const options = [...document.querySelectorAll('[data-testid=select-list] [role=option]')];
    expect(options.map((o) => o.textContent?.trim())).toEqual(['✓Any key', '≥ +7', '≥ +12']);
    (options[2] as HTMLElement).click();
    await flushPromises();
    expect(library.facets.minKey).toBe(12);
    expect(library.displayedRuns.map((r) => r.id)).toEqual(['k12']);
    expect(w.find('[data-testid=dungeon-select] button').exists()).toBe(true);
  });
});
