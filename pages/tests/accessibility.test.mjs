// What the three pages give people who use a screen reader, the keyboard alone, reduced motion or
// high contrast, in Debian's Chromium: axe-core's WCAG 2.2 A and AA rules over each page in each of
// its states, the browser's own accessibility tree, the words said through one dictation, the
// keyboard paths, and the media features emulated through the DevTools protocol.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';
import { launchBrowser, servePages, fakeBridgeScript, bridgeCalls, fireEvent, settleLater, waitFor } from './support/index.mjs';
import { openBubble, dictate, invoked } from './support/bubble.mjs';
import { startStreamServer } from './support/media.mjs';

const AXE = createRequire(import.meta.url).resolve('axe-core/axe.min.js');
const WCAG = ['wcag2a', 'wcag2aa', 'wcag21a', 'wcag21aa', 'wcag22a', 'wcag22aa'];

let browser;
let service;
let pages;
let deadPages;  // pages whose service is not there

before(async () => {
  browser = await launchBrowser({
    args: ['--use-fake-device-for-media-stream', '--use-fake-ui-for-media-stream'],
    options: { timezoneId: 'Europe/Moscow' },
  });
  service = await startStreamServer();
  pages = await servePages({ substitutions: { DORVEX_API_ORIGIN: service.origin, DORVEX_WEBSITE_ORIGIN: 'http://127.0.0.1:9' } });
  deadPages = await servePages({ substitutions: { DORVEX_API_ORIGIN: 'http://127.0.0.1:9', DORVEX_WEBSITE_ORIGIN: 'http://127.0.0.1:9' } });
});

after(async () => {
  await browser?.close();
  await pages?.close();
  await deadPages?.close();
  await service?.close();
});

const SETTINGS = { keepHistory: true, sounds: false, microphone: '' };
// This year's dates (the list leaves the year out), read in Moscow time.
const YEAR = new Date().getFullYear();
const ENTRIES = [
  { id: 2, time: Date.UTC(YEAR, 11, 17, 11, 32), text: 'Встреча в четверг в десять утра у главного входа', pasted: false },
  { id: 1, time: Date.UTC(YEAR, 11, 16, 8, 5), text: 'Купить хлеб', pasted: true },
];

async function open(name, answers = {}, bridge = {}) {
  const page = await browser.newPage();
  const sizes = { 'login.html': [400, 500], 'history.html': [420, 560], 'bubble.html': [300, 200] };
  await page.setViewportSize({ width: sizes[name][0], height: sizes[name][1] });
  await page.addInitScript(fakeBridgeScript({ answers: { get_settings: { value: SETTINGS }, history_list: { value: ENTRIES }, ...answers }, ...bridge }));
  await page.goto(pages.url(name));
  return page;
}

// Serious and critical findings only; every rule of the WCAG tags runs, none is skipped.
async function axeFindings(page) {
  if (!(await page.evaluate(() => typeof window.axe === 'object'))) await page.addScriptTag({ path: AXE });
  const result = await page.evaluate((tags) => window.axe.run(document, { runOnly: { type: 'tag', values: tags }, resultTypes: ['violations'] }), WCAG);
  return result.violations.filter((v) => v.impact === 'serious' || v.impact === 'critical')
    .map((v) => `${v.id}: ${v.nodes.map((n) => n.target.join(' ')).join(', ')}`);
}

