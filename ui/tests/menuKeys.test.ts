// Menus, pick lists and tabs by keyboard: the arrows move the focus within them (round at the
// ends, over disabled items), Home and End go to the ends, a menu opens on its chosen item and
// closes with Escape back onto its button.
import { mount } from '@vue/test-utils';
import { afterEach, describe, expect, it } from 'vitest';
import { nextTick } from 'vue';
import { focusMenu, moveMenuFocus, moveTabFocus } from '../src/lib/menuKeys';
import PlayerMenu from '../src/player/PlayerMenu.vue';
import { flush } from './helpers';

afterEach(() => {
  document.body.innerHTML = '';
});

function menu(html: string): HTMLElement {
  const el = document.createElement('div');
  el.innerHTML = html;
  document.body.appendChild(el);
  return el;
}
const focused = () => document.activeElement?.textContent;

describe('menu keys', () => {
  const items = `
    <button role="menuitemradio" aria-checked="false">a</button>
    <button role="menuitemradio" aria-checked="true">b</button>
    <button role="menuitemradio" disabled>c</button>
    <button role="menuitemradio" aria-checked="false">d</button>`;

  it.each([
    ['down', 'a', 'ArrowDown', 'b'],
    ['down over a disabled item', 'b', 'ArrowDown', 'd'],
    ['down from the last round to the first', 'd', 'ArrowDown', 'a'],
    ['up from the first round to the last', 'a', 'ArrowUp', 'd'],
    ['Home', 'd', 'Home', 'a'],
    ['End', 'a', 'End', 'd'],
  ])('%s', (_n, from, key, to) => {
    const m = menu(items);
    [...m.querySelectorAll('button')].find((b) => b.textContent === from)!.focus();
    expect(moveMenuFocus(m, key)).toBe(true);
    expect(focused()).toBe(to);
  });

  it('other keys are not the menu’s; a menu opens on its chosen item, else its first', () => {
    const m = menu(items);
    expect(moveMenuFocus(m, 'x')).toBe(false);
    focusMenu(m);
    expect(focused()).toBe('b');
    const plain = menu('<div role="menuitem">one</div><div role="menuitem">two</div>');
    plain.querySelectorAll<HTMLElement>('[role=menuitem]').forEach((el) => (el.tabIndex = -1));
    focusMenu(plain);
    expect(focused()).toBe('one');
  });

  it('tabs: left and right go round, Home and End to the ends', () => {
    const list = menu('<button role="tab">x</button><button role="tab">y</button><button role="tab">z</button>');
    (list.firstElementChild as HTMLElement).focus();
    expect(moveTabFocus(list, 'ArrowLeft')?.textContent).toBe('z');
    expect(moveTabFocus(list, 'ArrowRight')?.textContent).toBe('x');
    expect(moveTabFocus(list, 'End')?.textContent).toBe('z');
    expect(moveTabFocus(list, 'Home')?.textContent).toBe('x');
    expect(moveTabFocus(list, 'ArrowDown')).toBeNull();
    expect(focused()).toBe('x');
  });
});

describe("the player's pick list as a menu button", () => {
  it('opens on the current choice, walks with the arrows, picks with a press and closes with Escape', async () => {
    const w = mount(PlayerMenu, {
      props: {
        label: '1×',
        tip: 'Speed',
        options: [0.5, 1, 2].map((v) => ({ value: v, label: `${v}×` })),
        selected: 1,
        testid: 'speed',
      },
      global: { directives: { tooltip: {} } },
      attachTo: document.body,
    });
    const button = w.get('[data-testid=speed]');
    await button.trigger('click');
    await flush();
    expect(button.attributes('aria-expanded')).toBe('true');
    expect(focused()?.trim()).toBe('1×');
    const key = async (k: string) => {
      document.activeElement!.dispatchEvent(new KeyboardEvent('keydown', { key: k, bubbles: true, cancelable: true }));
      await nextTick();
    };
    await key('ArrowDown');
    expect(focused()?.trim()).toBe('2×');
    await key('ArrowDown');
    expect(focused()?.trim()).toBe('0.5×');
    (document.activeElement as HTMLElement).click();
    await nextTick();
    expect(w.emitted('pick')).toEqual([[0.5]]);
    expect(w.find('[role=menu]').exists()).toBe(false);
    expect(document.activeElement).toBe(button.element);

    await button.trigger('click');
    await flush();
    await key('Escape');
    expect(w.find('[role=menu]').exists()).toBe(false);
    expect(document.activeElement).toBe(button.element);
    w.unmount();
  });
});
