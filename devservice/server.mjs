#!/usr/bin/env node
// Local development service on 127.0.0.1: accounts, tokens and a transcription stream that
// only measures the audio it hears. It recognises no speech; its texts say so.
//
//   node devservice/server.mjs [--port 8765] [--data DIR] [--save-wav DIR] [--reply TEXT]
//        [--delay MS] [--open-delay MS] [--close-after FRAMES] [--close-code CODE]
//        [--decode dtmf] [--control]
//
// It answers as a streaming recogniser does: each frame --delay ms (300) after it arrived, with
// a text that grows with the audio heard so far, so the last frame's answer comes after the
// last frame. --open-delay holds each stream's opening back, as a far service would;
// --close-after closes every stream with --close-code (1011) once it has taken that many frames.
// --reply is for tests: every audible frame is answered with that exact text instead of the
// stand-in description, so that a test can check a known text end to end.
// --decode dtmf answers with the DTMF symbols heard so far instead: words a test can count.
// --control opens /control, where a test switches faults on (a stream cut after N frames,
// refused upgrades, answers held back) and reads the streams' state to wait on.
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
import { DtmfDecoder } from './dtmf.mjs';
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
    decode: { type: 'string' },
    control: { type: 'boolean', default: false },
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
if (!validCloseCode(closeCode)) {
  console.error(`devservice: bad --close-code ${options['close-code']}`);
  process.exit(2);
}
if (options.decode !== undefined && options.decode !== 'dtmf') {
  console.error(`devservice: bad --decode ${options.decode} (only dtmf)`);
  process.exit(2);
}
if (options.decode !== undefined && options.reply !== undefined) {
  console.error('devservice: --decode and --reply both say what to answer; give one');
  process.exit(2);
}
const decodeDtmf = options.decode === 'dtmf';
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
  if (path === '/control' && options.control) {
    handleControl(req, res).catch((err) => {
      if (!res.headersSent) answer(req, res, 413, { detail: 'Слишком большой запрос' });
      log(`http ${req.method} ${req.url} failed: ${err.message}`);
    });
    return;
  }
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

// ---- Fault switches for tests (--control) ----

// Every stream a known token opened, by number: what GET /control reports.
const streams = new Map();
const control = {
  drop: null,        // { after, code, target }: one stream to cut (target null: the next to open)
  refuseLeft: 0,
  stalled: false,
  waiting: [],       // upgrades held while stalled
};

function controlState() {
  const list = [...streams.values()].map(({ id, open, frames, digits, closed }) => ({ id, open, frames, digits, closed }));
  return { connections: list.filter((s) => s.open).length, refusals_left: control.refuseLeft, stalled: control.stalled, streams: list };
}

const isCount = (value) => Number.isInteger(value) && value >= 0;

async function handleControl(req, res) {
  const reply = (status, value) => {
    const body = JSON.stringify(value);
    res.writeHead(status, { 'Content-Type': 'application/json; charset=utf-8', 'Content-Length': Buffer.byteLength(body) });
    res.end(body);
  };
  if (req.method === 'GET') return reply(200, controlState());
  if (req.method !== 'POST') return reply(405, { detail: 'GET or POST' });
  let body;
  try {
    body = JSON.parse(await readBody(req));
  } catch {
    return reply(400, { detail: 'a JSON object expected' });
  }
  const known = ['drop_after_frames', 'drop_code', 'refuse_next', 'stall', 'answer'];
  const bad = body === null || typeof body !== 'object' || Array.isArray(body) ? 'a JSON object expected'
    : Object.keys(body).length === 0 ? 'no switch given'
    : Object.keys(body).find((key) => !known.includes(key)) ? `unknown switch ${Object.keys(body).find((key) => !known.includes(key))}`
    : 'drop_after_frames' in body && !isCount(body.drop_after_frames) ? 'drop_after_frames: a count'
    : 'drop_code' in body && !(validCloseCode(body.drop_code) && 'drop_after_frames' in body) ? 'drop_code: a close code, with drop_after_frames'
    : 'refuse_next' in body && !isCount(body.refuse_next) ? 'refuse_next: a count'
    : 'stall' in body && body.stall !== true ? 'stall: true (answer ends it)'
    : 'answer' in body && body.answer !== true ? 'answer: true'
    : null;
  if (bad) {
    log(`control refused ${JSON.stringify(body)}: ${bad}`);
    return reply(400, { detail: bad });
  }
  log(`control ${JSON.stringify(body)}`);
  if (body.answer) answerAgain();
  if ('refuse_next' in body) control.refuseLeft = body.refuse_next;
  if (body.stall) control.stalled = true;
  if ('drop_after_frames' in body) {
    const open = [...streams.values()].filter((s) => s.open);
    control.drop = { after: body.drop_after_frames, code: body.drop_code ?? null, target: open.at(-1) ?? null };
    if (control.drop.target) dropIfDue(control.drop.target);
  }
  return reply(200, { ok: true });
}

// The drop switch, when it is this stream's turn: cut it (a lost network: no close frame) or
// close it with the code asked for.
function dropIfDue(record) {
  const drop = control.drop;
  if (!drop || drop.target !== record || record.frames < drop.after || !record.open) return false;
  control.drop = null;
  if (drop.code === null) {
    record.closed = 'cut';
    log(`ws#${record.id} cut after ${record.frames} frames`);
    record.ws.terminate();
  } else {
    record.closed = 'code';
    log(`ws#${record.id} closing ${drop.code} as asked`);
    record.ws.close(drop.code, 'closed as asked');
  }
  return true;
}

