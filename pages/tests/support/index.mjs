// Shared helpers for the page tests.
//
//   launchBrowser({ args, options }) Debian's Chromium, headless, in a fresh profile; returns
//                                  { context, newPage(), close() }. `args` adds Chromium flags,
//                                  `options` context options (e.g. timezoneId).
//   servePages({ substitutions, headers })  a loopback HTTP server for pages/*.html, put together
//                                  from their parts as the build does (./pages.mjs), with @NAME@
//                                  placeholders replaced as given and extra response headers;
//                                  returns { origin, url(name), close() }.
//   fakeBridgeScript(options)      an init script that installs a `hostBridge` as the host does
//                                  (invoke / listen / emit, bare-string rejections) and the host's
//                                  drag-region press handling, and records every call;
//                                  options: { answers, delayMs, absent, features }. With `absent`,
//                                  the page can install it later: page.evaluate(() =>
//                                  __fakeBridge.install()). `features` is what the host tells the
//                                  page it provides (default: nothing); null leaves it out.
//   bridgeCalls(page)              { invokes: [{ name, args, at }], emits: [{ name, payload, at }],
//                                    drags: [{ clickCount, at }] } so far (`at`: Date.now()).
//   fireEvent(page, name, payload) runs the page's listeners of a host event.
//   setAnswer(page, name, answer)  changes a command's answer later (same shape as `answers`).
//   settleLater(page, name, answer) settles the oldest call of `name` that got { later: true }
//                                  with { value } or { reject }.
//   waitFor(fn, { timeout })       polls an async or sync predicate until it is truthy.
//
// Bubble-specific helpers (fake microphone file, stream server) are in ./media.mjs.
//
// An answer is { value } (resolve with it), { reject: "text" } (reject with that bare string) or
// { pending: true } (never settle) or { later: true } (settled by settleLater). Commands without an
// answer resolve with null.
import { chromium } from 'playwright-core';
import { createServer } from 'node:http';
import { mkdtemp, rm } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { assembledPage, PAGES_SOURCE } from './pages.mjs';

export const PAGES_DIR = PAGES_SOURCE;

const BASE_FLAGS = [
  '--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
  '--disable-background-networking', '--disable-component-update', '--disable-sync',
];

export async function launchBrowser({ args = [], options = {} } = {}) {
  const profile = await mkdtemp(join(tmpdir(), 'dorvex-chromium-'));
  const context = await chromium.launchPersistentContext(profile, {
    ...options,
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: [...BASE_FLAGS, ...args],
  });
  return {
    context,
    newPage: () => context.newPage(),
    async close() {
      await context.close().catch(() => {});
      await rm(profile, { recursive: true, force: true });
    },
  };
}

export async function servePages({ substitutions = {}, headers = {}, dir = PAGES_DIR } = {}) {
  const server = createServer(async (req, res) => {
    const name = decodeURIComponent(new URL(req.url, 'http://x').pathname).replace(/^\/+/, '');
    if (!/^[\w.-]+\.html$/.test(name)) { res.writeHead(404).end(); return; }
    try {
      let text = assembledPage(name, dir);
      for (const [key, value] of Object.entries(substitutions)) text = text.split(`@${key}@`).join(value);
      res.writeHead(200, { 'content-type': 'text/html; charset=utf-8', 'cache-control': 'no-store', ...headers });
      res.end(text);
    } catch {
      res.writeHead(404).end();
    }
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const origin = `http://127.0.0.1:${server.address().port}`;
  return {
    origin,
    url: (name) => `${origin}/${name}`,
    close: () => new Promise((resolve) => { server.closeAllConnections(); server.close(resolve); }),
  };
}

// Runs in the page before its own scripts; written from the host's page-bridge contract.
function installFakeBridge({
  answers = {}, delayMs = 0, absent = false, features = { drawsOrb: false, needsCollectorNudge: false },
}) {
  const state = { invokes: [], emits: [], drags: [], listeners: {}, answers, later: [] };
  window.__fakeBridge = state;
  const bridge = {
    ...(features === null ? {} : { features: Object.freeze({ ...features }) }),
    invoke(name, args) {
      state.invokes.push({ name, args: args === undefined ? null : JSON.parse(JSON.stringify(args)), at: Date.now() });
      const answer = state.answers[name];
      if (answer && answer.pending) return new Promise(() => {});
      if (answer && answer.later) return new Promise((resolve, reject) => state.later.push({ name, resolve, reject }));
      if (answer && 'reject' in answer) return Promise.reject(String(answer.reject));
      return Promise.resolve(answer && 'value' in answer ? answer.value : null);
    },
    listen(name, handler) {
      (state.listeners[name] ||= []).push(handler);
      return Promise.resolve(() => {});
    },
    emit(name, payload) {
      state.emits.push({ name, payload: payload === undefined ? null : JSON.parse(JSON.stringify(payload)), at: Date.now() });
      return Promise.resolve();
    },
  };
  state.install = () => { window.hostBridge = bridge; };
  // The host's drag region: only a press whose own target bears the attribute, primary button,
  // first or second press of a sequence; it takes the press away from the page.
  document.addEventListener('mousedown', (event) => {
    const target = event.target;
    if (!(target instanceof Element) || !target.hasAttribute('data-drag-region')) return;
    if (target.getAttribute('data-drag-region') === 'false') return;
    if (event.button !== 0 || (event.detail !== 1 && event.detail !== 2)) return;
    event.preventDefault();
    event.stopImmediatePropagation();
    state.drags.push({ clickCount: event.detail, at: Date.now() });
  });
  if (absent) return;
  if (delayMs > 0) setTimeout(state.install, delayMs); else state.install();
}

export function fakeBridgeScript(options = {}) {
  return `(${installFakeBridge})(${JSON.stringify(options)});`;
}

export function bridgeCalls(page) {
  return page.evaluate(() => {
    const { invokes, emits, drags } = window.__fakeBridge;
    return { invokes, emits, drags };
  });
}

export function fireEvent(page, name, payload = null) {
  return page.evaluate(([n, p]) => {
    for (const handler of window.__fakeBridge.listeners[n] || []) handler({ event: n, payload: p });
  }, [name, payload]);
}

export function setAnswer(page, name, answer) {
  return page.evaluate(([n, a]) => { window.__fakeBridge.answers[n] = a; }, [name, answer]);
}

export async function settleLater(page, name, answer) {
  await waitFor(() => page.evaluate((n) => window.__fakeBridge.later.some((l) => l.name === n), name), { what: `a call of ${name}` });
  await page.evaluate(([n, a]) => {
    const later = window.__fakeBridge.later;
    const call = later.splice(later.findIndex((l) => l.name === n), 1)[0];
    if ('reject' in a) call.reject(String(a.reject)); else call.resolve(a.value);
  }, [name, answer]);
}

export async function waitFor(predicate, { timeout = 5000, interval = 20, what = 'condition' } = {}) {
  const end = Date.now() + timeout;
  for (;;) {
    const value = await predicate();
    if (value) return value;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((resolve) => setTimeout(resolve, interval));
  }
}
