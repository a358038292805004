// The bubble page's states, drawing, hint and moving, in Chromium with a fake host bridge.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { launchBrowser, servePages, fakeBridgeScript, bridgeCalls, fireEvent, waitFor } from './support/index.mjs';
import { micScript, micRequests, startStreamServer } from './support/media.mjs';

let browser;
let service;
let pages;
let refusingPages;

before(async () => {
  browser = await launchBrowser({ args: ['--use-fake-device-for-media-stream', '--use-fake-ui-for-media-stream'] });
  // A service that takes the stream and says nothing; these tests hold the microphone, so no audio flows.
  service = await startStreamServer();
  const substitutions = { DORVEX_API_ORIGIN: service.origin };
  pages = await servePages({ substitutions });
  refusingPages = await servePages({ substitutions, headers: { 'permissions-policy': 'microphone=()' } });
});

after(async () => {
  await browser?.close();
  await pages?.close();
  await refusingPages?.close();
  await service?.close();
});

async function openBubble({ bridge = {}, holdMic = true, server = pages, beforeLoad } = {}) {
  const page = await browser.newPage();
  // As wide as the recording window: the fake host does not resize, and the panel must be reachable.
  await page.setViewportSize({ width: 300, height: 140 });
  const consoleLines = [];
  page.on('console', (message) => consoleLines.push({ type: message.type(), text: message.text() }));
  const pageErrors = [];
  page.on('pageerror', (error) => pageErrors.push(error));
  await page.addInitScript(fakeBridgeScript(bridge));
  if (holdMic !== null) await page.addInitScript(micScript({ hold: holdMic }));
  if (beforeLoad) await beforeLoad(page);
  await page.goto(server.url('bubble.html'));
  return { page, consoleLines, pageErrors };
}

const dorvexLines = (lines) => lines.filter((l) => l.text.startsWith('[Dorvex] ')).map((l) => l.text);
const sizes = (calls) => calls.invokes.filter((c) => c.name === 'set_window_size').map((c) => c.args);

function viewState(page) {
  return page.evaluate(() => {
    const shown = (id) => getComputedStyle(document.getElementById(id)).display !== 'none';
    return {
      isRec,
      orb: shown('orb'),
      panel: getComputedStyle(document.getElementById('rec-panel')).display,
      preview: shown('text-preview'),
      hint: shown('tooltip'),
      bubbleWidth: document.getElementById('bubble').getBoundingClientRect().width,
      timer: document.getElementById('rec-timer').textContent,
    };
  });
}

const IDLE = { isRec: false, orb: true, panel: 'none', preview: false, hint: false, bubbleWidth: 56 };
const RECORDING = { isRec: true, orb: false, panel: 'flex', preview: false, hint: false, bubbleWidth: 280 };

function assertState(actual, expected, what) {
  for (const [key, value] of Object.entries(expected)) assert.equal(actual[key], value, `${what}: ${key}`);
}

test('document as the host serves it', async () => {
  const { page, pageErrors } = await openBubble();
  const doc = await page.evaluate(() => ({
    lang: document.documentElement.lang,
    title: document.title,
    ids: [...document.querySelectorAll('[id]')].map((e) => e.id),
    drag: document.getElementById('bubble').getAttribute('data-drag-region'),
    orb: [orb.width, orb.height, orb.getBoundingClientRect().width, orb.getBoundingClientRect().height],
    wave: [waveform.width, waveform.height],
    hint: document.getElementById('tooltip').textContent,
    lang2: document.getElementById('rec-lang').textContent,
    background: [getComputedStyle(document.documentElement).backgroundColor, getComputedStyle(document.body).backgroundColor],
    placeholders: /@[A-Z_]+@/.test(document.documentElement.outerHTML),
  }));
  assert.equal(doc.lang, 'ru');
  assert.equal(doc.title, 'Bubble');
  assert.deepEqual(doc.ids, ['bubble', 'orb', 'tooltip', 'rec-panel', 'rec-dot', 'rec-timer', 'waveform', 'stop-btn', 'rec-lang', 'text-preview', 'fail-mark']);
  assert.equal(doc.drag, '');
  assert.deepEqual(doc.orb, [112, 112, 56, 56]);
  assert.deepEqual(doc.wave, [200, 36]);
  assert.equal(doc.hint, 'Ctrl+Win — диктовка');
  assert.equal(doc.lang2, 'RU');
  assert.deepEqual(doc.background, ['rgba(0, 0, 0, 0)', 'rgba(0, 0, 0, 0)']);
  assert.equal(doc.placeholders, false);
  assertState(await viewState(page), IDLE, 'at load');
  assert.deepEqual(pageErrors, []);
  await page.close();
});

