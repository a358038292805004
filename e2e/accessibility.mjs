// The real client read through the accessibility bus, as a screen reader reads it: under a
// virtual display and a session bus of their own (scripts/with-display --wm -- dbus-run-session
// -- node e2e/accessibility.mjs ...), with the AT-SPI bus started here and pyatspi reading it
// (e2e/atspi_reader.py). It checks the sign-in window's and the bubble's accessible objects
// (roles, names, states) and what is said on its own through one dictation pasted into a text
// window: the words of the live regions, each once.
//
//   node e2e/accessibility.mjs --client build/dev/dorvex --text-window build/dev/e2e/e2e_text_window --work DIR
import assert from 'node:assert/strict';
import { execFile, spawn } from 'node:child_process';
import { resolve } from 'node:path';
import { promisify } from 'node:util';
import { parseArgs } from 'node:util';
import {
  runCleanups, Child, DEV_PORT, Service, TextWindow, clientWindows, geometry, join, makeSample, mkdirSync, play, portTaken,
  repo, rmSync, signIn, sleep, startClient, startPulse, waitFor, xdotool,
} from './harness.mjs';

const { values: options } = parseArgs({
  options: { client: { type: 'string' }, 'text-window': { type: 'string' }, work: { type: 'string' } },
});
assert.ok(options.client && options['text-window'] && options.work, 'usage: accessibility.mjs --client BIN --text-window BIN --work DIR');
assert.ok(process.env.DBUS_SESSION_BUS_ADDRESS, 'run under a session bus of its own (dbus-run-session)');

const work = resolve(options.work);
const READER = join(repo, 'e2e', 'atspi_reader.py');
const EMAIL = 'a11y@example.ru';
const PASSWORD = 'proverka-123';
const started = Date.now();
const step = (text) => console.log(`a11y [${((Date.now() - started) / 1000).toFixed(1)} s] ${text}`);
const cleanups = [];

// The windows' objects as the reader printed them, one tree per line.
async function readTrees() {
  const reader = new Child('atspi tree', '/usr/bin/python3', [READER, 'tree', 'dorvex']);
  const ended = await reader.done;
  assert.equal(ended.code, 0, `the accessibility reader failed:\n${reader.err.tail()}`);
  return reader.out.all.map(({ line }) => JSON.parse(line));
}

const dbusSend = promisify(execFile);

// The process id of the accessibility bus's registry daemon, or null.
async function registryPid() {
  try {
    const address = (await dbusSend('dbus-send', ['--session', '--print-reply=literal', '--dest=org.a11y.Bus', '/org/a11y/bus',
      'org.a11y.Bus.GetAddress'])).stdout.trim();
    const answer = (await dbusSend('dbus-send', [`--bus=${address}`, '--print-reply=literal', '--dest=org.freedesktop.DBus',
      '/org/freedesktop/DBus', 'org.freedesktop.DBus.GetConnectionUnixProcessID', 'string:org.a11y.atspi.Registry'])).stdout;
    const pid = Number(answer.trim().split(/\s+/).pop());
    return Number.isInteger(pid) && pid > 1 ? pid : null;
  } catch {
    return null;
  }
}

function* walk(node) {
  yield node;
  for (const child of node.children ?? []) yield* walk(child);
}
const find = (trees, test) => trees.flatMap((t) => [...walk(t)]).filter(test);
const shown = (n) => n.states.includes('showing');

