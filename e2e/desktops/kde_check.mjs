// Checks the KDE session's pieces without the client, each against real KWin and the real portal:
// where a desktop run fails, this tells the harness's fault from the client's.
//   kde-session.sh node e2e/desktops/kde_check.mjs --text-window BIN
// - the test keyboard (KWin's fake input) types into a focused native Wayland GTK window, the
//   focus going where the KWin script puts it;
// - the RemoteDesktop portal's dialog shows for a portal client (CreateSession, SelectDevices
//   with persist_mode 2, Start), is answered over AT-SPI, and the session's keysyms type into the
//   window; a second session with the restore token starts without a dialog;
// - GlobalShortcuts BindShortcuts answers 0 with the preferred trigger bound, and the chord held
//   on the test keyboard gives Activated, then exactly one Deactivated after the release;
// - the clipboard set with wl-copy reads back with wl-paste and pastes with Shift+Insert.
import assert from 'node:assert/strict';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { parseArgs } from 'node:util';
import { Child, runCleanups, sleep } from '../harness.mjs';
import { Desktop } from './kde.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const { values: options } = parseArgs({ options: { 'text-window': { type: 'string' } } });
assert.ok(options['text-window'], 'usage: kde_check.mjs --text-window BIN');
const TITLE = 'dorvex-e2e-text';
const started = Date.now();
const step = (text) => console.log(`kde check [${((Date.now() - started) / 1000).toFixed(1)} s] ${text}`);
const cleanups = [];
const texts = (lines) => lines.filter((l) => l.startsWith('text ')).map((l) => JSON.parse(l.replace(/^text \d+ /, '')));
const keys = (lines) => lines.filter((l) => l.startsWith('key ')).map((l) => l.slice(4));

function portalClient(...args) {
  const child = new Child(`portal client ${args[0]}`, 'python3', [join(here, 'kde_portal_client.py'), ...args]);
  cleanups.push(() => child.stop());
  const step = async (name, ms) => JSON.parse((await child.out.wait(new RegExp(`"step": "${name}"`), ms, 0, name)).line);
  return { child, step };
}

