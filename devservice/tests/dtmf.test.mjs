// The tone-symbol decoder on sox-made sequences, and the check the end-to-end tests build on it:
// every fault of the audio path that loses, doubles or garbles audio must show in the text.
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import { promisify } from 'node:util';
import { DtmfDecoder } from '../dtmf.mjs';
import { makeDtmf, symbolsHeld } from '../../e2e/dtmf.mjs';

const run = promisify(execFile);
const scratch = mkdtempSync(join(tmpdir(), 'dorvex-dtmf-'));
after(() => rmSync(scratch, { recursive: true, force: true }));

// Two symbols the same one after the other: only the gap between them tells them apart.
const SEQUENCE = '0481559*2#3';
const pcmOf = (wav) => readFileSync(wav).subarray(44);
let clean;
before(async () => {
  clean = await makeDtmf(scratch, 'sequence', SEQUENCE);
});

// Decodes PCM fed in pieces of `size` bytes, as the service gets frames.
function decode(pcm, size = 8192) {
  const decoder = new DtmfDecoder();
  for (let i = 0; i < pcm.length; i += size) decoder.pushPcm(pcm.subarray(i, i + size));
  return decoder.text;
}

// The client's frames: 8192 bytes, the last padded with silence.
function frames(pcm) {
  const list = [];
  for (let i = 0; i < pcm.length; i += 8192) {
    const frame = Buffer.alloc(8192);
    pcm.copy(frame, 0, i, Math.min(pcm.length, i + 8192));
    list.push(frame);
  }
  return list;
}

// `ms` of silence put in at `atMs`, as a sound server that missed its turn fills in.
function withSilence(pcm, atMs, ms) {
  return Buffer.concat([pcm.subarray(0, atMs * 32), Buffer.alloc(ms * 32), pcm.subarray(atMs * 32)]);
}

test('decoder: every symbol once, in order, however the audio is cut into pieces, through noise, at a low level, across a missed turn', async () => {
  const noise = join(scratch, 'noise.wav');
  const noisy = join(scratch, 'noisy.wav');
  const quiet = join(scratch, 'quiet.wav');
  const seconds = String(readFileSync(clean.wav).length / 32000);
  // White noise 12 dB under the tones (sox -m halves both), and the whole 30 dB down.
  await run('sox', ['-n', '-r', '16000', '-c', '1', '-b', '16', noise, 'synth', seconds, 'whitenoise', 'vol', '0.1']);
  await run('sox', ['-m', clean.wav, noise, noisy]);
  await run('sox', ['-v', '0.03', clean.wav, quiet]);
  const pcm = pcmOf(clean.wav);
  // A piece boundary 20 ms into the third symbol's tone (160 ms a symbol, 32 bytes a millisecond).
  const midTone = 2 * 160 * 32 + 20 * 32;
  const cases = [
    ['8192-byte frames', pcm, 8192],
    ['pieces of 1001 bytes (samples split between pieces)', pcm, 1001],
    ['all at once', pcm, pcm.length],
    ['noise 12 dB under the tones', pcmOf(noisy), 8192],
    ['30 dB down', pcmOf(quiet), 8192],
    ['80 ms of silence inside the first of the two fives', withSilence(pcm, 4 * 160 + 50, 80), 8192],
    ['150 ms of silence inside a gap', withSilence(pcm, 4 * 160 + 130, 150), 8192],
  ];
  for (const [name, audio, size] of cases) assert.equal(decode(audio, size), SEQUENCE, name);

  const decoder = new DtmfDecoder();
  decoder.pushPcm(pcm.subarray(0, midTone));
  assert.equal(decoder.text, '04', 'the tone cut by the piece is not counted before it has sounded long enough');
  decoder.pushPcm(pcm.subarray(midTone));
  assert.equal(decoder.text, SEQUENCE, 'the tone split between two pieces is one symbol');
});

test('decoder: speech, noise and silence make no symbol', async () => {
  const speech = join(scratch, 'speech.wav');
  const speech16k = join(scratch, 'speech-16k.wav');
  await run('espeak-ng', ['-v', 'ru', '-s', '150', '-w', speech, 'Раз, два, три, четыре, пять: проверка связи, девять, ноль.']);
  await run('sox', [speech, '-r', '16000', '-c', '1', '-b', '16', speech16k]);
  const noise = join(scratch, 'loud-noise.wav');
  await run('sox', ['-n', '-r', '16000', '-c', '1', '-b', '16', noise, 'synth', '2', 'whitenoise', 'vol', '0.5']);
  assert.equal(decode(pcmOf(speech16k)), '', 'speech');
  assert.equal(decode(pcmOf(noise)), '', 'white noise');
  assert.equal(decode(Buffer.alloc(64000)), '', 'silence');
});

test('faults of the audio path show in the decoded text', () => {
  const list = frames(pcmOf(clean.wav));
  const swapBytes = (frame) => {
    const copy = Buffer.from(frame);
    return copy.swap16();
  };
  // 48 kHz audio taken for 16 kHz: every tone a third of its pitch.
  const wrongRate = (frame) => {
    const out = Buffer.alloc(frame.length * 3);
    for (let i = 0; i < frame.length / 2; i++) for (let k = 0; k < 3; k++) out.writeInt16LE(frame.readInt16LE(2 * i), 6 * i + 2 * k);
    return out;
  };
  const cases = [
    ['a frame doubled (sent twice at a replay)', [...list.slice(0, 3), list[2], ...list.slice(3)], /doubled/],
    ['a frame lost', [...list.slice(0, 2), ...list.slice(3)], /missing/],
    ['two frames swapped', [list[0], list[2], list[1], ...list.slice(3)], /missing|doubled|invented/],
    ['bytes swapped in every sample', list.map(swapBytes), /missing/],
    ['the wrong sample rate', list.map(wrongRate), /missing/],
  ];
  assert.deepEqual(symbolsHeld(SEQUENCE, decode(Buffer.concat(list))), [], 'the frames as they are');
  for (const [name, damaged, fault] of cases) {
    const faults = symbolsHeld(SEQUENCE, decode(Buffer.concat(damaged)));
    assert.match(faults.join('; '), fault, `${name}: ${faults.join('; ')}`);
  }
});

test('the symbol check: in order, none doubled, none invented; only the ends may be cut', () => {
  const cases = [
    ['0481', '0481', false, []],
    ['0481', '481', true, []],
    ['0481', '48', true, []],
    ['0481', '048', { start: 0, end: 1 }, []],
    ['0481', '481', { start: 0, end: 1 }, ['missing "0", symbol 1 of 4 played']],
    ['0481', '481', false, ['missing "0", symbol 1 of 4 played']],
    ['0481', '041', true, ['missing "8", symbol 3 of 4 played']],
    ['0481', '04481', true, ['doubled "4" at 3 of the text']],
    ['0481', '04x81', false, ['invented "x" at 3 of the text']],
    ['0481', '0418', false, null],
    ['0481', '', true, null],
    ['0481', '0 4 8 1', false, null],
  ];
  for (const [played, pasted, cutAtEnds, faults] of cases) {
    const got = symbolsHeld(played, pasted, { cutAtEnds });
    const name = `${played} → ${JSON.stringify(pasted)} (cut at ends: ${JSON.stringify(cutAtEnds)})`;
    if (faults) assert.deepEqual(got, faults, name);
    else assert.notDeepEqual(got, [], name);
  }
});