test('hotkeys start and stop one dictation, resize the window and log each event', async () => {
  const { page, consoleLines, pageErrors } = await openBubble();
  await waitFor(() => dorvexLines(consoleLines).length > 0, { what: 'bridge ready line' });

  await fireEvent(page, 'hotkey-released');
  assertState(await viewState(page), IDLE, 'release while idle');

  await fireEvent(page, 'hotkey-pressed');
  assertState(await viewState(page), { ...RECORDING, timer: '0:00' }, 'after press');
  await fireEvent(page, 'hotkey-pressed');
  assertState(await viewState(page), RECORDING, 'second press');

  await fireEvent(page, 'hotkey-released');
  assertState(await viewState(page), IDLE, 'after release');

  const calls = await bridgeCalls(page);
  assert.deepEqual(calls.invokes.map((c) => [c.name, c.args]), [
    ['show_orb', { shown: true }],
    ['show_orb', { shown: false }],
    ['set_window_size', { width: 300, height: 140 }],
    ['show_orb', { shown: true }],
    ['set_window_size', { width: 64, height: 140 }],
  ]);
  // One dictation, one microphone request, exactly as the page asks for it.
  assert.deepEqual(await micRequests(page), [{ audio: true }]);
  const lines = dorvexLines(consoleLines);
  assert.match(lines[0], /^\[Dorvex\] .*bridge.*ready/i);
  assert.deepEqual(lines.slice(1), ['[Dorvex] hotkey-released', '[Dorvex] hotkey-pressed', '[Dorvex] hotkey-pressed', '[Dorvex] hotkey-released']);
  assert.deepEqual(pageErrors, []);
  await page.close();
});

test('clicks: the orb starts; the stop button and hotkey-released stop', async () => {
  const { page } = await openBubble();

  await page.click('#orb');
  assertState(await viewState(page), RECORDING, 'orb click');
  await page.click('#stop-btn');
  assertState(await viewState(page), IDLE, 'stop button');

  await page.click('#orb');
  assertState(await viewState(page), RECORDING, 'orb click again');
  await fireEvent(page, 'hotkey-released');
  assertState(await viewState(page), IDLE, 'hotkey-released');

  const recordingSizes = sizes(await bridgeCalls(page)).filter((s) => s.width === 300 || s.width === 64);
  assert.deepEqual(recordingSizes.slice(-2), [{ width: 300, height: 140 }, { width: 64, height: 140 }]);
  await page.close();
});

test('without the bridge the page keeps polling, clicks still toggle, a late bridge brings the hotkeys', async () => {
  const { page, consoleLines, pageErrors } = await openBubble({ bridge: { absent: true } });
  await page.click('#orb');
  assertState(await viewState(page), RECORDING, 'click without bridge');
  await page.click('#stop-btn');
  assertState(await viewState(page), IDLE, 'stop without bridge');
  // The page looks for the bridge every 100 ms: 350 ms is three looks, none of which may log.
  await page.waitForTimeout(350);
  assert.deepEqual(dorvexLines(consoleLines), []);

  await page.evaluate(() => window.__fakeBridge.install());
  await waitFor(() => dorvexLines(consoleLines).length === 1, { timeout: 3000, what: 'bridge found by polling' });
  await fireEvent(page, 'hotkey-pressed');
  assertState(await viewState(page), RECORDING, 'hotkey after late bridge');
  await fireEvent(page, 'hotkey-released');
  const calls = await bridgeCalls(page);
  assert.deepEqual(calls.invokes.map((c) => c.name), ['show_orb', 'show_orb', 'set_window_size', 'show_orb', 'set_window_size']);
  assert.deepEqual(pageErrors, []);
  await page.close();
});

