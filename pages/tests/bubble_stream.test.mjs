// One dictation's audio and text exchange: Chromium's fake microphone playing a WAV file that the
// test writes, the bubble page, and a WebSocket server on 127.0.0.1 standing in for the service.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtemp, rm } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { launchBrowser, servePages, fakeBridgeScript, bridgeCalls, fireEvent, setAnswer, waitFor } from './support/index.mjs';
import { writeWav, micScript, micControl, liveTracks, startStreamServer } from './support/media.mjs';

const RATE = 16000;
// Low tones with a slow swell: they pass the capture's resampling unchanged (to a few LSB), and the
// swell makes every stretch of the file distinguishable, so a received buffer can be located in it.
const WAV = Array.from({ length: RATE * 10 }, (_, i) => {
  const t = i / RATE;
  return Math.round(6000 * Math.sin(2 * Math.PI * 170 * t) * (1 + 0.5 * Math.sin(2 * Math.PI * 0.7 * t))
    + 3000 * Math.sin(2 * Math.PI * 410 * t + 1) + 1500 * Math.sin(2 * Math.PI * 47 * t));
});

let dir;
let browser;
let service;
let pages;

before(async () => {
  dir = await mkdtemp(join(tmpdir(), 'dorvex-bubble-'));
  writeWav(join(dir, 'mic.wav'), WAV, RATE);
  browser = await launchBrowser({
    args: ['--use-fake-device-for-media-stream', '--use-fake-ui-for-media-stream', `--use-file-for-fake-audio-capture=${join(dir, 'mic.wav')}`],
  });
  service = await startStreamServer();
  pages = await servePages({ substitutions: { DORVEX_API_ORIGIN: service.origin } });
});

after(async () => {
  await browser?.close();
  await service?.close();
  await pages?.close();
  if (dir) await rm(dir, { recursive: true, force: true });
});

async function openBubble({ holdMic = false, server = pages, beforeLoad } = {}) {
  const page = await browser.newPage();
  const consoleLines = [];
  page.on('console', (message) => consoleLines.push({ type: message.type(), text: message.text() }));
  const pageErrors = [];
  page.on('pageerror', (error) => pageErrors.push(error));
  await page.addInitScript(fakeBridgeScript());
  await page.addInitScript(micScript({ hold: holdMic }));
  if (beforeLoad) await beforeLoad(page);
  await page.goto(server.url('bubble.html'));
  return { page, consoleLines, pageErrors };
}

// Starts a dictation and returns its connection once the language message has arrived.
async function startDictation(page) {
  const known = service.connections.length;
  await fireEvent(page, 'hotkey-pressed');
  const connection = await waitFor(() => service.connections[known], { timeout: 10000, what: 'a connection' });
  await waitFor(() => connection.messages.length > 0, { what: 'the language message' });
  return connection;
}

const injected = async (page) => (await bridgeCalls(page)).invokes.filter((c) => c.name === 'inject_text');
const preview = (page) => page.evaluate(() => {
  const el = document.getElementById('text-preview');
  return { text: el.textContent, shown: getComputedStyle(el).display !== 'none' };
});

function int16Values(buffer) {
  const values = [];
  for (let i = 0; i < buffer.length; i += 2) values.push(buffer.readInt16LE(i));
  return values;
}

// Where in the file a received stretch lies: the best whole-sample offset (tried first next to
// `hint`), refined to a fraction of a sample because the capture's resampling delays by a
// non-integral amount. The file is longer than any capture here, so its loop never matters.
function locate(values, hint) {
  const n = WAV.length - values.length - 1;
  const at = (x) => {
    const i = Math.floor(x), f = x - i;
    return WAV[i] + (WAV[i + 1] - WAV[i]) * f;
  };
  const search = (from, to) => {
    let best = { offset: -1, error: Infinity };
    for (let offset = Math.max(1, from); offset < Math.min(n, to); offset++) {
      let error = 0;
      for (let k = 0; k < values.length && error < best.error; k += 8) error += (values[k] - WAV[offset + k]) ** 2;
      if (error < best.error) best = { offset, error };
    }
    return best;
  };
  const refine = (offset) => {
    let worst = Infinity;
    for (let fraction = -1; fraction <= 1; fraction += 0.02) {
      let largest = 0;
      for (let k = 0; k < values.length && largest < worst; k++) largest = Math.max(largest, Math.abs(values[k] - at(offset + fraction + k)));
      worst = Math.min(worst, largest);
    }
    return worst;
  };
  if (hint !== undefined) {
    const near = search(hint - 8, hint + 8);
    if (near.offset > 0) {
      const worst = refine(near.offset);
      if (worst <= 64) return { offset: near.offset, worst };
    }
  }
  const { offset } = search(1, n);
  return { offset, worst: refine(offset) };
}

