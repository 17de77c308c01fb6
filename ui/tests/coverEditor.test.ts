// The cover slot editor's list: at most five slots, the active slot after removing, and the form
// kept in step; the automatic noise gate.
import { mount } from '@vue/test-utils';
import { describe, expect, it } from 'vitest';
import { nextTick } from 'vue';
import type { CoverSlot } from '../src/api/generated/commands';
import { gateFromLevels } from '../src/lib/settingsForm';
import CoverSlotsEditor from '../src/views/settings/CoverSlotsEditor.vue';
import { i18n } from '../src/i18n';
import { fakeNative } from './helpers';

const slot = (id: string): CoverSlot => ({
  id,
  enabled: true,
  x_pct: 1,
  y_pct: 1,
  w_pct: 10,
  h_pct: 10,
  fill: { type: 'default' },
  keep_aspect_ratio: false,
});

// Mounted as with v-model: every update goes back in as the model.
function editor(slots: CoverSlot[]) {
  fakeNative({});
  const w = mount(CoverSlotsEditor, {
    props: { modelValue: slots, 'onUpdate:modelValue': (v: CoverSlot[]) => w.setProps({ modelValue: v }) },
    global: { plugins: [i18n], directives: { tooltip: {} } },
  });
  return w;
}

describe('cover slots editor', () => {
  it('refuses a sixth slot and makes the new last slot active after removing the active last one', async () => {
    const w = editor([slot('a'), slot('b'), slot('c'), slot('d')]);
    await w.get('[data-testid=add-slot]').trigger('click');
    const emitted = w.emitted('update:modelValue')!;
    expect((emitted.at(-1)![0] as CoverSlot[]).length).toBe(5);
    expect(w.find('[data-testid=add-slot]').exists()).toBe(false);
    // The new fifth slot is active; removing it makes the fourth active.
    const items = () => w.findAll('[data-testid=slot-item]');
    expect(items()[4].classes()).toContain('active');
    await items()[4].get('button').trigger('click');
    await nextTick();
    expect(items().length).toBe(4);
    expect(items()[3].classes()).toContain('active');
    expect((w.props('modelValue') as CoverSlot[]).map((s) => s.id)).toEqual(['a', 'b', 'c', 'd']);
  });

  it('follows a new model from outside and gives a new slot the default geometry and a black fill', async () => {
    const w = editor([]);
    expect(w.text()).toContain('No cover yet');
    await w.setProps({ modelValue: [slot('x')] });
    expect(w.findAll('[data-testid=slot-item]').length).toBe(1);
    await w.get('[data-testid=add-slot]').trigger('click');
    const added = (w.emitted('update:modelValue')!.at(-1)![0] as CoverSlot[])[1];
    expect(added).toMatchObject({
      enabled: true,
      x_pct: 5,
      y_pct: 5,
      w_pct: 25,
      h_pct: 15,
      fill: { type: 'color', r: 0, g: 0, b: 0 },
    });
  });
});

describe('automatic noise gate', () => {
  it('takes the 95th percentile plus 6 dB, clamped and rounded', () => {
    const levels = Array.from({ length: 21 }, (_, i) => -50 + i);
    expect(gateFromLevels(levels)).toBe(-31 + 6);
    expect(gateFromLevels([-5, -4])).toBe(-10);
    expect(gateFromLevels([-90])).toBe(-60);
    expect(gateFromLevels([])).toBeNull();
  });
});