test('axe-core finds no serious or critical WCAG 2.2 A/AA violation in any state of any page', async () => {
  const states = [
    ['login.html', 'sign-in', async () => {}],
    ['login.html', 'registration', (p) => p.click('#toggle-link')],
    ['login.html', 'a refused sign-in', async (p) => {
      await p.fill('#email', 'user@example.com');
      await p.fill('#password', 'secret1');
      await p.click('#btn');
      await p.waitForSelector('#error', { state: 'visible' });
    }, { api_login: { reject: 'Неверный email или пароль' } }],
    ['login.html', 'waiting for the service', async (p) => {
      await p.fill('#email', 'user@example.com');
      await p.fill('#password', 'secret1');
      await p.click('#btn');
    }, { api_login: { pending: true } }],
    ['history.html', 'a list', async () => {}],
    ['history.html', 'empty, history off', async () => {}, { history_list: { value: [] }, get_settings: { value: { ...SETTINGS, keepHistory: false } } }],
    ['history.html', 'asking before clearing', (p) => p.click('#clear-btn')],
    ['history.html', 'a failed copy', async (p) => {
      await p.locator('.entry .copy').first().click();
      await p.waitForSelector('#error', { state: 'visible' });
    }, { history_copy: { reject: 'Буфер обмена недоступен' } }],
    ['bubble.html', 'idle', async () => {}],
    ['bubble.html', 'idle with the hint', (p) => p.hover('#orb')],
    ['bubble.html', 'recording with a preview', async (p) => {
      await fireEvent(p, 'hotkey-pressed');
      await p.evaluate(() => showPreview('Проверка связи'));
    }],
    ['bubble.html', 'finishing', async (p) => {
      await fireEvent(p, 'hotkey-pressed');
      await p.evaluate(() => recPanel.classList.add('finishing'));
    }],
    ['bubble.html', 'no service, a missing microphone, a desktop dialog', async (p) => {
      await p.evaluate(() => { showFailureMark(); tellMissingMic(); });
      await fireEvent(p, 'desktop-notice', { text: 'Разрешите вставку текста в окне рабочего стола' });
    }],
    ['bubble.html', 'a kept text', (p) => p.evaluate(() => showKept({ id: 3, text: 'Текст для сохранения', why: 'Нет окна для вставки' }))],
  ];
  const found = [];
  for (const [name, state, reach, answers] of states) {
    const page = await open(name, answers);
    await reach(page);
    for (const finding of await axeFindings(page)) found.push(`${name}, ${state}: ${finding}`);
    await page.close();
  }
  assert.deepEqual(found, []);
});

// The browser's own tree, as a screen reader gets it (ignored nodes left out).
async function axTree(page) {
  const cdp = await page.context().newCDPSession(page);
  const { nodes } = await cdp.send('Accessibility.getFullAXTree');
  await cdp.detach();
  return nodes.filter((n) => !n.ignored).map((n) => {
    const properties = Object.fromEntries((n.properties || []).map((p) => [p.name, p.value.value]));
    return { role: n.role?.value, name: n.name?.value ?? '', description: n.description?.value ?? '', ...properties };
  });
}
const named = (tree, role) => tree.filter((n) => n.role === role).map((n) => n.name);

test('every control has a role and a Russian name that says what it does, and states are exposed', async () => {
  const login = await open('login.html');
  let tree = await axTree(login);
  assert.deepEqual(named(tree, 'button'), ['Закрыть', 'Войти']);
  assert.deepEqual(named(tree, 'textbox'), ['Email', 'Пароль']);
  assert.deepEqual(named(tree, 'link'), ['Зарегистрироваться', 'Забыли пароль?']);
  assert.ok(tree.filter((n) => n.role === 'textbox').every((n) => n.invalid === 'false'), 'untouched fields are not called invalid');
  assert.deepEqual(named(tree, 'image'), [], 'the logo is decoration');
  await login.close();

  const history = await open('history.html', {}, {});
  await waitFor(async () => (await history.$$('.entry')).length === 2, { what: 'the list' });
  tree = await axTree(history);
  assert.deepEqual(named(tree, 'button'), [
    'Закрыть', 'Очистить историю',
    'Копировать: Встреча в четверг в десять утра…', 'Удалить запись от 17 дек, 14:32',
    'Копировать: Купить хлеб', 'Удалить запись от 16 дек, 11:05',
  ]);
  assert.deepEqual(named(tree, 'article'), ['Запись от 17 дек, 14:32', 'Запись от 16 дек, 11:05']);
  await history.close();

  const { page: bubble } = await openBubble(browser, pages, { holdMic: true });
  tree = await axTree(bubble);
  assert.deepEqual(tree.filter((n) => n.role === 'button').map((n) => [n.name, n.pressed, n.description]),
    [['Начать диктовку', 'false', 'Ctrl+Win — диктовка']]);
  assert.ok(tree.some((n) => n.role === 'status') && tree.some((n) => n.role === 'alert'), 'the two live regions are there');
  await fireEvent(bubble, 'hotkey-pressed');
  tree = await axTree(bubble);
  assert.deepEqual(named(tree, 'button'), ['Остановить запись'], 'the hidden orb leaves the tree');
  assert.deepEqual(named(tree, 'image'), ['Язык: русский']);
  assert.equal(tree.filter((n) => n.role === 'timer').length, 1);
  assert.equal(tree.filter((n) => n.role === 'canvas' || n.role === 'meter').length, 0, 'the level meter is hidden from the tree');
  // The orb's name and pressed state follow the dictation even while a host draws it instead.
  assert.deepEqual(await bubble.evaluate(() => [orb.getAttribute('aria-label'), orb.getAttribute('aria-pressed')]), ['Закончить диктовку', 'true']);
  await fireEvent(bubble, 'hotkey-released');
  await waitFor(() => bubble.evaluate(() => current.phase === 'idle'), { what: 'idle' });
  assert.deepEqual(await bubble.evaluate(() => [orb.getAttribute('aria-label'), orb.getAttribute('aria-pressed')]), ['Начать диктовку', 'false']);
  await bubble.close();
});

