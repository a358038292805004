// One dictation each way it can be started under headless sway (run inside scripts/with-sway):
// the development service on 127.0.0.1:8765 answering one fixed text, a private PulseAudio whose
// virtual microphone hears a spoken sample, the client on XWayland, and two native Wayland text
// windows of the test's own, the second one focused.
// - Signed in, the bubble sits where the placement rule puts it at its own size, 64×140, and
//   widens to 300×140 there while it records.
// - A dictation started and ended with `dorvex --push-to-talk press|release`, one started and
//   ended by a sway binding (bindsym --no-repeat / --release) fired by a virtual keyboard, and one
//   by clicks of a virtual pointer on the orb and the stop button (the bubble takes no focus), each
//   paste the service's text (Cyrillic, a tab, an emoji) into the focused window exactly once;
//   the user's clipboard, set with wl-copy, comes back; the other window receives nothing.
// - With no window focused the text is kept, and a click on its preview copies it.
// - A drag of the orb moves the bubble, which no window manager moves for it here.
// sway runs its bindings' commands as its own user, who cannot reach this run's files, so the
// binding runs `nop` and the test hands sway's binding events to the command, as the user's
// `exec dorvex --push-to-talk …` would.
//
//   node e2e/sway.mjs --client build/dev/dorvex --text-window build/dev/e2e/e2e_text_window --work DIR
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { resolve } from 'node:path';
import { parseArgs, promisify } from 'node:util';
import {
  Child, DEV_PORT, Service, clientWindows, geometry, join, makeSample, mkdirSync, play, portTaken, rmSync,
  runCleanups, signIn, sleep, startClient, startPulse, waitFor,
} from './harness.mjs';
import { VirtualPointer } from './wayland_pointer.mjs';

const run = promisify(execFile);
const { values: options } = parseArgs({
  options: {
    client: { type: 'string' },
    'text-window': { type: 'string' },
    work: { type: 'string' },
  },
});
assert.ok(options.client && options['text-window'] && options.work,
  'usage: sway.mjs --client BIN --text-window BIN --work DIR');
assert.ok(process.env.SWAYSOCK, 'run inside scripts/with-sway');

const work = resolve(options.work);
const EMAIL = 'sway@example.ru';
const PASSWORD = 'proverka-123';
const FIXED_TEXT = 'Привет,\tмир 😀 ok';
const USER_CLIPBOARD = 'user clipboard';
const started = Date.now();
const step = (text) => console.log(`sway e2e [${((Date.now() - started) / 1000).toFixed(1)} s] ${text}`);

const cleanups = [];
let service;
let client;

const swaymsg = async (...args) => (await run('swaymsg', args)).stdout;
const wlPaste = async () => {
  try {
    return (await run('wl-paste', ['--no-newline'], { timeout: 2000 })).stdout;
  } catch {
    return null;
  }
};

// The placement rule on the first output, in its physical pixels.
async function rulePosition() {
  const outputs = JSON.parse(await swaymsg('-r', '-t', 'get_outputs')).filter((o) => o.active);
  const { width, height } = outputs[0].current_mode;
  return { x: Math.trunc(width / 2) - 32, y: height - 100, screen: { width, height } };
}

// A native Wayland text window, focused by sway.
async function openTextWindow(name) {
  const child = new Child(`${name} window`, options['text-window'], [], {
    env: { ...process.env, GDK_BACKEND: 'wayland', ASAN_OPTIONS: 'detect_leaks=0' },
  });
  cleanups.push(() => child.stop());
  await child.out.wait(/^ready$/, 10000);
  // "ready" comes before sway has mapped the window.
  await waitFor(`sway to focus the ${name} window`,
    async () => (await swaymsg('-q', `[pid=${child.proc.pid}] focus`), true), 5000, 100);
  return child;
}

const texts = (window, from = 0) => window.out.since(from).filter((l) => l.startsWith('text '))
  .map((l) => JSON.parse(l.replace(/^text \d+ /, '')));