async function main() {
  const desktop = new Desktop({ log: step });
  cleanups.push(() => desktop.stop());
  await desktop.start();
  await desktop.answerDialogs();
  step(`${desktop.version}: the test keyboard is bound, the dialog watcher runs`);

  const window = new Child('text window', options['text-window'], ['--all-keys'], {
    env: { ...process.env, GDK_BACKEND: 'wayland' },
  });
  cleanups.push(() => window.stop());
  await window.out.wait(/^ready$/, 15000);
  await desktop.focus(TITLE);
  let from = window.out.mark;
  await desktop.key('Shift_L', true);
  await desktop.key('Shift_L', false);
  await window.out.wait(/^key release Shift_L$/, 5000, from, 'the Shift tap in the window');
  step(`the text window has the focus and gets the test keyboard's keys: ${keys(window.out.since(from)).join(', ')}`);

  // The RemoteDesktop portal, as the client uses it.
  const remote = portalClient('remote-desktop');
  const startedAnswer = await remote.step('started', 60000);
  assert.equal(startedAnswer.response, 0, `Start answered ${JSON.stringify(startedAnswer)}`);
  assert.equal(desktop.answered.length, 1, 'one dialog answered');
  const token = startedAnswer.results.restore_token;
  assert.ok(token, 'Start gave a restore token');
  step(`RemoteDesktop Start answered 0 after the dialog (devices ${startedAnswer.results.devices}, a restore token)`);
  from = window.out.mark;
  for (const [sym, state] of [[0x6b, 1], [0x6b, 0], [0x64, 1], [0x64, 0]]) {
    const mark = remote.child.out.mark;
    remote.child.write(`keysym ${sym} ${state}`);
    await remote.child.out.wait(/"step": "ok"/, 10000, mark);
  }
  await window.out.wait(/^text \d+ "kd"$/, 5000, from, 'the portal\'s keys typed');
  await window.out.wait(/^key release d$/, 5000, from, 'the last key\'s release');
  step(`the portal session's keysyms typed "kd" into the window (keys ${keys(window.out.since(from)).join(', ')})`);

  // What the client once did: four key calls (a chord down, then up) sent back to back without
  // waiting. The order the window gets them in is recorded, not checked: it is the desktop's.
  const orders = new Map();
  for (let i = 0; i < 20; i++) {
    from = window.out.mark;
    const mark = remote.child.out.mark;
    remote.child.write('burst 0xffe1:1 0x78:1 0x78:0 0xffe1:0');  // Shift_L, x
    await remote.child.out.wait(/"step": "burst sent"/, 10000, mark);
    await window.out.wait(/^key release (Shift_L|X|x)$/, 5000, from).catch(() => {});
    await sleep(300);
    const order = keys(window.out.since(from)).join(', ');
    orders.set(order, (orders.get(order) ?? 0) + 1);
    // Whatever was left held goes up.
    const got = keys(window.out.since(from));
    for (const [sym, names] of [[0x78, ['x', 'X']], [0xffe1, ['Shift_L']]]) {
      const last = got.filter((k) => names.includes(k.split(' ')[1])).at(-1);
      if (last?.startsWith('release')) continue;
      const m = remote.child.out.mark;
      remote.child.write(`keysym ${sym} 0`);
      await remote.child.out.wait(/"step": "ok"/, 10000, m);
    }
    await sleep(200);
  }
  step(`Shift+x as four back-to-back portal calls, 20 times, reached the window as: ${[...orders].map(([o, n]) => `${n}× [${o}]`).join('; ')}`);
  await remote.child.stop();

  const again = portalClient('remote-desktop', token);
  const restored = await again.step('started', 60000);
  assert.equal(restored.response, 0);
  assert.equal(desktop.answered.length, 1, 'no second dialog for a restored session');
  step(`a session with the restore token started without a dialog (a new token: ${restored.results.restore_token !== token})`);
  await again.child.stop();

  // GlobalShortcuts: bound without a dialog; the chord on the test keyboard fires it.
  const shortcuts = portalClient('shortcuts');
  const bound = await shortcuts.step('bound', 60000);
  assert.equal(bound.response, 0, `BindShortcuts answered ${JSON.stringify(bound)}`);
  step(`BindShortcuts answered 0: ${JSON.stringify(bound.results)}`);
  await desktop.focus(TITLE);
  const signalsFrom = shortcuts.child.out.mark;
  from = window.out.mark;
  await desktop.pressChord();
  await shortcuts.child.out.wait(/"step": "Activated"/, 5000, signalsFrom, 'Activated');
  await sleep(1500);
  await desktop.releaseChord();
  await shortcuts.child.out.wait(/"step": "Deactivated"/, 5000, signalsFrom, 'Deactivated');
  await sleep(1000);
  const signals = shortcuts.child.out.since(signalsFrom).map((l) => JSON.parse(l)).filter((s) => s.id === 'dictate');
  const activated = signals.filter((s) => s.step === 'Activated');
  assert.deepEqual(signals.filter((s) => s.step === 'Deactivated').length, 1, 'one Deactivated');
  assert.equal(signals.at(-1).step, 'Deactivated', 'Deactivated comes last');
  const gaps = activated.slice(1).map((s, i) => Math.round((s.at - activated[i].at) * 1000));
  step(`the chord held 1.5 s: ${activated.length} Activated (gaps ${gaps.join(', ') || '-'} ms), then one Deactivated;` +
    ` the window got ${keys(window.out.since(from)).join(', ')}`);
  await shortcuts.child.stop();

  // The clipboard, and the paste keys the client sends, on the test keyboard.
  const text = 'Привет,\tмир 😀 ok';
  await desktop.setClipboard(text);
  window.write('clear');
  await desktop.focus(TITLE);
  from = window.out.mark;
  for (const [name, down] of [['Shift_L', true], ['Insert', true], ['Insert', false], ['Shift_L', false]]) {
    await desktop.key(name, down);
  }
  await window.out.wait((l) => l === `text ${l.split(' ')[1]} ${JSON.stringify(text)}`, 5000, from, 'the pasted text')
    .catch((err) => { throw new Error(`${err.message}; the window printed: ${window.out.since(from).join(' | ')}`); });
  step(`wl-copy set the clipboard, wl-paste read it back, Shift+Insert pasted it: ${JSON.stringify(await desktop.clipboard())}`);
}

let failed = false;
try {
  await main();
  step('passed');
} catch (err) {
  failed = true;
  console.error(`kde check FAILED: ${err.stack}`);
} finally {
  await runCleanups(cleanups);
}
process.exit(failed ? 1 : 0);
