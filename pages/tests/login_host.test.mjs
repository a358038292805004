// The sign-in page inside the client: a fake hostBridge stands in for the host, which cannot
// run in Chromium. It answers as the bridge does: a token resolves, a failure rejects with a
// bare string.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import {
  launchChromium, listen, startPageServer, readLoginSource, openLogin, bridgeCalls, autoAnswer,
  settle, view, fillForm, waitIdle,
} from './support/login_harness.mjs';

let browser;
let website;
let pages;

before(async () => {
  browser = await launchChromium();
  website = await listen((req, res) => { res.writeHead(200); res.end('website'); });
  // With the host the page never calls the API origin itself: a closed port makes any slip fail.
  pages = await startPageServer({ apiOrigin: 'http://127.0.0.1:9', websiteOrigin: website.origin });
});

after(async () => {
  await browser?.close();
  await pages?.close();
  await website?.close();
});

async function withLogin(fn) {
  const { context, page } = await openLogin(browser, pages.origin, { bridge: true });
  try {
    await fn(page, context);
  } finally {
    await context.close();
  }
}

const SIGN_IN = {
  subtitle: 'Войдите в аккаунт', btn: 'Войти', toggleText: 'Нет аккаунта?',
  toggleLink: 'Зарегистрироваться', confirmRow: false, forgotRow: true,
};
const REGISTER = {
  subtitle: 'Создайте аккаунт', btn: 'Зарегистрироваться', toggleText: 'Уже есть аккаунт?',
  toggleLink: 'Войти', confirmRow: true, forgotRow: false,
};

function pick(state, keys) {
  return Object.fromEntries(Object.keys(keys).map((k) => [k, state[k]]));
}

test('the source carries only the two build-time origin placeholders', async () => {
  const words = new Set((await readLoginSource()).match(/@[A-Za-z0-9_]+@/g));
  assert.deepEqual(words, new Set(['@DORVEX_API_ORIGIN@', '@DORVEX_WEBSITE_ORIGIN@']));
});

test('document and the mode switch', async () => {
  await withLogin(async (page) => {
    const doc = await page.evaluate(() => {
      const el = (id) => document.getElementById(id);
      const field = (id) => ({
        type: el(id).type,
        required: el(id).required,
        autocomplete: el(id).getAttribute('autocomplete'),
        placeholder: el(id).placeholder,
      });
      return {
        lang: document.documentElement.lang,
        title: document.title,
        viewport: document.querySelector('meta[name=viewport]').content,
        dragRegion: document.querySelector('.topbar').hasAttribute('data-drag-region'),
        close: [el('close-btn').textContent, el('close-btn').title, el('close-btn').parentElement.className],
        heading: document.querySelector('h1').textContent,
        error: [el('error').className, el('error').textContent],
        email: field('email'),
        password: field('password'),
        confirm: field('confirm'),
        forgot: el('forgot-link').textContent,
      };
    });
    assert.deepEqual(doc, {
      lang: 'ru',
      title: 'Дорвекс',
      viewport: 'width=device-width, initial-scale=1',
      dragRegion: true,
      close: ['×', 'Закрыть', 'topbar'],
      heading: 'Дорвекс',
      error: ['error-box', ''],
      email: { type: 'email', required: true, autocomplete: 'email', placeholder: 'name@example.com' },
      password: { type: 'password', required: true, autocomplete: 'current-password', placeholder: '••••••••' },
      confirm: { type: 'password', required: false, autocomplete: null, placeholder: '••••••••' },
      forgot: 'Забыли пароль?',
    });

    assert.deepEqual(pick(await view(page), SIGN_IN), SIGN_IN);
    assert.equal((await view(page)).error, null);

    // The switch keeps the fields and a shown error, and does not navigate.
    const url = page.url();
    await page.click('#toggle-link');
    await fillForm(page, { email: 'user@example.com', password: 'abcdef', confirm: 'abcdeg' });
    await page.click('#btn');
    assert.equal((await view(page)).error, 'Пароли не совпадают');
    assert.deepEqual(pick(await view(page), REGISTER), REGISTER);
    await page.click('#toggle-link');
    const back = await view(page);
    assert.deepEqual(pick(back, SIGN_IN), SIGN_IN);
    assert.equal(back.error, 'Пароли не совпадают');
    assert.deepEqual(
      await page.evaluate(() => ['email', 'password', 'confirm'].map((id) => document.getElementById(id).value)),
      ['user@example.com', 'abcdef', 'abcdeg'],
    );
    await page.click('#toggle-link');
    assert.deepEqual(pick(await view(page), REGISTER), REGISTER);
    assert.equal(page.url(), url);
  });
});

