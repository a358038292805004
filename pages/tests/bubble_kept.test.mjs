// A dictated text that the host kept in its history instead of pasting: what the bubble shows,
// what its clicks do, and the host's other answers to a delivery.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { launchBrowser, servePages, bridgeCalls, setAnswer, settleLater, waitFor } from './support/index.mjs';
import { startStreamServer } from './support/media.mjs';
import { openBubble, dictate, invoked } from './support/bubble.mjs';

let browser;
let service;
let pages;

before(async () => {
  browser = await launchBrowser({ args: ['--use-fake-device-for-media-stream', '--use-fake-ui-for-media-stream'] });
  service = await startStreamServer();
  pages = await servePages({ substitutions: { DORVEX_API_ORIGIN: service.origin } });
});

after(async () => {
  await browser?.close();
  await service?.close();
  await pages?.close();
});

const SAVED = 'Текст сохранён — История диктовок';
const WHY = 'Ни одно окно не было активно: текст некуда было вставить';

// The lines under the orb as the user sees them, and whether each lies inside the window the
// page last asked for.
function notes(page) {
  return page.evaluate(() => {
    const sizes = window.__fakeBridge.invokes.filter((c) => c.name === 'set_window_size');
    const size = sizes.at(-1)?.args;
    const out = { size };
    for (const id of ['text-preview', 'kept-status', 'saved-note', 'saved-why', 'tooltip']) {
      const el = document.getElementById(id);
      if (getComputedStyle(el).display === 'none') continue;
      const box = el.getBoundingClientRect();
      out[id] = el.textContent;
      if (box.left < 0 || box.top < 56 || box.right > size.width || box.bottom > size.height) out.outside = (out.outside || []).concat(id);
    }
    return out;
  });
}

test('a kept text: the line, the reason the first time only, click to copy, click to open the history, gone after 4 s', async () => {
  const { page, pageErrors } = await openBubble(browser, pages, {
    holdMic: true,
    answers: { inject_text: { value: { saved: true, id: 42, why: WHY } } },
    beforeLoad: (p) => p.clock.install({ time: 0 }),
  });
  // Time stands still from here: the page may take a while to load on a busy machine.
  await page.clock.pauseAt(await page.evaluate(() => Date.now()) + 2000);
  await dictate(page, service, { text: 'Первая сохранённая фраза' });
  const first = await notes(page);
  assert.deepEqual(first, { size: first.size, 'text-preview': 'Первая сохранённая фраза', 'saved-note': SAVED, 'saved-why': WHY });
  // Wider than the idle orb, never wider than the bubble's widest window; as tall as the lines need.
  assert.ok(first.size.width > 200 && first.size.width <= 300 && first.size.height >= 140 && first.size.height < 200, JSON.stringify(first.size));

  // Hovering the orb does not cover them with the hint.
  await page.mouse.move(28, 28);
  assert.equal((await notes(page)).tooltip, undefined);

  await page.click('#text-preview');
  await waitFor(async () => (await notes(page))['kept-status'] === 'Скопировано', { what: 'the confirmation' });
  assert.deepEqual(await invoked(page, 'history_copy'), [{ id: 42 }]);
  await page.click('#saved-note');
  assert.deepEqual(await invoked(page, 'show_history'), [null]);
  assert.equal((await notes(page)).outside, undefined);

  // 4 s after the last click the lines go and the window is the idle orb's again.
  await page.clock.runFor(3900);
  assert.equal((await notes(page))['saved-note'], SAVED);
  await page.clock.runFor(200);
  assert.deepEqual(await notes(page), { size: { width: 64, height: 140 } });

  // The next kept text: the line again, not the reason; a copy that fails says why.
  await setAnswer(page, 'inject_text', { value: { saved: true, id: 43, why: WHY } });
  await setAnswer(page, 'history_copy', { reject: 'Запись не найдена' });
  await dictate(page, service, { text: 'вторая' });
  await page.click('#text-preview');
  await waitFor(async () => (await notes(page))['kept-status'], { what: 'the failure' });
  const second = await notes(page);
  assert.deepEqual([second['text-preview'], second['saved-note'], second['saved-why'], second['kept-status']],
    ['вторая', SAVED, undefined, 'Запись не найдена']);
  assert.deepEqual(await invoked(page, 'history_copy'), [{ id: 42 }, { id: 43 }]);

  // A new dictation takes them away at once.
  await setAnswer(page, 'inject_text', { value: null });
  const known = service.connections.length;
  await page.click('#orb');
  const shown = await notes(page);
  assert.deepEqual([shown['saved-note'], shown['text-preview'], shown['kept-status']], [undefined, undefined, undefined]);
  await waitFor(() => service.connections[known], { what: 'the stream' });
  await page.click('#stop-btn');
  assert.deepEqual(pageErrors, []);
  await page.close();
});

