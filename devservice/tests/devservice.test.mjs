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
