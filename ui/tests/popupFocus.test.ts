// Menus, pick lists and panels that open over the page by keyboard: the focus goes into them,
// their keys stay theirs, and when they close the focus goes back to what opened them (never
// to the page): the side panel's roster menu, the pick lists, the uploads' name filter, and the
// side panel as a dialog of its own over the view.
import { flushPromises, mount, type VueWrapper } from '@vue/test-utils';
import { createPinia, setActivePinia } from 'pinia';
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import SelectMenu from '../src/components/SelectMenu.vue';
import { i18n, setLocale } from '../src/i18n';
import { buildLocalRun } from '../src/lib/runModel';
import SidePanel from '../src/player/SidePanel.vue';
import NameFilter from '../src/views/uploads/NameFilter.vue';
import { cloudRecording, fakeNative, rid, rosterMember, row } from './helpers';

const global = { plugins: [i18n], directives: { tooltip: {} } };
const mounted: VueWrapper[] = [];
beforeEach(() => {
  setActivePinia(createPinia());
  setLocale('en');
  fakeNative({ get_meter_events: () => [] });
});
afterEach(() => {
  for (const w of mounted.splice(0)) w.unmount();
  document.body.innerHTML = '';
});
const focused = () => (document.activeElement as HTMLElement | null)?.dataset.testid ?? document.activeElement?.tagName;
// A key pressed where the focus is; true when nothing stopped it on its way to the window.
function press(key: string, init: KeyboardEventInit = {}): boolean {
  let reached = false;
  const onWindow = () => (reached = true);
  window.addEventListener('keydown', onWindow);
  (document.activeElement ?? document.body).dispatchEvent(
    new KeyboardEvent('keydown', { key, bubbles: true, cancelable: true, ...init }),
  );
  window.removeEventListener('keydown', onWindow);
  return reached;
}

function sidePanel(props: Record<string, unknown> = {}) {
  const run = buildLocalRun(row({ id: 'r1', title: 'Fractillus' }), null);
  const w = mount(SidePanel, {
    props: {
      deaths: [],
      interrupts: [],
      roster: [rosterMember({ name: 'Ayla', realm: 'Blackhand', class: 'mage', role: 'dps' })],
      perspectives: run.perspectives,
      activePerspectiveId: run.id,
      region: 'eu',
      filtered: false,
      filterRange: '',
      recordingId: rid('r1'),
      duration: 60,
      selStart: 0,
      selEnd: 0,
      ...props,
    },
    global,
    attachTo: document.body,
  });
  mounted.push(w);
  return w;
}

describe("the roster's links menu by keyboard", () => {
  async function openOnRow() {
    const w = sidePanel();
    await w.get('[data-testid=tab-roster]').trigger('click');
    const member = w.get('[data-testid=member]').element as HTMLElement;
    member.focus();
    // The context-menu key (or Shift+F10) sends its event from the row, not at a pointer.
    member.dispatchEvent(new MouseEvent('contextmenu', { bubbles: true, cancelable: true }));
    await flushPromises();
    return w;
  }

  it('takes the focus on its first item; Escape closes only the menu, the focus back on the row', async () => {
    const w = await openOnRow();
    expect(w.get('[data-testid=roster-menu]').attributes('role')).toBe('menu');
    expect(focused()).toBe('copy-talents');
    press('ArrowDown');
    expect(focused()).toBe('roster-link');
    // Escape goes no further than the menu: the panel (and the view's Escape) never sees it.
    expect(press('Escape')).toBe(false);
    await flushPromises();
    expect(w.find('[data-testid=roster-menu]').exists()).toBe(false);
    expect(focused()).toBe('member');
    expect(w.emitted('close')).toBeUndefined();
  });

  it('Tab closes it and leaves the focus on the row, never under the menu', async () => {
    const w = await openOnRow();
    const tab = new KeyboardEvent('keydown', { key: 'Tab', bubbles: true, cancelable: true });
    document.activeElement!.dispatchEvent(tab);
    await flushPromises();
    expect(tab.defaultPrevented).toBe(true);
    expect(w.find('[data-testid=roster-menu]').exists()).toBe(false);
    expect(focused()).toBe('member');
  });
});

describe('the side panel lying over the view', () => {
  it('is a dialog with a close button; beside the view it is neither', async () => {
    const over = sidePanel({ overlay: true });
    expect(over.get('[data-testid=side-panel]').attributes()).toMatchObject({ role: 'dialog', 'aria-modal': 'true' });
    await over.get('[data-testid=panel-close]').trigger('click');
    expect(over.emitted('close')).toHaveLength(1);
    over.unmount();
    const beside = sidePanel();
    expect(beside.get('[data-testid=side-panel]').attributes('role')).toBeUndefined();
    expect(beside.find('[data-testid=panel-close]').exists()).toBe(false);
  });
});

describe('a pick list', () => {
  it('is one stop of the Tab order: Tab in the open list closes it onto its button', async () => {
    const w = mount(SelectMenu, {
      props: {
        modelValue: 'b',
        options: [
          { value: 'a', label: 'A' },
          { value: 'b', label: 'B' },
        ],
      },
      attachTo: document.body,
    });
    mounted.push(w);
    await w.get('button').trigger('click');
    await flushPromises();
    const options = [...document.querySelectorAll<HTMLElement>('[data-testid=select-list] [role=option]')];
    expect(options.map((o) => o.tabIndex)).toEqual([-1, -1]);
    expect(document.activeElement).toBe(options[1]);
    press('Tab');
    await flushPromises();
    expect(document.querySelector('[data-testid=select-list]')).toBeNull();
    expect(document.activeElement).toBe(w.get('button').element);
    expect(w.emitted('update:modelValue')).toBeUndefined();
  });
});

describe("the uploads' name filter", () => {
  async function openFilter() {
    const w = mount(NameFilter, {
      props: { recordings: [cloudRecording({ id: 'c1', title: 'Plexus Sentinel' })], title: null, uploader: null },
      global,
      attachTo: document.body,
    });
    mounted.push(w);
    const button = w.get('[data-testid=name-filter]');
    (button.element as HTMLElement).focus();
    await button.trigger('click');
    await flushPromises();
    expect(focused()).toBe('name-search');
    return w;
  }

  it('Escape in its search closes it back onto its button', async () => {
    const w = await openFilter();
    press('Escape');
    await flushPromises();
    expect(document.querySelector('[data-testid=name-panel]')).toBeNull();
    expect(document.activeElement).toBe(w.get('[data-testid=name-filter]').element);
  });

  it('a chosen title closes it back onto its button', async () => {
    const w = await openFilter();
    const choice = document.querySelector<HTMLElement>('[data-testid=name-title]')!;
    choice.focus();
    choice.click();
    await flushPromises();
    expect(w.emitted('update:title')).toEqual([['Plexus Sentinel']]);
    expect(document.activeElement).toBe(w.get('[data-testid=name-filter]').element);
  });
});
