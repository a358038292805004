// The GNOME 48 side of the desktop run (e2e/desktop.mjs), inside e2e/desktops/gnome-session.sh:
// the user's keys through mutter's own RemoteDesktop API (so the shell's shortcut handling, the
// focus and key repeat see them as a keyboard's), the clipboard every application pastes from
// (St.Clipboard, through org.gnome.Shell.Eval), the focus through the shell, and the desktop's
// dialogs answered over AT-SPI (gnome_dialogs.py).
import { execFile } from 'node:child_process';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { promisify } from 'node:util';
import { Child, pressKeys, releaseKeys, waitFor } from '../harness.mjs';

const run = promisify(execFile);
const here = dirname(fileURLToPath(import.meta.url));
const KEYSYMS = { Control_L: 0xffe3, Super_L: 0xffeb, space: 0x20, Shift_L: 0xffe1 };
// The shortcut the client proposes (CTRL+LOGO+space), as the user holds it.
const CHORD = ['Control_L', 'Super_L', 'space'];

export class Desktop {
  constructor({ log = () => {} } = {}) {
    this.name = 'GNOME';
    this.log = log;
    this.chord = CHORD.join('+');
    this.held = new Set();
  }

  async start() {
    this.shell = new Child('gnome_shell.py', 'python3', [join(here, 'gnome_shell.py')]);
    this.queue = Promise.resolve();
    this.version = (await run('gnome-shell', ['--version'])).stdout.trim();
    // The shell opens the Overview once its start-up is complete, as after a login: until it
    // closes, the keys go to its search field and no window gets any.
    await waitFor('the shell\'s start-up to complete', async () => (await this.eval('Main.layoutManager._startingUp')) === false, 30000, 200);
    await this.closeOverview();
    // mutter can drop the first key of a new remote-desktop session: one Shift tap warms it up.
    await this.key('Shift_L', true);
    await this.key('Shift_L', false);
  }

  // One command to gnome_shell.py and its answer, one at a time.
  command(line) {
    const result = this.queue.then(async () => {
      const from = this.shell.out.mark;
      this.shell.write(line);
      const { line: reply } = await this.shell.out.wait(/^(ok|error)\b/, 15000, from, `an answer to ${line}`);
      if (reply.startsWith('error')) throw new Error(`${line.split(' ')[0]}: ${reply.slice(6)}`);
      return reply.slice(3);
    });
    this.queue = result.catch(() => {});
    return result;
  }

  async eval(script) {
    const result = await this.command(`eval ${JSON.stringify(script)}`);
    return result === '' ? undefined : JSON.parse(result);
  }

  async key(name, down) {
    await this.command(`key ${KEYSYMS[name]} ${down ? 'down' : 'up'}`);
    if (down) this.held.add(name);
    else this.held.delete(name);
  }

  // Watches for the desktop's dialogs from now on and answers them; `dialogs` holds what was
  // seen and done, one parsed line each.
  async answerDialogs() {
    this.dialogs = new Child('gnome_dialogs.py', 'python3', [join(here, 'gnome_dialogs.py')]);
    await this.dialogs.out.wait(/"watching"/, 20000, 0, 'the AT-SPI watcher');
    this.dialogs.out.waiters.add(() => {
      for (const { line } of this.dialogs.out.all.slice(this.dialogsSeen ?? 0)) {
        try {
          const fields = JSON.parse(line);
          if (fields.did) this.log(`${this.name} dialog "${fields.window}" (${fields.seen ?? fields.app}): ${fields.did}`);
          else if (fields.seen) this.log(`${this.name} dialog "${fields.window}" of ${fields.seen} shows: ${fields.tree.join(' | ')}`);
        } catch { /* not a line of ours */ }
      }
      this.dialogsSeen = this.dialogs.out.all.length;
    });
  }

  async pressChord() {
    if (await this.eval('Main.overview.visible')) this.log(`${this.name}: the Overview was open before the chord`);
    await pressKeys((name, down) => this.key(name, down), CHORD);
  }

  async releaseChord() {
    await releaseKeys((name, down) => this.key(name, down), CHORD, this.held);
  }

  async setClipboard(text) {
    await this.eval(`imports.gi.St.Clipboard.get_default().set_text(imports.gi.St.ClipboardType.CLIPBOARD, ${JSON.stringify(text)}); true`);
    await waitFor('the clipboard to hold the new text', async () => (await this.clipboard()) === text, 3000, 50);
  }

  // The clipboard's text (null when it holds none).
  async clipboard() {
    const ticket = `t${Date.now()}${Math.random()}`.replace('.', '');
    await this.eval(`imports.gi.St.Clipboard.get_default().get_text(imports.gi.St.ClipboardType.CLIPBOARD,
      (_c, text) => { globalThis.__dorvexClipboard = { ticket: ${JSON.stringify(ticket)}, text }; }); true`);
    const read = await waitFor('the clipboard\'s text', async () => {
      const got = await this.eval('globalThis.__dorvexClipboard ?? null');
      return got && got.ticket === ticket ? got : null;
    }, 10000, 20);
    return read.text ?? null;
  }

  async closeOverview() {
    await waitFor('the Overview to close', async () => {
      await this.eval('Main.overview.hide()');
      return (await this.eval('Main.overview.visible')) === false;
    }, 10000, 200);
  }

  // Gives the keyboard focus to the top-level window with this title, as a click would.
  async focus(title) {
    await this.closeOverview();
    const script = `(() => {
      const w = global.get_window_actors().map((a) => a.meta_window).find((w) => w.get_title() === ${JSON.stringify(title)});
      if (!w) return false;
      w.activate(global.get_current_time());
      return global.display.focus_window === w;
    })()`;
    await waitFor(`the shell to focus "${title}"`, () => this.eval(script), 10000, 200);
  }

  async focused() {
    return this.eval('(global.display.focus_window?.get_title() ?? "no window") + (Main.overview.visible ? " (the Overview is open)" : "")');
  }

  async stop() {
    if (this.dialogs) await this.dialogs.stop();
    if (this.shell) await this.shell.stop();
  }
}

export default Desktop;