test('a failed resize is ignored', async () => {
  const { page, pageErrors } = await openBubble({ bridge: { answers: { set_window_size: { reject: 'no window' } } } });
  await fireEvent(page, 'hotkey-pressed');
  assertState(await viewState(page), RECORDING, 'start');
  await fireEvent(page, 'hotkey-released');
  assertState(await viewState(page), IDLE, 'stop');
  assert.deepEqual(pageErrors, []);
  await page.close();
});

test('timer reads 0:00 at the start, 1:05 after 65 s and 60:00 after an hour', async () => {
  const start = new Date('2026-03-01T10:00:00.400Z').getTime();
  const { page } = await openBubble({ beforeLoad: (p) => p.clock.install({ time: start }) });
  await page.clock.pauseAt(start + 5000);
  await fireEvent(page, 'hotkey-pressed');
  const timer = () => page.evaluate(() => document.getElementById('rec-timer').textContent);
  assert.equal(await timer(), '0:00');
  await page.clock.runFor(999);
  assert.equal(await timer(), '0:00');
  await page.clock.fastForward(64001);
  assert.equal(await timer(), '1:05');
  await page.clock.fastForward(3600000 - 65000);
  assert.equal(await timer(), '60:00');
  await page.clock.fastForward(15 * 60000 + 30000);
  assert.equal(await timer(), '75:30');
  await fireEvent(page, 'hotkey-released');
  await page.clock.fastForward(5000);
  assert.equal(await timer(), '75:30', 'the counter keeps its last text after a stop');
  await fireEvent(page, 'hotkey-pressed');
  assert.equal(await timer(), '0:00', 'the next start rewrites it');
  await page.close();
});

test('level meter bar heights and colours read back from the canvas', async () => {
  const { page } = await openBubble();
  const cases = [
    { name: 'silence', fill: 'silence', heights: Array(20).fill(2) },
    { name: '0.1 with both signs', fill: 'tenth', heights: Array(20).fill(14) },
    { name: 'overflowing', fill: 'loud', heights: Array(20).fill(36) },
    // bar 3 gets 0.2 (28 px); the 16 samples no bar uses are loud and change nothing.
    { name: 'one bar, tail unused', fill: 'mixed', heights: Array.from({ length: 20 }, (_, i) => (i === 3 ? 28 : 2)) },
  ];
  for (const c of cases) {
    const drawn = await page.evaluate((fill) => {
      const samples = new Float32Array(4096);
      for (let i = 0; i < samples.length; i++) {
        if (fill === 'tenth') samples[i] = i % 2 ? 0.1 : -0.1;
        if (fill === 'loud') samples[i] = 0.5;
        if (fill === 'mixed') samples[i] = (i >= 3 * 204 && i < 4 * 204) ? 0.2 : (i >= 4080 ? 1 : 0);
      }
      drawWaveform(samples);
      const { data } = waveform.getContext('2d').getImageData(0, 0, 200, 36);
      const alpha = (x, y) => data[(y * 200 + x) * 4 + 3];
      const rgb = (x, y) => Array.from(data.slice((y * 200 + x) * 4, (y * 200 + x) * 4 + 3));
      const bars = [];
      for (let i = 0; i < 20; i++) {
        let height = 0, top = -1, bottom = -1;
        for (let y = 0; y < 36; y++) if (alpha(10 * i + 3, y) > 127) { height++; if (top < 0) top = y; bottom = y; }
        const row = top < 0 ? 18 : Math.round((top + bottom) / 2);
        const widthRow = [];
        for (let x = 10 * i; x < 10 * i + 10; x++) widthRow.push(alpha(x, row) > 127 ? 1 : 0);
        bars.push({ height, top, bottom, width: widthRow.join(''), topColour: top < 0 ? null : rgb(10 * i + 3, top), bottomColour: top < 0 ? null : rgb(10 * i + 3, bottom) });
      }
      return bars;
    }, c.fill);
    assert.deepEqual(drawn.map((b) => b.height), c.heights, c.name);
    for (const [i, bar] of drawn.entries()) {
      assert.equal(bar.top, Math.max(0, Math.round(18 - c.heights[i] / 2)), `${c.name}: bar ${i} centred on row 18`);
      if (c.heights[i] > 2) assert.equal(bar.width, '1111111000', `${c.name}: bar ${i} is 7 px wide, 3 apart`);
    }
    if (c.fill === 'tenth') {
      const near = (a, b) => a.every((v, k) => Math.abs(v - b[k]) <= 12);
      assert.ok(near(drawn[0].topColour, [167, 139, 250]), `top of a bar is #a78bfa, got ${drawn[0].topColour}`);
      assert.ok(near(drawn[0].bottomColour, [124, 58, 237]), `bottom of a bar is #7c3aed, got ${drawn[0].bottomColour}`);
    }
  }
  await page.close();
});