// Every line added to a live region, in order, as a screen reader hears them.
const heardScript = () => {
  window.__heard = [];
  new MutationObserver((records) => {
    for (const r of records) {
      for (const node of r.addedNodes) window.__heard.push(`${r.target.getAttribute('role')}: ${node.textContent}`);
    }
  }).observe(document, { childList: true, subtree: true });
};
const heard = (page) => page.evaluate(() => window.__heard.filter((h) => /^(status|alert): /.test(h)));

test('one dictation is told once each, in words: started, stopped, the final text pasted or kept; failures as alerts', async () => {
  const cases = [
    { what: 'pasted', answers: {}, expect: ['status: Запись началась', 'status: Запись остановлена', 'status: Текст вставлен: вторая фраза'] },
    {
      what: 'kept', answers: { inject_text: { value: { saved: true, id: 9, why: 'Нет окна для вставки' } } },
      expect: ['status: Запись началась', 'status: Запись остановлена', 'status: Текст сохранён — История диктовок. Нет окна для вставки: вторая фраза'],
    },
    {
      what: 'refused by the host', answers: { inject_text: { reject: 'Текст не вставлен: ни одно окно не принимает ввод' } },
      expect: ['status: Запись началась', 'status: Запись остановлена', 'alert: Текст не вставлен: ни одно окно не принимает ввод'],
    },
  ];
  for (const { what, answers, expect } of cases) {
    const { page } = await openBubble(browser, pages, { answers, beforeLoad: (p) => p.addInitScript(heardScript) });
    // Partial answers change the preview but are not read out: only the final text is.
    await dictate(page, service, {
      frames: 1,
      whileRecording: async (connection) => {
        connection.send({ text: 'первая' });
        await waitFor(() => page.evaluate(() => current.text === 'первая'), { what: 'a partial answer' });
      },
      text: 'вторая фраза',
    });
    await waitFor(async () => (await heard(page)).length >= expect.length, { what: `${what}: the last words` });
    assert.deepEqual(await heard(page), expect, what);
    await page.close();
  }

  // No service: not an error for the user; the dictation is kept, and that is said. A refused
  // microphone is an alert.
  const { page } = await openBubble(browser, deadPages, { beforeLoad: (p) => p.addInitScript(heardScript) });
  await fireEvent(page, 'hotkey-pressed');
  await waitFor(() => page.evaluate(() => current.frames.length > 0), { timeout: 10000, what: 'audio' });
  await fireEvent(page, 'hotkey-released');
  await waitFor(async () => (await heard(page)).includes('status: Запись сохранена — История диктовок'), { timeout: 15000, what: 'the dictation kept' });
  assert.deepEqual(await heard(page), ['status: Запись началась', 'status: Связь прервалась — догоняем…', 'status: Запись остановлена',
    'status: Запись сохранена — История диктовок']);
  await page.close();

  const refused = await openBubble(browser, pages, { holdMic: true, beforeLoad: (p) => p.addInitScript(heardScript) });
  await fireEvent(refused.page, 'hotkey-pressed');
  await refused.page.evaluate(() => window.__mic.pending[0].refuse());
  await waitFor(async () => (await heard(refused.page)).includes('alert: Микрофон недоступен'), { what: 'the refusal' });
  await refused.page.close();
});

test('a host that announces through the desktop is handed the same words; the bubble never takes the focus', async () => {
  const page = await browser.newPage();
  await page.setViewportSize({ width: 300, height: 200 });
  await page.addInitScript(fakeBridgeScript({ answers: { get_settings: { value: SETTINGS } }, features: { drawsOrb: false, needsCollectorNudge: false, announces: true } }));
  await page.addInitScript(heardScript);
  await page.goto(pages.url('bubble.html'));
  await waitFor(() => page.evaluate(() => window.__fakeBridge.listeners['hotkey-pressed']), { what: 'the bridge' });
  await fireEvent(page, 'hotkey-pressed');
  await page.evaluate(() => showFailureMark());
  await waitFor(async () => (await invoked(page, 'announce')).length === 2, { what: 'two announcements' });
  assert.deepEqual(await invoked(page, 'announce'), [{ text: 'Запись началась', urgent: false }, { text: 'Нет связи с сервисом', urgent: true }]);
  await page.click('#stop-btn');
  assert.equal(await page.evaluate(() => document.activeElement === document.body || document.activeElement === document.getElementById('stop-btn')), true);
  await page.close();
  // Without the feature nothing is invoked (the other tests' fake hosts do not offer it).
  const plain = await open('bubble.html');
  await fireEvent(plain, 'hotkey-pressed');
  await plain.waitForTimeout(100);
  assert.deepEqual((await bridgeCalls(plain)).invokes.filter((c) => c.name === 'announce'), []);
  await plain.close();
});

