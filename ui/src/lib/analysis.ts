// Pure helpers of the run detail: video time from fight time, marker jumps, timeline geometry,
// the meter and the recap drawing.
import type {
  DeathView,
  DefensiveStatus,
  InterruptView,
  MeterEvent,
  RosterMember,
  RunEvent,
  TimelineSpan,
} from './runModel';

// Analysis times count from the fight's start; the video starts `leadInMs` earlier.
export const toVideoTime = (fightSecs: number, leadInMs: number) => fightSecs + (leadInMs || 0) / 1000;
export const toFightTime = (videoSecs: number, leadInMs: number) => videoSecs - (leadInMs || 0) / 1000;

export function shiftEvents(ev: RunEvent[], leadInMs: number): RunEvent[] {
  return ev.map((e) => ({ ...e, time: toVideoTime(e.time, leadInMs) }));
}
export function shiftDeaths(d: DeathView[], leadInMs: number): DeathView[] {
  return d.map((x) => ({ ...x, time: toVideoTime(x.time, leadInMs) }));
}
export function shiftInterrupts(d: InterruptView[], leadInMs: number): InterruptView[] {
  return d.map((x) => ({ ...x, time: toVideoTime(x.time, leadInMs) }));
}
export function shiftSpans(s: TimelineSpan[], leadInMs: number): TimelineSpan[] {
  const o = (leadInMs || 0) / 1000;
  return s.map((x) => ({ ...x, start: x.start + o, end: x.end + o }));
}

// Start time in the new video when switching points of view at video time `at` of the old one.
export function switchStartAt(videoNow: number, oldLeadInMs: number, newLeadInMs: number, moment?: number): number {
  const v = Math.max(0, moment !== undefined ? moment - 5 : videoNow);
  const fight = Math.max(0, v - oldLeadInMs / 1000);
  return newLeadInMs / 1000 + fight;
}

// The clip around a death: 8 s before to 5 s after, inside the recording.
export function deathClipRange(deathVideoTime: number, duration: number): [number, number] {
  const start = Math.max(0, deathVideoTime - 8);
  const end = duration > 0 ? Math.min(duration, deathVideoTime + 5) : deathVideoTime + 5;
  return [start, end];
}

// Marker navigation: the reference time is the last marker target while the player is within
// its pre-roll, else the current time.
export function referenceTime(current: number, target: number | null): number {
  if (target !== null && current >= target - 5.75 && current <= target) return target;
  return current;
}
export function prevMarker(events: RunEvent[], ref: number): number | null {
  let best: number | null = null;
  for (const e of events) if (e.time < ref - 0.5 && (best === null || e.time > best)) best = e.time;
  return best;
}
export function nextMarker(events: RunEvent[], ref: number, type?: RunEvent['type']): number | null {
  let best: number | null = null;
  for (const e of events) {
    if (type && e.type !== type) continue;
    if (e.time > ref + 0.5 && (best === null || e.time < best)) best = e.time;
  }
  return best;
}

// ---- timeline ----

export function pctOf(t: number, s: number, e: number): number {
  if (e <= s) return 0;
  return Math.min(100, Math.max(0, ((t - s) / (e - s)) * 100));
}

export function tickStep(viewLen: number): number {
  for (const step of [15, 30, 60, 120, 300, 600]) if (viewLen / step <= 6) return step;
  return 600;
}
export function ticks(s: number, e: number): number[] {
  const step = tickStep(e - s);
  const out: number[] = [];
  for (let t = Math.ceil(s / step) * step; t < e - 0.1 * step; t += step) out.push(t);
  return out;
}

export function zoomRange(
  view: { s: number; e: number },
  duration: number,
  pointerFrac: number,
  up: boolean,
): { s: number; e: number } | null {
  const len = view.e - view.s;
  const frac = len > 0 ? pointerFrac : 0.5;
  const at = view.s + frac * len;
  const newLen = Math.min(duration, Math.max(3, len * (up ? 0.8 : 1.25)));
  let s = at - frac * newLen;
  let e = s + newLen;
  if (s < 0) [s, e] = [0, newLen];
  if (e > duration) [s, e] = [duration - newLen, duration];
  if (s <= 0.01 && e >= duration - 0.01) return null;
  return { s, e };
}

export interface Cluster {
  x: number;
  xPx: number;
  n: number;
  events: RunEvent[];
}
export function clusterInterrupts(ints: RunEvent[], s: number, e: number, widthPx: number): Cluster[] {
  const out: Cluster[] = [];
  for (const ev of [...ints].sort((a, b) => a.time - b.time)) {
    const x = pctOf(ev.time, s, e);
    const px = (x / 100) * widthPx;
    const last = out[out.length - 1];
    if (last && Math.abs(px - last.xPx) < 8) {
      last.events.push(ev);
      last.n += 1;
      last.xPx = (last.xPx * (last.n - 1) + px) / last.n;
      last.x = (last.xPx / widthPx) * 100;
    } else out.push({ x, xPx: px, n: 1, events: [ev] });
  }
  return out;
}

