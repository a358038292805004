// The client's whole process tree (the client, its web processes, the network process and any
// other helper WebKit starts) beside a bare WebKitGTK window's tree, measured in the same run:
//   memory — proportional set size (PSS) of every process, by role, and the sum: the bare window
//            idle; the client with the sign-in page, idle after sign-in, after one dictation and
//            after --dictations (50). PSS shares a library's pages among all the processes of the
//            machine that map it, so two more sums follow that other programs do not move: the
//            tree's private pages (USS), and the tree as it would be alone on the machine;
//   CPU    — share of one core the whole tree uses over --cpu-seconds (60), from /proc: the bare
//            window idle, the client before sign-in (bubble hidden) and after it (bubble shown),
//            with the tree's wake-ups (context switches of all its threads) per second;
//   growth — what the client gains per dictation from its first to its last, beside a bare window
//            whose page does the same audio work (audio context, microphone, script processor)
//            in as many rounds, each opened and closed.
// Each tree is measured alone: the bare window's processes are gone before the client starts,
// each memory reading waits until no other process maps WebKit's libraries or Mesa's GL driver
// and its compiler (any that still does is named beside the figures), and the bench's helpers,
// its own display server among them, run through both. Where the PSS goes, mapping by mapping,
// follows the figures.
//
//   scripts/with-display --wm -- node e2e/tree_bench.mjs [--client build/bench/dorvex]
//        [--bare build/bench/host/host_bench] [--dictations 50] [--cpu-seconds 60]
//        [--dictation-settle 15]
import { readFileSync, readdirSync } from 'node:fs';
import { resolve } from 'node:path';
import { parseArgs } from 'node:util';
import {
  Child, DEV_PORT, Service, clientWindows, geometry, join, mkdirSync, portTaken, repo, rmSync,
  runCleanups, signIn, sleep, startClient, startPulse, waitFor, xdotool,
} from './harness.mjs';

const { values: options } = parseArgs({
  options: {
    client: { type: 'string', default: join(repo, 'build', 'bench', 'dorvex') },
    bare: { type: 'string', default: join(repo, 'build', 'bench', 'host', 'host_bench') },
    work: { type: 'string', default: join(repo, 'build', 'tree-bench') },
    dictations: { type: 'string', default: '50' },
    'cpu-seconds': { type: 'string', default: '60' },
    // Seconds to let a tree settle before its memory is read (caches, lazy start-up work).
    settle: { type: 'string', default: '5' },
    // Seconds after sign-in before the idle CPU is read: for about half a minute after sign-in the
    // web process still takes display refreshes and the network process still works, which is
    // the sign-in's aftermath, not the idle bubble.
    'cpu-settle': { type: 'string', default: '30' },
    // Seconds after the last dictation (or audio round) before memory is read: WebKit frees a
    // dictation's capture pipelines some seconds after it ends, once its collector has run, and
    // a reading taken before then counts the last dictation's pipelines as well.
    'dictation-settle': { type: 'string', default: '15' },
  },
});
const work = resolve(options.work);
const dictations = Number(options.dictations);
const cpuSeconds = Number(options['cpu-seconds']);
const settleMs = Number(options.settle) * 1000;
const dictationSettleMs = Number(options['dictation-settle']) * 1000;
const TICKS = 100; // USER_HZ: /proc counts CPU time in hundredths of a second on Linux
const cleanups = [];

// ---- /proc ----

function procStat(pid) {
  try {
    const text = readFileSync(`/proc/${pid}/stat`, 'utf8');
    // The name sits in parentheses and may hold spaces: fields are counted after its end.
    const close = text.lastIndexOf(')');
    const fields = text.slice(close + 2).split(' ');
    return { comm: text.slice(text.indexOf('(') + 1, close), ppid: Number(fields[1]), ticks: Number(fields[11]) + Number(fields[12]) };
  } catch {
    return null; // gone
  }
}

function tree(root) {
  const parent = new Map();
  for (const name of readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    const stat = procStat(name);
    if (stat) parent.set(Number(name), stat.ppid);
  }
  const pids = [root];
  for (let i = 0; i < pids.length; i++) for (const [pid, ppid] of parent) if (ppid === pids[i]) pids.push(pid);
  return pids;
}

