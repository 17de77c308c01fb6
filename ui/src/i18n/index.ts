// Texts of the page: German and English catalogues with the same keys, English as fallback. A
// key missing in both shows as the key itself.
import { createI18n } from 'vue-i18n';
import de from './de';
import en from './en';
import libraryDe from './library.de';
import libraryEn from './library.en';
import settingsDe from './settings.de';
import settingsEn from './settings.en';
import uploadsDe from './uploads.de';
import uploadsEn from './uploads.en';

export type Lang = 'de' | 'en';

export const messages = {
  de: { ...de, ...libraryDe, ...settingsDe, ...uploadsDe },
  en: { ...en, ...libraryEn, ...settingsEn, ...uploadsEn },
  // Each catalogue file holds whole groups of keys, so the spread joins them without overlap; the
  // two languages have the same tree of keys and vue-i18n takes them as they are.
  // eslint-disable-next-line @typescript-eslint/no-explicit-any
} as Record<Lang, any>;

// The primary subtag of the browser's language when it is one we have, else English.
export function browserLang(
  language: string | undefined = typeof navigator !== 'undefined' ? navigator.language : undefined,
): Lang {
  const primary = (language ?? '').split('-')[0].toLowerCase();
  return primary === 'de' ? 'de' : 'en';
}

export const i18n = createI18n({
  legacy: false as const,
  locale: browserLang(),
  fallbackLocale: 'en',
  // eslint-disable-next-line @typescript-eslint/no-explicit-any
  messages: messages as any,
  missingWarn: false,
  fallbackWarn: false,
});

export function setLocale(lang: string) {
  i18n.global.locale.value = lang;
  if (typeof document !== 'undefined') document.documentElement.setAttribute('lang', lang);
}

export function currentLang(): string {
  return String(i18n.global.locale.value);
}

export function dateLocale(): string {
  return currentLang() === 'en' ? 'en-GB' : 'de-DE';
}

export const t = (key: string, named: Record<string, unknown> = {}) => i18n.global.t(key, named);
