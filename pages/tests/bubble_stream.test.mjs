// Dictations' audio and text exchange: Chromium's fake microphone playing a WAV file that the
// test writes, the bubble page, and WebSocket servers on 127.0.0.1 standing in for the service.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtemp, rm } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { launchBrowser, servePages, fakeBridgeScript, bridgeCalls, fireEvent, setAnswer, waitFor } from './support/index.mjs';
import { writeWav, micScript, micControl, liveTracks, startStreamServer, startSilentServer } from './support/media.mjs';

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
  for (const served of pagesByOrigin.values()) await served.close();
  if (dir) await rm(dir, { recursive: true, force: true });
});

// Pages whose stream goes to another origin, made once per origin.
const pagesByOrigin = new Map();
async function pagesFor(origin) {
  if (!pagesByOrigin.has(origin)) pagesByOrigin.set(origin, await servePages({ substitutions: { DORVEX_API_ORIGIN: origin } }));
  return pagesByOrigin.get(origin);
}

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

const injected = async (page) => (await bridgeCalls(page)).invokes.filter((c) => c.name === 'inject_text').map((c) => c.args.text);
const preview = (page) => page.evaluate(() => {
  const el = document.getElementById('text-preview');
  return { text: el.textContent, shown: getComputedStyle(el).display !== 'none' };
});
// The newest dictation's phase, and what the bubble shows for it.
const bubbleState = (page) => page.evaluate(() => ({
  phase: current ? current.phase : 'idle',
  isRec,
  panel: getComputedStyle(document.getElementById('rec-panel')).display !== 'none',
  finishing: document.getElementById('rec-panel').classList.contains('finishing'),
  failure: getComputedStyle(document.getElementById('fail-mark')).display !== 'none',
}));
const settled = (page, what = 'the dictation to settle') => waitFor(async () => (await bubbleState(page)).phase === 'idle', { timeout: 8000, what });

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

// The frames of one dictation, the first at the service first, against the file the fake
// microphone plays from its start when it opens. Each frame that is a clean stretch of the file (to
// a few LSB) must lie after the one before, and the stream must begin at the file's start: nothing
// heard since the microphone opened is lost or reordered. This shared machine can stall the fake
// microphone, which then skips ahead and spoils frames (half of them under a heavy load); a skip
// never goes backwards.
// The first frame holds the resampler's start and the last may be padded: neither is compared.
function checkOrder(frames) {
  const found = [];
  let previous;
  for (const frame of frames.slice(1, -1)) {
    const at = locate(int16Values(frame), previous === undefined ? undefined : previous + 4096);
    found.push(at);
    if (at.worst <= 64) previous = at.offset;
  }
  const report = JSON.stringify(found.map((r) => [r.offset, Math.round(r.worst)]));
  const clean = found.filter((r) => r.worst <= 64);
  assert.ok(clean.length >= 3, `frames [file offset, largest difference]: ${report}`);
  assert.ok(clean.slice(1).every((r, i) => r.offset > clean[i].offset), `frames out of order: ${report}`);
  const firstClean = found.indexOf(clean[0]);
  assert.ok(clean[0].offset <= (firstClean + 2) * 4096, `the stream does not begin at the microphone's opening: ${report}`);
}

// The first samples of each frame waiting in the page for the socket, oldest first.
const waitingHeads = (page) => page.evaluate(() => current.waiting.map((pcm) => Array.from(new Int16Array(pcm, 0, 16))));