function pssKb(pid) {
  try {
    const m = readFileSync(`/proc/${pid}/smaps_rollup`, 'utf8').match(/^Pss:\s+(\d+) kB/m);
    return m ? Number(m[1]) : 0;
  } catch {
    return 0;
  }
}

// Every mapping of a process with its memory counts, or null once the process is gone.
function smaps(pid) {
  try {
    return readFileSync(`/proc/${pid}/smaps`, 'utf8');
  } catch {
    return null;
  }
}

// Pages of the process's own (private), which no other process's use makes smaller.
function ussKb(pid) {
  try {
    const text = readFileSync(`/proc/${pid}/smaps_rollup`, 'utf8');
    const field = (name) => Number(text.match(new RegExp(`^${name}:\\s+(\\d+) kB`, 'm'))?.[1] ?? 0);
    return field('Private_Clean') + field('Private_Dirty');
  } catch {
    return 0;
  }
}

// What the tree would hold on a machine where no process outside it maps the same files: its
// private pages, plus each shared mapping once (the most any process of the tree has resident of
// it).
function aloneKb(pids) {
  let total = 0;
  const shared = new Map();
  for (const pid of pids) {
    const text = smaps(pid);
    if (text === null) continue;
    let key = null;
    let sharedKb = 0;
    const flush = () => {
      if (key !== null && sharedKb > 0) shared.set(key, Math.max(shared.get(key) ?? 0, sharedKb));
      sharedKb = 0;
    };
    for (const line of text.split('\n')) {
      const head = line.match(/^([0-9a-f]+)-([0-9a-f]+) \S+ ([0-9a-f]+) (\S+) (\d+)/);
      if (head) {
        flush();
        // A file's range by device, inode, offset and size; an anonymous one is the process's own.
        const [, start, end, offset, device, inode] = head;
        key = inode === '0' ? `${pid}:${start}` : `${device}:${inode}:${offset}:${parseInt(end, 16) - parseInt(start, 16)}`;
        continue;
      }
      const m = line.match(/^(Private_Clean|Private_Dirty|Shared_Clean|Shared_Dirty):\s+(\d+) kB/);
      if (!m) continue;
      if (m[1].startsWith('Private')) total += Number(m[2]);
      else sharedKb += Number(m[2]);
    }
    flush();
  }
  for (const kb of shared.values()) total += kb;
  return total;
}

// Where a tree's PSS goes: every mapping of every process of the tree, by what it maps (a
// library or other file by its name, anonymous memory by its kind), summed by role.
function breakdown(root) {
  const byRole = new Map();
  for (const pid of tree(root)) {
    const r = role(pid, root).replace(/ \d+$/, '');
    const groups = byRole.get(r) ?? new Map();
    byRole.set(r, groups);
    const text = smaps(pid);
    if (text === null) continue;
    let name = null;
    for (const line of text.split('\n')) {
      const head = line.match(/^[0-9a-f]+-[0-9a-f]+ \S+ [0-9a-f]+ \S+ \d+\s*(.*)$/);
      if (head) {
        const path = head[1];
        if (!path) name = '[anonymous]';
        else if (path.startsWith('/memfd:') || path.startsWith('memfd:')) name = 'memfd';
        else if (path.startsWith('[')) name = path.replace(/:.*\]$/, ']');
        else name = path.replace(/ \(deleted\)$/, '').split('/').pop().replace(/\.so[.\d]*$/, '.so');
        continue;
      }
      const m = line.match(/^Pss:\s+(\d+) kB/);
      if (m) groups.set(name, (groups.get(name) ?? 0) + Number(m[1]));
    }
  }
  return byRole;
}

function printBreakdown(title, byRole, top = 12) {
  console.log(`PSS by mapping, MB: ${title}`);
  for (const [r, groups] of [...byRole].sort()) {
    const rows = [...groups].sort((a, b) => b[1] - a[1]);
    const total = rows.reduce((sum, [, kb]) => sum + kb, 0);
    const shown = rows.slice(0, top).map(([name, kb]) => `${name} ${(kb / 1024).toFixed(1)}`);
    const rest = rows.slice(top).reduce((sum, [, kb]) => sum + kb, 0);
    console.log(`  ${r} ${(total / 1024).toFixed(1)}: ${shown.join(', ')}, the rest ${(rest / 1024).toFixed(1)}`);
  }
}