// Where the keyboard is, and whether it shows: an outline, or the field's own focus border.
const focusState = (page) => page.evaluate(() => {
  const el = document.activeElement;
  for (const running of el.getAnimations()) running.finish();  // the field's border eases in
  const style = getComputedStyle(el);
  const ring = (style.outlineStyle !== 'none' && parseFloat(style.outlineWidth) >= 1 && style.outlineColor !== 'rgba(0, 0, 0, 0)')
    || (el.tagName === 'INPUT' && style.borderTopColor === 'rgb(124, 58, 237)');
  return { id: el.id || el.getAttribute('aria-label') || el.tagName, ring };
});

async function tabPath(page, key, count) {
  const path = [];
  for (let i = 0; i < count; i++) {
    await page.keyboard.press(key);
    path.push(await focusState(page));
  }
  return path;
}

test('sign-in and registration with the keyboard alone: reading order, a visible ring on each stop, Enter, Space and Esc', async () => {
  const page = await open('login.html', { api_login: { later: true } });
  assert.equal((await focusState(page)).id, 'email', 'the e-mail field has the focus at once');
  const forward = await tabPath(page, 'Tab', 4);
  assert.deepEqual(forward.map((f) => f.id), ['password', 'btn', 'toggle-link', 'forgot-link']);
  const backward = await tabPath(page, 'Shift+Tab', 5);
  assert.deepEqual(backward.map((f) => f.id), ['toggle-link', 'btn', 'password', 'email', 'close-btn']);
  assert.ok([...forward, ...backward].every((f) => f.ring), JSON.stringify([...forward, ...backward]));

  // Registration by Enter on the mode link, which leaves the keyboard in the e-mail field.
  await page.focus('#toggle-link');
  await page.keyboard.press('Enter');
  assert.equal(await page.textContent('#btn'), 'Зарегистрироваться');
  assert.deepEqual((await tabPath(page, 'Tab', 3)).map((f) => f.id), ['password', 'confirm', 'btn']);
  // Back to signing in; the form sent by Enter in a field, its refusal said as an alert.
  await page.focus('#toggle-link');
  await page.keyboard.press('Enter');
  await page.fill('#email', 'user@example.com');
  await page.fill('#password', 'secret1');
  await page.focus('#password');
  await page.keyboard.press('Enter');
  await settleLater(page, 'api_login', { reject: 'Неверный email или пароль' });
  await page.waitForSelector('#error', { state: 'visible' });
  assert.equal(await page.getAttribute('#error', 'role'), 'alert');

  await page.keyboard.press('Escape');
  assert.deepEqual((await bridgeCalls(page)).invokes.map((c) => c.name).filter((n) => n === 'hide_login'), ['hide_login']);
  await page.close();
});

