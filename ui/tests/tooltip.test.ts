// The tooltip directive on a real element: it follows its value while shown, and a value that
// becomes empty hides it instead of leaving the old text up.
import { mount } from '@vue/test-utils';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { defineComponent, h, nextTick, ref, withDirectives } from 'vue';
import { tooltip, type TooltipValue } from '../src/components/tooltip';

function host(value: ReturnType<typeof ref<TooltipValue>>) {
  return mount(
    defineComponent({
      setup: () => () => withDirectives(h('button', { id: 'b' }, 'x'), [[tooltip, value.value]]),
    }),
    { attachTo: document.body },
  );
}
const tip = () => document.querySelector('.app-tooltip') as HTMLElement;

afterEach(() => {
  vi.useRealTimers();
  document.body.innerHTML = '';
});

describe('tooltip directive', () => {
  it('shows on hover, follows a new value, and hides when the value becomes empty', async () => {
    vi.useFakeTimers();
    const value = ref<TooltipValue>('Recording 0:01 – click to stop');
    const w = host(value);
    w.find('#b').element.dispatchEvent(new MouseEvent('mouseenter'));
    expect(tip().classList.contains('visible')).toBe(true);
    expect(tip().textContent).toBe('Recording 0:01 – click to stop');

    value.value = 'Recording 0:02 – click to stop';
    await nextTick();
    expect(tip().textContent).toBe('Recording 0:02 – click to stop');

    for (const empty of ['', null, undefined]) {
      value.value = 'again';
      await nextTick();
      w.find('#b').element.dispatchEvent(new MouseEvent('mouseenter'));
      expect(tip().classList.contains('visible')).toBe(true);
      value.value = empty;
      await nextTick();
      expect(tip().classList.contains('visible'), String(empty)).toBe(false);
      vi.advanceTimersByTime(130);
      expect(tip().style.visibility).toBe('hidden');
    }
    // A later hover with an empty value shows nothing.
    w.find('#b').element.dispatchEvent(new MouseEvent('mouseenter'));
    expect(tip().classList.contains('visible')).toBe(false);
    w.unmount();
  });
});