async function main() {
  rmSync(work, { recursive: true, force: true });
  mkdirSync(work, { recursive: true });
  if (await portTaken(DEV_PORT)) throw new Error(`127.0.0.1:${DEV_PORT} is taken by another process`);

  const pulse = await startPulse(join(work, 'pulse'));
  cleanups.push(() => pulse.pulse.stop());
  const short = await makeSample(work, 'short', 'Да');
  service = await Service.start({ data: join(work, 'service'), reply: FIXED_TEXT });
  cleanups.push(() => service.stop());
  assert.equal(await service.register(EMAIL, PASSWORD), 200, 'registering the test account');
  step(`development service on 127.0.0.1:${DEV_PORT} answering ${JSON.stringify(FIXED_TEXT)}`);

  client = startClient(options.client, join(work, 'profile'), pulse.env);
  cleanups.push(() => client.stop());
  await client.err.wait(/^\[Dorvex\] Wayland paste: data-control/, 20000);
  const { bubble } = await waitFor('the client\'s windows', async () => {
    const windows = await clientWindows();
    return windows.bubble && windows.login ? windows : null;
  }, 20000);

  await signIn(client, EMAIL, PASSWORD);
  await service.log.wait(/^http POST \/auth\/login -> 200/, 10000);
  const rule = await rulePosition();
  const at = (width) => async () => {
    const box = await geometry(bubble);
    if (!box.viewable || box.x !== rule.x || box.y !== rule.y || box.width !== width || box.height !== 140) {
      throw new Error(`the bubble is ${box.width}×${box.height} at (${box.x}, ${box.y})` +
        `${box.viewable ? '' : ', hidden'}`);
    }
    return box;
  };
  await waitFor(`the bubble at 64×140 at the rule's (${rule.x}, ${rule.y})`, at(64), 10000);
  step(`signed in: the bubble is 64×140 at the rule's (${rule.x}, ${rule.y})`);

  // The session's mouse, from now on: with a Wayland pointer on the seat, xdotool's clicks into the
  // sign-in form above went astray.
  const pointer = await VirtualPointer.connect(process.env.WAYLAND_DISPLAY);
  cleanups.push(() => pointer.close());
  const other = await openTextWindow('other');
  const target = await openTextWindow('target');
  step('two native Wayland text windows, the second focused');

  // One dictation: `begin` and `end` start and end it; the service's text follows the sample.
  const dictate = async (name, begin, end, { hotkey = true } = {}) => {
    // wl-copy stays behind to serve the text: its output must not hold the call open.
    await run('sh', ['-c', `printf '%s' '${USER_CLIPBOARD}' | wl-copy >/dev/null 2>&1`]);
    const logFrom = service.log.mark;
    const errFrom = client.err.mark;
    const targetFrom = target.out.mark;
    const otherFrom = other.out.mark;
    await begin();
    if (hotkey) await client.err.wait(/\[Dorvex\] hotkey-pressed/, 5000, errFrom);
    await waitFor('the bubble at 300×140 at the rule\'s position while it records', at(300), 5000);
    const stream = await service.nextStream(logFrom);
    await service.log.wait(new RegExp(`^${stream.tag} binary `), 10000, stream.index);
    await play(short.wav, pulse.env);
    await service.log.wait(new RegExp(`^${stream.tag} sent `), 5000, stream.index);
    await end();
    if (hotkey) await client.err.wait(/\[Dorvex\] hotkey-released/, 5000, errFrom);
    await target.out.wait(/^text /, 8000, targetFrom, 'the pasted text');
    await waitFor(`the clipboard to hold ${JSON.stringify(USER_CLIPBOARD)} again`,
      async () => (await wlPaste()) === USER_CLIPBOARD, 3000, 20);
    // A second paste would follow within the paste's own waits; a second later it has come.
    await sleep(1000);
    assert.deepEqual(texts(target, targetFrom), [FIXED_TEXT], `${name}: the focused window's text changes`);
    assert.deepEqual(texts(other, otherFrom), [], `${name}: the other window's text changes`);
    await waitFor('the bubble back at 64×140 at the rule\'s position', at(64), 5000);
    step(`${name}: ${JSON.stringify(FIXED_TEXT)} pasted once into the focused window, none into the other;` +
      ` the clipboard is the user's again; the bubble was 300×140 at the rule's position while recording`);
    target.write('clear');
    await target.out.wait(/^text \d+ ""$/, 3000, targetFrom);
  };

  const dorvex = (word) => async () => run(options.client, ['--push-to-talk', word]);
  await dictate('dorvex --push-to-talk press/release', dorvex('press'), dorvex('release'));

  // The binding as the user's keys fire it: Ctrl+Super+Space held, a virtual keyboard's.
  await swaymsg('-q', 'bindsym --no-repeat Ctrl+Mod4+space nop push-to-talk press');
  await swaymsg('-q', 'bindsym --release Ctrl+Mod4+space nop push-to-talk release');
  const relay = new Child('binding relay', 'swaymsg', ['-r', '-m', '-t', 'subscribe', '["binding"]']);
  cleanups.push(() => relay.stop());
  const relayed = [];
  relay.out.waiters.add(() => {
    for (const { line } of relay.out.all.slice(relayed.length)) {
      const word = JSON.parse(line).binding?.command?.match(/^nop push-to-talk (\w+)$/)?.[1];
      relayed.push(word);
      if (word) run(options.client, ['--push-to-talk', word]).catch(() => {});
    }
  });
  await sleep(300);  // the subscription is in place
  let keys;
  await dictate('a sway binding fired by a virtual keyboard', async () => {
    // Held long enough for the sample and the service's answer; the release ends the dictation.
    keys = run('wtype', ['-M', 'ctrl', '-M', 'logo', '-P', 'space', '-s', '6000', '-p', 'space', '-m', 'logo', '-m', 'ctrl']);
  }, async () => keys);
  assert.deepEqual(relayed.filter(Boolean), ['press', 'release'], 'the binding fired once on press and once on release');

  // Clicks of a pointer of the compositor's on the orb and on the stop button: the bubble takes
  // no focus, so the text still lands in the window the user was typing in.
  const focusedPid = async () => {
    const find = (node) => (node.focused ? node : [...node.nodes, ...node.floating_nodes].map(find).find(Boolean));
    return find(JSON.parse(await swaymsg('-r', '-t', 'get_tree')))?.pid;
  };
  const click = (x, y) => pointer.click(x, y, rule.screen.width, rule.screen.height);
  const stillFocused = async (what) => {
    await sleep(300);
    assert.equal(await focusedPid(), target.proc.pid, `after ${what} the text window still has the focus`);
  };
  await dictate('a click on the orb, then on the stop button', async () => {
    await click(rule.x + 28, rule.y + 28);
    await stillFocused('the click on the orb');
  }, async () => {
    await click(rule.x + 254, rule.y + 26);  // the stop button, left of the language mark
    await stillFocused('the click on the stop button');
  }, { hotkey: false });

  // No window focused (an empty workspace): sway says so over its IPC, so the text is kept, not
  // pasted into nothing, and a click on its preview copies it without any focus of ours.
  await swaymsg('-q', 'workspace 2');
  await run('sh', ['-c', `printf '%s' '${USER_CLIPBOARD}' | wl-copy >/dev/null 2>&1`]);
  const errFrom = client.err.mark;
  const targetFrom = target.out.mark;
  const otherFrom = other.out.mark;
  const logFrom = service.log.mark;
  await run(options.client, ['--push-to-talk', 'press']);
  const stream = await service.nextStream(logFrom);
  await service.log.wait(new RegExp(`^${stream.tag} binary `), 10000, stream.index);
  await play(short.wav, pulse.env);
  await service.log.wait(new RegExp(`^${stream.tag} sent `), 5000, stream.index);
  await run(options.client, ['--push-to-talk', 'release']);
  await client.err.wait(/^Paste: Текст не вставлен: ни одно окно не принимает ввод$/, 5000, errFrom);
  // The preview is the first line under the orb while the kept text shows.
  await waitFor('the kept text under the orb', async () => (await geometry(bubble)).width > 64, 3000);
  await click(rule.x + 10, rule.y + 68);
  await waitFor('the kept text on the clipboard', async () => (await wlPaste()) === FIXED_TEXT, 3000, 20);
  assert.deepEqual([...texts(target, targetFrom), ...texts(other, otherFrom)], [], 'no window received the kept text');
  step('with no window focused the text was kept, and a click on its preview put it on the clipboard');

  // No window manager moves the bubble any more: a drag of it moves it all the same. While the
  // window moves under the pointer, XWayland under sway drops some of the pointer's motions (the
  // last one too, at times), so the bubble may stop a step short of where the pointer left it.
  const { width, height } = rule.screen;
  await pointer.move(rule.x + 28, rule.y + 28, width, height);
  await pointer.button(true);
  for (let i = 1; i <= 10; i++) {
    await pointer.move(rule.x + 28 - 10 * i, rule.y + 28 - 5 * i, width, height);
    await sleep(30);
  }
  await pointer.button(false);
  const moved = await waitFor('the bubble to follow the drag', async () => {
    const box = await geometry(bubble);
    const [dx, dy] = [box.x - (rule.x - 100), box.y - (rule.y - 50)];
    if (dx < 0 || dx > 10 || dy < 0 || dy > 5) throw new Error(`the bubble is at (${box.x}, ${box.y})`);
    return box;
  }, 3000);
  step(`dragged by the orb, the bubble moved to (${moved.x}, ${moved.y})`);
}

let failed = false;
try {
  await main();
  step('passed');
} catch (err) {
  failed = true;
  console.error(`sway e2e FAILED: ${err.message}`);
  if (client) console.error(`--- client stderr (last lines) ---\n${client.err.tail(30)}`);
  if (service) console.error(`--- service log (last lines) ---\n${service.log.tail(15)}`);
} finally {
  await runCleanups(cleanups);
}
process.exit(failed ? 1 : 0);
