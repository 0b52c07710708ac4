#!/usr/bin/env node
// Page benchmark: the built page over the browser tests' scripted core, in Debian's chromium
// (the browser tests' flags, a 400 x 720 window), each figure beside its floor in the same run:
//
//   - the connected home view's CPU (all of chromium's processes, in ms of CPU a second) once its
//     first 10 s are over (the ring has done its breathing), against the same screen with the
//     ring still and the runtime card hidden;
//   - the node list's open time (a press on the home screen's node card until the chosen node
//     is drawn, focused and a frame is out) and its scroll frames' p95 at 12, 1,000 and 10,000
//     nodes, against the 12-node list.
//
// Prints figures and ratios; it asserts nothing, but it fails when a figure cannot be taken. Run
// from anywhere:
//
//   node bench/page_bench.mjs [--smoke] [--page BUILT_PAGE_DIR] [--runs N] [--bare BARE_WINDOW]
//
// Without --page it builds the page (production React) into a temporary folder first. --smoke
// measures briefly, once, and leaves the 10,000-node list out.
//
// Given the bare WebKitGTK window of the window benchmark (--bare), it also measures the whole
// connected home in the stack users run (the same page and scripted core, Xvfb and a private
// bus), with compositing off (as the window tests run it) and on, beside the same floor.
import { spawn } from 'node:child_process';
import { mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync, writeFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

import { account } from './page_accounts.mjs';
import { writePageSite } from './page_site.mjs';

const rendererDir = fileURLToPath(new URL('../renderer/', import.meta.url));
const requireFromPage = createRequire(join(rendererDir, 'package.json'));

const args = process.argv.slice(2);
const smoke = args.includes('--smoke');
const pageArg = args.indexOf('--page');
const runsArg = args.indexOf('--runs');
const runs = runsArg >= 0 ? Number(args[runsArg + 1]) : smoke ? 1 : 3;
const cpuSeconds = smoke ? 2 : 5;
// The connected home is measured once its ring has breathed and rests.
const settleMs = 10_000;
// The floor: the same screen with the ring still and the runtime card hidden.
const FLOOR_RULE =
  '.home-status-ring--connected, .home-status-ring--connected::after { animation: none !important; } .home-runtime-card { display: none !important; }';
const scrollFrames = smoke ? 30 : 180;
const sizes = smoke ? [12, 1000] : [12, 1000, 10000];
const bareArg = args.indexOf('--bare');
const bareWindow = bareArg >= 0 ? args[bareArg + 1] : null;

// The TypeScript helpers of the browser tests, loaded through Vite: the scripted core and the
// static server.
const { createServer, build } = await import(requireFromPage.resolve('vite'));
const vite = await createServer({ root: rendererDir, configFile: false, logLevel: 'error', server: { middlewareMode: true, hmr: false } });
const { installFakeHost } = await vite.ssrLoadModule('/e2e/fakeHost.ts');
const { serveFolder } = await vite.ssrLoadModule('/e2e/staticServer.ts');
await vite.close();
const { chromium } = requireFromPage('playwright-core');

let pageDir = pageArg >= 0 ? resolve(args[pageArg + 1]) : null;
let builtDir = null;
if (!pageDir) {
  builtDir = pageDir = mkdtempSync(join(tmpdir(), 'tamri-page-bench-'));
  process.env.NODE_ENV = 'production';
  await build({ root: rendererDir, logLevel: 'warn', build: { outDir: builtDir, emptyOutDir: true } });
}
const server = await serveFolder(pageDir);
const browser = await chromium.launch({
  executablePath: '/usr/bin/chromium',
  headless: true,
  args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking', '--disable-component-update', '--disable-sync'],
});

/** A process's pid followed by every descendant's. */
function processTree(root) {
  const pids = [root];
  for (let index = 0; index < pids.length; index += 1) {
    try {
      for (const task of readdirSync(`/proc/${pids[index]}/task`)) {
        const children = readFileSync(`/proc/${pids[index]}/task/${task}/children`, 'utf8').trim();
        pids.push(...children.split(/\s+/).filter(Boolean).map(Number));
      }
    } catch {
      // The process ended meanwhile.
    }
  }
  return pids;
}

/** CPU seconds used so far by the processes below `root` (by default: chromium, below this one). */
function cpuTime(root = process.pid) {
  const ticks = 100;
  let total = 0;
  for (const pid of processTree(root).slice(1)) {
    try {
      const fields = readFileSync(`/proc/${pid}/stat`, 'utf8').split(') ')[1].split(' ');
      total += (Number(fields[11]) + Number(fields[12])) / ticks;
    } catch {
      // The process ended meanwhile.
    }
  }
  return total;
}

/** The scripted core of a window on the page: the account of `count` nodes, signed in from the cache. */
function hostOptions(count) {
  return {
    settings: { language: 'en-US', theme: 'dark', themeColor: 'brand', autoConnect: false, latencyTestMode: 'connect' },
    session: account(count),
    shouldRefresh: false,
    selection: { modeKey: 'mode.global', productSid: 4, nodeId: `n${Math.floor(count * 0.7)}` },
  };
}

/** A fresh window on the page, signed in from the cache, with `count` nodes and a node chosen 70 % down the list. */
async function open(count) {
  const context = await browser.newContext({ viewport: { width: 400, height: 720 }, locale: 'en-US', colorScheme: 'dark' });
  await context.route('**/*', (route) => (route.request().url().startsWith(server.url) ? route.continue() : route.abort()));
  const options = hostOptions(count);
  const chosen = options.selection.nodeId;
  await context.addInitScript(installFakeHost, options);
  const page = await context.newPage();
  await page.goto(server.url);
  await page.locator('.home-status-ring').waitFor();
  return { context, page, chosen };
}

const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];
const percentile = (values, share) => [...values].sort((a, b) => a - b)[Math.min(values.length - 1, Math.floor(values.length * share))];
const fixed = (value, digits = 3) => value.toFixed(digits);

