// What happens after a dictation, as settings.json written by hand before the start says, with the
// real client under a virtual display of its own (scripts/with-display --wm --size 1920x1080):
//   1. "after_dictation": "copy" with own words: the replaced text goes onto the clipboard and
//      stays there; no key reaches the focused window; the history keeps the replaced text; the
//      file's unknown member and its unusable value are still there after the client wrote it;
//   2. "restore_clipboard": false: the text is pasted and stays on the clipboard;
//   3. "hotkey": "Ctrl+Alt", "hotkey_mode": "toggle": one stroke starts, the next ends and pastes.
// Each step prints what it checked; the first failed check ends the run with exit code 1.
//
//   node e2e/after_dictation.mjs --client build/dev/dorvex --text-window build/dev/e2e/e2e_text_window --work DIR
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { resolve } from 'node:path';
import { parseArgs } from 'node:util';
import { runCleanups,
  Child, DEV_PORT, Service, mkdirSync, rmSync, writeFileSync, TextWindow, clientWindows, clipboard, join, makeSample,
  play, portTaken, setClipboard, signIn, sleep, startPulse, waitFor, xdotool,
} from './harness.mjs';

const { values: options } = parseArgs({
  options: {
    client: { type: 'string' },
    'text-window': { type: 'string' },
    work: { type: 'string' },
  },
});
assert.ok(options.client && options['text-window'] && options.work, 'usage: after_dictation.mjs --client BIN --text-window BIN --work DIR');

const work = resolve(options.work);
const EMAIL = 'after@example.ru';
const PASSWORD = 'proverka-123';
const REPLY = 'Привет, мир дорвекса';
const started = Date.now();
const step = (text) => console.log(`after-dictation [${((Date.now() - started) / 1000).toFixed(1)} s] ${text}`);

const cleanups = [];
let service;
let client;

// The client with a profile whose settings.json the user wrote before the first start.
function startWithSettings(profile, settings, env) {
  rmSync(profile, { recursive: true, force: true });
  mkdirSync(join(profile, 'ru.dorvex.app'), { recursive: true });
  writeFileSync(join(profile, 'ru.dorvex.app', 'settings.json'), settings);
  return new Child('dorvex', options.client, [], {
    env: { ...process.env, XDG_DATA_HOME: profile, ASAN_OPTIONS: 'detect_leaks=0', ...env },
  });
}

// One dictation of the short sample over the focused window, the service answering REPLY.
async function dictate(short, pulseEnv, down = ['ctrl', 'super'], up = ['super', 'ctrl']) {
  const logFrom = service.log.mark;
  await xdotool('keydown', ...down);
  const stream = await service.nextStream(logFrom);
  await service.log.wait(new RegExp(`^${stream.tag} binary `), 10000, stream.index);
  await play(short.wav, pulseEnv);
  await service.log.wait(new RegExp(`^${stream.tag} sent `), 5000, stream.index);
  await sleep(300);
  await xdotool('keyup', ...up);
}

async function session(name, settings, pulse, text) {
  const profile = join(work, name);
  client = startWithSettings(profile, settings, pulse.env);
  cleanups.push(() => client.stop());
  await client.err.wait(/\[Dorvex\] Keyboard hook installed/, 20000);
  await waitFor('the client windows', async () => {
    const windows = await clientWindows();
    return windows.bubble && windows.login ? windows : null;
  }, 20000);
  await signIn(client, EMAIL, PASSWORD);
  await waitFor('the bubble', async () => (await clientWindows()).bubble, 10000);
  await sleep(500);
  await text.focus();
  await text.clear();
  await setClipboard('old');
  return profile;
}

