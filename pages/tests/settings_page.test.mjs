// The settings window in Chromium with a fake host bridge standing in for the host's store: what
// each control asks the host, the chord's capture, the own words' limits, the keyboard path and
// axe-core's WCAG 2.2 A and AA rules over its states.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';
import { launchBrowser, servePages, fakeBridgeScript, bridgeCalls, fireEvent, setAnswer, waitFor } from './support/index.mjs';

const AXE = createRequire(import.meta.url).resolve('axe-core/axe.min.js');
const WCAG = ['wcag2a', 'wcag2aa', 'wcag21a', 'wcag21aa', 'wcag22a', 'wcag22aa'];

let browser;
let pages;

before(async () => {
  browser = await launchBrowser();
  pages = await servePages();
});

after(async () => {
  await browser?.close();
  await pages?.close();
});

const SETTINGS = {
  keepHistory: true, sounds: false, microphone: '', hotkey: 'Ctrl+Win', hotkey_mode: 'hold',
  after_dictation: 'paste', restore_clipboard: true, own_words: [{ said: 'дорвекс', written: 'Dorvex' }],
};
const CHOICES = { autostart: false, microphones: [{ id: 'usb-1', label: 'USB Микрофон' }] };

async function openSettings({ settings = SETTINGS, answers = {} } = {}) {
  const page = await browser.newPage();
  await page.setViewportSize({ width: 480, height: 640 });
  const pageErrors = [];
  page.on('pageerror', (error) => pageErrors.push(error));
  await page.addInitScript(fakeBridgeScript({
    answers: { get_settings: { value: settings }, settings_choices: { value: CHOICES }, ...answers },
  }));
  await page.goto(pages.url('settings.html'));
  await waitFor(() => page.evaluate(() => document.querySelectorAll('#microphone option').length === 2), { what: 'the microphones' });
  return { page, pageErrors };
}

const invokes = async (page, name) => (await bridgeCalls(page)).invokes.filter((c) => c.name === name).map((c) => c.args);

// What the host does on a change: the store keeps it, every page hears settings-changed.
async function hostKeeps(page, settings) {
  await fireEvent(page, 'settings-changed', settings);
}

function view(page) {
  return page.evaluate(() => {
    const checked = (name) => document.querySelector(`input[name="${name}"]:checked`)?.value ?? null;
    const shown = (el) => el.offsetParent !== null;
    return {
      chord: document.getElementById('chord-text').textContent,
      buttons: [...document.querySelectorAll('#chord-title ~ .row button')].filter(shown).map((b) => b.textContent),
      mode: checked('hotkey_mode'),
      after: checked('after_dictation'),
      restore: document.getElementById('restore-clipboard').checked,
      restoreDisabled: document.getElementById('restore-clipboard').disabled,
      sounds: document.getElementById('sounds').checked,
      keepHistory: document.getElementById('keep-history').checked,
      autostart: document.getElementById('autostart').checked,
      microphone: document.getElementById('microphone').value,
      words: [...document.querySelectorAll('#words-body tr')].map((r) => [...r.cells].slice(0, 2).map((c) => c.textContent)),
      wordsError: shown(document.getElementById('words-error')) ? document.getElementById('words-error').textContent : null,
      chordError: shown(document.getElementById('chord-error')) ? document.getElementById('chord-error').textContent : null,
    };
  });
}

test('shows the settings the host tells and follows settings-changed from the tray', async () => {
  const { page, pageErrors } = await openSettings();
  assert.deepEqual(await view(page), {
    chord: 'Ctrl + Win', buttons: ['Изменить'], mode: 'hold', after: 'paste', restore: true, restoreDisabled: false,
    sounds: false, keepHistory: true, autostart: false, microphone: '', words: [['дорвекс', 'Dorvex']],
    wordsError: null, chordError: null,
  });
  await hostKeeps(page, { ...SETTINGS, sounds: true, keepHistory: false, after_dictation: 'copy', hotkey: 'RightCtrl+Space', hotkey_mode: 'toggle', microphone: 'gone-1', own_words: [] });
  const after = await view(page);
  assert.equal(after.chord, 'RightCtrl + Space', 'a host without chord words: the names joined');
  assert.equal(after.mode, 'toggle');
  assert.equal(after.after, 'copy');
  assert.equal(after.restoreDisabled, true, 'nothing to give back when nothing is pasted');
  assert.equal(after.sounds, true);
  assert.equal(after.keepHistory, false);
  assert.equal(after.microphone, 'gone-1', 'a chosen input that is gone stays the choice');
  assert.deepEqual(after.words, []);
  // The chord helper's words, and a desktop that owns the chord (Wayland).
  await hostKeeps(page, { ...SETTINGS, hotkey_text: 'Ctrl + Super', hotkey_owner: 'desktop', hotkey_hint: 'Сочетание задаётся в настройках GNOME', can_configure_shortcuts: true });
  const wayland = await view(page);
  assert.equal(wayland.chord, 'Ctrl + Super');
  assert.deepEqual(wayland.buttons, ['Изменить в системе']);
  assert.equal(await page.locator('#chord-hint').textContent(), 'Сочетание задаётся в настройках GNOME');
  await page.click('#chord-configure');
  assert.equal((await invokes(page, 'configure_shortcuts')).length, 1);
  assert.deepEqual(pageErrors, []);
});

