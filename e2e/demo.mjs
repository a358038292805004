// One dictation shown on the current (virtual) display, with screenshots of each stage:
// sign-in, the idle bubble, the recording panel with the service's text, the pasted text.
// Uses the development service on 127.0.0.1:8765 (started here when nobody runs it yet),
// a private PulseAudio whose virtual microphone hears a spoken sample, and a text window.
//
//   node e2e/demo.mjs --client build/dev/dorvex --text-window build/dev/e2e/e2e_text_window \
//        [--service-log build/devservice/server.log] [--shots build/screenshots] [--work DIR]
import { resolve } from 'node:path';
import { parseArgs } from 'node:util';
import { runCleanups,
  DEV_PORT, Service, TextWindow, clientWindows, existsSync, geometry, join, makeSample, mkdirSync,
  play, portTaken, repo, rmSync, screenshot, setClipboard, signIn, sleep, startClient, startPulse,
  waitFor, xdotool,
} from './harness.mjs';

const { values: options } = parseArgs({
  options: {
    client: { type: 'string', default: join(repo, 'build', 'dev', 'dorvex') },
    'text-window': { type: 'string', default: join(repo, 'build', 'dev', 'e2e', 'e2e_text_window') },
    'service-log': { type: 'string', default: join(repo, 'build', 'devservice', 'server.log') },
    shots: { type: 'string', default: join(repo, 'build', 'screenshots') },
    work: { type: 'string', default: join(repo, 'build', 'demo') },
  },
});
const shots = resolve(options.shots);
const work = resolve(options.work);
const EMAIL = 'demo@example.ru';
const PASSWORD = 'demo-password';
const say = (text) => console.log(`demo: ${text}`);
const cleanups = [];

async function main() {
  rmSync(work, { recursive: true, force: true });
  mkdirSync(work, { recursive: true });
  mkdirSync(shots, { recursive: true });

  let service;
  if (await portTaken(DEV_PORT)) {
    if (!existsSync(options['service-log'])) {
      throw new Error(`something answers on 127.0.0.1:${DEV_PORT} but ${options['service-log']} does not exist: is it the development service?`);
    }
    service = Service.follow(options['service-log']);
    say(`using the development service already on 127.0.0.1:${DEV_PORT}`);
  } else {
    service = await Service.start({ data: join(repo, 'build', 'devservice'), wavDir: join(work, 'wav') });
    say(`started the development service on 127.0.0.1:${DEV_PORT}`);
  }
  cleanups.push(() => service.stop());
  const status = await service.register(EMAIL, PASSWORD);
  if (status !== 200 && status !== 409) throw new Error(`registering ${EMAIL} answered ${status}`);
  say(status === 200 ? `registered the demo account ${EMAIL}` : `the demo account ${EMAIL} exists already`);

  const pulse = await startPulse(join(work, 'pulse'));
  cleanups.push(() => pulse.pulse.stop());
  say('virtual microphone: a PulseAudio null sink "e2e_speaker" whose monitor is the default source');
  const speech = await makeSample(work, 'speech', 'Привет! Это проверка диктовки через виртуальный микрофон.');
  say(`spoken sample made with espeak-ng: ${speech.wav}`);

  const client = startClient(options.client, join(work, 'profile'), pulse.env);
  cleanups.push(() => client.stop());
  await client.err.wait(/\[Dorvex\] Keyboard hook installed/, 20000);
  say('client started; the keyboard hook is installed');

  // Sign-in: the page paints, then the keys are typed into it.
  await signIn(client, EMAIL, PASSWORD, async () => {
    await sleep(300);
    await screenshot(join(shots, '01-sign-in.png'));
    say(`the sign-in window is up; screenshot: ${join(shots, '01-sign-in.png')}`);
  });
  say(`typed ${EMAIL} and the password into the sign-in page and pressed Enter`);
  await service.log.wait(/^http POST \/auth\/login -> 200/, 10000).catch(() => {
    throw new Error('the service did not accept the sign-in');
  });
  const { bubble } = await clientWindows();
  await waitFor('the bubble to show', async () => (await geometry(bubble)).viewable, 10000);
  await sleep(500);  // shown first, then placed
  const box = await geometry(bubble);
  say(`signed in: the sign-in window is hidden, the bubble shows at (${box.x}, ${box.y})`);
  await sleep(800);
  const around = { x: box.x - 200, y: box.y - 60, width: 500, height: 1080 - (box.y - 60) };
  await screenshot(join(shots, '02-bubble.png'), around);
  say(`screenshot: ${join(shots, '02-bubble.png')} (idle bubble)`);

  const text = await TextWindow.start(options['text-window']);
  cleanups.push(() => text.stop());
  await text.focus();
  await setClipboard('(текст, который был в буфере обмена до диктовки)');
  say('text window up with the keyboard focus; the clipboard holds an earlier text');

  const from = service.log.mark;
  await xdotool('keydown', 'ctrl', 'super');
  say('holding Ctrl+Super');
  const stream = await service.nextStream(from);
  await service.log.wait(new RegExp(`^${stream.tag} binary `), 10000, stream.index);
  say(`the service gets audio on ${stream.tag}; playing the spoken sample into the microphone`);
  await play(speech.wav, pulse.env);
  await service.log.wait(new RegExp(`^${stream.tag} sent `), 5000, stream.index);
  await sleep(500);
  await screenshot(join(shots, '03-recording.png'), around);
  const latest = service.log.since(stream.index).filter((l) => l.startsWith(`${stream.tag} sent `)).pop();
  say(`the service's latest answer: ${latest.slice(stream.tag.length + 6)}; screenshot of the panel: ${join(shots, '03-recording.png')}`);

  const textFrom = text.child.out.mark;
  await xdotool('keyup', 'super', 'ctrl');
  say('let go of Ctrl+Super over the text window');
  const pasted = await text.change(textFrom, 5000);
  say(`pasted into the text window: ${JSON.stringify(pasted.text)}`);
  await sleep(800);
  await screenshot(join(shots, '04-pasted.png'));
  say(`screenshot: ${join(shots, '04-pasted.png')}`);
  const { line: wav } = await service.log.wait(new RegExp(`^${stream.tag} wav `), 5000, stream.index).catch(() => ({ line: '' }));
  if (wav) say(`the service saved what it heard: ${wav.slice(stream.tag.length + 5)}`);
}

// Whatever hangs, the demo ends by itself.
const overall = setTimeout(() => {
  console.error('demo: FAILED: not done after 3 minutes');
  process.exit(1);
}, 180000);
overall.unref();

let failed = false;
try {
  await main();
  say('done');
} catch (err) {
  failed = true;
  console.error(`demo: FAILED: ${err.message}`);
} finally {
  await runCleanups(cleanups);
}
process.exit(failed ? 1 : 0);