test('the stream: language message first, then 8192-byte PCM of what the microphone hears', async () => {
  const { page, pageErrors } = await openBubble();
  const connection = await startDictation(page);
  await waitFor(() => connection.messages.filter((m) => m.binary).length >= 8, { timeout: 15000, what: 'audio' });

  // The same handler converts a buffer of chosen samples: both signs scaled by 32768, clamped,
  // truncated toward zero, NaN as 0, little-endian on the wire.
  const table = [
    [1.0, 32767], [-1.0, -32768], [0.5, 16384], [0.00001, 0], [-0.00002, 0], [NaN, 0],
    [1.5, 32767], [-1.5, -32768], [-0.99999, -32767], [0.25, 8192], [-0.1, -3276], [0.1, 3276],
  ];
  await page.evaluate((inputs) => {
    const samples = new Float32Array(4096);
    inputs.forEach((x, i) => { samples[i] = x === null ? NaN : x; });
    proc.onaudioprocess({ inputBuffer: { getChannelData: () => samples } });
  }, table.map(([x]) => (Number.isNaN(x) ? null : x)));
  await fireEvent(page, 'hotkey-released');
  await waitFor(() => connection.closedAt, { what: 'the close' });

  assert.deepEqual(connection.messages[0], { text: '{"language":"ru"}', at: connection.messages[0].at });
  assert.equal(Buffer.byteLength(connection.messages[0].text), 17);
  const audio = connection.messages.slice(1);
  assert.ok(audio.every((m) => m.binary && m.binary.length === 8192), 'every later message is 8192 bytes of binary');

  const chosen = audio.filter((m) => m.binary.readInt16LE(0) === 32767 && m.binary.readInt16LE(2) === -32768);
  assert.equal(chosen.length, 1);
  assert.deepEqual(int16Values(chosen[0].binary).slice(0, table.length), table.map(([, v]) => v));

  // Every buffer but the first (which may hold the capture's start) is a stretch of the file, to a
  // few LSB, and each follows the one before. A stall of this shared machine can make the fake
  // microphone skip; one such buffer is allowed, the rest must match.
  const captured = audio.filter((m) => m !== chosen[0]).map((m) => int16Values(m.binary));
  assert.ok(captured.length >= 7);
  const results = [];
  let previous;
  for (const values of captured.slice(1)) {
    const found = locate(values, previous === undefined ? undefined : previous + 4096);
    results.push({ ...found, follows: previous !== undefined && found.offset - previous === 4096 });
    previous = found.offset;
  }
  const report = JSON.stringify(results.map((r) => [r.offset, Math.round(r.worst)]));
  const matching = results.filter((r) => r.worst <= 64);
  assert.ok(matching.length >= results.length - 1, `buffers [file offset, largest difference]: ${report}`);
  assert.ok(results.filter((r) => r.follows).length >= results.length - 3, `buffers out of order: ${report}`);

  const meter = await page.evaluate(() => waveform.getContext('2d').getImageData(0, 0, 200, 36).data.some((v, i) => i % 4 === 3 && v > 0));
  assert.ok(meter, 'the level meter was drawn');
  assert.deepEqual(pageErrors, []);
  await page.close();
});

