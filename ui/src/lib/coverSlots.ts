// Cover slots: a new slot, and the geometry of a drag by a handle or the body.
import type { CoverSlot } from '../api/generated/commands';

export type DragOp = 'move' | 'nw' | 'ne' | 'sw' | 'se';
export interface Geometry {
  x_pct: number;
  y_pct: number;
  w_pct: number;
  h_pct: number;
}
export const MAX_SLOTS = 5;
const MIN = 2;

const clamp = (v: number, lo: number, hi: number) => Math.min(Math.max(v, lo), hi);

export function newSlot(): CoverSlot {
  const id = typeof crypto !== 'undefined' && 'randomUUID' in crypto ? crypto.randomUUID() : String(Date.now());
  return {
    id,
    enabled: true,
    x_pct: 5,
    y_pct: 5,
    w_pct: 25,
    h_pct: 15,
    fill: { type: 'color', r: 0, g: 0, b: 0 },
    keep_aspect_ratio: false,
  };
}

// The slot's geometry after moving the pointer by (dx, dy) percent from where the drag began.
export function dragGeometry(op: DragOp, s: Geometry, dx: number, dy: number, keepAspect = false): Geometry {
  const { x_pct: x0, y_pct: y0, w_pct: w0, h_pct: h0 } = s;
  if (op === 'move') {
    return { x_pct: clamp(x0 + dx, 0, 100 - w0), y_pct: clamp(y0 + dy, 0, 100 - h0), w_pct: w0, h_pct: h0 };
  }
  let x = x0,
    y = y0,
    w = w0,
    h = h0;
  if (op === 'se' || op === 'ne') w = Math.max(MIN, w0 + dx);
  if (op === 'sw' || op === 'nw') {
    x = clamp(x0 + dx, 0, x0 + w0 - MIN);
    w = Math.max(MIN, w0 - (x - x0));
  }
  if (op === 'se' || op === 'sw') h = Math.max(MIN, h0 + dy);
  if (op === 'ne' || op === 'nw') {
    y = clamp(y0 + dy, 0, y0 + h0 - MIN);
    h = Math.max(MIN, h0 - (y - y0));
  }
  if (keepAspect && h0 > 0) {
    h = w / (w0 / h0);
    if (op === 'ne' || op === 'nw') y = clamp(y0 + h0 - h, 0, y0 + h0 - MIN);
  }
  return { x_pct: x, y_pct: y, w_pct: w, h_pct: h };
}

// Height for a width at an image's aspect ratio, two decimals.
export function aspectHeight(wPct: number, imgW: number, imgH: number): number {
  return Math.round((wPct / (imgW / imgH)) * 100) / 100;
}

export function fillCss(
  fill: CoverSlot['fill'],
  assetUrl: (p: string) => string,
  coverUrl: string,
): Record<string, string> {
  switch (fill.type) {
    case 'color':
      return { background: `rgb(${Number(fill.r) || 0}, ${Number(fill.g) || 0}, ${Number(fill.b) || 0})` };
    case 'blur': {
      const px = 2 * (Number(fill.radius) || 0);
      return { backdropFilter: `blur(${px}px)`, background: 'rgba(255,255,255,0.08)' };
    }
    case 'image':
      return fill.path
        ? { background: `#000 url("${assetUrl(String(fill.path)).replace(/"/g, '%22')}") center / 100% 100% no-repeat` }
        : { background: 'rgba(255,255,255,0.08)' };
    default:
      return { background: `#000 url("${coverUrl}") center / 100% 100% no-repeat` };
  }
}

export function hexOf(fill: { r: number; g: number; b: number }): string {
  const h = (v: unknown) =>
    Math.max(0, Math.min(255, Number(v) || 0))
      .toString(16)
      .padStart(2, '0');
  return `#${h(fill.r)}${h(fill.g)}${h(fill.b)}`;
}
export function rgbOf(hex: string): { r: number; g: number; b: number } {
  const m = /^#?([0-9a-f]{2})([0-9a-f]{2})([0-9a-f]{2})$/i.exec(hex) ?? ['', '00', '00', '00'];
  return { r: parseInt(m[1], 16), g: parseInt(m[2], 16), b: parseInt(m[3], 16) };
}
