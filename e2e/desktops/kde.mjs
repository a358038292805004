// The KDE Plasma 6 side of the desktop run (e2e/desktop.mjs), inside e2e/desktops/kde-session.sh:
// the user's keys through KWin's fake input (kde_keys.c: evdev codes through KWin's own input
// pipeline, so its global shortcuts, the focus and key repeat see them as a keyboard's), the
// clipboard through data-control (wl-copy and wl-paste, which KWin serves), the focus through a
// KWin script (kde_kwin.py), and the portal's dialog answered over AT-SPI (kde_dialogs.py).
import { execFile, spawn } from 'node:child_process';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { promisify } from 'node:util';
import { Child, pressKeys, releaseKeys, waitFor } from '../harness.mjs';

const run = promisify(execFile);
const here = dirname(fileURLToPath(import.meta.url));
// evdev codes (linux/input-event-codes.h); KWin maps them through the session's US layout.
const KEYS = { Control_L: 29, Super_L: 125, space: 57, Shift_L: 42, Insert: 110, v: 47 };
// The shortcut the client proposes (CTRL+LOGO+space), as the user holds it.
const CHORD = ['Control_L', 'Super_L', 'space'];

export class Desktop {
  constructor({ log = () => {} } = {}) {
    this.name = 'KDE Plasma';
    this.log = log;
    this.chord = 'Ctrl+Meta+Space';
    this.held = new Set();
    this.answered = [];
  }

  async start() {
    const keys = process.env.DORVEX_KDE_KEYS;
    if (!keys) throw new Error('run inside e2e/desktops/kde-session.sh (DORVEX_KDE_KEYS is not set)');
    this.version = (await run('kwin_wayland', ['--version'])).stdout.trim();
    this.keyboard = new Child('kde_keys', keys, []);
    this.queue = Promise.resolve();
    await Promise.race([
      this.keyboard.out.wait(/^ready$/, 15000, 0, 'the test keyboard'),
      this.keyboard.done.then((end) => { throw new Error(`kde_keys ended (${end.code}): ${this.keyboard.err.tail(5)}`); }),
    ]);
  }

  // One key through KWin, answered once KWin has taken it; one at a time.
  key(name, down) {
    const code = KEYS[name];
    const result = this.queue.then(async () => {
      const from = this.keyboard.out.mark;
      this.keyboard.write(`key ${code} ${down ? 1 : 0}`);
      await this.keyboard.out.wait(new RegExp(`^ok ${code} ${down ? 1 : 0}$`), 10000, from, `KWin taking key ${name}`);
      if (down) this.held.add(name);
      else this.held.delete(name);
    });
    this.queue = result.catch(() => {});
    return result;
  }

  // Watches for the desktop's dialogs from now on and answers them; `answered` holds each answer.
  async answerDialogs() {
    this.dialogs = new Child('kde_dialogs.py', 'python3', [join(here, 'kde_dialogs.py')]);
    await this.dialogs.out.wait(/"ready"/, 20000, 0, 'the AT-SPI watcher');
    let seen = 0;
    this.dialogs.out.waiters.add(() => {
      for (const { line } of this.dialogs.out.all.slice(seen)) {
        let fields;
        try {
          fields = JSON.parse(line);
        } catch {
          continue;
        }
        if (fields.event === 'answered') {
          this.answered.push(fields);
          const ticked = fields.ticked.length ? `, ticked ${fields.ticked.join(', ')}` : '';
          this.log(`${this.name} dialog "${fields.title}" (${fields.app}): ${fields.texts.join(' | ')};` +
            ` boxes ${JSON.stringify(fields.boxes)}${ticked}; pressed ${fields.pressed}`);
        } else if (fields.event === 'unknown' || fields.event === 'stuck') {
          this.log(`${this.name} dialog "${fields.title}" ${fields.event}: ${(fields.texts ?? []).join(' | ')}`);
        }
      }
      seen = this.dialogs.out.all.length;
    });
  }

  async pressChord() {
    await pressKeys((name, down) => this.key(name, down), CHORD);
  }

  async releaseChord() {
    await releaseKeys((name, down) => this.key(name, down), CHORD, this.held);
  }

  async setClipboard(text) {
    // wl-copy stays behind to serve the text: its output must not hold the call open. Without a
    // type it guesses one with xdg-mime, which in a KDE session without KDE's tools offers garbage
    // that no application pastes.
    await new Promise((done, failed) => {
      const copy = spawn('wl-copy', ['--type', 'text/plain;charset=utf-8'], { stdio: ['pipe', 'ignore', 'ignore'] });
      copy.on('error', failed);
      copy.on('exit', (code) => (code === 0 ? done() : failed(new Error(`wl-copy exited with ${code}`))));
      copy.stdin.end(text);
    });
    await waitFor('the clipboard to hold the new text', async () => (await this.clipboard()) === text, 3000, 50);
  }

  // The clipboard's text (null when it holds none).
  async clipboard() {
    try {
      return (await run('wl-paste', ['--no-newline'], { timeout: 3000 })).stdout;
    } catch {
      return null;
    }
  }

  // Gives the keyboard focus to the top-level window with this title, as a click would.
  async focus(title) {
    await waitFor(`KWin to focus "${title}"`, async () => {
      const { stdout } = await run('python3', [join(here, 'kde_kwin.py'), 'focus', title], { timeout: 15000 });
      const answer = JSON.parse(stdout);
      if (answer.active !== title) throw new Error(`the active window is ${JSON.stringify(answer.active)} of ${JSON.stringify(answer.windows)}`);
      return true;
    }, 10000, 200);
  }

  async focused() {
    const { stdout } = await run('python3', [join(here, 'kde_kwin.py'), 'active'], { timeout: 15000 });
    return JSON.parse(stdout).active;
  }

  async stop() {
    // A key left down would stay down for the desktop after the keyboard goes.
    for (const name of [...this.held].reverse()) await this.key(name, false).catch(() => {});
    if (this.dialogs) await this.dialogs.stop();
    if (this.keyboard) await this.keyboard.stop();
  }
}

export default Desktop;
