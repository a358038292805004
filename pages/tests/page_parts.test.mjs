// The pages are put together from parts at build time (pages/assemble.cmake): the tests load the
// same text the client serves, and a broken include stops the build instead of shipping a page
// with a hole in it.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdtempSync, mkdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { assembledPage, PAGES_SOURCE } from './support/pages.mjs';

const PAGES = ['login.html', 'bubble.html', 'history.html'];

test('every page comes whole: no marker left, the shared client in each, one script per page', () => {
  for (const name of PAGES) {
    const text = assembledPage(name);
    assert.doesNotMatch(text, /<!--#include/, name);
    assert.match(text, /function whenBridge\(ready\)/, `${name}: the shared page client`);
    assert.equal(text.match(/<script>/g).length, 1, name);
  }
  for (const name of ['login.html', 'history.html']) assert.match(assembledPage(name), /#close-btn:hover/, `${name}: the shared title bar`);
});

// The ctest run names the build's output; a run by hand without a build skips this.
test('the pages the build embeds are these, byte for byte, with the build\'s origins', { skip: !process.env.DORVEX_BUILT_PAGES }, () => {
  for (const name of PAGES) {
    const built = readFileSync(join(process.env.DORVEX_BUILT_PAGES, name), 'utf8');
    const expected = assembledPage(name)
      .split('@DORVEX_API_ORIGIN@').join(process.env.DORVEX_API_ORIGIN)
      .split('@DORVEX_WEBSITE_ORIGIN@').join(process.env.DORVEX_WEBSITE_ORIGIN);
    assert.ok(built === expected, `${name} differs from what the tests load`);
  }
});

test('an include that cannot be honoured stops the assembly', () => {
  const dir = mkdtempSync(join(tmpdir(), 'dorvex-parts-'));
  try {
    mkdirSync(join(dir, 'part'));
    writeFileSync(join(dir, 'part', 'ok.js'), 'const fine = 1;\n');
    writeFileSync(join(dir, 'part', 'open.js'), 'const unended = 1;');
    const assemble = (page) => {
      writeFileSync(join(dir, 'page.html'), page);
      execFileSync('cmake', [`-DPAGE=${join(dir, 'page.html')}`, `-DOUT=${join(dir, 'out.html')}`, '-P', join(PAGES_SOURCE, 'assemble.cmake')], { stdio: 'pipe' });
      return readFileSync(join(dir, 'out.html'), 'utf8');
    };
    // Semicolons and brackets pass through as they are (CMake lists must not touch them).
    assert.equal(assemble('<script>\n<!--#include "part/ok.js" -->\n[a;b]\n'), '<script>\nconst fine = 1;\n[a;b]\n');
    for (const [page, why] of [
      ['<!--#include "part/missing.js" -->\n', 'no part'],
      ['x <!--#include "part/ok.js" -->\n', 'must start its line'],
      ['<!--#include "part/ok.js"\n', 'without its end'],
      ['<!--#include "part/open.js" -->\n', 'no line end'],
    ]) {
      assert.throws(() => assemble(page), (err) => String(err.stderr).includes(why), why);
    }
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
});