// The reference orb, drawn from its geometry: centre (56,56), r 46, phase t = n / 150 at frame n
// of a 60 Hz display.
function referenceOrb(frameNumber) {
  const canvas = document.createElement('canvas');
  canvas.width = canvas.height = 112;
  const c = canvas.getContext('2d');
  const t = frameNumber / 150;
  const disc = (x, y, radius, fill) => { c.fillStyle = fill; c.beginPath(); c.arc(x, y, radius, 0, Math.PI * 2); c.fill(); };
  const glow = c.createRadialGradient(56, 56, 42, 56, 56, 60);
  glow.addColorStop(0, `rgba(124,58,237,${0.2 + 0.1 * Math.sin(2 * t)})`);
  glow.addColorStop(1, 'rgba(124,58,237,0)');
  disc(56, 56, 60, glow);
  const body = c.createRadialGradient(56 + 13.8 * Math.cos(t), 56 + 13.8 * Math.sin(t), 0, 56, 56, 46);
  [[0, '#c084fc'], [0.3, '#a78bfa'], [0.6, '#8b5cf6'], [0.85, '#7c3aed'], [1, '#6d28d9']].forEach(([o, col]) => body.addColorStop(o, col));
  disc(56, 56, 46, body);
  const sx = 56 + 16.1 * Math.cos(1.3 * t), sy = 56 + 16.1 * Math.sin(1.3 * t);
  const shimmer = c.createRadialGradient(sx, sy, 0, sx, sy, 20.7);
  shimmer.addColorStop(0, 'rgba(255,255,255,0.28)');
  shimmer.addColorStop(1, 'rgba(255,255,255,0)');
  disc(sx, sy, 20.7, shimmer);
  c.fillStyle = c.strokeStyle = 'rgba(255,255,255,0.9)';
  c.beginPath();
  c.roundRect(51, 48, 10, 14, 5);
  c.fill();
  c.lineWidth = 2;
  c.lineCap = 'round';
  c.beginPath();
  c.arc(56, 57, 9, 0.15 * Math.PI, 0.85 * Math.PI, false);
  c.stroke();
  c.beginPath();
  c.moveTo(56, 66);
  c.lineTo(56, 71);
  c.stroke();
  return c.getImageData(0, 0, 112, 112).data;
}

