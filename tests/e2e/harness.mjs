// Starts the real program without a window against a fresh temp data folder and gives the
// address it prints; launches Debian's Chromium through playwright-core (never a downloaded
// browser).
import { spawn } from 'node:child_process';
import { mkdtempSync, mkdirSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import http from 'node:http';
import { chromium } from 'playwright-core';

export const BIN = process.env.KORVALEN_BIN;
if (!BIN) throw new Error('KORVALEN_BIN must name the korvalen executable');

export async function startApp({ args = [], env: extraEnv = {}, timeoutMs = 30000 } = {}) {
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
    ...extraEnv,
  };
  delete env.USERPROFILE;
  // Never the real service: without a test double the program is pointed at a closed port.
  env.KORVALEN_API_BASE ??= 'http://127.0.0.1:9/api';
  env.KORVALEN_WEB_BASE ??= 'http://127.0.0.1:9';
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

export async function launchBrowser({ locale, viewport = { width: 1440, height: 900 } } = {}) {
  const userDataDir = mkdtempSync(join(tmpdir(), 'korvalen-chromium-'));
  const context = await chromium.launchPersistentContext(userDataDir, {
    executablePath: '/usr/bin/chromium',
    headless: true,
    viewport,
    ...(locale ? { locale } : {}),
    args: [
      '--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync',
      // The test's realtime server listens on another loopback port than the page.
      '--disable-features=LocalNetworkAccessChecks',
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

// The cloud service's test double (tests/cloud_double): prints its API base address and serves
// until its standard input closes.
export async function startCloudDouble() {
  const bin = process.env.KORVALEN_CLOUD_DOUBLE;
  if (!bin) throw new Error('KORVALEN_CLOUD_DOUBLE must name the cloud_double executable');
  const child = spawn(bin, [], { stdio: ['pipe', 'pipe', 'inherit'] });
  const apiBase = await new Promise((resolve, reject) => {
    let out = '';
    child.stdout.on('data', (d) => {
      out += d.toString();
      const line = out.split('\n').find((l) => l.startsWith('http'));
      if (line) resolve(line.trim());
    });
    child.on('exit', (code) => reject(new Error(`cloud_double exited with ${code}`)));
  });
  return {
    apiBase,
    webBase: apiBase.replace(/\/api$/, ''),
    async stop() {
      if (child.exitCode !== null) return;
      const exited = new Promise((r) => child.once('exit', r));
      child.stdin.end();
      await exited;
    },
  };
}

// The session cookie of the browser, for raw requests next to the page.
export async function sessionCookie(browser) {
  const c = (await browser.context.cookies()).find((x) => x.name === 'korvalen_session');
  if (!c) throw new Error('no session cookie');
  return `${c.name}=${c.value}`;
}

// Sends a native event through the program's own event stream, as a native sender would.
export async function emitNative(app, cookie, event, payload) {
  const res = await request(app, {
    method: 'POST',
    path: '/ipc/' + encodeURIComponent('plugin:event|emit'),
    headers: { Cookie: cookie, 'Content-Type': 'application/json' },
    body: JSON.stringify({ event, payload }),
  });
  if (res.status !== 200) throw new Error(`emit ${event}: ${res.status} ${res.body}`);
}

// Answers the commands in `handlers` for the page (commands the native side does not offer
// yet); every other command goes to the real program. A handler returns the result or throws
// the error value. `calls` records what the page sent to scripted commands.
export async function scriptNative(page, handlers) {
  const calls = [];
  await page.route(/\/ipc\/[^/]+$/, async (route) => {
    const name = decodeURIComponent(new URL(route.request().url()).pathname.slice('/ipc/'.length));
    const h = handlers[name];
    if (!h) return route.continue();
    const body = route.request().postData();
    const args = body ? JSON.parse(body) : undefined;
    calls.push({ name, args });
    try {
      const result = await h(args);
      await route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify(result ?? null) });
    } catch (e) {
      await route.fulfill({ status: 400, contentType: 'application/json', body: JSON.stringify(e instanceof Error ? e.message : e) });
    }
  });
  return { calls, of: (name) => calls.filter((c) => c.name === name).map((c) => c.args) };
}

// Serves the page with its Content-Security-Policy widened by `connect-src` origins, the way
// the native side is to widen it for the cloud's realtime address.
export async function widenConnectSrc(page, origins) {
  await page.route((url) => url.pathname === '/' || url.pathname === '/index.html', async (route) => {
    const res = await route.fetch();
    const headers = { ...res.headers() };
    headers['content-security-policy'] = headers['content-security-policy'].replace(
      "connect-src 'self'", `connect-src 'self' ${origins.join(' ')}`);
    await route.fulfill({ response: res, headers });
  });
}

// Screenshots go to the build tree's test-artifacts folder (or tests/e2e/artifacts).
export const ARTIFACTS = process.env.KORVALEN_E2E_ARTIFACTS || join(dirname(fileURLToPath(import.meta.url)), 'artifacts');
export async function shot(page, name) {
  mkdirSync(ARTIFACTS, { recursive: true });
  const file = join(ARTIFACTS, `${name}.png`);
  await page.screenshot({ path: file });
  return file;
}

// A browser with the program's session: the first one signs in through the one-time launch
// address, later ones get its cookie.
export async function browserFor(app, options = {}) {
  const browser = await launchBrowser(options);
  if (app.sessionCookie) {
    await browser.context.addCookies([{ ...app.sessionCookie, url: app.origin }].map(({ name, value, url }) => ({ name, value, url })));
  } else {
    const page = await browser.context.newPage();
    await page.goto(app.launchUrl);
    const c = (await browser.context.cookies()).find((x) => x.name === 'korvalen_session');
    if (!c) throw new Error('the launch address set no session cookie');
    app.sessionCookie = { name: c.name, value: c.value };
    await page.close();
  }
  browser.cookie = `${app.sessionCookie.name}=${app.sessionCookie.value}`;
  return browser;
}
