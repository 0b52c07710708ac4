#!/usr/bin/env node
// The floor of the window benchmark's sign-in figure: writes a folder for the bare WebKitGTK
// window that shows the built page over the browser tests' scripted core, on the sign-in screen,
// with an account of NODES nodes behind the sign-in. A script in it fills in the form and presses
// the sign-in button once the screen has settled; bench/signin_timer.js times the press to the
// home screen drawn and reports it as the mark "page-signin-PRESSED-DRAWN".
//
//   node bench/signin_site.mjs --page BUILT_PAGE_DIR --nodes NODES OUT_DIR
import { readFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';

import { account } from './page_accounts.mjs';
import { writePageSite } from './page_site.mjs';

const rendererDir = fileURLToPath(new URL('../renderer/', import.meta.url));
const requireFromPage = createRequire(join(rendererDir, 'package.json'));

const args = process.argv.slice(2);
const option = (name) => {
  const at = args.indexOf(name);
  return at >= 0 ? args[at + 1] : undefined;
};
const pageDir = option('--page');
const nodes = Number(option('--nodes'));
const outDir = args.at(-1);
if (!pageDir || !Number.isInteger(nodes) || nodes <= 0 || !outDir || outDir.startsWith('--')) {
  console.error('usage: signin_site.mjs --page BUILT_PAGE_DIR --nodes NODES OUT_DIR');
  process.exit(2);
}

const EMAIL = 'bench@example.test';
const PASSWORD = 'bench-password';

/**
 * Fills in the form as a person's typing leaves it and presses the sign-in button, once the
 * screen has had a second to finish its own start (the client's screen, typed into by hand, has
 * had several). A page that fails says so through the mark "page-error-MESSAGE".
 */
function signIn(email, password) {
  window.addEventListener('error', (event) => void fetch(`./mark/error-${encodeURIComponent(event.message)}`));
  // React reads a field through the value setter of its prototype and the input event.
  const type = (input, text) => {
    Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set.call(input, text);
    input.dispatchEvent(new Event('input', { bubbles: true }));
  };
  const look = () => {
    const emailField = document.querySelector('input[type="email"]');
    const passwordField = document.querySelector('.login-input--password');
    const submit = document.querySelector('.login-submit');
    if (!emailField || !passwordField || !submit || submit.disabled) {
      setTimeout(look, 50);
      return;
    }
    if (emailField.value !== email || passwordField.value !== password) {
      type(emailField, email);
      type(passwordField, password);
      setTimeout(look, 50);
      return;
    }
    setTimeout(() => submit.click(), 1000);
  };
  look();
}

const { createServer } = await import(requireFromPage.resolve('vite'));
const vite = await createServer({
  root: rendererDir,
  configFile: false,
  logLevel: 'error',
  server: { middlewareMode: true, hmr: false },
});
const { installFakeHost } = await vite.ssrLoadModule('/e2e/fakeHost.ts');
await vite.close();

const host = {
  settings: {
    language: 'en-US',
    theme: 'dark',
    themeColor: 'brand',
    autoConnect: false,
    latencyTestMode: 'connect',
  },
  session: 'none',
  shouldRefresh: false,
  login: { password: PASSWORD, data: account(nodes) },
};
const timer = readFileSync(fileURLToPath(new URL('./signin_timer.js', import.meta.url)), 'utf8');
// Before the page's own script: the scripted core, the timer, then the hands on the form.
writePageSite(
  pageDir,
  outDir,
  `<script>(${installFakeHost.toString()})(${JSON.stringify(host)});</script>` +
    `<script>${timer}</script>` +
    `<script>(${signIn.toString()})(${JSON.stringify(EMAIL)}, ${JSON.stringify(PASSWORD)});</script>`,
);
