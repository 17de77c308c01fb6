// One shared list of toasts for the whole page.
import { reactive } from 'vue';

export type ToastKind = 'info' | 'success' | 'error';
export interface Toast {
  id: number;
  message: string;
  kind: ToastKind;
}

const toasts = reactive<Toast[]>([]);
let nextId = 1;

function dismiss(id: number) {
  const i = toasts.findIndex((t) => t.id === id);
  if (i >= 0) toasts.splice(i, 1);
}

function push(message: string, kind: ToastKind = 'info', time = 6000): number {
  const id = nextId++;
  toasts.push({ id, message, kind });
  setTimeout(() => dismiss(id), time);
  return id;
}

export function useToasts() {
  return { toasts, push, dismiss };
}

// For unit tests.
export function resetToasts() {
  toasts.splice(0);
  nextId = 1;
}
