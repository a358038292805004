// End-to-end run of one dictation with the real client, under a virtual display of its own
// (scripts/with-display --wm --size 1920x1080): the development service on 127.0.0.1:8765, a
// private PulseAudio whose virtual microphone hears a spoken sample, and a text window that has
// the keyboard focus. Each step prints what it checked; the first failed check ends the run
// with exit code 1.
//
//   node e2e/e2e.mjs --client build/dev/dorvex --text-window build/dev/e2e/e2e_text_window --work DIR
import assert from 'node:assert/strict';
import { readFileSync, writeFileSync } from 'node:fs';
import { resolve } from 'node:path';
import { parseArgs } from 'node:util';
import { runCleanups,
  DEV_PORT, Service, mkdirSync, placeRecording, recordMonitor, rmSync, TextWindow, clientWindows, clipboard, geometry, join, makeSample,
  makeDtmf, nowUs, play, portTaken, readWav, regionSpread, screenPixel, screenshot, secretsInLogs, setClipboard, signIn, sleep,
  startClient, startPulse, symbolsDuring, symbolsHeld, waitFor, xdotool,
} from './harness.mjs';
import { wavFile } from '../devservice/wav.mjs';

const { values: options } = parseArgs({
  options: {
    client: { type: 'string' },
    'text-window': { type: 'string' },
    work: { type: 'string' },
  },
});
assert.ok(options.client && options['text-window'] && options.work, 'usage: e2e.mjs --client BIN --text-window BIN --work DIR');

const work = resolve(options.work);
const EMAIL = 'e2e@example.ru';
const PASSWORD = 'proverka-123';
const FIXED_TEXT = 'Привет,\tмир\n😀 ok';
const started = Date.now();
const step = (text) => console.log(`e2e [${((Date.now() - started) / 1000).toFixed(1)} s] ${text}`);

const cleanups = [];
let service;
let client;
// Checks whose failure does not stop the run: the later steps still tell what works.
const failures = [];
async function soft(check) {
  try {
    await check();
  } catch (err) {
    failures.push(err.message);
    console.error(`e2e CHECK FAILED: ${err.message}`);
  }
}

