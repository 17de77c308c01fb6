// Which keys a focused control keeps for itself, so that the page's shortcuts leave them alone:
// Space and Enter press a button, tab, row or checkbox; the arrows, Home and End move within a
// list, slider, menu or text field; a text field keeps every key it can type.

type Key = Pick<KeyboardEvent, 'key'>;

const TEXT_INPUTS = new Set([
  'text',
  'search',
  'email',
  'url',
  'tel',
  'password',
  'number',
  'date',
  'datetime-local',
  'month',
  'week',
  'time',
]);
// Roles pressed with Space or Enter.
const PRESSED = new Set([
  'button',
  'link',
  'tab',
  'option',
  'row',
  'gridcell',
  'treeitem',
  'menuitem',
  'menuitemcheckbox',
  'menuitemradio',
  'checkbox',
  'radio',
  'switch',
  'listbox',
  'grid',
  'tree',
  'treegrid',
]);
// Roles that move with the arrows, Home and End (the list itself or one of its items).
const MOVED = new Set([
  'listbox',
  'option',
  'grid',
  'row',
  'gridcell',
  'tree',
  'treegrid',
  'treeitem',
  'menu',
  'menubar',
  'menuitem',
  'menuitemcheckbox',
  'menuitemradio',
  'tablist',
  'tab',
  'radiogroup',
  'radio',
  'slider',
  'spinbutton',
  'scrollbar',
  'combobox',
]);
const ARROWS = new Set(['ArrowUp', 'ArrowDown', 'ArrowLeft', 'ArrowRight', 'Home', 'End', 'PageUp', 'PageDown']);

function asElement(target: EventTarget | null | undefined): HTMLElement | null {
  const el = target as HTMLElement | null | undefined;
  return el && typeof el.tagName === 'string' ? el : null;
}

// A field the user types into: every printable key, Space and the arrows are its own.
export function isTextEntry(target: EventTarget | null | undefined): boolean {
  const el = asElement(target);
  if (!el) return false;
  if (el.tagName === 'TEXTAREA' || el.isContentEditable === true) return true;
  if (el.tagName === 'INPUT') return TEXT_INPUTS.has(((el as HTMLInputElement).type || 'text').toLowerCase());
  return !!el.closest?.('[contenteditable]:not([contenteditable="false"])');
}

// Whether the element in focus acts on this key itself.
export function controlTakesKey(target: EventTarget | null | undefined, e: Key): boolean {
  const el = asElement(target);
  if (!el) return false;
  if (isTextEntry(el)) return true;
  const tag = el.tagName;
  const role = (el.getAttribute('role') ?? '').toLowerCase();
  const type = tag === 'INPUT' ? ((el as HTMLInputElement).type || 'text').toLowerCase() : '';
  if (e.key === ' ' || e.key === 'Enter') {
    if (tag === 'BUTTON' || tag === 'SELECT' || tag === 'SUMMARY') return true;
    if (tag === 'A' && el.hasAttribute('href')) return true;
    if (tag === 'INPUT') return type !== 'range';
    return PRESSED.has(role);
  }
  if (ARROWS.has(e.key)) {
    if (tag === 'SELECT') return true;
    if (tag === 'INPUT') return type === 'range' || type === 'radio';
    return MOVED.has(role);
  }
  return false;
}

// An open dialog (one that declares itself modal) holds the keyboard: nothing behind it acts.
export function modalOpen(doc: Document | undefined = typeof document === 'undefined' ? undefined : document): boolean {
  return !!doc?.querySelector('[aria-modal="true"]');
}