async function main() {
  rmSync(work, { recursive: true, force: true });
  mkdirSync(work, { recursive: true });
  if (await portTaken(DEV_PORT)) throw new Error(`127.0.0.1:${DEV_PORT} is taken by another process`);
  const pulse = await startPulse(join(work, 'pulse'));
  cleanups.push(() => pulse.pulse.stop());
  const short = await makeSample(work, 'short', 'Да');
  service = await Service.start({ data: join(work, 'service'), reply: REPLY });
  cleanups.push(() => service.stop());
  assert.equal(await service.register(EMAIL, PASSWORD), 200, 'registering the test account');
  const text = await TextWindow.start(options['text-window']);
  cleanups.push(() => text.stop());
  step(`service answering ${JSON.stringify(REPLY)}, text window up`);

  // ---- 1. copy only, own words, a member the client does not know and one it cannot use ----
  const copyProfile = await session('copy', JSON.stringify({
    after_dictation: 'copy',
    own_words: [{ said: 'привет', written: 'здравствуйте' }, { said: 'дорвекса', written: 'Dorvex' }],
    hotkey_mode: 'sideways',
    note: 'written by hand',
  }), pulse, text);
  await client.err.wait(/settings\.json: `hotkey_mode` "sideways" ignored/, 1000, 0);
  step('copy only: signed in; the unusable "hotkey_mode" said in one line on standard error');
  const copied = 'Здравствуйте, мир Dorvex';
  const from = text.child.out.mark;
  await dictate(short, pulse.env);
  await waitFor(`the clipboard to hold ${JSON.stringify(copied)}`, async () => (await clipboard()) === copied, 5000, 20);
  await sleep(1500);  // past any restore and any paste a wrong build would make
  assert.equal(await clipboard(), copied, 'the copied text stays on the clipboard');
  assert.deepEqual(text.child.out.since(from).filter((l) => l.startsWith('text ')), [], 'nothing reached the focused window');
  // The window sees the user's own Ctrl of the chord; a paste would be a second one.
  assert.equal(text.child.out.since(from).filter((l) => /^key press Control/.test(l)).length, 1, 'no paste chord reached the focused window');
  const kept = JSON.parse(readFileSync(join(copyProfile, 'ru.dorvex.app', 'history.json'), 'utf8')).entries[0];
  assert.equal(kept.text, copied, 'the history keeps the text as it was copied');
  step(`copy only: ${JSON.stringify(copied)} on the clipboard and still there 1.5 s later; the window got no key and no text`);

  await client.stop();

  // ---- 2. paste without giving the earlier clipboard back ----
  await session('no-restore', JSON.stringify({ restore_clipboard: false }), pulse, text);
  const textFrom = text.child.out.mark;
  await dictate(short, pulse.env);
  const pasted = await text.change(textFrom, 5000);
  assert.equal(pasted.text, REPLY, 'the service\'s text is pasted');
  await sleep(1500);
  assert.equal(await clipboard(), REPLY, 'the dictated text stays on the clipboard');
  step(`no restore: ${JSON.stringify(pasted.text)} pasted, and still on the clipboard 1.5 s later`);
  await client.stop();

  // ---- 3. modifiers alone, toggled ----
  await session('toggle', JSON.stringify({ hotkey: 'Ctrl+Alt', hotkey_mode: 'toggle' }), pulse, text);
  const toggleFrom = text.child.out.mark;
  const logFrom = service.log.mark;
  await xdotool('key', 'ctrl+alt');
  const stream = await service.nextStream(logFrom);
  await service.log.wait(new RegExp(`^${stream.tag} binary `), 10000, stream.index);
  await play(short.wav, pulse.env);
  await service.log.wait(new RegExp(`^${stream.tag} sent `), 5000, stream.index);
  await sleep(300);
  await xdotool('key', 'ctrl+alt');
  const toggled = await text.change(toggleFrom, 5000);
  assert.equal(toggled.text, REPLY, 'the second stroke ends the recording and pastes');
  step(`Ctrl+Alt toggled: recording from the first stroke, ${JSON.stringify(REPLY)} pasted at the second`);
  await client.stop();
}

let failed = false;
try {
  await main();
  step('passed');
} catch (err) {
  failed = true;
  console.error(`after-dictation FAILED: ${err.message}`);
  if (client) console.error(`--- client stderr (last lines) ---\n${client.err.tail(90)}`);
  if (service) console.error(`--- service log (last lines) ---\n${service.log.tail(30)}`);
} finally {
  await runCleanups(cleanups);
}
process.exit(failed ? 1 : 0);
