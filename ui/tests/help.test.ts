import { mount } from '@vue/test-utils';
import { createPinia, setActivePinia } from 'pinia';
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { i18n, setLocale } from '../src/i18n';
import { parseHelp } from '../src/lib/helpDoc';
import { PLAYER_KEYS, playerKeyAction } from '../src/player/keys';
import VideoAnnotator from '../src/player/VideoAnnotator.vue';
import de from '../src/views/help/help.de.md?raw';
import en from '../src/views/help/help.en.md?raw';
import { useLibraryStore } from '../src/stores/library';
import TriesColumn from '../src/views/library/TriesColumn.vue';
import { LIST_MOVES } from '../src/views/library/runListLogic';
import OnboardingWizard from '../src/views/onboarding/OnboardingWizard.vue';
import { fakeNative, flush, rid, row, settingsView } from './helpers';

const DOCS = { de, en };

// The help names every key as a code span: `F`, `Esc`, `Shift+←`, `Umschalt+→`, `Leertaste`.
type KeyPress = { key: string; shiftKey: boolean; ctrlKey: boolean; altKey: boolean; metaKey: boolean };
const NAMES: Record<string, string> = {
  Space: ' ',
  Leertaste: ' ',
  Enter: 'Enter',
  Esc: 'Escape',
  Tab: 'Tab',
  Delete: 'Delete',
  Entf: 'Delete',
  '←': 'ArrowLeft',
  '→': 'ArrowRight',
  '↑': 'ArrowUp',
  '↓': 'ArrowDown',
};
const MODIFIERS: Record<string, 'ctrlKey' | 'shiftKey' | 'altKey' | 'metaKey'> = {
  Ctrl: 'ctrlKey',
  Strg: 'ctrlKey',
  Shift: 'shiftKey',
  Umschalt: 'shiftKey',
  Alt: 'altKey',
  Meta: 'metaKey',
};
// A key press, 'modifier' for a lone modifier named in the text, or null for any other code span.
function parseKey(token: string): KeyPress | 'modifier' | null {
  const parts = token.split('+');
  const last = parts.pop()!;
  if (!parts.every((p) => p in MODIFIERS)) return null;
  let key: string;
  if (last in NAMES) key = NAMES[last];
  else if (/^[A-Z]$/.test(last)) key = last.toLowerCase();
  else if (/^F([1-9]|1[0-2])$/.test(last)) key = last;
  else return !parts.length && last in MODIFIERS ? 'modifier' : null;
  const press: KeyPress = { key, shiftKey: false, ctrlKey: false, altKey: false, metaKey: false };
  for (const p of parts) press[MODIFIERS[p]] = true;
  return press;
}
const codeSpans = (text: string) => [...text.matchAll(/`([^`]+)`/g)].map((m) => m[1]);
const keysIn = (text: string) =>
  codeSpans(text)
    .map((c) => [c, parseKey(c)] as const)
    .filter((k): k is [string, KeyPress] => !!k[1] && k[1] !== 'modifier');

// The page's key handlers, asked with a real key press each: the player's table, the run list's
// table, the drawing layer's text field and the setup wizard.
async function annotatorTextHandles(press: KeyPress): Promise<boolean> {
  const target = document.createElement('div');
  document.body.appendChild(target);
  const w = mount(VideoAnnotator, {
    props: { target },
    global: { plugins: [i18n], directives: { tooltip: {} } },
    attachTo: target,
  });
  try {
    await w.get('[data-testid=annotator-open]').trigger('click');
    await w.get('[data-testid=annotator-tool-text]').trigger('click');
    w.get('[data-testid=annotator-canvas]').element.dispatchEvent(
      new PointerEvent('pointerdown', { clientX: 5, clientY: 5, button: 0 }),
    );
    await flush();
    await w.get('[data-testid=annotator-text]').trigger('keydown', press);
    return !w.find('[data-testid=annotator-text]').exists();
  } finally {
    w.unmount();
    target.remove();
  }
}
async function wizardHandles(press: KeyPress): Promise<boolean> {
  fakeNative({ get_settings: () => settingsView(), list_audio_apps: () => [] });
  const w = mount(OnboardingWizard, { global: { plugins: [i18n], directives: { tooltip: {} } } });
  try {
    await flush();
    window.dispatchEvent(new KeyboardEvent('keydown', press));
    return !!w.emitted('done');
  } finally {
    w.unmount();
  }
}
// The run list's keys while runs are ticked: Delete asks to delete them, Escape clears the ticks.
async function runListHandles(press: KeyPress): Promise<boolean> {
  setActivePinia(createPinia());
  fakeNative({
    list_recordings: () => [row({ id: 'r1' })],
    get_identity: () => null,
    get_settings: () => settingsView(),
  });
  const library = useLibraryStore();
  await library.fetchRecordings();
  const w = mount(TriesColumn, {
    props: { collapsed: false },
    global: { plugins: [i18n], directives: { tooltip: {} } },
    attachTo: document.body,
  });
  try {
    library.replaceChecked([rid('r1')]);
    await flush();
    window.dispatchEvent(new KeyboardEvent('keydown', press));
    await flush();
    return library.checkedIds.size === 0 || !!document.querySelector('[data-testid=bulk-delete-modal]');
  } finally {
    w.unmount();
  }
}
async function handled(press: KeyPress): Promise<boolean> {
  return (
    playerKeyAction(press) !== null ||
    press.key in LIST_MOVES ||
    (await annotatorTextHandles(press)) ||
    (await wizardHandles(press)) ||
    (await runListHandles(press))
  );
}

beforeEach(() => {
  setActivePinia(createPinia());
  setLocale('en');
});

describe('help', () => {
  it.each(Object.entries(DOCS))('%s: every key the help names has a handler', async (_lang, doc) => {
    const keys = keysIn(doc);
    expect(keys.length).toBeGreaterThan(0);
    const unhandled: string[] = [];
    for (const [token, press] of keys) if (!(await handled(press))) unhandled.push(token);
    expect(unhandled).toEqual([]);
  });

  it.each(Object.entries(DOCS))('%s: the shortcut table lists exactly the player keys', (_lang, doc) => {
    const rows = doc.split('\n').filter((l) => l.startsWith('|') && keysIn(l.split('|')[1]).length);
    const actions = rows.flatMap((r) => keysIn(r.split('|')[1]).map(([, p]) => playerKeyAction(p)));
    expect(actions).not.toContain(null);
    expect(new Set(actions)).toEqual(new Set(PLAYER_KEYS.map((k) => k.action)));
  });

  it.each(Object.entries(DOCS))('%s: keys are written as code spans, so the checks above see them', (_lang, doc) => {
    const prose = doc.replace(/`[^`]*`/g, '');
    expect(prose.match(/\b(Esc|Escape|Enter|Space|Leertaste|Ctrl|Strg|Shift|Umschalt|Tab|Entf)\b/g)).toBeNull();
  });

  it('the two languages have the same sections and sub-headings in the same order', () => {
    const shape = (doc: string) => parseHelp(doc).sections.map((s) => (s.html.match(/<h3>/g) ?? []).length);
    expect(parseHelp(en).sections.length).toBe(14);
    expect(shape(de)).toEqual(shape(en));
    expect(parseHelp(en).title).toBe('Korvalen – Help');
    expect(parseHelp(de).title).toBe('Korvalen – Hilfe');
  });
});

