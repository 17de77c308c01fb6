import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { effectScope } from 'vue';
import { useEventListener } from '../src/composables/useEventListener';
import { useInterval } from '../src/composables/useInterval';
import { useTimeout } from '../src/composables/useTimeout';

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

// Each composable made inside a scope; the scope's end must leave nothing behind.
function inScope<T>(make: () => T): { value: T; stop: () => void } {
  const scope = effectScope();
  const value = scope.run(make)!;
  return { value, stop: () => scope.stop() };
}

describe('scoped timers and listeners', () => {
  it('a timeout restarts, adds independent ones, and none fires once its scope ended', () => {
    const fired: string[] = [];
    const { value: t, stop } = inScope(() => useTimeout());
    t.start(() => fired.push('first'), 100);
    t.start(() => fired.push('restarted'), 100);
    t.after(() => fired.push('a'), 50);
    t.after(() => fired.push('b'), 300);
    vi.advanceTimersByTime(150);
    expect(fired).toEqual(['a', 'restarted']);
    expect(t.pending).toBe(false);
    t.start(() => fired.push('late'), 100);
    stop();
    vi.advanceTimersByTime(1000);
    expect(fired).toEqual(['a', 'restarted']);
  });

  it('an interval starts once, stops by hand, and stops with its scope', () => {
    let n = 0;
    const { value: i, stop } = inScope(() => useInterval());
    i.start(() => n++, 10);
    i.start(() => (n += 100), 10);
    vi.advanceTimersByTime(30);
    expect(n).toBe(3);
    i.stop();
    vi.advanceTimersByTime(30);
    expect([n, i.running]).toEqual([3, false]);
    i.start(() => n++, 10);
    stop();
    vi.advanceTimersByTime(30);
    expect(n).toBe(3);
  });

  it('a listener hears events until it is stopped or its scope ends', () => {
    const heard: string[] = [];
    const { value: stopOne, stop } = inScope(() => {
      useEventListener(window, 'keydown', (e) => heard.push('window ' + e.key));
      return useEventListener(document, 'click', () => heard.push('click'));
    });
    window.dispatchEvent(new KeyboardEvent('keydown', { key: 'a' }));
    document.dispatchEvent(new MouseEvent('click'));
    stopOne();
    document.dispatchEvent(new MouseEvent('click'));
    stop();
    window.dispatchEvent(new KeyboardEvent('keydown', { key: 'b' }));
    expect(heard).toEqual(['window a', 'click']);
  });
});
