// The one way from the page to the native side: `invoke` a command by name with its argument
// object, `listen` to a native event. Both go through an adapter, the HTTP bridge in the
// window; unit tests put a scripted adapter in its place with `setIpcAdapter`.
import type { ArgsOf, CommandName, EventMap, EventName, ResultOf } from './types';

export interface IpcAdapter {
  invoke(command: string, args?: Record<string, unknown>): Promise<unknown>;
  listen(event: string, handler: (payload: unknown) => void): Promise<() => void>;
}

let adapter: IpcAdapter | null = null;
let fallback: (() => IpcAdapter) | null = null;

export function setIpcAdapter(a: IpcAdapter | null) {
  adapter = a;
}

// The adapter used when none was set (installed by main.ts: the HTTP bridge).
export function setDefaultIpcAdapter(make: () => IpcAdapter) {
  fallback = make;
}

function current(): IpcAdapter {
  if (adapter) return adapter;
  if (fallback) return (adapter = fallback());
  throw new Error('no IPC adapter installed');
}

type InvokeArgs<K extends CommandName> = ArgsOf<K> extends void ? [] : [ArgsOf<K>];

// Calls a command; a command without arguments is invoked without an argument object. A
// failure rejects with the native error value itself (a text), as the native side sent it.
export function invoke<K extends CommandName>(command: K, ...args: InvokeArgs<K>): Promise<ResultOf<K>> {
  const a = args[0] as Record<string, unknown> | undefined;
  return current().invoke(command, a) as Promise<ResultOf<K>>;
}

// A built-in of the shell (the application's version and the like).
export function invokeBuiltin<T>(command: `plugin:${string}`, args?: Record<string, unknown>): Promise<T> {
  return current().invoke(command, args) as Promise<T>;
}

export function listen<E extends EventName>(event: E, handler: (payload: EventMap[E]) => void): Promise<() => void> {
  return current().listen(event, handler as (p: unknown) => void);
}

export function appVersion(): Promise<string> {
  return invokeBuiltin<string>('plugin:app|version');
}

// A rejection as text: its `message` when it has one, else the value itself, else "".
export function errorText(e: unknown): string {
  if (e && typeof e === 'object' && 'message' in e && typeof (e as { message: unknown }).message === 'string') {
    return (e as { message: string }).message;
  }
  if (typeof e === 'string') return e;
  if (e === null || e === undefined) return '';
  try {
    return JSON.stringify(e);
  } catch {
    return String(e);
  }
}

// Error codes travel inside the text ("backend: not_logged_in"); look for them, any case.
export function errorMatches(e: unknown, ...codes: string[]): boolean {
  const t = errorText(e).toLowerCase();
  return codes.some((c) => t.includes(c.toLowerCase()));
}

// A command outside the typed table (one the native side may not offer yet); callers treat a
// failure as "not available".
export function invokeUntyped<T>(command: string, args?: Record<string, unknown>): Promise<T> {
  return current().invoke(command, args) as Promise<T>;
}