test('the dictation phases: what every event does in every phase', async () => {
  const { page } = await openBubble({ holdMic: true });
  const kept = ['idle', 'stopCapture', 'close', 'keep'];
  const rows = [
    ['idle', 'press', ['opening', 'capture', 'connect']],
    ['opening', 'open', ['streaming', 'sendWaiting']],
    ['opening', 'release', ['finishing', 'endCapture']],
    ['opening', 'abandon', ['idle', 'stopCapture', 'close']],
    ['opening', 'micFail', ['idle', 'stopCapture', 'close']],
    ['opening', 'drop', ['opening', 'reopen']],
    ['opening', 'lost', kept],
    ['streaming', 'open', ['streaming', 'sendWaiting']],
    ['streaming', 'release', ['finishing', 'endCapture']],
    ['streaming', 'abandon', ['idle', 'stopCapture', 'close']],
    ['streaming', 'micFail', ['idle', 'stopCapture', 'close']],
    ['streaming', 'drop', ['streaming', 'reopen']],
    ['streaming', 'lost', kept],
    ['finishing', 'open', ['finishing', 'sendWaiting', 'awaitAnswers']],
    ['finishing', 'captured', ['finishing', 'stopCapture', 'sendLast', 'awaitAnswers']],
    ['finishing', 'settled', ['idle', 'deliver', 'close']],
    ['finishing', 'abandon', ['idle', 'stopCapture', 'close']],
    ['finishing', 'drop', ['finishing', 'reopen']],
    ['finishing', 'lost', kept],
  ];
  const phases = ['idle', 'opening', 'streaming', 'finishing'];
  const events = ['press', 'open', 'release', 'abandon', 'captured', 'settled', 'micFail', 'drop', 'lost'];
  const expected = [];
  for (const phase of phases) {
    for (const event of events) {
      const row = rows.find(([p, e]) => p === phase && e === event);
      // Unlisted: nothing changes. A press while finishing starts another dictation beside this one.
      expected.push([phase, event, row ? { phase: row[2][0], actions: row[2].slice(1) } : { phase, actions: [] }]);
    }
  }
  const actual = await page.evaluate((cases) => cases.map(([phase, event]) => [phase, event, dictationStep(phase, event)]), expected);
  assert.deepEqual(actual, expected);
  await page.close();
});

test('audio heard while the socket opens follows the language message, in order, then the live frames', async () => {
  const { page, consoleLines, pageErrors } = await openBubble();
  service.holdOpen = true;
  const known = service.connections.length;
  let queued;
  try {
    await fireEvent(page, 'hotkey-pressed');
    await waitFor(() => page.evaluate(() => current.waiting.length >= 3), { timeout: 15000, what: 'three frames waiting' });
    queued = await waitingHeads(page);
    assert.equal((await bubbleState(page)).phase, 'opening');
    service.release();
  } finally {
    service.holdOpen = false;
  }
  const connection = await waitFor(() => service.connections[known], { what: 'the connection' });
  const waiting = queued.length;
  await waitFor(() => connection.frames().length >= waiting + 6, { timeout: 15000, what: 'live audio' });
  assert.equal((await bubbleState(page)).phase, 'streaming');
  await fireEvent(page, 'hotkey-released');
  await settled(page);
  await waitFor(() => connection.closedAt, { what: 'the close' });

  assert.deepEqual(connection.messages[0], { text: '{"language":"ru"}', at: connection.messages[0].at });
  assert.equal(Buffer.byteLength(connection.messages[0].text), 17);
  const audio = connection.messages.slice(1);
  assert.ok(audio.every((m) => m.binary && m.binary.length === 8192), 'every later message is 8192 bytes of binary');

  assert.ok(audio.length >= waiting + 6, `${waiting} frames waited, ${audio.length} arrived`);
  assert.deepEqual(audio.slice(0, waiting).map((m) => int16Values(m.binary.subarray(0, 32))), queued, 'the waiting frames first, in order');
  checkOrder(audio.map((m) => m.binary));
  // The capture's start and its count, logged for the end-to-end run: every sample went out.
  const logged = consoleLines.filter((l) => l.text.startsWith('[Dorvex] capture ')).map((l) => l.text);
  assert.equal(logged.length, 2, JSON.stringify(logged));
  assert.equal(logged[0], '[Dorvex] capture started');
  const captured = Number(logged[1].match(/^\[Dorvex\] capture stopped: (\d+) samples$/)?.[1]);
  assert.ok(audio.length * 4096 >= captured && audio.length * 4096 - captured < 4096, `${captured} samples captured, ${audio.length} frames`);

  const meter = await page.evaluate(() => waveform.getContext('2d').getImageData(0, 0, 200, 36).data.some((v, i) => i % 4 === 3 && v > 0));
  assert.ok(meter, 'the level meter was drawn');
  assert.equal(await liveTracks(page), 0, 'the microphone is closed after the dictation');
  assert.deepEqual(pageErrors, []);
  await page.close();
});

