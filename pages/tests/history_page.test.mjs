// The dictation history window, in Chromium with a fake host bridge standing in for the host's
// store: what it lists, its actions, and what it does with failures and odd answers.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { launchBrowser, servePages, fakeBridgeScript, bridgeCalls, fireEvent, setAnswer, waitFor } from './support/index.mjs';

let browser;
let pages;

before(async () => {
  browser = await launchBrowser({ options: { timezoneId: 'Europe/Moscow' } });
  pages = await servePages();
});

after(async () => {
  await browser?.close();
  await pages?.close();
});

// "Now" for the page is 20 Dec 2025, noon in Moscow: the short time leaves out this year only.
const NOW = Date.UTC(2025, 11, 20, 9, 0);
const ENTRIES = [
  { id: 31, time: Date.UTC(2025, 11, 17, 11, 5), text: 'Последняя <b>диктовка</b>\nвторая строка', pasted: false },
  { id: 30, time: Date.UTC(2025, 4, 2, 21, 30), text: 'майская', pasted: true },
  { id: 7, time: Date.UTC(2024, 0, 1, 6, 7), text: '<img src=x onerror="window.__injected = 1">&amp;', pasted: true },
];

async function openHistory({ list = ENTRIES, settings = { keepHistory: true, sounds: false, microphone: '' }, answers = {}, bridge = {} } = {}) {
  const page = await browser.newPage();
  await page.setViewportSize({ width: 420, height: 560 });
  const pageErrors = [];
  page.on('pageerror', (error) => pageErrors.push(error));
  const dialogs = [];
  page.on('dialog', (dialog) => { dialogs.push(dialog.message()); dialog.dismiss(); });
  await page.clock.setFixedTime(NOW);
  await page.addInitScript(fakeBridgeScript({
    answers: { history_list: { value: list }, get_settings: { value: settings }, ...answers },
    ...bridge,
  }));
  await page.goto(pages.url('history.html'));
  if (!bridge.absent) await listed(page);
  return { page, pageErrors, dialogs };
}

// What the user sees.
function view(page) {
  return page.evaluate(() => {
    const shown = (el) => el.offsetParent !== null;
    const text = (id) => (shown(document.getElementById(id)) ? document.getElementById(id).textContent : null);
    return {
      entries: [...document.querySelectorAll('#list .entry')].map((el) => ({
        id: Number(el.dataset.id),
        time: el.querySelector('time').textContent,
        text: el.querySelector('.text').textContent,
        unpasted: el.querySelector('.unpasted')?.textContent ?? null,
        buttons: [...el.querySelectorAll('button')].map((b) => b.textContent),
      })),
      empty: text('empty'),
      note: text('note'),
      error: text('error'),
      confirm: text('confirm'),
      clear: text('clear-btn'),
    };
  });
}

const invoked = async (page, name) => (await bridgeCalls(page)).invokes.filter((c) => c.name === name).map((c) => c.args);
const listCount = async (page) => (await invoked(page, 'history_list')).length;
// Waits until the page has handled its newest list: the number of lists asked for is known, and
// the fake answers at once, so one more task after the call is enough.
async function listed(page, count = 1) {
  await waitFor(async () => (await listCount(page)) >= count, { what: `list ${count}` });
  await page.evaluate(() => new Promise((resolve) => setTimeout(resolve, 0)));
}
const entryButton = (page, id, caption) => page.locator(`.entry[data-id="${id}"] button`, { hasText: caption });

test('the entries in the host\'s order, with short local times, the unpasted mark and text shown as text', async () => {
  const { page, pageErrors } = await openHistory();
  const doc = await page.evaluate(() => ({
    lang: document.documentElement.lang,
    title: document.title,
    heading: document.querySelector('h1').textContent,
    drag: [...document.querySelectorAll('[data-drag-region]')].map((el) => el.className || el.tagName),
    close: [document.getElementById('close-btn').textContent, document.getElementById('close-btn').title],
    markup: document.querySelectorAll('#list img, #list b').length,
    injected: window.__injected ?? null,
    textSelectable: getComputedStyle(document.querySelector('.entry .text')).userSelect,
  }));
  assert.deepEqual(doc, {
    lang: 'ru', title: 'История диктовок', heading: 'История диктовок', drag: ['topbar', 'head', 'H1'],
    close: ['×', 'Закрыть'], markup: 0, injected: null, textSelectable: 'text',
  });
  const buttons = ['Копировать', 'Удалить'];
  assert.deepEqual(await view(page), {
    entries: [
      { id: 31, time: '17 дек, 14:05', text: 'Последняя <b>диктовка</b>\nвторая строка', unpasted: 'Не вставлено', buttons },
      { id: 30, time: '3 мая, 00:30', text: 'майская', unpasted: null, buttons },
      { id: 7, time: '1 янв 2024, 09:07', text: '<img src=x onerror="window.__injected = 1">&amp;', unpasted: null, buttons },
    ],
    empty: null, note: null, error: null, confirm: null, clear: 'Очистить историю',
  });
  // The whole text, wrapped inside the window rather than cut or scrolled sideways.
  await setAnswer(page, 'history_list', { value: [{ id: 1, time: NOW, text: `${'слово '.repeat(200)}${'ж'.repeat(300)}`, pasted: true }] });
  await fireEvent(page, 'history-changed');
  await listed(page, 2);
  const box = await page.evaluate(() => {
    const el = document.querySelector('.entry .text');
    return { scroll: el.scrollWidth, client: el.clientWidth, right: el.getBoundingClientRect().right, length: el.textContent.length };
  });
  assert.ok(box.scroll <= box.client && box.right <= 420 && box.length === 1500, JSON.stringify(box));
  assert.deepEqual(pageErrors, []);
  await page.close();
});

