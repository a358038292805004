// The development service as a client sees it: accounts over HTTP and one transcription stream.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { mkdtempSync, readdirSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { after, test } from 'node:test';
import { fileURLToPath } from 'node:url';
import WebSocket from 'ws';

const serverScript = join(dirname(fileURLToPath(import.meta.url)), '..', 'server.mjs');
const scratch = mkdtempSync(join(tmpdir(), 'dorvex-devservice-'));
after(() => rmSync(scratch, { recursive: true, force: true }));

// Starts the service on a free port; resolves once it prints its ready line.
function startService(dataDir, wavDir, extra = []) {
  const child = spawn(process.execPath, [serverScript, '--port', '0', '--data', dataDir, '--save-wav', wavDir, ...extra], {
    stdio: ['ignore', 'pipe', 'inherit'],
  });
  const service = { child, lines: [], origin: null };
  let pending = '';
  return new Promise((ready, failed) => {
    child.stdout.on('data', (chunk) => {
      pending += chunk;
      const parts = pending.split('\n');
      pending = parts.pop();
      for (const line of parts) {
        service.lines.push(line);
        const match = line.match(/^devservice listening on (http:\/\/127\.0\.0\.1:\d+)$/);
        if (match) ready({ ...service, origin: match[1], lines: service.lines });
      }
    });
    child.on('exit', (code) => failed(new Error(`devservice exited with ${code}`)));
  });
}

function stopService(service) {
  return new Promise((done) => {
    service.child.on('exit', done);
    service.child.kill('SIGTERM');
  });
}

async function post(origin, path, body, headers = {}) {
  const response = await fetch(origin + path, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json', ...headers },
    body: typeof body === 'string' ? body : JSON.stringify(body),
  });
  return { status: response.status, headers: response.headers, json: await response.json() };
}

test('accounts: register, login, taken address, wrong password, CORS, restart', async () => {
  const dataDir = join(scratch, 'accounts');
  let service = await startService(dataDir, join(scratch, 'wav-accounts'));
  try {
    const { origin } = service;
    const registered = await post(origin, '/auth/register', { email: 'anna@example.ru', password: 'секрет1' },
                                  { Origin: 'dorvex://localhost' });
    assert.equal(registered.status, 200);
    assert.match(registered.json.access_token, /^[\w-]{20,}$/);
    assert.equal(registered.headers.get('access-control-allow-origin'), 'dorvex://localhost');

    const cases = [
      ['taken address, other case and spaces', '/auth/register', { email: ' Anna@Example.ru ', password: 'другой1' }, 409],
      ['short password', '/auth/register', { email: 'boris@example.ru', password: '12345' }, 422],
      ['wrong password', '/auth/login', { email: 'anna@example.ru', password: 'секрет2' }, 401],
      ['unknown address', '/auth/login', { email: 'nobody@example.ru', password: 'секрет1' }, 401],
      ['not JSON', '/auth/login', 'email=anna', 400],
      ['password missing', '/auth/login', { email: 'anna@example.ru' }, 422],
    ];
    for (const [name, path, body, status] of cases) {
      const reply = await post(origin, path, body);
      assert.equal(reply.status, status, name);
      assert.match(reply.json.detail, /[а-яА-Я]/, `${name}: a Russian detail`);
      assert.equal(reply.json.access_token, undefined, name);
    }

    const preflight = await fetch(`${origin}/auth/login`, {
      method: 'OPTIONS',
      headers: {
        Origin: 'dorvex://localhost',
        'Access-Control-Request-Method': 'POST',
        'Access-Control-Request-Headers': 'content-type',
      },
    });
    assert.equal(preflight.status, 204);
    assert.equal(preflight.headers.get('access-control-allow-origin'), 'dorvex://localhost');
    assert.match(preflight.headers.get('access-control-allow-methods'), /POST/);
    assert.match(preflight.headers.get('access-control-allow-headers'), /content-type/i);

    const stored = readFileSync(join(dataDir, 'accounts.json'), 'utf8');
    assert.ok(!stored.includes('секрет1'), 'the password is not stored in clear');

    await stopService(service);
    service = await startService(dataDir, join(scratch, 'wav-accounts'));
    const again = await post(service.origin, '/auth/login', { email: 'anna@example.ru', password: 'секрет1' });
    assert.equal(again.status, 200, 'the account survives a restart');
    assert.notEqual(again.json.access_token, registered.json.access_token);
  } finally {
    await stopService(service);
  }
});