// The end of a stall: the held answers go out in order, the held upgrades are answered.
function answerAgain() {
  control.stalled = false;
  control.refuseLeft = 0;
  for (const record of streams.values()) {
    for (const send of record.held.splice(0)) send();
  }
  for (const upgrade of control.waiting.splice(0)) upgrade();
}

function validCloseCode(code) {
  return Number.isInteger(code) && code >= 1000 && code <= 4999 && ![1004, 1005, 1006, 1015].includes(code);
}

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
  const id = ++streamCount;
  if (control.refuseLeft > 0) {
    control.refuseLeft -= 1;
    log(`ws#${id} refused (${control.refuseLeft} left)`);
    socket.end('HTTP/1.1 503 Service Unavailable\r\nConnection: close\r\nContent-Length: 0\r\n\r\n');
    return;
  }
  const upgrade = () => {
    if (!socket.destroyed) wss.handleUpgrade(req, socket, head, (ws) => stream(ws, url.searchParams.get('token') ?? '', id));
  };
  if (control.stalled) {
    log(`ws#${id} stalled`);
    control.waiting.push(upgrade);
  } else if (openDelay > 0) {
    log(`ws opening ${url.pathname} in ${openDelay} ms`);
    setTimeout(() => {
      if (!socket.destroyed) upgrade();
    }, openDelay);
  } else {
    upgrade();
  }
});

const formatSeconds = (samples) => (samples / SAMPLE_RATE).toFixed(1).replace('.', ',');

function stream(ws, token, id) {
  const tag = `ws#${id}`;
  const account = store.tokens[token];
  const shownToken = token ? `${token.slice(0, 8)}…` : '(empty)';
  if (!account) {
    log(`${tag} open token=${shownToken}: unknown token, closing 1008`);
    ws.close(1008, 'unknown token');
    return;
  }
  log(`${tag} open token=${shownToken} account=${account}`);
  const record = { id, open: true, frames: 0, digits: '', closed: null, ws, held: [] };
  streams.set(id, record);
  ws.on('close', () => {
    record.open = false;
    record.closed ??= 'client';
  });
  if (closeAfter === 0) {
    log(`${tag} closing ${closeCode} as asked`);
    record.closed = 'code';
    ws.close(closeCode, 'closed as asked');
    return;
  }
  const decoder = decodeDtmf ? new DtmfDecoder() : null;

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
          record.closed = 'code';
          ws.close(1008, 'language message expected first');
        }
      }
      return;
    }
    frames += 1;
    record.frames = frames;
    log(`${tag} binary ${data.length} bytes (frame ${frames})`);
    if (language === null) {
      log(`${tag} audio before the language message, closing 1008`);
      record.closed = 'code';
      ws.close(1008, 'language message expected first');
      return;
    }
    chunks.push(data);
    bytes += data.length;
    for (let i = 0; i + 1 < data.length; i += 2) peak = Math.max(peak, Math.abs(data.readInt16LE(i)));
    if (decoder) {
      decoder.pushPcm(data);
      record.digits = decoder.text;
    }
    if (closeAfter !== null && frames >= closeAfter) {
      log(`${tag} closing ${closeCode} as asked`);
      record.closed = 'code';
      ws.close(closeCode, 'closed as asked');
      return;
    }
    if (dropIfDue(record)) return;
    // Nothing heard yet (silence, or no symbol so far) gets no text, as from a recogniser.
    if (decoder ? record.digits === '' : peak < SILENCE_PEAK) return;
    const level = Math.round((peak / 32768) * 100);
    const reply = JSON.stringify({
      text: decoder ? record.digits
        : options.reply ?? `[заглушка] ${formatSeconds(Math.floor(bytes / 2))} с звука, уровень ${level} %`,
    });
    const frame = frames;
    const send = () => {
      if (ws.readyState !== ws.OPEN) return;
      ws.send(reply);
      log(`${tag} sent ${reply} (frame ${frame})`);
    };
    const timer = setTimeout(() => {
      pending.delete(timer);
      if (!control.stalled) return send();
      if (record.held.length === 0) log(`${tag} stalled`);
      record.held.push(send);
    }, answerDelay);
    pending.add(timer);
  });

  let finished = false;
  const finish = (how) => {
    if (finished) return;
    finished = true;
    active.delete(finish);
    for (const timer of pending) clearTimeout(timer);
    const unsent = pending.size + record.held.length;
    if (unsent > 0) log(`${tag} ${unsent} answer(s) not sent: the stream ended first`);
    pending.clear();
    record.held.length = 0;
    // A drop meant for this stream lapses with it.
    if (control.drop?.target === record) control.drop = null;
    record.open = false;
    record.closed ??= 'client';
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
  // A drop waiting for the next stream takes this one (at once, if after 0 frames).
  if (control.drop && control.drop.target === null) control.drop.target = record;
  dropIfDue(record);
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
  if (decodeDtmf) log('devservice answers with the DTMF symbols heard so far');
  if (options.control) log('devservice takes fault switches at /control');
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