test('each control asks the host for its one change, and a refusal puts the control back', async () => {
  const { page } = await openSettings();
  await page.check('input[name="hotkey_mode"][value="toggle"]');
  await page.check('input[name="after_dictation"][value="copy"]');
  await page.uncheck('#restore-clipboard');
  await page.check('#sounds');
  await page.uncheck('#keep-history');
  await page.click('#autostart');  // the page then shows what the host says
  await page.selectOption('#microphone', 'usb-1');
  assert.deepEqual(await invokes(page, 'set_settings'), [
    { hotkey_mode: 'toggle' }, { after_dictation: 'copy' }, { restore_clipboard: false }, { sounds: true },
    { keep_history: false }, { autostart: true }, { microphone: 'usb-1' },
  ]);

  await hostKeeps(page, SETTINGS);
  await setAnswer(page, 'set_settings', { reject: 'Нет доступа к папке профиля' });
  await page.click('#sounds');
  await waitFor(() => page.locator('#error').isVisible(), { what: 'the error' });
  assert.equal(await page.locator('#error').textContent(), 'Нет доступа к папке профиля');
  assert.equal((await view(page)).sounds, false, 'back to what the host keeps');
});

test('the chord: captured by the host, kept on Сохранить, refused with its text, Esc cancels', async () => {
  const { page } = await openSettings();
  await page.click('#chord-change');
  await waitFor(async () => (await view(page)).chord === 'Нажмите сочетание…', { what: 'the capture' });
  assert.deepEqual((await view(page)).buttons, ['Сохранить', 'Отмена']);
  assert.equal(await page.locator('#chord-save').isDisabled(), true);

  await fireEvent(page, 'chord-captured', { refused: 'Shift нельзя использовать один', text: 'Shift' });
  assert.equal((await view(page)).chordError, 'Shift нельзя использовать один');
  assert.equal(await page.locator('#chord-save').isDisabled(), true);

  await fireEvent(page, 'chord-captured', { hotkey: 'Ctrl+Alt+T', text: 'Ctrl + Alt + T' });
  assert.equal((await view(page)).chord, 'Ctrl + Alt + T');
  assert.equal((await view(page)).chordError, null);
  assert.equal(await page.evaluate(() => document.activeElement.id), 'chord-save');
  await page.keyboard.press('Enter');
  assert.deepEqual(await invokes(page, 'set_settings'), [{ hotkey: 'Ctrl+Alt+T' }]);
  await hostKeeps(page, { ...SETTINGS, hotkey: 'Ctrl+Alt+T' });
  await waitFor(async () => (await view(page)).buttons.join() === 'Изменить', { what: 'the capture to end' });
  assert.equal((await view(page)).chord, 'Ctrl + Alt + T');

  // Esc ends a capture without a change, and the window stays open.
  await page.click('#chord-change');
  await waitFor(async () => (await view(page)).buttons.includes('Отмена'), { what: 'the second capture' });
  await fireEvent(page, 'chord-captured', { hotkey: 'F9', text: 'F9' });
  await page.keyboard.press('Escape');
  assert.equal((await view(page)).chord, 'Ctrl + Alt + T');
  assert.equal((await invokes(page, 'set_settings')).length, 1);
  assert.equal((await invokes(page, 'cancel_chord_capture')).length, 2, 'after the save too, so the host stops listening');
  assert.equal((await invokes(page, 'hide_settings')).length, 0);
  await page.keyboard.press('Escape');
  assert.equal((await invokes(page, 'hide_settings')).length, 1, 'Esc then closes');

  // A host that cannot capture (an older one, or none yet) says so in the window.
  await setAnswer(page, 'capture_chord', { reject: 'unknown command `capture_chord`' });
  await page.click('#chord-change');
  await waitFor(async () => (await view(page)).chordError !== null, { what: 'the refusal' });
});

