// The microphone the user chose in the tray, with Chromium's fake audio inputs, and the list of
// inputs the bubble gives the host for the tray.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { launchBrowser, servePages, fireEvent, waitFor } from './support/index.mjs';
import { micRequests, startStreamServer } from './support/media.mjs';
import { openBubble, dictate, invoked, SETTINGS } from './support/bubble.mjs';

const FAKE_MIC = ['--use-fake-device-for-media-stream'];
let browser;
let service;
let pages;

before(async () => {
  browser = await launchBrowser({ args: [...FAKE_MIC, '--use-fake-ui-for-media-stream'] });
  service = await startStreamServer();
  pages = await servePages({ substitutions: { DORVEX_API_ORIGIN: service.origin } });
});

after(async () => {
  await browser?.close();
  await service?.close();
  await pages?.close();
});

const MISSING = 'Выбранный микрофон недоступен — используется системный';

// The inputs as the page sees them, without the default one.
const inputs = (page) => page.evaluate(async () => (await navigator.mediaDevices.enumerateDevices())
  .filter((d) => d.kind === 'audioinput' && d.deviceId !== 'default').map((d) => ({ id: d.deviceId, label: d.label })));

// Each dictation's request, and the device its stream really came from.
const recorded = (page) => page.evaluate(() => window.__mic.streams.map((s) => s.getAudioTracks()[0].getSettings().deviceId));
const micNote = (page) => page.evaluate(() => {
  const el = document.getElementById('mic-note');
  if (getComputedStyle(el).display === 'none') return null;
  const box = el.getBoundingClientRect();
  return { text: el.textContent, inside: box.left >= 0 && box.top >= 56 && box.right <= 300 && box.bottom <= 140 };
});
const choose = (page, microphone) => fireEvent(page, 'settings-changed', { ...SETTINGS, microphone });

test('the chosen microphone from the next press on; a gone one gives the default, said once', async () => {
  // A host without settings: the default input.
  const { page, pageErrors } = await openBubble(browser, pages, { settings: null });
  const [first, second] = await inputs(page);
  await dictate(page, service, { frames: 1 });
  assert.deepEqual(await micRequests(page), [{ audio: true }]);

  // The choice is read at the press: one made while recording waits for the next dictation.
  await choose(page, first.id);
  await dictate(page, service, { frames: 1, whileRecording: () => choose(page, second.id) });
  await dictate(page, service, { frames: 1 });
  assert.deepEqual((await micRequests(page)).slice(1), [
    { audio: { deviceId: { exact: first.id } } },
    { audio: { deviceId: { exact: second.id } } },
  ]);
  assert.deepEqual((await recorded(page)).slice(1), [first.id, second.id]);
  assert.equal(await micNote(page), null);

  // Unplugged: the default records, and the bubble says so while it does, once.
  await choose(page, 'unplugged-device');
  let note;
  const gone = await dictate(page, service, { frames: 2, whileRecording: async () => { note = await micNote(page); } });
  assert.deepEqual(note, { text: MISSING, inside: true });
  assert.ok(gone.frames().length >= 2, 'the dictation records all the same');
  await dictate(page, service, { frames: 1, whileRecording: async () => { note = await micNote(page); } });
  assert.equal(note, null, 'said once');
  assert.deepEqual((await micRequests(page)).slice(3), [
    { audio: { deviceId: { exact: 'unplugged-device' } } }, { audio: true },
    { audio: { deviceId: { exact: 'unplugged-device' } } }, { audio: true },
  ]);
  assert.deepEqual((await recorded(page)).slice(3), ['default', 'default']);

  // Once the chosen one has worked again, its loss is said again.
  await choose(page, first.id);
  await dictate(page, service, { frames: 1 });
  await choose(page, 'unplugged-device');
  await dictate(page, service, { frames: 1, whileRecording: async () => { note = await micNote(page); } });
  assert.equal(note?.text, MISSING);
  assert.deepEqual(pageErrors, []);
  await page.close();
});

test('the inputs go to the host once the page may record, and again when they change', async () => {
  // The browser here asks the user; nobody answers until the test grants it.
  const asking = await launchBrowser({ args: FAKE_MIC });
  try {
    const { page } = await openBubble(asking, pages);
    // Before the permission the page knows neither names nor ids: it tells nothing.
    await fireEvent(page, 'hotkey-pressed');
    await fireEvent(page, 'hotkey-released');
    await page.evaluate(() => navigator.mediaDevices.dispatchEvent(new Event('devicechange')));
    await page.evaluate(() => navigator.mediaDevices.enumerateDevices());
    assert.deepEqual(await invoked(page, 'set_microphones'), []);
    await asking.context.grantPermissions(['microphone'], { origin: pages.origin });
    await waitFor(async () => (await invoked(page, 'set_microphones')).length > 0, { what: 'the list' });
    assert.deepEqual(await invoked(page, 'set_microphones'), [{ devices: await inputs(page) }]);
    assert.deepEqual((await inputs(page)).map((d) => d.label), ['Fake Audio Input 1', 'Fake Audio Input 2']);
    await page.close();
  } finally {
    await asking.close();
  }

  // Allowed from the start: told at once; then on each change of the inputs, also when the host
  // has not answered the last list.
  const { page, pageErrors } = await openBubble(browser, pages, { answers: { set_microphones: { pending: true } } });
  await waitFor(async () => (await invoked(page, 'set_microphones')).length > 0, { what: 'the list' });
  assert.deepEqual(await invoked(page, 'set_microphones'), [{ devices: await inputs(page) }]);
  await page.evaluate(() => {
    const device = (kind, deviceId, label) => ({ kind, deviceId, label, groupId: 'g' });
    navigator.mediaDevices.enumerateDevices = async () => [
      device('audioinput', 'default', 'По умолчанию — USB'),
      device('audioinput', 'communications', 'Связь — USB'),
      device('audioinput', 'usb-1', 'USB Audio'),
      device('videoinput', 'cam-1', 'Камера'),
      device('audiooutput', 'out-1', 'Динамики'),
      device('audioinput', 'jack-2', ''),
      device('audioinput', 'bt-3', ''),
    ];
    navigator.mediaDevices.dispatchEvent(new Event('devicechange'));
  });
  await waitFor(async () => (await invoked(page, 'set_microphones')).length === 2, { what: 'the new list' });
  assert.deepEqual((await invoked(page, 'set_microphones'))[1], {
    devices: [{ id: 'usb-1', label: 'USB Audio' }, { id: 'jack-2', label: 'Микрофон 2' }, { id: 'bt-3', label: 'Микрофон 3' }],
  });
  // A first dictation does not tell it again.
  await dictate(page, service, { frames: 1 });
  assert.equal((await invoked(page, 'set_microphones')).length, 2);
  assert.deepEqual(pageErrors, []);
  await page.close();
});
