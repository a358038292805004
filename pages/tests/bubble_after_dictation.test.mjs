// What the bubble does with the user's settings for the end of a dictation: the preview shows the
// text as the own words will make it, and a text the host only copied says so.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { launchBrowser, servePages, waitFor } from './support/index.mjs';
import { startStreamServer } from './support/media.mjs';
import { openBubble, dictate, invoked, SETTINGS } from './support/bubble.mjs';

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

const said = (page) => page.evaluate(() => [...document.querySelectorAll('#announce-status p, #announce-alert p')].map((p) => p.textContent));

test('with own words the preview is the host\'s replacement; without, the page asks nothing', async () => {
  const { page, pageErrors } = await openBubble(browser, pages, {
    settings: { ...SETTINGS, own_words: [{ said: 'дорвекс', written: 'Dorvex' }] },
    answers: { apply_own_words: { value: 'про Dorvex' }, inject_text: { value: { text: 'про Dorvex' } } },
  });
  await dictate(page, service, { text: 'про дорвекс' });
  assert.deepEqual(await invoked(page, 'apply_own_words'), [{ text: 'про дорвекс' }]);
  assert.equal(await page.evaluate(() => textPreview.textContent), 'про Dorvex', 'the preview showed what would land');
  assert.deepEqual(await invoked(page, 'inject_text'), [{ text: 'про дорвекс' }], 'the host applies them to what it delivers');
  assert.ok((await said(page)).includes('Текст вставлен: про Dorvex'), 'the words said are the text as it landed');

  const plain = await openBubble(browser, pages);
  await dictate(plain.page, service, { text: 'просто текст' });
  assert.deepEqual(await invoked(plain.page, 'apply_own_words'), []);
  assert.deepEqual(pageErrors.concat(plain.pageErrors), []);
});

test('a copied text: "Текст скопирован" under the orb for a while, and said with the text', async () => {
  const { page, pageErrors } = await openBubble(browser, pages, {
    answers: { inject_text: { value: { copied: true, text: 'Скопированный текст' } } },
  });
  await dictate(page, service, { text: 'Скопированный текст' });
  const note = page.locator('#copied-note');
  assert.equal(await note.isVisible(), true);
  assert.equal(await note.textContent(), 'Текст скопирован');
  assert.ok((await said(page)).includes('Текст скопирован: Скопированный текст'));
  assert.ok(!(await said(page)).some((line) => line.startsWith('Текст вставлен')));
  const size = (await invoked(page, 'set_window_size')).at(-1);
  const box = await note.boundingBox();
  assert.ok(box.x + box.width <= size.width && box.y + box.height <= size.height, 'inside the window');
  await waitFor(async () => !(await note.isVisible()), { timeout: 5000, what: 'the note to go' });
  assert.deepEqual(pageErrors, []);
});