test('a dictation waiting for the service: its mark, "Повторить" and "Удалить"; "Текст готов" once its text comes', async () => {
  const waiting = [
    { id: 12, time: NOW - 60000, text: '', pasted: false, waiting: true },
    { id: 11, time: NOW - 120000, text: 'начало до обрыва', pasted: false, waiting: true },
    ...ENTRIES,
  ];
  const { page, pageErrors } = await openHistory({ list: waiting });
  const marked = async () => {
    const marks = await page.evaluate(() => [...document.querySelectorAll('#list .entry')].map((el) => el.querySelector('.meta span')?.textContent ?? null));
    return (await view(page)).entries.map((entry, i) => ({ ...entry, mark: marks[i] }));
  };
  const rows = await marked();
  assert.deepEqual(rows.slice(0, 3).map(({ id, text, mark, buttons }) => ({ id, text, mark, buttons })), [
    { id: 12, text: '', mark: 'Не распознано — нет связи', buttons: ['Повторить', 'Удалить'] },
    { id: 11, text: 'начало до обрыва', mark: 'Не распознано — нет связи', buttons: ['Повторить', 'Копировать', 'Удалить'] },
    { id: 31, text: ENTRIES[0].text, mark: 'Не вставлено', buttons: ['Копировать', 'Удалить'] },
  ]);
  await entryButton(page, 11, 'Повторить').click();
  assert.deepEqual(await invoked(page, 'history_retry'), [{ id: 11 }]);
  assert.equal(await entryButton(page, 11, 'Повторить').isDisabled(), true, 'pressed until the text comes');

  // The text comes: the host's list changes.
  const count = await listCount(page);
  await setAnswer(page, 'history_list', { value: [waiting[0], { ...waiting[1], text: 'начало до обрыва и конец', waiting: false }, ...ENTRIES] });
  await fireEvent(page, 'history-changed');
  await listed(page, count + 1);
  const after = (await marked())[1];
  assert.deepEqual({ text: after.text, mark: after.mark, buttons: after.buttons },
    { text: 'начало до обрыва и конец', mark: 'Текст готов', buttons: ['Копировать', 'Удалить'] });
  assert.ok(await page.evaluate(() => document.getElementById('announce-status').textContent.includes('Текст готов')));

  await entryButton(page, 12, 'Удалить').click();
  assert.deepEqual(await invoked(page, 'history_delete'), [{ id: 12 }]);
  assert.deepEqual(pageErrors, []);
  await page.close();
});

test('empty history, and the note while history is not kept', async () => {
  const cases = [
    { what: 'kept, empty', list: [], settings: { keepHistory: true, sounds: true, microphone: '' }, note: false },
    { what: 'not kept: the last unpasted text still listed', list: ENTRIES.slice(0, 1), settings: { keepHistory: false, sounds: false, microphone: '' }, note: true },
    { what: 'not kept, empty', list: [], settings: { keepHistory: false, sounds: false, microphone: 'x' }, note: true },
    { what: 'a host without settings', list: [], answers: { get_settings: { reject: 'unknown command get_settings' } }, note: false },
  ];
  for (const { what, list, settings, answers, note } of cases) {
    const { page } = await openHistory({ list, settings, answers });
    const shown = await view(page);
    assert.deepEqual(shown.entries.map((e) => e.id), list.map((e) => e.id), what);
    assert.equal(shown.empty, list.length ? null : 'История пуста', what);
    assert.equal(shown.clear, list.length ? 'Очистить историю' : null, what);
    assert.equal(shown.note, note ? 'История не сохраняется — включите «Сохранять историю» в меню значка в трее.' : null, what);
    assert.equal(shown.error, null, what);
    await page.close();
  }
});

