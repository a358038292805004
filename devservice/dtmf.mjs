// DTMF symbols in 16 kHz 16-bit PCM, fed in pieces of any size: the development service's
// stand-in for words, so that a test can tell whether what was played reached the service
// whole, in order, once. Goertzel power at the eight DTMF frequencies over overlapping windows
// that run across the pieces, so a tone split between two frames is one symbol.
const RATE = 16000;
// 25 ms windows (40 Hz per bin: neighbouring rows are 73 Hz apart) every 12.5 ms.
const WINDOW = 400;
const HOP = 200;
const ROWS = [697, 770, 852, 941];
const COLUMNS = [1209, 1336, 1477, 1633];
const SYMBOLS = ['123A', '456B', '789C', '*0#D'];
// A symbol begins after this many windows agree on it, and ends after this many windows of
// other sound: a 100 ms tone fills six windows, a 60 ms gap (with the windows that straddle its
// edges) about six. Two windows of other sound inside a tone were seen in the client's recording
// (its capture's processing), which split one symbol into two: four bridge that.
const CONFIRM = 2;
const RELEASE = 4;
// Silence neither continues a symbol nor ends it, unless it lasts this long (200 ms): a sound
// server that misses its turn fills in silence, which must not split one tone into two. The
// gaps between the test's tones hold a sweep, sound that ends a symbol.
const SILENT_RELEASE = 16;
// Below this mean square (about -64 dBFS) a window is silence.
const FLOOR = 20 * 20;
export const SILENCE = 'silence';

const coefficients = [...ROWS, ...COLUMNS].map((f) => 2 * Math.cos((2 * Math.PI * f) / RATE));

// The share of the window's energy at each DTMF frequency (a pure tone there: about 1).
function shares(samples, start, energy) {
  return coefficients.map((coefficient) => {
    let s1 = 0;
    let s2 = 0;
    for (let i = start; i < start + WINDOW; i++) {
      const s0 = samples[i] + coefficient * s1 - s2;
      s2 = s1;
      s1 = s0;
    }
    const power = s1 * s1 + s2 * s2 - coefficient * s1 * s2;
    return (2 * power) / (WINDOW * energy);
  });
}

// The strongest of a group, if it stands clear of the others in it.
function clearBest(values) {
  let best = 0;
  for (let i = 1; i < values.length; i++) if (values[i] > values[best]) best = i;
  const second = Math.max(...values.filter((_, i) => i !== best));
  return values[best] > 4 * second ? best : -1;
}

// The symbol one window holds, null for other sound, or SILENCE.
export function windowSymbol(samples, start = 0) {
  let energy = 0;
  for (let i = start; i < start + WINDOW; i++) energy += samples[i] * samples[i];
  if (energy / WINDOW < FLOOR) return SILENCE;
  const all = shares(samples, start, energy);
  const rows = all.slice(0, 4);
  const columns = all.slice(4);
  const row = clearBest(rows);
  const column = clearBest(columns);
  if (row < 0 || column < 0) return null;
  // Both tones present (a twist up to about 6:1 in power), and together most of the sound:
  // noise, speech or a single tone do not make a symbol.
  if (rows[row] < 0.12 || columns[column] < 0.12 || rows[row] + columns[column] < 0.5) return null;
  return SYMBOLS[row][column];
}

export class DtmfDecoder {
  constructor() {
    this.buffer = new Float64Array(0);
    this.oddByte = null;
    this.consumed = 0;       // samples before buffer[0]
    this.candidate = null;   // the symbol the latest windows agree on, and since which window
    this.candidateFrom = 0;
    this.agree = 0;
    this.current = null;     // the symbol sounding now, already counted
    this.missing = 0;
    this.silent = 0;
    this.found = [];         // [{ symbol, from, to }] in samples from the stream's start
  }

  get text() {
    return this.found.map((f) => f.symbol).join('');
  }

  // 16-bit little-endian PCM bytes; a sample split between two pieces is joined.
  pushPcm(bytes) {
    const data = this.oddByte ? Buffer.concat([this.oddByte, bytes]) : bytes;
    const samples = new Float64Array(Math.floor(data.length / 2));
    for (let i = 0; i < samples.length; i++) samples[i] = data.readInt16LE(2 * i);
    this.oddByte = data.length % 2 ? data.subarray(data.length - 1) : null;
    this.push(samples);
  }

  push(samples) {
    const joined = new Float64Array(this.buffer.length + samples.length);
    joined.set(this.buffer);
    joined.set(samples, this.buffer.length);
    let start = 0;
    for (; start + WINDOW <= joined.length; start += HOP) this.window(windowSymbol(joined, start), this.consumed + start);
    this.buffer = joined.slice(start);
    this.consumed += start;
  }

  window(symbol, at) {
    if (symbol === SILENCE) {
      // The windows on either edge of a silence put in are splatter, not sound: they only count
      // as a gap together with sound after them.
      this.missing = 0;
      if (this.current !== null && ++this.silent >= SILENT_RELEASE) this.current = null;
      return;
    }
    this.silent = 0;
    if (symbol !== null && symbol === this.current) {
      this.missing = 0;
      this.found.at(-1).to = at + WINDOW;
      return;
    }
    if (symbol === this.candidate && symbol !== null) {
      this.agree += 1;
    } else {
      this.candidate = symbol;
      this.agree = symbol === null ? 0 : 1;
      this.candidateFrom = at;
    }
    if (this.current !== null && ++this.missing >= RELEASE) this.current = null;
    // A new symbol right after another (no gap) counts too, once it has held as long.
    if (symbol !== null && this.agree >= CONFIRM && symbol !== this.current) {
      this.current = symbol;
      this.missing = 0;
      this.found.push({ symbol, from: this.candidateFrom, to: at + WINDOW });
    }
  }
}

// Every symbol in a whole recording, with where it sounded (sample indexes).
export function decodeSymbols(samples) {
  const decoder = new DtmfDecoder();
  decoder.push(Float64Array.from(samples));
  return decoder.found;
}