// Compares the orb on the canvas with the reference at frame number n of a 60 Hz display; with
// `drawAt`, the page draws at that time first, in the same task, so its own loop cannot step in.
function orbDifference(page, frameNumber, drawAt = null) {
  return page.evaluate(([n, ref, drawTime]) => {
    if (drawTime !== null) drawOrb(drawTime);
    const actual = orb.getContext('2d').getImageData(0, 0, 112, 112).data;
    // eslint-disable-next-line no-new-func
    const expected = new Function(`return (${ref})`)()(n);
    let largest = 0;
    for (let i = 0; i < actual.length; i++) largest = Math.max(largest, Math.abs(actual[i] - expected[i]));
    const at = (x, y) => Array.from(actual.slice((y * 112 + x) * 4, (y * 112 + x) * 4 + 4));
    return { worst: largest, capsule: at(56, 55), corner: at(0, 0) };
  }, [frameNumber, referenceOrb.toString(), drawAt]);
}

test('orb pixels at the phases of known 60 Hz frames match the reference geometry', async () => {
  const { page } = await openBubble();
  for (const frameNumber of [0, 100, 940]) {
    // The phase follows the clock: frame n of a 60 Hz display is n / 60 seconds after load.
    const { worst, capsule, corner } = await orbDifference(page, frameNumber, (frameNumber * 1000) / 60);
    assert.ok(worst <= 1, `frame ${frameNumber}: largest channel difference ${worst}`);
    // The glyph is there: the capsule's centre is near-white, the corners are empty.
    assert.ok(capsule.slice(0, 3).every((v) => v > 230), `capsule at frame ${frameNumber}: ${capsule}`);
    assert.equal(corner[3], 0, 'corner outside the glow');
  }
  await page.close();
});

// A host that draws the orb itself says so; one without the command, or that does not draw it,
// leaves the orb to the page.
test('the orb is left to a host that draws it, and drawn by the page for any other', async () => {
  const cases = [
    { what: 'host draws it', answer: { value: { drawn: true } }, pageDraws: false },
    { what: 'host does not', answer: { value: { drawn: false } }, pageDraws: true },
    { what: 'host without the command', answer: { reject: 'Command show_orb not found' }, pageDraws: true },
    { what: 'host with an odd answer', answer: { value: 'yes' }, pageDraws: true },
  ];
  for (const { what, answer, pageDraws } of cases) {
    const { page, pageErrors } = await openBubble({
      bridge: { answers: { show_orb: answer } },
      beforeLoad: (p) => p.clock.install({ time: 0 }),
    });
    await page.clock.runFor(500);
    const drawing = () => page.evaluate(() => ({
      frame,
      empty: orb.getContext('2d').getImageData(0, 0, 112, 112).data.every((v) => v === 0),
    }));
    const before = await drawing();
    await page.clock.runFor(5000);
    const after = await drawing();
    if (pageDraws) {
      assert.ok(after.frame >= before.frame + 4 && !after.empty, `${what}: the page draws the orb (${JSON.stringify(after)})`);
    } else {
      assert.deepEqual([before, after], [{ frame: 1, empty: true }, { frame: 1, empty: true }], `${what}: the canvas stays empty`);
      // The orb still takes the click, and the host learns when it hides and shows again.
      await page.click('#orb');
      assertState(await viewState(page), RECORDING, `${what}: orb click`);
      await page.click('#stop-btn');
      assertState(await viewState(page), IDLE, `${what}: stop`);
      assert.equal((await drawing()).frame, 1, `${what}: no frame after the dictation`);
    }
    const shown = (await bridgeCalls(page)).invokes.filter((c) => c.name === 'show_orb').map((c) => c.args.shown);
    assert.deepEqual(shown, pageDraws ? [true] : [true, false, true], what);
    assert.deepEqual(pageErrors, [], what);
    await page.close();
  }
});

