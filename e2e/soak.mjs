// Long use: the release client under a virtual desk of its own against the development service,
// for many dictations in a row (hold Ctrl+Super with speech, release over a focused text window;
// every fifth one started and stopped by clicks on the bubble), then a storm of random XTest key
// events. Prints figures at the start, after 100 and after the last dictation, and fails when a
// dictation is not pasted exactly once, when descriptors or threads grow, when the client's own
// memory ends more than 10 % above its level after the first 20 dictations or the tree's grows by
// more than WebKit's own audio path explains (see TREE_GROWTH_KB), when the storm breaks the chord
// rules or leaves the keyboard grabbed, or when a log holds the password or a token.
//
//   node e2e/soak.mjs --client build/soak/dorvex --text-window build/dev/e2e/e2e_text_window --work DIR
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { readdirSync, readFileSync } from 'node:fs';
import { resolve } from 'node:path';
import { parseArgs, promisify } from 'node:util';
import {
  DEV_PORT, Service, TextWindow, clientWindows, geometry, join, makeSample, mkdirSync, play, portTaken, rmSync,
  runCleanups, secretsInLogs, signIn, sleep, startClient, startPulse, waitFor, xdotool,
} from './harness.mjs';

const run = promisify(execFile);
const SIGN_IN_SHOWN_MS = 65000;
const { values: options } = parseArgs({
  options: {
    client: { type: 'string' },
    'text-window': { type: 'string' },
    work: { type: 'string' },
    dictations: { type: 'string', default: '200' },
    storm: { type: 'string', default: '20000' },
  },
});
assert.ok(options.client && options['text-window'] && options.work,
  'usage: soak.mjs --client BIN --text-window BIN --work DIR [--dictations N] [--storm EVENTS]');
const work = resolve(options.work);
const DICTATIONS = Number(options.dictations);
const STORM = Number(options.storm);
// WebKit keeps a little of each dictation's audio work in the web process, as a bare page doing
// the same work does (scripts/bench); a leak of the client's own shows well above this bound. A
// share of the tree would grow stricter as the tree gets smaller. A single reading has its noise.
const TREE_GROWTH_KB = 150;
const TREE_READING_MB = 2;
const EMAIL = 'soak@example.ru';
const PASSWORD = 'soak-parol-31';
const started = Date.now();
const say = (text) => console.log(`soak [${((Date.now() - started) / 1000).toFixed(0)} s] ${text}`);

// ---- Figures of the client's process and its tree ----

function processTree(root) {
  const children = new Map();
  for (const name of readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    try {
      const stat = readFileSync(`/proc/${name}/stat`, 'utf8');
      const ppid = Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]);
      if (!children.has(ppid)) children.set(ppid, []);
      children.get(ppid).push(Number(name));
    } catch { /* gone meanwhile */ }
  }
  const tree = [root];
  for (let i = 0; i < tree.length; i++) tree.push(...(children.get(tree[i]) ?? []));
  return tree;
}

function kilobytes(file, key) {
  const m = readFileSync(file, 'utf8').match(new RegExp(`^${key}:\\s+(\\d+) kB`, 'm'));
  return m ? Number(m[1]) : 0;
}

// Clients that own at least one window: window ids carry their client's resource base.
async function xClients() {
  const { stdout } = await run('xwininfo', ['-root', '-tree']);
  const bases = new Set();
  for (const m of stdout.matchAll(/^\s+(0x[0-9a-f]+) /gm)) bases.add(Number(BigInt(m[1]) >> 21n));
  return bases.size;
}

async function figures(pid, pasted) {
  const status = readFileSync(`/proc/${pid}/status`, 'utf8');
  let pss = 0;
  let threads = 0;  // of the whole tree: WebKit's web process builds threads for every dictation
  for (const p of processTree(pid)) {
    try {
      pss += kilobytes(`/proc/${p}/smaps_rollup`, 'Pss');
      threads += readdirSync(`/proc/${p}/task`).length;
    } catch { /* gone meanwhile */ }
  }
  return {
    fds: readdirSync(`/proc/${pid}/fd`).length,
    threads,
    rssMb: Number(status.match(/^VmRSS:\s+(\d+)/m)[1]) / 1024,
    treePssMb: pss / 1024,
    xClients: await xClients(),
    pasted,
  };
}

