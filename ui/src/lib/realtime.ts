// The realtime connection: the Pusher protocol over WebSocket to the service's realtime server.
// Channel authorisation goes through the native side (`cloudRealtimeAuth`), which holds the
// account token; the page never sees the token.
import Pusher from 'pusher-js';
import { cloudRealtimeAuth } from '../api/commands';
import { readError } from '../api/errors';
import { endpoints } from './endpoints';

export interface RealtimeChannel {
  bind(event: string, handler: (data: unknown) => void): unknown;
  trigger(event: string, data: unknown): boolean;
}

export interface RealtimeConnection {
  readonly state: string;
  onState(handler: (state: string) => void): void;
  subscribe(name: string): RealtimeChannel;
  unsubscribe(name: string): void;
  disconnect(): void;
}

export interface ConnectOptions {
  private: boolean;
}

export type RealtimeFactory = (opts: ConnectOptions) => RealtimeConnection;

// Server events are named with the service's namespace, written with backslashes.
export const serverEvent = (name: string) => `App\\Events\\${name}`;

function pusherConnection(opts: ConnectOptions): RealtimeConnection {
  const e = endpoints().realtime;
  const options: Record<string, unknown> = {
    cluster: '',
    wsHost: e.host,
    wsPort: e.port,
    wssPort: e.port,
    forceTLS: e.tls,
    enabledTransports: e.tls ? ['wss'] : ['ws'],
    disableStats: true,
  };
  if (opts.private) {
    // The authoriser: the native side asks the service (with the account token it keeps) to sign
    // "<socket id>:<channel>"; the page only passes the signature on. A refusal leaves that
    // channel silent, the connection stays.
    options.channelAuthorization = {
      transport: 'ajax',
      endpoint: '/api/broadcasting/auth', // unused: the custom handler answers every request
      customHandler: (
        params: { socketId: string; channelName: string },
        callback: (error: Error | null, data: { auth: string } | null) => void,
      ) => {
        cloudRealtimeAuth({ socketId: params.socketId, channelName: params.channelName })
          .then((answer) => callback(null, { auth: String(answer?.auth ?? '') }))
          .catch((err) => {
            console.warn('[realtime] channel authorisation refused:', params.channelName, readError(err).text);
            callback(new Error(readError(err).text || 'channel authorisation failed'), null);
          });
      },
    };
  }
  const p = new Pusher(e.key, options as unknown as ConstructorParameters<typeof Pusher>[1]);
  return {
    get state() {
      return p.connection.state;
    },
    onState(handler) {
      p.connection.bind('state_change', (s: { current: string }) => handler(s.current));
    },
    subscribe: (name) => p.subscribe(name) as unknown as RealtimeChannel,
    unsubscribe: (name) => p.unsubscribe(name),
    disconnect: () => p.disconnect(),
  };
}

let factory: RealtimeFactory = pusherConnection;

export function connectRealtime(opts: ConnectOptions): RealtimeConnection {
  return factory(opts);
}

// For unit tests: a scripted connection in place of the network.
export function setRealtimeFactory(f: RealtimeFactory | null) {
  factory = f ?? pusherConnection;
}

export function mapRealtimeState(state: string, previous: string): string {
  switch (state) {
    case 'connected':
      return 'connected';
    case 'connecting':
    case 'waiting':
      return 'connecting';
    case 'disconnected':
    case 'unavailable':
      return 'disconnected';
    case 'failed':
      return 'failed';
    default:
      return previous;
  }
}