test('samples on the wire, and the last unfinished frame padded with silence', async () => {
  // No live microphone here: the page's audio handler gets exactly the samples below.
  const { page } = await openBubble({ holdMic: true });
  const connection = await startDictation(page);
  // Both signs scaled by 32768, clamped, truncated toward zero, NaN as 0, little-endian.
  const table = [
    [1.0, 32767], [-1.0, -32768], [0.5, 16384], [0.00001, 0], [-0.00002, 0], [NaN, 0],
    [1.5, 32767], [-1.5, -32768], [-0.99999, -32767], [0.25, 8192], [-0.1, -3276], [0.1, 3276],
  ];
  await page.evaluate((inputs) => {
    const samples = new Float32Array(4096 + 1000).fill(0.125);
    inputs.forEach((x, i) => { samples[i] = x === null ? NaN : x; });
    current.take(samples.subarray(0, 3000));
    current.take(samples.subarray(3000));
  }, table.map(([x]) => (Number.isNaN(x) ? null : x)));
  await waitFor(() => connection.frames().length === 1, { what: 'the whole frame' });
  await fireEvent(page, 'hotkey-released');
  await waitFor(() => connection.frames().length === 2, { what: 'the last frame' });
  const [whole, last] = connection.frames().map(int16Values);
  assert.deepEqual(whole.slice(0, table.length), table.map(([, v]) => v));
  assert.ok(whole.slice(table.length).every((v) => v === 4096));
  assert.equal(last.length, 4096);
  assert.ok(last.slice(0, 1000).every((v) => v === 4096) && last.slice(1000).every((v) => v === 0), 'the last 1000 samples, then silence');
  // No answer comes: the wait is bounded, the socket is closed, nothing is pasted.
  await settled(page);
  await waitFor(() => connection.closedAt, { what: 'the close' });
  assert.deepEqual(await injected(page), []);
  await page.close();
});

test('answers after the release are waited for: the newest text is pasted, then the socket closed', async () => {
  const { page } = await openBubble();
  const connection = await startDictation(page);
  await waitFor(() => connection.frames().length >= 2, { timeout: 15000, what: 'audio' });
  connection.send({ text: 'один' });
  await waitFor(async () => (await preview(page)).text === 'один', { what: 'the first text' });
  await fireEvent(page, 'hotkey-released');
  assert.deepEqual(await bubbleState(page), { phase: 'finishing', isRec: false, panel: true, finishing: true, failure: false });
  // The microphone goes on for the grace; then the last frame leaves and the page waits.
  await waitFor(() => page.evaluate(() => current.awaiting), { what: 'the last frame sent' });
  assert.equal(await liveTracks(page), 0);
  const frames = connection.frames().length;
  connection.send({ text: 'один два' });
  await new Promise((r) => setTimeout(r, 100));
  connection.send({ text: 'один два три' });
  await settled(page);
  assert.deepEqual(await injected(page), ['один два три']);
  assert.equal(connection.frames().length, frames, 'no audio after the last frame');
  const [delivery] = (await bridgeCalls(page)).invokes.filter((c) => c.name === 'inject_text');
  await waitFor(() => connection.closedAt, { what: 'the close' });
  assert.ok(connection.closedAt >= delivery.at, 'closed after the paste');
  assert.deepEqual(await bubbleState(page), { phase: 'idle', isRec: false, panel: false, finishing: false, failure: false });
  await page.close();
});

