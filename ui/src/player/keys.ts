// The player's keys in the run detail. One table says which key does what; the run detail's
// window listener asks `playerKeyAction` and the help's key list is checked against the same
// table, so the two cannot drift apart.

export type PlayerAction = 'togglePlay' | 'back' | 'forward' | 'prevMarker' | 'nextMarker' | 'nextDeath' | 'fullscreen';

export interface PlayerKey {
  // KeyboardEvent.key; letters in lower case (the upper case, with Shift or Caps Lock, counts too)
  key: string;
  // true: only with Shift; false: only without; absent: either
  shift?: boolean;
  action: PlayerAction;
}

export const PLAYER_KEYS: readonly PlayerKey[] = [
  { key: ' ', action: 'togglePlay' },
  { key: 'ArrowLeft', shift: false, action: 'back' },
  { key: 'ArrowLeft', shift: true, action: 'prevMarker' },
  { key: 'ArrowRight', shift: false, action: 'forward' },
  { key: 'ArrowRight', shift: true, action: 'nextMarker' },
  { key: 'd', action: 'nextDeath' },
  { key: 'f', action: 'fullscreen' },
];

type KeyInput = Pick<KeyboardEvent, 'key' | 'shiftKey' | 'ctrlKey' | 'altKey' | 'metaKey'> & {
  target?: EventTarget | null;
  isComposing?: boolean;
};

// Typing goes to the field, not to the player.
function typingIn(target: EventTarget | null | undefined): boolean {
  const el = target as HTMLElement | null | undefined;
  if (!el || typeof el.tagName !== 'string') return false;
  if (el.tagName === 'INPUT' || el.tagName === 'TEXTAREA' || el.tagName === 'SELECT' || el.isContentEditable === true)
    return true;
  return !!el.closest?.('[contenteditable]:not([contenteditable="false"])');
}

// The player's action for a key press, or null. Presses with Ctrl, Alt or Meta belong to the
// browser, the desktop and the page's other shortcuts (Ctrl+Shift+D is not "next death").
export function playerKeyAction(e: KeyInput): PlayerAction | null {
  if (e.ctrlKey || e.altKey || e.metaKey || e.isComposing || typingIn(e.target)) return null;
  const key = e.key.length === 1 ? e.key.toLowerCase() : e.key;
  const hit = PLAYER_KEYS.find((b) => b.key === key && (b.shift === undefined || b.shift === e.shiftKey));
  return hit?.action ?? null;
}
