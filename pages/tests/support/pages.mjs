// The pages as the build puts them together from their parts (pages/assemble.cmake, run by the
// same CMake the build uses), so that the tests load the text the client serves, before the
// build's origins are filled in.
//
//   assembledPage(name)   the text of pages/<name> with its parts in place; read once per run.
import { execFileSync } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, dirname, normalize } from 'node:path';
import { fileURLToPath } from 'node:url';

export const PAGES_SOURCE = normalize(join(dirname(fileURLToPath(import.meta.url)), '..', '..'));

const assembled = new Map();

export function assembledPage(name, dir = PAGES_SOURCE) {
  const key = join(dir, name);
  if (!assembled.has(key)) {
    const scratch = mkdtempSync(join(tmpdir(), 'dorvex-page-'));
    try {
      const out = join(scratch, name);
      execFileSync('cmake', [`-DPAGE=${key}`, `-DOUT=${out}`, '-P', join(PAGES_SOURCE, 'assemble.cmake')],
        { stdio: ['ignore', 'ignore', 'pipe'] });
      assembled.set(key, readFileSync(out, 'utf8'));
    } finally {
      rmSync(scratch, { recursive: true, force: true });
    }
  }
  return assembled.get(key);
}