test('chord modes: a dropped dictation pastes nothing, a locked one shows it, ten minutes say so', async () => {
  const { page, pageErrors } = await openBubble();
  const shown = (id) => page.evaluate((i) => getComputedStyle(document.getElementById(i)).display !== 'none', id);

  // The chord turned into the user's own shortcut: the text so far goes nowhere.
  let connection = await startDictation(page);
  connection.send({ text: 'не вставлять' });
  await waitFor(async () => (await preview(page)).text === 'не вставлять', { what: 'the text' });
  await fireEvent(page, 'hotkey-cancelled');
  assert.equal((await bubbleState(page)).phase, 'idle');
  await waitFor(() => connection.closedAt, { what: 'the close' });
  await fireEvent(page, 'hotkey-released');
  assert.deepEqual(await injected(page), []);

  // Locked by a double press: the lock shows until the release that ends it.
  connection = await startDictation(page);
  await fireEvent(page, 'hotkey-locked');
  assert.equal(await shown('rec-lock'), true);
  connection.send({ text: 'закреплено' });
  await waitFor(async () => (await preview(page)).text === 'закреплено', { what: 'the text' });
  await fireEvent(page, 'hotkey-released', { limit: true });
  assert.equal(await shown('rec-lock'), false);
  assert.equal(await shown('limit-note'), true);
  await settled(page);
  assert.deepEqual(await injected(page), ['закреплено']);

  // The next dictation takes the note away; a plain release says nothing of ten minutes.
  connection = await startDictation(page);
  assert.equal(await shown('limit-note'), false);
  await fireEvent(page, 'hotkey-released');
  await settled(page);
  assert.equal(await shown('limit-note'), false);
  assert.deepEqual(pageErrors, []);
  await page.close();
});

test('a release while the socket still opens: the microphone closes, the audio goes once it opens', async () => {
  const { page } = await openBubble();
  const known = service.connections.length;
  service.holdOpen = true;
  let queued;
  try {
    await fireEvent(page, 'hotkey-pressed');
    await waitFor(() => page.evaluate(() => current.waiting.length >= 5), { timeout: 15000, what: 'audio waiting' });
    await fireEvent(page, 'hotkey-released');
    await waitFor(() => page.evaluate(() => current.captureDone), { what: 'the end of the capture' });
    assert.equal(await liveTracks(page), 0, 'the microphone is closed while the socket opens');
    assert.deepEqual(await bubbleState(page), { phase: 'finishing', isRec: false, panel: true, finishing: true, failure: false });
    queued = await waitingHeads(page);
    service.release();
  } finally {
    service.holdOpen = false;
  }
  const connection = await waitFor(() => service.connections[known], { what: 'the connection' });
  // The server sees the connection before the page sees it open; the page then sends all that
  // waited at once.
  const waited = await waitFor(() => page.evaluate(() => current.framesSent), { what: 'the page to send what waited' });
  await waitFor(() => connection.frames().length === waited, { what: 'the waiting frames' });
  assert.equal(connection.messages[0].text, '{"language":"ru"}');
  assert.ok(waited >= 5);
  assert.deepEqual(connection.frames().map((f) => int16Values(f.subarray(0, 32))), queued, 'the frames arrive as they waited, the padded one last');
  connection.send({ text: 'успел' });
  await settled(page);
  assert.deepEqual(await injected(page), ['успел']);
  await page.close();
});

