// A stand-in for the real page in the window tests: it makes the start-up calls the real
// page makes, records the events it hears, and writes what it sees to the console as lines
// "E2E {json}" (the test build copies console lines to standard output).
const internals = window.__VIEWHOST_INTERNALS__;
const params = new URLSearchParams(location.search);
const heard = [];

function log(kind, data = {}) {
  console.log('E2E ' + JSON.stringify({ kind, ...data }));
}

function call(channel, payload) {
  const request = payload === undefined ? { channel } : { channel, payload };
  return internals.invoke('ipc_invoke', { request });
}

async function logged(channel, payload) {
  try {
    const reply = await call(channel, payload);
    log('reply', { channel, reply });
    return reply;
  } catch (error) {
    log('rejected', { channel, message: String(error && error.message) });
    return null;
  }
}

async function subscribe(event) {
  const callback = internals.transformCallback((wrapper) => {
    heard.push(event);
    log('event', { event, payload: wrapper.payload });
    if (event === 'selection:onChange') {
      // What the store holds now, as the page would read it back.
      logged('selection:get');
    }
    if (event === 'window:onCloseRequested') {
      // Nothing to save here: the window may go at once, as the real page lets it.
      log('close-answered');
      logged('window:close');
    }
  });
  await internals.listen(event, callback);
}

function pause(ms) {
  return new Promise((resolve) => setTimeout(resolve, ms));
}

async function probeRefusals() {
  for (const [name, run] of [
    ['unknown-command', () => internals.invoke('plugin:window|minimize', {})],
    ['unreadable-request', () => internals.invoke('ipc_invoke', { request: 5 })],
    // Characters a request path must escape, and an escaped NUL.
    ['odd-command', () => internals.invoke('ipc_invoke/../%00\u2603?x#y', {})],
    ['nul-command', () => internals.invoke('ipc_invoke\u0000', {})],
    // Past the host's limit for one command's arguments.
    ['huge-arguments', () => internals.invoke('ipc_invoke', { request: { channel: 'settings:get' }, pad: 'a'.repeat(17 << 20) })],
    // The page's own code, not the page script: it has no bridge token.
    ['no-token', () => fetch('/__bridge/invoke/ipc_invoke', {
      method: 'POST',
      body: JSON.stringify({ request: { channel: 'window:minimize' } }),
    }).then((response) => {
      if (!response.ok) {
        throw new Error('status ' + response.status);
      }
    })],
  ]) {
    try {
      await run();
      log('probe', { name, refused: false });
    } catch (error) {
      log('probe', { name, refused: true, message: String(error && error.message) });
    }
  }
}

// The window benchmark's figure: each local bridge call's time from the page's call to its reply.
async function timeRoundTrips(count) {
  const ms = [];
  for (let i = 0; i < count; i += 1) {
    const begun = performance.now();
    await call('settings:get');
    ms.push(performance.now() - begun);
  }
  log('round-trips', { ms });
}

async function visitForeignOrigin(origin) {
  // Pictures from hosts outside the policy are blocked.
  document.addEventListener('securitypolicyviolation', (event) => {
    log('csp-violation', { directive: event.violatedDirective, blocked: event.blockedURI });
  });
  const picture = new Image();
  picture.src = origin + '/picture.png';
  document.body.appendChild(picture);
  await pause(300);
  // An origin that is not allowed at all: the view stays on this page.
  location.href = origin.replace('127.0.0.1', '127.0.0.2') + '/elsewhere.html';
  await pause(500);
  log('still-here', { href: location.href.split('?')[0] });
  location.href = origin + '/foreign.html';
}

// The real page's only stored data: the address of the last sign-in.
const REMEMBERED_EMAIL_KEY = 'zuf.auth.login.email.v2';

function rememberedEmail() {
  try {
    return JSON.parse(localStorage.getItem(REMEMBERED_EMAIL_KEY) || 'null')?.email ?? null;
  } catch {
    return null;
  }
}

async function start() {
  const visits = Number(localStorage.getItem('e2e.visits') || '0') + 1;
  localStorage.setItem('e2e.visits', String(visits));
  log('loaded', {
    rememberedEmail: rememberedEmail(),
    hasInternals: Boolean(internals),
    visibility: document.visibilityState,
    visits,
    inlineStyle: getComputedStyle(document.body).backgroundColor,
    prefersDark: matchMedia('(prefers-color-scheme: dark)').matches,
  });
  if (!internals) {
    return;
  }
  for (const event of ['singboxDownload:onStatus', 'vpn:onStatus', 'window:onMaximizeChange', 'selection:onChange',
    'window:onCloseRequested']) {
    await subscribe(event);
  }
  for (const [id, channel] of [
    ['minimize', 'window:minimize'],
    ['maximize', 'window:toggleMaximize'],
    ['close', 'window:close'],
  ]) {
    document.getElementById(id).addEventListener('click', () => {
      if (id === 'close') {
        // Written the moment before the window and its web context go, as the real page
        // remembers the address of a sign-in just made: the next window must still read it.
        localStorage.setItem(REMEMBERED_EMAIL_KEY, JSON.stringify({ email: `visit-${visits}@example.com` }));
      }
      logged(channel);
    });
  }
  await logged('app:consumeStartupAutoRefresh');
  await logged('auth:getSession');
  log('before-bootstrap', { visibility: document.visibilityState });
  await pause(Number(params.get('bootstrapDelay') || '1500'));
  log('bootstrap-notify');
  await logged('app:notifyBootstrapComplete');
  await pause(200);
  log('bootstrapped', {
    heard: heard.slice(),
    visibility: document.visibilityState,
    prefersDark: matchMedia('(prefers-color-scheme: dark)').matches,
  });
  document.getElementById('status').textContent = 'ready';
  await probeRefusals();
  const roundTrips = Number(params.get('roundTrips') || '0');
  if (roundTrips > 0) {
    await timeRoundTrips(roundTrips);
  }
  const foreign = params.get('foreign');
  if (foreign) {
    await visitForeignOrigin(foreign);
  }
}

start().catch((error) => log('failed', { message: String(error && error.stack) }));
