#!/usr/bin/env node
// Local development service on 127.0.0.1: accounts, tokens and a transcription stream that
// only measures the audio it hears. It recognises no speech; its texts say so.
//
//   node devservice/server.mjs [--port 8765] [--data DIR] [--save-wav DIR] [--reply TEXT]
//        [--delay MS] [--open-delay MS] [--close-after FRAMES] [--close-code CODE]
//
// It answers as a streaming recogniser does: each frame --delay ms (300) after it arrived, with
// a text that grows with the audio heard so far, so the last frame's answer comes after the
// last frame. --open-delay holds each stream's opening back, as a far service would;
// --close-after closes every stream with --close-code (1011) once it has taken that many frames.
// --reply is for tests: every audible frame is answered with that exact text instead of the
// stand-in description, so that a test can check a known text end to end.
//
// Logs one line per request or stream message to stdout; prints
// "devservice listening on http://127.0.0.1:PORT" once it accepts connections.
import { randomBytes, scrypt, timingSafeEqual } from 'node:crypto';
import { mkdirSync, readFileSync, renameSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:http';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { parseArgs, promisify } from 'node:util';
import { WebSocketServer } from 'ws';
import { wavFile } from './wav.mjs';

const scryptAsync = promisify(scrypt);
const SAMPLE_RATE = 16000;
const MAX_BODY = 64 * 1024;
// Below this peak (about 1 % of full scale) a dictation counts as silence and gets no text,
// as a recogniser that heard nothing would answer.
const SILENCE_PEAK = 328;
const WEBSITE_PAGES = ['/dashboard', '/dashboard/settings', '/download/dorvex-setup.exe', '/forgot-password'];

const here = dirname(fileURLToPath(import.meta.url));
const { values: options } = parseArgs({
  options: {
    port: { type: 'string', default: '8765' },
    data: { type: 'string', default: join(here, '..', 'build', 'devservice') },
    'save-wav': { type: 'string' },
    reply: { type: 'string' },
    delay: { type: 'string', default: '300' },
    'open-delay': { type: 'string', default: '0' },
    'close-after': { type: 'string' },
    'close-code': { type: 'string', default: '1011' },
  },
});
const milliseconds = (name) => {
  const value = Number(options[name]);
  if (!Number.isFinite(value) || value < 0) {
    console.error(`devservice: bad --${name} ${options[name]}`);
    process.exit(2);
  }
  return value;
};
const answerDelay = milliseconds('delay');
const openDelay = milliseconds('open-delay');
const closeAfter = options['close-after'] === undefined ? null : milliseconds('close-after');
const closeCode = Number(options['close-code']);
if (!Number.isInteger(closeCode) || closeCode < 1000 || closeCode > 4999 || [1004, 1005, 1006, 1015].includes(closeCode)) {
  console.error(`devservice: bad --close-code ${options['close-code']}`);
  process.exit(2);
}
const port = Number(options.port);
if (!Number.isInteger(port) || port < 0 || port > 65535) {
  console.error(`devservice: bad --port ${options.port}`);
  process.exit(2);
}
const dataDir = resolve(options.data);
const wavDir = options['save-wav'] ? resolve(options['save-wav']) : null;
mkdirSync(dataDir, { recursive: true });
if (wavDir) mkdirSync(wavDir, { recursive: true });

const log = (line) => process.stdout.write(`${line}\n`);

// ---- Accounts and tokens, kept in one JSON file so that a restart keeps both. ----

const storePath = join(dataDir, 'accounts.json');
const store = loadStore();

function loadStore() {
  try {
    const parsed = JSON.parse(readFileSync(storePath, 'utf8'));
    return { accounts: parsed.accounts ?? {}, tokens: parsed.tokens ?? {} };
  } catch (err) {
    if (err.code !== 'ENOENT') log(`store: ${storePath} unreadable (${err.message}), starting empty`);
    return { accounts: {}, tokens: {} };
  }
}

function saveStore() {
  // Write then rename, so an interrupted write never leaves half a file.
  writeFileSync(`${storePath}.tmp`, JSON.stringify(store, null, 2));
  renameSync(`${storePath}.tmp`, storePath);
}

// Addresses compare without surrounding spaces and case, as a mail system would.
const accountKey = (email) => email.trim().toLowerCase();

async function hashPassword(password, salt) {
  return (await scryptAsync(password.normalize('NFC'), salt, 64)).toString('base64');
}

function issueToken(key) {
  const token = randomBytes(24).toString('base64url');
  store.tokens[token] = key;
  saveStore();
  return token;
}

async function register(email, password) {
  if (!email.includes('@')) return [422, { detail: 'Укажите адрес электронной почты' }];
  if (password.length < 6) return [422, { detail: 'Пароль должен быть не менее 6 символов' }];
  const key = accountKey(email);
  if (store.accounts[key]) return [409, { detail: 'Этот адрес уже зарегистрирован' }];
  const salt = randomBytes(16).toString('base64');
  const hash = await hashPassword(password, salt);
  // Two registrations of one address may overlap while hashing: the first one wins.
  if (store.accounts[key]) return [409, { detail: 'Этот адрес уже зарегистрирован' }];
  store.accounts[key] = { email, salt, hash, created: new Date().toISOString() };
  return [200, { access_token: issueToken(key), token_type: 'bearer' }];
}

async function login(email, password) {
  const account = store.accounts[accountKey(email)];
  const hash = await hashPassword(password, account?.salt ?? 'no such account');
  if (!account || !timingSafeEqual(Buffer.from(hash), Buffer.from(account.hash))) {
    return [401, { detail: 'Неверный адрес электронной почты или пароль' }];
  }
  return [200, { access_token: issueToken(accountKey(email)), token_type: 'bearer' }];
}

// ---- HTTP ----

function corsHeaders(req) {
  // A local tool: any origin may call it, the client's own custom-scheme pages included.
  const headers = {
    'Access-Control-Allow-Origin': req.headers.origin ?? '*',
    'Access-Control-Allow-Methods': 'POST, OPTIONS',
    'Access-Control-Allow-Headers': req.headers['access-control-request-headers'] ?? 'Content-Type',
    'Access-Control-Max-Age': '600',
    Vary: 'Origin',
  };
  if (req.headers['access-control-request-private-network'] === 'true') {
    headers['Access-Control-Allow-Private-Network'] = 'true';
  }
  return headers;
}

function answer(req, res, status, value) {
  const body = JSON.stringify(value);
  res.writeHead(status, {
    ...corsHeaders(req),
    'Content-Type': 'application/json; charset=utf-8',
    'Content-Length': Buffer.byteLength(body),
  });
  res.end(body);
  log(`http ${req.method} ${req.url} -> ${status} ${'detail' in value ? value.detail : 'token issued'}`);
}

function readBody(req) {
  return new Promise((done, failed) => {
    const chunks = [];
    let size = 0;
    req.on('data', (chunk) => {
      size += chunk.length;
      if (size > MAX_BODY) {
        failed(new Error('too large'));
        req.destroy();
      } else {
        chunks.push(chunk);
      }
    });
    req.on('end', () => done(Buffer.concat(chunks).toString('utf8')));
    req.on('error', failed);
  });
}

async function handleAuth(req, res, action) {
  let credentials;
  try {
    credentials = JSON.parse(await readBody(req));
  } catch {
    return answer(req, res, 400, { detail: 'Ожидается JSON с полями email и password' });
  }
  const { email, password } = credentials ?? {};
  if (typeof email !== 'string' || typeof password !== 'string') {
    return answer(req, res, 422, { detail: 'Ожидается JSON с полями email и password' });
  }
  const [status, value] = await action(email, password);
  answer(req, res, status, value);
}

function websitePage(req, res) {
  const path = new URL(req.url, 'http://x').pathname;
  const body = `<!doctype html><meta charset="utf-8"><title>Dorvex devservice</title>
<p>Локальная служба разработки: страницы «${path}» здесь нет, это заглушка сайта.</p>\n`;
  res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
  res.end(body);
  log(`http ${req.method} ${req.url} -> 200 website stand-in`);
}

const server = createServer((req, res) => {
  const path = new URL(req.url, 'http://x').pathname;
  const route = { '/auth/register': register, '/auth/login': login }[path];
  if (route && req.method === 'OPTIONS') {
    res.writeHead(204, corsHeaders(req));
    res.end();
    log(`http OPTIONS ${req.url} -> 204 preflight from ${req.headers.origin ?? 'no origin'}`);
  } else if (route && req.method === 'POST') {
    handleAuth(req, res, route).catch((err) => {
      if (!res.headersSent) answer(req, res, 413, { detail: 'Слишком большой запрос' });
      log(`http ${req.method} ${req.url} failed: ${err.message}`);
    });
  } else if (route) {
    answer(req, res, 405, { detail: 'Метод не поддерживается' });
  } else if (req.method === 'GET' && WEBSITE_PAGES.includes(path)) {
    websitePage(req, res);
  } else {
    answer(req, res, 404, { detail: 'Не найдено' });
  }
});

// ---- Transcription stream ----

const wss = new WebSocketServer({ noServer: true, maxPayload: 1024 * 1024 });
let streamCount = 0;
const active = new Set(); // finish() of every open stream

server.on('upgrade', (req, socket, head) => {
  const url = new URL(req.url, 'http://x');
  if (url.pathname !== '/ws/transcribe') {
    log(`ws refused ${url.pathname}: unknown path`);  // the query may carry a token
    socket.end('HTTP/1.1 404 Not Found\r\nConnection: close\r\nContent-Length: 0\r\n\r\n');
    return;
  }
  const upgrade = () => wss.handleUpgrade(req, socket, head, (ws) => stream(ws, url.searchParams.get('token') ?? ''));
  if (openDelay > 0) {
    log(`ws opening ${url.pathname} in ${openDelay} ms`);
    setTimeout(() => {
      if (!socket.destroyed) upgrade();
    }, openDelay);
  } else {
    upgrade();
  }
});

const formatSeconds = (samples) => (samples / SAMPLE_RATE).toFixed(1).replace('.', ',');

function stream(ws, token) {
  const id = ++streamCount;
  const tag = `ws#${id}`;
  const account = store.tokens[token];
  const shownToken = token ? `${token.slice(0, 8)}…` : '(empty)';
  if (!account) {
    log(`${tag} open token=${shownToken}: unknown token, closing 1008`);
    ws.close(1008, 'unknown token');
    return;
  }
  log(`${tag} open token=${shownToken} account=${account}`);
  if (closeAfter === 0) {
    log(`${tag} closing ${closeCode} as asked`);
    ws.close(closeCode, 'closed as asked');
    return;
  }

  let language = null;
  const chunks = [];
  let bytes = 0;
  let peak = 0;
  let frames = 0;
  const pending = new Set(); // answers not yet due

  ws.on('message', (data, isBinary) => {
    if (ws.readyState !== ws.OPEN) return;
    if (!isBinary) {
      const text = data.toString('utf8');
      log(`${tag} text ${text.length > 200 ? `${text.slice(0, 200)}…` : text}`);
      if (language === null) {
        try {
          language = JSON.parse(text).language;
        } catch {
          language = undefined;
        }
        if (typeof language !== 'string') {
          log(`${tag} first message is not a language message, closing 1008`);
          ws.close(1008, 'language message expected first');
        }
      }
      return;
    }
    frames += 1;
    log(`${tag} binary ${data.length} bytes (frame ${frames})`);
    if (language === null) {
      log(`${tag} audio before the language message, closing 1008`);
      ws.close(1008, 'language message expected first');
      return;
    }
    chunks.push(data);
    bytes += data.length;
    for (let i = 0; i + 1 < data.length; i += 2) peak = Math.max(peak, Math.abs(data.readInt16LE(i)));
    if (closeAfter !== null && frames >= closeAfter) {
      log(`${tag} closing ${closeCode} as asked`);
      ws.close(closeCode, 'closed as asked');
      return;
    }
    if (peak < SILENCE_PEAK) return;
    const level = Math.round((peak / 32768) * 100);
    const reply = JSON.stringify({
      text: options.reply ?? `[заглушка] ${formatSeconds(Math.floor(bytes / 2))} с звука, уровень ${level} %`,
    });
    const frame = frames;
    const timer = setTimeout(() => {
      pending.delete(timer);
      if (ws.readyState !== ws.OPEN) return;
      ws.send(reply);
      log(`${tag} sent ${reply} (frame ${frame})`);
    }, answerDelay);
    pending.add(timer);
  });

  let finished = false;
  const finish = (how) => {
    if (finished) return;
    finished = true;
    active.delete(finish);
    for (const timer of pending) clearTimeout(timer);
    if (pending.size > 0) log(`${tag} ${pending.size} answer(s) not sent: the stream ended first`);
    pending.clear();
    log(`${tag} ${how}: ${frames} frames, ${bytes} bytes, ${formatSeconds(Math.floor(bytes / 2))} s`);
    if (wavDir && bytes > 0) {
      const file = join(wavDir, `dictation-${new Date().toISOString().replace(/[:.]/g, '-')}-${id}.wav`);
      writeFileSync(file, wav(Buffer.concat(chunks)));
      log(`${tag} wav ${file}`);
    }
  };
  active.add(finish);
  ws.on('close', (code) => finish(`close ${code}`));
  ws.on('error', (err) => log(`${tag} error ${err.message}`));
}

function wav(pcm) {
  return wavFile(pcm, SAMPLE_RATE);
}

// ---- Life ----

server.listen(port, '127.0.0.1', () => {
  log(`devservice data ${dataDir}${wavDir ? `, WAV files to ${wavDir}` : ''}`);
  if (options.reply !== undefined) log(`devservice answers every audible frame with ${JSON.stringify(options.reply)}`);
  log(`devservice answers each frame ${answerDelay} ms after it arrives; streams open ${openDelay} ms late` +
    (closeAfter === null ? '' : `; streams close with ${closeCode} after ${closeAfter} frame(s)`));
  log(`devservice listening on http://127.0.0.1:${server.address().port}`);
});
server.on('error', (err) => {
  console.error(`devservice: ${err.message}`);
  process.exit(1);
});

function stop() {
  // Finish open streams first so that their WAV files are written.
  for (const finish of [...active]) finish('stopped');
  for (const ws of wss.clients) ws.terminate();
  server.closeAllConnections();
  server.close(() => process.exit(0));
  setTimeout(() => process.exit(0), 500).unref();
}
process.on('SIGINT', stop);
process.on('SIGTERM', stop);
