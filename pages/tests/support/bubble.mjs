// Opening the bubble page and running a dictation through it, for the tests of what the bubble
// does around dictations (kept texts, microphones, sound cues).
//
//   openBubble(browser, pages, { answers, settings, holdMic, beforeLoad })
//                                  a new page with the fake bridge and the microphone wrapper;
//                                  `settings` is get_settings' value (null: the command is refused,
//                                  as by a host without it). Returns { page, consoleLines, pageErrors }.
//   dictate(page, service, { text, frames }) presses the chord, waits for the stream (and `frames`
//                                  audio frames), has the service answer `text`, releases and waits
//                                  until the dictation is over; returns the connection.
//   invoked(page, name)            the args of every call of one command so far.
import { fakeBridgeScript, bridgeCalls, fireEvent, waitFor } from './index.mjs';
import { micScript } from './media.mjs';

export const SETTINGS = { keepHistory: true, sounds: false, microphone: '' };

export async function openBubble(browser, pages, { answers = {}, settings = SETTINGS, holdMic = false, beforeLoad } = {}) {
  const page = await browser.newPage();
  await page.setViewportSize({ width: 300, height: 200 });
  const consoleLines = [];
  page.on('console', (message) => consoleLines.push({ type: message.type(), text: message.text() }));
  const pageErrors = [];
  page.on('pageerror', (error) => pageErrors.push(error));
  const told = settings === null ? { reject: 'unknown command get_settings' } : { value: settings };
  await page.addInitScript(fakeBridgeScript({ answers: { get_settings: told, ...answers } }));
  await page.addInitScript(micScript({ hold: holdMic }));
  if (beforeLoad) await beforeLoad(page);
  await page.goto(pages.url('bubble.html'));
  return { page, consoleLines, pageErrors };
}

export async function invoked(page, name) {
  return (await bridgeCalls(page)).invokes.filter((c) => c.name === name).map((c) => c.args);
}

export async function dictate(page, service, { text = null, frames = 0, whileRecording } = {}) {
  const known = service.connections.length;
  await fireEvent(page, 'hotkey-pressed');
  const connection = await waitFor(() => service.connections[known], { timeout: 10000, what: 'a connection' });
  await waitFor(() => connection.messages.length > 0, { what: 'the language message' });
  if (frames > 0) await waitFor(() => connection.frames().length >= frames, { timeout: 15000, what: `${frames} frames` });
  if (whileRecording) await whileRecording(connection);
  if (text !== null) {
    connection.send({ text });
    await waitFor(() => page.evaluate((t) => current.text === t, text), { what: 'the text' });
  }
  const injections = (await invoked(page, 'inject_text')).length;
  await fireEvent(page, 'hotkey-released');
  await waitFor(() => page.evaluate(() => current.phase === 'idle'), { timeout: 8000, what: 'the end of the dictation' });
  // The fake host answers at once: its answer is handled in the task that delivered the text.
  if (text !== null && text.trim()) await waitFor(async () => (await invoked(page, 'inject_text')).length > injections, { what: 'the delivery' });
  return connection;
}
