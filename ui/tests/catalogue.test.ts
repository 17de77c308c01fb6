// The two message catalogues: the same tree of keys as the list kept here, texts in both
// languages with the same placeholders, every key the page names in its code present, and the
// texts whose wording users and other parts of the program rely on.
import { describe, expect, it } from 'vitest';
import { i18n, messages, setLocale } from '../src/i18n';
import { CATALOGUE_KEYS } from './catalogueKeys';

type Tree = { [k: string]: string | Tree };

function flatten(tree: Tree, prefix = '', out: Record<string, string> = {}) {
  for (const [k, v] of Object.entries(tree)) {
    const key = prefix ? `${prefix}.${k}` : k;
    if (typeof v === 'string') out[key] = v;
    else if (v && typeof v === 'object') flatten(v, key, out);
    else out[key] = `<${typeof v}>`;
  }
  return out;
}

const listed = Object.entries(CATALOGUE_KEYS).flatMap(([group, keys]) => keys.map((k) => `${group}.${k}`));
const flat = { en: flatten(messages.en as Tree), de: flatten(messages.de as Tree) };
const placeholders = (text: string) =>
  [...text.matchAll(/\{\s*([A-Za-z_]\w*)\s*\}/g)].map((m) => m[1]).sort((a, b) => a.localeCompare(b));

describe('catalogue tree', () => {
  it.each(['en', 'de'] as const)('%s has exactly the listed keys', (lang) => {
    const have = new Set(Object.keys(flat[lang]));
    const want = new Set(listed);
    expect({ missing: listed.filter((k) => !have.has(k)), extra: [...have].filter((k) => !want.has(k)) }).toEqual({
      missing: [],
      extra: [],
    });
  });

  it('lists no key twice', () => {
    expect(listed.filter((k, i) => listed.indexOf(k) !== i)).toEqual([]);
  });

  it('every text is a non-empty string with the same placeholders and plural forms in both languages', () => {
    const wrong: string[] = [];
    for (const key of listed) {
      const en = flat.en[key];
      const de = flat.de[key];
      if (typeof en !== 'string' || !en.trim() || typeof de !== 'string' || !de.trim()) wrong.push(`${key}: empty`);
      else if (placeholders(en).join() !== placeholders(de).join())
        wrong.push(`${key}: {${placeholders(en)}} / {${placeholders(de)}}`);
      else if (en.split(' | ').length !== de.split(' | ').length) wrong.push(`${key}: plural forms differ`);
    }
    expect(wrong).toEqual([]);
  });
});

// Every literal key the page passes to t() (or names as a key text beside it) is in the list: a
// missing one would show as the raw key.
describe('keys used by the page', () => {
  // Local-storage key names (storageKeys.ts) look like catalogue keys and are not.
  const sources = Object.entries(
    import.meta.glob<string>(
      ['../src/**/*.{ts,vue}', '!../src/i18n/**', '!../src/api/generated/**', '!../src/lib/storageKeys.ts'],
      {
        query: '?raw',
        import: 'default',
        eager: true,
      },
    ),
  );
  const groups = Object.keys(CATALOGUE_KEYS).join('|');
  const key = `((?:${groups})\\.[A-Za-z0-9_.]*[A-Za-z0-9_])`;
  // A key handed to t() whole, or a key text in a table of labels ({ raid_lfr: 'settings.act.lfr' }).
  // Keys completed in code ('settings.cloud.quietDay' + d) are followed by "+" and not taken.
  const patterns = [
    new RegExp(`\\bt\\(\\s*(['"\`])${key}\\1\\s*[,)]`, 'g'),
    new RegExp(`:\\s*(['"])${key}\\1\\s*[,}\\n]`, 'g'),
  ];

  it('are all in the catalogues', () => {
    const known = new Set(listed);
    const unknown: string[] = [];
    let seen = 0;
    for (const [f, text] of sources) {
      for (const re of patterns)
        for (const m of text.matchAll(re)) {
          seen += 1;
          if (!known.has(m[2])) unknown.push(`${f}: ${m[2]}`);
        }
    }
    expect(unknown).toEqual([]);
    // The patterns still find the page's keys (a broken pattern would pass with none).
    expect(seen).toBeGreaterThan(500);
  });

  it('reads every re-analysis status the native side sends', () => {
    for (const s of ['phases', 'nochange', 'noclog', 'updated']) {
      expect(listed).toContain(`settings.integrations.reparseStatus_${s}`);
    }
  });
});

describe('texts', () => {
  const tr = (lang: 'en' | 'de', key: string, named: Record<string, unknown> = {}) => {
    setLocale(lang);
    return i18n.global.t(key, named);
  };
  it.each([
    ['en', 'result.wipePct', { pct: 12 }, 'Wipe @ 12%'],
    ['de', 'result.wipePct', { pct: 12 }, 'Wipe @ 12%'],
    ['en', 'rail.stateRecordingTip', { dur: '1:05' }, 'Recording 1:05 – click to stop'],
    ['de', 'rail.stateRecordingTip', { dur: '1:05' }, 'Aufnahme läuft 1:05 – klicken zum Stoppen'],
    ['en', 'update.available', {}, 'Update available'],
    ['de', 'update.availablePre', {}, 'Vorabversion verfügbar'],
    ['en', 'bulkDelete.infoBoth', { local: 2, cloud: 3 }, "You're deleting 2 local and 3 cloud recordings."],
    ['de', 'bulkDelete.foreignNote', { n: 1 }, '1 Cloud-Aufnahme gehört dir nicht und wird übersprungen.'],
    ['en', 'tries.uploadQueued', { n: 4 }, '4 uploads started'],
    ['de', 'tries.uploadSel', { n: 4 }, 'Hochladen (4)'],
    ['en', 'settings.cloud.emailPlaceholder', {}, 'you@example.com'],
  ] as const)('%s %s', (lang, key, named, want) => {
    try {
      expect(tr(lang, key, named)).toBe(want);
    } finally {
      setLocale('en');
    }
  });

  it('the one plural text picks its form by count', () => {
    setLocale('en');
    expect(i18n.global.t('settings.storage.cleanupWarning', { count: 1 }, 1)).toBe('1 recording will be deleted.');
    expect(i18n.global.t('settings.storage.cleanupWarning', { count: 3 }, 3)).toBe('3 recordings will be deleted.');
  });
});