test('the stream address carries the stored token percent-encoded, read anew at every start', async () => {
  const { page } = await openBubble();
  const cases = [
    [null, '/ws/transcribe?token='],
    ['a+b/c=d==', '/ws/transcribe?token=a%2Bb%2Fc%3Dd%3D%3D'],
    // The page leaves the apostrophe as it is; the socket's URL parser escapes it in the query.
    ["AZaz09-_.!~*'()", '/ws/transcribe?token=AZaz09-_.!~*%27()'],
    ['ключ é&?#%', '/ws/transcribe?token=%D0%BA%D0%BB%D1%8E%D1%87%20%C3%A9%26%3F%23%25'],
  ];
  for (const [token, url] of cases) {
    await page.evaluate((t) => (t === null ? localStorage.removeItem('dorvex_token') : localStorage.setItem('dorvex_token', t)), token);
    const connection = await startDictation(page);
    await fireEvent(page, 'hotkey-released');
    assert.equal(connection.url, url, `token ${token}`);
  }
  await page.close();
});

test('an https origin streams over wss; a connection that fails leaves the dictation running', async () => {
  const httpsPages = await servePages({ substitutions: { DORVEX_API_ORIGIN: service.origin.replace('http:', 'https:') } });
  try {
    const { page, pageErrors } = await openBubble({
      server: httpsPages,
      beforeLoad: (p) => p.addInitScript(() => {
        const Real = WebSocket;
        window.__socketUrls = [];
        window.WebSocket = class extends Real {
          constructor(url, ...rest) { super(url, ...rest); window.__socketUrls.push(url); }
        };
      }),
    });
    await page.evaluate(() => localStorage.setItem('dorvex_token', 'x/y'));
    await fireEvent(page, 'hotkey-pressed');
    const port = new URL(service.origin).port;
    await waitFor(() => page.evaluate(() => window.__socketUrls.length === 1), { what: 'a socket' });
    assert.deepEqual(await page.evaluate(() => window.__socketUrls), [`wss://127.0.0.1:${port}/ws/transcribe?token=x%2Fy`]);
    // The TLS handshake with the plain server fails; the dictation goes on with a still meter.
    // A refused handshake on loopback fails within milliseconds: 800 ms gives the socket's error
    // and close handlers, and dozens of meter frames, time to have run.
    await page.waitForTimeout(800);
    const state = await page.evaluate(() => ({
      isRec,
      meter: waveform.getContext('2d').getImageData(0, 0, 200, 36).data.some((v, i) => i % 4 === 3 && v > 0),
    }));
    assert.deepEqual(state, { isRec: true, meter: false });
    await fireEvent(page, 'hotkey-released');
    assert.equal(await page.evaluate(() => isRec), false);
    assert.deepEqual(await injected(page), []);
    assert.deepEqual(pageErrors, []);
    await page.close();
  } finally {
    await httpsPages.close();
  }
});

test('texts replace the preview; the stop delivers the trimmed text and closes 500 ms later', async () => {
  const { page, consoleLines } = await openBubble();
  const connection = await startDictation(page);
  assert.deepEqual(await preview(page), { text: '', shown: false });

  connection.send({ text: 'A' });
  await waitFor(async () => (await preview(page)).text === 'A', { what: 'text A' });
  assert.equal((await preview(page)).shown, true);
  connection.send({ text: 'A B' });
  await waitFor(async () => (await preview(page)).text === 'A B', { what: 'text A B' });
  for (const ignored of [{ text: '' }, {}, { text: null }, { other: 'x' }, 'not json', '{"text":', Buffer.from('{"text":"binary"}')]) {
    if (Buffer.isBuffer(ignored)) connection.socket.send(ignored, { binary: true }); else connection.send(ignored);
  }
  // Loopback messages reach the page in order within milliseconds: 300 ms covers all seven.
  await page.waitForTimeout(300);
  assert.deepEqual(await preview(page), { text: 'A B', shown: true });

  connection.send({ text: ' \t привет,  мир\u00a0\u2003\n' });
  await waitFor(async () => (await preview(page)).text.includes('привет'), { what: 'final text' });
  await fireEvent(page, 'hotkey-released');
  const [delivery] = await injected(page);
  assert.deepEqual(delivery.args, { text: 'привет,  мир' });

  // Text in the half second before the close is neither shown nor delivered.
  connection.send({ text: 'late' });
  await waitFor(() => connection.closedAt, { what: 'the close' });
  const delay = connection.closedAt - delivery.at;
  assert.ok(delay >= 450 && delay <= 1000, `closed ${delay} ms after the stop`);
  assert.deepEqual(await preview(page), { text: ' \t привет,  мир\u00a0\u2003\n', shown: false });

  // The next dictation starts with an empty preview: without text of its own it delivers nothing.
  const quiet = await startDictation(page);
  assert.deepEqual(await preview(page), { text: '', shown: false });
  await fireEvent(page, 'hotkey-released');
  await waitFor(() => quiet.closedAt, { what: 'the close' });

  // White space only: nothing is sent.
  const blank = await startDictation(page);
  blank.send({ text: ' \u00a0\n\t ' });
  await waitFor(async () => (await preview(page)).shown, { what: 'blank text shown' });
  await fireEvent(page, 'hotkey-released');
  assert.equal((await injected(page)).length, 1);

  // A refused delivery is a console line only.
  await setAnswer(page, 'inject_text', { reject: 'clipboard busy' });
  const refused = await startDictation(page);
  refused.send({ text: 'ещё' });
  await waitFor(async () => (await preview(page)).text === 'ещё', { what: 'text' });
  await fireEvent(page, 'hotkey-released');
  await waitFor(() => consoleLines.some((l) => l.type === 'error' && l.text.startsWith('[Dorvex] Inject error:') && l.text.includes('clipboard busy')),
    { what: 'the inject error line' });
  assert.equal((await injected(page)).length, 2);
  await page.close();
});

