// The `tooltip` directive: a text (first line main, the rest dimmer) or {title, rows}. All
// tooltips share one element in the document body. Content is always set as text.
import type { Directive, DirectiveBinding } from 'vue';

export interface TooltipRow {
  label?: string;
  value: string;
  color?: string;
}
export type TooltipValue = string | { title: string; rows?: TooltipRow[] } | null | undefined;

let tip: HTMLDivElement | null = null;
let owner: HTMLElement | null = null;
let hideTimer: ReturnType<typeof setTimeout> | null = null;
const values = new WeakMap<HTMLElement, TooltipValue>();
const cleanups = new WeakMap<HTMLElement, () => void>();

function element(): HTMLDivElement {
  if (!tip) {
    tip = document.createElement('div');
    tip.className = 'app-tooltip';
    tip.setAttribute('role', 'tooltip');
    tip.style.visibility = 'hidden';
    document.body.appendChild(tip);
  }
  return tip;
}

function fill(el: HTMLDivElement, value: TooltipValue) {
  el.replaceChildren();
  const line = (cls: string, text: string) => {
    const d = document.createElement('div');
    d.className = cls;
    d.textContent = text;
    el.appendChild(d);
    return d;
  };
  if (typeof value === 'string') {
    const cut = value.indexOf('\n');
    line('tt-main', cut < 0 ? value : value.slice(0, cut));
    if (cut >= 0 && value.slice(cut + 1)) line('tt-sub', value.slice(cut + 1));
  } else if (value) {
    line('tt-main', value.title);
    for (const r of value.rows ?? []) {
      const row = document.createElement('div');
      row.className = 'tt-row';
      if (r.label) {
        const l = document.createElement('span');
        l.className = 'tt-label';
        l.textContent = r.label;
        row.appendChild(l);
      }
      const v = document.createElement('span');
      v.className = 'tt-value';
      v.textContent = r.value;
      if (r.color) v.style.color = r.color;
      row.appendChild(v);
      el.appendChild(row);
    }
  }
}

// Centred above the element, 8 px apart; below when it would come within 4 px of the top;
// at least 6 px inside the window horizontally; whole pixels.
export function placeTooltip(anchor: DOMRect, size: { width: number; height: number }, viewportWidth: number) {
  const gap = 8;
  let top = anchor.top - gap - size.height;
  if (top < 4) top = anchor.bottom + gap;
  let left = anchor.left + anchor.width / 2 - size.width / 2;
  left = Math.min(left, viewportWidth - 6 - size.width);
  left = Math.max(6, left);
  return { left: Math.round(left), top: Math.round(top) };
}

function onScrollOrResize() {
  hide();
}

function show(el: HTMLElement) {
  const value = values.get(el);
  if (!value) return;
  if (hideTimer) {
    clearTimeout(hideTimer);
    hideTimer = null;
  }
  owner = el;
  const t = element();
  fill(t, value);
  t.classList.remove('visible');
  t.style.visibility = 'hidden';
  t.style.left = '0px';
  t.style.top = '0px';
  const r = t.getBoundingClientRect();
  const pos = placeTooltip(el.getBoundingClientRect(), { width: r.width, height: r.height }, window.innerWidth);
  t.style.left = `${pos.left}px`;
  t.style.top = `${pos.top}px`;
  t.style.visibility = 'visible';
  t.classList.add('visible');
  window.addEventListener('scroll', onScrollOrResize, true);
  window.addEventListener('resize', onScrollOrResize);
}

function hide() {
  owner = null;
  window.removeEventListener('scroll', onScrollOrResize, true);
  window.removeEventListener('resize', onScrollOrResize);
  if (!tip) return;
  tip.classList.remove('visible');
  if (hideTimer) clearTimeout(hideTimer);
  hideTimer = setTimeout(() => {
    hideTimer = null;
    if (!owner && tip) tip.style.visibility = 'hidden';
  }, 130);
}

export const tooltip: Directive<HTMLElement, TooltipValue> = {
  mounted(el, binding: DirectiveBinding<TooltipValue>) {
    values.set(el, binding.value);
    const enter = () => show(el);
    const leave = () => owner === el && hide();
    el.addEventListener('mouseenter', enter);
    el.addEventListener('focus', enter);
    el.addEventListener('mouseleave', leave);
    el.addEventListener('blur', leave);
    el.addEventListener('click', leave);
    cleanups.set(el, () => {
      el.removeEventListener('mouseenter', enter);
      el.removeEventListener('focus', enter);
      el.removeEventListener('mouseleave', leave);
      el.removeEventListener('blur', leave);
      el.removeEventListener('click', leave);
    });
  },
  updated(el, binding) {
    values.set(el, binding.value);
    if (owner !== el || binding.value === binding.oldValue) return;
    // A value that became empty has nothing to show: the old text must not stay up.
    if (binding.value) show(el);
    else hide();
  },
  unmounted(el) {
    cleanups.get(el)?.();
    if (owner === el) hide();
  },
};
