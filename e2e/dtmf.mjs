// Tone symbols as test words: a known DTMF sequence made with sox, which the development service
// (--decode dtmf) turns back into text, and the check that a pasted text holds what was played.
import { execFile } from 'node:child_process';
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { promisify } from 'node:util';
import { decodeSymbols } from '../devservice/dtmf.mjs';

const run = promisify(execFile);

const ROWS = [697, 770, 852, 941];
const COLUMNS = [1209, 1336, 1477, 1633];
const KEYPAD = ['123A', '456B', '789C', '*0#D'];

function frequencies(symbol) {
  const row = KEYPAD.findIndex((keys) => keys.includes(symbol));
  if (row < 0) throw new Error(`not a DTMF symbol: ${JSON.stringify(symbol)}`);
  return [ROWS[row], COLUMNS[KEYPAD[row].indexOf(symbol)]];
}

// A 16 kHz mono WAV file of `symbols`, each a tone of `toneMs` followed by a gap of `gapMs`
// holding a sweep from 300 to 3400 Hz: the decoder takes silence for a sound server's missed turn,
// not a gap, and the sweep is a sound no small shift of itself turns upside down, so a test can
// still tell an inverted recording from a loaded machine's.
export async function makeDtmf(dir, name, symbols, { toneMs = 100, gapMs = 60, volume = 0.4, sweep = 0.3 } = {}) {
  const parts = join(dir, `${name}-parts`);
  mkdirSync(parts, { recursive: true });
  const pcm = ['-r', '16000', '-c', '1', '-b', '16'];
  const gap = join(parts, 'gap.wav');
  await run('sox', ['-n', ...pcm, gap, 'synth', String(gapMs / 1000), 'sine', '300-3400', 'vol', String(sweep)]);
  const made = new Map();
  for (const symbol of new Set(symbols)) {
    const [low, high] = frequencies(symbol);
    const file = join(parts, `tone-${made.size}.wav`);
    await run('sox', ['-n', ...pcm, file, 'synth', String(toneMs / 1000), 'sine', String(low), 'sine', 'mix', String(high),
      'vol', String(volume)]);
    made.set(symbol, file);
  }
  const wav = join(dir, `${name}.wav`);
  await run('sox', [...[...symbols].flatMap((symbol) => [made.get(symbol), gap]), wav]);
  return { wav, symbols, toneMs, gapMs };
}

// What is wrong with `pasted` as the text of `played` (symbols in the order they sounded inside
// the recording): [] when every one is there, in order, none doubled, none invented. With
// `cutAtEnds` (true: one at each end, or { start, end } counts), as many symbols at the start or
// end of `played` may be missing: the recording began or ended in them.
export function symbolsHeld(played, pasted, { cutAtEnds = false } = {}) {
  const cut = cutAtEnds === true ? { start: 1, end: 1 } : cutAtEnds || { start: 0, end: 0 };
  const p = [...played];
  const t = [...pasted];
  for (let start = 0; start <= Math.min(cut.start ?? 0, p.length); start++) {
    for (let end = 0; end <= Math.min(cut.end ?? 0, p.length - start); end++) {
      if (p.slice(start, p.length - end).join('') === t.join('')) return [];
    }
  }
  // Not one of the allowed texts: say what differs, from the longest run they share in order.
  const lcs = Array.from({ length: p.length + 1 }, () => new Array(t.length + 1).fill(0));
  for (let i = p.length - 1; i >= 0; i--) {
    for (let j = t.length - 1; j >= 0; j--) lcs[i][j] = p[i] === t[j] ? lcs[i + 1][j + 1] + 1 : Math.max(lcs[i + 1][j], lcs[i][j + 1]);
  }
  const faults = [];
  let i = 0;
  let j = 0;
  while (i < p.length || j < t.length) {
    if (i < p.length && j < t.length && p[i] === t[j]) {
      i++;
      j++;
    } else if (j < t.length && (i === p.length || lcs[i][j + 1] >= lcs[i + 1][j])) {
      const doubled = t[j] === t[j - 1] || t[j] === p[i - 1] || t[j] === p[i];
      faults.push(`${doubled ? 'doubled' : 'invented'} ${JSON.stringify(t[j])} at ${j + 1} of the text`);
      j++;
    } else {
      faults.push(`missing ${JSON.stringify(p[i])}, symbol ${i + 1} of ${p.length} played`);
      i++;
    }
  }
  return faults.length ? faults : [`${JSON.stringify(pasted)} is not ${JSON.stringify(played)}`];
}

// The symbols a microphone heard, placed on its timeline (`heard`: { startUs, samples } as
// recordMonitor gives), that sounded during a recording from `fromUs` to `toUs`: the played
// sequence and how many at each end the recording may have cut. A symbol within `marginUs` of
// either end counts as cut: the placement and the windows are a few milliseconds rough.
export function symbolsDuring(heard, fromUs, toUs, { rate = 16000, marginUs = 40000 } = {}) {
  const atUs = (index) => heard.startUs + (index / rate) * 1e6;
  const sounded = decodeSymbols(heard.samples).map((s) => ({ symbol: s.symbol, fromUs: atUs(s.from), toUs: atUs(s.to) }));
  const touching = sounded.filter((s) => s.toUs > fromUs - marginUs && s.fromUs < toUs + marginUs);
  const whole = (s) => s.fromUs >= fromUs + marginUs && s.toUs <= toUs - marginUs;
  let start = 0;
  while (start < touching.length && !whole(touching[start])) start++;
  let end = 0;
  while (end < touching.length - start && !whole(touching[touching.length - 1 - end])) end++;
  return { played: touching.map((s) => s.symbol).join(''), cutAtEnds: { start, end }, sounded };
}
