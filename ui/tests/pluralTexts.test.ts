// Texts that show a count read in the singular for one and in the plural otherwise, in both
// languages, and a line does not end on a separator when its last part is missing.
import { flushPromises, mount } from '@vue/test-utils';
import { createPinia, setActivePinia } from 'pinia';
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { i18n, messages, setLocale } from '../src/i18n';
import IntegrationsSection from '../src/views/settings/IntegrationsSection.vue';
import { fakeNative } from './helpers';

beforeEach(() => {
  setActivePinia(createPinia());
  setLocale('en');
});
afterEach(() => setLocale('en'));

describe('plural texts', () => {
  it.each([
    ['en', 'settings.integrations.reparsePhasesDone', 0, 'No recording updated'],
    ['en', 'settings.integrations.reparsePhasesDone', 1, '1 recording updated'],
    ['en', 'settings.integrations.reparsePhasesDone', 12, '12 recordings updated'],
    ['de', 'settings.integrations.reparsePhasesDone', 0, 'Keine Aufnahme aktualisiert'],
    ['de', 'settings.integrations.reparsePhasesDone', 1, '1 Aufnahme aktualisiert'],
    ['de', 'settings.integrations.reparsePhasesDone', 3, '3 Aufnahmen aktualisiert'],
    ['en', 'settings.integrations.encounterDbBosses', 1, '1 boss'],
    ['en', 'settings.integrations.encounterDbBosses', 40, '40 bosses'],
    ['de', 'settings.integrations.encounterDbBosses', 1, '1 Boss'],
    ['de', 'settings.integrations.encounterDbBosses', 40, '40 Bosse'],
    ['en', 'recapModal.events', 1, '1 event'],
    ['en', 'recapModal.events', 7, '7 events'],
    ['de', 'recapModal.events', 1, '1 Ereignis'],
    ['de', 'recapModal.events', 7, '7 Ereignisse'],
  ] as const)('%s %s (%s)', (lang, key, n, want) => {
    setLocale(lang);
    expect(i18n.global.t(key, { n, count: n }, n)).toBe(want);
  });

  // The texts that read "(s)" and "(n)" once: each form as the page calls it, the count named `n`
  // alone (where the page passes no count of its own) or passed as the plural count.
  it.each([
    ['en', 'tries.perspectives', { n: 1 }, '1 perspective'],
    ['en', 'tries.perspectives', { n: 3 }, '3 perspectives'],
    ['de', 'tries.perspectives', { n: 1 }, '1 Perspektive'],
    ['de', 'tries.perspectives', { n: 3 }, '3 Perspektiven'],
    ['en', 'tries.clipsDirect', { n: 0 }, '0 clips from this recording'],
    ['en', 'tries.clipsDirect', { n: 1 }, '1 clip from this recording'],
    ['de', 'tries.clipsDirect', { n: 1 }, '1 Clip aus dieser Aufnahme'],
    ['de', 'tries.clipsDirect', { n: 2 }, '2 Clips aus dieser Aufnahme'],
    ['en', 'tries.clipsPull', { n: 1 }, '1 clip in the pull (other POV)'],
    ['de', 'tries.clipsPull', { n: 4 }, '4 Clips im Pull (andere POV)'],
    ['en', 'bulkDelete.infoLocal', { local: 1 }, "You're deleting 1 local recording."],
    ['en', 'bulkDelete.infoLocal', { local: 5 }, "You're deleting 5 local recordings."],
    ['de', 'bulkDelete.infoLocal', { local: 1 }, 'Du löschst gerade 1 lokale Aufnahme.'],
    ['de', 'bulkDelete.infoLocal', { local: 5 }, 'Du löschst gerade 5 lokale Aufnahmen.'],
    ['en', 'bulkDelete.infoCloud', { cloud: 1 }, "You're deleting 1 cloud recording."],
    ['de', 'bulkDelete.infoCloud', { cloud: 2 }, 'Du löschst gerade 2 Cloud-Aufnahmen.'],
    ['en', 'bulkDelete.foreignNote', { n: 1 }, "1 cloud recording isn't yours and will be skipped."],
    ['en', 'bulkDelete.foreignNote', { n: 2 }, "2 cloud recordings aren't yours and will be skipped."],
    ['de', 'bulkDelete.foreignNote', { n: 1 }, '1 Cloud-Aufnahme gehört dir nicht und wird übersprungen.'],
    ['de', 'bulkDelete.foreignNote', { n: 2 }, '2 Cloud-Aufnahmen gehören dir nicht und werden übersprungen.'],
    ['en', 'settings.cloud.quietHeldStatus', { n: 1, end: '23:00' }, '1 upload held back · resuming at 23:00'],
    ['en', 'settings.cloud.quietHeldStatus', { n: 2, end: '23:00' }, '2 uploads held back · resuming at 23:00'],
    ['de', 'settings.cloud.quietHeldStatus', { n: 1, end: '23:00' }, '1 Upload zurückgehalten · Fortsetzung 23:00 Uhr'],
    [
      'de',
      'settings.cloud.quietHeldStatus',
      { n: 2, end: '23:00' },
      '2 Uploads zurückgehalten · Fortsetzung 23:00 Uhr',
    ],
  ] as const)('%s %s %j', (lang, key, named, want) => {
    setLocale(lang);
    const count = Object.values(named).find((v) => typeof v === 'number') as number;
    expect(i18n.global.t(key, named, count)).toBe(want);
    if ('n' in named) expect(i18n.global.t(key, named)).toBe(want);
  });

  it('no text of either catalogue reads "(s)", "(n)" or "(en)" for a count any more', () => {
    const texts = (tree: object): string[] =>
      Object.values(tree).flatMap((v) => (typeof v === 'string' ? [v] : texts(v as object)));
    for (const lang of ['en', 'de'] as const)
      expect(texts(messages[lang]).filter((s) => /\p{L}\((s|n|en|e)\)/u.test(s))).toEqual([]);
  });
});

describe('the encounter database line', () => {
  const info = (over: Record<string, unknown>) => ({
    schema_version: 3,
    generated_at: '2026-12-01T10:00:00Z',
    encounter_count: 40,
    url: 'https://data.example.com/encounters.json',
    current_raids: [],
    ...over,
  });
  it.each([
    ['en', {}, 'data.example.com · v3 · 40 bosses · 2026-12-01'],
    ['en', { encounter_count: 1, generated_at: '' }, 'data.example.com · v3 · 1 boss'],
    ['de', { encounter_count: 1, generated_at: '' }, 'data.example.com · v3 · 1 Boss'],
  ] as const)('%s %j', async (lang, over, want) => {
    setLocale(lang);
    fakeNative({ get_encounter_db_info: () => info(over) });
    const w = mount(IntegrationsSection, { global: { plugins: [i18n] } });
    await flushPromises();
    expect(w.get('[data-testid=encounter-db]').text().replace(/\s+/g, ' ')).toBe(want);
    w.unmount();
  });
});
