// The bubble page in Chromium against a local WebSocket service that answers every frame, whole
// so far, --delay ms after it arrives. A 60 s dictation (its audio handed to the page at once but
// for the last 2 s, which come at the microphone's pace) is released normally (plain), or its
// socket is cut without a close frame just before the release, so that a new socket replays all
// 60 s (replay). Printed side by side, as the median, min and max
// of --runs runs each:
//   last answer → paste   from the service's last answer to the page's inject_text call;
//   release → paste       from the release to that call.
//
//   node pages/bench/replay_bench.mjs [--runs 5] [--seconds 60] [--delay 50]
import { parseArgs } from 'node:util';
import { launchBrowser, servePages, fakeBridgeScript, fireEvent, waitFor } from '../tests/support/index.mjs';
import { micScript, startStreamServer } from '../tests/support/media.mjs';

const { values: options } = parseArgs({
  options: { runs: { type: 'string', default: '5' }, seconds: { type: 'string', default: '60' }, delay: { type: 'string', default: '50' } },
});
const runs = Number(options.runs);
const frames = Math.ceil((Number(options.seconds) * 16000) / 4096);
const delay = Number(options.delay);
const LIVE_FRAMES = 8;

const browser = await launchBrowser({ args: ['--use-fake-ui-for-media-stream'] });
const service = await startStreamServer();
const pages = await servePages({ substitutions: { DORVEX_API_ORIGIN: service.origin } });
service.onConnection = (connection) => {
  let heard = 0;
  connection.socket.on('message', (data, binary) => {
    if (!binary) return;
    const n = ++heard;
    setTimeout(() => {
      if (connection.socket.readyState !== 1) return;
      connection.send({ text: `кадров ${n}` });
      connection.lastAnswerAt = Date.now();
    }, delay);
  });
};

async function dictation(replay) {
  const page = await browser.newPage();
  await page.addInitScript(fakeBridgeScript({ answers: { history_list: { value: [] } } }));
  await page.addInitScript(micScript({ hold: true }));
  await page.addInitScript(`window.LIVE_FRAMES = ${LIVE_FRAMES};`);
  await page.goto(pages.url('bubble.html'));
  const known = service.connections.length;
  await fireEvent(page, 'hotkey-pressed');
  const first = await waitFor(() => service.connections[known], { timeout: 10000, what: 'a socket' });
  // All but the last 2 s at once; those at the microphone's pace, and half a frame more for the
  // release to send, padded.
  await page.evaluate(async (count) => {
    const block = new Float32Array(4096).map((_, i) => 0.2 * Math.sin(i / 7));
    for (let i = 0; i < count - LIVE_FRAMES; i++) current.take(block);
    for (let i = 0; i < LIVE_FRAMES; i++) {
      await new Promise((r) => setTimeout(r, 256));
      current.take(block);
    }
    current.take(block.subarray(0, 2048));
  }, frames - 1);
  await waitFor(() => first.frames().length === frames - 1 && first.lastAnswerAt, { timeout: 60000, what: 'the audio at the service' });
  if (replay) {
    first.socket.terminate();
    await waitFor(() => page.evaluate(() => current.ws === null || current.opens > 1), { what: 'the drop seen' });
  }
  const releasedAt = Date.now();
  await fireEvent(page, 'hotkey-released');
  const paste = await waitFor(() => page.evaluate(() => window.__fakeBridge.invokes.find((c) => c.name === 'inject_text')), { timeout: 60000, what: 'the paste' });
  const last = service.connections.at(-1);
  if (paste.args.text !== `кадров ${frames}`) throw new Error(`pasted "${paste.args.text}", not the answer to frame ${frames}`);
  if (replay && (last === first || last.frames().length !== frames)) throw new Error('no whole replay');
  await page.close();
  return { answerToPaste: paste.at - last.lastAnswerAt, releaseToPaste: paste.at - releasedAt };
}

const stats = (values) => {
  const sorted = [...values].sort((a, b) => a - b);
  return `${sorted[Math.floor(sorted.length / 2)]} ms (${sorted[0]}–${sorted.at(-1)})`;
};
const results = { plain: [], replay: [] };
for (let i = 0; i < runs; i++) {
  for (const kind of ['plain', 'replay']) results[kind].push(await dictation(kind === 'replay'));
}
console.log(`${Number(options.seconds)} s dictation, answers ${delay} ms after each frame, ${runs} runs each:`);
console.log('                       plain                 replay after a drop');
for (const [label, key] of [['last answer → paste', 'answerToPaste'], ['release → paste', 'releaseToPaste']]) {
  console.log(`${label.padEnd(22)} ${stats(results.plain.map((r) => r[key])).padEnd(21)} ${stats(results.replay.map((r) => r[key]))}`);
}
await browser.close();
await service.close();
await pages.close();