// A lost socket is reopened and the new one carries the whole stream: the language message, every
// frame from the first, then the live ones. Each case cuts the TCP connection (no close frame) at
// one moment; the last socket must hold what every earlier one got, as its beginning, byte for
// byte, and the text it answers is the one pasted.
test('a lost socket: reopened, the whole stream again on the new one, the text pasted', async () => {
  const cut = (connection) => connection.socket.terminate();
  const cases = [
    ['one drop mid-dictation', async (page, first) => {
      await waitFor(() => first.frames().length >= 3, { timeout: 15000, what: 'audio' });
      cut(first);
    }],
    ['two drops', async (page, first) => {
      await waitFor(() => first.frames().length >= 2, { timeout: 15000, what: 'audio' });
      cut(first);
      const second = await waitFor(() => service.connections.at(-1) !== first && service.connections.at(-1), { what: 'the second socket' });
      await waitFor(() => second.frames().length >= first.frames().length + 2, { timeout: 15000, what: 'audio on the second' });
      cut(second);
    }],
    ['a drop before the first frame', async () => {}, { refuse: 1 }],
    ['a drop in the tail', async (page, first) => {
      await waitFor(() => first.frames().length >= 12, { timeout: 20000, what: 'audio' });
      await fireEvent(page, 'hotkey-released');
      await waitFor(() => page.evaluate(() => current.awaiting), { what: 'the last frame sent' });
      cut(first);
    }, { released: true }],
  ];
  for (const [name, drop, { refuse = 0, released = false } = {}] of cases) {
    const socketCount = { 'two drops': 3, 'a drop before the first frame': 1 }[name] ?? 2;
    const { page, consoleLines, pageErrors } = await openBubble();
    const known = service.connections.length;
    service.refuseNext = refuse;
    try {
      await fireEvent(page, 'hotkey-pressed');
      const first = await waitFor(() => service.connections[known], { timeout: 10000, what: `${name}: a socket` });
      await drop(page, first);
      if (!released) {
        const last = await waitFor(() => service.connections.length === known + socketCount && service.connections.at(-1), { what: `${name}: the socket after the drops` });
        // Enough frames that a stall of the fake microphone leaves some clean ones to place.
        await waitFor(() => last.frames().length >= 12, { timeout: 20000, what: `${name}: audio on the last socket` });
        assert.equal((await bubbleState(page)).phase, 'streaming', name);
        await fireEvent(page, 'hotkey-released');
      }
      const last = await waitFor(async () => {
        const newest = service.connections.at(-1);
        return service.connections.length === known + socketCount && newest.closedAt === null
          && await page.evaluate(() => current.awaiting) && newest;
      }, { timeout: 10000, what: `${name}: the last frame on the last socket` });
      assert.equal(await page.evaluate(() => current.catchingUp), true, `${name}: catching up until the new socket answers`);
      last.send({ text: `${name}: всё` });
      await settled(page, `${name}: the end`);
      assert.deepEqual(await injected(page), [`${name}: всё`], name);

      const sockets = service.connections.slice(known);
      assert.equal(sockets.length, socketCount, `${name}: sockets`);
      assert.equal(service.refuseNext, 0, `${name}: the refused opening was tried`);
      for (const socket of sockets) assert.equal(socket.messages[0]?.text, '{"language":"ru"}', `${name}: the language message first on every socket`);
      const whole = last.frames();
      for (const earlier of sockets.slice(0, -1)) {
        const got = earlier.frames();
        assert.ok(got.length <= whole.length && got.every((frame, i) => frame.equals(whole[i])), `${name}: the last socket begins with what an earlier one got`);
      }
      checkOrder(whole);
      const captured = Number(consoleLines.map((l) => l.text.match(/^\[Dorvex\] capture stopped: (\d+) samples$/)?.[1]).find(Boolean));
      assert.ok(whole.length * 4096 >= captured && whole.length * 4096 - captured < 4096, `${name}: ${captured} samples captured, ${whole.length} frames on the last socket`);
      assert.equal((await bubbleState(page)).failure, false, name);
      assert.equal(await page.evaluate(() => getComputedStyle(document.getElementById('catch-up-note')).display), 'none', `${name}: caught up`);
      assert.deepEqual(pageErrors, [], name);
    } finally {
      service.refuseNext = 0;
      await page.close();
    }
  }
});