test('no microphone, audio chain or socket outlives its dictation', async () => {
  const { page, consoleLines } = await openBubble({ holdMic: true });
  const before = service.connections.length;

  // Stopped before the microphone answered: the late grant is released at once, no stream opens.
  await fireEvent(page, 'hotkey-pressed');
  await fireEvent(page, 'hotkey-released');
  await micControl(page, 'grant', 0);
  await waitFor(() => page.evaluate(() => window.__mic.streams.length === 1), { what: 'the late grant' });
  // A release or a socket would follow the grant's answer within a task or two; a socket opens on
  // loopback within milliseconds. 300 ms covers both on a loaded machine.
  await page.waitForTimeout(300);
  assert.equal(await liveTracks(page), 0);
  assert.equal(service.connections.length, before);
  assert.deepEqual(await page.evaluate(() => [mediaStream, audioCtx, proc, ws]), [null, null, null, null]);

  // A failure of an ended dictation's request does not stop the dictation that followed it.
  await fireEvent(page, 'hotkey-pressed');
  await fireEvent(page, 'hotkey-released');
  await fireEvent(page, 'hotkey-pressed');
  await micControl(page, 'refuse', 1);
  await waitFor(() => consoleLines.some((l) => l.text.startsWith('[Dorvex] Mic error:')), { what: 'the error line' });
  assert.equal(await page.evaluate(() => isRec), true);
  await micControl(page, 'grant', 2);
  const first = await waitFor(() => service.connections[before], { what: 'a connection' });
  await waitFor(() => first.messages.some((m) => m.binary), { timeout: 10000, what: 'audio' });
  assert.equal(await liveTracks(page), 1);

  // A new start within the half second closes the old socket and keeps the new one.
  await fireEvent(page, 'hotkey-released');
  assert.equal(await liveTracks(page), 0);
  await fireEvent(page, 'hotkey-pressed');
  await micControl(page, 'grant', 3);
  const second = await waitFor(() => service.connections[before + 1], { what: 'the second connection' });
  await waitFor(() => first.closedAt, { what: 'the first close' });
  // The old socket closes 500 ms after the release that ended it; a close wrongly aimed at the
  // new one would come from the same timer or the next press's, so 700 ms more covers it.
  await page.waitForTimeout(700);
  assert.equal(second.closedAt, null);
  const sent = second.messages.length;
  await waitFor(() => second.messages.length > sent, { timeout: 5000, what: 'audio on the new stream' });
  assert.equal(await page.evaluate(() => audioCtx.state), 'running');
  await fireEvent(page, 'hotkey-released');
  await waitFor(() => second.closedAt, { what: 'the second close' });
  assert.equal(await liveTracks(page), 0);
  assert.equal(service.connections.length, before + 2);
  await page.close();
});
