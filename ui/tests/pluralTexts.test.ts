// Texts that show a count read in the singular for one and in the plural otherwise, in both
// languages, and a line does not end on a separator when its last part is missing.
import { flushPromises, mount } from '@vue/test-utils';
import { createPinia, setActivePinia } from 'pinia';
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { i18n, setLocale } from '../src/i18n';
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
