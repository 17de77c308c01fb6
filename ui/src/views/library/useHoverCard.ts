// The hover card beside a run of the list: shown on entering a run, kept while the pointer is on
// the card, gone a moment after the pointer left both.
import { ref } from 'vue';
import { useTimeout } from '../../composables/useTimeout';
import type { RunRow } from '../../lib/runModel';

export function useHoverCard() {
  const hover = ref<{ run: RunRow; rect: DOMRect } | null>(null);
  const hideCard = useTimeout();
  return {
    hover,
    enter(run: RunRow, e: MouseEvent) {
      hideCard.stop();
      hover.value = { run, rect: (e.currentTarget as HTMLElement).getBoundingClientRect() };
    },
    leave() {
      hideCard.start(() => (hover.value = null), 150);
    },
    keep() {
      hideCard.stop();
    },
    hide() {
      hover.value = null;
    },
  };
}