test('the orb keeps its speed at a few frames a second and rests while it is not displayed', async () => {
  const { page } = await openBubble({ beforeLoad: (p) => p.clock.install({ time: 0 }) });
  await page.clock.pauseAt(1000);
  const frames = () => page.evaluate(() => frame);
  const before = await frames();
  await page.clock.runFor(10000);
  const drawn = (await frames()) - before;
  // A frame per display refresh would be 600 in 10 s; the orb's slow motions need a few.
  assert.ok(drawn >= 8 && drawn <= 12, `${drawn} frames drawn in 10 s`);
  // What is on the canvas is the reference at the phase of the page's clock when it was drawn:
  // an animation frame shortly after one of the last turns of its period.
  const now = await page.evaluate(() => performance.now());
  let best = Infinity;
  for (let ms = Math.floor(now / 1000) * 1000 - 1000; ms <= now; ms += 4) {
    best = Math.min(best, (await orbDifference(page, (ms * 60) / 1000)).worst);
  }
  assert.ok(best <= 1, `phase after 10 s: largest channel difference ${best}`);

  await fireEvent(page, 'hotkey-pressed');
  const recording = await frames();
  await page.clock.runFor(5000);
  assert.equal(await frames(), recording, 'nothing is drawn while the panel covers the orb');
  await fireEvent(page, 'hotkey-released');
  await page.clock.runFor(1000);
  assert.ok((await frames()) > recording, 'the orb moves again after the dictation');
  await page.close();
});

test('the hint shows inside the window on hover, also after a dictation', async () => {
  const { page } = await openBubble();
  const hintBox = () => page.evaluate(() => {
    const r = document.getElementById('tooltip').getBoundingClientRect();
    return { shown: getComputedStyle(document.getElementById('tooltip')).display !== 'none', left: r.left, top: r.top, right: r.right, bottom: r.bottom };
  });
  const checkShown = async (what) => {
    const box = await hintBox();
    assert.ok(box.shown, `${what}: hint shown`);
    const size = sizes(await bridgeCalls(page)).at(-1);
    assert.ok(box.left >= 0 && box.top >= 56 && box.right <= size.width && box.bottom <= size.height,
      `${what}: hint ${JSON.stringify(box)} inside the window ${JSON.stringify(size)} and under the orb`);
    assert.ok(size.width >= 64 && size.width <= 300 && size.height === 140);
  };
  await page.mouse.move(28, 28);
  await checkShown('first hover');
  await page.mouse.move(40, 120);
  assert.equal((await hintBox()).shown, false);
  assert.deepEqual(sizes(await bridgeCalls(page)).at(-1), { width: 64, height: 140 });

  await page.mouse.move(28, 28);
  await page.mouse.down();
  await page.mouse.up();
  assert.equal((await hintBox()).shown, false, 'hidden while recording');
  await fireEvent(page, 'hotkey-released');
  await page.mouse.move(200, 120);
  await page.mouse.move(28, 28);
  await checkShown('hover after a dictation');
  await page.close();
});

test('a press that travels 3 px moves the window; a press released in place clicks', async () => {
  const { page } = await openBubble();
  const drags = async () => (await bridgeCalls(page)).drags.length;

  // Pressed, moved 2 px and released: still a click.
  await page.mouse.move(28, 28);
  await page.mouse.down();
  await page.mouse.move(30, 28);
  await page.mouse.up();
  assert.equal(await drags(), 0);
  assertState(await viewState(page), RECORDING, 'short press starts');
  await fireEvent(page, 'hotkey-released');

  // Pressed and dragged: the host gets a press on the drag region, the orb no click.
  await page.mouse.move(28, 28);
  await page.mouse.down();
  await page.mouse.move(31, 28);
  await page.mouse.move(40, 35);
  await page.mouse.up();
  const calls = await bridgeCalls(page);
  assert.deepEqual(calls.drags.map((d) => d.clickCount), [1]);
  assertState(await viewState(page), IDLE, 'a move is not a click');

  // The next press in place is a click again.
  await page.mouse.click(28, 28);
  assertState(await viewState(page), RECORDING, 'click after a move');

  // While recording the panel can be dragged too, but not from the stop button.
  const stop = await page.locator('#stop-btn').boundingBox();
  await page.mouse.move(stop.x + 10, stop.y + 15);
  await page.mouse.down();
  await page.mouse.move(stop.x + 20, stop.y + 15);
  await page.mouse.up();
  assert.equal(await drags(), 1, 'no move from the stop button');
  assertState(await viewState(page), IDLE, 'the stop button keeps its click');
  await fireEvent(page, 'hotkey-pressed');
  await page.mouse.move(80, 26);
  await page.mouse.down();
  await page.mouse.move(90, 30);
  await page.mouse.up();
  assert.equal(await drags(), 2, 'the panel moves the window');
  assertState(await viewState(page), RECORDING, 'still recording');
  await page.close();
});