test('copy asks the host for the entry and confirms; a failure shows its text and keeps the entry', async () => {
  const { page } = await openHistory();
  await entryButton(page, 30, 'Копировать').click();
  await waitFor(async () => (await view(page)).entries[1].buttons[0] === 'Скопировано', { what: 'the confirmation' });
  assert.deepEqual(await invoked(page, 'history_copy'), [{ id: 30 }]);
  // A new list meanwhile keeps the confirmation on the same entry, which goes after a moment.
  await fireEvent(page, 'history-changed');
  await listed(page, 2);
  assert.equal((await view(page)).entries[1].buttons[0], 'Скопировано');
  await waitFor(async () => (await view(page)).entries[1].buttons[0] === 'Копировать', { what: 'the caption back' });

  await setAnswer(page, 'history_copy', { reject: 'Буфер обмена занят другим приложением' });
  await entryButton(page, 7, 'Копировать').click();
  await waitFor(async () => (await view(page)).error, { what: 'the failure' });
  const shown = await view(page);
  assert.equal(shown.error, 'Буфер обмена занят другим приложением');
  assert.deepEqual(shown.entries.map((e) => [e.id, e.buttons[0]]), [[31, 'Копировать'], [30, 'Копировать'], [7, 'Копировать']]);
  assert.deepEqual(await invoked(page, 'history_copy'), [{ id: 30 }, { id: 7 }]);
  await page.close();
});

test('delete removes the entry through the host; a failure shows its text and keeps it', async () => {
  const { page } = await openHistory();
  await setAnswer(page, 'history_delete', { reject: 'Не удалось записать историю: диск заполнен' });
  await entryButton(page, 30, 'Удалить').click();
  await waitFor(async () => (await view(page)).error, { what: 'the failure' });
  assert.equal((await view(page)).error, 'Не удалось записать историю: диск заполнен');
  assert.deepEqual((await view(page)).entries.map((e) => e.id), [31, 30, 7]);

  // The host drops it: the page lists again and shows what the host has now; the failure goes.
  await setAnswer(page, 'history_delete', { value: null });
  await setAnswer(page, 'history_list', { value: [ENTRIES[0], ENTRIES[2]] });
  const lists = await listCount(page);
  await entryButton(page, 30, 'Удалить').click();
  await listed(page, lists + 1);
  assert.deepEqual(await invoked(page, 'history_delete'), [{ id: 30 }, { id: 30 }]);
  const shown = await view(page);
  assert.deepEqual(shown.entries.map((e) => e.id), [31, 7]);
  assert.equal(shown.error, null);
  await page.close();
});

test('clearing asks in the page first: cancel and Escape keep everything, confirm clears, a failure keeps the entries', async () => {
  const { page, dialogs } = await openHistory();
  const ask = async () => {
    await page.click('#clear-btn');
    const shown = await view(page);
    assert.equal(shown.confirm.replace(/\s+/g, ' ').trim(), 'Удалить все записи? Удалить Отмена');
  };
  await ask();
  await page.click('#clear-no');
  assert.equal((await view(page)).confirm, null);
  await ask();
  await page.keyboard.press('Escape');
  assert.equal((await view(page)).confirm, null, 'Escape cancels the question');
  assert.deepEqual(await invoked(page, 'hide_history'), [], 'and does not close the window');
  assert.deepEqual(await invoked(page, 'history_clear'), []);

  await setAnswer(page, 'history_clear', { reject: 'Нет доступа к файлу истории' });
  await ask();
  await page.click('#clear-yes');
  await waitFor(async () => (await view(page)).error, { what: 'the failure' });
  let shown = await view(page);
  assert.equal(shown.error, 'Нет доступа к файлу истории');
  assert.equal(shown.confirm, null);
  assert.deepEqual(shown.entries.map((e) => e.id), [31, 30, 7]);

  await setAnswer(page, 'history_clear', { value: null });
  await setAnswer(page, 'history_list', { value: [] });
  const lists = await listCount(page);
  await ask();
  await page.click('#clear-yes');
  await listed(page, lists + 1);
  shown = await view(page);
  assert.deepEqual([shown.entries, shown.empty, shown.clear, shown.confirm, shown.error], [[], 'История пуста', null, null, null]);
  assert.deepEqual(await invoked(page, 'history_clear'), [null, null]);
  assert.deepEqual(dialogs, [], 'no browser dialog');
  await page.close();
});