// A few lines of Xlib through Python's ctypes, with `x` the library and `d` an open display.
async function xlib(code) {
  const { stdout } = await run('python3', ['-c', `
import ctypes
x = ctypes.CDLL('libX11.so.6')
x.XOpenDisplay.restype = ctypes.c_void_p
for f in ('XAutoRepeatOff', 'XCloseDisplay', 'XDefaultRootWindow'):
    getattr(x, f).argtypes = [ctypes.c_void_p]
x.XDefaultRootWindow.restype = ctypes.c_ulong
x.XGrabKeyboard.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_int, ctypes.c_int, ctypes.c_ulong]
d = x.XOpenDisplay(None)
${code}
`]);
  return stdout.trim();
}

const show = (label, f) => say(`${label.padEnd(16)} fds ${f.fds}  threads ${f.threads}  host RSS ${f.rssMb.toFixed(1)} MB  ` +
  `tree PSS ${f.treePssMb.toFixed(1)} MB  X clients ${f.xClients}  pasted ${f.pasted}`);

// ---- The run ----

const cleanups = [];
const failures = [];
let client;
let service;

async function click(x, y) {
  await xdotool('mousemove', '--sync', String(x), String(y), 'click', '1');
}

async function main() {
  rmSync(work, { recursive: true, force: true });
  mkdirSync(work, { recursive: true });
  if (await portTaken(DEV_PORT)) throw new Error(`127.0.0.1:${DEV_PORT} is taken by another process`);
  // Held keys must not repeat: the storm counts every event the text window gets.
  await xlib(`x.XAutoRepeatOff(d); x.XCloseDisplay(d)`);

  const pulse = await startPulse(join(work, 'pulse'));
  cleanups.push(() => pulse.pulse.stop());
  const sample = await makeSample(work, 'speech', 'Проверка');
  const data = join(work, 'service');
  service = await Service.start({ data });
  cleanups.push(() => service.stop());
  assert.equal(await service.register(EMAIL, PASSWORD), 200, 'registering the soak account');

  client = startClient(options.client, join(work, 'profile'), pulse.env);
  cleanups.push(() => client.stop());
  await waitFor('both windows', async () => {
    const windows = await clientWindows();
    return windows.bubble && windows.login ? windows : null;
  }, 30000);
  // A user reading the sign-in page for a minute: after that WebKit's garbage collector runs later,
  // and the capture pipelines of past dictations stay until it does.
  await sleep(SIGN_IN_SHOWN_MS);
  await signIn(client, EMAIL, PASSWORD);
  const bubbleBox = await waitFor('the bubble shown', async () => {
    const box = await geometry((await clientWindows()).bubble);
    return box.viewable ? box : null;
  }, 10000);
  const text = await TextWindow.start(options['text-window'], ['--all-keys']);
  cleanups.push(() => text.stop());
  await text.focus();
  const orb = { x: bubbleBox.x + 28, y: bubbleBox.y + 28 };
  let stopAt = null;  // found on the first clicked dictation

  const pid = client.proc.pid;
  let pasted = 0;
  const marks = { start: await figures(pid, 0) };
  // The tree's threads every fifth dictation: capture pipelines the collector leaves behind
  // pile up between two readings far apart and are gone again by the next.
  const peak = { threads: 0, at: 0, treePssMb: 0 };
  show('start', marks.start);

  for (let i = 1; i <= DICTATIONS; i++) {
    const byClick = i % 5 === 0;
    try {
      await text.clear();
      const textFrom = text.child.out.mark;
      const logFrom = service.log.mark;
      if (byClick) await click(orb.x, orb.y); else await xdotool('keydown', 'ctrl', 'super');
      const stream = await service.nextStream(logFrom);
      await service.log.wait(new RegExp(`^${stream.tag} binary `), 10000, stream.index);
      await play(sample.wav, pulse.env);
      await service.log.wait(new RegExp(`^${stream.tag} sent `), 5000, stream.index);
      await sleep(300);
      const sentBefore = service.log.since(stream.index).filter((l) => l.startsWith(`${stream.tag} sent `)).length;
      if (!byClick) {
        await xdotool('keyup', 'super', 'ctrl');
      } else {
        // The stop button sits at the panel's right end; its exact place depends on the page's
        // layout, so the first clicked dictation finds it.
        for (const x of stopAt ? [stopAt] : [255, 227, 241, 270]) {
          await click(bubbleBox.x + x, bubbleBox.y + 26);
          const stopped = await service.log.wait(new RegExp(`^${stream.tag} close `), 1500, stream.index).catch(() => null);
          if (stopped) { stopAt = x; break; }
        }
        await text.focus();
      }
      const first = await text.change(textFrom, 5000);
      await service.log.wait(new RegExp(`^${stream.tag} close `), 5000, stream.index);
      await sleep(300);
      const changes = text.child.out.since(textFrom).filter((l) => l.startsWith('text '));
      const sent = service.log.since(stream.index).filter((l) => l.startsWith(`${stream.tag} sent `))
        .slice(Math.max(0, sentBefore - 1)).map((l) => JSON.parse(l.match(/ sent (\{.*\}) \(frame \d+\)$/)[1]).text);
      assert.equal(changes.length, 1, `pasted once, not ${changes.length} times`);
      assert.ok(sent.includes(first.text), `pasted ${JSON.stringify(first.text)}, one of the service's texts`);
      pasted++;
    } catch (err) {
      failures.push(`dictation ${i}${byClick ? ' (clicks)' : ''}: ${err.message}`);
      say(`dictation ${i} FAILED: ${err.message}`);
      await xdotool('keyup', 'super', 'ctrl').catch(() => {});
      await sleep(1500);
    }
    if (i % 5 === 0) {
      const now = await figures(pid, pasted);
      if (now.threads > peak.threads) Object.assign(peak, { threads: now.threads, at: i });
      peak.treePssMb = Math.max(peak.treePssMb, now.treePssMb);
      if (i === 20) marks.after20 = now;
      if (i === 100) show('after 100', marks.after100 = now);
    }
  }
  marks.end = await figures(pid, pasted);
  show(`after ${DICTATIONS}`, marks.end);

  // ---- Key storm ----
  const storm = await keyStorm(text, pid);

  // ---- Verdicts ----
  const base = marks.after20 ?? marks.start;
  const counted = DICTATIONS - (marks.after20 ? 20 : 0);
  const growthMb = marks.end.treePssMb - base.treePssMb;
  const growthKb = counted > 0 ? (growthMb * 1024) / counted : 0;
  const checks = [
    [pasted === DICTATIONS, `every dictation pasted exactly once (${pasted} of ${DICTATIONS})`],
    [marks.end.fds <= base.fds + 2, `descriptors flat (${base.fds} after 20, ${marks.end.fds} at the end)`],
    // One dictation's capture threads may not be collected yet when a reading is taken.
    [marks.end.threads <= base.threads + 8, `threads of the tree flat (${base.threads} after 20, ${marks.end.threads} at the end)`],
    [peak.threads <= base.threads + 8,
      `threads of the tree never piled up (at most ${peak.threads}, after dictation ${peak.at}; ` +
      `tree PSS at most ${peak.treePssMb.toFixed(1)} MB)`],
    [marks.end.rssMb <= base.rssMb * 1.1, `host RSS within 10 % (${base.rssMb.toFixed(1)} → ${marks.end.rssMb.toFixed(1)} MB)`],
    [growthMb <= (TREE_GROWTH_KB * counted) / 1024 + TREE_READING_MB,
      `tree PSS grows at most ${TREE_GROWTH_KB} KB a dictation, ${TREE_READING_MB} MB aside ` +
      `(${base.treePssMb.toFixed(1)} → ${marks.end.treePssMb.toFixed(1)} MB, ${growthKb.toFixed(0)} KB a dictation)`],
    ...storm,
  ];
  const secrets = [PASSWORD, ...service.tokens()];
  const leaks = secretsInLogs(secrets);
  checks.push([leaks.length === 0, `no log holds the password or any of ${secrets.length - 1} token(s)${leaks.length ? `: ${leaks.join('; ')}` : ''}`]);
  for (const [ok, what] of checks) {
    say(`${ok ? 'ok  ' : 'FAIL'} ${what}`);
    if (!ok) failures.push(what);
  }
}