/** A CPU figure (cores) beside its floor, in ms of CPU a second. */
function printCpu(title, home, floor) {
  const ms = (cores) => `${fixed(cores * 1000, 1)} ms/s`;
  console.log(`${title}:`);
  console.log(`  connected home                              ${ms(home)}`);
  console.log(`  ring still, runtime card hidden (floor)     ${ms(floor)}`);
  // A floor of a still page is next to nothing; its ratio says little then.
  const ratio = floor >= 0.002 ? `${fixed(home / floor, 2)}x (goal: within 2x)` : 'floor at rest';
  console.log(`  ratio                                       ${ratio}`);
}

/**
 * A figure that was not taken fails the run, the smoke run of the test command included. A
 * figure of 0 is taken: the kernel counts CPU in 10 ms ticks, and a still page may use none in
 * a short run.
 */
function taken(what, cores) {
  if (!Number.isFinite(cores) || cores < 0) {
    throw new Error(`${what}: no figure (${cores})`);
  }
  return cores;
}

/** CPU of the connected home view in chromium, in cores, once it has settled; `floor` stills it. */
async function homeCpu(floor) {
  const { context, page } = await open(12);
  try {
    await page.locator('.home-status-ring').click();
    await page.locator('.home-status-ring--connected').waitFor();
    await page.locator('.home-runtime-card').waitFor();
    if (floor) {
      await page.addStyleTag({ content: FLOOR_RULE });
    }
    await page.waitForTimeout(settleMs);
    const startCpu = cpuTime();
    const start = performance.now();
    await page.waitForTimeout(cpuSeconds * 1000);
    return (cpuTime() - startCpu) / ((performance.now() - start) / 1000);
  } finally {
    await context.close();
  }
}

