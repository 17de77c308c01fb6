// Timeouts owned by the scope that made them (a component, a store, an effect scope): whatever is
// still pending when the scope ends is cleared, so nothing fires into a view that is gone.
//   const hide = useTimeout();
//   hide.start(() => (shown.value = false), 5000);   // (re)starts the one main timeout
//   hide.after(() => dismiss(id), 5000);              // an independent one, many at a time
import { getCurrentScope, onScopeDispose } from 'vue';

type Timer = ReturnType<typeof setTimeout>;

export function useTimeout() {
  let main: Timer | null = null;
  const others = new Set<Timer>();

  function stop() {
    if (main !== null) clearTimeout(main);
    main = null;
  }
  function start(fn: () => void, ms: number) {
    stop();
    main = setTimeout(() => {
      main = null;
      fn();
    }, ms);
  }
  function after(fn: () => void, ms: number) {
    const id = setTimeout(() => {
      others.delete(id);
      fn();
    }, ms);
    others.add(id);
  }
  function clear() {
    stop();
    for (const id of others) clearTimeout(id);
    others.clear();
  }

  if (getCurrentScope()) onScopeDispose(clear);
  return {
    start,
    stop,
    after,
    clear,
    get pending() {
      return main !== null;
    },
  };
}
