// Dictations that no socket could carry: kept with their audio through the host, tried again over
// a socket of their own, and their text handed back; WebSocket servers on 127.0.0.1 stand in for
// the service.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { launchBrowser, servePages, fireEvent, settleLater, waitFor } from './support/index.mjs';
import { startStreamServer, startSilentServer } from './support/media.mjs';
import { openBubble, invoked } from './support/bubble.mjs';

let browser;
let service;
const served = new Map();

before(async () => {
  browser = await launchBrowser({ args: ['--use-fake-device-for-media-stream', '--use-fake-ui-for-media-stream'] });
  service = await startStreamServer();
});

after(async () => {
  await browser?.close();
  await service?.close();
  for (const pages of served.values()) await pages.close();
});

async function pagesFor(origin) {
  if (!served.has(origin)) served.set(origin, await servePages({ substitutions: { DORVEX_API_ORIGIN: origin } }));
  return served.get(origin);
}

const shown = (page, id) => page.evaluate((i) => {
  const el = document.getElementById(i);
  return getComputedStyle(el).display === 'none' ? null : el.textContent;
}, id);
const capturedSamples = (lines) => Number(lines.map((l) => l.text.match(/^\[Dorvex\] capture stopped: (\d+) samples$/)?.[1]).find(Boolean));
const SAVED = 'Запись сохранена — История диктовок';
const READY = 'Текст готов — История диктовок';

// Frames of distinct bytes, as the host hands a kept dictation back.
function keptAudio(frames, seed) {
  const bytes = Buffer.alloc(frames * 8192);
  for (let i = 0; i < bytes.length; i++) bytes[i] = (i * 31 + seed) & 255;
  return bytes;
}

test('no socket can carry the dictation: kept with its whole audio, nothing pasted, the bubble says so', async () => {
  const refused = await startSilentServer();
  const refusedOrigin = refused.origin;
  await refused.close();  // nothing listens there now
  const silent = await startSilentServer();
  const cases = [
    ['refused', refusedOrigin, null],
    ['never opens', silent.origin, null],
    ['token refused after some text', service.origin, 'уже распознано'],
  ];
  try {
    for (const [name, origin, text] of cases) {
      const { page, consoleLines, pageErrors } = await openBubble(browser, await pagesFor(origin), { answers: { history_list: { value: [] } } });
      const known = service.connections.length;
      await fireEvent(page, 'hotkey-pressed');
      let connection = null;
      if (text) {
        connection = await waitFor(() => service.connections[known], { what: `${name}: the connection` });
        await waitFor(() => connection.frames().length >= 2, { timeout: 15000, what: `${name}: audio` });
        connection.send({ text });
        await waitFor(() => page.evaluate((t) => current.text === t, text), { what: `${name}: the text` });
        connection.socket.close(1008, 'unknown token');
      } else {
        await waitFor(() => page.evaluate(() => current.frames.length >= 3), { timeout: 15000, what: `${name}: audio heard` });
        assert.equal(await page.evaluate(() => current.phase), text ? 'idle' : 'opening', `${name}: still recording`);
        await fireEvent(page, 'hotkey-released');
      }
      // Once the microphone is closed the outage is given the open time-out.
      await waitFor(() => page.evaluate(() => current.phase === 'idle'), { timeout: 15000, what: `${name}: the end` });
      const [kept] = await waitFor(async () => (await invoked(page, 'keep_dictation')).length && invoked(page, 'keep_dictation'), { what: `${name}: kept` });
      assert.equal(kept.text, text ?? '', name);
      const audio = Buffer.from(kept.audio, 'base64');
      assert.equal(audio.length % 8192, 0, name);
      const captured = capturedSamples(consoleLines);
      assert.ok(audio.length / 2 >= captured && audio.length / 2 - captured < 4096, `${name}: ${captured} samples heard, ${audio.length} bytes kept`);
      if (connection) {
        const got = Buffer.concat(connection.frames());
        assert.ok(got.length > 0 && audio.subarray(0, got.length).equals(got), `${name}: the kept audio begins with what the service got`);
      }
      await waitFor(async () => (await shown(page, 'later-note')) === SAVED, { what: `${name}: the line` });
      if (text) await fireEvent(page, 'hotkey-released');
      assert.deepEqual(await invoked(page, 'inject_text'), [], `${name}: nothing pasted`);
      assert.equal(await shown(page, 'fail-mark'), null, name);
      assert.equal(await shown(page, 'catch-up-note'), null, name);
      // The line goes after 4 s, which a loaded machine can spend between two steps of a test.
      await page.evaluate(() => document.getElementById('later-note').click());
      assert.equal((await invoked(page, 'show_history')).length, 1, `${name}: a click opens the history`);
      assert.deepEqual(pageErrors, [], name);
      await page.close();
    }
  } finally {
    await silent.close();
  }
});

