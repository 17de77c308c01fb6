// The first-start wizard and its late settings: what the player chose before the stored settings
// arrived stands, and what they left alone takes the stored value.
import { mount } from '@vue/test-utils';
import { createPinia, setActivePinia } from 'pinia';
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { i18n, setLocale } from '../src/i18n';
import OnboardingWizard from '../src/views/onboarding/OnboardingWizard.vue';
import { deferred, fakeNative, flush, settingsView } from './helpers';
import type { UserSettings } from '../src/api/generated/commands';

describe('onboarding wizard', () => {
  beforeEach(() => setActivePinia(createPinia()));
  afterEach(() => setLocale('en'));

  it.each([
    ['the language the player picked before the settings came stays', 'ob-lang-de', 'en', 'de'],
    ['an untouched language takes the stored one', null, 'de', 'de'],
  ])('%s', async (_what, click, stored, shown) => {
    setLocale('en');
    const answer = deferred<UserSettings>();
    fakeNative({ get_settings: () => answer.promise, list_audio_apps: () => [] });
    const w = mount(OnboardingWizard, { global: { plugins: [i18n] }, attachTo: document.body });
    await flush();
    if (click) await w.get(`[data-testid=${click}]`).trigger('click');
    answer.resolve(settingsView({ language: stored as 'de' | 'en' }));
    await flush();
    await flush();
    expect(w.get(`[data-testid=ob-lang-${shown}]`).classes()).toContain('primary');
    w.unmount();
  });
});

// The wizard is a dialog over the whole page: the focus is in it from the start, a step's button
// that leaves with its step hands the focus on to the next step, and Escape leaves as "Later"
// does, but not while typing in a field.
describe('onboarding wizard by keyboard', () => {
  beforeEach(() => {
    setActivePinia(createPinia());
    setLocale('en');
    fakeNative({ get_settings: () => settingsView(), list_audio_apps: () => [] });
  });
  const focused = () =>
    (document.activeElement as HTMLElement | null)?.dataset.testid ?? document.activeElement?.tagName;
  const press = (key: string) =>
    (document.activeElement ?? document.body).dispatchEvent(
      new KeyboardEvent('keydown', { key, bubbles: true, cancelable: true }),
    );
  async function wizard() {
    const w = mount(OnboardingWizard, { global: { plugins: [i18n] }, attachTo: document.body });
    await flush();
    return w;
  }
  async function pressButton(w: Awaited<ReturnType<typeof wizard>>, id: string) {
    const b = w.get(`[data-testid=${id}]`);
    (b.element as HTMLElement).focus();
    await b.trigger('click');
    await flush();
  }

  it('starts on "Get started", and a leaving button hands the focus on to the next step', async () => {
    const w = await wizard();
    expect(w.get('[data-testid=onboarding]').attributes()).toMatchObject({ role: 'dialog', 'aria-modal': 'true' });
    expect(focused()).toBe('ob-start');
    // "Get started" goes with step 1: on to "Next".
    await pressButton(w, 'ob-start');
    expect(w.get('[data-testid=onboarding]').attributes('data-step')).toBe('2');
    expect(focused()).toBe('ob-next');
    // "Back" on step 2 goes with the footer: on to "Get started".
    await pressButton(w, 'ob-back');
    expect(focused()).toBe('ob-start');
    await pressButton(w, 'ob-start');
    // "Next" stays through the steps; the last one goes with the footer: on to "Open".
    for (const step of [2, 3, 4, 5]) {
      await pressButton(w, 'ob-next');
      expect([w.get('[data-testid=onboarding]').attributes('data-step'), focused()]).toEqual([
        String(step + 1),
        'ob-next',
      ]);
    }
    await pressButton(w, 'ob-next');
    expect([w.get('[data-testid=onboarding]').attributes('data-step'), focused()]).toEqual(['7', 'ob-open']);
    w.unmount();
  });

  it('Escape leaves as "Later" does, but not while typing a name', async () => {
    const w = await wizard();
    for (let i = 0; i < 4; i++) await pressButton(w, i === 0 ? 'ob-start' : 'ob-next');
    expect(w.get('[data-testid=onboarding]').attributes('data-step')).toBe('5');
    (w.get('[data-testid=ob-app-text]').element as HTMLElement).focus();
    press('Escape');
    expect(w.emitted('done')).toBeUndefined();
    (w.get('[data-testid=ob-next]').element as HTMLElement).focus();
    press('Escape');
    expect(w.emitted('done')).toHaveLength(1);
    w.unmount();
  });
});