// Processes outside `pids` that map WebKit's libraries or Mesa's GL driver and compiler (every
// other X server on the machine does, for GLX): they would take a share of the tree's library
// pages in PSS and make it read lower than it is, the bare window's more, which maps Mesa in two
// processes. The bench's own display server and window manager, started beside it by
// scripts/with-display, map the same through both measurements and are left out.
const SHARED_LIBRARIES = /libwebkit2gtk-|libjavascriptcoregtk-|libLLVM-|swrast_dri|libgallium/;
function sharersElsewhere(pids) {
  const mine = new Set(pids);
  const found = [];
  for (const name of readdirSync('/proc')) {
    if (!/^\d+$/.test(name) || mine.has(Number(name)) || Number(name) === process.pid) continue;
    if (procStat(name)?.ppid === process.ppid) continue;
    let maps;
    try {
      maps = readFileSync(`/proc/${name}/maps`, 'utf8');
    } catch {
      continue;
    }
    if (SHARED_LIBRARIES.test(maps)) found.push(`${procStat(name)?.comm ?? '?'} ${name}`);
  }
  return found;
}

// Waits until nothing outside the tree maps those libraries (a tree ended a moment ago may still
// be going away, another program's test display may end soon); whatever still does after the wait
// is named beside the figures.
const elsewhereNotes = [];
async function alone(root, what) {
  let found = [];
  for (let i = 0; i < 300; i++) {
    found = sharersElsewhere(tree(root));
    if (found.length === 0) return;
    await sleep(200);
  }
  elsewhereNotes.push(`${what}: measured while other processes mapped WebKit or Mesa: ${found.join(', ')}`);
}

function role(pid, root) {
  if (pid === root) return 'host';
  const comm = procStat(pid)?.comm ?? '';
  if (comm.startsWith('WebKitWebProces')) return 'web';
  if (comm.startsWith('WebKitNetworkPr')) return 'network';
  return `other (${comm})`;
}

// Every process of the tree with its role and PSS, web processes numbered in pid order.
function memory(root) {
  const rows = tree(root).map((pid) => ({ pid, role: role(pid, root), mb: pssKb(pid) / 1024, ussMb: ussKb(pid) / 1024 }));
  let web = 0;
  for (const row of rows.sort((a, b) => a.pid - b.pid)) if (row.role === 'web') row.role = `web ${++web}`;
  return {
    rows,
    total: rows.reduce((sum, row) => sum + row.mb, 0),
    uss: rows.reduce((sum, row) => sum + row.ussMb, 0),
    alone: aloneKb(rows.map((row) => row.pid)) / 1024,
  };
}

// Context switches of every thread of a process: how often it woke. On a shared virtual machine
// the CPU time a wake-up costs swings with the neighbours' load; the number of wake-ups does not.
function switches(pid) {
  let count = 0;
  try {
    for (const tid of readdirSync(`/proc/${pid}/task`)) {
      try {
        const status = readFileSync(`/proc/${pid}/task/${tid}/status`, 'utf8');
        for (const m of status.matchAll(/^(?:non)?voluntary_ctxt_switches:\s+(\d+)/gm)) count += Number(m[1]);
      } catch {
        // the thread ended
      }
    }
  } catch {
    // gone
  }
  return count;
}

// Share of one core the tree uses over `seconds`, counting processes that come and go, in all
// and by role.
async function cpu(root, seconds) {
  const before = new Map(tree(root).map((pid) => [pid, procStat(pid)?.ticks ?? 0]));
  const wokeBefore = new Map(tree(root).map((pid) => [pid, switches(pid)]));
  await sleep(seconds * 1000);
  const share = (ticks) => (100 * ticks) / TICKS / seconds;
  const byRole = {};
  let ticks = 0;
  for (const pid of tree(root)) {
    const used = (procStat(pid)?.ticks ?? 0) - (before.get(pid) ?? 0);
    ticks += used;
    const r = role(pid, root);
    byRole[r] = (byRole[r] ?? 0) + used;
  }
  let woke = 0;
  for (const pid of tree(root)) woke += switches(pid) - (wokeBefore.get(pid) ?? 0);
  const parts = Object.entries(byRole).filter(([, t]) => t > 0).map(([r, t]) => `${r} ${share(t).toFixed(2)}`);
  const wakes = `, ${Math.round(woke / seconds)} wake-ups/s`;
  return { total: share(ticks), text: `${share(ticks).toFixed(2)}${parts.length ? ` (${parts.join(', ')})` : ''}${wakes}` };
}