/** The node list's open time and scroll-frame p95, in ms. */
async function nodeList(count) {
  const { context, page, chosen } = await open(count);
  try {
    const openMs = await page.evaluate(async (chosenName) => {
      const frame = () => new Promise((resolve) => requestAnimationFrame(resolve));
      const card = document.querySelector('.home-node-card');
      const start = performance.now();
      card.click();
      for (;;) {
        await frame();
        if (document.activeElement?.getAttribute('aria-label') === `Select node ${chosenName}`) {
          break;
        }
      }
      return performance.now() - start;
    }, `Node ${chosen.slice(1)}`);
    const frames = await page.evaluate(async (count) => {
      const list = document.querySelector('.nodes-list');
      const frame = () => new Promise((resolve) => requestAnimationFrame(resolve));
      const deltas = [];
      let last = await frame();
      let step = 120;
      for (let index = 0; index < count; index += 1) {
        if (list.scrollTop + list.clientHeight + step > list.scrollHeight || list.scrollTop + step < 0) {
          step = -step;
        }
        list.scrollTop += step;
        const now = await frame();
        deltas.push(now - last);
        last = now;
      }
      return deltas;
    }, scrollFrames);
    return { openMs, p95: percentile(frames, 0.95) };
  } finally {
    await context.close();
  }
}

const BUS_CONFIG = (services) => `<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig><type>session</type><keep_umask/><listen>unix:tmpdir=/tmp</listen><auth>EXTERNAL</auth>
<servicedir>${services}</servicedir><policy context="default"><allow send_destination="*" eavesdrop="true"/>
<allow eavesdrop="true"/><allow own="*"/></policy></busconfig>`;

/**
 * In the bare window nobody drives the page: this presses the ring once the home screen is
 * there (again each second while it stays disconnected: a press before the page's first status
 * read was answered is undone by that answer) and, once it is connected with its runtime card,
 * tells the window (/mark/NAME).
 */
function connectAndMark() {
  // A page that fails says so: the benchmark stops with the message rather than waiting.
  window.addEventListener('error', (event) => void fetch(`./mark/error-${encodeURIComponent(event.message)}`));
  let pressedAt = -Infinity;
  const look = () => {
    if (document.querySelector('.home-status-ring--connected') && document.querySelector('.home-runtime-card')) {
      void fetch('./mark/home-connected');
      return;
    }
    const ring = document.querySelector('.home-status-ring--disconnected');
    if (ring && !ring.disabled && performance.now() - pressedAt > 1000) {
      pressedAt = performance.now();
      ring.click();
    }
    setTimeout(look, 100);
  };
  look();
}

/**
 * CPU in cores of the bare WebKitGTK window showing the built page over the scripted core, on
 * the connected home once it has settled; `floor` stills the ring and hides the runtime card.
 */
async function webkitHome(compositing, floor) {
  const folder = mkdtempSync(join(tmpdir(), 'tamri-home-bench-'));
  try {
    const site = join(folder, 'site');
    // Before the page's own script: the scripted core, then the driver, then the floor's rule.
    writePageSite(
      pageDir,
      site,
      `<script>(${installFakeHost.toString()})(${JSON.stringify(hostOptions(12))});</script>` +
        `<script>(${connectAndMark.toString()})();</script>` +
        (floor ? `<style>${FLOOR_RULE}</style>` : ''),
    );
    for (const name of ['services', 'data', 'cache', 'config', 'runtime']) {
      mkdirSync(join(folder, name), { mode: 0o700 });
    }
    writeFileSync(join(folder, 'bus.conf'), BUS_CONFIG(join(folder, 'services')));
    const env = {
      ...process.env,
      GDK_BACKEND: 'x11',
      NO_AT_BRIDGE: '1',
      TAMRI_STARTUP_MARKS: '1',
      XDG_DATA_HOME: join(folder, 'data'),
      XDG_CACHE_HOME: join(folder, 'cache'),
      XDG_CONFIG_HOME: join(folder, 'config'),
      XDG_RUNTIME_DIR: join(folder, 'runtime'),
    };
    delete env.WEBKIT_DISABLE_COMPOSITING_MODE;
    if (!compositing) {
      env.WEBKIT_DISABLE_COMPOSITING_MODE = '1';
    }
    const child = spawn(
      'xvfb-run',
      ['-a', '-s', '-screen 0 1280x1024x24 -nolisten tcp', 'dbus-run-session', `--config-file=${join(folder, 'bus.conf')}`, '--', bareWindow, site],
      { env, stdio: ['ignore', 'ignore', 'pipe'], detached: true },
    );
    try {
      await new Promise((resolve, reject) => {
        let text = '';
        const timer = setTimeout(() => reject(new Error(`the bare window did not reach the connected home: ${text}`)), 30_000);
        child.stderr.on('data', (chunk) => {
          text += chunk;
          const failed = /startup-mark page-error-(\S+)/.exec(text);
          if (failed) {
            clearTimeout(timer);
            reject(new Error(`the page failed in the bare window: ${decodeURIComponent(failed[1])}`));
          }
          if (/startup-mark page-home-connected/.test(text)) {
            clearTimeout(timer);
            resolve();
          }
        });
        child.on('exit', () => {
          clearTimeout(timer);
          reject(new Error(`the bare window ended: ${text}`));
        });
      });
      await new Promise((resolve) => setTimeout(resolve, settleMs));
      const startCpu = cpuTime(child.pid);
      const start = performance.now();
      await new Promise((resolve) => setTimeout(resolve, cpuSeconds * 1000));
      const cores = (cpuTime(child.pid) - startCpu) / ((performance.now() - start) / 1000);
      if (child.exitCode !== null) {
        throw new Error('the bare window ended while it was measured');
      }
      return cores;
    } finally {
      child.removeAllListeners('exit');
      process.kill(-child.pid, 'SIGTERM');
      await new Promise((resolve) => child.once('exit', resolve));
    }
  } finally {
    rmSync(folder, { recursive: true, force: true });
  }
}