test('the bubble tells that it catches up while the socket is away, not that it failed', async () => {
  const { page } = await openBubble();
  const first = await startDictation(page);
  await waitFor(() => first.frames().length >= 2, { timeout: 15000, what: 'audio' });
  first.send({ text: 'до обрыва' });
  await waitFor(async () => (await preview(page)).text === 'до обрыва', { what: 'the text' });
  service.holdOpen = true;
  let second;
  try {
    first.socket.terminate();
    await waitFor(() => page.evaluate(() => getComputedStyle(document.getElementById('catch-up-note')).display === 'block'), { what: 'the catching-up line' });
    const note = await page.evaluate(() => document.getElementById('catch-up-note').textContent);
    assert.equal(note, 'Связь прервалась — догоняем…');
    assert.deepEqual(await bubbleState(page), { phase: 'streaming', isRec: true, panel: true, finishing: false, failure: false });
    assert.equal((await preview(page)).text, 'до обрыва', 'the text so far stays');
  } finally {
    service.holdOpen = false;
    service.release();
  }
  second = await waitFor(() => service.connections.at(-1) !== first && service.connections.at(-1), { what: 'the new socket' });
  await waitFor(() => second.frames().length > first.frames().length, { timeout: 15000, what: 'the replay' });
  second.send({ text: 'до обрыва и после' });
  await waitFor(() => page.evaluate(() => getComputedStyle(document.getElementById('catch-up-note')).display === 'none'), { what: 'caught up' });
  await fireEvent(page, 'hotkey-released');
  await settled(page);
  assert.deepEqual(await injected(page), ['до обрыва и после']);
  await page.close();
});

test('a dictation ends by itself at 30 minutes of audio, as at a release, and says so', async () => {
  const { page, pageErrors } = await openBubble({ holdMic: true });
  const connection = await startDictation(page);
  const limit = Math.ceil((30 * 60 * 16000) / 4096);
  // No live microphone here: the audio handler gets the frames at once, 64 at a time.
  const feed = (blocks) => page.evaluate((count) => {
    const block = new Float32Array(4096 * 64).fill(0.01);
    const seen = [];
    let note = null;
    for (let i = 0; i < count; i++) {
      current.take(block);
      seen.push(current.phase);
      if (current.phase === 'finishing' && note === null) note = getComputedStyle(document.getElementById('longest-note')).display;
    }
    return { seen, note };
  }, blocks);
  const before = Math.floor((limit - 1) / 64);  // blocks that stay under the limit
  assert.ok((await feed(before)).seen.every((p) => p === 'streaming'));
  connection.send({ text: 'полчаса' });
  await waitFor(() => page.evaluate(() => current.text === 'полчаса'), { timeout: 15000, what: 'the text' });
  const { seen, note } = await feed(3);
  assert.deepEqual(seen.slice(0, 1), ['finishing'], 'finishing from the frame at the limit on');
  assert.equal(note, 'block', 'the line shows');
  assert.equal(await page.evaluate(() => document.getElementById('longest-note').textContent), 'Запись остановлена: диктовка не длиннее 30 минут');
  await waitFor(() => connection.frames().length === limit, { timeout: 30000, what: 'every frame up to the limit' });
  await settled(page);
  assert.equal(connection.frames().length, limit, 'nothing after the limit');
  // The chord is still held: the text waits for its release.
  await fireEvent(page, 'hotkey-released');
  assert.deepEqual(await injected(page), ['полчаса']);
  assert.deepEqual(pageErrors, []);
  await page.close();
});

