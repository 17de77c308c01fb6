// The one way from the page to the native side: `invoke` a command by name with its argument
// object, `listen` to a native event. Both go through an adapter, the HTTP bridge in the
// window; unit tests put a scripted adapter in its place with `setIpcAdapter`.
import type { CommandArgs, CommandName, CommandResult, EventName, Events } from './generated/commands';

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

// A command without arguments is declared with an empty argument record.
type InvokeArgs<K extends CommandName> = CommandArgs<K> extends Record<string, never> ? [] : [CommandArgs<K>];

// Calls a command; a command without arguments is invoked without an argument object. A
// failure rejects with the native error value itself (a text), as the native side sent it.
export function invoke<K extends CommandName>(command: K, ...args: InvokeArgs<K>): Promise<CommandResult<K>> {
  const a = args[0] as Record<string, unknown> | undefined;
  return current().invoke(command, a) as Promise<CommandResult<K>>;
}

// A built-in of the shell (the application's version and the like).
export function invokeBuiltin<T>(command: `plugin:${string}`, args?: Record<string, unknown>): Promise<T> {
  return current().invoke(command, args) as Promise<T>;
}

export function listen<E extends EventName>(event: E, handler: (payload: Events[E]) => void): Promise<() => void> {
  return current().listen(event, handler as (p: unknown) => void);
}

export function appVersion(): Promise<string> {
  return invokeBuiltin<string>('plugin:app|version');
}
