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
//   scripts/with-display --wm -- node e2e/bench.mjs [--client build/dev/dorvex]
//        [--text-window build/dev/e2e/e2e_text_window] [--runs 5] [--hold 3000] [--delay 400]
import { resolve } from 'node:path';
import { writeFileSync } from 'node:fs';
import { parseArgs } from 'node:util';
import { wavFile } from '../devservice/wav.mjs';
import { runCleanups,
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
  },
});
const work = resolve(options.work);
const runs = Number(options.runs);
const HOLD_MS = Number(options.hold);
const DELAY_MS = Number(options.delay);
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
  const client = startClient(options.client, join(work, 'profile'), pulse.env);
  cleanups.push(() => client.stop());
  await client.err.wait(/\[Dorvex\] Keyboard hook installed/, 20000);
  await signIn(client, 'bench@example.ru', 'bench-password');
  const bubble = await waitFor('the bubble window', async () => (await clientWindows()).bubble, 20000);
  await waitFor('the bubble', async () => (await geometry(bubble)).viewable, 20000);
  const text = await TextWindow.start(options['text-window']);
  cleanups.push(() => text.stop());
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
