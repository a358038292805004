// End-to-end runs of dictations whose connection fails, with the real client under a virtual
// display of its own (scripts/with-display --wm --size 1920x1080): the development service on
// 127.0.0.1:8765 decoding tone symbols and taking fault switches, a private PulseAudio whose
// virtual microphone plays the symbols, and a focused text window. Each step prints what it
// checked; the first failed check ends the run with exit code 1.
//
// Replays: a drop mid-dictation, two drops, a drop in the tail and a refusal before the first
// frame. The last socket's recording must begin with every earlier socket's, sample for sample,
// the pasted text must hold every tone symbol of that recording, and follow the symbols played
// (or heard by the virtual microphone) in order, none invented.
// Kept: a service refusing every stream during the hold; nothing is pasted, the history has the
// entry waiting and its audio; the client killed, the service back, the client started again:
// the entry gets the service's text, the audio goes, nothing is pasted.
//
//   node e2e/replay.mjs --client build/dev/dorvex --text-window build/dev/e2e/e2e_text_window --work DIR
import assert from 'node:assert/strict';
import { existsSync, readdirSync, readFileSync, statSync } from 'node:fs';
import { resolve } from 'node:path';
import { parseArgs } from 'node:util';
import { runCleanups, Child,
  DEV_PORT, Service, TextWindow, clientWindows, join, makeDtmf, mkdirSync, nowUs, play, portTaken, readWav, recordMonitor, rmSync,
  signIn, sleep, startClient, startPulse, symbolsHeld, waitFor, xdotool,
} from './harness.mjs';
import { decodeSymbols } from '../devservice/dtmf.mjs';

const { values: options } = parseArgs({
  options: { client: { type: 'string' }, 'text-window': { type: 'string' }, work: { type: 'string' } },
});
assert.ok(options.client && options['text-window'] && options.work, 'usage: replay.mjs --client BIN --text-window BIN --work DIR');

const work = resolve(options.work);
const EMAIL = 'replay@example.ru';
const PASSWORD = 'proverka-123';
const SYMBOLS = '0481559237766018824390512273';
const HOLD_MS = 3500;
const started = Date.now();
const step = (text) => console.log(`replay [${((Date.now() - started) / 1000).toFixed(1)} s] ${text}`);
const cleanups = [];

// The text's symbols come in the order they were played or heard by the virtual microphone's
// monitor, none invented: a loaded machine's sound server can lose a tone before the client hears
// it, or break one in two (a symbol twice), so missing symbols and repeats are let through here.
// Frames lost or doubled at a replay are caught sample for sample by the recordings' check.
function inOrderOfEither(text, heard) {
  const collapse = (symbols) => [...symbols].filter((symbol, i, all) => symbol !== all[i - 1]).join('');
  const within = (of) => {
    let at = 0;
    for (const symbol of collapse(text)) {
      at = of.indexOf(symbol, at);
      if (at < 0) return false;
      at++;
    }
    return true;
  };
  return within(collapse(SYMBOLS)) || within(collapse(heard));
}

