// Shared pieces of the end-to-end run, the demo and the benchmark: the processes they start
// (a private PulseAudio with a virtual microphone, the development service, the client, the text
// window), X helpers built on xdotool and xwininfo, and the audio comparison.
import { execFile, spawn } from 'node:child_process';
import { closeSync, existsSync, mkdirSync, openSync, readFileSync, readSync, rmSync, writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { promisify } from 'node:util';

import { makeDtmf } from './dtmf.mjs';

export { makeDtmf, symbolsDuring, symbolsHeld } from './dtmf.mjs';

const run = promisify(execFile);
// import.meta.dirname needs Node 20.11; Debian 12 has 18.
export const repo = dirname(dirname(fileURLToPath(import.meta.url)));
export const sleep = (ms) => new Promise((done) => setTimeout(done, ms));

// A chord on a desktop's test keyboard (`send(name, down)`): its keys one by one, as fingers go
// down; let go of last pressed first, and only of what is still held (after a failed step, some
// may not be).
export async function pressKeys(send, names) {
  for (const name of names) {
    await send(name, true);
    await sleep(40);
  }
}
export async function releaseKeys(send, names, held) {
  for (const name of [...names].reverse().filter((key) => held.has(key))) {
    await send(name, false);
    await sleep(40);
  }
}
// Microseconds on the monotonic clock, the clock the text window stamps its lines with.
export const nowUs = () => Number(process.hrtime.bigint() / 1000n);

export const DEV_PORT = 8765;

// Lines of a process's output, kept whole, with the monotonic time each one arrived.
export class Lines {
  constructor(name) {
    this.name = name;
    this.all = [];
    this.waiters = new Set();
    this.partial = '';
  }

  feed(chunk) {
    const text = this.partial + chunk;
    const parts = text.split('\n');
    this.partial = parts.pop();
    const at = nowUs();
    for (const line of parts) {
      this.all.push({ line, at });
      for (const waiter of [...this.waiters]) waiter();
    }
  }

  get mark() {
    return this.all.length;
  }

  // The first line from index `from` on that matches; rejects after `ms`.
  wait(match, ms, from = 0, what = String(match)) {
    const test = typeof match === 'function' ? match : (line) => match.test(line);
    return new Promise((done, failed) => {
      let index = from;
      const check = () => {
        for (; index < this.all.length; index++) {
          if (test(this.all[index].line)) {
            cleanup();
            done({ ...this.all[index], index });
            return true;
          }
        }
        return false;
      };
      const timer = setTimeout(() => {
        cleanup();
        failed(new Error(`${this.name}: no line like ${what} within ${ms} ms`));
      }, ms);
      const cleanup = () => {
        clearTimeout(timer);
        this.waiters.delete(check);
      };
      this.waiters.add(check);
      check();
    });
  }

  since(from) {
    return this.all.slice(from).map((entry) => entry.line);
  }

  tail(count = 40) {
    return this.all.slice(-count).map((entry) => entry.line).join('\n');
  }
}

// Every process this run started, so that none outlives it whatever way it ends.
const children = new Set();
process.on('exit', () => {
  for (const child of children) if (!child.exited) child.proc.kill('SIGKILL');
});

// Where any process of this run wrote one of `secrets` (the lines themselves are not repeated).
export function secretsInLogs(secrets) {
  const found = [];
  for (const child of children) {
    for (const lines of [child.out, child.err]) {
      lines.all.forEach(({ line }, index) => {
        secrets.forEach((secret, which) => {
          if (secret && line.includes(secret)) found.push(`${lines.name} line ${index + 1} holds secret #${which + 1}`);
        });
      });
    }
  }
  return found;
}

// A process started by this run, ended by its own pid only.
export class Child {
  // With `binary`, standard output is left to the caller as raw bytes (this.proc.stdout).
  constructor(name, command, args, { binary = false, ...options } = {}) {
    this.name = name;
    this.out = new Lines(`${name} stdout`);
    this.err = new Lines(`${name} stderr`);
    this.exited = null;
    this.proc = spawn(command, args, { stdio: ['pipe', 'pipe', 'pipe'], ...options });
    children.add(this);
    if (!binary) this.proc.stdout.setEncoding('utf8').on('data', (chunk) => this.out.feed(chunk));
    this.proc.stderr.setEncoding('utf8').on('data', (chunk) => this.err.feed(chunk));
    this.proc.stdin.on('error', () => {});
    this.done = new Promise((resolveExit) => {
      this.proc.on('exit', (code, signal) => {
        this.exited = { code, signal };
        resolveExit(this.exited);
      });
      this.proc.on('error', (err) => {
        this.exited = { code: null, signal: null, error: err };
        resolveExit(this.exited);
      });
    });
  }

  write(line) {
    this.proc.stdin.write(`${line}\n`);
  }

  async stop(ms = 3000) {
    if (this.exited) return this.exited;
    this.proc.kill('SIGTERM');
    const ended = await Promise.race([this.done, sleep(ms).then(() => null)]);
    if (ended) return ended;
    this.proc.kill('SIGKILL');
    return this.done;
  }
}

// ---- PulseAudio with a null sink whose monitor is the default microphone ----

export async function startPulse(dir) {
  rmSync(dir, { recursive: true, force: true });
  mkdirSync(dir, { recursive: true });
  const socket = join(dir, 'native');
  const script = join(dir, 'default.pa');
  writeFileSync(script, [
    `load-module module-native-protocol-unix socket=${socket} auth-anonymous=1`,
    'load-module module-null-sink sink_name=e2e_speaker rate=16000 channels=1',
    'load-module module-virtual-source source_name=e2e_mic master=e2e_speaker.monitor',
    'set-default-sink e2e_speaker',
    'set-default-source e2e_mic',
    '',
  ].join('\n'));
  // A runtime folder and home of its own, so that it never meets a PulseAudio of the machine.
  const env = { ...process.env, HOME: dir, XDG_RUNTIME_DIR: dir, XDG_CONFIG_HOME: join(dir, 'config') };
  const pulse = new Child('pulseaudio', 'pulseaudio',
    ['-n', '-F', script, '--daemonize=no', '--exit-idle-time=-1', '--use-pid-file=no', '--log-target=stderr'],
    { env });
  const clientEnv = { PULSE_SERVER: `unix:${socket}` };
  for (let i = 0; i < 100 && !pulse.exited; i++) {
    try {
      const { stdout } = await run('pactl', ['info'], { env: { ...process.env, ...clientEnv } });
      if (/Default Source: e2e_mic/.test(stdout)) return { pulse, env: clientEnv };
    } catch { /* not up yet */ }
    await sleep(100);
  }
  await pulse.stop();
  throw new Error(`PulseAudio did not start:\n${pulse.err.tail()}`);
}

// Plays a WAV file into the virtual microphone and resolves when it has been played. At paplay's
// default latency the null sink runs so far behind that a new recording on its monitor gets its
// first audio late; at 20 ms it comes about as soon as a real microphone's does.
export async function play(wavFile, pulseEnv) {
  await run('paplay', ['--device=e2e_speaker', '--latency-msec=20', wavFile], { env: { ...process.env, ...pulseEnv } });
}

// Plays a known sequence of tone symbols into the virtual microphone (made with sox in
// `dir` under `name`; see dtmf.mjs) and resolves with it when it has been played.
export async function playSymbols(dir, name, symbols, pulseEnv, options) {
  const tones = await makeDtmf(dir, name, symbols, options);
  await play(tones.wav, pulseEnv);
  return tones;
}

// What the virtual microphone hears, recorded straight from the null sink's monitor while the
// client records it too: a timeline to place the client's recording on. Sound-server underruns on
// a loaded machine insert silence into both alike. `startUs` is when sample 0 was heard.
export async function recordMonitor(pulseEnv) {
  const child = new Child('parec', 'parec', ['--device=e2e_speaker.monitor', '--format=s16le', '--rate=16000',
    '--channels=1', '--latency-msec=20'], { env: { ...process.env, ...pulseEnv }, binary: true });
  const chunks = [];
  let startUs = null;
  child.proc.stdout.on('data', (chunk) => {
    if (startUs === null) startUs = nowUs() - (chunk.length / 32000) * 1e6;
    chunks.push(chunk);
  });
  await waitFor('the monitor recording to start', () => startUs !== null, 5000, 10);
  return {
    get startUs() { return startUs; },
    async stop() {
      await child.stop();
      const data = Buffer.concat(chunks);
      const samples = new Float64Array(Math.floor(data.length / 2));
      for (let i = 0; i < samples.length; i++) samples[i] = data.readInt16LE(2 * i);
      return { startUs, samples };
    },
  };
}

// Where a client recording lies on the monitor's timeline: its first and last sample as monotonic
// times (microseconds), with the piece-by-piece match that placed it. A new recording on the
// virtual source can begin with audio from just before it connected, earlier than the monitor's
// own first sample: the timeline is extended by a second of silence in front for that.
export function placeRecording(monitor, recording, rate = 16000) {
  const timeline = new Float64Array(rate + monitor.samples.length);
  timeline.set(monitor.samples, rate);
  const match = segmentMatch(recording, timeline, rate);
  const toUs = (index) => monitor.startUs + ((index - rate) / rate) * 1e6;
  return { match, fromUs: toUs(match.whole.offset), toUs: toUs(match.whole.offset + recording.length) };
}

// A spoken Russian sample (espeak-ng), and the same audio at 16 kHz for comparison.
export async function makeSample(dir, name, words) {
  const wav = join(dir, `${name}.wav`);
  const wav16k = join(dir, `${name}-16k.wav`);
  await run('espeak-ng', ['-v', 'ru', '-s', '150', '-w', wav, words]);
  await run('sox', [wav, '-r', '16000', '-c', '1', '-b', '16', wav16k]);
  return { wav, wav16k };
}

// ---- The development service ----

export class Service {
  // Starts node devservice/server.mjs on `port`; fails clearly when the port is taken. With
  // `decode: 'dtmf'` it answers with the tone symbols it heard; with `control`, its fault
  // switches are open (control(), waitControl()).
  static async start({ port = DEV_PORT, data, wavDir, reply, delay, openDelay, decode, control = false }) {
    const args = [join(repo, 'devservice', 'server.mjs'), '--port', String(port), '--data', data];
    if (wavDir) args.push('--save-wav', wavDir);
    if (reply !== undefined) args.push('--reply', reply);
    if (decode !== undefined) args.push('--decode', decode);
    if (control) args.push('--control');
    if (delay !== undefined) args.push('--delay', String(delay));
    if (openDelay !== undefined) args.push('--open-delay', String(openDelay));
    const child = new Child('devservice', process.execPath, args, { cwd: repo });
    const ready = child.out.wait(/devservice listening/, 10000).catch(() => null);
    const outcome = await Promise.race([ready, child.done.then(() => null)]);
    if (!outcome) {
      await child.stop();
      throw new Error(`the development service did not start on 127.0.0.1:${port}` +
        ` (is the port taken by another run?):\n${child.err.tail()}${child.out.tail()}`);
    }
    const service = new Service(child.out);
    service.child = child;
    service.data = data;
    service.port = port;
    return service;
  }

  // Follows the log file of a service that someone else started.
  static follow(logFile) {
    const lines = new Lines('devservice log');
    const fd = openSync(logFile, 'r');
    const buffer = Buffer.alloc(65536);
    let position = 0;
    const timer = setInterval(() => {
      for (;;) {
        const count = readSync(fd, buffer, 0, buffer.length, position);
        if (count <= 0) break;
        position += count;
        lines.feed(buffer.subarray(0, count).toString('utf8'));
      }
    }, 10);
    const service = new Service(lines);
    service.unfollow = () => {
      clearInterval(timer);
      closeSync(fd);
    };
    return service;
  }

  constructor(lines) {
    this.log = lines;
  }

  async stop() {
    if (this.child) await this.child.stop();
    if (this.unfollow) this.unfollow();
  }

  // Sets fault switches (devservice/README.md): { drop_after_frames, drop_code }, { refuse_next },
  // { stall: true }, { answer: true }; resolves once they are in force.
  async control(switches) {
    const answer = await fetch(`http://127.0.0.1:${this.port ?? DEV_PORT}/control`, {
      method: 'POST',
      body: JSON.stringify(switches),
      signal: AbortSignal.timeout(5000),
    });
    const body = await answer.json();
    if (answer.status !== 200) throw new Error(`control ${JSON.stringify(switches)}: ${answer.status} ${body.detail}`);
    return body;
  }

  // { connections, refusals_left, stalled, streams: [{ id, open, frames, digits, closed }] }
  async controlState() {
    const answer = await fetch(`http://127.0.0.1:${this.port ?? DEV_PORT}/control`, { signal: AbortSignal.timeout(5000) });
    if (answer.status !== 200) throw new Error(`GET /control: ${answer.status} (was the service started with control?)`);
    return answer.json();
  }

  // Waits until `predicate(state)` holds for the control state, and resolves with that state;
  // the time-out only ends a wait that would never end, with the last state in the message.
  async waitControl(predicate, ms = 20000, what = String(predicate)) {
    let last = null;
    const end = Date.now() + ms;
    for (;;) {
      last = await this.controlState();
      if (predicate(last)) return last;
      if (Date.now() > end) throw new Error(`the service's state never came to ${what}: ${JSON.stringify(last)}`);
      await sleep(20);
    }
  }

  // Every access token the service has issued so far.
  tokens() {
    return Object.keys(JSON.parse(readFileSync(join(this.data, 'accounts.json'), 'utf8')).tokens ?? {});
  }

  async register(email, password) {
    const answer = await fetch(`http://127.0.0.1:${this.port ?? DEV_PORT}/auth/register`, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ email, password }),
      signal: AbortSignal.timeout(5000),
    });
    return answer.status;
  }

  // The answers a stream got, in order: [{ text, frame, at }] (`frame`: the frame it answers).
  answers(tag, from = 0) {
    const answers = [];
    for (const { line, at } of this.log.all.slice(from)) {
      const m = line.match(/^(ws#\d+) sent (\{.*\}) \(frame (\d+)\)$/);
      if (m && m[1] === tag) answers.push({ text: JSON.parse(m[2]).text, frame: Number(m[3]), at });
    }
    return answers;
  }

  // The audio frames a stream got: [{ frame, at }].
  frames(tag, from = 0) {
    const frames = [];
    for (const { line, at } of this.log.all.slice(from)) {
      const m = line.match(/^(ws#\d+) binary \d+ bytes \(frame (\d+)\)$/);
      if (m && m[1] === tag) frames.push({ frame: Number(m[2]), at });
    }
    return frames;
  }

  // The stream that opens after log index `from`: its number and where it opened. A client of
  // another run on the machine may knock on the shared port with a token of its own service: the
  // service turns it away, and it is not taken for this run's stream.
  async nextStream(from, ms = 10000) {
    const { line, index } = await this.log.wait(/^ws#\d+ open token=\S+ account=/, ms, from, 'a stream opening');
    return { tag: line.split(' ')[0], index };
  }
}

// ---- X ----

export async function xdotool(...args) {
  const { stdout } = await run('xdotool', args);
  return stdout.trim();
}

// The client's top-level windows from the window tree: the sign-in window by its title, the
// bubble as the unnamed one 140 pixels high.
export async function clientWindows() {
  const { stdout } = await run('xwininfo', ['-root', '-tree']);
  const found = {};
  for (const line of stdout.split('\n')) {
    const m = line.match(/^\s*(0x[0-9a-f]+) (.*?): \("dorvex" "Dorvex"\)\s+(\d+)x(\d+)\+/);
    if (!m) continue;
    if (m[2] === '"Дорвекс"') found.login = m[1];
    else if (m[2] === '(has no name)' && m[4] === '140') found.bubble = m[1];
  }
  return found;
}

export async function geometry(id) {
  const { stdout } = await run('xwininfo', ['-id', id]);
  const number = (label) => Number(stdout.match(new RegExp(`${label}:\\s+(-?\\d+)`))[1]);
  return {
    x: number('Absolute upper-left X'),
    y: number('Absolute upper-left Y'),
    width: number('Width'),
    height: number('Height'),
    viewable: /Map State: IsViewable/.test(stdout),
  };
}

export async function waitFor(what, check, ms, step = 50) {
  const end = Date.now() + ms;
  let last;
  for (;;) {
    try {
      last = await check();
      if (last) return last;
    } catch (err) {
      last = err;
    }
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}${last instanceof Error ? `: ${last.message}` : ''}`);
    await sleep(step);
  }
}

// The spread of a window's pixel values: a blank, unpainted page is about 0.
async function pixelSpread(id) {
  const { stdout } = await run('sh', ['-c', `import -window ${id} png:- | convert png:- -format '%[fx:standard_deviation]' info:`]);
  return Number(stdout);
}

// The same for a region of the screen.
export async function regionSpread({ x, y, width, height }) {
  const { stdout } = await run('sh', ['-c',
    `import -window root -crop ${width}x${height}+${x}+${y} +repage png:- | convert png:- -format '%[fx:standard_deviation]' info:`]);
  return Number(stdout);
}

// One pixel of the screen: [red, green, blue].
export async function screenPixel(x, y) {
  const { stdout } = await run('sh', ['-c', `import -window root -crop 1x1+${x}+${y} +repage -depth 8 rgb:- | od -An -tu1`]);
  return stdout.trim().split(/\s+/).map(Number);
}

export async function screenshot(file, crop) {
  const args = ['-window', 'root'];
  if (crop) args.push('-crop', `${crop.width}x${crop.height}+${crop.x}+${crop.y}`, '+repage');
  await run('import', [...args, file]);
}

export async function clipboard() {
  try {
    const { stdout } = await run('xclip', ['-o', '-selection', 'clipboard'], { timeout: 2000 });
    return stdout;
  } catch {
    return null; // nobody holds the clipboard, or its owner gave no text
  }
}

// Puts text on the clipboard; xclip keeps serving it in the background until another client
// takes the selection, and ends with the display.
export async function setClipboard(text) {
  await new Promise((done, failed) => {
    const xclip = spawn('xclip', ['-i', '-selection', 'clipboard'], { stdio: ['pipe', 'ignore', 'ignore'] });
    xclip.on('error', failed);
    xclip.on('exit', done);
    xclip.stdin.end(text);
  });
  await waitFor('the clipboard to hold the new text', async () => (await clipboard()) === text, 2000);
}

// Raises and focuses a window through the window manager, or directly when there is none.
export async function activate(id) {
  try {
    await xdotool('windowactivate', '--sync', id);
  } catch {
    await xdotool('windowraise', id);
  }
  await xdotool('windowfocus', '--sync', id);
}

// ---- The client ----

export function startClient(binary, profileDir, extraEnv = {}) {
  rmSync(profileDir, { recursive: true, force: true });
  mkdirSync(profileDir, { recursive: true });
  return new Child('dorvex', binary, [], {
    env: {
      ...process.env,
      XDG_DATA_HOME: profileDir,
      // The sanitizers' leak report at exit is noise for this run; errors still fail it.
      ASAN_OPTIONS: 'detect_leaks=0',
      ...extraEnv,
    },
  });
}

// Waits until the sign-in page has painted, then signs in with typed keys: a click into the
// e-mail field, the address typed, Tab, the password, Enter. WebKit hands key events to the page
// one after another, and a click can overtake keys still queued: on a loaded machine a click into
// the password field took the address's last letters with it, so the move there is a key too.
export async function signIn(client, email, password, beforeTyping = async () => {}) {
  const id = await waitFor('the sign-in window', async () => (await clientWindows()).login, 20000);
  await waitFor('the sign-in page to paint', async () => (await pixelSpread(id)) > 0.05, 20000, 200);
  await beforeTyping(id);
  const box = await geometry(id);
  await activate(id);
  // The e-mail field, in window coordinates of the 400×500 sign-in page.
  await xdotool('mousemove', '--sync', String(box.x + 200), String(box.y + 233), 'click', '1');
  await xdotool('type', '--delay', '15', email);
  await xdotool('key', 'Tab');
  await xdotool('type', '--delay', '15', password);
  await xdotool('key', 'Return');
  return id;
}

// ---- The text window ----

export class TextWindow {
  static async start(binary, args = []) {
    const child = new Child('text window', binary, args, { env: { ...process.env, ASAN_OPTIONS: 'detect_leaks=0' } });
    await child.out.wait(/^ready$/, 10000);
    const tw = new TextWindow(child);
    tw.id = await waitFor('the text window', async () => xdotool('search', '--name', '^dorvex-e2e-text$'), 10000);
    tw.id = tw.id.split('\n')[0];
    return tw;
  }

  constructor(child) {
    this.child = child;
  }

  // The window's text after its last change, and when that change happened.
  get last() {
    for (let i = this.child.out.all.length - 1; i >= 0; i--) {
      const m = this.child.out.all[i].line.match(/^text (\d+) (.*)$/);
      if (m) return { at: Number(m[1]), text: JSON.parse(m[2]) };
    }
    return { at: 0, text: '' };
  }

  async focus() {
    await activate(this.id);
    const box = await geometry(this.id);
    await xdotool('mousemove', '--sync', String(box.x + 100), String(box.y + 100));
  }

  async clear() {
    const from = this.child.out.mark;
    this.child.write('clear');
    if (this.last.text !== '') await this.child.out.wait(/^text \d+ ""$/, 3000, from);
  }

  // The first text change from log index `from` on.
  async change(from, ms) {
    const { line } = await this.child.out.wait(/^text /, ms, from, 'a text change');
    const m = line.match(/^text (\d+) (.*)$/);
    return { at: Number(m[1]), text: JSON.parse(m[2]) };
  }

  stop() {
    return this.child.stop();
  }
}

// ---- Audio ----

export function readWav(file) {
  const data = readFileSync(file);
  if (data.toString('latin1', 0, 4) !== 'RIFF' || data.toString('latin1', 8, 12) !== 'WAVE') throw new Error(`${file}: not a WAV file`);
  let offset = 12;
  let format = null;
  while (offset + 8 <= data.length) {
    const id = data.toString('latin1', offset, offset + 4);
    const size = data.readUInt32LE(offset + 4);
    if (id === 'fmt ') {
      format = { channels: data.readUInt16LE(offset + 10), rate: data.readUInt32LE(offset + 12), bits: data.readUInt16LE(offset + 22) };
    } else if (id === 'data') {
      if (!format || format.bits !== 16 || format.channels !== 1) throw new Error(`${file}: not mono 16-bit PCM`);
      const end = Math.min(data.length, offset + 8 + size);
      const samples = new Float64Array(Math.floor((end - offset - 8) / 2));
      for (let i = 0; i < samples.length; i++) samples[i] = data.readInt16LE(offset + 8 + 2 * i);
      return { rate: format.rate, samples };
    }
    offset += 8 + size + (size % 2);
  }
  throw new Error(`${file}: no data chunk`);
}

function normalisedAt(a, b, lag, length) {
  // Correlation of b[lag .. lag+length) with a[0 .. length).
  let ab = 0;
  let aa = 0;
  let bb = 0;
  for (let i = 0; i < length; i++) {
    const x = a[i];
    const y = b[lag + i];
    ab += x * y;
    aa += x * x;
    bb += y * y;
  }
  return aa > 0 && bb > 0 ? ab / Math.sqrt(aa * bb) : 0;
}

// How well the recording holds the source somewhere inside it: the best normalised
// correlation over every offset of the source within the recording (1 = the same waveform).
export function bestMatch(source, recording) {
  const length = source.length;
  if (recording.length < length) return { correlation: 0, offset: -1 };
  // Coarse search on 8-sample block sums first, then the exact offset near the best block.
  const block = 8;
  const coarse = (x) => {
    const out = new Float64Array(Math.floor(x.length / block));
    for (let i = 0; i < out.length; i++) {
      let sum = 0;
      for (let j = 0; j < block; j++) sum += Math.abs(x[i * block + j]);
      out[i] = sum;
    }
    return out;
  };
  const a = coarse(source);
  const b = coarse(recording);
  let best = { value: -Infinity, lag: 0 };
  const mean = (x) => x.reduce((s, v) => s + v, 0) / x.length;
  const ma = mean(a);
  const a0 = a.map((v) => v - ma);
  const mb = mean(b);
  const b0 = b.map((v) => v - mb);
  for (let lag = 0; lag + a0.length <= b0.length; lag++) {
    const value = normalisedAt(a0, b0, lag, a0.length);
    if (value > best.value) best = { value, lag };
  }
  let exact = { correlation: -Infinity, offset: 0 };
  const centre = best.lag * block;
  for (let lag = Math.max(0, centre - 2 * block); lag <= Math.min(recording.length - length, centre + 2 * block); lag++) {
    const value = normalisedAt(source, recording, lag, length);
    if (value > exact.correlation) exact = { correlation: value, offset: lag };
  }
  return exact;
}

// The recording checked piece by piece: every eighth of a second of the source that holds sound
// is looked for near where the previous piece was found, so that the few milliseconds a sound
// server inserts or drops on the way (more of them on a loaded machine) shift the rest of the
// recording without breaking the match. Returns the pieces and their correlations.
export function segmentMatch(source, recording, rate = 16000) {
  const whole = bestMatch(source, recording);
  const length = rate / 8;
  const reach = rate / 20;
  let total = 0;
  for (const v of source) total += v * v;
  const loud = Math.sqrt(total / source.length) / 4;
  const pieces = [];
  let drift = 0;  // where the recording stands against the source, from the last match
  for (let start = 0; start + length <= source.length; start += length) {
    const piece = source.subarray(start, start + length);
    let energy = 0;
    for (const v of piece) energy += v * v;
    if (Math.sqrt(energy / length) < loud) continue; // a pause: nothing to recognise it by
    let best = { correlation: -1, shift: 0, inverse: -1 };
    const centre = whole.offset + start + drift;
    for (let lag = Math.max(0, centre - reach); lag <= Math.min(recording.length - length, centre + reach); lag++) {
      const value = normalisedAt(piece, recording, lag, length);
      if (value > best.correlation) best = { ...best, correlation: value, shift: lag - (whole.offset + start) };
      if (-value > best.inverse) best.inverse = -value;
    }
    if (best.correlation > 0.9) drift = best.shift;
    pieces.push({ at: start / rate, ...best });
  }
  return { whole, pieces };
}

export function median(values) {
  const sorted = [...values].sort((x, y) => x - y);
  const mid = Math.floor(sorted.length / 2);
  return sorted.length % 2 ? sorted[mid] : (sorted[mid - 1] + sorted[mid]) / 2;
}

export async function portTaken(port) {
  try {
    await fetch(`http://127.0.0.1:${port}/`, { signal: AbortSignal.timeout(1000) });
    return true;
  } catch (err) {
    return err.cause?.code !== 'ECONNREFUSED';
  }
}

export { existsSync, join, mkdirSync, rmSync, writeFileSync };

// Runs the cleanups in the reverse order of their registration; one that fails (its process is
// already gone) does not keep the others from running.
export async function runCleanups(cleanups) {
  for (const cleanup of cleanups.reverse()) {
    try {
      await cleanup();
    } catch { /* already gone */ }
  }
}
