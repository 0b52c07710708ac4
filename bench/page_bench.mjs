#!/usr/bin/env node
// Page benchmark: the built page over the browser tests' scripted core, in Debian's chromium
// (the browser tests' flags, a 400 x 720 window), each figure beside its floor in the same run:
//
//   - the connected home view's CPU (all of chromium's processes, in cores) against the same
//     view with the ring's animation removed;
//   - the node list's open time (a press on the home screen's node card until the chosen node
//     is drawn, focused and a frame is out) and its scroll frames' p95 at 12, 1,000 and 10,000
//     nodes, against the 12-node list.
//
// Prints figures and ratios; it asserts nothing. Run from anywhere:
//
//   node bench/page_bench.mjs [--smoke] [--page BUILT_PAGE_DIR] [--runs N] [--bare BARE_WINDOW]
//
// Without --page it builds the page (production React) into a temporary folder first. --smoke
// measures briefly, once, and leaves the 10,000-node list out.
//
// Given the bare WebKitGTK window of the window benchmark (--bare), it also measures the connected
// ring alone in the stack users run (the page's own style sheet, the ring's markup, Xvfb and a
// private bus), with compositing off (as the window tests run it) and on, against the same ring
// without its animation.
import { spawn } from 'node:child_process';
import { mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync, symlinkSync, writeFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';

const rendererDir = fileURLToPath(new URL('../renderer/', import.meta.url));
const requireFromPage = createRequire(join(rendererDir, 'package.json'));

const args = process.argv.slice(2);
const smoke = args.includes('--smoke');
const pageArg = args.indexOf('--page');
const runsArg = args.indexOf('--runs');
const runs = runsArg >= 0 ? Number(args[runsArg + 1]) : smoke ? 1 : 3;
const cpuSeconds = smoke ? 1 : 5;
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

let pageDir = pageArg >= 0 ? args[pageArg + 1] : null;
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

function plan(count) {
  const countries = ['HK', 'JP', 'SG', 'US', 'GB', 'DE', 'TW', 'KR'];
  return Array.from({ length: count }, (_, index) => ({
    id: `n${index}`,
    name: `Node ${index}`,
    country: countries[index % countries.length],
    tag: index % 2 === 0 ? 'GPT,Netflix' : '',
    type: ['vless', 'vmess', 'trojan', 'shadowsocks'][index % 4],
    tls: 'tls',
    network: 'ws',
    server: '10.0.0.1',
    port: 443,
    // Every fifth node has time-dependent rates: a taller card with a rule table.
    ...(index % 5 === 0 ? { dynamic_rate_case: '3' } : { traffic_rate: 1 }),
  }));
}

function account(count) {
  return {
    user: { email: 'bench@example.test', name: 'Bench', numDueInvoices: 0 },
    packages: [{ sid: 4, pid: 1, package_name: 'Plan', all_traffic: 200, remaining_traffic: 120, node: plan(count) }],
    purchasableProducts: [],
    dynamicRateCases: { 3: { name: 'Peak hours', rule: { '00:00-08:00': 0.5, '08:00-18:00': '1', '18:00-24:00': 1.5 } } },
    serverTimezone: '+08:00',
  };
}

/** A fresh window on the page, signed in from the cache, with `count` nodes and a node chosen 70 % down the list. */
async function open(count) {
  const context = await browser.newContext({ viewport: { width: 400, height: 720 }, locale: 'en-US', colorScheme: 'dark' });
  await context.route('**/*', (route) => (route.request().url().startsWith(server.url) ? route.continue() : route.abort()));
  const chosen = `n${Math.floor(count * 0.7)}`;
  await context.addInitScript(installFakeHost, {
    settings: { language: 'en-US', theme: 'dark', themeColor: 'brand', autoConnect: false, latencyTestMode: 'connect' },
    session: account(count),
    shouldRefresh: false,
    selection: { modeKey: 'mode.global', productSid: 4, nodeId: chosen },
  });
  const page = await context.newPage();
  await page.goto(server.url);
  await page.locator('.home-status-ring').waitFor();
  return { context, page, chosen };
}

const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];
const percentile = (values, share) => [...values].sort((a, b) => a - b)[Math.min(values.length - 1, Math.floor(values.length * share))];
const fixed = (value, digits = 3) => value.toFixed(digits);

