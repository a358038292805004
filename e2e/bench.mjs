// Whole dictations in the end-to-end setting (real client, development service, PulseAudio
// virtual microphone at 20 ms latency, a focused text window, under the virtual display it is
// started in). Speech starts playing at the press; the chord is held --hold ms and let go while
// the speech goes on. Measured for a nearby service and for one whose stream opens 0.6 s late,
// both answering each frame --delay ms after it arrives:
//   press → first frame  from the start of `xdotool keydown` to the first audio frame at the
//                        service; floor one 4096-sample buffer at 16 kHz, 256 ms;
//   share of the hold    how much of what the microphone heard between the press and the release
//                        is in what the service recorded (its recording placed on a recording of
//                        the virtual microphone's monitor made alongside);
//   release → text       from the start of `xdotool keyup` to the text in the window, checked to
//                        be the service's answer to the last frame; floor: the capture grace, the
//                        service's delay and the paste's 50 ms wait.
// Also printed, as evidence for the page's wait for late answers: the gaps between frames at the
// service (the rhythm its answers follow) and the time from the last answer to the paste.
//
// Then the first dictation of a client started afresh (--first starts, each with a new profile and
// signed in through the page, the press as soon as the bubble shows), with the sound system's
// plugin registry new (cold: GST_REGISTRY and XDG_CACHE_HOME of the client point into an empty
// folder) or the one the machine keeps (registry kept), then a later dictation of the same client
// (warm), each on a quiet machine and beside a busy neighbour (two processes spinning on the CPU):
//   press → first sample  from the press to when the recording's first sample was heard (its
//                         place on the monitor's timeline); floor: the virtual microphone's 20 ms;
//   press → first frame   as above; floor one 4096-sample buffer, 256 ms.
//
//   scripts/with-display --wm -- node e2e/bench.mjs [--client build/dev/dorvex]
//        [--text-window build/dev/e2e/e2e_text_window] [--runs 5] [--hold 3000] [--delay 400]
//        [--first 3] [--only-first]
import { cpus } from 'node:os';
import { resolve } from 'node:path';
import { writeFileSync } from 'node:fs';
import { parseArgs } from 'node:util';
import { wavFile } from '../devservice/wav.mjs';
import { runCleanups, Child,
  DEV_PORT, Service, TextWindow, clientWindows, geometry, join, makeSample, median, mkdirSync,
  nowUs, placeRecording, play, portTaken, readWav, recordMonitor, repo, rmSync, signIn, sleep, startClient, startPulse, waitFor, xdotool,
} from './harness.mjs';

const { values: options } = parseArgs({
  options: {
    client: { type: 'string', default: join(repo, 'build', 'dev', 'dorvex') },
    'text-window': { type: 'string', default: join(repo, 'build', 'dev', 'e2e', 'e2e_text_window') },
    work: { type: 'string', default: join(repo, 'build', 'bench-e2e') },
    runs: { type: 'string', default: '5' },
    hold: { type: 'string', default: '3000' },
    delay: { type: 'string', default: '400' },
    first: { type: 'string', default: '3' },
    'only-first': { type: 'boolean', default: false },
  },
});
const work = resolve(options.work);
const runs = Number(options.runs);
const HOLD_MS = Number(options.hold);
const DELAY_MS = Number(options.delay);
const FIRST_RUNS = Number(options.first);
const FIRST_HOLD_MS = 2000;
const MIC_FLOOR_MS = 20;
const FAR_OPEN_MS = 600;
const BUFFER_FLOOR_MS = 4096 / 16000 * 1000;
const PASTE_MS = 50;
// The page's settings (pages/bubble.html), stated beside the figures.
const CAPTURE_GRACE_MS = 550;
const cleanups = [];
const wavOf = (samples) => {
  const pcm = Buffer.alloc(samples.length * 2);
  samples.forEach((v, k) => pcm.writeInt16LE(v, 2 * k));
  return wavFile(pcm, 16000);
};