// ---- The run ----

async function dictate(service) {
  const from = service.log.mark;
  await xdotool('keydown', 'ctrl', 'super');
  const stream = await service.nextStream(from);
  await service.log.wait(new RegExp(`^${stream.tag} binary `), 10000, stream.index);
  await sleep(300);
  await xdotool('keyup', 'super', 'ctrl');
  await service.log.wait(new RegExp(`^${stream.tag} close `), 5000, stream.index);
}

function table(columns) {
  // columns: [{ name, mem }] side by side, one row per role.
  const roles = [...new Set(columns.flatMap((c) => c.mem.rows.map((r) => r.role)))].sort();
  const cell = (c, r) => {
    const rows = c.mem.rows.filter((row) => row.role === r);
    return rows.length ? rows.reduce((s, row) => s + row.mb, 0).toFixed(1) : '—';
  };
  console.log(`${'PSS, MB'.padEnd(22)}${columns.map((c) => c.name.padStart(16)).join('')}`);
  for (const r of roles) console.log(`${r.padEnd(22)}${columns.map((c) => cell(c, r).padStart(16)).join('')}`);
  console.log(`${'sum'.padEnd(22)}${columns.map((c) => c.mem.total.toFixed(1).padStart(16)).join('')}`);
  console.log(`${'private (USS) sum'.padEnd(22)}${columns.map((c) => c.mem.uss.toFixed(1).padStart(16)).join('')}`);
  console.log(`${'tree alone'.padEnd(22)}${columns.map((c) => c.mem.alone.toFixed(1).padStart(16)).join('')}`);
  console.log(`${'processes'.padEnd(22)}${columns.map((c) => String(c.mem.rows.length).padStart(16)).join('')}`);
  const bare = columns[0].mem.total;
  console.log(`${'ratio to bare'.padEnd(22)}${columns.map((c) => `${(c.mem.total / bare).toFixed(2)}x`.padStart(16)).join('')}`);
}

// The bare page's tree after its first audio round and after `count` rounds (host_bench
// --bare-audio-rounds), measured alone.
async function bareAudioRounds(env, count) {
  const page = new Child('bare audio page', options.bare, ['--bare-audio-rounds'], { env: { ...process.env, ...env } });
  cleanups.push(() => page.stop());
  await page.out.wait(/^ready$/, 20000);
  const after = async (more) => {
    const from = page.out.mark;
    page.write(String(more));
    const { line } = await page.out.wait(/^(rounds \d+|failed .*)$/, 20000 + more * 5000, from);
    if (line.startsWith('failed')) throw new Error(`bare audio page: ${line}`);
    await sleep(dictationSettleMs);
    await alone(page.proc.pid, line);
    return memory(page.proc.pid);
  };
  const first = await after(1);
  const last = await after(count - 1);
  await page.stop();
  return { first, last };
}

