// The clip selection by keyboard: marks that set its start or end at the current time, and the
// keys of a slider (the progress bar and each end of the selection band) as the WAI-ARIA slider
// pattern has them. All times are video seconds.

// The shortest selection, as a drag on the timeline or the band allows it.
export const MIN_SELECTION = 0.5;
// A mark without a selection to keep opens one of this length from it.
export const MARK_LENGTH = 10;

export interface Selection {
  s: number;
  e: number;
}

const clamp = (v: number, lo: number, hi: number) => Math.min(Math.max(v, lo), Math.max(lo, hi));
const limit = (duration: number) => (duration > 0 ? duration : Infinity);
const active = (sel: Selection) => sel.e > sel.s;

// The start set at time t: the end stays while it lies at least MIN_SELECTION after it; else the
// selection runs MARK_LENGTH from t (to the end of the video at most).
export function markStart(sel: Selection, t: number, duration: number): Selection {
  const max = limit(duration);
  const s = clamp(t, 0, max - MIN_SELECTION);
  const e = active(sel) && sel.e >= s + MIN_SELECTION ? sel.e : Math.min(max, s + MARK_LENGTH);
  return { s, e };
}

// The end set at time t: the start stays while it lies at least MIN_SELECTION before it; else the
// selection runs MARK_LENGTH up to t (from the video's start at least).
export function markEnd(sel: Selection, t: number, duration: number): Selection {
  const e = clamp(t, Math.min(MIN_SELECTION, limit(duration)), limit(duration));
  const s = active(sel) && sel.s <= e - MIN_SELECTION ? sel.s : Math.max(0, e - MARK_LENGTH);
  return { s, e };
}

export interface SliderRange {
  min: number;
  max: number;
  // the arrows' step and Page Up / Page Down's
  step: number;
  page: number;
}

// The value a key gives a focused slider, or null for a key the slider leaves alone: the arrows
// (right and up more, left and down less) and Page Up / Page Down step, Home and End go to the
// ends; the value stays within min and max.
export function sliderKey(key: string, value: number, r: SliderRange): number | null {
  let v: number;
  switch (key) {
    case 'ArrowRight':
    case 'ArrowUp':
      v = value + r.step;
      break;
    case 'ArrowLeft':
    case 'ArrowDown':
      v = value - r.step;
      break;
    case 'PageUp':
      v = value + r.page;
      break;
    case 'PageDown':
      v = value - r.page;
      break;
    case 'Home':
      v = r.min;
      break;
    case 'End':
      v = r.max;
      break;
    default:
      return null;
  }
  return clamp(v, r.min, r.max);
}