async function main() {
  if (await portTaken(DEV_PORT)) throw new Error(`127.0.0.1:${DEV_PORT} is taken: stop the service running there first`);
  rmSync(work, { recursive: true, force: true });
  mkdirSync(work, { recursive: true });
  const pulse = await startPulse(join(work, 'pulse'));
  cleanups.push(() => pulse.pulse.stop());
  const speech = await makeSample(work, 'speech', 'Каждое слово от нажатия до отпускания должно дойти до текста, и ни одно не теряется.');
  const data = join(work, 'service');
  const wavDir = join(work, 'wav');
  let service = await Service.start({ data, wavDir, delay: DELAY_MS });
  cleanups.push(() => service.stop());
  await service.register('bench@example.ru', 'bench-password');
  const text = await TextWindow.start(options['text-window']);
  cleanups.push(() => text.stop());
  const first = [];
  if (FIRST_RUNS > 0) first.push(...await firstDictations(text, pulse, speech, () => service));
  if (options['only-first']) {
    printFirst(first);
    return;
  }
  const client = await startSignedIn(join(work, 'profile'), pulse.env);
  cleanups.push(() => client.stop());
  await text.focus();

  const results = [];
  for (const [name, openDelay] of [['nearby service', 0], [`stream opening ${FAR_OPEN_MS} ms late`, FAR_OPEN_MS]]) {
    if (openDelay > 0) {
      await service.stop();
      service = await Service.start({ data, wavDir, delay: DELAY_MS, openDelay });
    }
    const m = { name, press: [], share: [], release: [], toPage: [], toOpen: [], gaps: [], lastAnswerToPaste: [], captureStart: [], afterRelease: [], matched: [] };
    for (let i = 0; i <= runs; i++) {
      await text.clear();
      const from = service.log.mark;
      const errFrom = client.err.mark;
      const monitor = await recordMonitor(pulse.env);
      const playing = play(speech.wav, pulse.env);
      const pressed = nowUs();
      await xdotool('keydown', 'ctrl', 'super');
      const page = await client.err.wait(/\[Dorvex\] hotkey-pressed/, 5000, errFrom);
      const stream = await service.nextStream(from);
      const opened = service.log.all[stream.index].at;
      const first = await service.log.wait(new RegExp(`^${stream.tag} binary `), 10000, stream.index);
      await sleep(Math.max(0, HOLD_MS - (nowUs() - pressed) / 1000));
      const textFrom = text.child.out.mark;
      const released = nowUs();
      await xdotool('keyup', 'super', 'ctrl');
      const pasted = await text.change(textFrom, 8000);
      const { line: saved } = await service.log.wait(new RegExp(`^${stream.tag} wav `), 8000, stream.index);
      const frames = service.frames(stream.tag, stream.index);
      const answers = service.answers(stream.tag, stream.index);
      const newest = answers.at(-1);
      if (pasted.text !== newest.text || newest.frame !== frames.length) {
        throw new Error(`${name}, run ${i}: pasted ${JSON.stringify(pasted.text)}, the answer to frame ${newest.frame}; the last frame was ${frames.length}`);
      }
      await playing;
      const heard = await monitor.stop();
      writeFileSync(join(work, `monitor-${openDelay}-${i}.wav`), wavOf(heard.samples));
      await sleep(400);  // the clipboard's restore is over
      if (i === 0) continue;  // the first run warms the microphone path up and is not counted

      const recording = readWav(saved.slice(`${stream.tag} wav `.length)).samples;
      const { fromUs, toUs, match } = placeRecording(heard, recording);
      const covered = Math.min(toUs, released) - Math.max(fromUs, pressed);
      m.press.push((first.at - pressed) / 1000);
      m.share.push(covered / (released - pressed));
      m.captureStart.push((fromUs - pressed) / 1000);
      m.afterRelease.push((toUs - released) / 1000);
      m.matched.push(match.pieces.filter((p) => p.correlation > 0.9).length / match.pieces.length);
      m.release.push((pasted.at - released) / 1000);
      m.toPage.push((page.at - pressed) / 1000);
      m.toOpen.push((opened - pressed) / 1000);
      for (let k = 1; k < frames.length; k++) m.gaps.push((frames[k].at - frames[k - 1].at) / 1000);
      m.lastAnswerToPaste.push((pasted.at - newest.at) / 1000);
      console.error(`${name}, run ${i}: press → first frame ${m.press.at(-1).toFixed(0)} ms, share ${(m.share.at(-1) * 100).toFixed(1)} %` +
        ` (${(m.matched.at(-1) * 100).toFixed(0)} % matched), audio after the release ${m.afterRelease.at(-1).toFixed(0)} ms, release → text ${m.release.at(-1).toFixed(0)} ms, ${frames.length} frames`);
    }
    results.push(m);
  }

  const ms = (v) => `${v.toFixed(0).padStart(5)} ms`;
  const summary = (values) => `median ${ms(median(values))} (min ${Math.min(...values).toFixed(0)}, max ${Math.max(...values).toFixed(0)})`;
  console.log(`whole dictations: ${runs} runs each, ${HOLD_MS} ms holds of continuous speech, client ${options.client}`);
  console.log(`the service answers each frame ${DELAY_MS} ms after it arrives; the page listens ${CAPTURE_GRACE_MS} ms after the release` +
    ` and, after the last frame, pastes once the service has been quiet for the longest of the last four frame gaps plus 100 ms`);
  const releaseFloor = CAPTURE_GRACE_MS + DELAY_MS + PASTE_MS;
  for (const m of results) {
    console.log(`-- ${m.name}`);
    const press = median(m.press);
    console.log(`  press → first frame at service   ${summary(m.press)}   floor ${BUFFER_FLOOR_MS.toFixed(0)} ms (one 4096-sample buffer)   ratio ${(press / BUFFER_FLOOR_MS).toFixed(2)}`);
    console.log(`     of which press → page's hotkey-pressed ${median(m.toPage).toFixed(0)} ms, press → stream open ${median(m.toOpen).toFixed(0)} ms,` +
      ` press → first sample recorded ${median(m.captureStart).toFixed(0)} ms (medians)`);
    console.log(`  share of the hold at the service  median ${(median(m.share) * 100).toFixed(1)} % (min ${(Math.min(...m.share) * 100).toFixed(1)} %)   floor 100 %`);
    console.log(`     audio after the release in the recording: median ${median(m.afterRelease).toFixed(0)} ms (min ${Math.min(...m.afterRelease).toFixed(0)})`);
    const release = median(m.release);
    console.log(`  release → complete text in window ${summary(m.release)}   floor ${releaseFloor} ms (grace ${CAPTURE_GRACE_MS} + service ${DELAY_MS} + paste ${PASTE_MS})   ratio ${(release / releaseFloor).toFixed(2)}`);
    const gaps = [...m.gaps].sort((a, b) => a - b);
    console.log(`     frame gaps at the service: median ${median(gaps).toFixed(0)} ms, 99th percentile ${gaps[Math.floor(gaps.length * 0.99)].toFixed(0)} ms,` +
      ` largest ${gaps.at(-1).toFixed(0)} ms; newest answer → text in window: median ${median(m.lastAnswerToPaste).toFixed(0)} ms`);
  }
  printFirst(first);
}