test('the cursor starts in the e-mail field, comes back there on each switch, and Tab keeps the form order', async () => {
  await withLogin(async (page) => {
    const focused = () => page.evaluate(() => document.activeElement?.id ?? null);
    const tabOrder = async (count) => {
      const ids = [];
      for (let i = 0; i < count; i += 1) {
        await page.keyboard.press('Tab');
        ids.push(await focused());
      }
      return ids;
    };
    assert.equal(await focused(), 'email');
    // Typed at once, without a click: the keystrokes land in the field.
    await page.keyboard.type('user@example.com');
    assert.equal(await page.inputValue('#email'), 'user@example.com');
    assert.deepEqual(await tabOrder(2), ['password', 'btn']);

    await page.click('#toggle-link');
    assert.equal(await focused(), 'email');
    assert.deepEqual(await tabOrder(3), ['password', 'confirm', 'btn']);
    await page.click('#toggle-link');
    assert.equal(await focused(), 'email');
    assert.equal(await page.inputValue('#email'), 'user@example.com');
  });
});

test('registration checks come in order, count UTF-16 units and leave the button alone', async () => {
  await withLogin(async (page) => {
    await autoAnswer(page, 'api_register', { reject: 'Сервис недоступен' });
    await page.click('#toggle-link');
    await fillForm(page, { email: 'user@example.com' });
    const cases = [
      // [password, confirmation, text shown; null when the request goes out]
      ['abc', 'abd', 'Пароли не совпадают'],
      ['abcdef', '', 'Пароли не совпадают'],
      ['abcde', 'abcde', 'Пароль должен быть не менее 6 символов'],
      ['ab😀c', 'ab😀c', 'Пароль должен быть не менее 6 символов'], // 4 characters, 5 units
      ['abcdef', 'abcdef', null],
      ['ab😀cd', 'ab😀cd', null], // 5 characters, 6 units
    ];
    for (const [password, confirm, expected] of cases) {
      const before = (await bridgeCalls(page)).length;
      await fillForm(page, { password, confirm });
      await page.click('#btn');
      await waitIdle(page);
      const state = await view(page);
      const calls = (await bridgeCalls(page)).slice(before);
      const label = `${password} / ${confirm}`;
      if (expected) {
        assert.equal(state.error, expected, label);
        assert.deepEqual(calls, [], label);
      } else {
        assert.equal(state.error, 'Сервис недоступен', label);
        assert.deepEqual(calls, [{
          kind: 'invoke', name: 'api_register', args: { email: 'user@example.com', password },
        }], label);
      }
      assert.deepEqual([state.btn, state.btnDisabled], ['Зарегистрироваться', false], label);
    }
  });
});

test('sign-in sends a short password unchecked; the browser stops an incomplete form', async () => {
  await withLogin(async (page) => {
    await autoAnswer(page, 'api_login', { reject: 'Неверный email или пароль' });
    await fillForm(page, { email: 'user@example.com', password: '' });
    await page.click('#btn');
    await fillForm(page, { email: 'not-an-address', password: 'abc' });
    await page.click('#btn');
    assert.deepEqual(await bridgeCalls(page), []);

    // The e-mail field drops surrounding spaces itself; the password goes as typed.
    await fillForm(page, { email: '  user@example.com ', password: ' ab' });
    await page.press('#password', 'Enter');
    await waitIdle(page);
    assert.deepEqual(await bridgeCalls(page), [{
      kind: 'invoke', name: 'api_login', args: { email: 'user@example.com', password: ' ab' },
    }]);
    assert.equal((await view(page)).error, 'Неверный email или пароль');
  });
});

test('a submission is busy until the token is stored and announced', async () => {
  await withLogin(async (page) => {
    await fillForm(page, { email: 'user@example.com', password: 'secret1' });
    await autoAnswer(page, 'api_login', { reject: 'Неверный email или пароль' });
    await page.click('#btn');
    await waitIdle(page);
    assert.equal((await view(page)).error, 'Неверный email или пароль');

    await page.evaluate(() => { delete window.__bridge.auto.api_login; });
    await page.click('#btn');
    let state = await view(page);
    assert.deepEqual([state.btn, state.btnDisabled, state.error], ['Подождите...', true, null]);
    // Neither the button nor Enter submits again while busy.
    await page.click('#btn', { force: true });
    await page.press('#password', 'Enter');
    assert.equal((await bridgeCalls(page)).filter((c) => c.name === 'api_login').length, 2);
    assert.equal(state.token, null);

    await settle(page, 'api_login', { resolve: 'tok-1' });
    await page.waitForFunction(() => window.__bridge.pending.some((p) => p.name === 'login-success'));
    const emitted = (await bridgeCalls(page)).at(-1);
    assert.deepEqual(emitted, {
      kind: 'emit', name: 'login-success', payload: { token: 'tok-1' },
      storedToken: 'tok-1', storedEmail: 'user@example.com',
    });
    state = await view(page);
    assert.deepEqual([state.btn, state.btnDisabled], ['Подождите...', true], 'waits for the emission');

    await settle(page, 'login-success', { resolve: null });
    await waitIdle(page);
    state = await view(page);
    assert.deepEqual(
      [state.btn, state.error, state.token, state.email, state.subtitle],
      ['Войти', null, 'tok-1', 'user@example.com', 'Войдите в аккаунт'],
    );
    assert.equal(await page.inputValue('#password'), 'secret1');

    // A later sign-in replaces the token.
    await autoAnswer(page, 'api_login', { resolve: 'tok-2' });
    await autoAnswer(page, 'login-success', { resolve: null });
    await fillForm(page, { email: 'other@example.com' });
    await page.click('#btn');
    await waitIdle(page);
    state = await view(page);
    assert.deepEqual([state.token, state.email, state.error], ['tok-2', 'other@example.com', null]);
  });
});

