import { mount, type VueWrapper } from '@vue/test-utils';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { resetToasts, useToasts } from '../src/composables/toasts';
import { i18n, setLocale } from '../src/i18n';
import { arrowHead, keeps, screenshotName, videoArea, type Item } from '../src/player/annotator';
import VideoAnnotator from '../src/player/VideoAnnotator.vue';
import { deferred, fakeNative, flush } from './helpers';

// The test DOM has no 2D canvas: the frame capture is stood in for; everything around it
// (names, saving, toasts, the busy state) is the component's own.
const capture = vi.hoisted(() => ({ fn: null as null | ((...a: unknown[]) => string) }));
vi.mock('../src/player/annotator', async (orig) => {
  const real = await orig<typeof import('../src/player/annotator')>();
  return {
    ...real,
    captureFrame: (...a: unknown[]) =>
      capture.fn ? capture.fn(...a) : real.captureFrame(...(a as Parameters<typeof real.captureFrame>)),
  };
});

const layer = { w: 800, h: 450 };

describe('drawing model', () => {
  it.each([
    [
      'a 16:9 frame in a taller layer is letter-boxed top and bottom',
      { w: 1000, h: 800 },
      { w: 1920, h: 1080 },
      { x: 0, y: 118.75, w: 1000, h: 562.5 },
    ],
    [
      'a 4:3 frame in a 16:9 layer is pillar-boxed',
      { w: 1600, h: 900 },
      { w: 1440, h: 1080 },
      { x: 200, y: 0, w: 1200, h: 900 },
    ],
    ['same shape: the whole layer', { w: 640, h: 360 }, { w: 1280, h: 720 }, { x: 0, y: 0, w: 640, h: 360 }],
  ])('video area: %s', (_n, l, v, area) => {
    expect(videoArea(l, v)).toEqual(area);
  });

  const pt = (x: number, y: number) => ({ x: x / layer.w, y: y / layer.h });
  it.each<[string, Item, boolean]>([
    [
      'an arrow of 3 px is a slip',
      { type: 'arrow', from: pt(100, 100), to: pt(103, 100), color: '#FFFFFF', width: 0.009 },
      false,
    ],
    [
      'an arrow of 5 px stays',
      { type: 'arrow', from: pt(100, 100), to: pt(103, 104), color: '#FFFFFF', width: 0.009 },
      true,
    ],
    [
      'a rectangle of exactly 4 px does not',
      { type: 'rect', from: pt(10, 10), to: pt(10, 14), color: '#FFFFFF', width: 0.009 },
      false,
    ],
    [
      'an ellipse dragged diagonally stays',
      { type: 'ellipse', from: pt(10, 10), to: pt(40, 30), color: '#FFFFFF', width: 0.009 },
      true,
    ],
    [
      'a freehand stroke of one point does not',
      { type: 'free', pts: [pt(5, 5)], color: '#FFFFFF', width: 0.009 },
      false,
    ],
    ['two points do', { type: 'free', pts: [pt(5, 5), pt(6, 5)], color: '#FFFFFF', width: 0.009 }, true],
    ['blank text does not', { type: 'text', at: pt(5, 5), text: '   ', color: '#FFFFFF', size: 0.05 }, false],
  ])('keeps: %s', (_n, item, kept) => {
    expect(keeps(item, layer)).toBe(kept);
  });

  it('an arrow head: two strokes at ±30° to the shaft, at least 10 px, else 3.2 line widths', () => {
    const short = arrowHead(0, 0, 100, 0, 2);
    const c = Math.cos(Math.PI / 6) * 10;
    expect(short[0][0]).toBeCloseTo(100 - c);
    expect(short[1][0]).toBeCloseTo(100 - c);
    expect([short[0][1], short[1][1]].map((y) => Math.abs(y))).toEqual([expect.closeTo(5), expect.closeTo(5)]);
    expect(Math.sign(short[0][1])).toBe(-Math.sign(short[1][1]));
    const [[hx, hy]] = arrowHead(0, 0, 0, 100, 10);
    expect(Math.hypot(hx, hy - 100)).toBeCloseTo(32);
  });

  it.each([
    ['Gallywix: Mythic', 125.4, 'Gallywix Mythic 2-05.png'],
    ['  a/b\\c*d?e"f<g>h|i  ', 59.5, 'abcdefghi 1-00.png'],
    ['', 0, 'Korvalen 0-00.png'],
    [':/?', 3600, 'Korvalen 60-00.png'],
    [null, Number.NaN, 'Korvalen 0-00.png'],
  ])('screenshot name of %j at %s s', (title, secs, name) => {
    expect(screenshotName(title, secs)).toBe(name);
  });
});

