import { execFile } from 'node:child_process';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { basename, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { promisify } from 'node:util';
import type { TestProject } from 'vitest/node';
import { serveFolder } from './staticServer';

declare module 'vitest' {
  export interface ProvidedContext {
    pageUrl: string;
  }
}

const rendererDir = fileURLToPath(new URL('..', import.meta.url));

/** A time fixed for the build, so that the settings screen's footer is the same in every run. */
export const E2E_BUILD_TIME = '2026-05-15T17:40:39.999Z';

/**
 * Builds the page once for every browser test, with the screen gallery, into a folder of its
 * own (the application's build output is untouched), and serves it on 127.0.0.1.
 */
export default async function setup(project: TestProject) {
  const buildDir = mkdtempSync(join(tmpdir(), 'tamri-page-e2e-'));
  const server = await serveFolder(buildDir);
  // The website is never loaded by the page itself; tag pictures come from the page's server,
  // where each test answers them.
  const constantsFile = join(tmpdir(), `${basename(buildDir)}-constants.json`);
  writeFileSync(constantsFile, JSON.stringify({ websiteUrl: 'https://www.example.invalid/', tagPictureHost: server.url }));
  await promisify(execFile)(
    process.execPath,
    [join(rendererDir, 'node_modules/vite/bin/vite.js'), 'build', '--outDir', buildDir, '--emptyOutDir', '--logLevel', 'warn'],
    {
      cwd: rendererDir,
      // Vitest sets NODE_ENV=test, which would build React's development form into the page:
      // the tests run the page users get.
      env: {
        ...process.env,
        NODE_ENV: 'production',
        TAMRI_PAGE_GALLERY: '1',
        TAMRI_BUILD_TIME: E2E_BUILD_TIME,
        TAMRI_BUILD_CONSTANTS: constantsFile,
      },
    },
  );
  project.provide('pageUrl', server.url);
  return async () => {
    await server.close();
    rmSync(buildDir, { recursive: true, force: true });
    rmSync(constantsFile, { force: true });
  };
}