test('own words: added and removed by the keyboard, limits refused with a text', async () => {
  const { page } = await openSettings();
  const add = async (said, written) => {
    await page.fill('#word-said', said);
    await page.fill('#word-written', written);
    await page.focus('#word-written');
    await page.keyboard.press('Enter');
  };
  await add('мой адрес', 'me@example.ru');
  assert.deepEqual(await invokes(page, 'set_settings'), [{ own_words: [...SETTINGS.own_words, { said: 'мой адрес', written: 'me@example.ru' }] }]);
  await hostKeeps(page, { ...SETTINGS, own_words: [...SETTINGS.own_words, { said: 'мой адрес', written: 'me@example.ru' }] });
  assert.deepEqual((await view(page)).words, [['дорвекс', 'Dorvex'], ['мой адрес', 'me@example.ru']]);
  assert.equal(await page.inputValue('#word-said'), '', 'the form is ready for the next');

  const refused = [
    ['   ', 'x', 'Укажите, что сказано'],
    ['ж'.repeat(101), 'x', '«Сказано» — не больше 100 знаков'],
    ['длинное', '😀'.repeat(2001), '«Писать» — не больше 2000 знаков'],
    ['ДОРВЁКС', 'x', 'Эта фраза уже есть в списке'],
  ];
  for (const [said, written, why] of refused) {
    await add(said, written);
    assert.equal((await view(page)).wordsError, why, said);
  }
  assert.equal((await invokes(page, 'set_settings')).length, 1, 'nothing refused reaches the host');
  const full = Array.from({ length: 1000 }, (_, k) => ({ said: `слово ${k}`, written: 'w' }));
  await hostKeeps(page, { ...SETTINGS, own_words: full });
  await add('ещё одно', 'x');
  assert.equal((await view(page)).wordsError, 'Не больше 1000 своих слов');
  await hostKeeps(page, { ...SETTINGS, own_words: [...SETTINGS.own_words, { said: 'мой адрес', written: 'me@example.ru' }] });

  // Shift+Enter writes a line break into what is written.
  await page.fill('#word-said', 'подпись');
  await page.fill('#word-written', '');
  await page.focus('#word-written');
  await page.keyboard.type('С уважением,');
  await page.keyboard.press('Shift+Enter');
  await page.keyboard.type('Иван');
  await page.keyboard.press('Enter');
  assert.deepEqual((await invokes(page, 'set_settings')).at(-1).own_words.at(-1), { said: 'подпись', written: 'С уважением,\nИван' });

  // Removing by the keyboard keeps the keyboard in the table.
  await page.focus('#words-body tr:first-child button');
  assert.equal(await page.evaluate(() => document.activeElement.getAttribute('aria-label')), 'Удалить: дорвекс');
  await page.keyboard.press('Enter');
  assert.deepEqual((await invokes(page, 'set_settings')).at(-1), { own_words: [{ said: 'мой адрес', written: 'me@example.ru' }] });
});

test('the keyboard alone reaches every control in reading order, and each shows a focus ring', async () => {
  const { page } = await openSettings();
  const stops = [];
  for (let k = 0; k < 13; k++) {
    await page.keyboard.press('Tab');
    stops.push(await page.evaluate(() => {
      const el = document.activeElement;
      const ring = getComputedStyle(el).outlineStyle !== 'none' && parseFloat(getComputedStyle(el).outlineWidth) > 0;
      const by = el.getAttribute('aria-labelledby');
      const name = el.getAttribute('aria-label') || (by && document.getElementById(by).textContent.trim())
        || el.labels?.[0]?.textContent.trim() || el.textContent.trim() || el.id;
      return `${name}${ring ? '' : ' (no ring)'}`;
    }));
  }
  assert.deepEqual(stops, [
    'Закрыть', 'Изменить', 'Удерживать', 'Микрофон', 'Звук в начале и в конце записи', 'Вставить в окно',
    'Возвращать прежний буфер обмена', 'Удалить: дорвекс', 'Сказано', 'Писать', 'Добавить', 'Сохранять историю',
    'Запускать при входе в систему',
  ]);
  // The mode is one stop; the arrows choose within it, and each choice is kept.
  await page.focus('input[name="hotkey_mode"][value="hold"]');
  await page.keyboard.press('ArrowDown');
  assert.deepEqual(await invokes(page, 'set_settings'), [{ hotkey_mode: 'toggle' }]);
  await page.focus('#sounds');
  await page.keyboard.press('Space');
  assert.deepEqual((await invokes(page, 'set_settings')).at(-1), { sounds: true });
});

async function axeFindings(page) {
  await page.addScriptTag({ path: AXE });
  const result = await page.evaluate((tags) => window.axe.run(document, { runOnly: { type: 'tag', values: tags }, resultTypes: ['violations'] }), WCAG);
  return result.violations.filter((v) => v.impact === 'serious' || v.impact === 'critical')
    .map((v) => `${v.id}: ${v.nodes.map((n) => n.target.join(' ')).join(', ')}`);
}

test('axe-core finds no serious or critical WCAG 2.2 A/AA violation in any state of the window', async () => {
  const states = [
    ['as it opens', async () => {}],
    ['no own words, copy only', (p) => hostKeeps(p, { ...SETTINGS, own_words: [], after_dictation: 'copy' })],
    ['capturing a chord, refused', async (p) => {
      await p.click('#chord-change');
      await fireEvent(p, 'chord-captured', { refused: 'Alt+Tab занято системой', text: 'Alt + Tab' });
    }],
    ['a refused own word and a failed save', async (p) => {
      await p.click('#word-add');
      await setAnswer(p, 'set_settings', { reject: 'Нет доступа' });
      await p.click('#sounds');
    }],
    ['a desktop that owns the chord', (p) => hostKeeps(p, { ...SETTINGS, hotkey_owner: 'desktop', hotkey_hint: 'Сочетание задаётся в настройках KDE', can_configure_shortcuts: true })],
  ];
  const found = [];
  for (const [state, reach] of states) {
    const { page } = await openSettings();
    await reach(page);
    for (const finding of await axeFindings(page)) found.push(`${state}: ${finding}`);
    await page.close();
  }
  assert.deepEqual(found, []);
});