describe('player keys', () => {
  const press = (key: string, mods: Partial<KeyPress> = {}, target?: EventTarget) => ({
    key,
    shiftKey: false,
    ctrlKey: false,
    altKey: false,
    metaKey: false,
    ...mods,
    target,
  });
  it.each([
    ['Space', press(' '), 'togglePlay'],
    ['Shift+Space', press(' ', { shiftKey: true }), 'togglePlay'],
    ['←', press('ArrowLeft'), 'back'],
    ['Shift+←', press('ArrowLeft', { shiftKey: true }), 'prevMarker'],
    ['→', press('ArrowRight'), 'forward'],
    ['Shift+→', press('ArrowRight', { shiftKey: true }), 'nextMarker'],
    ['d', press('d'), 'nextDeath'],
    ['D (Shift or Caps Lock)', press('D', { shiftKey: true }), 'nextDeath'],
    ['f', press('f'), 'fullscreen'],
    ['F', press('F'), 'fullscreen'],
    ['i (the selection’s start)', press('i'), 'markStart'],
    ['O (the selection’s end)', press('O', { shiftKey: true }), 'markEnd'],
    ['x', press('x'), null],
    ['Ctrl+Shift+D (the developer window)', press('D', { ctrlKey: true, shiftKey: true }), null],
    ['Ctrl+F (find)', press('f', { ctrlKey: true }), null],
    ['Alt+D', press('d', { altKey: true }), null],
    ['Meta+F', press('f', { metaKey: true }), null],
    ['Alt+← (back in history)', press('ArrowLeft', { altKey: true }), null],
    ['Ctrl+Space', press(' ', { ctrlKey: true }), null],
  ])('%s', (_n, e, action) => {
    expect(playerKeyAction(e)).toBe(action);
  });

  it('keys typed into a field or editable text stay there, wherever the field is', () => {
    const editable = document.createElement('div');
    editable.setAttribute('contenteditable', 'true');
    editable.appendChild(document.createElement('b'));
    const player = document.createElement('div');
    const inPlayer = document.createElement('input');
    player.append(editable, inPlayer);
    document.body.appendChild(player);
    const fields = [
      document.createElement('input'),
      document.createElement('textarea'),
      editable,
      editable.firstChild!,
    ];
    for (const el of [...fields, inPlayer]) {
      expect(playerKeyAction(press('d', {}, el), player)).toBeNull();
      expect(playerKeyAction(press(' ', {}, el), player)).toBeNull();
      expect(playerKeyAction(press('ArrowLeft', {}, el), player)).toBeNull();
    }
    player.remove();
  });

  // Where the focus is decides: on nothing or on the player the keys are the player's; a control
  // of the player keeps the keys it acts on; any other control keeps them all.
  describe('the focused control keeps its keys', () => {
    const make = (html: string) => {
      const host = document.createElement('div');
      host.innerHTML = html;
      return host.firstElementChild as HTMLElement;
    };
    const player = document.createElement('div');
    player.dataset.testid = 'player';
    const playButton = make('<button>▶</button>');
    const volume = make('<input type="range">');
    player.append(playButton, volume);
    const outside: [string, HTMLElement][] = [
      ['a button', make('<button>Roster</button>')],
      ['a tab', make('<div role="tab" tabindex="0">Roster</div>')],
      ['a list row', make('<button role="option">Pull 1</button>')],
      ['a list box', make('<div role="listbox" tabindex="0"></div>')],
      ['a check box', make('<input type="checkbox">')],
      ['a select', make('<select></select>')],
      ['a link', make('<a href="#">help</a>')],
    ];
    beforeEach(() => document.body.append(player, ...outside.map(([, el]) => el)));
    afterEach(() => {
      player.remove();
      for (const [, el] of outside) el.remove();
    });

    it.each(outside)('%s outside the player: no key is the player’s', (_n, el) => {
      for (const key of [' ', 'Enter', 'ArrowLeft', 'ArrowRight', 'd', 'f'])
        expect(playerKeyAction(press(key, {}, el), player)).toBeNull();
    });
    it.each<[string, () => HTMLElement | undefined, string, string | null]>([
      ['nothing (the page)', () => document.body, ' ', 'togglePlay'],
      ['nothing (no target)', () => undefined, 'ArrowRight', 'forward'],
      ['the player itself', () => player, ' ', 'togglePlay'],
      ["the player's button: Space presses it", () => playButton, ' ', null],
      ["the player's button: the arrows seek", () => playButton, 'ArrowLeft', 'back'],
      ["the player's button: d is the next death", () => playButton, 'd', 'nextDeath'],
      ["the player's volume: the arrows move it", () => volume, 'ArrowRight', null],
      ["the player's volume: Space plays", () => volume, ' ', 'togglePlay'],
    ])('focus on %s', (_n, target, key, action) => {
      expect(playerKeyAction(press(key, {}, target()), player)).toBe(action);
    });
    it('an open dialog takes every key, even with the focus on nothing', () => {
      const dialog = make('<div role="dialog" aria-modal="true"></div>');
      document.body.appendChild(dialog);
      expect(playerKeyAction(press(' ', {}, document.body), player)).toBeNull();
      expect(playerKeyAction(press('d', {}, playButton), player)).toBeNull();
      dialog.remove();
      expect(playerKeyAction(press(' ', {}, document.body), player)).toBe('togglePlay');
    });
  });
});
