// A folder for the bare WebKitGTK window: the built page's files, with `injected` (script and
// style elements) placed in its head before the page's own script.
import { mkdirSync, readFileSync, readdirSync, symlinkSync, writeFileSync } from 'node:fs';
import { join, resolve } from 'node:path';

export function writePageSite(pageDir, site, injected) {
  const page = readFileSync(join(pageDir, 'index.html'), 'utf8');
  if (!page.includes('<head>')) {
    throw new Error(`${pageDir}/index.html has no head`);
  }
  mkdirSync(site, { recursive: true });
  for (const entry of readdirSync(pageDir)) {
    if (entry !== 'index.html') {
      symlinkSync(resolve(pageDir, entry), join(site, entry));
    }
  }
  writeFileSync(join(site, 'index.html'), page.replace('<head>', `<head>${injected}`));
}
