import { cleanup, configure } from '@testing-library/react';
import { afterEach, beforeAll } from 'vitest';
import { loadLaterScreens } from '../app/laterScreens';
import { takeActiveCores } from './fakeCore';

// The suite runs beside the whole build's tests, on a loaded machine: a view that takes longer
// than a second to settle there is slow, not wrong.
configure({ asyncUtilTimeout: 5000 });

// The screens the page loads after its first one are there before any test draws one.
beforeAll(() => loadLaterScreens());

afterEach(() => {
  cleanup();
  const unexpected = takeActiveCores().flatMap((core) => core.unexpected);
  delete window.__VIEWHOST_INTERNALS__;
  delete (window as Partial<Window>).app;
  if (unexpected.length > 0) {
    throw new Error(`The page called channels the test did not expect: ${unexpected.join(', ')}`);
  }
});