test('history with the keyboard alone: named rows, Space and Enter act, the focus stays on a row after a delete, Esc', async () => {
  const three = [...ENTRIES, { id: 0, time: Date.UTC(YEAR, 11, 15, 8, 0), text: 'третья', pasted: true }];
  const page = await open('history.html', { history_list: { value: three } });
  await waitFor(async () => (await page.$$('.entry')).length === 3, { what: 'the list' });
  const forward = await tabPath(page, 'Tab', 8);
  assert.deepEqual(forward.map((f) => f.id), [
    'close-btn', 'clear-btn',
    'Копировать: Встреча в четверг в десять утра…', 'Удалить запись от 17 дек, 14:32',
    'Копировать: Купить хлеб', 'Удалить запись от 16 дек, 11:05',
    'Копировать: третья', 'Удалить запись от 15 дек, 11:00',
  ]);
  assert.ok(forward.every((f) => f.ring), JSON.stringify(forward));

  // Delete the middle row by Space: the keyboard goes on at the row that took its place.
  await page.evaluate((list) => { window.__fakeBridge.answers.history_list = { value: list }; }, [three[0], three[2]]);
  await page.focus('.entry[data-id="1"] .delete');
  await page.keyboard.press('Space');
  await waitFor(async () => (await page.$$('.entry')).length === 2, { what: 'the shorter list' });
  await waitFor(async () => (await focusState(page)).id === 'Удалить запись от 15 дек, 11:00', { what: 'the focus on the next row' });
  // The last row: the focus goes to the row before it.
  await page.evaluate((list) => { window.__fakeBridge.answers.history_list = { value: list }; }, [three[0]]);
  await page.keyboard.press('Enter');
  await waitFor(async () => (await focusState(page)).id === 'Удалить запись от 17 дек, 14:32', { what: 'the focus on the row before' });

  // Asking before clearing: Esc answers "Отмена" and the keyboard is back on the clear button.
  await page.focus('#clear-btn');
  await page.keyboard.press('Enter');
  assert.equal((await focusState(page)).id, 'clear-no');
  await page.keyboard.press('Escape');
  assert.equal((await focusState(page)).id, 'clear-btn');
  assert.deepEqual((await bridgeCalls(page)).invokes.filter((c) => c.name === 'hide_history'), []);
  // Cleared: the focus goes to the close button, and Esc there closes the window.
  await page.evaluate(() => { window.__fakeBridge.answers.history_list = { value: [] }; });
  await page.keyboard.press('Enter');
  await page.keyboard.press('Shift+Tab');
  assert.equal((await focusState(page)).id, 'clear-yes');
  await page.keyboard.press('Enter');
  await waitFor(async () => (await focusState(page)).id === 'close-btn', { what: 'the focus after clearing' });
  await page.keyboard.press('Escape');
  assert.equal((await bridgeCalls(page)).invokes.filter((c) => c.name === 'hide_history').length, 1);
  await page.close();
});

test('reduced motion stills the orb, the meter and the recording dot', async () => {
  const { page } = await openBubble(browser, pages, { holdMic: true, beforeLoad: (p) => p.emulateMedia({ reducedMotion: 'reduce' }) });
  const orbAt = (ms) => page.evaluate((at) => { drawOrb(at); return orb.toDataURL(); }, ms);
  assert.equal(await orbAt(1000), await orbAt(4000), 'the orb looks the same at any time');
  await fireEvent(page, 'hotkey-pressed');
  assert.equal(await page.evaluate(() => getComputedStyle(document.getElementById('rec-dot')).animationName), 'none');
  const meter = (level) => page.evaluate((l) => { drawWaveform(new Float32Array(4096).fill(l)); return waveform.toDataURL(); }, level);
  assert.equal(await meter(0.5), await meter(0), 'the meter does not move with the sound');
  await page.close();

  const moving = await openBubble(browser, pages, { holdMic: true });
  const movingOrb = (ms) => moving.page.evaluate((at) => { drawOrb(at); return orb.toDataURL(); }, ms);
  assert.notEqual(await movingOrb(1000), await movingOrb(4000), 'without the setting the orb moves');
  await moving.page.close();
});

test('forced colours keep the orb, the stop sign and every focus ring visible in system colours', async () => {
  const { page } = await openBubble(browser, pages, { holdMic: true, beforeLoad: (p) => p.emulateMedia({ forcedColors: 'active' }) });
  const orbStyle = await page.evaluate(() => getComputedStyle(orb).outlineStyle);
  assert.equal(orbStyle, 'solid', 'the orb is outlined');
  await fireEvent(page, 'hotkey-pressed');
  const stop = await page.evaluate(() => {
    const button = getComputedStyle(document.getElementById('stop-btn'));
    return { sign: getComputedStyle(document.querySelector('#stop-btn rect')).fill, background: button.backgroundColor, border: button.borderTopStyle };
  });
  assert.notEqual(stop.sign, stop.background, JSON.stringify(stop));
  assert.equal(stop.border, 'solid');
  await page.close();

  for (const [name, selectors] of [['login.html', ['#email', '#password', '#btn', '#toggle-link', '#close-btn']], ['history.html', ['#close-btn', '#clear-btn', '.entry .copy']]]) {
    const other = await open(name);
    await other.emulateMedia({ forcedColors: 'active' });
    await other.waitForSelector(selectors[selectors.length - 1]);
    for (const selector of selectors) {
      await other.focus(selector);
      await other.keyboard.press('Shift+Tab');
      await other.keyboard.press('Tab');
      const ring = await other.evaluate(() => {
        const style = getComputedStyle(document.activeElement);
        return { style: style.outlineStyle, width: parseFloat(style.outlineWidth), colour: style.outlineColor };
      });
      assert.ok(ring.style !== 'none' && ring.width >= 1 && ring.colour !== 'rgba(0, 0, 0, 0)', `${name} ${selector}: ${JSON.stringify(ring)}`);
    }
    await other.close();
  }
});
