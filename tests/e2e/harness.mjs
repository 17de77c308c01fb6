// Starts the real program without a window against a fresh temp data folder and gives the
// address it prints; launches Debian's Chromium through playwright-core (never a downloaded
// browser).
import { spawn } from 'node:child_process';
import { mkdtempSync, mkdirSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import http from 'node:http';
import { chromium } from 'playwright-core';

export const BIN = process.env.KORVALEN_BIN;
if (!BIN) throw new Error('KORVALEN_BIN must name the korvalen executable');

export async function startApp({ args = [], timeoutMs = 30000 } = {}) {
  const root = mkdtempSync(join(tmpdir(), 'korvalen-e2e-'));
  const home = join(root, 'home');
  const env = {
    ...process.env,
    APPDATA: join(root, 'appdata'),
    HOME: home,
    XDG_CONFIG_HOME: join(home, '.config'),
    XDG_DATA_HOME: join(home, '.local', 'share'),
    XDG_RUNTIME_DIR: join(root, 'runtime'),
    NO_COLOR: '1',
  };
  delete env.USERPROFILE;
  mkdirSync(env.XDG_RUNTIME_DIR, { mode: 0o700, recursive: true });
  mkdirSync(home, { recursive: true });
  const child = spawn(BIN, ['--no-window', ...args], { env, stdio: ['ignore', 'pipe', 'pipe'] });
  let output = '';
  const launchUrl = await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error('no UI address within time; output:\n' + output)), timeoutMs);
    const onData = (d) => {
      output += d.toString();
      const m = output.match(/^KORVALEN_UI=(\S+)$/m);
      if (m) {
        clearTimeout(timer);
        resolve(m[1]);
      }
    };
    child.stdout.on('data', onData);
    child.stderr.on('data', (d) => (output += d.toString()));
    child.on('exit', (code) => {
      clearTimeout(timer);
      reject(new Error(`korvalen exited with ${code} before serving; output:\n${output}`));
    });
  });
  const url = new URL(launchUrl);
  const app = {
    root,
    home,
    dataDir: join(env.APPDATA, 'Korvalen'),
    recordingsDir: join(home, 'Videos', 'Korvalen'),
    launchUrl,
    origin: url.origin,
    port: Number(url.port),
    output: () => output,
    async stop() {
      if (child.exitCode === null) {
        const exited = new Promise((r) => child.once('exit', (code, signal) => r({ code, signal })));
        child.kill('SIGTERM');
        const result = await exited;
        rmSync(root, { recursive: true, force: true });
        return result;
      }
      rmSync(root, { recursive: true, force: true });
      return { code: child.exitCode };
    },
  };
  return app;
}

// A raw HTTP request to the app (any Host/Origin/Cookie headers, which fetch would not allow).
export function request(app, { method = 'GET', path = '/', headers = {}, body } = {}) {
  return new Promise((resolve, reject) => {
    const req = http.request(
      { host: '127.0.0.1', port: app.port, method, path, headers: { Host: `127.0.0.1:${app.port}`, ...headers } },
      (res) => {
        const chunks = [];
        res.on('data', (c) => chunks.push(c));
        res.on('end', () => resolve({ status: res.statusCode, headers: res.headers, body: Buffer.concat(chunks) }));
      },
    );
    req.on('error', reject);
    if (body !== undefined) req.write(body);
    req.end();
  });
}

export async function launchBrowser() {
  const userDataDir = mkdtempSync(join(tmpdir(), 'korvalen-chromium-'));
  const context = await chromium.launchPersistentContext(userDataDir, {
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: [
      '--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync',
    ],
  });
  return {
    context,
    async close() {
      await context.close();
      rmSync(userDataDir, { recursive: true, force: true });
    },
  };
}
