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

// Nested keys written flat in the catalogues ('nav.general') are expanded into the tree the
// lookup walks.
function expand(tree: Record<string, unknown>): Record<string, unknown> {
  const out: Record<string, unknown> = {};
  for (const [k, v] of Object.entries(tree)) {
    const value = v && typeof v === 'object' ? expand(v as Record<string, unknown>) : v;
    const parts = k.split('.');
    let node = out;
    for (const p of parts.slice(0, -1)) node = (node[p] ??= {}) as Record<string, unknown>;
    const last = parts[parts.length - 1];
    node[last] =
      value && typeof value === 'object' && node[last] && typeof node[last] === 'object'
        ? { ...(node[last] as object), ...(value as object) }
        : value;
  }
  return out;
}

// Catalogues of a view live in their own files and are merged key by key into the main one.
function deepMerge(a: Record<string, unknown>, b: Record<string, unknown>): Record<string, unknown> {
  const out: Record<string, unknown> = { ...a };
  for (const [k, v] of Object.entries(b)) {
    const cur = out[k];
    out[k] =
      v && typeof v === 'object' && cur && typeof cur === 'object'
        ? deepMerge(cur as Record<string, unknown>, v as Record<string, unknown>)
        : v;
  }
  return out;
}

export const messages = {
  de: deepMerge(deepMerge(deepMerge(expand(de), expand(libraryDe)), expand(settingsDe)), expand(uploadsDe)),
  en: deepMerge(deepMerge(deepMerge(expand(en), expand(libraryEn)), expand(settingsEn)), expand(uploadsEn)),
  // The two catalogues have the same tree of keys; vue-i18n takes them as they are.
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
