// The keys inside an open menu or pick list: the arrows move the focus from item to item (round
// from the last to the first), Home and End to the ends. Disabled items are passed over.

const ITEMS = '[role=menuitem],[role=menuitemradio],[role=menuitemcheckbox],[role=option]';

export function menuItems(menu: Element): HTMLElement[] {
  return [...menu.querySelectorAll<HTMLElement>(ITEMS)].filter(
    (el) => !(el as HTMLButtonElement).disabled && el.getAttribute('aria-disabled') !== 'true',
  );
}

// Moves the focus for an arrow key, Home or End; true when the key was one of them.
export function moveMenuFocus(menu: Element, key: string): boolean {
  const items = menuItems(menu);
  const n = items.length;
  const at = items.indexOf(menu.ownerDocument.activeElement as HTMLElement);
  let next: number;
  if (key === 'ArrowDown') next = at < 0 ? 0 : (at + 1) % n;
  else if (key === 'ArrowUp') next = at < 0 ? n - 1 : (at - 1 + n) % n;
  else if (key === 'Home') next = 0;
  else if (key === 'End') next = n - 1;
  else return false;
  items[next]?.focus();
  return true;
}

// The keys of an open menu: Escape closes it and goes no further (a dialog or the player behind
// keeps its own Escape), Tab closes it and moves on, the arrows, Home and End walk its items.
export function onOpenMenuKey(
  e: KeyboardEvent,
  menu: Element | null | undefined,
  close: (byEscape: boolean) => void,
): void {
  if (e.key === 'Escape') {
    e.stopPropagation();
    close(true);
  } else if (e.key === 'Tab') close(false);
  else if (menu && moveMenuFocus(menu, e.key)) e.preventDefault();
}

// Where the focus goes when a menu opens: onto its chosen item, else its first.
export function focusMenu(menu: Element | null | undefined): void {
  if (!menu) return;
  const items = menuItems(menu);
  const chosen = items.find(
    (el) => el.getAttribute('aria-checked') === 'true' || el.getAttribute('aria-selected') === 'true',
  );
  (chosen ?? items[0])?.focus();
}

// The keys on a row of tabs: the left and right arrows go to the tab beside (round), Home and
// End to the ends. Returns the tab moved to (which the caller selects), or null for another key.
export function moveTabFocus(tablist: Element, key: string): HTMLElement | null {
  const tabs = [...tablist.querySelectorAll<HTMLElement>('[role=tab]')];
  const n = tabs.length;
  const at = tabs.indexOf(tablist.ownerDocument.activeElement as HTMLElement);
  let next: number;
  if (key === 'ArrowRight') next = (at + 1) % n;
  else if (key === 'ArrowLeft') next = at < 0 ? n - 1 : (at - 1 + n) % n;
  else if (key === 'Home') next = 0;
  else if (key === 'End') next = n - 1;
  else return null;
  const tab = tabs[next] ?? null;
  tab?.focus();
  return tab;
}