/** A CPU figure beside its floor: the ratio, and what the animation adds. */
function printCpu(title, withAnimation, floor) {
  console.log(`${title}:`);
  console.log(`  with the ring's animation  ${fixed(withAnimation)}`);
  console.log(`  animation removed (floor)  ${fixed(floor)}`);
  // A floor of a still page is next to nothing; its ratio says nothing then.
  const ratio = floor >= 0.005 ? `${fixed(withAnimation / floor, 2)}x` : 'floor at rest';
  console.log(`  ratio                      ${ratio}, the animation adds ${fixed(withAnimation - floor)} cores`);
}

/** CPU of the connected home view, in cores, with and without the ring's animation. */
async function homeCpu(withAnimation) {
  const { context, page } = await open(12);
  try {
    await page.locator('.home-status-ring').click();
    await page.locator('.home-status-ring--connected').waitFor();
    if (!withAnimation) {
      await page.addStyleTag({
        content: '.home-status-ring--connected, .home-status-ring--connected::after { animation: none !important; }',
      });
    }
    // The colour transition and the animation's delay are over.
    await page.waitForTimeout(1200);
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
 * CPU in cores of the bare WebKitGTK window showing the connected ring in the page's own style
 * sheet, once it is shown; `still` removes the animation.
 */
async function webkitRing(compositing, still) {
  const folder = mkdtempSync(join(tmpdir(), 'tamri-ring-bench-'));
  try {
    const sheet = /href="\.\/(assets\/index-[^"]+\.css)"/.exec(readFileSync(join(pageDir, 'index.html'), 'utf8'))?.[1];
    if (!sheet) {
      throw new Error(`${pageDir}/index.html names no style sheet`);
    }
    const site = join(folder, 'site');
    mkdirSync(site);
    symlinkSync(join(pageDir, 'assets'), join(site, 'assets'));
    const stillRule = still ? '<style>.home-status-ring--connected, .home-status-ring--connected::after { animation: none !important; }</style>' : '';
    writeFileSync(
      join(site, 'index.html'),
      `<!doctype html><html lang="en" data-theme="dark" style="--app-primary-color: #1fe996; --app-primary-rgb: 31 233 150">
<head><meta charset="UTF-8"><title>Tamri</title><link rel="stylesheet" href="./${sheet}">${stillRule}</head>
<body><div id="root"><div class="home-screen"><section class="app-topbar-shell home-shell"><div class="home-main-content">
<button type="button" class="home-status-ring home-status-ring--connected" aria-pressed="true"><i class="fa-solid fa-plane-up"></i></button>
</div></section></div></div></body></html>`,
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
        const timer = setTimeout(() => reject(new Error(`the bare window was not shown: ${text}`)), 30_000);
        child.stderr.on('data', (chunk) => {
          text += chunk;
          if (/startup-mark shown/.test(text)) {
            clearTimeout(timer);
            resolve();
          }
        });
        child.on('exit', () => reject(new Error(`the bare window ended: ${text}`)));
      });
      // The colour transition and the animation's delay are over.
      await new Promise((resolve) => setTimeout(resolve, 1500));
      const startCpu = cpuTime(child.pid);
      const start = performance.now();
      await new Promise((resolve) => setTimeout(resolve, cpuSeconds * 1000));
      return (cpuTime(child.pid) - startCpu) / ((performance.now() - start) / 1000);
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
  const animated = [];
  const still = [];
  for (let run = 0; run < runs; run += 1) {
    animated.push(await homeCpu(true));
    still.push(await homeCpu(false));
  }
  const animatedCores = median(animated);
  const stillCores = median(still);
  printCpu(`connected home view, CPU in cores over ${cpuSeconds} s (chromium, software compositing)`, animatedCores, stillCores);

  if (bareWindow) {
    for (const compositing of [false, true]) {
      const ring = [];
      const floorRing = [];
      for (let run = 0; run < runs; run += 1) {
        ring.push(await webkitRing(compositing, false));
        floorRing.push(await webkitRing(compositing, true));
      }
      printCpu(
        `connected ring alone, CPU in cores over ${cpuSeconds} s (WebKitGTK, compositing ${compositing ? 'on' : 'off'})`,
        median(ring),
        median(floorRing),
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
  if (!Number.isFinite(animatedCores) || !Number.isFinite(floor.openMs)) {
    throw new Error('a figure is missing');
  }
} finally {
  await browser.close();
  await server.close();
  if (builtDir) {
    rmSync(builtDir, { recursive: true, force: true });
  }
}