async function main() {
  if (await portTaken(DEV_PORT)) throw new Error(`127.0.0.1:${DEV_PORT} is taken: stop the service running there first`);
  rmSync(work, { recursive: true, force: true });
  mkdirSync(work, { recursive: true });

  // The bench's own helpers (the sound server, the service) run through both measurements, so the
  // library pages they share with each tree are divided the same way for both.
  const pulse = await startPulse(join(work, 'pulse'));
  cleanups.push(() => pulse.pulse.stop());
  const service = await Service.start({ data: join(work, 'service'), reply: 'тест' });
  cleanups.push(() => service.stop());
  await service.register('bench@example.ru', 'bench-password');

  // The floor: a bare window, measured first and gone, web processes and all, before the client
  // starts.
  const bare = new Child('bare window', options.bare, ['--bare-window']);
  cleanups.push(() => bare.stop());
  await bare.out.wait(/^ready$/, 20000);
  await sleep(settleMs);
  await alone(bare.proc.pid, 'bare window');
  const bareMem = memory(bare.proc.pid);
  const bareMap = breakdown(bare.proc.pid);
  const bareCpu = await cpu(bare.proc.pid, cpuSeconds);
  const bareTree = tree(bare.proc.pid);
  await bare.stop();
  await waitFor('the bare window\'s processes to end', async () => bareTree.every((pid) => procStat(pid) === null), 20000);

  const client = startClient(options.client, join(work, 'profile'), pulse.env);
  cleanups.push(() => client.stop());
  const root = client.proc.pid;
  await waitFor('the sign-in window', async () => (await clientWindows()).login, 20000);
  await sleep(settleMs);
  await alone(root, 'sign-in shown');
  const signInMem = memory(root);
  const hiddenCpu = await cpu(root, cpuSeconds);

  await signIn(client, 'bench@example.ru', 'bench-password');
  const { bubble } = await clientWindows();
  await waitFor('the bubble', async () => (await geometry(bubble)).viewable, 10000);
  await sleep(settleMs);
  await alone(root, 'after sign-in');
  const idleMem = memory(root);
  const idleMap = breakdown(root);
  await sleep(Number(options['cpu-settle']) * 1000);
  const shownCpu = await cpu(root, cpuSeconds);

  await dictate(service);
  await sleep(dictationSettleMs);
  await alone(root, '1 dictation');
  const oneMem = memory(root);
  for (let i = 1; i < dictations; i++) await dictate(service);
  await sleep(dictationSettleMs);
  await alone(root, `${dictations} dictations`);
  const manyMem = memory(root);
  const manyMap = breakdown(root);

  // What the same number of dictations' audio work costs a bare window: the client's growth from
  // its first dictation to its last beside the bare page's from its first round to its last.
  let rounds = null;
  if (dictations > 1) {
    const clientTree = tree(root);
    await client.stop();
    await waitFor('the client\'s processes to end', async () => clientTree.every((pid) => procStat(pid) === null), 20000);
    rounds = await bareAudioRounds(pulse.env, dictations);
  }

  console.log(`whole process trees, client ${options.client}`);
  table([
    { name: 'bare window', mem: bareMem },
    { name: 'sign-in shown', mem: signInMem },
    { name: 'after sign-in', mem: idleMem },
    { name: '1 dictation', mem: oneMem },
    { name: `${dictations} dictations`, mem: manyMem },
  ]);
  console.log('memory, whole tree PSS beside the bare window\'s, measured in this run:');
  for (const [name, mem] of [['after sign-in', idleMem], [`after ${dictations} dictations`, manyMem]]) {
    console.log(`  ${name.padEnd(22)} client ${mem.total.toFixed(1)} MB, bare window ${bareMem.total.toFixed(1)} MB, ` +
      `ratio ${(mem.total / bareMem.total).toFixed(2)}x`);
  }
  const growth = (from, to) => {
    const mb = to.total - from.total;
    return `${mb.toFixed(1)} MB (${((mb * 1024) / (dictations - 1)).toFixed(0)} KB each)`;
  };
  if (rounds) console.log(`growth from dictation 1 to ${dictations}: client's dictations ${growth(oneMem, manyMem)}, ` +
    `bare page's audio rounds ${growth(rounds.first, rounds.last)} (bare page tree ${rounds.first.total.toFixed(1)} → ${rounds.last.total.toFixed(1)} MB)`);
  for (const note of elsewhereNotes) console.log(`NOTE ${note}`);
  console.log(`CPU, % of one core over ${cpuSeconds} s, whole tree (by role):`);
  console.log(`  bare window, idle                      ${bareCpu.text}`);
  console.log(`  client, sign-in shown, bubble hidden   ${hiddenCpu.text}`);
  console.log(`  client, bubble shown, idle (from ${options['cpu-settle']} s after sign-in) ${shownCpu.text}`);
  printBreakdown('bare window', bareMap);
  printBreakdown('client after sign-in', idleMap);
  printBreakdown(`client after ${dictations} dictations`, manyMap);
}

let failed = false;
try {
  await main();
} catch (err) {
  failed = true;
  console.error(`tree bench: FAILED: ${err.message}`);
} finally {
  await runCleanups(cleanups);
}
process.exit(failed ? 1 : 0);
