// The keyboard side of every dialog: while it is open, focus moves into it (onto the element
// marked `data-autofocus`, else its first field, else its first control), Tab and Shift+Tab stay
// inside it, Escape closes it as its Cancel does, and no key pressed in it reaches the page's
// shortcuts behind it. When it closes, focus goes back to the control that opened it.
//   const panel = ref<HTMLElement | null>(null);
//   useDialog(panel, () => props.open, cancel);
// `panel` is the dialog's own box (not the backdrop); `cancel` may refuse (a dialog that is busy).
// A dialog that covers the page (`covers`: the first-start wizard, the side panel lying over the
// run detail) also makes everything of the page under it `inert` while it shows, so neither the
// pointer nor a screen reader reaches what is covered; only what `beside` names (its backdrop,
// whose click closes it) and the toasts (`data-over-dialogs`: shown above every dialog, their
// live region still read out and reachable by Tab) stay alive beside it.
import { createFocusTrap, type FocusTrap } from 'focus-trap';
import { getCurrentScope, onScopeDispose, watch, type Ref } from 'vue';

export interface DialogOptions {
  covers?: boolean;
  beside?: () => (HTMLElement | null | undefined)[];
}

const FIELDS = 'input:not([type=hidden]):not([disabled]), select:not([disabled]), textarea:not([disabled])';

// The element focus moves to first: the dialog's choice or its first field; none of them, and
// the trap takes the first control (or the dialog itself).
function firstFocus(panel: HTMLElement): HTMLElement | undefined {
  return (
    panel.querySelector<HTMLElement>('[data-autofocus]:not([disabled])') ??
    panel.querySelector<HTMLElement>(FIELDS) ??
    undefined
  );
}

export function useDialog(
  panel: Readonly<Ref<HTMLElement | null>>,
  open: () => boolean,
  cancel: () => void,
  options: DialogOptions = {},
) {
  let trap: FocusTrap | null = null;
  let on: HTMLElement | null = null;

  // Keys pressed inside the dialog stay there: the page's window-wide shortcuts (the player's
  // keys, Delete on ticked runs) must not act behind it.
  function onKey(e: KeyboardEvent) {
    e.stopPropagation();
    if (e.key !== 'Escape' || e.defaultPrevented || e.isComposing) return;
    e.preventDefault();
    cancel();
  }

  function release() {
    on?.removeEventListener('keydown', onKey);
    on = null;
    const t = trap;
    trap = null;
    t?.deactivate();
  }

  function hold() {
    release();
    // The opener is the control that had the focus before the dialog took it (none: the page).
    const had = document.activeElement;
    const opener = had instanceof HTMLElement && had !== document.body ? had : null;
    const el = panel.value;
    if (!el || !open()) return;
    if (!el.hasAttribute('tabindex')) el.setAttribute('tabindex', '-1');
    on = el;
    el.addEventListener('keydown', onKey);
    const alive = options.covers
      ? [
          ...(options.beside?.() ?? []).filter((b): b is HTMLElement => !!b),
          ...document.querySelectorAll<HTMLElement>('[data-over-dialogs]'),
        ]
      : [];
    trap = createFocusTrap([el, ...alive], {
      initialFocus: () => firstFocus(el),
      fallbackFocus: el,
      // The dialog appears after the event that opened it has ended, so the focus can move at once.
      delayInitialFocus: false,
      escapeDeactivates: false,
      // The backdrop's own click handler decides what a click beside the dialog does.
      allowOutsideClick: true,
      returnFocusOnDeactivate: true,
      // An opener that went away with the dialog's opening (a menu's item) gets nothing back.
      setReturnFocus: () => (opener?.isConnected ? opener : false),
      isolateSubtrees: options.covers ? 'inert' : false,
    });
    try {
      trap.activate();
    } catch (e) {
      // A dialog with nothing to focus cannot hold the focus; it still closes with Escape.
      console.warn('[dialog] focus not moved into the dialog:', e);
      trap = null;
    }
  }

  watch(
    () => open() && !!panel.value,
    (shown, was) => {
      if (shown && !was) hold();
      else if (!shown && was) release();
    },
    { immediate: true, flush: 'post' },
  );
  if (getCurrentScope()) onScopeDispose(release);
}
