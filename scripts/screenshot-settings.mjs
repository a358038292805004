// The README's picture of the settings window: the page the client embeds, assembled from its
// parts, in Debian's Chromium at the window's size, with a stand-in host telling it settings a
// user might have. Chromium draws the page; the window's frame is the desktop's and not shown.
//
//   node scripts/screenshot-settings.mjs [OUT.png, default docs/screenshots/settings.png]
import { resolve } from 'node:path';
import { launchBrowser, servePages, fakeBridgeScript, waitFor } from '../pages/tests/support/index.mjs';

const out = resolve(process.argv[2] ?? 'docs/screenshots/settings.png');
const settings = {
  keepHistory: true, sounds: true, microphone: '', hotkey: 'Ctrl+Win', hotkey_mode: 'hold',
  after_dictation: 'paste', restore_clipboard: true,
  own_words: [
    { said: 'дорвекс', written: 'Dorvex' },
    { said: 'мой адрес', written: 'ivan@example.ru' },
  ],
};
const choices = { autostart: true, microphones: [{ id: 'usb-1', label: 'USB Микрофон' }] };

const browser = await launchBrowser();
const pages = await servePages();
try {
  const page = await browser.newPage();
  await page.setViewportSize({ width: 480, height: 940 });
  await page.addInitScript(fakeBridgeScript({ answers: { get_settings: { value: settings }, settings_choices: { value: choices } } }));
  await page.goto(pages.url('settings.html'));
  await waitFor(() => page.evaluate(() => document.querySelectorAll('#words-body tr').length === 2), { what: 'the settings' });
  await page.screenshot({ path: out });
  console.log(`settings window: ${out}`);
} finally {
  await browser.close();
  await pages.close();
}
