// A floating list under (or, near the bottom of the window, above) its button: placed anew on
// resize and scroll, closed by Escape or a press outside both. The caller binds `button` and
// `list` as template refs and styles the list from `pos`.
import { onBeforeUnmount, ref } from 'vue';
import { placeBelowOrAbove } from '../views/uploads/logic';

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
    const n = e.target as Node;
    if (button.value?.contains(n) || list.value?.contains(n)) return;
    close();
  }
  function onKey(e: KeyboardEvent) {
    if (e.key === 'Escape') close();
  }
  function listen(on: boolean) {
    const f = on ? window.addEventListener : window.removeEventListener;
    f('resize', place);
    f('scroll', place, true);
    f('mousedown', onOutside, true);
    f('keydown', onKey);
  }
  // True when this call opened the list.
  function toggle(): boolean {
    if (open.value) {
      close();
      return false;
    }
    place();
    open.value = true;
    listen(true);
    return true;
  }
  function close() {
    if (!open.value) return;
    open.value = false;
    listen(false);
  }
  onBeforeUnmount(() => listen(false));
  return { open, button, list, pos, toggle, close };
}
