// A floating list under (or, near the bottom of the window, above) its button: placed anew on
// resize and scroll, closed by Escape or a press outside both; inside it the arrows, Home and End
// move the focus from option to option. The caller binds `button` and
// `list` as template refs and styles the list from `pos`.
import { ref } from 'vue';
import { moveMenuFocus } from '../lib/menuKeys';
import { useEventListener } from './useEventListener';

// Where a floating list goes next to its button: below unless the room below is under 200 px and
// the room above is larger; its height at most `maxHeight` and the room minus 14 px.
export function placeBelowOrAbove(
  rect: { top: number; bottom: number },
  windowHeight: number,
  maxHeight: number,
  gap = 6,
) {
  const below = windowHeight - rect.bottom - gap;
  const above = rect.top - gap;
  const up = below < 200 && above > below;
  const room = up ? above : below;
  const height = Math.max(0, Math.min(maxHeight, room - 14));
  return up
    ? { up, top: rect.top - gap - height, maxHeight: height }
    : { up, top: rect.bottom + gap, maxHeight: height };
}

export interface FloatingListOptions {
  maxHeight: number;
  // At least this wide, and kept 8 px inside the window (a list wider than its button).
  minWidth?: number;
}

export function useFloatingList(opts: FloatingListOptions) {
  const open = ref(false);
  const button = ref<HTMLElement | null>(null);
  const list = ref<HTMLElement | null>(null);
  const pos = ref({ left: 0, top: 0, width: opts.minWidth ?? 0, maxHeight: opts.maxHeight, up: false });

  function place() {
    const b = button.value;
    if (!b) return;
    const r = b.getBoundingClientRect();
    const p = placeBelowOrAbove(r, window.innerHeight, opts.maxHeight);
    if (opts.minWidth === undefined) {
      pos.value = { left: r.left, top: p.top, width: r.width, maxHeight: p.maxHeight, up: p.up };
      return;
    }
    const width = Math.max(opts.minWidth, r.width);
    const left = Math.max(8, Math.min(r.left, window.innerWidth - width - 8));
    pos.value = { left, top: p.top, width, maxHeight: p.maxHeight, up: p.up };
  }
  function onOutside(e: MouseEvent) {
    if (!open.value) return;
    const n = e.target as Node;
    if (button.value?.contains(n) || list.value?.contains(n)) return;
    close();
  }
  function onKey(e: KeyboardEvent) {
    if (!open.value) return;
    const inList = !!list.value?.contains(document.activeElement);
    if (e.key === 'Escape') {
      close();
      // The focus was in the list, which goes: back to the button that opened it.
      if (inList) button.value?.focus();
    } else if (inList && moveMenuFocus(list.value!, e.key)) e.preventDefault();
  }
  // The window's listeners stay for the list's life and act only while it is open.
  const whileOpen = (fn: () => void) => () => {
    if (open.value) fn();
  };
  useEventListener(window, 'resize', whileOpen(place));
  useEventListener(window, 'scroll', whileOpen(place), true);
  useEventListener(window, 'mousedown', onOutside, true);
  useEventListener(window, 'keydown', onKey);
  // True when this call opened the list.
  function toggle(): boolean {
    if (open.value) {
      close();
      return false;
    }
    place();
    open.value = true;
    return true;
  }
  function close() {
    if (!open.value) return;
    open.value = false;
  }
  return { open, button, list, pos, toggle, close };
}
