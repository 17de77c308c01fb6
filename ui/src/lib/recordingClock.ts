// How long the recording in progress has run, from its start as the library holds it: every
// place that shows the time counts from the same moment, and a reload of the page does not set it
// back to zero.
import type { RecordingRow } from '../api/generated/commands';
import { toEpochMs } from './format';

// The start (epoch ms) of the newest row that is still running (no end, not aborted), or null.
export function runningStartMs(rows: readonly RecordingRow[]): number | null {
  let best: number | null = null;
  for (const r of rows) {
    if (r.aborted || (r.ended_at !== null && r.ended_at !== undefined)) continue;
    const start = toEpochMs(r.started_at);
    if (start <= 0) continue;
    if (best === null || start > best) best = start;
  }
  return best;
}

// Whole seconds from `startMs` to `nowMs`; 0 before the start (a clock set a little behind the
// one that stamped the row) and without a start.
export function elapsedSecs(startMs: number | null, nowMs: number): number {
  if (startMs === null || !Number.isFinite(startMs) || !Number.isFinite(nowMs)) return 0;
  return Math.max(0, Math.floor((nowMs - startMs) / 1000));
}
