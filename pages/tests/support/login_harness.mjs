// Shared pieces of the sign-in page tests: Chromium, the page served from its own origin with
// the build-time origins filled in, a fake hostBridge written from the bridge contract, and a
// small account service on 127.0.0.1.
import http from 'node:http';
import { chromium } from 'playwright-core';
import { assembledPage } from './pages.mjs';

export async function readLoginSource() {
  return assembledPage('login.html');
}

// Playwright passes --headless, --no-sandbox and a fresh temporary --user-data-dir itself.
export function launchChromium() {
  return chromium.launch({
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: [
      '--disable-gpu',
      '--disable-quic',
      '--no-first-run',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
    ],
  });
}

export async function listen(handler) {
  const server = http.createServer(handler);
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const origin = `http://127.0.0.1:${server.address().port}`;
  return {
    origin,
    close: () => new Promise((resolve) => {
      server.closeAllConnections();
      server.close(resolve);
    }),
  };
}

// Serves the page as /login.html and /index.html, as the host does, with both origins
// replaced the way the build replaces them.
export async function startPageServer({ apiOrigin, websiteOrigin }) {
  const html = (await readLoginSource())
    .replaceAll('@DORVEX_API_ORIGIN@', apiOrigin)
    .replaceAll('@DORVEX_WEBSITE_ORIGIN@', websiteOrigin);
  return listen((req, res) => {
    if (req.url === '/login.html' || req.url === '/index.html') {
      res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
      res.end(html);
    } else {
      res.writeHead(404, { 'Content-Type': 'text/plain' });
      res.end('not found');
    }
  });
}

// The account service: answers POSTs from a queue the test fills, records every request, and
// sends the CORS headers a page from another origin needs (the JSON content type makes the
// browser ask first with OPTIONS).
export async function startAccountService() {
  const requests = [];
  const answers = [];
  const service = await listen((req, res) => {
    const cors = {
      'Access-Control-Allow-Origin': req.headers.origin ?? '*',
      'Access-Control-Allow-Methods': 'POST',
      'Access-Control-Allow-Headers': 'Content-Type',
    };
    if (req.method === 'OPTIONS') {
      res.writeHead(204, cors);
      res.end();
      return;
    }
    const chunks = [];
    req.on('data', (chunk) => chunks.push(chunk));
    req.on('end', () => {
      requests.push({
        method: req.method,
        path: req.url,
        headers: req.headers,
        body: Buffer.concat(chunks).toString('utf8'),
      });
      const answer = answers.shift() ?? { status: 500, type: 'text/plain', body: 'no answer queued' };
      res.writeHead(answer.status, { ...cors, 'Content-Type': answer.type ?? 'application/json' });
      res.end(answer.body ?? '');
    });
  });
  return { ...service, requests, answers };
}

// Installed before the page's own script, as the host installs the real one. Every invoke and
// emit is recorded; its promise settles from `auto` at once or stays pending until the test
// settles it. A rejection carries the value as given: the host rejects with a bare string.
function installFakeBridge() {
  const state = { calls: [], pending: [], auto: {} };
  window.__bridge = state;
  const answer = (name, record) => new Promise((resolve, reject) => {
    state.calls.push(record);
    const settle = (outcome) => {
      if ('resolve' in outcome) resolve(outcome.resolve);
      else if ('rejectError' in outcome) reject(new Error(outcome.rejectError));
      else reject(outcome.reject);
    };
    if (name in state.auto) settle(state.auto[name]);
    else state.pending.push({ name, settle });
  });
  window.hostBridge = {
    invoke: (cmd, args) => answer(cmd, { kind: 'invoke', name: cmd, args: args ?? null }),
    emit: (event, payload) => answer(event, {
      kind: 'emit',
      name: event,
      payload,
      storedToken: localStorage.getItem('dorvex_token'),
      storedEmail: localStorage.getItem('dorvex_email'),
    }),
    listen: () => {},
  };
}

export async function openLogin(browser, pageOrigin, { bridge }) {
  const context = await browser.newContext({ viewport: { width: 400, height: 500 } });
  if (bridge) await context.addInitScript(installFakeBridge);
  const page = await context.newPage();
  await page.goto(`${pageOrigin}/login.html`);
  return { context, page };
}

export const bridgeCalls = (page) => page.evaluate(() => window.__bridge.calls);

// Answers every later call of `name` with `outcome` ({resolve}, {reject} or {rejectError}).
export const autoAnswer = (page, name, outcome) =>
  page.evaluate(([n, o]) => { window.__bridge.auto[n] = o; }, [name, outcome]);

// Settles the oldest pending call of `name`, waiting for it to arrive first.
export async function settle(page, name, outcome) {
  await page.waitForFunction((n) => window.__bridge.pending.some((p) => p.name === n), name);
  await page.evaluate(([n, o]) => {
    const pending = window.__bridge.pending;
    const index = pending.findIndex((p) => p.name === n);
    pending.splice(index, 1)[0].settle(o);
  }, [name, outcome]);
}

// What the user sees of the form's state.
export const view = (page) => page.evaluate(() => {
  const shown = (id) => getComputedStyle(document.getElementById(id)).display !== 'none';
  const text = (id) => document.getElementById(id).textContent;
  return {
    subtitle: text('subtitle'),
    btn: text('btn'),
    btnDisabled: document.getElementById('btn').disabled,
    toggleText: text('toggle-text'),
    toggleLink: text('toggle-link'),
    confirmRow: shown('confirm-row'),
    forgotRow: shown('forgot-row'),
    error: shown('error') ? text('error') : null,
    token: localStorage.getItem('dorvex_token'),
    email: localStorage.getItem('dorvex_email'),
  };
});

export async function fillForm(page, { email, password, confirm }) {
  if (email !== undefined) await page.fill('#email', email);
  if (password !== undefined) await page.fill('#password', password);
  if (confirm !== undefined) await page.fill('#confirm', confirm);
}

export const waitIdle = (page) =>
  page.waitForFunction(() => !document.getElementById('btn').disabled);