test('a press while the last one finishes starts a new dictation; both texts are pasted, in order', async () => {
  const { page } = await openBubble();
  const first = await startDictation(page);
  await waitFor(() => first.frames().length >= 1, { timeout: 15000, what: 'audio' });
  first.send({ text: 'первая' });
  await fireEvent(page, 'hotkey-released');
  const second = await startDictation(page);
  assert.deepEqual(await bubbleState(page), { phase: 'streaming', isRec: true, panel: true, finishing: false, failure: false },
    'the bubble shows the new dictation');
  await waitFor(() => second.frames().length >= 1, { timeout: 15000, what: 'audio on the new stream' });
  // The first one's late answer arrives while the chord is held again: kept, and not pasted into
  // the held keys.
  await waitFor(() => page.evaluate(() => unpasted[0].awaiting), { what: 'the first one waiting for answers' });
  first.send({ text: 'первая целиком' });
  await waitFor(() => first.closedAt, { timeout: 5000, what: 'the first close' });
  assert.deepEqual(await injected(page), []);
  assert.equal(second.closedAt, null);
  assert.equal((await bubbleState(page)).phase, 'streaming');
  assert.equal(await liveTracks(page), 1);
  second.send({ text: 'вторая' });
  await waitFor(async () => (await preview(page)).text === 'вторая', { what: 'the second text' });
  await fireEvent(page, 'hotkey-released');
  assert.deepEqual(await injected(page), ['первая целиком']);
  await settled(page);
  assert.deepEqual(await injected(page), ['первая целиком', 'вторая']);
  assert.equal(await liveTracks(page), 0);
  await page.close();
});

