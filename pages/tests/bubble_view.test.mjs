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

// What a host with the settings store answers, unless a test says otherwise.
const SETTINGS = { keepHistory: true, sounds: false, microphone: '' };

async function openBubble({ bridge = {}, holdMic = true, server = pages, beforeLoad } = {}) {
  const page = await browser.newPage();
  // As wide as the recording window: the fake host does not resize, and the panel must be reachable.
  await page.setViewportSize({ width: 300, height: 140 });
  const consoleLines = [];
  page.on('console', (message) => consoleLines.push({ type: message.type(), text: message.text() }));
  const pageErrors = [];
  page.on('pageerror', (error) => pageErrors.push(error));
  await page.addInitScript(fakeBridgeScript({ ...bridge, answers: { get_settings: { value: SETTINGS }, ...bridge.answers } }));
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
  assert.deepEqual(doc.ids, ['bubble', 'orb', 'tooltip', 'rec-panel', 'rec-dot', 'rec-timer', 'rec-lock', 'waveform', 'stop-btn', 'rec-lang', 'text-preview', 'fail-mark',
    'catch-up-note', 'kept-status', 'saved-note', 'saved-why', 'later-note', 'longest-note', 'mic-note', 'desktop-note', 'limit-note', 'copied-note', 'announce-status', 'announce-alert']);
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
  // What the counter reads is checked on a paused clock below: here a slow machine may pass a second.
  assertState(await viewState(page), RECORDING, 'after press');
  await fireEvent(page, 'hotkey-pressed');
  assertState(await viewState(page), RECORDING, 'second press');

  await fireEvent(page, 'hotkey-released');
  assertState(await viewState(page), IDLE, 'after release');

  assert.deepEqual(sizes(await bridgeCalls(page)), [{ width: 300, height: 140 }, { width: 64, height: 140 }]);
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
  await waitFor(() => dorvexLines(consoleLines).length === 1, { timeout: 10000, what: 'bridge found by polling' });
  await fireEvent(page, 'hotkey-pressed');
  assertState(await viewState(page), RECORDING, 'hotkey after late bridge');
  await fireEvent(page, 'hotkey-released');
  assert.equal(sizes(await bridgeCalls(page)).length, 2);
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

// The host tells once whether it draws the orb; anything else leaves the orb to the page. A host
// that draws it learns when it hides and shows, and its answer decides nothing.
test('the orb is left to a host that draws it, and drawn by the page for any other', async () => {
  const cases = [
    { what: 'host draws it', bridge: { features: { drawsOrb: true }, answers: { show_orb: { value: { drawn: false } } } }, pageDraws: false },
    { what: 'host does not', bridge: { answers: { show_orb: { value: { drawn: true } } } }, pageDraws: true },
    { what: 'host that tells nothing', bridge: { features: null }, pageDraws: true },
    { what: 'host with an odd value', bridge: { features: { drawsOrb: 'yes' } }, pageDraws: true },
    { what: 'no bridge', bridge: { absent: true }, pageDraws: true },
  ];
  for (const { what, bridge, pageDraws } of cases) {
    const { page, pageErrors } = await openBubble({ bridge, beforeLoad: (p) => p.clock.install({ time: 0 }) });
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
      assert.deepEqual([before, after], [{ frame: 0, empty: true }, { frame: 0, empty: true }], `${what}: the canvas stays empty`);
    }
    // The orb takes the click either way.
    await page.click('#orb');
    assertState(await viewState(page), RECORDING, `${what}: orb click`);
    await page.click('#stop-btn');
    assertState(await viewState(page), IDLE, `${what}: stop`);
    if (!pageDraws) assert.equal((await drawing()).frame, 0, `${what}: no frame after the dictation`);
    const shown = (await bridgeCalls(page)).invokes.filter((c) => c.name === 'show_orb').map((c) => c.args.shown);
    assert.deepEqual(shown, pageDraws ? [] : [true, false, true], what);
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

test('what the desktop\'s open dialog wants shows under the orb, inside the window, until it is answered', async () => {
  const { page, pageErrors } = await openBubble();
  const HINT = 'Чтобы Dorvex вставлял текст: в окне «Удалённый рабочий стол» включите «Разрешить удалённое взаимодействие» и нажмите «Дать доступ»';
  const note = () => page.evaluate(() => {
    const el = document.getElementById('desktop-note');
    const r = el.getBoundingClientRect();
    return { shown: getComputedStyle(el).display !== 'none', text: el.textContent, role: el.getAttribute('role'), right: r.right, bottom: r.bottom };
  });
  await waitFor(() => page.evaluate(() => (window.__fakeBridge.listeners['desktop-notice'] || []).length > 0));
  await fireEvent(page, 'desktop-notice', { text: HINT });
  const shown = await note();
  const size = await waitFor(async () => {
    const last = sizes(await bridgeCalls(page)).at(-1);
    return last.width > 64 ? last : null;
  });
  assert.deepEqual({ shown: shown.shown, text: shown.text, role: shown.role }, { shown: true, text: HINT, role: 'status' });
  assert.ok(shown.right <= size.width && shown.bottom <= size.height, `${JSON.stringify(shown)} inside ${JSON.stringify(size)}`);
  // A dictation meanwhile leaves it; the answer takes it away.
  await fireEvent(page, 'hotkey-pressed');
  await fireEvent(page, 'hotkey-released');
  assert.equal((await note()).shown, true);
  await fireEvent(page, 'desktop-notice', null);
  assert.equal((await note()).shown, false);
  await waitFor(async () => sizes(await bridgeCalls(page)).at(-1).width === 64);
  assert.deepEqual(pageErrors, []);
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

// Counts the page's large buffers, the collector's nudge; with `failing`, each one throws as an
// allocation without room does.
function watchLargeBuffers(failing) {
  window.__largeBuffers = 0;
  window.ArrayBuffer = new Proxy(ArrayBuffer, {
    construct(target, args, newTarget) {
      if (args[0] >= 32 << 20) {
        window.__largeBuffers++;
        if (failing) throw new RangeError('Array buffer allocation failed');
      }
      return Reflect.construct(target, args, newTarget);
    },
  });
}

test('the collector is nudged 0.3 s after a dictation only where the host asks, and a failed nudge harms nothing', async () => {
  const cases = [
    { what: 'host asks', bridge: { features: { needsCollectorNudge: true } }, nudges: [0, 1, 2] },
    { what: 'host does not', bridge: {}, nudges: [0, 0, 0] },
    { what: 'no bridge', bridge: { absent: true }, nudges: [0, 0, 0] },
    { what: 'host asks, no room', bridge: { features: { needsCollectorNudge: true } }, failing: true, nudges: [0, 1, 2] },
  ];
  for (const { what, bridge, failing = false, nudges } of cases) {
    const { page, pageErrors } = await openBubble({
      bridge,
      beforeLoad: async (p) => {
        await p.clock.install({ time: 0 });
        await p.addInitScript(`(${watchLargeBuffers})(${failing})`);
      },
    });
    const seen = [];
    const dictation = async () => {
      await page.click('#orb');
      assertState(await viewState(page), RECORDING, `${what}: start`);
      await page.click('#stop-btn');
      assertState(await viewState(page), IDLE, `${what}: stop`);
    };
    await dictation();
    await page.clock.runFor(250);
    seen.push(await page.evaluate(() => window.__largeBuffers));
    await page.clock.runFor(100);
    seen.push(await page.evaluate(() => window.__largeBuffers));
    await dictation();
    await page.clock.runFor(1000);
    seen.push(await page.evaluate(() => window.__largeBuffers));
    assert.deepEqual(seen, nudges, what);
    assert.deepEqual(pageErrors, [], what);
    await page.close();
  }
});