export function hpAt(samples: { time: number; hp: number }[], t: number): number | null {
  if (!samples.length) return null;
  if (t <= samples[0].time) return samples[0].hp;
  const last = samples[samples.length - 1];
  if (t >= last.time) return last.hp;
  let lo = 0;
  let hi = samples.length - 1;
  while (hi - lo > 1) {
    const mid = (lo + hi) >> 1;
    if (samples[mid].time <= t) lo = mid;
    else hi = mid;
  }
  const a = samples[lo];
  const b = samples[hi];
  const f = b.time === a.time ? 0 : (t - a.time) / (b.time - a.time);
  return Math.round(a.hp + f * (b.hp - a.hp));
}

// ---- meter ----

export interface MeterRow {
  name: string;
  spec: string;
  cls: string;
  value: number;
  rate: number;
  rInfight: number;
  rOverall: number;
  pct: number;
}

// The window is given in video time; the events count seconds from the fight's start (the
// meter starts with the fight), so the window is moved back by the lead-in before comparing.
export function meterRows(
  events: MeterEvent[],
  roster: RosterMember[],
  opts: {
    kind: 'dmg' | 'heal';
    mode: 'infight' | 'overall';
    active: boolean;
    selStart: number;
    selEnd: number;
    duration: number;
    leadInMs: number;
  },
): MeterRow[] {
  const lead = (opts.leadInMs || 0) / 1000;
  const lo = opts.selStart - lead;
  const hi = opts.selEnd - lead;
  const counted = opts.active ? events.filter((e) => e.t >= lo && e.t <= hi) : events;
  const span = Math.max(1, opts.active ? opts.selEnd - opts.selStart : opts.duration || 1);
  const secs = new Set(counted.map((e) => e.t));
  const activeSecs = counted.length ? Math.max(1, secs.size) : span;
  const sums = new Map<string, number>();
  if (events.length) {
    for (const e of counted) if (e.kind === opts.kind) sums.set(e.source, (sums.get(e.source) ?? 0) + e.amount);
  } else {
    for (const m of roster) {
      const v = Number(opts.kind === 'dmg' ? m.damage : m.healing) || 0;
      if (v > 0) sums.set(m.name, v);
    }
  }
  const byName = new Map(roster.map((m) => [m.name, m]));
  const rows = [...sums.entries()].map(([name, value]) => {
    const m = byName.get(name);
    return {
      name,
      spec: m?.spec ?? '',
      cls: m?.class ?? '',
      value,
      rInfight: value / activeSecs,
      rOverall: value / span,
      rate: 0,
      pct: 0,
    };
  });
  rows.sort((a, b) => b.value - a.value);
  const top = rows[0]?.value || 1;
  for (const r of rows) {
    r.rate = opts.mode === 'infight' ? r.rInfight : r.rOverall;
    r.pct = Math.round((r.value / top) * 100);
  }
  return rows;
}

// ---- death recap ----

export const RECAP_W = 400;
export const RECAP_H = 52;
export function recapX(secs: number, L: number): number {
  const l = L || 1;
  return ((l - secs) / l) * RECAP_W;
}
export function recapY(hp: number): number {
  return ((100 - Math.min(100, Math.max(0, hp))) / 100) * RECAP_H;
}

export function defensiveBar(secsAgo: number, dur: number, L: number): { left: number; width: number } {
  if (L === 0) return { left: 70, width: 30 };
  const left = Math.max(0, (L - secsAgo) / L) * 100;
  const right = Math.min(100, ((L - Math.max(0, secsAgo - dur)) / L) * 100);
  return { left, width: Math.max(1.5, right - left) };
}

// Suffix of a defensive bar by its status (the recap's own German wording is kept in the
// catalogues; `tr` looks the words up).
export function defensiveSuffix(
  d: { status: DefensiveStatus; secs_ago: number | null; duration_secs: number },
  tr: (k: string, n?: Record<string, unknown>) => string,
): string {
  const a = d.secs_ago;
  const dd = d.duration_secs;
  if (a === null) return d.status === 'active_at_death' ? tr('recapModal.activeStar') : '';
  if (d.status === 'active_at_death')
    return dd > 0 ? tr('recapModal.activeFor', { a, d: dd }) : tr('recapModal.activeAt', { a });
  if (d.status === 'on_cooldown') {
    if (dd === 0) return tr('recapModal.usedAt', { a });
    return a - dd > 0 ? tr('recapModal.usedRange', { a, b: a - dd }) : tr('recapModal.usedToDeath', { a });
  }
  return tr('recapModal.usedAvailable', { a });
}

// ---- character links ----

export function realmSlug(realm: string): string {
  let s = realm
    .toLowerCase()
    .normalize('NFKD')
    .replace(/[\u0300-\u036f]/g, '');
  s = s
    .replace(/['’]/g, '')
    .replace(/\s+/g, '-')
    .replace(/[^a-z0-9-]/g, '');
  return s.replace(/-(us|eu|kr|tw|cn)$/, '');
}

export function characterLinks(name: string, realm: string, region: string) {
  const r = region || 'eu';
  const slug = realmSlug(realm);
  const n = encodeURIComponent(name);
  const locale = r === 'us' ? 'en-us' : r === 'kr' ? 'ko-kr' : r === 'tw' ? 'zh-tw' : 'en-gb';
  return [
    { label: 'Raider.IO', url: `https://raider.io/characters/${r}/${slug}/${n}` },
    { label: 'Armory', url: `https://worldofwarcraft.blizzard.com/${locale}/character/${r}/${slug}/${n}` },
    { label: 'WarcraftLogs', url: `https://www.warcraftlogs.com/character/${r}/${slug}/${n}` },
  ];
}