async function main() {
  rmSync(work, { recursive: true, force: true });
  mkdirSync(work, { recursive: true });
  if (await portTaken(DEV_PORT)) throw new Error(`127.0.0.1:${DEV_PORT} is taken: the dev build's pages talk only to that port`);

  // The AT-SPI bus on this session bus; GTK and WebKit join it when accessibility is asked for.
  // Its registry daemon is started by that bus and outlives the launcher for a moment: nothing of
  // theirs may hold this script's pipes, so they write to nowhere, and the registry is ended by
  // its id.
  const bus = spawn('/usr/libexec/at-spi-bus-launcher', ['--launch-immediately'], { stdio: 'ignore' });
  cleanups.push(async () => {
    const registry = await registryPid();
    bus.kill('SIGTERM');
    if (registry) {
      try { process.kill(registry, 'SIGTERM'); } catch { /* gone with its bus */ }
    }
  });
  await sleep(500);

  const pulse = await startPulse(join(work, 'pulse'));
  cleanups.push(() => pulse.pulse.stop());
  const speech = await makeSample(work, 'speech', 'Проверка диктовки для программы чтения с экрана.');
  const service = await Service.start({ data: join(work, 'service') });
  cleanups.push(() => service.stop());
  assert.equal(await service.register(EMAIL, PASSWORD), 200, 'registering the test account');

  const client = startClient(options.client, join(work, 'profile'), { ...pulse.env, GNOME_ACCESSIBILITY: '1' });
  cleanups.push(() => client.stop());
  await client.err.wait(/\[Dorvex\] Keyboard hook installed/, 20000);
  await waitFor('the sign-in window', async () => (await clientWindows()).login, 20000);

  // ---- The sign-in window ----
  const login = await waitFor('the sign-in page on the bus', async () => {
    const trees = await readTrees();
    return find(trees, (n) => n.role === 'document web' && n.name === 'Дорвекс').length ? trees : null;
  }, 30000, 500);
  const controls = find(login, (n) => shown(n) && ['push button', 'entry', 'password text', 'link'].includes(n.role));
  assert.deepEqual(controls.map((n) => [n.role, n.name]), [
    ['push button', 'Закрыть'], ['entry', 'Email'], ['password text', 'Пароль'], ['push button', 'Войти'],
    ['link', 'Зарегистрироваться'], ['link', 'Забыли пароль?'],
  ]);
  for (const field of controls.filter((n) => n.role !== 'push button' && n.role !== 'link')) {
    assert.ok(field.states.includes('focusable') && field.states.includes('required'), `${field.name}: ${field.states}`);
    assert.ok(!field.states.includes('invalid entry'), `${field.name} is not called invalid before anything is typed`);
  }
  assert.ok(find(login, (n) => n.role === 'entry' && n.name === 'Email')[0].states.includes('focused'), 'the e-mail field has the focus');
  step(`sign-in window: ${controls.map((n) => `${n.role} "${n.name}"`).join(', ')}; no field invalid`);

  // ---- The bubble ----
  await signIn(client, EMAIL, PASSWORD);
  await service.log.wait(/^http POST \/auth\/login -> 200/, 10000);
  const { bubble } = await waitFor('the bubble shown', async () => {
    const windows = await clientWindows();
    return windows.bubble && (await geometry(windows.bubble)).viewable ? windows : null;
  }, 10000);
  const idle = await waitFor('the bubble on the bus', async () => {
    const trees = await readTrees();
    return find(trees, (n) => n.role === 'document web' && n.name === 'Bubble').length ? trees : null;
  }, 30000, 500);
  const orb = find(idle, (n) => n.name === 'Начать диктовку');
  assert.equal(orb.length, 1, 'the orb is a control named "Начать диктовку"');
  assert.ok(['toggle button', 'push button'].includes(orb[0].role), `the orb's role: ${orb[0].role}`);
  assert.ok(!orb[0].states.includes('pressed') && !orb[0].states.includes('checked'), `the idle orb is not pressed: ${orb[0].states}`);
  const regions = find(idle, (n) => n.live === 'polite' || n.live === 'assertive');
  assert.ok(regions.some((n) => n.live === 'polite') && regions.some((n) => n.live === 'assertive'), 'a polite and an assertive live region');
  const page = find(idle, (n) => n.role === 'document web' && n.name === 'Bubble')[0];
  assert.deepEqual(find([page], (n) => n.states.includes('focused')).map((n) => n.role), [], 'nothing in the bubble has the focus');
  step(`bubble: ${orb[0].role} "Начать диктовку", live regions ${regions.map((n) => n.live).join(', ')}`);

  // ---- One dictation, heard ----
  const text = await TextWindow.start(options['text-window']);
  cleanups.push(() => text.stop());
  await text.focus();
  const listener = new Child('atspi listen', '/usr/bin/python3', [READER, 'listen', 'dorvex']);
  cleanups.push(() => listener.stop());
  await listener.out.wait(/"listening": true/, 30000);
  const textFrom = text.child.out.mark;
  const playing = play(speech.wav, pulse.env);
  await xdotool('keydown', 'ctrl', 'super');
  await client.err.wait(/\[Dorvex\] hotkey-pressed/, 5000);
  await waitFor('the recording panel', async () => ((await geometry(bubble)).width === 300 ? true : null), 5000);
  const recording = await readTrees();
  assert.deepEqual(find(recording, (n) => n.role === 'push button' && shown(n)).map((n) => n.name), ['Остановить запись']);
  await playing;
  await xdotool('keyup', 'super', 'ctrl');
  const pasted = await text.change(textFrom, 10000);
  const said = () => listener.out.all.map(({ line }) => JSON.parse(line)).filter((l) => l.text !== undefined && l.text !== '');
  const last = `Текст вставлен: ${pasted.text}`;
  await waitFor('the pasted text said', async () => (said().some((l) => l.text === last) ? true : null), 5000);
  await sleep(500);  // anything said twice would follow at once
  const heard = said().map((l) => `${l.live}: ${l.text}`);
  assert.deepEqual(heard, ['polite: Запись началась', 'polite: Запись остановлена', `polite: ${last}`]);
  step(`one dictation heard: ${heard.join(' | ')}`);
  // The same words through the desktop, for screen readers that do not follow the live regions
  // of a window without the focus: each once, none urgent.
  const announced = listener.out.all.map(({ line }) => JSON.parse(line)).filter((l) => l.announcement !== undefined);
  assert.deepEqual(announced.map((l) => l.announcement), ['Запись началась', 'Запись остановлена', last]);
  assert.ok(announced.every((l) => l.politeness !== 2), `nothing said as urgent: ${JSON.stringify(announced)}`);
  step(`announced through the desktop: ${announced.map((l) => l.announcement).join(' | ')}`);
}

try {
  await main();
  console.log('a11y: all checks passed');
} catch (err) {
  console.error(`a11y FAILED: ${err.stack || err.message}`);
  process.exitCode = 1;
} finally {
  await runCleanups(cleanups);
}