// Random presses and releases of Ctrl, Super, Shift and letters, sent through XTest in batches.
async function keyStorm(text, pid) {
  const keys = ['ctrl', 'super', 'shift', 'a', 'b', 'c', 'f', 'g', 'h', 'k', 'l', 'm', 'n', 'o', 'r', 's', 't', 'u'];
  const names = { ctrl: 'Control_L', super: 'Super_L', shift: 'Shift_L' };
  let seed = 12345;
  const random = (n) => {
    seed = (seed * 1103515245 + 12345) % 2147483648;
    return seed % n;
  };
  const held = new Set();
  const events = [];
  while (events.length < STORM) {
    const key = keys[random(keys.length)];
    events.push([held.has(key) ? 'keyup' : 'keydown', key]);
    if (held.has(key)) held.delete(key); else held.add(key);
  }
  for (const key of held) events.push(['keyup', key]);

  // What the focused window must get: every event but a Super press made while Ctrl is down,
  // which the chord keeps from it, and that press's release unless Ctrl went up first: then, as
  // on any X desktop, the release follows the window's Ctrl release there, without a press.
  const expected = [];
  const down = new Set();
  let superHidden = false;
  let chordBroken = false;
  for (const [action, key] of events) {
    const name = names[key] ?? key;
    if (key === 'ctrl' && action === 'keyup' && superHidden && down.has('super')) chordBroken = true;
    if (key === 'super') {
      if (action === 'keydown') {
        superHidden = down.has('ctrl');
        chordBroken = false;
      }
      if (!superHidden || (action === 'keyup' && chordBroken)) {
        expected.push(`${action === 'keydown' ? 'press' : 'release'} ${name}`);
      }
    } else {
      expected.push(`${action === 'keydown' ? 'press' : 'release'} ${name}`);
    }
    if (action === 'keydown') down.add(key); else down.delete(key);
  }

  const from = text.child.out.mark;
  const logFrom = service.log.mark;
  const stormStart = Date.now();
  for (let i = 0; i < events.length; i += 400) {
    await xdotool(...events.slice(i, i + 400).flat());
  }
  const seconds = (Date.now() - stormStart) / 1000;
  await sleep(3000);
  // A letter's name follows Shift (n, N): the key is what counts.
  const got = text.child.out.since(from).filter((l) => l.startsWith('key ')).map((l) => l.slice(4).toLowerCase());
  for (let i = 0; i < expected.length; i++) expected[i] = expected[i].toLowerCase();
  let firstDifference = -1;
  for (let i = 0; i < Math.max(got.length, expected.length); i++) {
    if (got[i] !== expected[i]) { firstDifference = i; break; }
  }
  const opened = service.log.since(logFrom).filter((l) => / open token=/.test(l)).length;
  await sleep(2000);
  const closed = service.log.since(logFrom).filter((l) => / (close|closed)\b/.test(l) && /^ws#\d+ /.test(l)).length;
  // A second client can take the whole keyboard: nobody left it grabbed.
  // Every chord the storm made was let go: the bubble is back to its idle size.
  const bubble = await geometry((await clientWindows()).bubble);
  const grab = Number(await xlib('print(x.XGrabKeyboard(d, x.XDefaultRootWindow(d), 0, 1, 1, 0))'));
  say(`key storm: ${events.length} events in ${seconds.toFixed(1)} s; the window got ${got.length} of ${expected.length} expected; ` +
    `${opened} dictations opened, ${closed} closed; a second client's keyboard grab: ${grab === 0 ? 'taken' : `refused (${grab})`}`);
  const shown = (list, i) => JSON.stringify(list.slice(Math.max(0, i - 3), i + 3));
  return [
    [firstDifference === -1, `no key swallowed or added${firstDifference === -1 ? '' : `: from event ${firstDifference} got ${shown(got, firstDifference)}, expected ${shown(expected, firstDifference)}`}`],
    [opened === closed && bubble.width === 64,
      `the chord invariant: every dictation the storm opened was closed (${opened} opened, ${closed} closed), the bubble idle at ${bubble.width}×${bubble.height}`],
    [grab === 0, 'the keyboard is not left grabbed'],
    [(await figures(pid, 0)).threads > 0, 'the client still runs'],
  ];
}

let failed = false;
try {
  await main();
  if (failures.length) throw new Error(`${failures.length} check(s) failed:\n  ${failures.join('\n  ')}`);
  say('passed');
} catch (err) {
  failed = true;
  console.error(`soak FAILED: ${err.message}`);
  if (client) console.error(`--- client stderr (last lines) ---\n${client.err.tail(20)}`);
} finally {
  await runCleanups(cleanups);
}
process.exit(failed ? 1 : 0);
