// Dictations on a real desktop (GNOME, KDE), run by scripts/test-desktops inside the desktop's
// session (e2e/desktops/<desktop>-session.sh) in a Debian 13 root. The desktop's own side comes
// from e2e/desktops/<desktop>.mjs: a class with start(), answerDialogs(), pressChord(),
// releaseChord(), setClipboard(text), clipboard(), focus(title) and stop().
//
// The development service answers one fixed text (Cyrillic, a tab, an emoji); a private
// PulseAudio's virtual microphone hears a short spoken sample; the client signs in through its
// real page; a native Wayland GTK text window (printing every key it gets) has the focus. Then
// dictations started and ended by the user's keys for the desktop's bound shortcut, and by
// `dorvex --push-to-talk press|release`. After each: the window's text is the service's text,
// once; every key the window got was pressed and released once (nothing left held, no repeat, no
// v or Insert without its modifier: the paste's own keys are Ctrl+V or Shift+Insert); the user's
// clipboard, set before, is the user's again. No audio capture may be open before the first
// press or after a dictation has ended (the sound server's own events say when one opens).
// One line per step, then `N passed, N failed`.
//
//   node e2e/desktop.mjs --desktop gnome --client BIN --text-window BIN --work DIR
//                        [--dictations 5] [--busy] [--port 8765]
import { execFile } from 'node:child_process';
import { resolve } from 'node:path';
import { parseArgs, promisify } from 'node:util';
import {
  Child, DEV_PORT, Service, join, makeSample, mkdirSync, nowUs, play, portTaken, rmSync, runCleanups, signIn,
  sleep, startClient, startPulse, waitFor, writeFileSync,
} from './harness.mjs';

const run = promisify(execFile);
const { values: options } = parseArgs({
  options: {
    desktop: { type: 'string' },
    client: { type: 'string' },
    'text-window': { type: 'string' },
    work: { type: 'string' },
    dictations: { type: 'string', default: '5' },
    port: { type: 'string', default: String(DEV_PORT) },
    busy: { type: 'boolean', default: false },
  },
});
if (!options.desktop || !options.client || !options['text-window'] || !options.work) {
  console.error('usage: desktop.mjs --desktop NAME --client BIN --text-window BIN --work DIR [--dictations N] [--busy] [--port P]');
  process.exit(2);
}

const work = resolve(options.work);
// The client's pages talk to the origin it was built with: the service listens there.
const port = Number(options.port);
const EMAIL = 'desktop@example.ru';
const PASSWORD = 'proverka-123';
const FIXED_TEXT = 'Привет,\tмир 😀 ok';
const USER_CLIPBOARD = 'user clipboard';
const TEXT_TITLE = 'dorvex-e2e-text';
const started = Date.now();
const elapsed = () => `[${((Date.now() - started) / 1000).toFixed(1)} s]`;
let passed = 0;
let failed = 0;
const note = (text) => console.log(`   ${elapsed()} ${text}`);
const pass = (text) => { passed++; console.log(`ok ${elapsed()} ${text}`); };
const fail = (text) => { failed++; console.log(`FAIL ${elapsed()} ${text}`); };

// Runs one checked step: its line says what held, or what did not.
async function check(name, body, explain = () => '') {
  try {
    const detail = await body();
    pass(detail ? `${name}: ${detail}` : name);
    return true;
  } catch (err) {
    fail(`${name}: ${err.message}${await Promise.resolve(explain()).catch((e) => ` (${e.message})`)}`);
    return false;
  }
}

// What a window's key lines say is wrong: a key pressed again while held (auto-repeat), a
// release without its press, one still held at the end, a bare v or Insert (a paste's key
// without its modifier types a letter or toggles overwrite).
function keyTrouble(lines) {
  const held = new Set();
  const trouble = [];
  for (const line of lines) {
    const m = line.match(/^key (press|release) (\S+)$/);
    if (!m) continue;
    const [, kind, key] = m;
    if (kind === 'press') {
      if (held.has(key)) trouble.push(`${key} pressed again while held`);
      const ctrl = held.has('Control_L') || held.has('Control_R');
      const shift = held.has('Shift_L') || held.has('Shift_R');
      if (/^[vV]$/.test(key) && !ctrl) trouble.push(`${key} without Ctrl`);
      if (key === 'Insert' && !shift) trouble.push('Insert without Shift');
      held.add(key);
    } else if (!held.delete(key)) {
      trouble.push(`${key} released but not pressed`);
    }
  }
  for (const key of held) trouble.push(`${key} left held`);
  return [...new Set(trouble)];
}

