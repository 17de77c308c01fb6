// A DOM event listener owned by the scope that added it (a component, a store, an effect scope):
// it is removed when the scope ends, or earlier by the function returned.
//   useEventListener(window, 'keydown', onKey);
//   const stop = useEventListener(document, 'click', closeMenus, true);
import { getCurrentScope, onScopeDispose } from 'vue';

export function useEventListener<K extends keyof WindowEventMap>(
  target: Window,
  type: K,
  handler: (e: WindowEventMap[K]) => void,
  options?: boolean | AddEventListenerOptions,
): () => void;
export function useEventListener<K extends keyof DocumentEventMap>(
  target: Document,
  type: K,
  handler: (e: DocumentEventMap[K]) => void,
  options?: boolean | AddEventListenerOptions,
): () => void;
export function useEventListener(
  target: EventTarget,
  type: string,
  handler: (e: Event) => void,
  options?: boolean | AddEventListenerOptions,
): () => void;
export function useEventListener(
  target: EventTarget,
  type: string,
  handler: (e: Event) => void,
  options?: boolean | AddEventListenerOptions,
): () => void {
  let on = true;
  target.addEventListener(type, handler, options);
  const stop = () => {
    if (!on) return;
    on = false;
    target.removeEventListener(type, handler, options);
  };
  if (getCurrentScope()) onScopeDispose(stop);
  return stop;
}
