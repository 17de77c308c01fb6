import { mount } from '@vue/test-utils';
import { createPinia, setActivePinia } from 'pinia';
import { beforeEach, describe, expect, it } from 'vitest';
import type { KeystoneInfo, RecordingRow } from '../src/api/generated/commands';
import { i18n, setLocale } from '../src/i18n';
import { buildLocalRun } from '../src/lib/runModel';
import KeystoneCard from '../src/views/library/KeystoneCard.vue';
import { parTrack } from '../src/views/library/keystone';
import { keystoneInfo, row, type Plain } from './helpers';

beforeEach(() => {
  setActivePinia(createPinia());
  setLocale('en');
});

// Ara-Kara (map 2660) has a par of 30:00.
const key = (over: Plain<RecordingRow> = {}, keystone: Partial<KeystoneInfo> = {}) =>
  buildLocalRun(
    row({
      content_type: 'mythic_plus',
      title: 'Ara-Kara, City of Echoes',
      difficulty: 12,
      success: true,
      keystone: keystoneInfo({
        keystone_level: 12,
        affixes: [9, 10],
        map_id: 2660,
        duration_ms: 1_500_000,
        ...keystone,
      }),
      ...over,
    }) as unknown as RecordingRow,
    null,
  );
const mountCard = (run: ReturnType<typeof key>, leadInMs = 0) =>
  mount(KeystoneCard, { props: { run, leadInMs }, global: { plugins: [i18n], directives: { tooltip: {} } } });

describe('keystone card', () => {
  it.each([
    ['under par: filled to duration / par, par line at the end', 1500, 1800, 83.333, 100],
    ['over par: full, par line at par / duration', 2000, 1800, 100, 90],
    ['exactly at par', 1800, 1800, 100, 100],
  ])('track %s', (_n, dur, par, fill, line) => {
    const tr = parTrack(dur, par);
    expect(tr.fill).toBeCloseTo(fill, 2);
    expect(tr.parLine).toBeCloseTo(line, 2);
  });

  it.each([
    ['in time', {}, {}, 'In Time', 'mint'],
    ['over the par', {}, { duration_ms: 2_000_000 }, 'Out of Time', 'rose'],
    ['not completed', { success: false }, {}, 'Out of Time', 'rose'],
    ['aborted', { aborted: true }, {}, 'Aborted', 'faint'],
    ['still running', { success: null, ended_at: null }, {}, '—', 'faint'],
  ])('status: %s', (_n, over, ks, text, cls) => {
    const w = mountCard(key(over, ks));
    expect(w.get('[data-testid=keystone-status]').text()).toBe(text);
    expect(w.get('[data-testid=keystone-status]').classes()).toContain(cls);
  });

  it('shows affixes, par and duration in the result colour; a boss line plays from its span start in video time, else from the kill', async () => {
    const run = key({
      bosses: [
        { encounter_id: 2901, name: 'Avanoxx', time: 300 },
        { encounter_id: 2902, name: 'Anub’zekt', time: 700 },
      ],
      spans: [{ kind: 'boss', id: 2901, name: 'Avanoxx', start: 240, end: 300, ok: true }],
    });
    const w = mountCard(run, 2500);
    expect(w.findAll('[data-testid=affix]').map((a) => a.text())).toEqual(['Tyrannical', 'Fortified']);
    expect(w.get('[data-testid=keystone-par]').text()).toBe('Time limit 30:00');
    expect(w.get('[data-testid=keystone-duration]').text()).toBe('25:00');
    expect(w.get('[data-testid=keystone-duration]').classes()).toContain('mint');
    expect(w.get('[data-testid=keystone-fill]').attributes('style')).toMatch(/width: 83\.33/);
    const lines = w.findAll('[data-testid=keystone-boss]');
    expect(lines.map((l) => l.findAll('span').map((x) => x.text()))).toEqual([
      ['Avanoxx', '05:00', '⚔︎ 01:00', '↳ 04:00'],
      ['Anub’zekt', '11:40', '⚔︎ —', '↳ 06:40'],
    ]);
    await lines[0].trigger('click');
    await lines[1].trigger('click');
    expect(w.emitted('play')).toEqual([[242.5], [702.5]]);
    // Collapsible, open at start.
    await w.get('[data-testid=keystone-toggle]').trigger('click');
    expect(w.find('[data-testid=keystone-boss]').exists()).toBe(false);
  });

  it('without a par: the no-analytics texts and no track', () => {
    const w = mountCard(key({}, { map_id: 2923 }));
    expect(w.find('[data-testid=keystone-track]').exists()).toBe(false);
    expect(w.get('[data-testid=keystone-none]').text()).toContain('No analytics data');
    expect(w.get('[data-testid=keystone-none]').text()).toContain('once the combat log is parsed.');
  });
});
