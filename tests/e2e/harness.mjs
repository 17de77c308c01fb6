// Starts the real program without a window against a fresh temp data folder and gives the
// address it prints; launches Debian's Chromium through playwright-core (never a downloaded
// browser).
import { execFileSync, spawn } from 'node:child_process';
import { mkdtempSync, mkdirSync, rmSync, statSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import http from 'node:http';
import { chromium } from 'playwright-core';

export const BIN = process.env.KORVALEN_BIN;
if (!BIN) throw new Error('KORVALEN_BIN must name the korvalen executable');

// `root` starts the program again on the folders of an earlier start (stopped with
// `stop({ keep: true })`), e.g. after writing rows into its library.db; `bin` runs another copy
// of the program (an install layout of a test).
export async function startApp({ args = [], env: extraEnv = {}, timeoutMs = 30000, root: reuse, bin = BIN } = {}) {
  const root = reuse ?? mkdtempSync(join(tmpdir(), 'korvalen-e2e-'));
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
  const child = spawn(bin, ['--no-window', ...args], { env, stdio: ['ignore', 'pipe', 'pipe'] });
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
    async stop({ keep = false } = {}) {
      if (child.exitCode === null) {
        const exited = new Promise((r) => child.once('exit', (code, signal) => r({ code, signal })));
        child.kill('SIGTERM');
        const result = await exited;
        if (!keep) rmSync(root, { recursive: true, force: true });
        return result;
      }
      if (!keep) rmSync(root, { recursive: true, force: true });
      return { code: child.exitCode };
    },
  };
  return app;
}

