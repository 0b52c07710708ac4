import { ESLint } from 'eslint';
import { dirname, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { describe, expect, it } from 'vitest';

const pageFolder = resolve(dirname(fileURLToPath(import.meta.url)), '../..');

/** What the page's lint set-up says of one planted file: the lines its app/ rule reports. */
async function appImportLines(filePath: string, code: string): Promise<number[]> {
  const [result] = await new ESLint({ cwd: pageFolder }).lintText(code, { filePath });
  return result.messages.filter((message) => message.ruleId === 'page/no-app-imports').map((message) => message.line);
}

describe('the lint rule on app/', () => {
  it('reports every way into app/ from outside it, and nothing else', async () => {
    const planted = [
      "import { Root } from '../app/Root';",
      "import type { Platform } from '../../src/app/WindowShell';",
      "export * from '../app/views';",
      "export const later = () => import('../app/mountPage');",
      "import { createAppApi } from '../bridge/app';",
      "import { cardsApp } from './app';",
      'export type Shown = [typeof Root, Platform, typeof createAppApi, typeof cardsApp];',
    ].join('\n');
    expect(await appImportLines('src/theme/planted.ts', planted)).toEqual([1, 2, 3, 4]);
    expect(await appImportLines('e2e/planted.ts', "export { mountPage } from '../src/app/mountPage';")).toEqual([1]);
    expect(await appImportLines('src/app/planted.ts', "export { Root } from './Root';")).toEqual([]);
    expect(await appImportLines('src/main.tsx', "export { mountPage } from './app/mountPage';")).toEqual([]);
  });
});
