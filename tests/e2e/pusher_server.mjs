// A small realtime server speaking the Pusher protocol (version 7) for the browser tests: public
// and private channels, private subscriptions checked against the HMAC of "<socket_id>:<channel>"
// with the application secret, client events relayed to the other members of a private
// channel, and `trigger` to send server events.
import { createHmac, randomInt, timingSafeEqual } from 'node:crypto';
import http from 'node:http';
import { WebSocketServer } from 'ws';

export function signChannel(key, secret, socketId, channel) {
  return `${key}:${createHmac('sha256', secret).update(`${socketId}:${channel}`).digest('hex')}`;
}

export async function startPusher({ key = '3f9c2a7d1e6b4c08a5d7e2f19b0c6a4e', secret = 'e2e-secret' } = {}) {
  const server = http.createServer((_req, res) => res.writeHead(404).end());
  const wss = new WebSocketServer({ noServer: true });
  const channels = new Map(); // name → Set of sockets
  const subscribed = new Map(); // name → subscriptions granted so far
  const waiters = [];
  const received = []; // client events seen, for assertions
  const send = (ws, event, data, channel) =>
    ws.send(JSON.stringify({ event, data: typeof data === 'string' ? data : JSON.stringify(data), ...(channel ? { channel } : {}) }));
  const settle = () => {
    for (const w of [...waiters]) if (w.test()) (waiters.splice(waiters.indexOf(w), 1), w.resolve());
  };

  server.on('upgrade', (req, socket, head) => {
    const url = new URL(req.url, 'http://localhost');
    if (url.pathname !== `/app/${key}` || url.searchParams.get('protocol') !== '7') return socket.destroy();
    wss.handleUpgrade(req, socket, head, (ws) => wss.emit('connection', ws));
  });

  wss.on('connection', (ws) => {
    ws.socketId = `${randomInt(1e6, 1e9)}.${randomInt(1e6, 1e9)}`;
    ws.subs = new Set();
    send(ws, 'pusher:connection_established', { socket_id: ws.socketId, activity_timeout: 120 });
    ws.on('message', (raw) => {
      let msg;
      try {
        msg = JSON.parse(raw.toString());
      } catch {
        return send(ws, 'pusher:error', { code: 4200, message: 'bad JSON' });
      }
      const data = typeof msg.data === 'string' ? safeParse(msg.data) : msg.data ?? {};
      if (msg.event === 'pusher:ping') return send(ws, 'pusher:pong', {});
      if (msg.event === 'pusher:subscribe') {
        const name = String(data.channel ?? '');
        if (name.startsWith('private-')) {
          const want = Buffer.from(signChannel(key, secret, ws.socketId, name));
          const got = Buffer.from(String(data.auth ?? ''));
          if (got.length !== want.length || !timingSafeEqual(got, want)) {
            return send(ws, 'pusher:subscription_error', { type: 'AuthError', error: 'invalid signature', status: 401 }, name);
          }
        }
        if (!channels.has(name)) channels.set(name, new Set());
        channels.get(name).add(ws);
        subscribed.set(name, (subscribed.get(name) ?? 0) + 1);
        ws.subs.add(name);
        send(ws, 'pusher_internal:subscription_succeeded', {}, name);
        return settle();
      }
      if (msg.event === 'pusher:unsubscribe') {
        channels.get(String(data.channel))?.delete(ws);
        ws.subs.delete(String(data.channel));
        return settle();
      }
      if (typeof msg.event === 'string' && msg.event.startsWith('client-')) {
        const name = String(msg.channel ?? '');
        if (!name.startsWith('private-') || !ws.subs.has(name)) return;
        received.push({ channel: name, event: msg.event, data });
        for (const other of channels.get(name) ?? []) if (other !== ws) send(other, msg.event, data, name);
        return settle();
      }
    });
    ws.on('close', () => {
      for (const name of ws.subs) channels.get(name)?.delete(ws);
      settle();
    });
  });

  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  const port = server.address().port;
  return {
    key, secret, port, received,
    sign: (socketId, channel) => signChannel(key, secret, socketId, channel),
    subscribers: (name) => channels.get(name)?.size ?? 0,
    // Every subscription granted so far, ended ones included: a page that reloads subscribes anew.
    subscriptions: (name) => subscribed.get(name) ?? 0,
    // Resolves once `test` holds (checked at every subscription and client event).
    until(test, what = 'condition', ms = 20000) {
      if (test()) return Promise.resolve();
      return new Promise((resolve, reject) => {
        const w = { test, resolve };
        waiters.push(w);
        setTimeout(() => reject(new Error(`realtime server: no ${what} within ${ms} ms`)), ms).unref();
      });
    },
    trigger(channel, event, data) {
      for (const ws of channels.get(channel) ?? []) send(ws, `App\\Events\\${event}`, data, channel);
    },
    async stop() {
      for (const ws of wss.clients) ws.terminate();
      await new Promise((r) => server.close(r));
    },
  };
}

function safeParse(s) {
  try {
    return JSON.parse(s);
  } catch {
    return {};
  }
}
