// What the timeline shows of a run in its visible window: the spans, deaths and interrupt
// clusters that fall in it, the boss-health curve as SVG paths and the wheel zoom that sets
// the window. Positions are percentages of the window's width.
import { computed, ref, type Ref } from 'vue';
import { clusterInterrupts, pctOf, type Cluster } from '../lib/analysis';
import type { RunEvent, TimelineSpan } from '../lib/runModel';

export interface PhaseBand {
  p: TimelineSpan;
  end: number;
  // one of four shades; repeats of the same phase keep the shade of its first showing
  tint: number;
}

export interface TimelineInput {
  events: RunEvent[];
  duration: number;
  spans: TimelineSpan[];
  hp: { time: number; hp: number }[];
}

export function useTimelineView(props: TimelineInput, widthPx: Ref<number>) {
  const zoom = ref<{ s: number; e: number } | null>(null);
  const view = computed(() => zoom.value ?? { s: 0, e: props.duration });
  const x = (tm: number) => pctOf(tm, view.value.s, view.value.e);
  const w = (s: number, e: number, min: number) => Math.max(min, x(e) - x(s));
  const overlaps = (s: number, e: number) => e >= view.value.s && s <= view.value.e;
  const within = (tm: number) => tm >= view.value.s && tm <= view.value.e;
  const ofKind = (kind: TimelineSpan['kind']) =>
    computed(() => props.spans.filter((s) => s.kind === kind && overlaps(s.start, s.end)));

  const lust = ofKind('lust');
  const bosses = ofKind('boss');
  const rounds = ofKind('round');
  const phases = computed<PhaseBand[]>(() => {
    const list = props.spans.filter((s) => s.kind === 'phase').sort((a, b) => a.start - b.start);
    const tint = new Map<number, number>();
    return list
      .map((p, i) => {
        if (!tint.has(p.id)) tint.set(p.id, tint.size % 4);
        return { p, end: list[i + 1]?.start ?? props.duration, tint: tint.get(p.id)! };
      })
      .filter((o) => overlaps(o.p.start, o.end));
  });
  const deaths = computed(() => props.events.filter((e) => e.type === 'death' && within(e.time)));
  const clusters = computed<Cluster[]>(() =>
    clusterInterrupts(
      props.events.filter((e) => e.type === 'int' && within(e.time)),
      view.value.s,
      view.value.e,
      widthPx.value,
    ),
  );
  const hpPath = computed(() => {
    if (props.hp.length < 2) return null;
    const pts = props.hp.map((p) => `${x(p.time)},${100 - p.hp}`);
    const first = x(props.hp[0].time);
    const last = x(props.hp[props.hp.length - 1].time);
    return {
      area: `M${first},100 L${pts.join(' L')} L${last},100 Z`,
      line: `M${pts.join(' L')}`,
      pre: props.hp[0].time > view.value.s ? first : 0,
    };
  });

  return { zoom, view, x, w, lust, bosses, rounds, phases, deaths, clusters, hpPath };
}
