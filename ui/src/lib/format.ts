// Formatters for amounts, sizes, clock times, dates and difficulty labels.
import type { ContentType } from '../api/generated/commands';
import { dateLocale, i18n } from '../i18n';

const t = (key: string, named?: Record<string, unknown>) => i18n.global.t(key, named ?? {});

// A figure with a fixed number of decimals, its separator in the page's language ("1.5" in
// English, "1,5" in German); no thousands separators, so a figure reads the same in both.
export function decimals(v: number, digits = 1): string {
  return v.toLocaleString(dateLocale(), {
    minimumFractionDigits: digits,
    maximumFractionDigits: digits,
    useGrouping: false,
  });
}

function oneDecimal(v: number): string {
  const s = decimals(v, 1);
  return /[.,]0$/.test(s) ? s.slice(0, -2) : s;
}

export function formatAmount(n: number | null | undefined): string {
  const v = Math.abs(Number(n) || 0);
  if (v >= 1_000_000) return oneDecimal(v / 1_000_000) + 'M';
  if (v >= 1_000) return Math.round(v / 1_000) + 'k';
  return String(Math.round(v));
}

export function formatBytes(n: number | null | undefined): string {
  const v = Number(n);
  if (!n || !Number.isFinite(v) || v <= 0) return '0 B';
  if (v >= 1e9) return oneDecimal(v / 1e9) + ' GB';
  if (v >= 1e6) return oneDecimal(v / 1e6) + ' MB';
  if (v >= 1e3) return Math.round(v / 1e3) + ' KB';
  return `${Math.round(v)} B`;
}

const two = (n: number) => String(n).padStart(2, '0');

export function formatClock(secs: number | null | undefined): string {
  if (secs === null || secs === undefined || !Number.isFinite(secs) || secs < 0) return '00:00';
  let m = Math.floor(secs / 60);
  let s = Math.round(secs - m * 60);
  if (s === 60) {
    m += 1;
    s = 0;
  }
  return `${two(m)}:${two(s)}`;
}

export function formatMinSec(secs: number | null | undefined): string {
  if (secs === null || secs === undefined || !Number.isFinite(secs)) return '—';
  const whole = Math.max(0, Math.floor(secs));
  return `${two(Math.floor(whole / 60))}:${two(whole % 60)}`;
}

export function toEpochMs(v: unknown): number {
  if (v === null || v === undefined || v === '') return 0;
  const n = typeof v === 'number' ? v : typeof v === 'string' && /^\s*-?\d+(\.\d+)?\s*$/.test(v) ? Number(v) : NaN;
  if (Number.isFinite(n)) {
    if (n > 1e10) return n;
    if (n > 1e9) return n * 1000;
    return n;
  }
  const parsed = new Date(v as string).getTime();
  return Number.isFinite(parsed) ? parsed : 0;
}

function sameDay(a: Date, b: Date) {
  return a.getFullYear() === b.getFullYear() && a.getMonth() === b.getMonth() && a.getDate() === b.getDate();
}

export function formatRunDate(ms: number, now: Date = new Date()): string {
  const d = new Date(ms);
  const loc = dateLocale();
  const time = d.toLocaleTimeString(loc, { hour: '2-digit', minute: '2-digit', hour12: false });
  if (sameDay(d, now)) return `${t('date.today')} ${time}`;
  const y = new Date(now);
  y.setDate(y.getDate() - 1);
  if (sameDay(d, y)) return `${t('date.yesterday')} ${time}`;
  return `${two(d.getDate())}.${two(d.getMonth() + 1)} ${time}`;
}

export function difficultyLabel(id: number | null | undefined): string {
  if (id === null || id === undefined) return t('difficulty.unknown');
  switch (id) {
    case 14:
      return t('difficulty.normal');
    case 15:
      return t('difficulty.heroic');
    case 16:
    case 233:
      return t('difficulty.mythic');
    case 17:
      return t('difficulty.lfr');
    default:
      return t('difficulty.n', { n: id });
  }
}

const SHORT_DIFFICULTY: Record<number, string> = { 14: 'N', 15: 'H', 16: 'M', 17: 'LFR', 233: 'M' };

export function levelBadge(difficulty: number | null | undefined, contentType: ContentType): string {
  if (contentType === 'manual') return 'MAN';
  if (contentType === 'clip') return 'CLIP';
  if (contentType === 'mythic_plus') return difficulty === null || difficulty === undefined ? '+?' : `+${difficulty}`;
  if (difficulty === null || difficulty === undefined) return '?';
  return SHORT_DIFFICULTY[difficulty] ?? `D${difficulty}`;
}

export const CLASS_COLORS: Record<string, string> = {
  warrior: '#C69B6D',
  paladin: '#F48CBA',
  hunter: '#AAD372',
  rogue: '#FFF468',
  priest: '#F0F0F0',
  dk: '#C41E3A',
  shaman: '#0070DD',
  mage: '#3FC7EB',
  warlock: '#8788EE',
  monk: '#00FF98',
  druid: '#FF7C0A',
  dh: '#A330C9',
  evoker: '#33937F',
};

const CLASS_NAMES: Record<string, string> = {
  warrior: 'Warrior',
  paladin: 'Paladin',
  hunter: 'Hunter',
  rogue: 'Rogue',
  priest: 'Priest',
  dk: 'Death Knight',
  shaman: 'Shaman',
  mage: 'Mage',
  warlock: 'Warlock',
  monk: 'Monk',
  druid: 'Druid',
  dh: 'Demon Hunter',
  evoker: 'Evoker',
};

export function classColor(cls: string | null | undefined): string {
  return (cls && CLASS_COLORS[cls]) || '#ffffff';
}

export function className(cls: string | null | undefined): string {
  return (cls && CLASS_NAMES[cls]) || '';
}

// "used / total (+reserved)", or only the used size without a total.
export function quotaText(used: number, reserved: number, total: number): string {
  if (total <= 0) return formatBytes(used);
  return formatBytes(used) + ' / ' + formatBytes(total) + (reserved > 0 ? ' (+' + formatBytes(reserved) + ')' : '');
}