describe('drawing layer', () => {
  let w: VueWrapper;
  let target: HTMLDivElement;
  let video: HTMLVideoElement;
  beforeEach(() => {
    setLocale('en');
    resetToasts();
    capture.fn = null;
    target = document.createElement('div');
    video = document.createElement('video');
    target.appendChild(video);
    document.body.appendChild(target);
  });
  afterEach(() => {
    w?.unmount();
    target.remove();
  });

  function mountLayer(props: Record<string, unknown> = {}) {
    w = mount(VideoAnnotator, {
      props: { target, title: 'Boss: Heroic', ...props },
      global: { plugins: [i18n], directives: { tooltip: {} } },
      attachTo: target,
    });
    const el = w.get('[data-testid=annotator]').element as HTMLElement;
    el.getBoundingClientRect = () => ({
      left: 0,
      top: 0,
      width: layer.w,
      height: layer.h,
      right: layer.w,
      bottom: layer.h,
      x: 0,
      y: 0,
      toJSON: () => ({}),
    });
    return w;
  }
  const items = () => Number(w.get('[data-testid=annotator]').attributes('data-items'));
  const press = async (type: string, x: number, y: number) =>
    w
      .get('[data-testid=annotator-canvas]')
      .element.dispatchEvent(new PointerEvent(type, { clientX: x, clientY: y, button: 0, bubbles: true }));
  async function stroke(from: [number, number], to: [number, number]) {
    await press('pointerdown', ...from);
    await press('pointermove', ...to);
    await press('pointerup', ...to);
    await flush();
  }

  it('the button opens the tool bar and reports it; hiding the overlays closes it and keeps the drawing', async () => {
    mountLayer();
    expect(w.find('[data-testid=annotator-bar]').exists()).toBe(false);
    await w.get('[data-testid=annotator-open]').trigger('click');
    expect(w.find('[data-testid=annotator-bar]').exists()).toBe(true);
    expect(w.emitted('active')).toEqual([[true]]);
    await stroke([10, 10], [60, 40]);
    expect(items()).toBe(1);
    await w.setProps({ hidden: true });
    expect(w.find('[data-testid=annotator-open]').exists()).toBe(false);
    expect(w.emitted('active')).toEqual([[true], [false]]);
    expect(items()).toBe(1);
  });

  it('by keyboard: the focus goes from the pen onto the chosen tool, Escape closes the bar and gives it back', async () => {
    mountLayer();
    const pen = w.get('[data-testid=annotator-open]').element as HTMLButtonElement;
    pen.focus();
    await w.get('[data-testid=annotator-open]').trigger('click');
    await flush();
    expect(document.activeElement?.getAttribute('data-testid')).toBe('annotator-tool-free');
    // A key of the bar reaches nothing behind the player.
    const behind = vi.fn();
    window.addEventListener('keydown', behind);
    await w.get('[data-testid=annotator-tool-rect]').trigger('click');
    (w.get('[data-testid=annotator-width-3]').element as HTMLElement).focus();
    await w.get('[data-testid=annotator-width-3]').trigger('keydown', { key: 'Escape' });
    await flush();
    window.removeEventListener('keydown', behind);
    expect(behind).not.toHaveBeenCalled();
    expect(w.find('[data-testid=annotator-bar]').exists()).toBe(false);
    expect(w.emitted('active')).toEqual([[true], [false]]);
    expect(document.activeElement?.getAttribute('data-testid')).toBe('annotator-open');
    // Open again: the focus lands on the tool chosen last; the close button gives it back too.
    await w.get('[data-testid=annotator-open]').trigger('click');
    await flush();
    expect(document.activeElement?.getAttribute('data-testid')).toBe('annotator-tool-rect');
    (w.get('[data-testid=annotator-close]').element as HTMLElement).focus();
    await w.get('[data-testid=annotator-close]').trigger('click');
    await flush();
    expect(document.activeElement?.getAttribute('data-testid')).toBe('annotator-open');
  });

  it('draws only while open; short shapes are dropped; undo takes the last, clear all', async () => {
    mountLayer();
    await stroke([10, 10], [60, 40]);
    expect(items()).toBe(0);
    await w.get('[data-testid=annotator-open]').trigger('click');
    await w.get('[data-testid=annotator-tool-arrow]').trigger('click');
    await stroke([100, 100], [103, 100]);
    expect(items()).toBe(0);
    await stroke([100, 100], [200, 150]);
    await w.get('[data-testid=annotator-tool-rect]').trigger('click');
    await stroke([300, 100], [400, 150]);
    expect(items()).toBe(2);
    await w.get('[data-testid=annotator-undo]').trigger('click');
    expect(items()).toBe(1);
    await w.get('[data-testid=annotator-clear]').trigger('click');
    expect(items()).toBe(0);
    expect(w.get('[data-testid=annotator-undo]').attributes('disabled')).toBeDefined();
  });

  it('text: one field at a time; Enter commits the trimmed text, Escape and closing discard it', async () => {
    mountLayer();
    await w.get('[data-testid=annotator-open]').trigger('click');
    await w.get('[data-testid=annotator-tool-text]').trigger('click');
    await press('pointerdown', 80, 90);
    await flush();
    const field = w.get('[data-testid=annotator-text]');
    expect((field.element as HTMLInputElement).style.left).toBe('10%');
    await field.setValue('  stack here  ');
    // A second press commits the first text and opens a new field.
    await press('pointerdown', 400, 300);
    await flush();
    expect(items()).toBe(1);
    expect(w.findAll('[data-testid=annotator-text]').length).toBe(1);
    await w.get('[data-testid=annotator-text]').setValue('gone');
    await w.get('[data-testid=annotator-text]').trigger('keydown', { key: 'Escape' });
    expect(w.find('[data-testid=annotator-text]').exists()).toBe(false);
    await press('pointerdown', 400, 300);
    await flush();
    await w.get('[data-testid=annotator-text]').setValue('   ');
    await w.get('[data-testid=annotator-text]').trigger('keydown', { key: 'Enter' });
    expect(items()).toBe(1);
    await press('pointerdown', 400, 300);
    await flush();
    await w.get('[data-testid=annotator-text]').setValue('unfinished');
    await w.get('[data-testid=annotator-close]').trigger('click');
    expect(w.find('[data-testid=annotator-text]').exists()).toBe(false);
    expect(items()).toBe(1);
  });

  it('colours: four fixed ones and the picker, whose choice becomes the current colour', async () => {
    mountLayer();
    await w.get('[data-testid=annotator-open]').trigger('click');
    const selected = () => w.findAll('.va-swatch.sel').map((s) => s.attributes('data-testid') ?? 'custom');
    expect(selected()).toEqual(['annotator-color-FFFFFF']);
    await w.get('[data-testid=annotator-color-FFD400]').trigger('click');
    expect(selected()).toEqual(['annotator-color-FFD400']);
    await w.get('[data-testid=annotator-custom]').setValue('#123abc');
    expect(selected()).toEqual(['custom']);
    expect(w.findAll('[data-testid^=annotator-width-]').map((b) => b.attributes('aria-pressed'))).toEqual([
      'false',
      'true',
      'false',
    ]);
  });

  it('screenshot: saved with the title and time, a success toast; cancelled: no toast; busy while saving', async () => {
    const answer = deferred<string | null>();
    const native = fakeNative({ save_screenshot: () => answer.promise });
    capture.fn = () => 'data:image/png;base64,iVBORw0KGgo=';
    Object.defineProperty(video, 'currentTime', { value: 125.4, configurable: true });
    mountLayer();
    await w.get('[data-testid=annotator-open]').trigger('click');
    await w.get('[data-testid=annotator-shot]').trigger('click');
    expect(w.get('[data-testid=annotator-shot]').attributes('disabled')).toBeDefined();
    expect(native.callsOf('save_screenshot')).toEqual([
      { pngBase64: 'data:image/png;base64,iVBORw0KGgo=', defaultName: 'Boss Heroic 2-05.png' },
    ]);
    answer.resolve('/home/me/Boss Heroic 2-05.png');
    await flush();
    expect(useToasts().toasts.map((t) => [t.kind, t.message])).toEqual([['success', 'Screenshot saved.']]);
    expect(w.get('[data-testid=annotator-shot]').attributes('disabled')).toBeUndefined();
    native.handlers.save_screenshot = () => null;
    await w.get('[data-testid=annotator-shot]').trigger('click');
    await flush();
    expect(useToasts().toasts.length).toBe(1);
  });

  it.each([
    // the real capture, on a video that has not decoded anything
    ['no decoded frame', null, null],
    ['the save fails', 'data:image/png;base64,AAAA', 'backend: screenshot write: No space left on device'],
  ])('screenshot failure (%s): logged, an error toast, nothing else', async (_n, png, failure) => {
    capture.fn = png ? () => png : null;
    const native = fakeNative({
      save_screenshot: () => {
        throw failure;
      },
    });
    const log = vi.spyOn(console, 'error').mockImplementation(() => {});
    mountLayer();
    await w.get('[data-testid=annotator-open]').trigger('click');
    await w.get('[data-testid=annotator-shot]').trigger('click');
    await flush();
    expect(useToasts().toasts.map((t) => [t.kind, t.message])).toEqual([['error', 'Screenshot failed.']]);
    expect(native.callsOf('save_screenshot').length).toBe(failure ? 1 : 0);
    expect(log).toHaveBeenCalled();
  });
});
