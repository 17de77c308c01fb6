// Quiet windows: times of day (optionally on some weekdays only) during which automatic
// uploads wait.
import type { UploadQuietWindow } from '../api/generated/commands';

// "H:MM" or "HH:MM", hours ≤ 23, minutes ≤ 59 → minutes since midnight; else null.
export function parseQuietTime(text: string | null | undefined): number | null {
  const m = /^(\d{1,2}):(\d{2})$/.exec((text ?? '').trim());
  if (!m) return null;
  const h = Number(m[1]);
  const min = Number(m[2]);
  if (h > 23 || min > 59) return null;
  return h * 60 + min;
}

// A stored time as a time field shows it ("7:05" and " 07:05 " both read "07:05"); empty when it
// is no valid time. The stored text itself is kept until the user edits the field.
export function timeFieldValue(text: string | null | undefined): string {
  const m = parseQuietTime(text);
  return m === null ? '' : `${String(Math.floor(m / 60)).padStart(2, '0')}:${String(m % 60).padStart(2, '0')}`;
}

// Monday = 0 … Sunday = 6.
export function weekday(d: Date): number {
  return (d.getDay() + 6) % 7;
}

export function windowActive(w: UploadQuietWindow, at: Date): boolean {
  const start = parseQuietTime(w.start);
  const end = parseQuietTime(w.end);
  if (start === null || end === null || start === end) return false;
  const days = Array.isArray(w.days) ? w.days : [];
  const onDay = (d: number) => days.length === 0 || days.includes(d);
  const m = at.getHours() * 60 + at.getMinutes();
  const d = weekday(at);
  if (start < end) return onDay(d) && start <= m && m < end;
  return (onDay(d) && m >= start) || (onDay((d + 6) % 7) && m < end);
}

export function quietNow(cfg: { enabled: boolean; windows: UploadQuietWindow[] }, at: Date): boolean {
  return cfg.enabled && cfg.windows.some((w) => windowActive(w, at));
}

// The next occurrence of the window's end strictly after `at` (seconds 0).
function nextEnd(w: UploadQuietWindow, at: Date): Date {
  const end = parseQuietTime(w.end)!;
  const d = new Date(at);
  d.setHours(Math.floor(end / 60), end % 60, 0, 0);
  if (d.getTime() <= at.getTime()) d.setDate(d.getDate() + 1);
  return d;
}

// When quiet time ends, following overlapping and touching windows; null when not quiet now.
export function quietEnd(cfg: { enabled: boolean; windows: UploadQuietWindow[] }, now: Date): Date | null {
  if (!quietNow(cfg, now)) return null;
  let moment = new Date(now);
  for (let i = 0; i < 16; i++) {
    const active = cfg.windows.filter((w) => windowActive(w, moment));
    if (active.length === 0) break;
    moment = new Date(Math.max(...active.map((w) => nextEnd(w, moment).getTime())));
  }
  return moment;
}

export function hhmm(d: Date): string {
  return `${String(d.getHours()).padStart(2, '0')}:${String(d.getMinutes()).padStart(2, '0')}`;
}