async function main() {
  rmSync(work, { recursive: true, force: true });
  mkdirSync(work, { recursive: true });
  if (await portTaken(DEV_PORT)) {
    throw new Error(`127.0.0.1:${DEV_PORT} is taken by another process: the dev build's pages talk only to that port, so this run cannot start its service there`);
  }

  const pulse = await startPulse(join(work, 'pulse'));
  cleanups.push(() => pulse.pulse.stop());
  step('PulseAudio up: null sink e2e_speaker, its monitor is the default source e2e_mic');
  // Words a test can count: the service decodes these tone symbols (100 ms, a sweep between them)
  // and answers with the digits heard so far. They start before the press and go on past the
  // release, as speech would.
  const SYMBOLS = '0481559237766018824390512273';
  const tones = await makeDtmf(work, 'tones', SYMBOLS);
  const short = await makeSample(work, 'short', 'Да');

  const data = join(work, 'service');
  const wavDir = join(work, 'wav');
  service = await Service.start({ data, wavDir, decode: 'dtmf' });
  cleanups.push(() => service.stop());
  assert.equal(await service.register(EMAIL, PASSWORD), 200, 'registering the test account');
  step('development service on 127.0.0.1:8765 (answering with the tone symbols it hears), test account registered');

  client = startClient(options.client, join(work, 'profile'), pulse.env);
  cleanups.push(() => client.stop());
  await client.err.wait(/\[Dorvex\] Keyboard hook installed/, 20000);
  const { bubble } = await waitFor('the bubble window', clientWindows, 20000)
    .then(async () => waitFor('the bubble window', async () => {
      const windows = await clientWindows();
      return windows.bubble && windows.login ? windows : null;
    }, 20000));
  assert.equal((await geometry(bubble)).viewable, false, 'the bubble is hidden before sign-in');

  // ---- Sign-in through the real page (issue 6: the switch to the bubble) ----
  const loginId = await signIn(client, EMAIL, PASSWORD);
  await service.log.wait(/^http POST \/auth\/login -> 200/, 10000);
  const placed = await waitFor('the bubble shown at (928, 980)', async () => {
    const box = await geometry(bubble);
    return box.viewable && box.x === 928 && box.y === 980 ? box : null;
  }, 10000);
  assert.equal((await geometry(loginId)).viewable, false, 'the sign-in window is hidden after login-success');
  step(`signed in with typed keys; sign-in window hidden, bubble ${placed.width}×${placed.height} at (${placed.x}, ${placed.y})`);
  // The orb on the desktop: its glyph's capsule white, its body above the glyph violet.
  const capsuleAt = [placed.x + 28, placed.y + 27];
  const orbShown = async () => {
    const [[r, g, b], [br, bg, bb]] = [await screenPixel(...capsuleAt), await screenPixel(placed.x + 28, placed.y + 8)];
    return r > 200 && g > 200 && b > 200 && bb > br && br > bg && bb > 150;
  };
  await waitFor('the orb drawn on the desktop', orbShown, 5000);

  const text = await TextWindow.start(options['text-window']);
  cleanups.push(() => text.stop());
  await text.focus();
  step('text window up and focused');

  // ---- One dictation of tone symbols that start at the press and go on past the release ----
  await setClipboard('old');
  let logFrom = service.log.mark;
  let errFrom = client.err.mark;
  const HOLD_MS = 3000;
  const monitor = await recordMonitor(pulse.env);
  const playing = play(tones.wav, pulse.env);
  await xdotool('keydown', 'ctrl', 'super');
  const pressedAt = nowUs();
  await client.err.wait(/\[Dorvex\] hotkey-pressed/, 5000, errFrom);
  await waitFor('the bubble to widen to 300×140', async () => {
    const box = await geometry(bubble);
    return box.width === 300 && box.height === 140 ? box : null;
  }, 5000);
  const stream = await service.nextStream(logFrom);
  step(`Ctrl+Super held while the tone symbols play: window 300×140, ${stream.tag} open`);
  // The preview line under the recording panel: empty (hidden) until the service has said something.
  const previewStrip = { x: 928, y: 980 + 58, width: 300, height: 32 };
  await service.log.wait(new RegExp(`^${stream.tag} sent `), 5000, stream.index);
  await sleep(Math.max(0, HOLD_MS - 400 - (nowUs() - pressedAt) / 1000));
  // For a person to look at: the recording panel with the service's text in its preview.
  await screenshot(join(work, 'recording.png'), { x: 928 - 100, y: 980 - 40, width: 500, height: 140 });
  const underPanel = await screenPixel(...capsuleAt);
  assert.ok(underPanel.every((v) => v < 120), `the recording panel covers the orb's place: ${underPanel}`);
  const shownPreview = await regionSpread(previewStrip);
  assert.ok(shownPreview > 0.05, `the preview shows the service's text (pixel spread ${shownPreview.toFixed(3)}; see ${join(work, 'recording.png')})`);
  await sleep(Math.max(0, HOLD_MS - (nowUs() - pressedAt) / 1000));
  const textFrom = text.child.out.mark;
  const releasedAt = nowUs();
  await xdotool('keyup', 'super', 'ctrl');
  await client.err.wait(/\[Dorvex\] hotkey-released/, 5000, errFrom);
  const finishingBox = await geometry(bubble);
  const pasted = await text.change(textFrom, 8000);
  // The newest answer is the one to the stream's last frame, which came after the release.
  const frames = service.frames(stream.tag, stream.index);
  const answers = service.answers(stream.tag, stream.index);
  const newest = answers.at(-1);
  assert.equal(pasted.text, newest.text, 'the pasted text is the service\'s newest answer');
  assert.equal(newest.frame, frames.length, `the newest answer (to frame ${newest.frame}) answers the last frame (${frames.length})`);
  assert.equal(finishingBox.width, 300, 'the bubble still shows the dictation while it finishes');
  step(`released over the text window after ${((releasedAt - pressedAt) / 1e6).toFixed(1)} s: ${JSON.stringify(pasted.text)},` +
    ` the answer to the last frame (${frames.length}), pasted ${((pasted.at - releasedAt) / 1000).toFixed(0)} ms after the release`);
  await sleep(300);
  assert.equal(text.last.text, pasted.text, 'the text arrives whole, once');
  const restored = await waitFor('the clipboard to hold "old" again', async () => ((await clipboard()) === 'old' ? nowUs() : null), 3000, 10);
  step(`clipboard holds "old" again ${((restored - pasted.at) / 1000).toFixed(0)} ms after the paste`);
  assert.ok(restored - pasted.at >= 200000, 'the clipboard is restored about 300 ms after the paste, not at once');
  await soft(() => waitFor('the bubble to shrink back to 64×140 after the paste', async () => {
    const box = await geometry(bubble);
    if (box.width !== 64 || box.height !== 140) throw new Error(`the window is ${box.width}×${box.height} at (${box.x}, ${box.y})`);
    return box;
  }, 3000));
  await soft(() => waitFor('the orb back on the desktop after the dictation', orbShown, 3000));
  await playing;

  // The stream: the language message first, then 8192-byte frames holding the sound from the
  // microphone's opening to past the release.
  const { line: closed } = await service.log.wait(new RegExp(`^${stream.tag} close `), 5000, stream.index);
  const { line: saved } = await service.log.wait(new RegExp(`^${stream.tag} wav `), 5000, stream.index);
  const messages = service.log.since(stream.index + 1).filter((l) => l.startsWith(`${stream.tag} text `) || l.startsWith(`${stream.tag} binary `));
  assert.equal(messages[0], `${stream.tag} text {"language":"ru"}`, 'the first message asks for Russian');
  for (const frame of messages.slice(1)) assert.match(frame, new RegExp(`^${stream.tag} binary 8192 bytes`), 'every later message is an 8192-byte frame');
  const recording = readWav(saved.slice(`${stream.tag} wav `.length));
  assert.equal(recording.rate, 16000);
  // The page logs when its capture's first block arrives and, at the stop, how many samples it
  // captured: the frames hold all of them, padded only in the last.
  const captureStarted = await client.err.wait(/\[Dorvex\] capture started$/, 5000, errFrom);
  const { line: stopLine } = await client.err.wait(/\[Dorvex\] capture stopped: \d+ samples$/, 5000, errFrom);
  const captured = Number(stopLine.match(/stopped: (\d+) samples/)[1]);
  const frameCount = messages.length - 1;
  assert.ok(frameCount * 4096 >= captured && frameCount * 4096 - captured < 4096,
    `every captured sample reached the service: ${captured} captured, ${frameCount} frames of 4096`);
  assert.equal(recording.samples.length, frameCount * 4096, 'the saved recording is the frames received');
  // The client's recording placed on the timeline of what the virtual microphone heard.
  const heard = await monitor.stop();
  writeFileSync(join(work, 'monitor.wav'), wavFile(Buffer.from(Int16Array.from(heard.samples).buffer), 16000));
  const onTimeline = placeRecording(heard, recording.samples);
  const { match } = onTimeline;
  const good = match.pieces.filter((piece) => piece.correlation > 0.9);
  const firstFrame = service.frames(stream.tag, stream.index)[0];
  step(`${closed}; press → capture's first block at the page ${((captureStarted.at - pressedAt) / 1000).toFixed(0)} ms,` +
    ` press → first frame at the service ${((firstFrame.at - pressedAt) / 1000).toFixed(0)} ms (figures, not checked);` +
    ` the recording holds what the microphone heard from ${((captureStarted.at - onTimeline.fromUs) / 1000).toFixed(0)} ms before the first block reached the page` +
    ` to ${((onTimeline.toUs - releasedAt) / 1000).toFixed(0)} ms after the release; ${captured} samples captured, ${frameCount} frames;` +
    ` ${good.length} of ${match.pieces.length} voiced eighths of a second above 0.9:` +
    ` ${match.pieces.map((p) => `${p.correlation.toFixed(2)}@${p.shift}`).join(' ')}`);
  // The first block was heard before the page got it, and nothing before the press is captured
  // (a new recording on the virtual source may begin with a moment from before it connected).
  // Tones repeat themselves every few milliseconds, so a piece of them can match the timeline at
  // more than one place: the placement is checked only where most pieces agree on it; the words
  // below check the audio path either way.
  if (good.length * 2 >= match.pieces.length) {
    assert.ok(onTimeline.fromUs <= captureStarted.at,
      'the recording begins where the capture began: its first sample was heard before the page saw the first block');
    assert.ok(onTimeline.fromUs >= pressedAt - 1000000, 'the recording is placed after the press, not before it');
    assert.ok(onTimeline.toUs >= releasedAt, 'the recording goes on up to the release');
  } else {
    step(`the recording's place on the timeline is not sure (${good.length} of ${match.pieces.length} pieces above 0.9): not checked`);
  }
  // A sound server may insert or drop a few milliseconds now and then, often on a loaded machine,
  // which lowers the match of every piece it touches (0.6–0.85 seen under load, 0.97–1.00 on a
  // quiet machine). So the level alone does not tell inverted audio (median 0.6) from a loaded
  // machine: each piece also has to match what was heard better than it matches it upside down.
  // Reversed or wrong-rate audio matches neither (median 0.1–0.2).
  const sorted = match.pieces.map((p) => p.correlation).sort((x, y) => x - y);
  const upright = match.pieces.filter((p) => p.correlation > p.inverse).length;
  assert.ok(match.pieces.length >= 8 && sorted[Math.floor(sorted.length / 2)] > 0.5 && upright >= 0.75 * match.pieces.length,
    'the recorded audio matches what the microphone heard, an eighth of a second at a time');
  // The words: the pasted text is a run of the symbols played, in order, none doubled, none
  // invented, none missing inside it, and as long as the hold less its first second at least
  // (160 ms a symbol). Where the run begins and ends is not checked against the timeline: on a
  // loaded machine the monitor's own recording loses audio now and then, which moves its clock.
  const { sounded } = symbolsDuring(heard, onTimeline.fromUs, onTimeline.toUs);
  step(`the microphone heard ${sounded.map((s) => `${s.symbol}@${((s.fromUs - pressedAt) / 1000).toFixed(0)}`).join(' ')} ms after the press;` +
    ` the recording ran from ${((onTimeline.fromUs - pressedAt) / 1000).toFixed(0)} to ${((onTimeline.toUs - pressedAt) / 1000).toFixed(0)} ms`);
  assert.deepEqual(symbolsHeld(SYMBOLS, pasted.text, { cutAtEnds: { start: SYMBOLS.length, end: SYMBOLS.length } }), [],
    `the pasted text ${JSON.stringify(pasted.text)} is a run of the symbols played, ${SYMBOLS}`);
  const atLeast = Math.floor((releasedAt - pressedAt - 1e6) / 160000);
  assert.ok([...pasted.text].length >= atLeast, `the pasted text holds at least the ${atLeast} symbols played in the hold after its first second`);
  step(`the pasted ${JSON.stringify(pasted.text)} is a run of the ${SYMBOLS.length} symbols played, in order, none doubled, invented or` +
    ` missing inside it, at least ${atLeast} long`);

  // ---- the four orders of the chord, each with silence: events, and nothing pasted ----
  // The key events the focused window is to get: Super is kept from it while Ctrl is held. On X
  // a release goes where its press went, so a Super pressed before Ctrl is released there too.
  const orders = [
    [['ctrl', 'super'], ['super', 'ctrl'], ['press Control_L', 'release Control_L']],
    [['ctrl', 'super'], ['ctrl', 'super'], ['press Control_L', 'release Control_L', 'release Super_L']],
    [['super', 'ctrl'], ['ctrl', 'super'], ['press Super_L', 'press Control_L', 'release Control_L', 'release Super_L']],
    [['super', 'ctrl'], ['super', 'ctrl'], ['press Super_L', 'press Control_L', 'release Super_L', 'release Control_L']],
  ];
  const beforeSilence = text.last;
  for (const [down, up, seen] of orders) {
    const keysFrom = text.child.out.mark;
    errFrom = client.err.mark;
    logFrom = service.log.mark;
    await xdotool('keydown', down[0]);
    await sleep(50);
    await xdotool('keydown', down[1]);
    await client.err.wait(/\[Dorvex\] hotkey-pressed/, 5000, errFrom);
    const silent = await service.nextStream(logFrom);
    await service.log.wait(new RegExp(`^${silent.tag} binary `), 10000, silent.index);
    await sleep(600);
    await xdotool('keyup', up[0]);
    await client.err.wait(/\[Dorvex\] hotkey-released/, 5000, errFrom);
    await xdotool('keyup', up[1]);
    await service.log.wait(new RegExp(`^${silent.tag} close `), 8000, silent.index);
    const events = client.err.since(errFrom).filter((l) => /\[Dorvex\] hotkey-(pressed|released)/.test(l));
    assert.deepEqual(events.map((l) => l.match(/hotkey-\w+/)[0]), ['hotkey-pressed', 'hotkey-released'],
      `down ${down.join(' ')}, up ${up.join(' ')}: one press and one release`);
    assert.ok(!service.log.since(silent.index).some((l) => l.startsWith(`${silent.tag} sent `)), 'silence gets no text');
    // The expected keys are waited for (a loaded machine may be slow to deliver them); then 200 ms
    // let any key the hook failed to hold back arrive before the list is read.
    const keyLines = () => text.child.out.since(keysFrom).filter((l) => l.startsWith('key '));
    await waitFor('the keys at the text window', () => keyLines().length >= seen.length, 5000).catch(() => {});
    await sleep(200);
    const keys = text.child.out.since(keysFrom).filter((l) => l.startsWith('key ')).map((l) => l.slice(4));
    await soft(async () => assert.deepEqual(keys, seen, `down ${down.join(' ')}, up ${up.join(' ')}: the focused window got ${JSON.stringify(keys)}, expected ${JSON.stringify(seen)}`));
    step(`down ${down.join('+')}, up ${up.join(' then ')}: hotkey-pressed, hotkey-released; the text window got ${keys.join(', ')}; silent dictation, no text`);
  }
  // A paste follows its release within the 50 ms settle once the page has its last text, and
  // every silent stream above is closed already: 500 ms leaves room for a wrong one to land.
  await sleep(500);
  assert.deepEqual(text.last, beforeSilence, 'dictations with no text from the service deliver nothing');
  assert.ok(!client.err.all.some((l) => /Inject error/.test(l.line)), 'no inject error');
  step('the silent dictations pasted nothing');

  // ---- an exact text with tab, line break and an emoji; clipboard "old" back ----
  await service.stop();
  service = await Service.start({ data, wavDir, reply: FIXED_TEXT });
  step(`service restarted, answering ${JSON.stringify(FIXED_TEXT)}`);
  await text.clear();
  await setClipboard('old');
  logFrom = service.log.mark;
  errFrom = client.err.mark;
  await xdotool('keydown', 'ctrl', 'super');
  const fixed = await service.nextStream(logFrom);
  await service.log.wait(new RegExp(`^${fixed.tag} binary `), 10000, fixed.index);
  await play(short.wav, pulse.env);
  await service.log.wait(new RegExp(`^${fixed.tag} sent `), 5000, fixed.index);
  await sleep(300);
  const fixedFrom = text.child.out.mark;
  await xdotool('keyup', 'ctrl', 'super');
  const exact = await text.change(fixedFrom, 5000);
  assert.equal(exact.text, FIXED_TEXT, 'the text window holds exactly the service\'s text');
  await waitFor('the clipboard to hold "old" again', async () => (await clipboard()) === 'old', 3000, 10);
  step(`pasted exactly ${JSON.stringify(exact.text)}; clipboard "old" again`);

  // ---- every order of letting go pastes once: the second key stays down for a moment ----
  // The paste waits until no chord key is held, so it can neither reach the window as
  // Ctrl+Super+V (which a text view does not take as a paste) nor, with its own Ctrl, complete
  // the chord again while Super is held. On X a release goes where its press went: a Super
  // pressed before Ctrl reaches the window with its release, and in the order Ctrl, Super, Ctrl
  // up, Super up the Super release follows the window's Ctrl release there, with no press.
  const letGo = [
    [['ctrl', 'super'], ['ctrl', 'super']],
    [['ctrl', 'super'], ['super', 'ctrl']],
    [['super', 'ctrl'], ['ctrl', 'super']],
    [['super', 'ctrl'], ['super', 'ctrl']],
  ];
  for (const [down, up] of letGo) {
    const name = `down ${down.join('+')}, up ${up.join(' then ')}`;
    await text.clear();
    const from = text.child.out.mark;
    errFrom = client.err.mark;
    logFrom = service.log.mark;
    await xdotool('keydown', down[0]);
    await sleep(50);
    await xdotool('keydown', down[1]);
    const dictation = await service.nextStream(logFrom);
    await service.log.wait(new RegExp(`^${dictation.tag} binary `), 10000, dictation.index);
    await play(short.wav, pulse.env);
    await service.log.wait(new RegExp(`^${dictation.tag} sent `), 5000, dictation.index);
    await xdotool('keyup', up[0]);
    await sleep(400);
    const lastUp = nowUs();
    await xdotool('keyup', up[1]);
    const got = await text.change(from, 5000);
    // A second paste or a second dictation would follow within the paste's one-second wait for
    // the keys and the bubble's finishing; two seconds leave room for a loaded machine.
    await sleep(2000);
    const events = client.err.since(errFrom).filter((l) => /\[Dorvex\] hotkey-(pressed|released)/.test(l));
    const keys = text.child.out.since(from);
    const texts = keys.filter((l) => l.startsWith('text '));
    const superKeys = keys.filter((l) => / Super_/.test(l));
    await soft(async () => {
      assert.equal(got.text, FIXED_TEXT, `${name}: the service's text is pasted`);
      assert.equal(texts.length, 1, `${name}: pasted once (the window's text changed ${texts.length} times)`);
      assert.deepEqual(events.map((l) => l.match(/hotkey-\w+/)[0]), ['hotkey-pressed', 'hotkey-released'],
        `${name}: one press and one release, no second dictation`);
      assert.ok(got.at > lastUp, `${name}: the paste came after the last key went up (${((got.at - lastUp) / 1000).toFixed(0)} ms)`);
      const expectedSuper = down[0] === 'super' ? ['key press Super_L', 'key release Super_L']
        : up[0] === 'ctrl' ? ['key release Super_L'] : [];
      assert.deepEqual(superKeys, expectedSuper, `${name}: the window's Super events`);
    });
    step(`${name}: ${JSON.stringify(got.text)} pasted once, ${((got.at - lastUp) / 1000).toFixed(0)} ms after the last key's release began; ` +
      `hotkey-pressed, hotkey-released; Super events at the window: ${superKeys.map((l) => l.slice(4)).join(', ') || 'none'}`);
  }

  // ---- nothing has the focus: the text is kept, not pasted into nothing ----
  const history = () => {
    try {
      return JSON.parse(readFileSync(join(work, 'profile', 'ru.dorvex.app', 'history.json'), 'utf8')).entries;
    } catch {
      return [];
    }
  };
  assert.ok(history().some((e) => e.text === FIXED_TEXT && e.pasted), 'the pasted dictations are in the history');
  // The last application window goes: the window manager takes the focus itself.
  await text.stop();
  await sleep(500);
  await setClipboard('old');
  errFrom = client.err.mark;
  logFrom = service.log.mark;
  await xdotool('keydown', 'ctrl', 'super');
  const nowhere = await service.nextStream(logFrom);
  await service.log.wait(new RegExp(`^${nowhere.tag} binary `), 10000, nowhere.index);
  await play(short.wav, pulse.env);
  await service.log.wait(new RegExp(`^${nowhere.tag} sent `), 5000, nowhere.index);
  await xdotool('keyup', 'ctrl', 'super');
  await client.err.wait(/^Paste: Текст не вставлен/, 5000, errFrom);
  const kept = await waitFor('the unpasted text in the history', async () => {
    const newest = history()[0];
    return newest && newest.text === FIXED_TEXT && newest.pasted === false ? newest : null;
  }, 5000);
  await sleep(500);
  assert.equal(await clipboard(), 'old', 'the clipboard is untouched');
  step(`with no application window left the text was kept (entry ${kept.id}, not pasted), the clipboard still "old"`);

  const secrets = [PASSWORD, ...service.tokens()];
  assert.ok(secrets.length > 1, 'the service issued a token');
  assert.deepEqual(secretsInLogs(secrets), [], 'the password or a token shows in a log of the run');
  step(`no log of the run holds the password or any of ${secrets.length - 1} token(s)`);
}

let failed = false;
try {
  await main();
  if (failures.length) throw new Error(`${failures.length} check(s) failed:\n  ${failures.join('\n  ')}`);
  step('passed');
} catch (err) {
  failed = true;
  console.error(`e2e FAILED: ${err.message}`);
  if (client) console.error(`--- client stderr (last lines) ---\n${client.err.tail(30)}`);
  if (service) console.error(`--- service log (last lines) ---\n${service.log.tail(30)}`);
} finally {
  await runCleanups(cleanups);
}
process.exit(failed ? 1 : 0);
