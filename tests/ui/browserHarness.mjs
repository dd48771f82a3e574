// Shared by the browser tests: the built web UI served over loopback HTTP to Debian's Chromium,
// talking to the real back end (the test host) through the loopback test bridge.
import { spawn } from 'node:child_process';
import { createServer } from 'node:http';
import { mkdtempSync, readFileSync, existsSync, statSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, extname, normalize } from 'node:path';
import { createRequire } from 'node:module';

// playwright-core is one of the UI's npm packages.
const { chromium } = createRequire(new URL('../../ui/package.json', import.meta.url))('playwright-core');

export const failures = [];
export function check(what, got, want) {
  const ok = JSON.stringify(got) === JSON.stringify(want);
  console.log(
    `${ok ? 'ok  ' : 'FAIL'} ${what}${ok ? '' : `: got ${JSON.stringify(got)}, want ${JSON.stringify(want)}`}`,
  );
  if (!ok) failures.push(what);
}
export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// The boxes of the elements `sel` matches, and whether any of one list overlaps any of another.
export const rects = (page, sel) =>
  page.evaluate(
    (s) =>
      [...document.querySelectorAll(s)].map((e) => {
        const r = e.getBoundingClientRect();
        return { left: r.left, top: r.top, right: r.right, bottom: r.bottom };
      }),
    sel,
  );
const overlaps = (a, b) => a.left < b.right && b.left < a.right && a.top < b.bottom && b.top < a.bottom;
export const anyOverlap = (as, bs) => as.some((a) => bs.some((b) => overlaps(a, b)));
// Polls `fn` until it gives a true value and returns that value. There is no deadline here: a state
// that never comes is a hang, ended by ctest's time-out; the line this prints when a wait goes on
// for long names what it was waiting for.
export async function until(fn) {
  const started = Date.now();
  let told = false;
  for (;;) {
    const v = await fn().catch(() => undefined);
    if (v) return v;
    if (!told && Date.now() - started > 20000) {
      told = true;
      console.log(`     still waiting for ${String(fn).replace(/\s+/g, ' ')}`);
    }
    await sleep(100);
  }
}

// Waits until the page is still: its fonts loaded, no toast coming or going, no animation or
// transition of a set length running and no bridge call in flight; then one frame more. Read before
// measuring, taking a picture or checking that something did not happen.
export const settled = (page) =>
  until(() =>
    page.evaluate(async () => {
      await document.fonts.ready;
      await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
      const toasts = [...document.querySelectorAll('[data-sonner-toast]')];
      return (
        window.__VORPANE__.inFlight() === 0 &&
        toasts.every((t) => t.dataset.mounted === 'true' && t.dataset.removed !== 'true') &&
        document
          .getAnimations()
          .every((a) => a.playState !== 'running' || a.effect?.getComputedTiming().endTime === Infinity)
      );
    }),
  );

// Waits until the pairing view has made room for the toasts at the top where they now sit: a space
// from under its 28 px drag region to 10 px below their lowest edge.
export const roomForWarning = (page) =>
  until(() =>
    page.evaluate(() => {
      const toasts = [...document.querySelectorAll('[data-sonner-toast]')].filter((t) => t.dataset.removed !== 'true');
      const space = document.querySelector('[data-testid="toast-space"]');
      if (!toasts.length || !space) return false;
      const bottom = Math.max(...toasts.map((w) => Math.ceil(w.getBoundingClientRect().bottom)));
      return Math.round(space.getBoundingClientRect().height) === bottom - 18;
    }),
  );