test('a refused microphone returns the bubble to idle with the error line', async () => {
  const { page, consoleLines } = await openBubble({ server: refusingPages, holdMic: null });
  await fireEvent(page, 'hotkey-pressed');
  await waitFor(async () => !(await page.evaluate(() => isRec)), { what: 'return to idle' });
  assertState(await viewState(page), IDLE, 'after refusal');
  const errors = consoleLines.filter((l) => l.type === 'error' && l.text.startsWith('[Dorvex] Mic error:'));
  assert.equal(errors.length, 1, JSON.stringify(consoleLines));
  assert.deepEqual(sizes(await bridgeCalls(page)), [{ width: 300, height: 140 }, { width: 64, height: 140 }]);
  await page.close();
});

test('the preview stays inside the window and shows the newest words of a long text', async () => {
  const { page } = await openBubble();
  const known = service.connections.length;
  await fireEvent(page, 'hotkey-pressed');
  const connection = await waitFor(() => service.connections[known], { what: 'the stream' });
  await waitFor(() => connection.messages.length > 0, { what: 'the language message' });
  const words = Array.from({ length: 60 }, (_, i) => `слово${i}`).join(' ');
  const cases = [
    ['a short text, whole', 'Привет, мир', 'Привет, мир'],
    ['a long text, its newest words', `${words} самый конец`, /^…слово\d+ .* самый конец$/],
    ['one word too long for the line, its end', `${'д'.repeat(200)}конец`, /^…д+конец$/],
    ['short again', 'Снова коротко', 'Снова коротко'],
  ];
  for (const [name, text, shown] of cases) {
    connection.send({ text });
    await waitFor(() => page.evaluate((t) => current.text === t, text), { what: name });
    const view = await page.evaluate(() => {
      const el = document.getElementById('text-preview');
      const box = el.getBoundingClientRect();
      return { text: el.textContent, left: box.left, right: box.right, height: box.height, fits: el.scrollWidth <= el.clientWidth };
    });
    if (typeof shown === 'string') assert.equal(view.text, shown, name); else assert.match(view.text, shown, name);
    assert.ok(view.left >= 0 && view.right <= 300 && view.fits && view.height < 40, `${name}: ${JSON.stringify(view)}`);
    if (typeof shown !== 'string') {
      // As much of the end as fits: one more word (or letter) would not.
      const longer = await page.evaluate(([full, part]) => {
        const el = document.getElementById('text-preview');
        const rest = part.slice(1);
        const before = full.slice(0, full.length - rest.length).trimEnd();
        const more = /\s/.test(full[full.length - rest.length - 1]) ? before.slice(before.search(/\S+$/)) + ' ' : before.slice(-1);
        el.textContent = `…${more}${rest}`;
        const overflows = el.scrollWidth > el.clientWidth;
        el.textContent = part;
        return overflows;
      }, [text, view.text]);
      assert.ok(longer, `${name}: the line could have held more`);
    }
  }
  await fireEvent(page, 'hotkey-released');
  await page.close();
});