// A client started afresh with a new profile, signed in through the page, its bubble shown.
async function startSignedIn(profile, env) {
  const client = startClient(options.client, profile, env);
  try {
    await client.err.wait(/\[Dorvex\] Keyboard hook installed/, 60000);
    await signIn(client, 'bench@example.ru', 'bench-password');
    // Asked anew each time: the window of a client that has just ended may still be listed.
    await waitFor('the bubble shown', async () => {
      const { bubble } = await clientWindows();
      return bubble && (await geometry(bubble)).viewable;
    }, 60000, 10);
    await client.err.wait(/\[Dorvex\] Bridge ready/, 60000);
    return client;
  } catch (err) {
    console.error(`--- client stderr (last lines) ---\n${client.err.tail(30)}`);
    await client.stop();
    throw err;
  }
}

// Processes that keep the CPU busy beside the client, one per core, ended by their pids.
function busyNeighbour() {
  const spinners = cpus().map(() => new Child('spinner', process.execPath, ['-e', 'for (;;) {}']));
  return { stop: () => Promise.all(spinners.map((s) => s.stop())) };
}

// One dictation of speech that starts at the press: press → first sample heard in the recording,
// press → the page's first captured block, press → first frame at the service.
async function timedDictation(client, service, text, pulse, speech) {
  await text.clear();
  const from = service.log.mark;
  const errFrom = client.err.mark;
  const monitor = await recordMonitor(pulse.env);
  const playing = play(speech.wav, pulse.env);
  const pressed = nowUs();
  await xdotool('keydown', 'ctrl', 'super');
  const stream = await service.nextStream(from);
  const firstFrame = await service.log.wait(new RegExp(`^${stream.tag} binary `), 15000, stream.index);
  const block = await client.err.wait(/\[Dorvex\] capture started$/, 15000, errFrom);
  await sleep(Math.max(0, FIRST_HOLD_MS - (nowUs() - pressed) / 1000));
  const textFrom = text.child.out.mark;
  await xdotool('keyup', 'super', 'ctrl');
  await text.change(textFrom, 8000);
  const { line: saved } = await service.log.wait(new RegExp(`^${stream.tag} wav `), 8000, stream.index);
  await playing;
  const heard = await monitor.stop();
  await sleep(400);  // the clipboard's restore is over
  const { fromUs } = placeRecording(heard, readWav(saved.slice(`${stream.tag} wav `.length)).samples);
  return { sample: (fromUs - pressed) / 1000, block: (block.at - pressed) / 1000, frame: (firstFrame.at - pressed) / 1000 };
}