async function main() {
  rmSync(work, { recursive: true, force: true });
  mkdirSync(work, { recursive: true });
  if (await portTaken(DEV_PORT)) throw new Error(`127.0.0.1:${DEV_PORT} is taken by another process`);
  const pulse = await startPulse(join(work, 'pulse'));
  cleanups.push(() => pulse.pulse.stop());
  const tones = await makeDtmf(work, 'tones', SYMBOLS);
  const wavDir = join(work, 'wav');
  const service = await Service.start({ data: join(work, 'service'), wavDir, decode: 'dtmf', control: true });
  cleanups.push(() => service.stop());
  assert.equal(await service.register(EMAIL, PASSWORD), 200);

  const profile = join(work, 'profile');
  const store = join(profile, 'ru.dorvex.app');
  let client = startClient(options.client, profile, pulse.env);
  cleanups.push(() => client.stop());
  await waitFor('the client\'s windows', async () => ((await clientWindows()).login ? true : null), 20000);
  await signIn(client, EMAIL, PASSWORD);
  await service.log.wait(/^http POST \/auth\/login -> 200/, 10000);
  await waitFor('the bubble shown', async () => ((await clientWindows()).bubble ? true : null), 10000);
  const text = await TextWindow.start(options['text-window']);
  cleanups.push(() => text.stop());
  await text.focus();
  step('signed in; text window focused');

  // Streams opened since log index `from`, in order.
  const streamsSince = (from) => service.log.all.slice(from)
    .map(({ line }) => line.match(/^(ws#\d+) open token=\S+ account=/)?.[1]).filter(Boolean);
  const recordingOf = async (tag, from) => readWav((await service.log.wait(new RegExp(`^${tag} wav (.+)$`), 10000, from)).line.split(' wav ')[1]).samples;

  // One dictation of the symbols, held HOLD_MS; `during` runs while the chord is held,
  // `afterRelease` once it is let go.
  async function dictate({ before, during, afterRelease, paste = true }) {
    await text.clear();
    const from = service.log.mark;
    const textFrom = text.child.out.mark;
    if (before) await before();
    const monitor = await recordMonitor(pulse.env);
    const playing = play(tones.wav, pulse.env);
    await xdotool('keydown', 'ctrl', 'super');
    const pressedAt = nowUs();
    if (during) await during(from);
    await sleep(Math.max(0, HOLD_MS - (nowUs() - pressedAt) / 1000));
    await xdotool('keyup', 'super', 'ctrl');
    if (afterRelease) await afterRelease(from);
    const pasted = paste ? await text.change(textFrom, 20000) : null;
    await playing;
    const heard = decodeSymbols(Array.from((await monitor.stop()).samples)).map((s) => s.symbol).join('');
    return { from, pasted, heard };
  }

  const framesOf = async (tag) => (await service.controlState()).streams.find((s) => `ws#${s.id}` === tag)?.frames ?? 0;
  const cases = [
    ['one drop mid-dictation', {
      during: async () => {
        await service.control({ drop_after_frames: 5 });
        await service.waitControl((s) => s.streams.some((x) => x.closed) && s.streams.at(-1).open && s.streams.at(-1).frames > 5, 15000, 'a second stream past the cut');
      },
      sockets: 2,
    }],
    ['two drops', {
      during: async () => {
        await service.control({ drop_after_frames: 3 });
        await service.waitControl((s) => s.streams.at(-1).open && s.streams.at(-1).frames > 3 && s.streams.filter((x) => x.closed).length >= 1, 15000, 'the second stream');
        await service.control({ drop_after_frames: 7 });
        await service.waitControl((s) => s.streams.at(-1).open && s.streams.at(-1).frames > 7 && s.streams.filter((x) => x.closed).length >= 2, 15000, 'the third stream');
      },
      sockets: 3,
    }],
    ['a drop in the tail', {
      afterRelease: async (from) => {
        const [tag] = streamsSince(from);
        await service.control({ drop_after_frames: (await framesOf(tag)) + 1 });
      },
      sockets: 2,
    }],
    ['a refusal before the first frame', { before: () => service.control({ refuse_next: 1 }), sockets: 1 }],
  ];
  for (const [name, { before, during, afterRelease, sockets }] of cases) {
    const { from, pasted, heard } = await dictate({ before, during, afterRelease });
    const tags = streamsSince(from);
    assert.equal(tags.length, sockets, `${name}: ${tags.length} streams (${tags.join(', ')})`);
    const recordings = [];
    for (const tag of tags) recordings.push(await recordingOf(tag, from));
    const whole = recordings.at(-1);
    recordings.slice(0, -1).forEach((earlier, i) => {
      assert.ok(earlier.length > 0 && earlier.length <= whole.length && earlier.every((v, k) => v === whole[k]),
        `${name}: the last stream's recording begins with stream ${i + 1}'s (${earlier.length} of ${whole.length} samples)`);
    });
    // Every symbol of the recording the service got on the last socket is in the paste.
    const recorded = decodeSymbols(Array.from(whole)).map((s) => s.symbol).join('');
    assert.deepEqual(symbolsHeld(recorded, pasted.text, { cutAtEnds: true }), [],
      `${name}: the pasted ${JSON.stringify(pasted.text)} holds the symbols of the last stream's recording, ${recorded}`);
    assert.ok(inOrderOfEither(pasted.text, heard), `${name}: the pasted ${JSON.stringify(pasted.text)} follows the symbols played` +
      ` (${SYMBOLS}) or heard by the microphone (${heard}), none invented`);
    // A loaded machine's sound server can lose a second of a hold: the bound is for words, not pace.
    const atLeast = Math.floor((HOLD_MS - 1000) / 160 / 2);
    assert.ok([...pasted.text].length >= atLeast, `${name}: ${JSON.stringify(pasted.text)} holds at least ${atLeast} symbols`);
    const answers = service.answers(tags.at(-1), from);
    assert.equal(pasted.text, answers.at(-1).text, `${name}: the paste is the last stream's newest answer`);
    step(`${name}: ${tags.length} streams, the last one ${whole.length / 4096} frames holding the others;` +
      ` pasted ${JSON.stringify(pasted.text)} of ${heard} heard`);
  }

  // ---- Kept: no stream can be opened during the whole hold ----
  const historyFile = join(store, 'history.json');
  const history = () => (existsSync(historyFile) ? JSON.parse(readFileSync(historyFile, 'utf8')).entries : []);
  const audioFiles = () => readdirSync(store).filter((f) => f.endsWith('.pcm'));
  const before = history().length;
  const { from, heard: keptHeard } = await dictate({ before: () => service.control({ refuse_next: 1000 }), paste: false });
  const kept = await waitFor('the dictation kept in the history', async () => {
    const entries = history();
    return entries.length > before && entries[0].waiting ? entries[0] : null;
  }, 20000);
  const [audio] = audioFiles();
  assert.ok(audio, 'its audio is kept beside the history');
  assert.equal(statSync(join(store, audio)).mode & 0o777, 0o600, 'readable by the user alone');
  assert.equal(statSync(join(store, audio)).size, kept.audio_bytes);
  assert.ok(kept.audio_bytes >= (HOLD_MS / 1000) * 32000, `the whole hold is kept: ${kept.audio_bytes} bytes`);
  assert.equal(streamsSince(from).length, 0, 'no stream opened');
  await sleep(500);
  assert.equal(text.last.text, '', 'nothing pasted');
  step(`service away for the whole hold: entry ${kept.id} waiting with ${kept.audio_bytes} bytes of audio, nothing pasted`);

  // The client killed while the entry waits; the service back; the client started again.
  client.proc.kill('SIGKILL');
  await client.done;
  await service.control({ answer: true });
  const retryFrom = service.log.mark;
  client = new Child('dorvex', options.client, [], { env: { ...process.env, XDG_DATA_HOME: profile, ASAN_OPTIONS: 'detect_leaks=0', ...pulse.env } });
  const heard = await waitFor('the entry\'s text from the service', async () => {
    const entry = history().find((e) => e.id === kept.id);
    return entry && !entry.waiting ? entry : null;
  }, 60000, 200);
  assert.deepEqual(audioFiles(), [], 'the audio is deleted');
  const [retryTag] = streamsSince(retryFrom);
  assert.equal(heard.text, service.answers(retryTag, retryFrom).at(-1).text, 'the text is the service\'s answer to the kept audio');
  assert.ok(inOrderOfEither(heard.text, keptHeard), `the entry's ${JSON.stringify(heard.text)} follows the symbols played` +
    ` (${SYMBOLS}) or heard by the microphone (${keptHeard}), none invented`);
  await sleep(500);
  assert.equal(text.last.text, '', 'nothing pasted');
  step(`after a kill and a new start: entry ${kept.id} holds ${JSON.stringify(heard.text)}, its audio deleted, nothing pasted`);
  await client.stop();
}

main().then(async () => {
  await runCleanups(cleanups);
  step('all checks passed');
}, async (err) => {
  console.error(`replay FAILED: ${err.stack || err}`);
  await runCleanups(cleanups);
  process.exit(1);
});