try {
  console.log(`page benchmark (${smoke ? 'smoke' : `${runs} runs`}), page ${pageDir}`);
  const home = [];
  const floorHome = [];
  for (let run = 0; run < runs; run += 1) {
    home.push(await homeCpu(false));
    floorHome.push(await homeCpu(true));
  }
  printCpu(
    `connected home view after its first ${settleMs / 1000} s, CPU over ${cpuSeconds} s (chromium, software compositing)`,
    taken('the connected home in chromium', median(home)),
    taken('its floor in chromium', median(floorHome)),
  );

  if (bareWindow) {
    for (const compositing of [false, true]) {
      const shown = [];
      const floorShown = [];
      for (let run = 0; run < runs; run += 1) {
        shown.push(await webkitHome(compositing, false));
        floorShown.push(await webkitHome(compositing, true));
      }
      const mode = `compositing ${compositing ? 'on' : 'off'}`;
      printCpu(
        `connected home view after its first ${settleMs / 1000} s, CPU over ${cpuSeconds} s (WebKitGTK, ${mode})`,
        taken(`the connected home in WebKitGTK, ${mode}`, median(shown)),
        taken(`its floor in WebKitGTK, ${mode}`, median(floorShown)),
      );
    }
  }

  const lists = new Map();
  for (const count of sizes) {
    const results = [];
    for (let run = 0; run < runs; run += 1) {
      results.push(await nodeList(count));
    }
    lists.set(count, { openMs: median(results.map((r) => r.openMs)), p95: median(results.map((r) => r.p95)) });
  }
  const floor = lists.get(12);
  console.log(`node list (the chosen node 70 % down), ${scrollFrames} scroll frames:`);
  console.log('  nodes     open ms   x floor   scroll p95 ms   x floor');
  for (const [count, figures] of lists) {
    console.log(
      `  ${String(count).padStart(5)}  ${fixed(figures.openMs, 1).padStart(9)}  ${fixed(figures.openMs / floor.openMs, 2).padStart(8)}` +
        `  ${fixed(figures.p95, 1).padStart(14)}  ${fixed(figures.p95 / floor.p95, 2).padStart(8)}`,
    );
  }
  if (!Number.isFinite(floor.openMs) || !Number.isFinite(floor.p95)) {
    throw new Error('the node list gave no figure');
  }
} finally {
  await browser.close();
  await server.close();
  if (builtDir) {
    rmSync(builtDir, { recursive: true, force: true });
  }
}
