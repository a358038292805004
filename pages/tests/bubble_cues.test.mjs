// The start and end tones: when they play, what they sound like, and that none of them reaches
// the stream. Chromium's fake microphone plays a silent file here, so any sound in a frame at
// the service came from the page.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtemp, rm } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { launchBrowser, servePages, fireEvent, waitFor } from './support/index.mjs';
import { writeWav, startStreamServer } from './support/media.mjs';
import { openBubble, dictate, SETTINGS } from './support/bubble.mjs';

let dir;
let browser;
let service;
let pages;

before(async () => {
  dir = await mkdtemp(join(tmpdir(), 'dorvex-cues-'));
  writeWav(join(dir, 'silence.wav'), new Array(16000 * 10).fill(0));
  browser = await launchBrowser({
    args: ['--use-fake-device-for-media-stream', '--use-fake-ui-for-media-stream', `--use-file-for-fake-audio-capture=${join(dir, 'silence.wav')}`],
  });
  service = await startStreamServer();
  pages = await servePages({ substitutions: { DORVEX_API_ORIGIN: service.origin } });
});

after(async () => {
  await browser?.close();
  await service?.close();
  await pages?.close();
  if (dir) await rm(dir, { recursive: true, force: true });
});

// Records every source node started (the tones) and every context that takes a microphone.
function watchAudio() {
  const audio = { started: [], capturing: [] };
  window.__audio = audio;
  const start = AudioScheduledSourceNode.prototype.start;
  AudioScheduledSourceNode.prototype.start = function (...args) {
    audio.started.push({ context: this.context, at: Date.now() });
    return start.apply(this, args);
  };
  const source = AudioContext.prototype.createMediaStreamSource;
  AudioContext.prototype.createMediaStreamSource = function (...args) {
    audio.capturing.push(this);
    return source.apply(this, args);
  };
}

const tones = (page) => page.evaluate(() => window.__audio.started.map((s) => ({
  at: s.at,
  inCapture: window.__audio.capturing.includes(s.context),
  state: s.context.state,
})));

// The loudest sample of each frame.
const loudest = (frames) => frames.map((frame) => {
  let most = 0;
  for (let i = 0; i < frame.length; i += 2) most = Math.max(most, Math.abs(frame.readInt16LE(i)));
  return most;
});

test('tones at the start and end of recording only when wanted, and never in the stream', async () => {
  const cases = [
    { what: 'a host without settings', settings: null, tones: 0 },
    { what: 'sounds off', settings: { ...SETTINGS, sounds: false }, tones: 0 },
    { what: 'sounds on', settings: { ...SETTINGS, sounds: true }, tones: 2 },
  ];
  for (const { what, settings, tones: expected } of cases) {
    const { page, pageErrors } = await openBubble(browser, pages, { settings, beforeLoad: (p) => p.addInitScript(watchAudio) });
    let atStart;
    const connection = await dictate(page, service, { frames: 2, whileRecording: async () => { atStart = (await tones(page)).length; } });
    const played = await tones(page);
    assert.deepEqual([atStart, played.length], expected ? [1, 2] : [0, 0], `${what}: one tone at the press, one at the release`);
    if (expected) {
      assert.ok(played.every((t) => !t.inCapture), `${what}: the tones play outside the capture's context`);
      // The microphone listens on after the release: frames that left after the end tone began
      // were heard while it played.
      assert.ok(connection.messages.some((m) => m.binary && m.at >= played[1].at), `${what}: frames heard during the end tone`);
      // Between tones the output rests.
      await waitFor(async () => (await tones(page)).every((t) => t.state === 'suspended'), { what: 'the tone context suspended' });
    }
    const levels = loudest(connection.frames());
    assert.ok(levels.length >= 2 && levels.every((l) => l <= 2), `${what}: every frame silent, loudest samples ${levels}`);
    assert.deepEqual(pageErrors, [], what);

    if (expected) {
      // Turned off in the tray: the next dictation is silent.
      await fireEvent(page, 'settings-changed', { ...SETTINGS, sounds: false });
      await dictate(page, service, { frames: 1 });
      assert.equal((await tones(page)).length, 2, `${what}: no tone once turned off`);

      // The check above would see a tone that did reach the capture.
      const leaked = await dictate(page, service, {
        frames: 1,
        whileRecording: async (c) => {
          await page.evaluate(() => {
            const tone = current.audioCtx.createOscillator();
            tone.connect(current.proc);
            tone.start();
          });
          const sent = c.frames().length;
          await waitFor(() => c.frames().length >= sent + 2, { timeout: 15000, what: 'frames after the leak' });
        },
      });
      assert.ok(loudest(leaked.frames()).some((l) => l > 1000), `${what}: a leaked tone shows in the frames`);
    }
    await page.close();
  }
});

test('the tones: rising at the start, falling at the end, quiet, under 150 ms, without clicks', async () => {
  const { page } = await openBubble(browser, pages, { holdMic: true });
  const RATE = 48000;
  const shapes = await page.evaluate(async (rate) => {
    const shape = async (rising) => {
      const ctx = new OfflineAudioContext(1, rate * 0.3, rate);
      scheduleCue(ctx, rising, 0.05);
      const data = (await ctx.startRendering()).getChannelData(0);
      let first = -1, last = -1, peak = 0;
      data.forEach((v, i) => {
        peak = Math.max(peak, Math.abs(v));
        if (Math.abs(v) > 1e-4) {
          if (first < 0) first = i;
          last = i;
        }
      });
      const ups = [];
      for (let i = first + 1; i <= last; i++) if (data[i - 1] < 0 && data[i] >= 0) ups.push(i);
      // The pitch over the first and the last third of the sound, from its rising zero crossings.
      const third = (last - first) / 3;
      const pitch = (from, to) => {
        const c = ups.filter((i) => i >= from && i <= to);
        return (rate * (c.length - 1)) / (c.at(-1) - c[0]);
      };
      return {
        startMs: (first / rate) * 1000,
        lengthMs: ((last - first) / rate) * 1000,
        peak,
        edges: [Math.abs(data[first]), Math.abs(data[last])],
        pitch: [pitch(first, first + third), pitch(last - third, last)],
      };
    };
    return { rising: await shape(true), falling: await shape(false) };
  }, RATE);
  for (const [name, s] of Object.entries(shapes)) {
    const report = `${name}: ${JSON.stringify(s)}`;
    assert.ok(Math.abs(s.startMs - 50) < 1, `starts when asked, ${report}`);
    assert.ok(s.lengthMs > 60 && s.lengthMs < 150, `short, ${report}`);
    assert.ok(s.peak > 0.06 && s.peak <= 0.081, `quiet, ${report}`);
    assert.ok(s.edges.every((e) => e < 0.005), `fades in and out, ${report}`);
  }
  assert.ok(shapes.rising.pitch[1] > 1.2 * shapes.rising.pitch[0], `rising: ${shapes.rising.pitch}`);
  assert.ok(shapes.falling.pitch[1] < shapes.falling.pitch[0] / 1.2, `falling: ${shapes.falling.pitch}`);
  await page.close();
});