test('the stream address carries the stored token percent-encoded, read anew at every start', async () => {
  const { page } = await openBubble({ holdMic: true });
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

test('texts replace the preview; the paste is the trimmed text; blank text and refusals', async () => {
  const { page, consoleLines } = await openBubble({ holdMic: true });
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
  connection.send({ text: ' \t привет,  мир\u00a0\u2003\n' });
  await waitFor(async () => (await preview(page)).text.includes('привет'), { what: 'final text' });
  for (const ignored of [{ text: '' }, {}, 'not json']) connection.send(ignored);
  // The server sends in order: once this one is shown, the ignored ones before it have been seen.
  connection.send({ text: ' \t привет,  мир\u00a0\u2003\n' });
  await new Promise((r) => setTimeout(r, 200));
  assert.deepEqual(await preview(page), { text: ' \t привет,  мир\u00a0\u2003\n', shown: true });
  await fireEvent(page, 'hotkey-released');
  await settled(page);
  assert.deepEqual(await injected(page), ['привет,  мир']);
  assert.equal((await preview(page)).shown, false);

  // The next dictation starts with an empty preview: without text of its own it delivers nothing.
  await startDictation(page);
  assert.deepEqual(await preview(page), { text: '', shown: false });
  await fireEvent(page, 'hotkey-released');
  await settled(page);

  // White space only: nothing is sent.
  const blank = await startDictation(page);
  blank.send({ text: ' \u00a0\n\t ' });
  await waitFor(async () => (await preview(page)).shown, { what: 'blank text shown' });
  await fireEvent(page, 'hotkey-released');
  await settled(page);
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

// A service that misbehaves: answers before the language message, text that is not JSON, 10 MB of
// text, control characters, then a close in the middle of the stream. The page stays responsive,
// its preview stays one line inside the window, and the newest good text is still pasted.
test('a hostile service: odd, huge and early answers and a close mid-stream', async () => {
  const { page, pageErrors } = await openBubble({ holdMic: true });
  const known = service.connections.length;
  await fireEvent(page, 'hotkey-pressed');
  const connection = await waitFor(() => service.connections[known], { timeout: 10000, what: 'a connection' });
  await page.evaluate(() => {
    window.__previews = [];
    new MutationObserver(() => window.__previews.push(document.getElementById('text-preview').textContent))
      .observe(document.getElementById('text-preview'), { childList: true, characterData: true, subtree: true });
  });
  connection.send({ text: 'раньше языка' });  // sent at once, before the page's language message
  for (const odd of ['not json', '{"text":', '[1,2', 'null', '{"text":{"a":1}}', '{"text":42}', '\u0000\u0001']) connection.send(odd);
  connection.send({ text: 'после' });
  await waitFor(async () => (await preview(page)).text === 'после', { what: 'the text after the odd answers' });
  assert.deepEqual(await page.evaluate(() => window.__previews), ['раньше языка', 'после'], 'only texts are shown');
  const huge = 'слово '.repeat(Math.ceil(10e6 / 12));
  connection.send({ text: huge });
  connection.send({ text: 'конец\u0000\u0007\u001b[31m' });
  // 10 MB through the socket and the page take a while on a loaded machine: the bound is for a
  // page that never gets there.
  await waitFor(async () => (await preview(page)).text.includes('конец'), { timeout: 40000, what: 'the last text' });
  const shown = await page.evaluate(() => {
    const el = document.getElementById('text-preview');
    const box = el.getBoundingClientRect();
    return { length: el.textContent.length, left: box.left, right: box.right };
  });
  assert.ok(shown.length < 2100, `the preview holds a line, not ${shown.length} characters`);
  assert.ok(shown.left >= 0 && shown.right <= 300, `the preview stays inside the window: ${JSON.stringify(shown)}`);
  // The page still answers a script: nothing holds its main thread for good (the bound is for a
  // hang; a loaded machine may take seconds).
  const answered = await Promise.race([page.evaluate(() => 1), new Promise((done) => setTimeout(done, 30000, 'no answer'))]);
  assert.equal(answered, 1, 'the page answers');
  connection.socket.terminate();  // no close frame: the stream just ends
  await fireEvent(page, 'hotkey-released');
  await settled(page);
  assert.deepEqual(await injected(page), ['конец\u0000\u0007\u001b[31m']);
  assert.deepEqual(pageErrors, []);
  await page.close();
});

test('no microphone, audio chain or socket outlives its dictation', async () => {
  const { page, consoleLines } = await openBubble({ holdMic: true });
  const before = service.connections.length;

  // Stopped before the microphone answered: the late grant is released at once, the socket closed.
  await fireEvent(page, 'hotkey-pressed');
  await fireEvent(page, 'hotkey-released');
  await settled(page);
  await micControl(page, 'grant', 0);
  await waitFor(() => page.evaluate(() => window.__mic.streams.length === 1), { what: 'the late grant' });
  await waitFor(async () => (await liveTracks(page)) === 0, { what: 'the late microphone released' });
  await waitFor(() => service.connections[before]?.closedAt, { what: 'the socket closed' });
  assert.deepEqual(await page.evaluate(() => [current.mediaStream, current.audioCtx, current.proc]), [null, null, null]);

  // A failure of an ended dictation's request does not stop the dictation that followed it.
  await fireEvent(page, 'hotkey-pressed');
  await fireEvent(page, 'hotkey-released');
  await fireEvent(page, 'hotkey-pressed');
  await micControl(page, 'refuse', 1);
  await new Promise((r) => setTimeout(r, 100));
  assert.equal(await page.evaluate(() => isRec), true);
  await micControl(page, 'grant', 2);
  const third = await waitFor(() => service.connections[before + 2], { what: 'the third connection' });
  await waitFor(() => third.frames().length >= 1, { timeout: 10000, what: 'audio' });
  assert.equal(await liveTracks(page), 1);
  await fireEvent(page, 'hotkey-released');
  await settled(page);
  assert.equal(await liveTracks(page), 0);
  await waitFor(() => service.connections.slice(before).every((c) => c.closedAt), { what: 'every socket closed' });

  // A refusal while the dictation runs ends it with the error line and closes its socket.
  await fireEvent(page, 'hotkey-pressed');
  const fourth = await waitFor(() => service.connections[before + 3], { what: 'the fourth connection' });
  await micControl(page, 'refuse', 3);
  await settled(page);
  assert.ok(consoleLines.some((l) => l.type === 'error' && l.text.startsWith('[Dorvex] Mic error:')));
  await waitFor(() => fourth.closedAt, { what: 'its socket closed' });
  assert.equal((await bubbleState(page)).failure, false, 'a microphone failure is not a service failure');
  await page.close();
});
