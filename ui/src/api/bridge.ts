// The page's way to the native side over HTTP: commands go as `POST /ipc/<command>` with a JSON
// object of arguments and answer a JSON result, or fail with the native error (usually a text).
// Events arrive over one Server-Sent Events stream at `/events`. Both ride on the session cookie
// that the native side set when the window first loaded the page.
import type { IpcAdapter } from './ipc';

async function httpInvoke(command: string, args?: Record<string, unknown>): Promise<unknown> {
  const res = await fetch(`/ipc/${encodeURIComponent(command)}`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: args === undefined ? '' : JSON.stringify(args),
    credentials: 'same-origin',
  });
  const text = await res.text();
  let body: unknown = null;
  try {
    body = text ? JSON.parse(text) : null;
  } catch {
    body = text;
  }
  // A failed command rejects with the native error value itself (normally its display text).
  if (!res.ok) throw body ?? `${command}: HTTP ${res.status}`;
  return body;
}

type Handler = (payload: unknown) => void;
let source: EventSource | null = null;
const handlers = new Map<string, Set<Handler>>();
const attached = new Set<string>();

function stream(): EventSource {
  if (!source) source = new EventSource('/events', { withCredentials: true });
  return source;
}

function attach(event: string) {
  if (attached.has(event)) return;
  attached.add(event);
  stream().addEventListener(event, (e) => {
    const data = (e as MessageEvent<string>).data;
    let payload: unknown = null;
    try {
      payload = JSON.parse(data);
    } catch {
      payload = data;
    }
    for (const h of [...(handlers.get(event) ?? [])]) h(payload);
  });
}

export const httpAdapter: IpcAdapter = {
  invoke: httpInvoke,
  async listen(event, handler) {
    let set = handlers.get(event);
    if (!set) handlers.set(event, (set = new Set()));
    set.add(handler);
    attach(event);
    return () => {
      set!.delete(handler);
    };
  },
};

export function onConnectionChange(cb: (open: boolean) => void) {
  const s = stream();
  s.addEventListener('open', () => cb(true));
  s.addEventListener('error', () => cb(s.readyState === EventSource.OPEN));
  if (s.readyState === EventSource.OPEN) cb(true);
}

// The address under which the page may load a local file (a recording, a cover picture). The
// native side serves only files inside the recordings folder and the covers folder.
export function convertFileSrc(path: string): string {
  return `/asset/${encodeURIComponent(path)}`;
}