// The first and a later dictation of fresh clients: the registry new or kept, the machine quiet or busy.
async function firstDictations(text, pulse, speech, service) {
  const rows = [];
  for (const load of ['quiet', 'busy neighbour']) {
    for (const registry of ['new', 'kept']) {
      const row = { load, registry, first: [], later: [] };
      for (let i = 0; i < FIRST_RUNS; i++) {
        const home = join(work, `first-${rows.length}-${i}`);
        const env = { ...pulse.env };
        if (registry === 'new') {
          const cache = join(home, 'cache');
          mkdirSync(cache, { recursive: true });
          Object.assign(env, { XDG_CACHE_HOME: cache, GST_REGISTRY: join(cache, 'gstreamer-registry.bin') });
        }
        const busy = load === 'quiet' ? null : busyNeighbour();
        let client;
        try {
          client = await startSignedIn(join(home, 'profile'), env);
          await text.focus();
          row.first.push(await timedDictation(client, service(), text, pulse, speech));
          row.later.push(await timedDictation(client, service(), text, pulse, speech));
        } catch (err) {
          if (client) console.error(`--- client stderr (last lines) ---\n${client.err.tail(60)}`);
          throw err;
        } finally {
          await busy?.stop();
          await client?.stop();
        }
        console.error(`${load}, registry ${registry}, start ${i + 1}: first dictation ${JSON.stringify(row.first.at(-1))},` +
          ` later ${JSON.stringify(row.later.at(-1))} (ms)`);
      }
      rows.push(row);
    }
  }
  return rows;
}

function printFirst(rows) {
  if (rows.length === 0) return;
  const fmt = (values) => `${median(values).toFixed(0).padStart(5)} ms (${values.map((v) => v.toFixed(0)).join(', ')})`;
  console.log(`first dictations of a freshly started client (new profile, signed in, pressed as the bubble shows), ${FIRST_RUNS} starts each;` +
    ` medians (every run); floors: first sample ${MIC_FLOOR_MS} ms (the virtual microphone), first frame ${BUFFER_FLOOR_MS.toFixed(0)} ms (one 4096-sample buffer)`);
  for (const row of rows) {
    const first = row.registry === 'new' ? 'cold (new sound registry)' : 'first, registry kept';
    for (const [which, runs] of [[first, row.first], ['warm (a later dictation)', row.later]]) {
      const label = `${row.load}, ${which}`.padEnd(44);
      console.log(`  ${label} press → first sample ${fmt(runs.map((r) => r.sample))}   press → page's first block ${fmt(runs.map((r) => r.block))}` +
        `   press → first frame ${fmt(runs.map((r) => r.frame))}   ratio to floor ${(median(runs.map((r) => r.frame)) / BUFFER_FLOOR_MS).toFixed(2)}`);
    }
  }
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