// Opens a stream, resolves with the socket once open; records what comes back.
function openStream(origin, token) {
  const ws = new WebSocket(`${origin.replace('http', 'ws')}/ws/transcribe?token=${encodeURIComponent(token)}`);
  ws.received = [];
  ws.closed = new Promise((done) => ws.on('close', (code) => done(code)));
  ws.on('message', (data) => ws.received.push(JSON.parse(data.toString())));
  return new Promise((ready, failed) => {
    ws.on('open', () => ready(ws));
    ws.on('error', failed);
  });
}

// 4096 samples of a 440 Hz tone with the given peak, as 16-bit little-endian PCM.
function toneFrame(peak) {
  const frame = Buffer.alloc(8192);
  for (let i = 0; i < 4096; i++) frame.writeInt16LE(Math.round(peak * Math.sin((2 * Math.PI * 440 * i) / 16000)), i * 2);
  return frame;
}

const waitFor = async (condition) => {
  for (let i = 0; i < 100 && !condition(); i++) await new Promise((r) => setTimeout(r, 20));
};

test('stream: token checked, language first, audio answered with a stand-in, WAV saved', async () => {
  const wavDir = join(scratch, 'wav-stream');
  const service = await startService(join(scratch, 'stream'), wavDir);
  try {
    const { origin } = service;
    const { json } = await post(origin, '/auth/register', { email: 'vera@example.ru', password: 'secret1' });

    const stranger = await openStream(origin, 'not-a-token');
    assert.equal(await stranger.closed, 1008);

    const impatient = await openStream(origin, json.access_token);
    impatient.send(toneFrame(10000));
    assert.equal(await impatient.closed, 1008, 'audio before the language message is refused');

    const ws = await openStream(origin, json.access_token);
    ws.send(JSON.stringify({ language: 'ru' }));
    ws.send(Buffer.alloc(8192)); // silence: nothing to say yet
    ws.send(toneFrame(0.42 * 32768));
    await waitFor(() => ws.received.length >= 1);
    ws.send(toneFrame(0.1 * 32768));
    await waitFor(() => ws.received.length >= 2);
    ws.close();
    await ws.closed;

    assert.deepEqual(ws.received, [
      { text: '[заглушка] 0,5 с звука, уровень 42 %' },
      { text: '[заглушка] 0,8 с звука, уровень 42 %' },
    ]);

    await waitFor(() => service.lines.some((line) => / wav /.test(line)));
    const files = readdirSync(wavDir);
    assert.equal(files.length, 1);
    const wav = readFileSync(join(wavDir, files[0]));
    assert.equal(wav.toString('latin1', 0, 4), 'RIFF');
    assert.equal(wav.readUInt32LE(24), 16000);
    assert.equal(wav.readUInt16LE(22), 1);
    assert.equal(wav.readUInt32LE(40), 3 * 8192);
    assert.deepEqual(wav.subarray(44 + 8192, 44 + 2 * 8192), toneFrame(0.42 * 32768));

    const streamLines = service.lines.filter((line) => line.startsWith('ws#3 '));
    assert.match(streamLines[1], /^ws#3 text \{"language":"ru"\}$/);
    assert.match(streamLines[2], /^ws#3 binary 8192 bytes/);
  } finally {
    await stopService(service);
  }
});

test('stream with --reply: audible frames answered with exactly that text, silence with nothing', async () => {
  const fixed = 'Привет,\tмир\n😀 ok';
  const service = await startService(join(scratch, 'reply'), join(scratch, 'wav-reply'), ['--reply', fixed]);
  try {
    const { json } = await post(service.origin, '/auth/register', { email: 'gleb@example.ru', password: 'secret1' });
    const ws = await openStream(service.origin, json.access_token);
    ws.send(JSON.stringify({ language: 'ru' }));
    ws.send(Buffer.alloc(8192));
    ws.send(toneFrame(0.3 * 32768));
    await waitFor(() => ws.received.length >= 1);
    ws.close();
    await ws.closed;
    assert.deepEqual(ws.received, [{ text: fixed }]);
  } finally {
    await stopService(service);
  }
});

test('stream answers as a streaming recogniser: late, growing, the last frame answered too', async () => {
  const service = await startService(join(scratch, 'late'), join(scratch, 'wav-late'), ['--delay', '400']);
  try {
    const { json } = await post(service.origin, '/auth/register', { email: 'dina@example.ru', password: 'secret1' });
    const ws = await openStream(service.origin, json.access_token);
    const arrivals = [];
    ws.on('message', () => arrivals.push(Date.now()));
    ws.send(JSON.stringify({ language: 'ru' }));
    const sentAt = [];
    for (const peak of [0.2, 0.3, 0.25]) {
      sentAt.push(Date.now());
      ws.send(toneFrame(peak * 32768));
      await new Promise((r) => setTimeout(r, 100));
    }
    // Every answer comes at least the delay after its frame; the last one well after the last frame.
    await waitFor(() => ws.received.length >= 3);
    assert.deepEqual(ws.received.map((m) => m.text), [
      '[заглушка] 0,3 с звука, уровень 20 %',
      '[заглушка] 0,5 с звука, уровень 30 %',
      '[заглушка] 0,8 с звука, уровень 30 %',
    ]);
    arrivals.forEach((at, i) => assert.ok(at - sentAt[i] >= 390, `answer ${i + 1} came ${at - sentAt[i]} ms after its frame`));
    ws.close();
    await ws.closed;
  } finally {
    await stopService(service);
  }
});

test('stream switches: a late opening, and a close with an error code after some frames', async () => {
  const cases = [
    [['--open-delay', '600', '--delay', '0'], { openedAfter: 590, closeCode: null }],
    [['--close-after', '2', '--close-code', '4001'], { openedAfter: 0, closeCode: 4001, frames: 2 }],
    [['--close-after', '0'], { openedAfter: 0, closeCode: 1011, frames: 0 }],
  ];
  for (const [extra, expected] of cases) {
    const service = await startService(join(scratch, 'switch'), join(scratch, 'wav-switch'), extra);
    try {
      const { json } = await post(service.origin, '/auth/register', { email: `${extra[0].slice(2)}${extra[1]}@example.ru`, password: 'secret1' });
      const asked = Date.now();
      const ws = await openStream(service.origin, json.access_token);
      const opened = Date.now() - asked;
      assert.ok(opened >= expected.openedAfter && opened < expected.openedAfter + 1500, `${extra}: opened after ${opened} ms`);
      ws.send(JSON.stringify({ language: 'ru' }));
      if (expected.closeCode === null) {
        ws.send(toneFrame(0.3 * 32768));
        await waitFor(() => ws.received.length >= 1);
        assert.equal(ws.received.length, 1, extra.join(' '));
        ws.close();
        assert.equal(await ws.closed, 1005);
      } else {
        for (let i = 0; i < 4 && ws.readyState === WebSocket.OPEN; i++) ws.send(toneFrame(0.3 * 32768));
        assert.equal(await ws.closed, expected.closeCode, extra.join(' '));
        const frames = service.lines.filter((l) => / binary 8192 bytes/.test(l)).length;
        assert.ok(frames >= expected.frames, `${extra}: ${frames} frames taken`);
        assert.ok(service.lines.some((l) => l.includes(`closing ${expected.closeCode} as asked`)));
      }
    } finally {
      await stopService(service);
    }
  }
});

// ---- Fault switches (--control) and tone symbols as words (--decode dtmf) ----

async function control(origin, body) {
  const response = await fetch(`${origin}/control`, { method: body === undefined ? 'GET' : 'POST', body: body === undefined ? undefined : JSON.stringify(body) });
  return { status: response.status, json: await response.json() };
}

// Waits for a state of the service, never for a time; the bound only ends a wait that would hang.
async function untilState(origin, predicate) {
  let state;
  for (let i = 0; i < 500; i++) {
    state = (await control(origin)).json;
    if (predicate(state)) return state;
    await new Promise((r) => setTimeout(r, 20));
  }
  throw new Error(`state never reached: ${JSON.stringify(state)}`);
}

// A stream that is refused or answered: resolves with the HTTP status of a refusal or the socket.
function tryStream(origin, token) {
  const ws = new WebSocket(`${origin.replace('http', 'ws')}/ws/transcribe?token=${encodeURIComponent(token)}`);
  ws.received = [];
  ws.on('message', (data) => ws.received.push(JSON.parse(data.toString()).text));
  ws.closed = new Promise((done) => ws.on('close', (code) => done(code)));
  ws.opened = new Promise((done) => {
    ws.on('open', () => done('open'));
    ws.on('unexpected-response', (req, res) => done(res.statusCode));
    ws.on('error', () => done('error'));
  });
  return ws;
}

test('fault switches: a stream cut or closed after N frames, refused upgrades, a stall and answering again', async () => {
  const plain = await startService(join(scratch, 'no-control'), join(scratch, 'wav-no-control'));
  try {
    assert.equal((await control(plain.origin)).status, 404, 'without --control there are no switches');
    assert.equal((await control(plain.origin, { refuse_next: 1 })).status, 404);
  } finally {
    await stopService(plain);
  }

  const service = await startService(join(scratch, 'control'), join(scratch, 'wav-control'), ['--control', '--delay', '0']);
  try {
    const { origin } = service;
    const { json } = await post(origin, '/auth/register', { email: 'zoya@example.ru', password: 'secret1' });
    const token = json.access_token;
    for (const bad of [{}, { drop_after_frames: -1 }, { drop_code: 4001 }, { drop_after_frames: 1, drop_code: 1006 }, { stall: false }, { nonsense: 1 }]) {
      assert.equal((await control(origin, bad)).status, 400, JSON.stringify(bad));
    }

    // Cut after 4 frames in all, two of them taken before the switch: no close frame (1006).
    const cut = tryStream(origin, token);
    assert.equal(await cut.opened, 'open');
    cut.send(JSON.stringify({ language: 'ru' }));
    cut.send(toneFrame(0.3 * 32768));
    cut.send(toneFrame(0.3 * 32768));
    await untilState(origin, (s) => s.streams[0]?.frames === 2);
    assert.deepEqual((await control(origin, { drop_after_frames: 4 })).json, { ok: true });
    for (let i = 0; i < 4 && cut.readyState === WebSocket.OPEN; i++) cut.send(toneFrame(0.3 * 32768));
    assert.equal(await cut.closed, 1006, 'cut as a lost network: no close frame');
    let state = await untilState(origin, (s) => !s.streams[0].open);
    assert.deepEqual(state.streams[0], { id: 1, open: false, frames: 4, digits: '', closed: 'cut' });
    // The log comes through a pipe: wait for the line before reading it.
    const logged = async (line) => {
      await waitFor(() => service.lines.includes(line));
      return service.lines.includes(line);
    };
    assert.ok(await logged('ws#1 cut after 4 frames'));

    // With no stream open, the next one to open is the one: at once, with the code asked for.
    await control(origin, { drop_after_frames: 0, drop_code: 4001 });
    const coded = tryStream(origin, token);
    assert.equal(await coded.closed, 4001);
    // One shot: the stream after it is left alone; a client's own close says "client".
    const kept = tryStream(origin, token);
    assert.equal(await kept.opened, 'open');
    kept.send(JSON.stringify({ language: 'ru' }));
    kept.send(toneFrame(0.3 * 32768));
    kept.close();
    await kept.closed;
    state = await untilState(origin, (s) => s.streams.length === 3 && !s.streams[2].open);
    assert.deepEqual(state.streams.map((s) => s.closed), ['cut', 'code', 'client']);
    assert.ok(await logged('ws#2 close 4001: 0 frames, 0 bytes, 0,0 s'), 'a stream dropped as it opens is logged as ended');

    // Refused upgrades: 503, counted down, numbered like any connection.
    await control(origin, { refuse_next: 2 });
    assert.equal((await control(origin)).json.refusals_left, 2);
    assert.equal(await tryStream(origin, token).opened, 503);
    assert.equal(await tryStream(origin, token).opened, 503);
    assert.ok(await logged('ws#4 refused (1 left)') && await logged('ws#5 refused (0 left)'));
    const after = tryStream(origin, token);
    assert.equal(await after.opened, 'open', 'the third upgrade is answered');

    // A stall: frames are taken but not answered, a new stream stays unopened; "answer" sends
    // the held answers in order, opens the waiting stream and clears refusals.
    after.send(JSON.stringify({ language: 'ru' }));
    await control(origin, { stall: true });
    for (const peak of [0.2, 0.3, 0.4]) after.send(toneFrame(peak * 32768));
    const waiting = tryStream(origin, token);
    let opened = null;
    waiting.opened.then((how) => { opened = how; });
    state = await untilState(origin, (s) => s.streams.at(-1).frames === 3 && service.lines.includes('ws#7 stalled'));
    assert.equal(state.stalled, true);
    assert.equal(state.connections, 1, 'the waiting stream is not open');
    assert.deepEqual(after.received, [], 'no answer during the stall');
    assert.equal(opened, null, 'no answer to the upgrade during the stall');
    await control(origin, { refuse_next: 3 });
    await control(origin, { answer: true });
    assert.equal(await waiting.opened, 'open');
    await untilState(origin, (s) => s.connections === 2);
    assert.deepEqual((await control(origin)).json.refusals_left, 0, 'answer clears refuse_next');
    const texts = await (async () => {
      for (let i = 0; i < 100 && after.received.length < 3; i++) await new Promise((r) => setTimeout(r, 20));
      return after.received;
    })();
    assert.deepEqual(texts, ['[заглушка] 0,3 с звука, уровень 20 %', '[заглушка] 0,5 с звука, уровень 30 %', '[заглушка] 0,8 с звука, уровень 40 %'],
      'the held answers in order');
    after.close();
    waiting.close();
  } finally {
    await stopService(service);
  }
});

test('--decode dtmf: each frame answered with every symbol heard so far', async () => {
  const { makeDtmf } = await import('../../e2e/dtmf.mjs');
  const tones = await makeDtmf(scratch, 'stream-tones', '0481');
  const pcm = readFileSync(tones.wav).subarray(44);
  const service = await startService(join(scratch, 'decode'), join(scratch, 'wav-decode'), ['--decode', 'dtmf', '--control', '--delay', '0']);
  try {
    const { json } = await post(service.origin, '/auth/register', { email: 'yana@example.ru', password: 'secret1' });
    const ws = tryStream(service.origin, json.access_token);
    assert.equal(await ws.opened, 'open');
    ws.send(JSON.stringify({ language: 'ru' }));
    ws.send(Buffer.alloc(8192)); // silence first: nothing heard, nothing said
    // 4096-sample frames: the tones run across their edges.
    const count = Math.ceil(pcm.length / 8192);
    for (let i = 0; i < count; i++) {
      const frame = Buffer.alloc(8192);
      pcm.copy(frame, 0, i * 8192, Math.min(pcm.length, (i + 1) * 8192));
      ws.send(frame);
    }
    const state = await untilState(service.origin, (s) => s.streams[0]?.frames === count + 1);
    assert.equal(state.streams[0].digits, '0481');
    for (let i = 0; i < 100 && ws.received.length < count; i++) await new Promise((r) => setTimeout(r, 20));
    assert.equal(ws.received.length, count, 'every frame after the first symbol is answered; the silent one is not');
    assert.equal(ws.received.at(-1), '0481');
    ws.received.forEach((text, i) => {
      assert.match(text, /^\d+$/, 'digits only');
      assert.ok('0481'.startsWith(text) && text.length >= (ws.received[i - 1] ?? '').length, `whole-so-far, growing: ${ws.received}`);
    });
    ws.close();
  } finally {
    await stopService(service);
  }
});
