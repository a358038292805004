// Dictation latency in the end-to-end setting (real client, development service, PulseAudio
// virtual microphone, a focused text window, under the virtual display it is started in):
//   press   — from the start of `xdotool keydown ctrl super` to the first audio frame the service
//             receives; the floor is one 4096-sample buffer at 16 kHz, 256 ms;
//   release — from the start of `xdotool keyup` to the text's arrival in the text window; the
//             floor is the paste's 50 ms wait.
// Prints the median of --runs (10) dictations beside each floor, as a ratio.
//
//   scripts/with-display --wm -- node e2e/bench.mjs [--client build/dev/dorvex]
//        [--text-window build/dev/e2e/e2e_text_window] [--runs 10] [--mock-capture]
import { resolve } from 'node:path';
import { parseArgs } from 'node:util';
import { runCleanups,
  DEV_PORT, Service, TextWindow, clientWindows, geometry, join, makeSample, median, mkdirSync,
  nowUs, play, portTaken, repo, rmSync, signIn, sleep, startClient, startPulse, waitFor, xdotool,
} from './harness.mjs';

const { values: options } = parseArgs({
  options: {
    client: { type: 'string', default: join(repo, 'build', 'dev', 'dorvex') },
    'text-window': { type: 'string', default: join(repo, 'build', 'dev', 'e2e', 'e2e_text_window') },
    work: { type: 'string', default: join(repo, 'build', 'bench-e2e') },
    runs: { type: 'string', default: '10' },
    // The webview's own test microphone (a tone) instead of PulseAudio: shows what the sound
    // server adds to the press figure.
    'mock-capture': { type: 'boolean', default: false },
  },
});
const work = resolve(options.work);
const runs = Number(options.runs);
const BUFFER_FLOOR_MS = 4096 / 16000 * 1000;
const PASTE_FLOOR_MS = 50;
const REPLY = 'проверка';
const cleanups = [];

async function main() {
  if (await portTaken(DEV_PORT)) throw new Error(`127.0.0.1:${DEV_PORT} is taken: stop the service running there first`);
  rmSync(work, { recursive: true, force: true });
  mkdirSync(work, { recursive: true });
  const pulse = await startPulse(join(work, 'pulse'));
  cleanups.push(() => pulse.pulse.stop());
  const word = await makeSample(work, 'word', 'Да');
  const service = await Service.start({ data: join(work, 'service'), reply: REPLY });
  cleanups.push(() => service.stop());
  await service.register('bench@example.ru', 'bench-password');
  const mock = options['mock-capture'];
  const client = startClient(options.client, join(work, 'profile'), mock ? { DORVEX_TEST_MOCK_CAPTURE: '1' } : pulse.env);
  cleanups.push(() => client.stop());
  await client.err.wait(/\[Dorvex\] Keyboard hook installed/, 20000);
  await signIn(client, 'bench@example.ru', 'bench-password');
  const { bubble } = await clientWindows();
  await waitFor('the bubble', async () => (await geometry(bubble)).viewable, 10000);
  const text = await TextWindow.start(options['text-window']);
  cleanups.push(() => text.stop());
  await text.focus();

  const press = [];
  const release = [];
  const toPage = [];  // the page's console line for hotkey-pressed, through the client's stderr
  const toOpen = [];  // the stream's connection at the service
  for (let i = 0; i <= runs; i++) {
    await text.clear();
    const from = service.log.mark;
    const errFrom = client.err.mark;
    const pressed = nowUs();
    await xdotool('keydown', 'ctrl', 'super');
    const page = await client.err.wait(/\[Dorvex\] hotkey-pressed/, 5000, errFrom);
    const stream = await service.nextStream(from);
    const opened = service.log.all[stream.index].at;
    const frame = await service.log.wait(new RegExp(`^${stream.tag} binary `), 10000, stream.index);
    if (!mock) await play(word.wav, pulse.env);
    await service.log.wait(new RegExp(`^${stream.tag} sent `), 5000, stream.index);
    await sleep(150);  // the answer reaches the page
    const textFrom = text.child.out.mark;
    const released = nowUs();
    await xdotool('keyup', 'super', 'ctrl');
    const pasted = await text.change(textFrom, 5000);
    if (pasted.text !== REPLY) throw new Error(`run ${i}: pasted ${JSON.stringify(pasted.text)}`);
    await service.log.wait(new RegExp(`^${stream.tag} close `), 5000, stream.index);
    await sleep(400);  // the clipboard's restore is over
    // The first run warms the microphone path up and is not counted.
    if (i === 0) continue;
    press.push((frame.at - pressed) / 1000);
    release.push((pasted.at - released) / 1000);
    toPage.push((page.at - pressed) / 1000);
    toOpen.push((opened - pressed) / 1000);
    console.error(`run ${i}: press → first frame ${press.at(-1).toFixed(0)} ms, release → text ${release.at(-1).toFixed(0)} ms`);
  }
  const row = (name, values, floor, floorName) => {
    const m = median(values);
    console.log(`${name.padEnd(36)} median ${m.toFixed(1).padStart(7)} ms  (min ${Math.min(...values).toFixed(1)}, max ${Math.max(...values).toFixed(1)})` +
      `   floor ${floor.toFixed(0).padStart(3)} ms (${floorName})   ratio ${(m / floor).toFixed(2)}`);
  };
  console.log(`dictation latency, ${runs} runs, client ${options.client}, microphone: ${mock ? 'the webview\'s mock capture device' : 'PulseAudio virtual source'}`);
  row('press → first audio frame at service', press, BUFFER_FLOOR_MS, 'one 4096-sample buffer at 16 kHz');
  console.log(`  of which: press → page's hotkey-pressed line ${median(toPage).toFixed(1)} ms,` +
    ` press → stream open at the service ${median(toOpen).toFixed(1)} ms (medians)`);
  row('release → text in the target window', release, PASTE_FLOOR_MS, 'the paste waits 50 ms');
}

let failed = false;
try {
  await main();
} catch (err) {
  failed = true;
  console.error(`bench: FAILED: ${err.message}`);
} finally {
  await runCleanups(cleanups);
}
process.exit(failed ? 1 : 0);