test('failure texts; storage is written only with a token', async () => {
  await withLogin(async (page) => {
    await page.evaluate(() => {
      localStorage.setItem('dorvex_token', 'old');
      localStorage.setItem('dorvex_email', 'old@example.com');
    });
    await fillForm(page, { email: 'user@example.com', password: 'secret1' });
    const unreachable = 'Ошибка подключения: error sending request for url (https://api.dorvex.ru/auth/login)';
    const cases = [
      [{ reject: 'Неверный email или пароль' }, 'Неверный email или пароль'],
      [{ reject: unreachable }, unreachable],
      [{ reject: 'error decoding response body' }, 'error decoding response body'],
      [{ resolve: '' }, 'Не получен токен'],
      [{ resolve: null }, 'Не получен токен'],
      [{ rejectError: 'boom' }, 'boom'],
      [{ rejectError: '' }, 'Ошибка подключения'],
      [{ reject: { code: 7 } }, 'Ошибка подключения'],
      [{ reject: null }, 'Ошибка подключения'],
    ];
    for (const [outcome, expected] of cases) {
      await autoAnswer(page, 'api_login', outcome);
      await page.click('#btn');
      await waitIdle(page);
      const state = await view(page);
      const label = JSON.stringify(outcome);
      assert.deepEqual([state.error, state.btn], [expected, 'Войти'], label);
      assert.deepEqual([state.token, state.email], ['old', 'old@example.com'], label);
    }
    assert.ok((await bridgeCalls(page)).every((c) => c.kind === 'invoke'), 'nothing emitted');

    // A failed emission is reported, with the token already kept.
    await autoAnswer(page, 'api_login', { resolve: 'tok-new' });
    await autoAnswer(page, 'login-success', { reject: 'emit refused' });
    await page.click('#btn');
    await waitIdle(page);
    const state = await view(page);
    assert.deepEqual([state.error, state.token, state.email], ['emit refused', 'tok-new', 'user@example.com']);
  });
});

test('a mode switch during a request decides the caption at its end', async () => {
  await withLogin(async (page) => {
    await fillForm(page, { email: 'user@example.com', password: 'secret1' });
    await page.click('#btn');
    await page.click('#toggle-link');
    await settle(page, 'api_login', { reject: 'Неверный email или пароль' });
    await waitIdle(page);
    let state = await view(page);
    assert.deepEqual([state.btn, state.subtitle, state.error],
      ['Зарегистрироваться', 'Создайте аккаунт', 'Неверный email или пароль']);

    await fillForm(page, { confirm: 'secret1' });
    await page.click('#btn');
    await page.click('#toggle-link');
    await settle(page, 'api_register', { resolve: 'tok-r' });
    await settle(page, 'login-success', { resolve: null });
    await waitIdle(page);
    state = await view(page);
    assert.deepEqual([state.btn, state.subtitle, state.token], ['Войти', 'Войдите в аккаунт', 'tok-r']);
  });
});

test('Escape anywhere and the close button hide the window', async () => {
  await withLogin(async (page) => {
    await page.click('#toggle-link'); // shows the confirmation field
    for (const selector of ['#email', '#password', '#confirm']) await page.press(selector, 'Escape');
    await page.click('h1');
    await page.keyboard.press('Escape');
    await page.keyboard.press('Enter'); // not a close key
    await page.click('#close-btn');
    assert.deepEqual((await bridgeCalls(page)).map((c) => c.name), Array(5).fill('hide_login'));
    assert.equal(await page.evaluate(() => window.closed), false);
  });
});

test('the forgot link opens the website through the host, falling back to window.open', async () => {
  await withLogin(async (page, context) => {
    const address = `${website.origin}/forgot-password`;
    const popups = [];
    context.on('page', (p) => popups.push(p));
    const url = page.url();

    await autoAnswer(page, 'open_external', { resolve: null });
    await page.click('#forgot-link');
    assert.deepEqual(await bridgeCalls(page), [{ kind: 'invoke', name: 'open_external', args: { path: address } }]);

    await autoAnswer(page, 'open_external', { reject: 'address refused' });
    const [popup] = await Promise.all([context.waitForEvent('page'), page.click('#forgot-link')]);
    // A popup starts on about:blank: wait for its own address, not just any document's load.
    await popup.waitForURL(address, { waitUntil: 'commit', timeout: 10000 });
    assert.equal(popup.url(), address);
    assert.equal(popups.length, 1);
    assert.equal((await bridgeCalls(page)).length, 2);
    assert.equal(page.url(), url);
  });
});
