// The sign-in page opened without the host: it sends the sign-in requests itself to a real
// account service on 127.0.0.1, from another origin, as the client's page does.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import {
  launchChromium, listen, startPageServer, startAccountService, openLogin, view, fillForm, waitIdle,
} from './support/login_harness.mjs';

let browser;
let service;
let pages;

before(async () => {
  browser = await launchChromium();
  service = await startAccountService();
  pages = await startPageServer({ apiOrigin: service.origin, websiteOrigin: service.origin });
});

after(async () => {
  await browser?.close();
  await pages?.close();
  await service?.close();
});

async function withLogin(pageOrigin, fn) {
  service.requests.length = 0;
  service.answers.length = 0;
  const { context, page } = await openLogin(browser, pageOrigin, { bridge: false });
  try {
    await fn(page, context);
  } finally {
    await context.close();
  }
}

const json = (status, value) => ({ status, body: JSON.stringify(value) });

async function submit(page, answer) {
  service.answers.push(answer);
  await page.click('#btn');
  await waitIdle(page);
  return view(page);
}

test('sign-in and registration post JSON themselves and store the token', async () => {
  await withLogin(pages.origin, async (page) => {
    assert.equal(await page.evaluate(() => typeof window.hostBridge), 'undefined');
    const email = 'user.name@example.com';
    await fillForm(page, { email: ` ${email} `, password: 'пароль "1"' });
    let state = await submit(page, json(200, { access_token: 'srv-1', token_type: 'bearer' }));
    assert.deepEqual([state.token, state.email, state.error, state.btn], ['srv-1', email, null, 'Войти']);

    await page.click('#toggle-link');
    await fillForm(page, { password: 'secret1', confirm: 'secret1' });
    state = await submit(page, json(201, { access_token: 'srv-2' }));
    assert.deepEqual([state.token, state.error, state.btn], ['srv-2', null, 'Зарегистрироваться']);

    const seen = service.requests.map((r) => [r.method, r.path, r.headers['content-type'], r.body]);
    assert.deepEqual(seen, [
      ['POST', '/auth/login', 'application/json', JSON.stringify({ email, password: 'пароль "1"' })],
      ['POST', '/auth/register', 'application/json', JSON.stringify({ email, password: 'secret1' })],
    ]);
    assert.equal(service.requests[0].headers.origin, pages.origin);
  });
});

test('service answers without a usable token show their texts and store nothing', async () => {
  await withLogin(pages.origin, async (page) => {
    await page.evaluate(() => localStorage.setItem('dorvex_token', 'old'));
    await fillForm(page, { email: 'user@example.com', password: 'secret1' });
    const validation = { detail: [{ loc: ['body', 'email'], msg: 'value is not a valid email', type: 'value_error' }] };
    const cases = [
      [json(401, { detail: 'Неверный email или пароль' }), 'Неверный email или пароль'],
      [json(400, { detail: 'Пользователь уже существует' }), 'Пользователь уже существует'],
      [json(422, validation), 'Ошибка'],
      [json(400, { detail: '' }), 'Ошибка'],
      [json(500, {}), 'Ошибка'],
      [json(500, null), 'Ошибка'],
      [json(200, { access_token: '' }), 'Не получен токен'],
      [json(200, { token: 'srv-x' }), 'Не получен токен'],
      [json(200, ['srv-x']), 'Не получен токен'],
      [json(200, { access_token: 42 }), 'Не получен токен'],
      [json(200, null), 'Не получен токен'],
      // A body that is not JSON shows the browser's own message, whatever the status.
      [{ status: 500, type: 'text/html', body: '<html><body>Internal Server Error</body></html>' }, /JSON/],
      [{ status: 204, body: '' }, /JSON/],
    ];
    for (const [answer, expected] of cases) {
      const state = await submit(page, answer);
      const label = `${answer.status} ${answer.body}`;
      if (expected instanceof RegExp) {
        assert.match(state.error, expected, label);
        assert.ok(!['Ошибка', 'Ошибка подключения'].includes(state.error), label);
      } else {
        assert.equal(state.error, expected, label);
      }
      assert.deepEqual([state.token, state.email, state.btnDisabled], ['old', null, false], label);
    }
  });
});

test('an unreachable service shows the browser\'s message', async () => {
  const closed = await listen(() => {});
  await closed.close();
  const lonely = await startPageServer({ apiOrigin: closed.origin, websiteOrigin: closed.origin });
  try {
    await withLogin(lonely.origin, async (page) => {
      await fillForm(page, { email: 'user@example.com', password: 'secret1' });
      await page.click('#btn');
      await waitIdle(page);
      const state = await view(page);
      assert.deepEqual([state.error, state.token, state.btn], ['Failed to fetch', null, 'Войти']);
    });
  } finally {
    await lonely.close();
  }
});

test('a service that accepts and never answers lets the button go after 30 s', async () => {
  const silent = await listen(() => {});
  const slow = await startPageServer({ apiOrigin: silent.origin, websiteOrigin: silent.origin });
  try {
    await withLogin(slow.origin, async (page) => {
      await page.clock.install();
      await fillForm(page, { email: 'user@example.com', password: 'secret1' });
      await page.click('#btn');
      await page.clock.fastForward(29_000);
      assert.equal((await view(page)).btn, 'Подождите...', 'still waiting before the limit');
      await page.clock.fastForward(1_000);
      await waitIdle(page);
      const state = await view(page);
      assert.deepEqual([state.error, state.token, state.btn, state.btnDisabled], [
        `Ошибка подключения: error sending request for url (${silent.origin}/auth/login): operation timed out`,
        null, 'Войти', false,
      ]);
    });
  } finally {
    await slow.close();
    await silent.close();
  }
});

test('the forgot link opens the website in a new window; close and Escape close the page', async () => {
  await withLogin(pages.origin, async (page, context) => {
    const [popup] = await Promise.all([context.waitForEvent('page'), page.click('#forgot-link')]);
    // A new window starts blank and takes its address a moment later.
    await popup.waitForURL(`${service.origin}/forgot-password`, { timeout: 10000 }).catch(() => {});
    assert.equal(popup.url(), `${service.origin}/forgot-password`);
  });
  // The browser lets a script close only a window that a script opened.
  const context = await browser.newContext();
  try {
    const opener = await context.newPage();
    for (const close of [(page) => page.click('#close-btn'), (page) => page.press('#password', 'Escape')]) {
      const [page] = await Promise.all([
        context.waitForEvent('page'),
        opener.evaluate((url) => { window.open(url); }, `${pages.origin}/login.html`),
      ]);
      await page.waitForLoadState('load');
      // The key press itself may still be unfinished when the page goes away.
      await Promise.all([page.waitForEvent('close'), close(page).catch(() => {})]);
    }
  } finally {
    await context.close();
  }
});
