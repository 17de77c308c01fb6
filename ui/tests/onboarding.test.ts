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
