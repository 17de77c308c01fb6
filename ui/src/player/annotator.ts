// The drawing layer's model: items in fractions of the layer (so a drawing follows every resize
// and full screen), the rules that decide whether a stroke is kept, how items are painted, and
// how a screenshot maps the layer onto the video's own pixels.

export type Tool = 'free' | 'arrow' | 'rect' | 'ellipse' | 'text';
export type ShapeType = 'arrow' | 'rect' | 'ellipse';

// A point as fractions 0–1 of the layer's width and height.
export interface Pt {
  x: number;
  y: number;
}

export type Item =
  | { type: 'free'; pts: Pt[]; color: string; width: number }
  | { type: ShapeType; from: Pt; to: Pt; color: string; width: number }
  | { type: 'text'; at: Pt; text: string; color: string; size: number };

export const TOOLS: readonly Tool[] = ['free', 'arrow', 'rect', 'ellipse', 'text'];
export const COLORS: readonly string[] = ['#FFFFFF', '#00D47A', '#FFD400', '#111316'];
export const CUSTOM_COLOR = '#FF3B30';
// Stroke widths as fractions of the layer's height, and the dot each is shown as in the tool bar.
export const WIDTHS: readonly { value: number; dot: number }[] = [
  { value: 0.005, dot: 3 },
  { value: 0.009, dot: 6 },
  { value: 0.015, dot: 9 },
];
export const DEFAULT_WIDTH = 0.009;
export const TEXT_SIZE = 0.05;
// A shape shorter than this (layer pixels) is a slip of the hand, not a drawing.
export const MIN_SHAPE_PX = 4;

export interface Size {
  w: number;
  h: number;
}

export const clamp01 = (v: number) => Math.min(1, Math.max(0, v));

// A pointer position (relative to the layer, in CSS pixels) as a fraction of the layer.
export function toFraction(px: number, py: number, layer: Size): Pt {
  return { x: layer.w > 0 ? clamp01(px / layer.w) : 0, y: layer.h > 0 ? clamp01(py / layer.h) : 0 };
}

// Whether a finished item stays: a freehand stroke needs two points, a shape a drag longer than
// MIN_SHAPE_PX, a text some non-blank characters.
export function keeps(item: Item, layer: Size): boolean {
  switch (item.type) {
    case 'free':
      return item.pts.length > 1;
    case 'text':
      return item.text.trim().length > 0;
    default: {
      const dx = (item.to.x - item.from.x) * layer.w;
      const dy = (item.to.y - item.from.y) * layer.h;
      return Math.hypot(dx, dy) > MIN_SHAPE_PX;
    }
  }
}

// The two short strokes of an arrow's head at ±30° to the shaft, ending at its tip (pixels).
export function arrowHead(fx: number, fy: number, tx: number, ty: number, lineWidth: number): [number, number][] {
  const len = Math.max(10, 3.2 * lineWidth);
  const a = Math.atan2(ty - fy, tx - fx);
  return [-1, 1].map((s) => {
    const b = a + (s * Math.PI) / 6;
    return [tx - len * Math.cos(b), ty - len * Math.sin(b)] as [number, number];
  });
}

// The part of the layer that the letter-boxed video covers (object-fit: contain), in layer pixels.
export function videoArea(layer: Size, video: Size): { x: number; y: number; w: number; h: number } {
  // The limiting side fills the layer exactly; the other follows the video's shape.
  const byWidth = layer.w * video.h <= layer.h * video.w;
  const w = byWidth ? layer.w : (video.w * layer.h) / video.h;
  const h = byWidth ? (video.h * layer.w) / video.w : layer.h;
  return { x: (layer.w - w) / 2, y: (layer.h - h) / 2, w, h };
}

// The suggested file name: "<title> <m>-<ss>.png" at the rounded video time; characters that
// file systems refuse are dropped from the title.
export function screenshotName(title: string | null | undefined, seconds: number): string {
  const clean = (title ?? '').replace(/[\\/:*?"<>|]/g, '').trim() || 'Korvalen';
  const t = Math.max(0, Math.round(Number.isFinite(seconds) ? seconds : 0));
  return `${clean} ${Math.floor(t / 60)}-${String(t % 60).padStart(2, '0')}.png`;
}

export const TEXT_FONT = '600 {px}px system-ui, -apple-system, "Segoe UI", Roboto, sans-serif';

// Paints the items on a context whose user space is the layer in CSS pixels (w × h); the
// caller sets the transform (device pixel ratio, or the screenshot's mapping).
export function paint(ctx: CanvasRenderingContext2D, items: readonly Item[], layer: Size) {
  const { w, h } = layer;
  ctx.lineCap = 'round';
  ctx.lineJoin = 'round';
  for (const it of items) {
    ctx.save();
    if (it.type === 'text') {
      const px = it.size * h;
      ctx.font = TEXT_FONT.replace('{px}', String(px));
      ctx.textBaseline = 'top';
      ctx.fillStyle = it.color;
      ctx.shadowColor = 'rgba(0,0,0,0.7)';
      ctx.shadowBlur = 0.18 * px;
      ctx.fillText(it.text, it.at.x * w, it.at.y * h);
      ctx.restore();
      continue;
    }
    ctx.strokeStyle = it.color;
    ctx.lineWidth = it.width * h;
    ctx.beginPath();
    if (it.type === 'free') {
      it.pts.forEach((p, i) => (i ? ctx.lineTo(p.x * w, p.y * h) : ctx.moveTo(p.x * w, p.y * h)));
    } else {
      const fx = it.from.x * w;
      const fy = it.from.y * h;
      const tx = it.to.x * w;
      const ty = it.to.y * h;
      if (it.type === 'arrow') {
        ctx.moveTo(fx, fy);
        ctx.lineTo(tx, ty);
        for (const [hx, hy] of arrowHead(fx, fy, tx, ty, ctx.lineWidth)) {
          ctx.moveTo(tx, ty);
          ctx.lineTo(hx, hy);
        }
      } else if (it.type === 'rect') {
        ctx.rect(Math.min(fx, tx), Math.min(fy, ty), Math.abs(tx - fx), Math.abs(ty - fy));
      } else {
        ctx.ellipse((fx + tx) / 2, (fy + ty) / 2, Math.abs(tx - fx) / 2, Math.abs(ty - fy) / 2, 0, 0, Math.PI * 2);
      }
    }
    ctx.stroke();
    ctx.restore();
  }
}

// The current frame at the video's natural size with the drawing laid over it: the part of the
// layer that the letter-boxed video covers is mapped onto the frame, and the items are painted
// afresh at that scale (sharp at any size). Throws when no frame is decoded yet, and when the
// canvas cannot be read (a frame from another origin without CORS taints it).
export function captureFrame(video: HTMLVideoElement | null | undefined, layer: Size, items: readonly Item[]): string {
  const vw = video?.videoWidth ?? 0;
  const vh = video?.videoHeight ?? 0;
  // HAVE_CURRENT_DATA: a frame is decoded at the current position.
  if (!video || !vw || !vh || video.readyState < 2) throw new Error('no decoded video frame');
  const c = document.createElement('canvas');
  c.width = vw;
  c.height = vh;
  const ctx = c.getContext('2d');
  if (!ctx) throw new Error('no 2D canvas');
  ctx.drawImage(video, 0, 0, vw, vh);
  if (items.length && layer.w > 0 && layer.h > 0) {
    const a = videoArea(layer, { w: vw, h: vh });
    const k = vw / a.w;
    ctx.setTransform(k, 0, 0, k, -a.x * k, -a.y * k);
    paint(ctx, items, layer);
  }
  return c.toDataURL('image/png');
}