// A run of the same key event (auto-repeat) shown once with its count: +v ×29.
const keysOf = (lines) => {
  const out = [];
  for (const m of lines.map((l) => l.match(/^key (press|release) (\S+)$/)).filter(Boolean)) {
    const text = `${m[1] === 'press' ? '+' : '-'}${m[2]}`;
    const last = out[out.length - 1];
    if (last && last.text === text) last.count++;
    else out.push({ text, count: 1 });
  }
  return out.map((o) => (o.count > 1 ? `${o.text} ×${o.count}` : o.text)).join(' ');
};
// The window's texts in order; a long run shown by its first two and its last.
const showTexts = (texts) => {
  const shown = texts.map((t) => JSON.stringify(t));
  return shown.length > 4 ? `${shown.slice(0, 2).join(' → ')} → … (${shown.length} changes) → ${shown.at(-1)}` : shown.join(' → ');
};
const textsOf = (lines) => lines.filter((l) => l.startsWith('text '))
  .map((l) => JSON.parse(l.replace(/^text \d+ /, '')));

async function loadDesktop(name) {
  const module = await import(`./desktops/${name}.mjs`);
  const DesktopClass = module.default ?? module.Desktop;
  return new DesktopClass({ work, log: note });
}

// The sound server's own word on every capture stream: `pactl subscribe` names each source
// output as it comes and goes; each new one is described (which program, which stream).
function watchCaptures(pulseEnv) {
  const env = { ...process.env, ...pulseEnv };
  const events = [];
  // The open capture streams: which program opened which, from which source.
  const describe = async () => {
    const { stdout } = await run('pactl', ['list', 'source-outputs'], { env });
    // The virtual microphone's own stream from the speaker's monitor is the sound server's
    // (no client), not a capture.
    return stdout.split(/\n(?=Source Output #)/).filter((b) => b.startsWith('Source Output #'))
      .filter((block) => !/^\s*Client: n\/a/m.test(block)).map((block) => ({
      id: block.match(/^Source Output #(\d+)/)[1],
      what: block.split('\n').filter((l) => /^\s*(Source:|Corked:|application\.name|application\.process\.binary|application\.process\.id|media\.name|media\.role)/.test(l))
        .map((l) => l.trim()).join('; '),
    }));
  };
  // pactl buffers its output when it is not a terminal.
  const sub = new Child('pactl subscribe', 'stdbuf', ['-oL', 'pactl', 'subscribe'], { env });
  sub.out.waiters.add(() => {
    for (const { line, at } of sub.out.all.slice(events.length)) {
      const m = line.match(/^Event '(new|remove)' on source-output #(\d+)/);
      const event = { line, at, kind: m?.[1], id: m?.[2] };
      events.push(event);
      if (event.kind === 'new') {
        describe().then((open) => {
          const found = open.find((o) => o.id === event.id);
          event.what = found ? found.what : 'closed before it could be read';
        }).catch(() => {});
      }
    }
  });
  return {
    child: sub,
    // The sound server's own stream of the virtual microphone is there before this watch begins.
    opened: (from = 0) => events.slice(from).filter((e) => e.kind === 'new'),
    get mark() { return events.length; },
    open: describe,
    // The programs connected to the sound server: a device list needs a connection, not a capture.
    clients: async () => {
      const { stdout } = await run('pactl', ['list', 'clients'], { env });
      return stdout.split(/\n(?=Client #)/).map((b) => b.match(/application\.process\.binary = "([^"]*)"/)?.[1]
        ?? b.match(/application\.name = "([^"]*)"/)?.[1]).filter(Boolean);
    },
  };
}

// The portal traffic of the session, as the bus carries it: the shortcut's Activated and
// Deactivated, the client's remote-desktop keys and clipboard calls, each with its arguments.
function watchPortals() {
  // mutter's own session interface carries the user's keys (GNOME's side of the run sends them
  // there) and the client's keys as the portal hands them on: one order for both.
  const interfaces = ['org.freedesktop.portal.GlobalShortcuts', 'org.freedesktop.portal.RemoteDesktop',
    'org.freedesktop.portal.Clipboard', 'org.gnome.Mutter.RemoteDesktop.Session'];
  // A portal process that ends takes every session of the client with it: its bus name changing
  // hands is in the log too.
  const monitor = new Child('dbus-monitor', 'stdbuf', ['-oL', 'dbus-monitor', '--session',
    ...interfaces.map((i) => `interface='${i}'`),
    "type='signal',member='NameOwnerChanged',arg0='org.freedesktop.portal.Desktop'"]);
  const messages = [];
  monitor.out.waiters.add(() => {
    for (const { line, at } of monitor.out.all.slice(monitor.seen ?? 0)) {
      const head = line.match(/^(signal|method call) .*interface=([\w.]+); member=(\w+)/);
      if (head) messages.push({ at, kind: head[1], mutter: head[2].startsWith('org.gnome.Mutter'), member: head[3], args: [] });
      else if (/^signal .*member=NameOwnerChanged/.test(line)) messages.push({ at, kind: 'signal', member: 'NameOwnerChanged', args: [] });
      else if (messages.length && /^\s+(uint32|boolean|string|int32)/.test(line)) {
        messages[messages.length - 1].args.push(line.trim().replace(/^(uint32|boolean|string|int32) /, '').replace(/^"(.*)"$/, '$1'));
      }
    }
    monitor.seen = monitor.out.all.length;
  });
  const show = (m) => {
    if (m.member === 'NotifyKeyboardKeysym') {
      const [keysym, state] = m.args.slice(-2);
      const name = KEYSYM_NAMES[Number(keysym)] ?? `0x${Number(keysym).toString(16)}`;
      return `${m.mutter ? 'mutter' : 'portal'} ${name} ${state === '1' || state === 'true' ? 'down' : 'up'}`;
    }
    if (m.member === 'NameOwnerChanged') {
      const [, from, to] = m.args;
      return `xdg-desktop-portal ${!to ? 'ENDED' : !from ? 'started' : 'changed hands'}`;
    }
    return m.member;
  };
  // The clipboard's transfers repeat for every reader: the log keeps them, the lines do not.
  const noise = /^Selection(Transfer|Write|WriteDone|OwnerChanged)$/;
  return {
    child: monitor,
    get mark() { return messages.length; },
    since: (from) => messages.slice(from),
    // Times the portal's process ended since `from`.
    portalEnded: (from = 0) => messages.slice(from).filter((m) => m.member === 'NameOwnerChanged' && !m.args[2]).length,
    // A run of repeats shown once with its count: Activated ×31.
    summary(from) {
      const out = [];
      for (const m of messages.slice(from)) {
        if (noise.test(m.member)) continue;
        const text = show(m);
        const last = out[out.length - 1];
        if (last && last.text === text) last.count++;
        else out.push({ text, count: 1 });
      }
      return out.map((o) => (o.count > 1 ? `${o.text} ×${o.count}` : o.text)).join(', ');
    },
  };
}
const KEYSYM_NAMES = { 0xffe3: 'Control_L', 0xffe1: 'Shift_L', 0xffeb: 'Super_L', 0x76: 'v', 0xff63: 'Insert', 0x20: 'space' };

async function main() {
  rmSync(work, { recursive: true, force: true });
  mkdirSync(work, { recursive: true });
  const cleanups = [];
  let client;
  let service;
  let portals;
  let window;
  try {
    if (await portTaken(port)) throw new Error(`127.0.0.1:${port} is taken by another process`);
    if (options.busy) {
      for (let i = 0; i < 2; i++) {
        const spinner = new Child(`spinner ${i + 1}`, process.execPath, ['-e', 'for (;;) {}']);
        cleanups.push(() => spinner.stop());
      }
      note('two spinning processes run beside the session');
    }
    portals = watchPortals();
    cleanups.push(() => portals.child.stop());
    const desktop = await loadDesktop(options.desktop);
    cleanups.push(() => desktop.stop());
    await desktop.start();
    note(`${desktop.name} session up${desktop.version ? ` (${desktop.version})` : ''}`);
    await desktop.answerDialogs();

    const pulse = await startPulse(join(work, 'pulse'));
    cleanups.push(() => pulse.pulse.stop());
    const captures = watchCaptures(pulse.env);
    cleanups.push(() => captures.child.stop());
    const sample = await makeSample(work, 'short', 'Да');
    service = await Service.start({ port, data: join(work, 'service'), reply: FIXED_TEXT });
    cleanups.push(() => service.stop());
    if (await service.register(EMAIL, PASSWORD) !== 200) throw new Error('the test account was not registered');
    note(`development service on 127.0.0.1:${port} answering ${JSON.stringify(FIXED_TEXT)}`);

    const clientStart = Date.now();
    const clientStartUs = nowUs();
    client = startClient(options.client, join(work, 'profile'), pulse.env);
    cleanups.push(() => client.stop());
    const choices = [];
    await check('the client chooses the desktop portals', async () => {
      for (const what of ['paste', 'hotkey']) {
        const { line } = await client.err.wait(new RegExp(`^\\[Dorvex\\] Wayland ${what}( unavailable)?: `), 30000);
        choices.push(line);
        if (/unavailable|no GlobalShortcuts/.test(line)) throw new Error(line);
      }
      return choices.join(' / ');
    }, () => `\n     the client${client.exited ? ` ended (${client.exited.code ?? client.exited.signal})` : ''}: ${client.err.tail(5).replace(/\n/g, ' | ')}`);

    // The microphone must stay closed while the client waits at its sign-in page.
    await sleep(Math.max(0, 5000 - (Date.now() - clientStart)));
    await check('no audio capture while the client sits at its sign-in page (5 s after its start)', async () => {
      const opened = captures.opened();
      const open = await captures.open();
      if (opened.length || open.length) {
        throw new Error(`capture streams: ${opened.map((e) => `#${e.id} opened ${Math.round((e.at - clientStartUs) / 1000)} ms after the start (${e.what ?? '?'})`).join(', ')}` +
          `; open now: ${open.map((o) => `#${o.id} ${o.what}`).join(', ') || 'none'}`);
      }
      return `none opened; connected to the sound server: ${(await captures.clients()).join(', ')}`;
    });
    const signedIn = await check('signed in through the page', async () => {
      await signIn(client, EMAIL, PASSWORD);
      await service.log.wait(/^http POST \/auth\/login -> 200/, 15000);
    });

    window = new Child('text window', options['text-window'], ['--all-keys'], {
      env: { ...process.env, GDK_BACKEND: 'wayland' },
    });
    cleanups.push(() => window.stop());
    await window.out.wait(/^ready$/, 15000);
    await desktop.focus(TEXT_TITLE);
    note('a native Wayland text window has the focus');

    // The shortcut: bound without a notice that it is not.
    await check(`the shortcut is bound (${desktop.chord ?? 'the desktop\'s chord'})`, async () => {
      const { line } = await client.err.wait(/^\[Dorvex\] Wayland hotkey: (bound as|not bound)/, 60000);
      if (/not bound/.test(line)) throw new Error(line);
      return line.replace(/^\[Dorvex\] /, '');
    });
    // The desktop asks about remote input once the client starts its paste session; a person
    // answers, then dictates.
    await check('the desktop allowed the client\'s remote input', async () => {
      const { line } = await client.err.wait(/^\[Dorvex\] Wayland paste(: the desktop allowed| unavailable:)/, 60000, 0,
        'the desktop\'s answer about remote input');
      if (/unavailable/.test(line)) throw new Error(line);
      return line.replace(/^\[Dorvex\] /, '');
    });
    await desktop.focus(TEXT_TITLE);


    const count = Number(options.dictations);
    if (!signedIn) {
      for (let i = 0; i < 2 * count; i++) fail('a dictation not run: the client is not signed in');
      return;
    }
    const ways = [
      { name: 'the shortcut', begin: () => desktop.pressChord(), end: () => desktop.releaseChord() },
      {
        name: 'dorvex --push-to-talk',
        begin: () => run(options.client, ['--push-to-talk', 'press']),
        end: () => run(options.client, ['--push-to-talk', 'release']),
      },
    ];
    let firstPress = true;
    for (const way of ways) {
      for (let i = 1; i <= count; i++) {
        const name = `dictation ${i}/${count} by ${way.name}`;
        const capturesFrom = captures.mark;
        const portalsFrom = portals.mark;
        const errFrom = client.err.mark;
        const windowFrom = window.out.mark;
        const ok = await check(name, async () => {
          await desktop.setClipboard(USER_CLIPBOARD);
          if (firstPress) {
            firstPress = false;
            const opened = captures.opened();
            if (opened.length) throw new Error(`a capture opened before the first press: ${opened.map((e) => e.what).join(', ')}`);
          }
          const logFrom = service.log.mark;
          await way.begin();
          await client.err.wait(/\[Dorvex\] hotkey-pressed/, 10000, errFrom, 'hotkey-pressed');
          const stream = await service.nextStream(logFrom, 15000);
          await service.log.wait(new RegExp(`^${stream.tag} binary `), 15000, stream.index, 'the first audio frame');
          await play(sample.wav, pulse.env);
          await service.log.wait(new RegExp(`^${stream.tag} sent `), 10000, stream.index, 'the service\'s text');
          await way.end();
          await client.err.wait(/\[Dorvex\] hotkey-released/, 10000, errFrom, 'hotkey-released');
          await window.out.wait(/^text /, 15000, windowFrom, 'the pasted text');
          const clip = await waitFor('the user\'s clipboard back', async () => {
            const text = await desktop.clipboard();
            return text === USER_CLIPBOARD ? text : null;
          }, 8000, 100).catch(async (err) => `not back: ${await desktop.clipboard().then((t) => JSON.stringify(t), () => err.message)}`);
          // A second paste, or a stray key, would come within the paste's own waits: a second.
          await sleep(1000);
          const lines = window.out.since(windowFrom);
          const texts = textsOf(lines);
          const trouble = [];
          if (texts.length !== 1 || texts[0] !== FIXED_TEXT) trouble.push(`the window's text went ${showTexts(texts) || 'unchanged'}`);
          trouble.push(...keyTrouble(lines));
          if (clip !== USER_CLIPBOARD) trouble.push(`the user's clipboard is ${clip}`);
          if (portals.portalEnded(portalsFrom)) trouble.push('xdg-desktop-portal ended meanwhile (the session bus log says why)');
          const paste = client.err.since(errFrom).filter((l) => /Wayland paste unavailable|^Paste:|Текст не вставлен/.test(l));
          if (paste.length) trouble.push(`the client said: ${paste.join(' / ')}`);
          if (trouble.length) throw new Error(trouble.join('; '));
          return `pasted once; the window's keys: ${keysOf(lines)}; the portals: ${portals.summary(portalsFrom)}`;
        }, async () => {
          const lines = window.out.since(windowFrom);
          const focused = desktop.focused ? `; the focus is on ${JSON.stringify(await desktop.focused().catch(() => '?'))}` : '';
          const said = client.err.since(errFrom).filter((l) => /^\[Dorvex\]|^Paste/.test(l) && !/capture|frame/.test(l));
          return `\n     the window's keys: ${keysOf(lines) || 'none'}; its texts: ${showTexts(textsOf(lines)) || 'none'}${focused}` +
            `\n     the portals: ${portals.summary(portalsFrom) || 'nothing'}` +
            `\n     the client: ${said.join(' | ') || 'nothing'}`;
        });
        // Whatever a failure left behind goes before the next: keys up, the window empty.
        if (!ok) {
          await way.end().catch(() => {});
          await sleep(3000);
        }
        await check(`${name}: the microphone is closed again`, async () => {
          await waitFor('the capture to close', async () => (await captures.open()).length === 0, 5000, 100)
            .catch(async () => { throw new Error(`still open: ${(await captures.open()).map((o) => `#${o.id} ${o.what}`).join(', ')}`); });
          const opened = captures.opened(capturesFrom);
          if (opened.length > 1) throw new Error(`${opened.length} capture streams opened for one dictation`);
        });
        const clearFrom = window.out.mark;
        window.write('clear');
        await window.out.wait(/^text \d+ ""$/, 3000, clearFrom).catch(() => {});
        await desktop.focus(TEXT_TITLE).catch(() => {});
      }
    }
    await check('xdg-desktop-portal ran throughout', async () => {
      if (portals.portalEnded()) throw new Error(`it ended ${portals.portalEnded()} time(s); the client's portal sessions went with it`);
    });
    const said = client.err.all.map(({ line }) => line).filter((l) => /^\[Dorvex\] Wayland|Горячая клавиша|Текст не вставлен/.test(l));
    note(`the client's Wayland lines: ${said.join(' | ')}`);
  } catch (err) {
    fail(`the run stopped: ${err.message}`);
    if (client) console.log(`--- client stderr (last lines) ---\n${client.err.tail(30)}`);
    if (service) console.log(`--- service log (last lines) ---\n${service.log.tail(10)}`);
  } finally {
    await runCleanups(cleanups);
    const keep = (file, child, stream = 'err') => child && writeFileSync(join(work, file),
      child[stream].all.map(({ at, line }) => `${at} ${line}`).join('\n'));
    keep('client.stderr', client);
    keep('window.stdout', window, 'out');
    keep('portals.log', portals?.child, 'out');
    note(`logs in ${work}`);
  }
}

await main();
console.log(`${passed} passed, ${failed} failed`);
process.exit(failed ? 1 : 0);
