// An interval owned by the scope that made it (a component, a store, an effect scope): it stops
// when the scope ends.
//   const poll = useInterval();
//   poll.start(() => void refresh(), 30_000);   // does nothing while it runs already
//   poll.stop();
import { getCurrentScope, onScopeDispose } from 'vue';

export function useInterval() {
  let id: ReturnType<typeof setInterval> | null = null;

  function stop() {
    if (id !== null) clearInterval(id);
    id = null;
  }
  function start(fn: () => void, ms: number) {
    if (id === null) id = setInterval(fn, ms);
  }

  if (getCurrentScope()) onScopeDispose(stop);
  return {
    start,
    stop,
    get running() {
      return id !== null;
    },
  };
}