test('the list follows the host while open and when shown again, keeping the entries it already shows', async () => {
  const { page } = await openHistory({ list: ENTRIES.slice(1) });
  // A selection in an entry that stays must survive a new list.
  await page.evaluate(() => {
    const text = document.querySelector('.entry[data-id="30"] .text');
    text.__marked = true;
    getSelection().selectAllChildren(text);
  });
  await setAnswer(page, 'history_list', { value: ENTRIES });
  await fireEvent(page, 'history-changed');
  await listed(page, 2);
  assert.deepEqual((await view(page)).entries.map((e) => e.id), [31, 30, 7]);
  assert.deepEqual(await page.evaluate(() => [document.querySelector('.entry[data-id="30"] .text').__marked, getSelection().toString()]),
    [true, 'майская']);

  // A changed entry is drawn anew.
  await setAnswer(page, 'history_list', { value: [{ ...ENTRIES[0], text: 'исправлено' }, ...ENTRIES.slice(1)] });
  await fireEvent(page, 'history-changed');
  await listed(page, 3);
  assert.equal((await view(page)).entries[0].text, 'исправлено');

  await fireEvent(page, 'settings-changed', { keepHistory: false, sounds: false, microphone: '' });
  assert.notEqual((await view(page)).note, null);
  await fireEvent(page, 'settings-changed', { keepHistory: true, sounds: false, microphone: '' });
  assert.equal((await view(page)).note, null);

  // The host hides the window and shows it again: the page lists anew. Headless Chromium never
  // hides a page, so the visibility is played here.
  await setAnswer(page, 'history_list', { value: [{ id: 40, time: NOW, text: 'пока окно было скрыто', pasted: true }] });
  await setAnswer(page, 'get_settings', { value: { keepHistory: false, sounds: false, microphone: '' } });
  const lists = await listCount(page);
  await page.evaluate(() => {
    for (const state of ['hidden', 'visible']) {
      Object.defineProperty(document, 'visibilityState', { value: state, configurable: true });
      document.dispatchEvent(new Event('visibilitychange'));
    }
  });
  await listed(page, lists + 1);
  const shown = await view(page);
  assert.deepEqual(shown.entries.map((e) => [e.id, e.time]), [[40, '20 дек, 12:00']]);
  assert.notEqual(shown.note, null, 'the settings are read again too');
  await page.close();
});

test('odd or failing answers from the host: a clear error, and what is shown stays', async () => {
  const cases = [
    { what: 'a refusal', answer: { reject: 'Файл истории повреждён' }, error: 'Файл истории повреждён', ids: [31, 30, 7] },
    { what: 'not a list', answer: { value: { entries: [] } }, error: 'Не удалось загрузить историю: неверный ответ приложения', ids: [31, 30, 7] },
    { what: 'null', answer: { value: null }, error: 'Не удалось загрузить историю: неверный ответ приложения', ids: [31, 30, 7] },
    {
      what: 'some entries unreadable',
      answer: { value: [{ id: 'x', text: 'a' }, { id: 50, time: 'вчера', text: 'без времени' }, { id: 51 }, null, 7, { id: 50, text: 'дважды' }, { id: 52, time: NOW, text: '' }] },
      error: 'Не все записи удалось показать: неверный ответ приложения',
      ids: [50, 52],
    },
  ];
  for (const { what, answer, error, ids } of cases) {
    const { page, pageErrors } = await openHistory();
    await setAnswer(page, 'history_list', answer);
    await fireEvent(page, 'history-changed');
    await listed(page, 2);
    const shown = await view(page);
    assert.equal(shown.error, error, what);
    assert.deepEqual(shown.entries.map((e) => e.id), ids, what);
    if (what === 'some entries unreadable') assert.deepEqual(shown.entries.map((e) => e.time), ['', '20 дек, 12:00'], what);
    // The next good list takes the error away.
    await setAnswer(page, 'history_list', { value: ENTRIES });
    await fireEvent(page, 'history-changed');
    await listed(page, 3);
    assert.deepEqual([(await view(page)).error, (await view(page)).entries.length], [null, 3], what);
    assert.deepEqual(pageErrors, [], what);
    await page.close();
  }
});

test('the close button and Escape hide the window through the host; a refusal is shown', async () => {
  const { page } = await openHistory();
  await page.click('#close-btn');
  await page.keyboard.press('Escape');
  assert.deepEqual(await invoked(page, 'hide_history'), [null, null]);
  await setAnswer(page, 'hide_history', { reject: 'unknown command hide_history' });
  await page.click('#close-btn');
  await waitFor(async () => (await view(page)).error === 'unknown command hide_history', { what: 'the failure' });
  await page.close();
});

test('a bridge that comes late is waited for', async () => {
  const { page } = await openHistory({ bridge: { absent: true } });
  await page.evaluate(() => window.__fakeBridge.install());
  await listed(page);
  assert.equal((await view(page)).entries.length, 3);
  await page.close();
});
