// The player's keys in the run detail. One table says which key does what; the run detail's
// window listener asks `playerKeyAction` and the help's key list is checked against the same
// table, so the two cannot drift apart.
import { controlTakesKey, isTextEntry, modalOpen } from '../lib/keyOwner';

export type PlayerAction =
  | 'togglePlay'
  | 'back'
  | 'forward'
  | 'prevMarker'
  | 'nextMarker'
  | 'nextDeath'
  | 'fullscreen'
  | 'markStart'
  | 'markEnd';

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
  // The clip selection's in and out marks at the current time, as in video editors.
  { key: 'i', action: 'markStart' },
  { key: 'o', action: 'markEnd' },
];

type KeyInput = Pick<KeyboardEvent, 'key' | 'shiftKey' | 'ctrlKey' | 'altKey' | 'metaKey'> & {
  target?: EventTarget | null;
  isComposing?: boolean;
};

// The player's action for a key press, or null. Presses with Ctrl, Alt or Meta belong to the
// browser, the desktop and the page's other shortcuts (Ctrl+Shift+D is not "next death"). The
// keys are the player's only while the focus is on the player (`player`, its root element) or on
// no control at all, and never while a dialog is open; a focused control of the player keeps
// the keys it acts on itself (Space presses its button, the arrows move its slider).
export function playerKeyAction(e: KeyInput, player?: Element | null): PlayerAction | null {
  if (e.ctrlKey || e.altKey || e.metaKey || e.isComposing || isTextEntry(e.target)) return null;
  if (modalOpen()) return null;
  const el = e.target as Element | null | undefined;
  const onNoControl = !el || typeof el.tagName !== 'string' || el.tagName === 'BODY' || el.tagName === 'HTML';
  const onPlayer = !onNoControl && !!player?.contains(el);
  if (!onNoControl && !onPlayer) return null;
  if (onPlayer && controlTakesKey(el, e)) return null;
  const key = e.key.length === 1 ? e.key.toLowerCase() : e.key;
  const hit = PLAYER_KEYS.find((b) => b.key === key && (b.shift === undefined || b.shift === e.shiftKey));
  return hit?.action ?? null;
}