// A raw HTTP request to the app (any Host/Origin/Cookie headers, which fetch would not allow).
export function request(app, { method = 'GET', path = '/', headers = {}, body } = {}) {
  return new Promise((resolve, reject) => {
    // A body goes with its length: the UI server takes no chunked request bodies.
    const length = body === undefined ? {} : { 'Content-Length': Buffer.byteLength(body) };
    // A connection of its own (no keep-alive agent): a pooled connection that the program closes
    // as idle while it is being reused ends as "socket hang up", as newer Node versions pool by
    // default.
    const req = http.request(
      {
        host: '127.0.0.1', port: app.port, method, path, agent: false,
        headers: { Host: `127.0.0.1:${app.port}`, ...length, ...headers },
      },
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

// Pages start past the first-start wizard unless `onboarded: false` is given.
export async function launchBrowser({ locale, viewport = { width: 1440, height: 900 }, onboarded = true } = {}) {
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
  // Init scripts run in every frame; a sandboxed frame (the cloud player's embed page) has no storage.
  if (onboarded) await context.addInitScript(() => window === window.top && localStorage.setItem('ui.onboarded', '1'));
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
// `args`: the double's options (--realtime-key, --realtime-secret, --part-size; see its README).
export async function startCloudDouble({ args = [] } = {}) {
  const bin = process.env.KORVALEN_CLOUD_DOUBLE;
  if (!bin) throw new Error('KORVALEN_CLOUD_DOUBLE must name the cloud_double executable');
  const child = spawn(bin, args, { stdio: ['pipe', 'pipe', 'inherit'] });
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

// A recording as the cloud service lists it: every field the page reads, with the given ones.
export function cloudRecording(id, over = {}) {
  const hourAgo = new Date(Date.now() - 3_600_000).toISOString();
  return {
    id, user_id: 7, guild_id: null, title: 'Cloud run', status: 'ready', is_public: false, advanced_combatlog_enabled: false,
    content_type: 'raid', uploader_name: 'Tester', size_bytes: 1_000_000, encounter_id: 3133, map_id: null, key_level: null,
    difficulty: 'heroic', result: 'kill', started_at: hourAgo, uploaded_at: hourAgo, expires_at: null, share_url: null,
    duration_s: 300, thumbnail_url: null, event_key: null, perspective_group_id: null, perspective_ids: [], clip_ids: [],
    pull_clip_ids: [], client_recording_id: null, roster: [], lowest_hp_pct: null, spans: [], ...over,
  };
}

// The double filled through its standard input: `send(obj)` hands it one JSON line of fixtures
// and waits for its "ok".
export async function startFilledDouble() {
  const bin = process.env.KORVALEN_CLOUD_DOUBLE;
  if (!bin) throw new Error('KORVALEN_CLOUD_DOUBLE must name the cloud_double executable');
  const child = spawn(bin, [], { stdio: ['pipe', 'pipe', 'inherit'] });
  const lines = [];
  const waiters = [];
  let out = '';
  child.stdout.on('data', (d) => {
    out += d.toString();
    let i;
    while ((i = out.indexOf('\n')) >= 0) {
      const line = out.slice(0, i).trim();
      out = out.slice(i + 1);
      const w = waiters.shift();
      if (w) w(line);
      else lines.push(line);
    }
  });
  const next = () => (lines.length ? Promise.resolve(lines.shift()) : new Promise((r) => waiters.push(r)));
  const apiBase = await next();
  return {
    apiBase,
    url: new URL(apiBase),
    webBase: apiBase.replace(/\/api$/, ''),
    async send(obj) {
      child.stdin.write(JSON.stringify(obj) + '\n');
      const answer = await next();
      if (answer !== 'ok') throw new Error('double answered: ' + answer);
    },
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

// Calls a command of the real program as the page would; resolves to its result, rejects with
// its error value.
export async function callNative(app, cookie, command, args) {
  const res = await request(app, {
    method: 'POST',
    path: '/ipc/' + encodeURIComponent(command),
    headers: { Cookie: cookie, 'Content-Type': 'application/json' },
    body: JSON.stringify(args ?? {}),
  });
  const text = res.body.toString();
  const value = text ? JSON.parse(text) : null;
  if (res.status !== 200) throw value;
  return value;
}

// Signs the program in to the cloud test double with its test token, as the settings page does:
// the program keeps the token, the page never sees it. Resolves to the session cookie.
export async function signInToDouble(app) {
  const browser = await browserFor(app);
  await browser.close();
  await callNative(app, browser.cookie, 'cloud_login_with_token', { token: 'test-token' });
  return browser.cookie;
}

// Follows the program's event stream (GET /events) next to the page and keeps the payloads of
// `event` in arrival order; `until(test)` resolves once the list passes `test`.
export function followEvents(app, cookie, event) {
  const seen = [];
  const waiters = [];
  const settle = () => {
    for (const w of [...waiters]) if (w.test(seen)) (waiters.splice(waiters.indexOf(w), 1), w.resolve(seen));
  };
  let buffer = '';
  const req = http.request({
    host: '127.0.0.1', port: app.port, method: 'GET', path: '/events',
    headers: { Host: `127.0.0.1:${app.port}`, Cookie: cookie, Accept: 'text/event-stream' },
  }, (res) => {
    res.setEncoding('utf8');
    res.on('data', (chunk) => {
      buffer += chunk;
      let end;
      while ((end = buffer.indexOf('\n\n')) >= 0) {
        const block = buffer.slice(0, end);
        buffer = buffer.slice(end + 2);
        const name = block.match(/^event: (.*)$/m)?.[1];
        const data = block.match(/^data: (.*)$/m)?.[1];
        if (name === event && data !== undefined) seen.push(JSON.parse(data));
      }
      settle();
    });
  });
  req.on('error', () => {});
  req.end();
  return {
    seen,
    until(test, what = event, ms = 60000) {
      if (test(seen)) return Promise.resolve(seen);
      return new Promise((resolve, reject) => {
        waiters.push({ test, resolve });
        setTimeout(() => reject(new Error(`no ${what} within ${ms} ms; seen ${JSON.stringify(seen)}`)), ms).unref();
      });
    },
    close: () => req.destroy(),
  };
}

// A short real MP4 (H.264, noise so that it does not compress away) of about `seconds` s.
export function makeVideo(file, seconds = 3) {
  mkdirSync(dirname(file), { recursive: true });
  execFileSync('ffmpeg', ['-v', 'error', '-y', '-f', 'lavfi', '-i', `testsrc2=size=320x180:rate=30,noise=alls=40:allf=t`,
    '-t', String(seconds), '-c:v', 'libx264', '-preset', 'ultrafast', '-pix_fmt', 'yuv420p', file]);
  return statSync(file).size;
}

const sqlText = (v) => (v === null || v === undefined ? 'NULL' : typeof v === 'number' ? String(v) : `'${String(v).replaceAll("'", "''")}'`);

// Writes into the program's own library file (sqlite3), as the recorder does: `INSERT` of a
// row or `UPDATE` of some of its columns.
export function libraryInsert(app, row) {
  const keys = Object.keys(row);
  sqlite(app, `INSERT INTO recordings (${keys.join(', ')}) VALUES (${keys.map((k) => sqlText(row[k])).join(', ')});`);
}
export function libraryUpdate(app, id, columns) {
  const set = Object.entries(columns).map(([k, v]) => `${k} = ${sqlText(v)}`).join(', ');
  sqlite(app, `UPDATE recordings SET ${set} WHERE id = ${sqlText(id)};`);
}
function sqlite(app, sql) {
  execFileSync('sqlite3', ['-cmd', '.timeout 10000', join(app.dataDir, 'library.db'), sql]);
}

// Calls a native command the way the page does: its result, or an Error with the native error text.
export async function invokeNative(app, cookie, command, args) {
  try {
    return await callNative(app, cookie, command, args);
  } catch (e) {
    throw new Error(`${command}: ${typeof e === 'string' ? e : JSON.stringify(e)}`);
  }
}

// Answers the commands in `handlers` for the page where a state cannot be reached through the
// real program; every other command goes to the real program. A handler returns the result or
// throws the error value. `calls` records every command the page sent (scripted or not).
export async function scriptNative(page, handlers = {}) {
  const calls = [];
  await page.route(/\/ipc\/[^/]+$/, async (route) => {
    const name = decodeURIComponent(new URL(route.request().url()).pathname.slice('/ipc/'.length));
    const h = handlers[name];
    const body = route.request().postData();
    const args = body ? JSON.parse(body) : undefined;
    calls.push({ name, args });
    if (!h) return route.continue();
    try {
      const result = await h(args);
      await route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify(result ?? null) });
    } catch (e) {
      await route.fulfill({ status: 400, contentType: 'application/json', body: JSON.stringify(e instanceof Error ? e.message : e) });
    }
  });
  return { calls, of: (name) => calls.filter((c) => c.name === name).map((c) => c.args) };
}

// For a test that stands in for a native stream server on a port of its own: lets the page reach
// it by widening the program's connect-src on the page's own answer, exactly that far.
export async function widenConnectSrc(page, origins) {
  await page.route((url) => url.pathname === '/' || url.pathname === '/index.html', async (route) => {
    const res = await route.fetch();
    const headers = { ...res.headers() };
    headers['content-security-policy'] = headers['content-security-policy'].replace(
      "connect-src 'self'", `connect-src 'self' ${origins.join(' ')}`);
    await route.fulfill({ response: res, headers });
  });
}

// Resolves once no Vue transition runs on the page (no element carries an enter, leave or move
// class) and the frame after it is drawn. A state the test waited for (a wizard step, a toast)
// may still be on its way in: an out-in transition shows the next card only after the last one
// has left, and a toast starts invisible.
export async function settled(page, { timeout = 30000 } = {}) {
  await page.waitForFunction(
    () => {
      const moving = /-(enter|leave)-(from|active|to)$|-move$/;
      for (const el of document.querySelectorAll('[class]')) for (const c of el.classList) if (moving.test(c)) return false;
      return true;
    },
    null,
    { polling: 'raf', timeout },
  );
  await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
}

// The contrast ratio (WCAG 2) of colours as the page draws them: a text or outline colour with
// the opacity of its element and its ancestors, over the backgrounds behind it blended upward
// from the page's own. `textContrasts` gives each text of the elements `selector` matches
// (every element with a text of its own inside them); `outlineContrast` the focus ring of the
// element in focus against what lies under it.
const CONTRAST_LIB = () => {
  const rgba = (c) => {
    const m = c.match(/rgba?\(([^)]+)\)/);
    if (!m) return [0, 0, 0, 0];
    const [r, g, b, a = 1] = m[1].split(/[\s,/]+/).filter(Boolean).map(Number);
    return [r, g, b, a];
  };
  const chain = (el) => {
    const out = [];
    for (let e = el; e; e = e.parentElement) out.unshift(e);
    return out;
  };
  const opacityOf = (el) => chain(el).reduce((o, e) => o * Number(getComputedStyle(e).opacity), 1);
  const over = (top, under) => top.slice(0, 3).map((v, i) => v * top[3] + under[i] * (1 - top[3])).concat(1);
  const behind = (el) => {
    let bg = [255, 255, 255, 1];
    for (const e of chain(el)) {
      const c = rgba(getComputedStyle(e).backgroundColor);
      bg = over([c[0], c[1], c[2], c[3] * opacityOf(e)], bg);
    }
    return bg;
  };
  const lum = (c) =>
    c.slice(0, 3).reduce((sum, v, i) => {
      const s = v / 255;
      const lin = s <= 0.04045 ? s / 12.92 : ((s + 0.055) / 1.055) ** 2.4;
      return sum + lin * [0.2126, 0.7152, 0.0722][i];
    }, 0);
  const ratio = (a, b) => {
    const [x, y] = [lum(a), lum(b)].sort((p, q) => q - p);
    return Math.round(((x + 0.05) / (y + 0.05)) * 100) / 100;
  };
  const drawn = (colour, el) => {
    const c = rgba(colour);
    const bg = behind(el);
    return [over([c[0], c[1], c[2], c[3] * opacityOf(el)], bg), bg];
  };
  return { drawn, ratio };
};
// The page's policy allows no eval: the helpers go in as one expression of their own.
export function textContrasts(page, selector) {
  return page.evaluate(`(() => {
    const { drawn, ratio } = (${CONTRAST_LIB})();
    const out = [];
    for (const root of document.querySelectorAll(${JSON.stringify(selector)}))
      for (const el of [root, ...root.querySelectorAll('*')]) {
        const own = [...el.childNodes].filter((n) => n.nodeType === 3 && n.textContent.trim()).map((n) => n.textContent.trim());
        if (!own.length || !el.getClientRects().length) continue;
        const [fg, bg] = drawn(getComputedStyle(el).color, el);
        out.push({ text: own.join(' '), ratio: ratio(fg, bg) });
      }
    return out;
  })()`);
}
export function outlineContrast(page) {
  return page.evaluate(`(() => {
    const { drawn, ratio } = (${CONTRAST_LIB})();
    const el = document.activeElement;
    const s = getComputedStyle(el);
    if (s.outlineStyle === 'none' || parseFloat(s.outlineWidth) === 0) return 0;
    const [ring, bg] = drawn(s.outlineColor, el);
    return ratio(ring, bg);
  })()`);
}

// Screenshots go to the build tree's test-artifacts folder (or tests/e2e/artifacts).
export const ARTIFACTS = process.env.KORVALEN_E2E_ARTIFACTS || join(dirname(fileURLToPath(import.meta.url)), 'artifacts');
export async function shot(page, name) {
  mkdirSync(ARTIFACTS, { recursive: true });
  const file = join(ARTIFACTS, `${name}.png`);
  // The page's transitions end first, so each picture shows the state it is named after; other
  // CSS transitions and animations are run to their end by the screenshot itself.
  await settled(page);
  await page.screenshot({ path: file, animations: 'disabled' });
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