test('kept dictations are tried again oldest first over a socket each; the text goes back, nothing is pasted', async () => {
  const waiting = [
    { id: 9, time: 3, text: '', pasted: false, waiting: true },
    { id: 8, time: 2, text: 'обычная', pasted: true },
    { id: 4, time: 1, text: 'начало', pasted: false, waiting: true },
  ];
  const audios = { 4: keptAudio(5, 1), 9: keptAudio(3, 2) };
  const { page, pageErrors } = await openBubble(browser, await pagesFor(service.origin), {
    answers: { history_list: { value: waiting }, kept_audio: { later: true }, kept_heard: { value: { kept: true } } },
  });
  for (const id of [4, 9]) {
    const known = service.connections.length;
    await settleLater(page, 'kept_audio', { value: { audio: audios[id].toString('base64') } });
    const connection = await waitFor(() => service.connections[known], { what: `entry ${id}: its socket` });
    await waitFor(() => connection.frames().length === audios[id].length / 8192, { what: `entry ${id}: its audio` });
    assert.equal(connection.messages[0].text, '{"language":"ru"}');
    assert.ok(Buffer.concat(connection.frames()).equals(audios[id]), `entry ${id}: the kept audio as it was`);
    connection.send({ text: `текст ${id}` });
    connection.socket.close(1000);
    await waitFor(async () => (await invoked(page, 'kept_heard')).length === (id === 4 ? 1 : 2), { what: `entry ${id}: its text` });
  }
  assert.deepEqual((await invoked(page, 'kept_audio')).map((a) => a.id), [4, 9], 'oldest first');
  assert.deepEqual(await invoked(page, 'kept_heard'), [{ id: 4, text: 'текст 4' }, { id: 9, text: 'текст 9' }]);
  await waitFor(async () => (await shown(page, 'later-note')) === READY, { what: 'the line' });
  assert.deepEqual(await invoked(page, 'inject_text'), []);
  assert.deepEqual(pageErrors, []);
  await page.close();
});

test('a refused token pauses the tries until a sign-in; a dictation that connects starts them; "Повторить" at once', async () => {
  const known = service.connections.length;
  const tries = () => service.connections.slice(known);
  service.onConnection = (c) => {
    if (service.refuseTokens) c.socket.close(1008, 'unknown token');
  };
  service.refuseTokens = true;
  const { page } = await openBubble(browser, await pagesFor(service.origin), {
    answers: {
      history_list: { value: [{ id: 2, time: 1, text: '', pasted: false, waiting: true }] },
      kept_audio: { value: { audio: keptAudio(2, 3).toString('base64') } },
      kept_heard: { value: { kept: true } },
    },
  });
  try {
    // At the start: tried, refused, paused.
    await waitFor(() => tries().length === 1 && tries()[0].closedAt, { what: 'the first try' });
    await waitFor(() => page.evaluate(() => unheard.paused && !unheard.running), { what: 'the pause' });
    // A dictation that reaches the service does not lift it.
    service.refuseTokens = false;
    await fireEvent(page, 'hotkey-pressed');
    await waitFor(() => tries().length === 2 && tries()[1].frames().length >= 1, { timeout: 15000, what: 'the dictation' });
    tries()[1].send({ text: 'диктовка' });
    await fireEvent(page, 'hotkey-released');
    await waitFor(() => page.evaluate(() => current.phase === 'idle'), { timeout: 8000, what: 'its end' });
    assert.deepEqual(await invoked(page, 'inject_text'), [{ text: 'диктовка' }]);
    await new Promise((r) => setTimeout(r, 300));
    assert.equal(tries().length, 2, 'no try while paused');
    // A sign-in stores a token: tried again, heard.
    await page.evaluate(() => window.dispatchEvent(new StorageEvent('storage', { key: 'dorvex_token', newValue: 'new' })));
    const third = await waitFor(() => tries()[2], { what: 'the try after the sign-in' });
    await waitFor(() => third.frames().length === 2, { what: 'its audio' });
    third.send({ text: 'после входа' });
    await waitFor(async () => (await invoked(page, 'kept_heard')).length === 1, { timeout: 8000, what: 'the text' });

    // With the service answering again, a dictation that connects starts the tries.
    await fireEvent(page, 'hotkey-pressed');
    const fourth = await waitFor(() => tries()[3], { what: 'a dictation' });
    await waitFor(() => fourth.frames().length >= 1, { timeout: 15000, what: 'its audio' });
    await fireEvent(page, 'hotkey-released');
    await waitFor(() => tries()[4], { what: 'the try after a dictation' });
    // "Повторить" tries at once, also while paused.
    await page.evaluate(() => pauseUnheard());
    await waitFor(() => page.evaluate(() => !unheard.running), { timeout: 15000, what: 'the try to end' });
    const before = tries().length;
    await fireEvent(page, 'kept-retry', { id: 2 });
    await waitFor(() => tries().length === before + 1, { what: 'the try asked for' });
  } finally {
    service.onConnection = null;
    service.refuseTokens = false;
  }
  await page.close();
});