// Starts the program under a fresh HOME and serves `dist`; `run(open)` gets a function that opens a
// browser context on the UI: open({ viewport, locale, answers }) → { page, call, problems, close }.
// `answers` maps command names to fixed results (or { reject: text }) that the page sees instead of
// the back end's, for states the machine cannot be put in.
export async function withProgram(host, dist, run) {
  const home = mkdtempSync(join(tmpdir(), 'vorpane-ui-browser-'));
  const env = {
    ...process.env,
    HOME: home,
    XDG_DATA_HOME: `${home}/.local/share`,
    XDG_CONFIG_HOME: `${home}/.config`,
    XDG_CACHE_HOME: `${home}/.cache`,
    NO_COLOR: '1',
    VORPANE_TEST_BRIDGE_FILE: `${home}/bridge.json`,
  };
  const app = spawn(host, [], { env, stdio: ['ignore', 'pipe', 'pipe'] });
  let appLog = '';
  app.stdout.on('data', (d) => (appLog += d));
  app.stderr.on('data', (d) => (appLog += d));

  // The built files over loopback HTTP, under a policy as strict as the program's own.
  const types = {
    '.html': 'text/html',
    '.js': 'text/javascript',
    '.css': 'text/css',
    '.svg': 'image/svg+xml',
    '.woff2': 'font/woff2',
    '.png': 'image/png',
  };
  const server = createServer((req, res) => {
    const path = normalize(decodeURIComponent(new URL(req.url, 'http://x').pathname)).replace(/^(\.\.[/\\])+/, '');
    let file = join(dist, path === '/' ? 'index.html' : path);
    if (!existsSync(file) || statSync(file).isDirectory()) file = join(dist, 'index.html');
    res.writeHead(200, {
      'Content-Type': types[extname(file)] ?? 'application/octet-stream',
      'Content-Security-Policy':
        "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data: blob:; font-src 'self' data:; connect-src 'self' ws://127.0.0.1:*; object-src 'none'",
    });
    res.end(readFileSync(file));
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  const base = `http://127.0.0.1:${server.address().port}/`;
  const contexts = [];
  try {
    const info = await until(async () =>
      app.exitCode !== null
        ? { ended: app.exitCode }
        : existsSync(`${home}/bridge.json`) && JSON.parse(readFileSync(`${home}/bridge.json`, 'utf8')),
    );
    if ('ended' in info) throw new Error(`the program ended (${info.ended}) before it started:\n${appLog}`);
    const open = async ({ viewport = { width: 400, height: 540 }, locale = 'en-US', answers = {} } = {}) => {
      const profile = mkdtempSync(join(tmpdir(), 'vorpane-chromium-'));
      const context = await chromium.launchPersistentContext(profile, {
        executablePath: '/usr/bin/chromium',
        headless: true,
        args: [
          '--headless',
          '--no-sandbox',
          '--disable-gpu',
          '--disable-quic',
          '--no-first-run',
          '--disable-background-networking',
          '--disable-component-update',
          '--disable-sync',
          `--lang=${locale}`,
        ],
        viewport,
        locale,
      });
      contexts.push(context);
      // Playwright's own 30 s limit on each step is lifted: a step that never completes is a hang.
      context.setDefaultTimeout(0);
      // The page API of the program, carried over the test bridge.
      // Chromium has no asset scheme to load plug-in modules from; plug-ins run in the real window's tests.
      answers = { list_plugins: [], install_bundled_plugins: [], ...answers };
      await context.addInitScript(
        ({ url, answers }) => {
          const ws = new WebSocket(url);
          const open = new Promise((r) => ws.addEventListener('open', r));
          const pending = new Map();
          const listeners = new Map();
          let seq = 0,
            lid = 0,
            inFlight = 0;
          ws.addEventListener('message', (m) => {
            const msg = JSON.parse(m.data);
            if ('event' in msg) {
              for (const h of [...(listeners.get(msg.event)?.values() ?? [])])
                h({ event: msg.event, id: 0, payload: msg.payload });
              return;
            }
            const p = pending.get(msg.id);
            if (!p) return;
            pending.delete(msg.id);
            msg.ok ? p.resolve(msg.value) : p.reject(msg.value);
          });
          const real = (cmd, args) =>
            open.then(
              () =>
                new Promise((resolve, reject) => {
                  const id = ++seq;
                  inFlight += 1;
                  const done = () => (inFlight -= 1);
                  pending.set(id, {
                    resolve: (v) => (done(), resolve(v)),
                    reject: (e) => (done(), reject(e)),
                  });
                  ws.send(JSON.stringify({ id, cmd, args: args ?? {} }));
                }),
            );
          const invoke = (cmd, args) => {
            if (!(cmd in answers)) return real(cmd, args);
            const a = answers[cmd];
            return a && typeof a === 'object' && 'reject' in a ? Promise.reject(a.reject) : Promise.resolve(a);
          };
          const listen = (event, handler) => {
            const id = ++lid;
            if (!listeners.has(event)) listeners.set(event, new Map());
            listeners.get(event).set(id, handler);
            return Promise.resolve(() => listeners.get(event)?.delete(id));
          };
          const emit = (event, payload) => real('plugin:event|emit', { event, payload: payload ?? null });
          window.__VORPANE__ = { invoke, real, listen, emit, once: listen, inFlight: () => inFlight };
        },
        { url: `ws://127.0.0.1:${info.port}/?token=${info.token}`, answers },
      );
      const page = context.pages()[0] ?? (await context.newPage());
      const problems = [];
      page.on('pageerror', (e) => problems.push(String(e)));
      page.on('console', (m) => m.type() === 'error' && problems.push(m.text()));
      await page.goto(base);
      const call = (cmd, args) => page.evaluate(([c, a]) => window.__VORPANE__.real(c, a), [cmd, args]);
      return { page, call, problems, close: () => context.close() };
    };
    await run(open);
  } catch (e) {
    failures.push(String(e));
    console.log(`FAIL ${e.stack ?? e}`);
  } finally {
    for (const c of contexts) await c.close().catch(() => {});
    server.close();
    app.kill('SIGTERM');
    await new Promise((r) => (app.exitCode !== null ? r() : app.on('exit', r)));
  }
  console.log(failures.length ? `${failures.length} failed` : 'all passed');
  process.exit(failures.length ? 1 : 0);
}