test('the host\'s answers to a delivery: pasted, kept, and answers it does not give', async () => {
  const cases = [
    { what: 'pasted', answer: { value: null }, saved: false, line: null },
    { what: 'kept, no reason', answer: { value: { saved: true, id: 9 } }, saved: true, line: null, copies: [{ id: 9 }] },
    { what: 'kept, empty reason', answer: { value: { saved: true, id: 9, why: '  ' } }, saved: true, line: null, copies: [{ id: 9 }] },
    // Kept without a usable entry: the line still shows, and a click on the text says what is wrong.
    { what: 'kept, odd id', answer: { value: { saved: true, id: '9', why: WHY } }, saved: true, line: 'Inject answer without the entry', copies: [] },
    { what: 'not kept', answer: { value: { saved: false } }, saved: false, line: 'Inject answer not understood' },
    { what: 'a text', answer: { value: 'ok' }, saved: false, line: 'Inject answer not understood' },
  ];
  for (const { what, answer, saved, line, copies } of cases) {
    const { page, consoleLines, pageErrors } = await openBubble(browser, pages, { holdMic: true, answers: { inject_text: answer } });
    await dictate(page, service, { text: 'текст' });
    const shown = await notes(page);
    assert.equal(shown['saved-note'], saved ? SAVED : undefined, what);
    assert.equal(shown['text-preview'], saved ? 'текст' : undefined, what);
    if (what === 'kept, odd id') assert.equal(shown['saved-why'], WHY, what);
    else assert.equal(shown['saved-why'], undefined, what);
    const errors = consoleLines.filter((l) => l.type === 'error').map((l) => l.text);
    if (line) assert.ok(errors.some((t) => t.startsWith(`[Dorvex] ${line}:`)), `${what}: ${JSON.stringify(errors)}`);
    else assert.deepEqual(errors, [], what);
    if (saved) {
      await page.click('#text-preview');
      await waitFor(async () => (await notes(page))['kept-status'], { what: `${what}: the answer to the click` });
      assert.equal((await notes(page))['kept-status'], copies.length ? 'Скопировано' : 'Не удалось скопировать: неверный ответ приложения', what);
      assert.deepEqual(await invoked(page, 'history_copy'), copies, what);
    }
    assert.deepEqual((await bridgeCalls(page)).invokes.filter((c) => c.name === 'show_history'), [], what);
    assert.deepEqual(pageErrors, [], what);
    await page.close();
  }
});

test('a kept text that comes while the next dictation is on screen waits until it ends', async () => {
  const { page, pageErrors } = await openBubble(browser, pages, { holdMic: true, answers: { inject_text: { later: true } } });
  await dictate(page, service, { text: 'первая' });
  let during;
  await dictate(page, service, {
    text: 'вторая',
    whileRecording: async () => {
      await settleLater(page, 'inject_text', { value: { saved: true, id: 1, why: WHY } });
      during = await notes(page);
    },
  });
  assert.deepEqual(during, { size: { width: 300, height: 140 } }, 'nothing covers the panel');
  const after = await notes(page);
  assert.deepEqual([after['text-preview'], after['saved-note'], after['saved-why']], ['первая', SAVED, WHY]);
  // The second one is pasted: the first one's line stays.
  await settleLater(page, 'inject_text', { value: null });
  assert.equal((await notes(page))['text-preview'], 'первая');
  await page.click('#text-preview');
  await waitFor(async () => (await invoked(page, 'history_copy')).length === 1, { what: 'the copy' });
  assert.deepEqual(await invoked(page, 'history_copy'), [{ id: 1 }]);
  assert.deepEqual(pageErrors, []);
  await page.close();
});
